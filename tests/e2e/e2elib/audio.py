"""The test signal and sample-by-sample comparisons against it.

The reference comes from the probe itself ("signal" mode), so the checks and
the audio that was played can never disagree about the signal. Captures are
sequences of WAV files (rolling auto-save) or raw float recordings; both are
handled as "segments": (samples interleaved, full-scale value, tolerance).
"""

import array
import os
import re
import subprocess
from dataclasses import dataclass

from . import wav

CHANNELS = 2


def tone_bounds(rate, k):
    """First and one-past-last frame of tone k in the signal."""
    start = rate // 2 + k * rate
    return start, start + rate // 2


def reference(probe_exe, rate, tones, work_dir):
    """The signal the probe plays for `tones` tones, interleaved float32."""
    path = os.path.join(work_dir, f"signal_{rate}_{tones}.f32")
    subprocess.run([probe_exe, "signal", str(rate), str(tones), path], check=True)
    return read_raw(path)


def read_raw(path):
    with open(path, "rb") as f:
        return array.array("f", f.read())


@dataclass
class Segment:
    samples: array.array  # interleaved
    scale: float  # value of 1.0
    tolerance: float  # largest difference still equal, in sample units
    name: str = ""

    @property
    def frames(self):
        return len(self.samples) // CHANNELS


def wav_segment(info, lsbs=1):
    """A WAV file as a segment. Integer samples may sit up to `lsbs` steps
    off the played value: the writer scales by 2^(bits-1) - 1, not 2^(bits-1),
    and truncates."""
    return Segment(wav.read_samples(info), wav.full_scale(info), wav.lsb(info) * lsbs,
                   os.path.basename(info.path))


def raw_segment(samples, name="recording"):
    """A float recording: must match exactly."""
    return Segment(samples, 1.0, 0.0, name)


def first_nonzero_frame(segments):
    """Frame index (across the segments) of the first non-zero sample, or None."""
    base = 0
    for seg in segments:
        for i, v in enumerate(seg.samples):
            if v != 0:
                return base + i // CHANNELS
        base += seg.frames
    return None


@dataclass
class Comparison:
    compared: int = 0  # frames of the reference found in the capture
    mismatches: int = 0  # samples outside the tolerance
    first_mismatch: str = ""
    first_mismatch_frame: int = -1  # in capture frames
    stray: int = 0  # non-zero samples of the capture outside the reference range

    def describe(self):
        text = f"{self.compared} frames compared, {self.mismatches} samples differ"
        if self.first_mismatch:
            text += f" (first: {self.first_mismatch})"
        return text + f", {self.stray} non-zero samples outside the signal"


def compare(segments, ref, start):
    """Compares the reference with the capture frames from `start` on, and
    counts non-zero samples of the capture before and after it."""
    result = Comparison()
    ref_frames = len(ref) // CHANNELS
    base = 0
    for seg in segments:
        lo, hi = max(base, start), min(base + seg.frames, start + ref_frames)
        s = seg.samples
        if lo < hi:
            a, b = (lo - base) * CHANNELS, (hi - base) * CHANNELS
            r0 = (lo - start) * CHANNELS
            scale, tol = seg.scale, seg.tolerance
            for j, (v, x) in enumerate(zip(s[a:b], ref[r0:r0 + (b - a)])):
                if abs(v - x * scale) > tol:
                    result.mismatches += 1
                    if not result.first_mismatch:
                        frame = lo + j // CHANNELS
                        result.first_mismatch_frame = frame
                        result.first_mismatch = (f"frame {frame - start} of the signal, ch {j % CHANNELS}: "
                                                 f"got {v / scale:.7f}, played {x:.7f} ({seg.name})")
            result.compared += hi - lo
            result.stray += sum(1 for v in s[:a] if v != 0) + sum(1 for v in s[b:] if v != 0)
        else:
            result.stray += sum(1 for v in s if v != 0)
        base += seg.frames
    return result


_NAME = re.compile(r"^Retrograb_(\d{8}_\d{6})(?: ?\((\d+)\))?\.(wav|flac)$")


def autosave_files(folder, extension="wav"):
    """The recorder's files in the order they were opened: by time stamp, then
    by the bracketed number a same-second sibling carries."""
    found = []
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        m = _NAME.match(name)
        if m and m.group(3) != extension:
            continue
        if m:
            found.append(((m.group(1), int(m.group(2) or 1)), os.path.join(folder, name)))
    return [path for _, path in sorted(found)]


def _left(segments, frame):
    """Left-channel value (as float) of a capture frame, or None past the end."""
    for seg in segments:
        if frame < seg.frames:
            return seg.samples[frame * CHANNELS] / seg.scale
        frame -= seg.frames
    return None


def find_shift(segments, ref, start, frame, search, window=256):
    """How far the capture has slipped against the reference from capture
    frame `frame` on: d > 0 means d frames are missing before it, d < 0 that
    frames were repeated. None when no shift within +-search fits."""
    tol = max(seg.tolerance / seg.scale for seg in segments) if segments else 0.0
    ref_frames = len(ref) // CHANNELS
    got = [_left(segments, frame + k) for k in range(window)]
    if None in got:
        return None
    for d in sorted(range(-search, search + 1), key=abs):
        r = frame - start + d
        if r < 0 or r + window > ref_frames:
            continue
        if all(abs(got[k] - ref[(r + k) * CHANNELS]) <= tol for k in range(window)):
            return d
    return None
