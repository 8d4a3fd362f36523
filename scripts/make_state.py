#!/usr/bin/env python3
"""Writes a Retrograb plug-in state block (a JUCE ValueTree of type "Retrograb")
from key=value arguments, for fuzz seeds and for preparing settings files.

Values: 12 (int), 12.5 or nan (double), true/false (bool), i64:12 (int64),
"text" or s:text (string). Output: raw bytes to a file, or base64 with --base64.
"""
import base64
import struct
import sys


def compressed_int(value):
    un = -value if value < 0 else value
    data = []
    while un > 0:
        data.append(un & 0xFF)
        un >>= 8
    head = len(data) | (0x80 if value < 0 else 0)
    return bytes([head] + data)


def var_bytes(text):
    if text in ("true", "false"):
        return compressed_int(1) + bytes([2 if text == "true" else 3])
    if text.startswith("i64:"):
        return compressed_int(9) + bytes([6]) + struct.pack("<q", int(text[4:]))
    if text.startswith("s:") or text.startswith('"'):
        raw = (text[2:] if text.startswith("s:") else text.strip('"')).encode() + b"\0"
        return compressed_int(len(raw) + 1) + bytes([5]) + raw
    try:
        return compressed_int(5) + bytes([1]) + struct.pack("<i", int(text))
    except ValueError:
        return compressed_int(9) + bytes([4]) + struct.pack("<d", float(text))


def state_bytes(pairs, tree_type="Retrograb"):
    out = tree_type.encode() + b"\0" + compressed_int(len(pairs))
    for key, value in pairs:
        out += key.encode() + b"\0" + var_bytes(value)
    return out + compressed_int(0)


def main(argv):
    as_base64 = "--base64" in argv
    args = [a for a in argv[1:] if a != "--base64"]
    tree_type = "Retrograb"
    if args and args[0].startswith("--type="):
        tree_type = args.pop(0)[len("--type="):]
    out_path = args.pop(0)
    pairs = [a.split("=", 1) for a in args]
    data = state_bytes(pairs, tree_type)
    if as_base64:
        data = base64.b64encode(data)
    if out_path == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(out_path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv)
