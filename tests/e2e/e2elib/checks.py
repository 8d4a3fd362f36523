"""Checks shared by the standalone and plug-in runs: the auto-save folder and
recordings compared with the signal that was played."""

import os

from . import audio, wav
from .runner import CheckFailed, check, note

SEGMENT_SECONDS = 30


def autosave_segments(folder, rate, allowed_bits, need_complete, writer=None, short_files=False):
    """Validates every auto-save file in the folder and returns them as
    segments in recording order, with the parsed headers.

    Every file must be a valid stereo PCM WAV at `rate` with a bit depth from
    allowed_bits; every file but the newest must hold exactly 30 seconds, or
    with short_files at most 30 (the recorder ends a file after an idle spell,
    as when a host pauses processing while it loads a session).
    With need_complete, every header must cover the whole file (closed files).
    With writer, every file must name that instance and record its Keep."""
    paths = audio.autosave_files(folder)
    check(paths, f"no auto-save files in {folder}")
    infos = []
    for p in paths:
        try:
            info = wav.parse(p)
        except wav.WavError as e:
            raise CheckFailed(f"{os.path.basename(p)} is not a valid WAV: {e}")
        note(info.describe())
        check(info.channels == 2 and info.rate == rate and info.format == "pcm" and info.bits in allowed_bits,
              f"{info.describe()}: expected stereo {rate} Hz PCM with {sorted(allowed_bits)} bits")
        mark = wav.bext(p)
        check(mark is not None and mark["description"] == "Retrograb auto-save" and mark["originator"] == "Retrograb",
              f"{os.path.basename(p)} carries no auto-save mark: {mark}")
        if writer is not None:
            check(mark["originator_reference"] == writer and "keep-minutes=" in mark["coding_history"],
                  f"{os.path.basename(p)} does not name its writer {writer!r} and its Keep: {mark}")
        if need_complete:
            check(wav.is_complete(info), f"{os.path.basename(p)}: header does not cover the file "
                                         f"({info.data_offset + info.data_bytes} of {info.file_size} bytes)")
        infos.append(info)

    full = rate * SEGMENT_SECONDS
    for info in infos[:-1]:
        if short_files:
            check(info.frames <= full, f"{os.path.basename(info.path)} holds {info.frames} frames, more than {full}")
        else:
            check(info.frames == full, f"{os.path.basename(info.path)} holds {info.frames} frames, "
                                       f"a finished file holds {full}")
    check(infos[-1].frames <= full, f"newest file holds {infos[-1].frames} frames, more than {full}")
    return infos, [audio.wav_segment(i) for i in infos]


def check_holds_signal(segments, ref, what):
    """The capture holds the whole reference from its first non-zero sample
    on, within each segment's tolerance, and nothing but silence around it.
    Returns the frame where the signal starts."""
    start = audio.first_nonzero_frame(segments)
    check(start is not None, f"{what}: only silence was captured")
    result = audio.compare(segments, ref, start)
    note(f"{what}: signal starts at frame {start}; {result.describe()}")
    ref_frames = len(ref) // audio.CHANNELS
    check(result.compared == ref_frames, f"{what}: only {result.compared} of {ref_frames} signal frames are there")
    if result.mismatches:
        shift = audio.find_shift(segments, ref, start, result.first_mismatch_frame, search=48000)
        if shift:
            note(f"{what}: from capture frame {result.first_mismatch_frame} on the capture runs "
                 + (f"{shift} frames ahead (frames lost)" if shift > 0 else f"{-shift} frames behind (frames repeated)"))
    check(result.mismatches == 0, f"{what}: {result.mismatches} samples differ from what was played")
    check(result.stray == 0, f"{what}: {result.stray} non-zero samples outside the signal")
    return start
