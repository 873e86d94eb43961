#!/usr/bin/env python3
"""Playback: what reading a recorded span back costs. Records one camera
(bench/camera_source.cpp, real time) into the local store, then measures
one playback of the whole recording (bytes served a second and per CPU
second of the service), the time to the first byte of a span that starts in
the middle of an object, and the memory a playback holds (four at once,
read slowly). Then the same for HLS: the span's playlist (its time and CPU
per request, what a viewer of store links costs the service), one viewer
reading every byte range it lists from /record/media, the first byte of a
range in the middle of an object, and the memory of four slow viewers
reading whole objects with open-ended ranges; and for store links
(PLAYBACK_LINKS=store) the playlist asked alone and 50 viewers at once: what
they cost the service, which serves each one playlist and no video byte,
with the catalogue's hour listing shared (the default) and with none shared
(CATALOGUE_LISTING_MS=0).

  python3 bench/playback.py [--kbits 8000] [--seconds 60] [--segment 10]

Needs the local store (scripts/store.sh start) and its settings exported as
TEST_S3_* (see README).
"""

import argparse
import http.client
import json
import os
import statistics
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "scripts"), os.path.join(HERE, "..", "tests", "integration")]

from harness import request_json  # noqa: E402
import service  # noqa: E402
from measure import metric, parse_bench_args, proc_stat, recording_service, start_camera_source  # noqa: E402


