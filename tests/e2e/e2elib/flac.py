"""FLAC auto-save files as the reference tools see them: `flac -d` decodes
them (checking each frame's CRC and, when set, the MD5) and `metaflac` reads
their STREAMINFO and Vorbis comments."""

import os
import subprocess

from .runner import CheckFailed, check

BYTES_PER_FRAME = 6  # stereo, signed 24-bit little-endian


def decode(path, raw_path):
    """Decodes with the reference decoder into raw s24le; returns the bytes.
    Fails when `flac -d` reports any error (it then keeps no output)."""
    run = subprocess.run(["flac", "-d", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                          "-o", raw_path, path], capture_output=True, text=True)
    check(run.returncode == 0, f"flac -d {os.path.basename(path)} failed: {run.stderr.strip()}")
    with open(raw_path, "rb") as f:
        return f.read()


def streaminfo(path):
    """{'total': frames (0 for unknown), 'md5': hex, 'rate', 'channels', 'bits'} from metaflac."""
    run = subprocess.run(["metaflac", "--show-total-samples", "--show-md5sum", "--show-sample-rate",
                          "--show-channels", "--show-bps", path], capture_output=True, text=True)
    check(run.returncode == 0, f"metaflac cannot read {os.path.basename(path)}: {run.stderr.strip()}")
    total, md5, rate, channels, bits = run.stdout.split()
    return {"total": int(total), "md5": md5, "rate": int(rate), "channels": int(channels), "bits": int(bits)}


def tags(path):
    """The Vorbis comments as metaflac exports them, first value of each name."""
    run = subprocess.run(["metaflac", "--export-tags-to=-", path], capture_output=True, text=True)
    check(run.returncode == 0, f"metaflac cannot read the tags of {os.path.basename(path)}: {run.stderr.strip()}")
    found = {}
    for line in run.stdout.splitlines():
        name, sep, value = line.partition("=")
        if sep:
            found.setdefault(name.upper(), value)
    return found


def check_holds_noise(decoded, ref, what):
    """The joined capture holds the whole reference noise, byte for byte,
    from its first non-zero frame on, and silence around it. Returns the
    frame where the noise starts."""
    first = len(decoded) - len(decoded.lstrip(b"\0"))
    check(first < len(decoded), f"{what}: only silence was captured")
    start = first // BYTES_PER_FRAME
    at = start * BYTES_PER_FRAME
    got = decoded[at:at + len(ref)]
    check(len(got) == len(ref), f"{what}: only {len(got) // BYTES_PER_FRAME} of {len(ref) // BYTES_PER_FRAME} "
                                f"noise frames are there")
    if got != ref:
        bad = next(i for i in range(len(ref)) if got[i] != ref[i]) // BYTES_PER_FRAME
        raise CheckFailed(f"{what}: frame {bad} of the noise differs from what was played")
    check(not decoded[at + len(ref):].strip(b"\0"), f"{what}: non-zero samples after the noise")
    return start
