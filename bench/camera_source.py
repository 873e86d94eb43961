#!/usr/bin/env python3
"""A live source for benchmarks that writes as the media server does: a real
fragmented MP4 (H.264 video at 25 fps and AAC audio), cut into one fragment
per frame per track, each fragment written on its own at the stream's
cadence (about 25 video and 47 audio writes a second), the body ended only by
closing. One asyncio process serves many streams: a single ticker writes the
next fragment of every stream, so the source stays cheap next to the reader.

GET /rtp/<name>.live.mp4 streams until the client leaves. Streams start at
staggered offsets so that their writes do not all land on one tick.
"""

import argparse
import asyncio
import os
import struct
import subprocess
import tempfile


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


class Source:
    def __init__(self, header, frags, seconds):
        self.header, self.frags = header, frags
        self.per_second = len(frags) / seconds
        self.streams = []  # [writer, next fragment index]

    async def tick(self):
        loop = asyncio.get_running_loop()
        began = loop.time()
        n = 0
        while True:
            n += 1
            await asyncio.sleep(max(0, began + n / self.per_second - loop.time()))
            for entry in list(self.streams):
                writer, index = entry
                if writer.is_closing():
                    self.streams.remove(entry)
                    continue
                writer.write(self.frags[index % len(self.frags)])
                entry[1] = index + 1

    async def serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: keep-alive\r\n\r\n")
        writer.write(self.header)
        # Each stream from its own place in the clip, so ticks carry a mix.
        self.streams.append([writer, len(self.streams) * 7])


async def main_async(args):
    clip = make_clip(os.path.join(tempfile.gettempdir(), f"camera-source-{args.kbits}k.mp4"), args.kbits)
    header, frags = fragments(clip)
    source = Source(header, frags, 20)
    server = await asyncio.start_server(source.serve, "127.0.0.1", args.port, backlog=4096)
    print(f"camera source: {len(frags) / 20:.0f} writes/s per stream on port "
          f"{server.sockets[0].getsockname()[1]}", flush=True)
    asyncio.create_task(source.tick())
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--kbits", type=int, default=2000, help="video bit rate, kbit/s")
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
