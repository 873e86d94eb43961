#!/usr/bin/env python3
"""The clip the benchmarks' live source plays: a real fragmented MP4 (H.264
720p at 25 fps and AAC audio, 20 s), cut into one fragment per frame per
track, as the media server writes it (about 25 video and 47 audio writes a
second). bench/camera_source.cpp serves it; the benchmarks also rebuild from
it what each pull was sent, to compare with what the store holds.
"""

import os
import struct
import subprocess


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


def _decode_time(frag):
    """(offset of the first traf's tfdt value, 64-bit?, track) or None."""
    def children(start, end):
        pos = start
        while pos + 8 <= end:
            size, kind = struct.unpack(">I4s", frag[pos:pos + 8])
            if size < 8 or pos + size > end:
                return
            yield kind, pos + 8, pos + size
            pos += size
    for kind, body, end in children(0, len(frag)):
        if kind != b"moof":
            continue
        for k, b, e in children(body, end):
            if k != b"traf":
                continue
            track, at, wide = None, None, False
            for t, x, y in children(b, e):
                if t == b"tfhd":
                    track = struct.unpack(">I", frag[x + 4:x + 8])[0]
                elif t == b"tfdt":
                    wide, at = frag[x] == 1, x + 4
            return (at, wide, track) if at is not None else None
    return None


class Loop:
    """The source's writes of the clip played in a loop, as camera_source.cpp
    makes them: each pass carries every track's decode times on by one pass
    of the clip, as a live source's running clock does."""

    def __init__(self, frags):
        self.frags = frags
        self.times = [_decode_time(f) for f in frags]
        first, last, step = {}, {}, {}
        for frag, t in zip(frags, self.times):
            if t is None:
                continue
            value = self._read(frag, t)
            track = t[2]
            if track in last:
                step[track] = value - last[track]
            first.setdefault(track, value)
            last[track] = value
        self.span = {track: last[track] - first[track] + step.get(track, 0) for track in first}

    @staticmethod
    def _read(frag, t):
        at, wide, _ = t
        return struct.unpack(">Q" if wide else ">I", frag[at:at + (8 if wide else 4)])[0]

    def frame(self, index):
        at, passes = index % len(self.frags), index // len(self.frags)
        frag, t = self.frags[at], self.times[at]
        if passes == 0 or t is None or t[2] not in self.span:
            return frag
        value = self._read(frag, t) + passes * self.span[t[2]]
        offset, wide, _ = t
        packed = struct.pack(">Q", value % (1 << 64)) if wide else struct.pack(">I", value % (1 << 32))
        return frag[:offset] + packed + frag[offset + len(packed):]
