"""Reads WAV files strictly enough to tell a valid one from a broken one.

Python's own wave module refuses WAVE_FORMAT_EXTENSIBLE and float files, so
this reader walks the RIFF chunks itself. Samples come back interleaved,
integer formats left-justified to 32 bits (full scale 2^31) so files of any
bit depth compare against the same float reference.
"""

import array
import os
import struct
from dataclasses import dataclass

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE


class WavError(Exception):
    pass


@dataclass
class WavInfo:
    path: str
    file_size: int
    riff_size: int
    format: str  # "pcm" or "float"
    channels: int
    rate: int
    bits: int
    data_offset: int
    data_bytes: int  # as the header declares it

    @property
    def frames(self):
        return self.data_bytes // (self.channels * self.bits // 8)

    def describe(self):
        return f"{os.path.basename(self.path)}: {self.channels} ch, {self.rate} Hz, {self.bits}-bit {self.format}, {self.frames} frames"


def parse(path):
    """Parses the header; raises WavError when the file is not a readable WAV."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[0:4] != b"RIFF" or head[8:12] != b"WAVE":
            raise WavError("no RIFF/WAVE header")
        riff_size = struct.unpack("<I", head[4:8])[0]
        fmt = None
        pos = 12
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                raise WavError("no data chunk")
            cid, csize = chunk[0:4], struct.unpack("<I", chunk[4:8])[0]
            if cid == b"fmt ":
                fmt = f.read(csize)
                if len(fmt) < 16:
                    raise WavError("short fmt chunk")
            elif cid == b"data":
                data_offset = pos + 8
                break
            else:
                f.seek(csize + (csize & 1), os.SEEK_CUR)
            pos += 8 + csize + (csize & 1)

    if fmt is None:
        raise WavError("data chunk before fmt chunk")
    tag, channels, rate, _, block_align, bits = struct.unpack("<HHIIHH", fmt[0:16])
    if tag == EXTENSIBLE:
        if len(fmt) < 40:
            raise WavError("short extensible fmt chunk")
        tag = struct.unpack("<H", fmt[24:26])[0]  # first two bytes of the sub-format GUID
    if tag not in (PCM, FLOAT):
        raise WavError(f"unsupported format tag {tag}")
    if channels < 1 or bits not in (8, 16, 24, 32) or block_align != channels * bits // 8:
        raise WavError(f"inconsistent fmt: {channels} ch, {bits} bits, block {block_align}")
    if csize % block_align != 0:
        raise WavError(f"data size {csize} is not a whole number of frames")
    if data_offset + csize > size:
        raise WavError(f"header declares {csize} data bytes, file holds {size - data_offset}")
    if riff_size + 8 > size or riff_size + 8 < data_offset + csize:
        raise WavError(f"RIFF size {riff_size} disagrees with data ({data_offset}+{csize}) or file ({size})")
    return WavInfo(path, size, riff_size, "float" if tag == FLOAT else "pcm",
                   channels, rate, bits, data_offset, csize)


def is_complete(info):
    """True when the header accounts for the whole file (the writer closed it)."""
    return info.riff_size + 8 == info.file_size and info.data_offset + info.data_bytes + (info.data_bytes & 1) == info.file_size


def read_samples(info):
    """All samples, interleaved: floats as array('f'), integers as array('i') scaled to 2^31."""
    with open(info.path, "rb") as f:
        f.seek(info.data_offset)
        raw = f.read(info.data_bytes)
    if info.format == "float":
        if info.bits != 32:
            raise WavError("only 32-bit float is read")
        return array.array("f", raw)
    width = info.bits // 8
    if width == 4:
        return array.array("i", raw)
    # Widen to 32 bits by placing the bytes above zero padding; 8-bit WAV is unsigned.
    count = len(raw) // width
    wide = bytearray(count * 4)
    for b in range(width):
        wide[4 - width + b::4] = raw[b::width]
    if width == 1:
        wide[3::4] = bytes(x ^ 0x80 for x in raw)
    return array.array("i", bytes(wide))


def full_scale(info):
    """The value of 1.0 in the samples read_samples returns."""
    return 1.0 if info.format == "float" else 2147483648.0


def lsb(info):
    """One quantisation step in read_samples units."""
    return 0.0 if info.format == "float" else float(1 << (32 - info.bits))


def bext(path):
    """The Broadcast WAV bext chunk's fields, read by walking the RIFF chunks
    (an independent reading of what JUCE wrote), or None without one."""
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[0:4] != b"RIFF" or head[8:12] != b"WAVE":
            return None
        while True:
            chunk = f.read(8)
            if len(chunk) < 8:
                return None
            cid, csize = chunk[0:4], struct.unpack("<I", chunk[4:8])[0]
            if cid == b"bext":
                body = f.read(csize)
                if len(body) < 346:
                    return None

                def text(a, b):
                    return body[a:b].split(b"\0", 1)[0].decode("ascii", "replace")

                low, high = struct.unpack("<II", body[338:346])
                return {"description": text(0, 256), "originator": text(256, 288),
                        "originator_reference": text(288, 320),
                        "date": text(320, 330), "time": text(330, 338), "time_reference": low | (high << 32),
                        "coding_history": text(602, len(body)) if len(body) > 602 else ""}
            if cid == b"data":
                return None  # ours come before the audio
            f.seek(csize + (csize & 1), os.SEEK_CUR)
