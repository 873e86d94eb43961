#!/usr/bin/env python3
"""A live fragmented-MP4 source for tests and the demo.

Serves GET /rtp/<name>.live.mp4 like a media server's live MP4 rendition: a
pre-encoded H.264 clip looped by ffmpeg in real time and remuxed to
fragmented MP4, sent until the client goes away. By default the body is
close-delimited (no length, no chunks), as the real server sends it.

Each stream name can be given a behaviour through PUT /_config/<name> with a
JSON object (all members optional):
  framing        "close" (default) or "chunked"
  status         answer this status with a small HTML body instead
  endAfterBytes  end the body cleanly after this many bytes
  endAfterSeconds end the body cleanly after this many seconds
  stallAfterBytes stop sending after this many bytes, keep the connection
  dropAfterBytes reset the connection after this many bytes
  rate           bytes per second at full speed instead of real time
  delayHead      seconds to wait before answering
  delayHeadAfterFirst  seconds to wait before answering every pull but the
                 first of this name, as the real server holds a pull while
                 the stream is briefly gone
  clockStartMs   with live: the stream's times in milliseconds from this
                 value, in 32-bit tfdt, as the real server writes them (a
                 value a few seconds before 2^32 makes its clock wrap)
  splitWrites    with live: each fragment is written in two halves a few
                 milliseconds apart, so that reads end inside fragments
  live           one running stream per name that every pull joins, as a
                 real media server does: a new pull gets the stream's header,
                 then the frames back to the last keyframe, then live frames,
                 with timestamps that go on across pulls
  (a live stream's LiveStream.pause(seconds), called in this process: the
  camera goes away while the server keeps its stream: its pulls stay open
  and get nothing, a new pull gets the cached frames at once, and the media
  time runs on without a jump when the camera is back)
  absent         the camera is not publishing: every pull of the stream ends
                 at once with a clean close, and a new pull is held until the
                 stream is back (then answered with the keyframe burst) or,
                 after holdSeconds (15 by default, as the real server), is
                 answered 404
Stopping the server (stop(), then start() again on the same port) closes
every pull, as a media server restart does.
Every pull is recorded: GET /_pulls lists them (name, bytes sent, ended), and
GET /_sent/<index> returns the exact bytes sent by pull <index>. In this
process, each pull also keeps when each write was handed to the socket.
"""

import argparse
import collections
import json
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    # Many pulls (or posts) arrive at once when many recordings turn over
    # together; the default backlog of 5 would drop connections as a real
    # server does not.
    request_queue_size = 1024
from urllib.parse import unquote

CLIP_SECONDS = 10


def make_clip(path):
    """Encodes the test clip once: 640x360, 25 fps, a keyframe every second,
    with AAC sound at 48 kHz (in its own timescale), as a camera pushes it."""
    if os.path.exists(path):
        return path
    # Its own temporary name: test processes started together each make it,
    # and the last replace wins with an identical clip.
    tmp = f"{path}.{os.getpid()}.tmp.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
         "-i", f"testsrc2=size=640x360:rate=25:duration={CLIP_SECONDS}",
         "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={CLIP_SECONDS}",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-pix_fmt", "yuv420p", "-b:v", "1500k", "-c:a", "aac", "-b:a", "64k", "-shortest", tmp],
        check=True)
    os.replace(tmp, path)
    return path


def boxes(data):
    """(type, whole box) for each complete top-level MP4 box; and the rest."""
    out, pos = [], 0
    while len(data) - pos >= 8:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if size < 8 or len(data) - pos < size:
            break
        out.append((kind.decode("latin-1"), data[pos:pos + size]))
        pos += size
    return out, data[pos:]


def track_and_decode_time(moof):
    """The track ID (tfhd) and base media decode time (tfdt) of a moof."""
    at = moof.index(b"tfhd")
    (track,) = struct.unpack(">I", moof[at + 8:at + 12])
    at = moof.index(b"tfdt")
    if moof[at + 4] == 1:
        (decode,) = struct.unpack(">Q", moof[at + 8:at + 16])
    else:
        (decode,) = struct.unpack(">I", moof[at + 8:at + 12])
    return track, decode


def box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind.encode("latin-1") + payload


