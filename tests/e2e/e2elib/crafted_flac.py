"""FLAC files of digital silence put together frame by frame, as someone who
plants a file would: any block size, hours of audio in a few megabytes, and a
STREAMINFO total that may claim more than the frames held. Marked as an
auto-save file of a given instance."""

import struct
import time


def _table(poly, width):
    top, mask = 1 << (width - 1), (1 << width) - 1
    table = []
    for byte in range(256):
        crc = byte << (width - 8)
        for _ in range(8):
            crc = ((crc << 1) ^ poly) & mask if crc & top else (crc << 1) & mask
        table.append(crc)
    return table


_CRC8 = _table(0x07, 8)
_CRC16 = _table(0x8005, 16)


def _crc8(data):
    crc = 0
    for b in data:
        crc = _CRC8[crc ^ b]
    return crc


def _crc16(data):
    crc = 0
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ _CRC16[(crc >> 8) ^ b]
    return crc


def _coded_number(v):
    if v < 0x80:
        return bytes([v])
    extra = 1 if v < 0x800 else 2 if v < 0x10000 else 3 if v < 0x200000 else 4 if v < 0x4000000 else 5
    lead = [0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC][extra]
    out = [lead | (v >> (6 * extra))]
    out += [0x80 | ((v >> (6 * i)) & 0x3F) for i in range(extra - 1, -1, -1)]
    return bytes(out)


def _frame(number, block, bits):
    standard = block == 4096
    header = bytearray([0xFF, 0xF8, (12 if standard else 7) << 4, (1 << 4) | ((6 if bits == 24 else 4) << 1)])
    header += _coded_number(number)
    if not standard:
        header += struct.pack(">H", block - 1)
    header.append(_crc8(header))
    frame = header + bytes((1 + bits // 8) * 2)  # two CONSTANT subframes of 0
    return bytes(frame + struct.pack(">H", _crc16(frame)))


def frames_body(frames, block=4096, bits=16):
    """The audio frames of a file of `frames` frames of silence."""
    out = bytearray()
    number, done = 0, 0
    while done < frames:
        n = min(block, frames - done)
        out += _frame(number, n, bits)
        number += 1
        done += n
    return bytes(out)


def autosave_comments(first_frame, rate, instance, keep_minutes=10.0):
    """What Retrograb's writer puts in its Vorbis comments, for a first frame at
    the local time first_frame (seconds since 1970)."""
    local = time.localtime(first_frame)
    midnight = time.mktime(local[:3] + (0, 0, 0) + local[6:])
    return [("DESCRIPTION", "Retrograb auto-save"), ("ENCODED_BY", "Retrograb"), ("RETROGRAB_INSTANCE", instance),
            ("RETROGRAB_KEEP_MINUTES", f"{keep_minutes:g}"), ("DATE", time.strftime("%Y-%m-%d", local)),
            ("TIME", time.strftime("%H:%M:%S", local)), ("TIME_REFERENCE", str(round((first_frame - midnight) * rate)))]


def write(path, body, frames, comments, rate=48000, bits=16, block=4096, claimed=None):
    """Writes a file: STREAMINFO claiming `claimed` (default: frames) frames,
    the comments, then body (from frames_body)."""
    total = frames if claimed is None else claimed
    packed = (rate << 44) | (1 << 41) | ((bits - 1) << 36) | total
    info = struct.pack(">HH", block, block) + bytes(6) + packed.to_bytes(8, "big") + bytes(16)
    vendor = b"crafted"
    tags = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for name, value in comments:
        text = f"{name}={value}".encode()
        tags += struct.pack("<I", len(text)) + text
    with open(path, "wb") as f:
        f.write(b"fLaC")
        f.write(bytes([0, 0, 0, 34]) + info)
        f.write(bytes([0x80 | 4]) + len(tags).to_bytes(3, "big") + tags)
        f.write(body)
