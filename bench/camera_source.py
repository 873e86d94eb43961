#!/usr/bin/env python3
"""A live source for benchmarks that writes as the media server does: a real
fragmented MP4 (H.264 video at 25 fps and AAC audio), cut into one fragment
per frame per track, each fragment written on its own at the stream's
cadence (about 25 video and 47 audio writes a second), the body ended only by
closing. One asyncio process serves many streams: a single ticker writes the
next fragment of every stream, so the source stays cheap next to the reader.

GET /rtp/<name>.live.mp4 streams until the client leaves. Streams start at
staggered offsets so that their writes do not all land on one tick. With
--workers N, N processes share the listening socket (for thousands of
streams); with --log, each ended pull appends one JSON line: the stream, where
in the clip it began, when it was opened and closed, the bytes handed to the
kernel by its close and half a second (plus the loop's lag) before it.
"""

import argparse
import asyncio
import collections
import ctypes
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time


def make_clip(path, kbits):
    if os.path.exists(path):
        return path
    tmp = path + ".tmp.mp4"
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=20",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-b:v", f"{kbits}k",
         "-maxrate", f"{kbits}k", "-bufsize", f"{kbits}k", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "64k", "-f", "mp4", "-frag_duration", "1",
         "-movflags", "frag_keyframe+empty_moov+default_base_moof", tmp],
        check=True)
    os.replace(tmp, path)
    return path


def fragments(path):
    """The header (ftyp + moov) and every fragment (moof + mdat) as bytes."""
    with open(path, "rb") as f:
        data = f.read()
    header, frags, pos, moof = b"", [], 0, None
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        box = data[pos:pos + size]
        pos += size
        if kind in (b"ftyp", b"moov"):
            header += box
        elif kind == b"moof":
            moof = box
        elif kind == b"mdat" and moof is not None:
            frags.append(moof + box)
            moof = None
    return header, frags


class Connection:
    """One pull: where in the clip it started and what it handed the kernel."""

    __slots__ = ("writer", "name", "start", "index", "written", "opened", "recent")

    def __init__(self, writer, name, start, opened):
        self.writer, self.name, self.start, self.index = writer, name, start, start
        self.written, self.opened = 0, opened
        self.recent = collections.deque(maxlen=256)  # (time, bytes handed to the kernel)

    def sent(self):
        return self.written - self.writer.transport.get_write_buffer_size()


class Source:
    def __init__(self, header, frags, seconds, log=None, wire=0.5):
        self.header, self.frags = header, frags
        self.per_second = len(frags) / seconds
        self.streams = []
        self.log, self.wire = log, wire
        self.opened = 0
        self.max_behind = 8 << 20  # bytes
        self.ended = []  # pulls ended and not yet logged
        self.lags = collections.deque(maxlen=512)  # (loop time, how late a tick ran)

    async def tick(self):
        loop = asyncio.get_running_loop()
        began = loop.time()
        n = 0
        while True:
            n += 1
            await asyncio.sleep(max(0, began + n / self.per_second - loop.time()))
            # How late this tick runs is how late the loop notices anything,
            # a pull's close included.
            self.lags.append((loop.time(), loop.time() - (began + n / self.per_second)))
            now = time.time()
            for conn in list(self.streams):
                if conn.writer.is_closing():
                    self.streams.remove(conn)
                    continue
                # A reader that fell this far behind is cut off, as a media
                # server does, rather than buffered without end.
                if conn.writer.transport.get_write_buffer_size() > self.max_behind:
                    conn.writer.transport.abort()
                    self.streams.remove(conn)
                    continue
                frag = self.frags[conn.index % len(self.frags)]
                conn.writer.write(frag)
                conn.index += 1
                conn.written += len(frag)
                if self.log:
                    conn.recent.append((now, conn.sent()))

    async def serve(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        path = head.split(b" ", 2)[1].decode("latin-1") if head.count(b" ") >= 2 else "/"
        name = path.rsplit("/", 1)[-1].removesuffix(".live.mp4")
        answer = b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n"
        writer.write(answer + self.header)
        # Each stream from its own place in the clip, so ticks carry a mix.
        conn = Connection(writer, name, self.opened * 7 % len(self.frags), time.time())
        conn.written = len(answer) + len(self.header)
        self.opened += 1
        self.streams.append(conn)
        if not self.log:
            return
        # The pull's end as the client makes it, and what was handed to the
        # kernel by then and `wire` seconds before.
        try:
            while await reader.read(4096):
                pass
        except ConnectionError:
            pass
        closed = time.time()
        sent = conn.sent()
        # The close may have come up to the loop's lag before it was seen.
        now = asyncio.get_running_loop().time()
        lag = max([late for t, late in self.lags if t >= now - 2] or [0.0])
        by_wire = max([n for t, n in conn.recent if t <= closed - self.wire - lag] or [len(answer)])
        writer.close()
        # Written out by flush(): work here would delay noticing the next
        # pull's close when many end at once, and make its close look late.
        self.ended.append((conn, closed, len(answer), sent, by_wire, lag))

    async def flush(self):
        while True:
            await asyncio.sleep(0.5)
            if not self.ended:
                continue
            ended, self.ended = self.ended, []
            with open(self.log, "a") as f:
                for conn, closed, head, sent, by_wire, lag in ended:
                    f.write(json.dumps({
                        "name": conn.name, "start": conn.start, "opened": conn.opened, "closed": closed,
                        "head": head, "sent": sent, "by_wire": by_wire, "loop_lag": round(lag, 3),
                        "tail": [(round(t, 4), n) for t, n in conn.recent if t >= closed - 2]}) + "\n")


async def main_async(args, sock):
    clip = make_clip(os.path.join(tempfile.gettempdir(), f"camera-source-{args.kbits}k.mp4"), args.kbits)
    header, frags = fragments(clip)
    source = Source(header, frags, 20, args.log)
    server = await asyncio.start_server(source.serve, sock=sock)
    asyncio.create_task(source.tick())
    if args.log:
        asyncio.create_task(source.flush())
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--kbits", type=int, default=2000, help="video bit rate, kbit/s")
    parser.add_argument("--workers", type=int, default=1, help="processes sharing the listening socket")
    parser.add_argument("--log", help="append one JSON line per ended pull to this file")
    args = parser.parse_args()
    clip = make_clip(os.path.join(tempfile.gettempdir(), f"camera-source-{args.kbits}k.mp4"), args.kbits)
    sock = socket.create_server(("127.0.0.1", args.port), backlog=4096)
    sock.setblocking(False)
    _, frags = fragments(clip)
    print(f"camera source: {len(frags) / 20:.0f} writes/s per stream on port "
          f"{sock.getsockname()[1]}", flush=True)
    for _ in range(args.workers - 1):
        if os.fork() == 0:
            # A worker ends with the process that started it.
            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
            break
    asyncio.run(main_async(args, sock))


if __name__ == "__main__":
    main()