def rfc3339(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + f".{int(ms) % 1000:03d}Z"


def open_playback(port, stream, start_ms, end_ms):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    query = urllib.parse.urlencode({"stream": stream, "start": rfc3339(start_ms), "end": rfc3339(end_ms)})
    conn.request("GET", f"/record/playback?{query}")
    return conn, conn.getresponse()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kbits", type=int, default=8000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--segment", type=int, default=10)
    args = parse_bench_args(parser)

    source, port, banner = start_camera_source(args.kbits)
    _, _, backend, svc = recording_service(f"http://127.0.0.1:{port}", args.segment)
    try:
        svc.start()
        request_json(svc.port, "POST", "/record/start", {"stream": "cam"})
        time.sleep(args.seconds)
        request_json(svc.port, "POST", "/record/stop", {"stream": "cam"})
        svc.wait_for_log(r"录制线程退出", timeout=120)
        now = time.time() * 1000
        status, body = request_json(svc.port, "GET", "/record/catalogue?" + urllib.parse.urlencode(
            {"stream": "cam", "from": rfc3339(now - (args.seconds + 120) * 1000), "to": rfc3339(now)}))
        catalogue = json.loads(body)
        segments = catalogue["segments"]
        first, last = catalogue["covered"][0]["fromMs"], catalogue["covered"][-1]["toMs"]

        # One playback of everything, read as fast as the client can.
        cpu0, _ = proc_stat(svc.proc.pid)
        began = time.monotonic()
        conn, resp = open_playback(svc.port, "cam", first, last)
        served = 0
        while True:
            chunk = resp.read(1 << 20)
            if not chunk:
                break
            served += len(chunk)
        took = time.monotonic() - began
        cpu1, _ = proc_stat(svc.proc.pid)
        conn.close()

        # The first byte of a span that starts 4.5 s into the second object.
        start = segments[1]["media"]["firstFrameAtMs"] + 4500
        firsts = []
        for _ in range(7):
            t = time.monotonic()
            conn, resp = open_playback(svc.port, "cam", start, start + 5000)
            resp.read(1)
            firsts.append(time.monotonic() - t)
            resp.read()
            conn.close()

        # Memory: four playbacks at once, each read slowly.
        _, idle = proc_stat(svc.proc.pid)
        peak = idle
        done = threading.Event()

        def slow_reader():
            conn, resp = open_playback(svc.port, "cam", first, last)
            while not done.is_set() and resp.read(64 << 10):
                time.sleep(0.01)
            conn.close()

        readers = [threading.Thread(target=slow_reader) for _ in range(4)]
        for r in readers:
            r.start()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            peak = max(peak, proc_stat(svc.proc.pid)[1])
            time.sleep(0.2)
        done.set()
        for r in readers:
            r.join()

        # HLS: the playlist, then its ranges through /record/media.
        query = urllib.parse.urlencode({"stream": "cam", "start": rfc3339(first), "end": rfc3339(last)})
        cpu0, _ = proc_stat(svc.proc.pid)
        t = time.monotonic()
        # Enough requests that the CPU time is many of /proc's 10 ms ticks.
        asks = 500
        for _ in range(asks):
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
            conn.request("GET", f"/record/playlist.m3u8?{query}")
            playlist = conn.getresponse().read().decode()
            conn.close()
        playlist_s = (time.monotonic() - t) / asks
        playlist_cpu = (proc_stat(svc.proc.pid)[0] - cpu0) / asks
        ranges = []
        lines = playlist.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("#EXT-X-BYTERANGE:"):
                length, offset = map(int, line.split(":")[1].split("@"))
                ranges.append(("/record/" + lines[i + 1], offset, length))

        def ranged(path, offset, length=None):
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)
            last_byte = "" if length is None else str(offset + length - 1)
            conn.request("GET", path, headers={"Range": f"bytes={offset}-{last_byte}"})
            return conn, conn.getresponse()

        cpu0, _ = proc_stat(svc.proc.pid)
        began = time.monotonic()
        media_served = 0
        for path, offset, length in ranges:
            conn, resp = ranged(path, offset, length)
            while chunk := resp.read(1 << 20):
                media_served += len(chunk)
            conn.close()
        media_took = time.monotonic() - began
        media_cpu = proc_stat(svc.proc.pid)[0] - cpu0
        mid = ranges[len(ranges) // 2]
        media_firsts = []
        for _ in range(7):
            t = time.monotonic()
            conn, resp = ranged(mid[0], mid[1], mid[2])
            resp.read(1)
            media_firsts.append(time.monotonic() - t)
            resp.read()
            conn.close()
        _, idle = proc_stat(svc.proc.pid)
        media_peak = idle
        done.clear()

        def slow_viewer(path):
            conn, resp = ranged(path, 0)
            while not done.is_set() and resp.read(64 << 10):
                time.sleep(0.01)
            conn.close()

        viewers = [threading.Thread(target=slow_viewer, args=(ranges[i % len(ranges)][0],))
                   for i in range(4)]
        for v in viewers:
            v.start()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            media_peak = max(media_peak, proc_stat(svc.proc.pid)[1])
            time.sleep(0.2)
        done.set()
        for v in viewers:
            v.join()

        # Store links: 50 viewers at once, each asking the playlist of a
        # second service (PLAYBACK_LINKS=store, the same bucket) once and
        # reading every range it lists from the store itself; and that
        # service's playlist asked alone, one after another. Both with the
        # hour's listing shared for its life (the default) and with none
        # shared (CATALOGUE_LISTING_MS=0: each request lists the store).
        env = {k: v for k, v in svc.env.items() if k != "HTTP_PORT"}

        def store_links(listing_ms):
            store_svc = service.Service(env={**env, "PLAYBACK_LINKS": "store",
                                             "CATALOGUE_LISTING_MS": listing_ms}).start()
            try:
                viewers, fetched = 50, [0] * 50

                def ask():
                    conn = http.client.HTTPConnection("127.0.0.1", store_svc.port, timeout=60)
                    conn.request("GET", f"/record/playlist.m3u8?{query}")
                    text = conn.getresponse().read().decode()
                    conn.close()
                    return text

                ask()  # the entries read once, as a busy service holds them
                cpu0, _ = proc_stat(store_svc.proc.pid)
                for _ in range(asks):
                    ask()
                alone = (proc_stat(store_svc.proc.pid)[0] - cpu0) / asks

                def store_viewer(n):
                    text = ask().splitlines()
                    for i, line in enumerate(text):
                        if not line.startswith("#EXT-X-BYTERANGE:"):
                            continue
                        length, offset = map(int, line.split(":")[1].split("@"))
                        url = urllib.parse.urlsplit(text[i + 1])
                        link = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
                        link.request("GET", f"{url.path}?{url.query}",
                                     headers={"Range": f"bytes={offset}-{offset + length - 1}"})
                        fetched[n] += len(link.getresponse().read())
                        link.close()

                # Ten crowds in a row, for the CPU time to be many ticks.
                rounds = 10
                shared0 = metric(store_svc, "recorder_catalogue_listings_shared_total")
                cpu0, _ = proc_stat(store_svc.proc.pid)
                began = time.monotonic()
                for _ in range(rounds):
                    crowd = [threading.Thread(target=store_viewer, args=(n,)) for n in range(viewers)]
                    for v in crowd:
                        v.start()
                    for v in crowd:
                        v.join()
                took = (time.monotonic() - began) / rounds
                cpu = (proc_stat(store_svc.proc.pid)[0] - cpu0) / rounds
                shared = metric(store_svc, "recorder_catalogue_listings_shared_total") - shared0
                _, _, metrics = store_svc.request("GET", "/metrics")
                media = sum(float(line.split()[-1]) for line in metrics.decode().splitlines()
                            if line.startswith("recorder_media_bytes_total"))
                return {"playlist_alone_cpu_ms": round(alone * 1000, 2),
                        "viewers": viewers,
                        "viewers_mb_from_store": round(sum(fetched) / rounds / 1e6, 1),
                        "viewers_s": round(took, 2),
                        "viewers_service_cpu_ms_each": round(cpu * 1000 / viewers, 2),
                        "viewers_store_listings_each_crowd": round(viewers - shared / rounds, 1),
                        "viewers_bytes_through_service": int(media)}
            finally:
                store_svc.stop()

        store_shared = store_links("1000")
        store_unshared = store_links("0")

        print(json.dumps({
            "recorded_s": args.seconds, "video_kbits": args.kbits, "objects": len(segments),
            "served_bytes": served, "served_mb_per_s": round(served / took / 1e6, 1),
            "served_mb_per_cpu_s": round(served / max(cpu1 - cpu0, 1e-3) / 1e6, 1),
            "first_byte_ms_median": round(statistics.median(firsts) * 1000, 1),
            "first_byte_ms_max": round(max(firsts) * 1000, 1),
            "memory_per_playback_bytes": int((peak - idle) / 4),
            "playlist_ms": round(playlist_s * 1000, 1),
            "playlist_cpu_ms": round(playlist_cpu * 1000, 2),
            "hls_ranges": len(ranges),
            "media_mb_per_s": round(media_served / media_took / 1e6, 1),
            "media_mb_per_cpu_s": round(media_served / max(media_cpu, 1e-3) / 1e6, 1),
            "media_first_byte_ms_median": round(statistics.median(media_firsts) * 1000, 1),
            "memory_per_viewer_bytes": int((media_peak - idle) / 4),
            "store_links": store_shared,
            "store_links_no_listing_shared": store_unshared,
            "source": banner}))
    finally:
        svc.stop()
        backend.shutdown()
        source.kill()


if __name__ == "__main__":
    main()