def in_milliseconds(header):
    """The init segment with every track's timescale made 1000 (the real
    server's) and its edit lists left out: (init, {track: timescale before})."""
    out, scales = b"", {}
    for kind, whole in boxes(header)[0]:
        if kind != "moov":
            out += whole
            continue
        moov = b""
        for k, trak in boxes(whole[8:])[0]:
            if k != "trak":
                moov += trak
                continue
            inner, track = b"", None
            for k2, child in boxes(trak[8:])[0]:
                if k2 == "edts":
                    continue
                if k2 == "tkhd":
                    (track,) = struct.unpack(">I", child[28:32] if child[8] == 1 else child[20:24])
                if k2 == "mdia":
                    mdia = b""
                    for k3, part in boxes(child[8:])[0]:
                        if k3 == "mdhd":
                            at = 12 + (16 if part[8] == 1 else 8)
                            (scales[track],) = struct.unpack(">I", part[at:at + 4])
                            part = part[:at] + struct.pack(">I", 1000) + part[at + 4:]
                        mdia += part
                    child = box("mdia", mdia)
                inner += child
            moov += box("trak", inner)
        out += box("moov", moov)
    return out, scales


def fragment_in_milliseconds(moof, scales, start_ms):
    """A one-track moof of ffmpeg's (tfhd with a default duration, 64-bit
    tfdt) as the real server writes it: its times in milliseconds from
    `start_ms`, the tfdt 32-bit (so that the clock wraps at 2^32 ms), the
    run's data offset moved by the 4 bytes the moof lost."""
    out = b""
    for kind, child in boxes(moof[8:])[0]:
        if kind != "traf":
            out += child
            continue
        traf, track = b"", None
        for k, part in boxes(child[8:])[0]:
            if k == "tfhd":
                (flags,) = struct.unpack(">I", b"\0" + part[9:12])
                (track,) = struct.unpack(">I", part[12:16])
                at = 16 + (8 if flags & 1 else 0) + (4 if flags & 2 else 0)
                if flags & 8:
                    (duration,) = struct.unpack(">I", part[at:at + 4])
                    part = part[:at] + struct.pack(">I", round(duration * 1000 / scales[track])) + part[at + 4:]
            elif k == "tfdt":
                decode = struct.unpack(">Q", part[12:20])[0] if part[8] == 1 else struct.unpack(">I", part[12:16])[0]
                ms = (start_ms + round(decode * 1000 / scales[track])) % (1 << 32)
                part = box("tfdt", b"\0\0\0\0" + struct.pack(">I", ms))
            elif k == "trun":
                (flags,) = struct.unpack(">I", b"\0" + part[9:12])
                if flags & 1:
                    (offset,) = struct.unpack(">i", part[16:20])
                    part = part[:16] + struct.pack(">i", offset - 4) + part[20:]
            traf += part
        out += box("traf", traf)
    return box("moof", out)


def video_track_id(moov):
    """The track ID of the moov's video track (its handler "vide")."""
    found, _ = boxes(moov[8:])
    for kind, trak in found:
        if kind != "trak":
            continue
        inner = trak[8:]
        at = inner.index(b"tkhd")
        version = inner[at + 4]
        (track,) = struct.unpack(">I", inner[at + (24 if version == 1 else 16):][:4])
        at = inner.index(b"hdlr")
        if inner[at + 12:at + 16] == b"vide":
            return track
    return None


def has_idr(mdat):
    """Whether an mdat of length-prefixed H.264 NAL units holds an IDR slice."""
    pos = 8
    while pos + 5 <= len(mdat):
        (n,) = struct.unpack(">I", mdat[pos:pos + 4])
        if mdat[pos + 4] & 0x1F == 5:
            return True
        pos += 4 + n
    return False


