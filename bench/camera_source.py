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