class LiveStream:
    """One running stream that pulls join: ffmpeg cuts it into one fragment
    per frame; the fragments since the last keyframe are kept for newcomers."""

    def __init__(self, clip, clock_start_ms=None, registered_anew=False):
        self.cond = threading.Condition()
        # A stream registered anew after a restart of the real server: its
        # first two fragments of each track carry one decode time (the
        # keyframe and the next frame both at 0, two sounds at 0).
        self.first_twice = {} if registered_anew else None
        self.closed = False  # the server dropped the stream: its pulls end
        # With a start: the stream's times as the real server writes them,
        # in milliseconds with 32-bit tfdt, from this value (a few seconds
        # before 2^32 shows the wrap of a stream 49.7 days old).
        self.clock_start_ms = clock_start_ms
        self.scales = {}
        self.header = b""   # ftyp + moov
        self.gop = []       # fragments since the last keyframe, as bytes
        self.serial = 0     # fragments made so far
        self.latest = []    # (serial, fragment) of the last few seconds
        self.dated = collections.deque(maxlen=5000)  # (track, decode time, instant made)
        # The camera away while the server keeps the stream: no fragment is
        # made until `paused_until`, and those after go on from the last
        # decode time (no jump), as the real server's timestamps do.
        self.paused_until = 0.0
        self.video = None  # the video track's ID, from the moov
        self.shift = {}  # track -> ticks taken off every later decode time
        self.last = {}   # track -> (decode time sent, the step between the last two)
        # Registered now: the init segment's creation and modification times
        # say so, as the real server's do (they change when it restarts).
        registered = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
             "-c", "copy", "-metadata", f"creation_time={registered}", "-f", "mp4", "-frag_duration", "1",
             "-movflags", "frag_keyframe+empty_moov+default_base_moof+separate_moof", "pipe:1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending, moof, header = b"", None, b""
        while True:
            data = self.proc.stdout.read1(65536)
            if not data:
                return
            found, pending = boxes(pending + data)
            for kind, box in found:
                if kind in ("ftyp", "moov"):
                    header += box
                    if kind == "moov":
                        self.video = video_track_id(box)
                        if self.clock_start_ms is not None:
                            header, self.scales = in_milliseconds(header)
                        with self.cond:
                            self.header = header
                elif kind == "moof":
                    moof = box
                elif kind == "mdat" and moof is not None:
                    moof, fragment_moof = None, moof
                    if time.monotonic() < self.paused_until:
                        continue  # the camera is away: nothing arrives
                    if self.clock_start_ms is not None:
                        fragment_moof = fragment_in_milliseconds(fragment_moof, self.scales,
                                                                 self.clock_start_ms)
                    fragment_moof = self._follow_on(fragment_moof)
                    if self.first_twice is not None:
                        fragment_moof = self._twice_at_first(fragment_moof)
                    track = track_and_decode_time(fragment_moof)[0]
                    fragment, key = fragment_moof + box, track == self.video and has_idr(box)
                    made = (*track_and_decode_time(fragment_moof), time.time())
                    with self.cond:
                        self.dated.append(made)
                        self.gop = [fragment] if key else self.gop + [fragment]
                        self.serial += 1
                        self.latest = (self.latest + [(self.serial, fragment)])[-200:]
                        self.cond.notify_all()

    def close(self):
        """The stream is gone from the server: its pulls end, its ffmpeg stops."""
        with self.cond:
            self.closed = True
            self.cond.notify_all()
        self.proc.kill()
        self.proc.wait()

    def pause(self, seconds):
        """The camera goes away for `seconds`: pulls stay open and get
        nothing; a new pull gets the header and the cached frames at once."""
        self.paused_until = time.monotonic() + seconds

    def _follow_on(self, moof):
        """The fragment with its decode time moved back by the time the
        camera was away, so that the media time runs on without a jump."""
        track, decode = track_and_decode_time(moof)
        shift = self.shift.get(track, 0)
        if track in self.last:
            sent, step = self.last[track]
            if step > 0 and decode - shift > sent + 2 * step:  # frames were held back
                shift = decode - (sent + step)
                self.shift[track] = shift
        out = bytearray(moof)
        at = out.index(b"tfdt")
        if out[at + 4] == 1:
            struct.pack_into(">Q", out, at + 8, decode - shift)
        else:
            struct.pack_into(">I", out, at + 8, decode - shift)
        sent = self.last.get(track, (None, 0))[0]
        self.last[track] = (decode - shift, (decode - shift - sent) if sent is not None else 0)
        return bytes(out)

    def _twice_at_first(self, moof):
        """The second fragment of each track at the first one's decode time."""
        track, decode = track_and_decode_time(moof)
        seen = self.first_twice.setdefault(track, [])
        seen.append(decode)
        if len(seen) != 2:
            return moof
        out = bytearray(moof)
        at = out.index(b"tfdt")
        struct.pack_into(">Q" if out[at + 4] == 1 else ">I", out, at + 8, seen[0])
        return bytes(out)

    def join(self):
        """The bytes a new pull starts with, and the serial it goes on after:
        the cached frames back to the last keyframe, the first sound after
        that keyframe sent before it, as the real server does."""
        with self.cond:
            while not self.header or not self.gop:
                self.cond.wait()
            gop = list(self.gop)
            sound = next((i for i, f in enumerate(gop)
                          if i > 0 and track_and_decode_time(f)[0] != self.video), None)
            if sound is not None:
                gop.insert(0, gop.pop(sound))
            return self.header + b"".join(gop), self.serial

    def after(self, serial, timeout=5):
        """Fragments made after `serial`, waiting for at least one."""
        with self.cond:
            self.cond.wait_for(lambda: self.serial > serial, timeout)
            return [(n, f) for n, f in self.latest if n > serial]


class Source:
    def __init__(self, clip):
        self.clip = clip
        self.lock = threading.Lock()
        self.configs = {}
        self.live = {}   # name -> LiveStream
        self.anew = set()  # names whose stream, when next started, is registered anew
        self.pulls = []  # dicts: name, sent (bytearray), ended, status, opened, closed

    def forget_streams(self):
        """Every live stream ends; the next pull of a name starts it again,
        registered anew (other creation times in its init segment) with its
        decode times from 0 and two fragments of each track at 0, as after
        a restart of the real server."""
        with self.lock:
            self.anew.update(self.live)
            streams, self.live = list(self.live.values()), {}
        for live in streams:
            live.close()

    def live_stream(self, name, config=None):
        with self.lock:
            if name not in self.live:
                self.live[name] = LiveStream(self.clip, (config or {}).get("clockStartMs"),
                                             registered_anew=name in self.anew)
                self.anew.discard(name)
            return self.live[name]

    def config_for(self, name):
        with self.lock:
            return dict(self.configs.get(name, {}))

    def new_pull(self, name, status):
        with self.lock:
            pull = {"name": name, "sent": bytearray(), "ended": False, "status": status,
                    "opened": time.monotonic(), "first_byte": None, "closed": None,
                    "writes": []}  # (time, bytes sent by then) after each write
            self.pulls.append(pull)
            return pull


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "test-media-source"

    def log_message(self, fmt, *args):
        pass

    @property
    def source(self):
        return self.server.source

    def send_json(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        if not self.path.startswith("/_config/"):
            return self.send_json({"error": "unknown"}, 404)
        name = unquote(self.path[len("/_config/"):])
        length = int(self.headers.get("Content-Length", "0"))
        config = json.loads(self.rfile.read(length) or b"{}")
        with self.source.lock:
            self.source.configs[name] = config
        self.send_json({"ok": True})

    def do_GET(self):
        if self.path == "/_pulls":
            with self.source.lock:
                return self.send_json([{"name": p["name"], "bytes": len(p["sent"]),
                                        "ended": p["ended"], "status": p["status"]}
                                       for p in self.source.pulls])
        if self.path.startswith("/_sent/"):
            index = int(self.path[len("/_sent/"):])
            with self.source.lock:
                data = bytes(self.source.pulls[index]["sent"])
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if self.path.startswith("/rtp/") and self.path.endswith(".live.mp4"):
            return self.serve_stream(unquote(self.path[len("/rtp/"):-len(".live.mp4")]))
        self.send_json({"error": "not found"}, 404)

    def serve_stream(self, name):
        config = self.source.config_for(name)
        if config.get("delayHead"):
            time.sleep(config["delayHead"])
        if config.get("delayHeadAfterFirst"):
            with self.source.lock:
                earlier = any(p["name"] == name for p in self.source.pulls)
            if earlier:
                time.sleep(config["delayHeadAfterFirst"])
        status = config.get("status", 200)
        if config.get("absent"):
            held_until = time.monotonic() + config.get("holdSeconds", 15)
            while config.get("absent") and time.monotonic() < held_until:
                time.sleep(0.02)
                config = self.source.config_for(name)
            if config.get("absent"):
                status = 404
        pull = self.source.new_pull(name, status)
        pull["conn"] = self.connection
        self.close_connection = True
        if status != 200:
            body = f"<html><body><h1>{status}</h1>stream {name} not found</body></html>".encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            pull["sent"] += body
            pull["ended"] = True
            return

        chunked = config.get("framing") == "chunked"
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Connection", "keep-alive")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        # The real server says keep-alive but ends the body by closing.
        self.close_connection = True

        if config.get("live"):
            return self.serve_live(name, pull)

        rate = config.get("rate")
        args = ["ffmpeg", "-nostdin", "-loglevel", "error"]
        if not rate:
            args.append("-re")
        args += ["-stream_loop", "-1", "-i", self.source.clip, "-c", "copy", "-f", "mp4",
                 "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"]
        ffmpeg = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        limit = None
        for key in ("endAfterBytes", "stallAfterBytes", "dropAfterBytes"):
            if key in config:
                limit = config[key]
        deadline = time.monotonic() + config["endAfterSeconds"] if "endAfterSeconds" in config else None
        started = time.monotonic()
        try:
            while True:
                want = 65536 if limit is None else min(65536, limit - len(pull["sent"]))
                if want <= 0 or (deadline and time.monotonic() >= deadline):
                    break
                data = ffmpeg.stdout.read1(want)
                if not data:
                    break
                if rate:
                    ahead = len(pull["sent"]) / rate - (time.monotonic() - started)
                    if ahead > 0:
                        time.sleep(ahead)
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                else:
                    self.wfile.write(data)
                self.wfile.flush()
                with self.source.lock:
                    if pull["first_byte"] is None:
                        pull["first_byte"] = time.monotonic()
                    pull["sent"] += data
                    pull["writes"].append((time.monotonic(), len(pull["sent"])))
            if "stallAfterBytes" in config:
                # Hold the connection open, sending nothing, until the client leaves.
                self.connection.settimeout(None)
                while self.connection.recv(1024):
                    pass
            elif "dropAfterBytes" in config:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            # The instant the close was seen, before the encoder is torn down
            # (which a busy machine may take a while over).
            pull["closed"] = time.monotonic()
            ffmpeg.kill()
            ffmpeg.wait()
            pull["ended"] = True

    def serve_live(self, name, pull):
        live = self.source.live_stream(name, self.source.config_for(name))
        first, serial = live.join()
        try:
            self.wfile.write(first)
            self.wfile.flush()
            with self.source.lock:
                pull["first_byte"] = time.monotonic()
                pull["sent"] += first
                pull["writes"].append((time.monotonic(), len(pull["sent"])))
            split = self.source.config_for(name).get("splitWrites")
            while not self.source.config_for(name).get("absent") and not live.closed:
                for serial, fragment in live.after(serial, timeout=0.2):
                    # Reads of the real server end anywhere: each fragment
                    # in two writes a moment apart, cut inside it.
                    pieces = ([fragment[:len(fragment) // 2], fragment[len(fragment) // 2:]]
                              if split else [fragment])
                    for i, piece in enumerate(pieces):
                        if i > 0:
                            time.sleep(0.005)
                        self.wfile.write(piece)
                        self.wfile.flush()
                        with self.source.lock:
                            pull["sent"] += piece
                            pull["writes"].append((time.monotonic(), len(pull["sent"])))
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            pull["ended"] = True
            pull["closed"] = time.monotonic()


def start(port=0, clip=None, source=None):
    """Starts the source in this process; returns the server (its .source has
    the pulls). `source`: the pulls and streams of a server stopped before,
    as a restarted media server keeps its cameras (Source.forget_streams
    before makes their streams start again, as the real server's do)."""
    clip = clip or make_clip(os.path.join(tempfile.gettempdir(), "stream-recorder-test-clip-av.mp4"))
    server = Server(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.source = source or Source(clip)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def stop(server):
    """Stops listening and closes every pull at once, as a media server
    that goes down does; start(port, source=server.source) brings it back."""
    server.shutdown()
    server.server_close()
    with server.source.lock:
        conns = [p["conn"] for p in server.source.pulls if not p["ended"] and p.get("conn")]
    for conn in conns:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8081)
    args = parser.parse_args()
    server = start(args.port)
    print(f"media source: http://127.0.0.1:{server.server_address[1]}/rtp/<name>.live.mp4", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
