#!/usr/bin/env python3
"""Retrograb's LV2 and VST3 builds inside Ardour, headless: ardour7-lua
builds, records and rolls sessions on the Dummy backend, ardour7-export
renders them. For each format:

1. a stereo track with Retrograb plays a known signal (a glide on the left,
   noise on the right): the export equals the input sample for sample, and
   the auto-save files of the roll and of the export hold the signal;
2. the auto-save folder, bit depth, keep time and loop length are changed in
   the saved state: after a reload Retrograb writes there and so, and saving
   again gives the same state bytes;
3. two tracks with a Retrograb each share the default folder: each instance
   writes its own valid files holding its own track's signal;
4. a track with a MIDI input, its Retrograb's Save Last learned as a note:
   the note, played into the track from Ardour's virtual keyboard port while
   the transport rolls, gives a clip placed on the timeline where it arrived.

Ardour has no headless import, so a session records a silent take first and
the take's files are then overwritten with the signal. Everything runs with a
HOME, XDG folders and TMPDIR inside --work; logs stay in --work/logs.
"""

import array
import functools
import math
import os
import random
import re
import shutil
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, checks, jucestate, wav  # noqa: E402
from e2elib.ardour import (Ardour, Lv2State, Vst3State, forget_peaks, lua_create, lua_midi_note,  # noqa: E402
                           lua_play, state_props, with_changes)
from e2elib.runner import CheckFailed, check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402

# Ardour declicks the start of a roll and fades region ends, so the signal
# sits inside this much silence on both sides of the take.
PAD = RATE // 5
SIGNAL_FRAMES = 3 * RATE


# ---------------------------------------------------------------- the signal

def make_signal(frames, seed, base_hz):
    """Interleaved float32: a cosine gliding up an octave on the left, uniform
    noise on the right, both starting at full size so the first frame marks
    where the signal begins even after 16-bit rounding."""
    rnd = random.Random(seed)
    out = array.array("f", bytes(8 * frames))
    phase = 0.0
    for i in range(frames):
        out[2 * i] = 0.5 * math.cos(phase)
        phase += 2 * math.pi * base_hz * (1 + i / frames) / RATE
        v = rnd.uniform(-0.45, 0.45)
        out[2 * i + 1] = v + (0.05 if v >= 0 else -0.05)
    return out


def padded(signal, frames_total):
    """The signal inside PAD frames of silence before it and silence up to frames_total."""
    out = array.array("f", bytes(4 * 2 * frames_total))
    out[2 * PAD:2 * PAD + len(signal)] = signal
    return out


# ---------------------------------------------------------------- the takes

def fill_take(paths, signal):
    """Overwrites a stereo take (one mono float file per channel) with the
    signal padded to the take's length; returns the padded signal."""
    infos = [wav.parse(p) for p in paths]
    for i in infos:
        check(i.format == "float" and i.bits == 32 and i.channels == 1 and i.rate == RATE,
              f"unexpected take format: {i.describe()}")
    frames = infos[0].frames
    check(infos[1].frames == frames, "the take's channels differ in length")
    check(frames >= len(signal) // 2 + 2 * PAD, f"the take holds {frames} frames, too short for the signal")
    full = padded(signal, frames)
    for ch, i in enumerate(infos):
        with open(i.path, "r+b") as f:
            f.seek(i.data_offset)
            f.write(full[ch::2].tobytes())
    return full


# ---------------------------------------------------------------- checks

def set_aside(folder):
    """Moves the auto-save files written so far into a sub-folder, so the
    folder holds only what the next run writes."""
    kept = os.path.join(folder, "earlier")
    os.makedirs(kept, exist_ok=True)
    for p in audio.autosave_files(folder):
        os.replace(p, os.path.join(kept, os.path.basename(p)))


def autosave_segments(folder, bits):
    """Every auto-save file in the folder, checked to be a complete stereo
    file of the bit depth, as segments in the order they were opened. A file
    may be short: Ardour pauses processing while it loads a session."""
    return checks.autosave_segments(folder, RATE, {bits}, need_complete=True, short_files=True)[1]


def check_autosave(folder, signal, bits, what):
    """The folder's files together hold the signal (within the rounding of
    the bit depth) and nothing but silence around it."""
    checks.check_holds_signal(autosave_segments(folder, bits), signal, what)


def check_export(info, full):
    """Aligned on its first non-zero frame, the export equals the padded input
    sample for sample, silence included, and is as long as the session."""
    check(info.channels == 2 and info.rate == RATE and info.format == "float",
          f"export is {info.describe()}, expected stereo {RATE} Hz float")
    got = wav.read_samples(info)
    first_got = audio.first_nonzero_frame([audio.raw_segment(got)])
    first_in = audio.first_nonzero_frame([audio.raw_segment(full)])
    check(first_got is not None, "the export is silent")
    shift = first_got - first_in
    note(f"export: {info.frames} frames, signal from frame {first_got}; input: {len(full) // 2} frames, "
         f"signal from frame {first_in}" + (f"; the export is {shift:+d} frames off" if shift else ""))
    check(info.frames == len(full) // 2, f"the export holds {info.frames} frames, the session {len(full) // 2}")
    # Ardour's export now and then starts a few frames off; more would cut into the signal.
    check(abs(shift) < PAD // 2, f"the export is {shift:+d} frames off the session")
    # Input frames i0..i1 sit at export frames i0 + shift..i1 + shift.
    i0, i1 = max(0, -shift), min(len(full), len(got) - 2 * shift) // 2
    a, b = 2 * (i0 + shift), 2 * (i1 + shift)
    differing = [k for k, (x, y) in enumerate(zip(got[a:b], full[2 * i0:2 * i1])) if x != y]
    outside = sum(1 for v in got[:a] if v != 0) + sum(1 for v in got[b:] if v != 0)
    note(f"export vs input: {i1 - i0} frames compared, {len(differing)} samples differ, "
         f"{outside} non-zero samples outside them")
    if differing:
        k = differing[0]
        raise CheckFailed(f"{len(differing)} exported samples differ from the input; first at input frame "
                          f"{i0 + k // 2} ch {k % 2}: {got[a + k]!r} for {full[2 * i0 + k]!r}")
    check(outside == 0, f"{outside} non-zero exported samples outside the input")


# ---------------------------------------------------------------- the steps

class FormatRun:
    """One session per format: Retrograb on one stereo track."""

    def __init__(self, fmt, procs, work, args, name=None):
        self.fmt = fmt
        self.args = args
        self.ardour = Ardour(procs, work, name or fmt.lower(), args)
        self.plugin = args.lv2_uri if fmt == "LV2" else "Retrograb"
        self.signal = make_signal(SIGNAL_FRAMES, seed=15, base_hz=220.0)
        self.full = None
        self.state = Lv2State(self.ardour) if fmt == "LV2" else Vst3State(self.ardour)

    def create(self, tracks):
        a = self.ardour
        if self.fmt == "VST3":
            a.scan_vst3(self.args.vst3)
        a.lua("create", lua_create(a.session_dir, a.name, tracks, self.plugin, self.fmt,
                                   SIGNAL_FRAMES + 2 * PAD + RATE // 10))
        takes = a.takes()
        check(sorted(takes) == sorted(tracks), f"recorded takes for {sorted(takes)}, expected {sorted(tracks)}")
        # An inactive plug-in is skipped, and its track would pass the signal unchanged anyway.
        active = a.plugin_activity()
        check(active == {t: "1" for t in tracks}, f"Retrograb per track and its 'active' flag: {active}")
        forget_peaks(a.session_dir)
        return takes

    def pass_through(self):
        """Step 1."""
        a = self.ardour
        takes = self.create(["Rec"])
        self.full = fill_take(takes["Rec"], self.signal)

        set_aside(a.default_folder)
        a.lua("play", lua_play(a.session_dir, a.name))
        check_autosave(a.default_folder, self.signal, 24, f"{self.fmt} auto-save while rolling")

        set_aside(a.default_folder)
        info = a.export(os.path.join(a.root, "export.wav"), before_retry=lambda: set_aside(a.default_folder))
        check_export(info, self.full)
        check_autosave(a.default_folder, self.signal, 24, f"{self.fmt} auto-save while exporting")

    def changed_state(self):
        """Step 2."""
        a = self.ardour
        saved = self.state.read()
        props, tree_len = state_props(self.state.tree(saved))
        values = dict(props)
        note(f"saved state: folder {values.get('folder')}, {values.get('bitDepth')}-bit, "
             f"keep {values.get('keepMinutes')} min, loop {values.get('duration')} s")
        check(values.get("folder") == a.default_folder and values.get("bitDepth") == 24,
              f"the first save holds folder {values.get('folder')!r} at {values.get('bitDepth')} bits, "
              f"expected the default {a.default_folder} at 24")

        moved = os.path.join(a.root, "moved folder")
        changes = {"folder": moved, "bitDepth": 16, "keepMinutes": 30.0, "duration": 60.0}
        edited = self.state.replace_tree(saved, with_changes(props, changes), tree_len)
        self.state.write(edited)
        check(self.state.read() == edited, "the edited state did not read back")

        set_aside(a.default_folder)
        a.lua("play-changed", lua_play(a.session_dir, a.name))
        check(not audio.autosave_files(a.default_folder), "Retrograb still wrote into the default folder")
        check_autosave(moved, self.signal, 16, f"{self.fmt} auto-save into the changed folder")

        resaved = self.state.read()
        if resaved != edited:
            wanted = dict(jucestate.read_value_tree(self.state.tree(edited))[1])
            got = dict(jucestate.read_value_tree(self.state.tree(resaved))[1])
            differing = {k: (wanted.get(k), got.get(k)) for k in set(wanted) | set(got) if wanted.get(k) != got.get(k)}
            raise CheckFailed(f"saving again changed the state ({len(edited)} -> {len(resaved)} bytes; "
                              f"(written, saved): {differing or 'same values, other bytes'})")
        note(f"re-saved state: {len(resaved)} bytes, identical to the edited one")


def midi_trigger(fmt, procs, work, args):
    """Step 4: a track with a MIDI input and Retrograb on it, its Save Last
    learned as note 60 in the saved state: the note, played into the track
    while Ardour rolls, gives a 1 s clip placed on Ardour's timeline where
    the note arrived. MIDI and the transport position reach the plug-in
    together."""
    run = FormatRun(fmt, procs, work, args, name=f"midi-{fmt.lower()}")
    a = run.ardour
    if fmt == "VST3":
        a.scan_vst3(args.vst3)
    a.lua("create", lua_create(a.session_dir, a.name, ["Rec"], run.plugin, fmt, RATE, midi_input=True))

    saved = run.state.read()
    props, tree_len = state_props(run.state.tree(saved))
    values = dict(props)
    code = (1 << 16) | (1 << 8) | 60  # note 60 on channel 1, as the state packs a trigger
    changes = {"midiSaveTrigger": type(values.get("midiSaveTrigger", 0))(code), "saveLastSeconds": 1.0}
    run.state.write(run.state.replace_tree(saved, with_changes(props, changes), tree_len))

    clips = os.path.join(a.home, "Music", "Retrograb", "Clips")
    log = a.lua("midi-note", lua_midi_note(a.session_dir, a.name, "Rec", 60, 2 * RATE))
    with open(log) as f:
        sent = re.findall(r"note sent between (\d+) and (\d+)", f.read())
    check(len(sent) == 1, "the Lua script did not report the note")
    before, after = (int(v) for v in sent[0])

    written = sorted(p for p in os.listdir(clips) if p.endswith(".wav")) if os.path.isdir(clips) else []
    check(len(written) == 1, f"{len(written)} clips were written, expected the one the note asked for")
    path = os.path.join(clips, written[0])
    info = wav.parse(path)
    mark = wav.bext(path)
    note(f"{info.describe()}; bext {mark['description'] if mark else None!r}, "
         f"time reference {mark['time_reference'] if mark else None}; note sent between {before} and {after}")
    check(info.frames == RATE, f"the clip holds {info.frames} frames, not the 1 s the state asks for")
    check(mark is not None and mark["description"] == "Retrograb clip, host timeline",
          f"the clip is not placed on the host timeline: {mark}")
    # The port sends the note at the start of the next cycle (1024 frames here).
    end = mark["time_reference"] + info.frames
    check(before <= end <= after + 2048,
          f"the clip ends at timeline position {end}, not where the note arrived ({before}..{after})")


def two_instances(fmt, procs, work, args):
    """Step 3: two tracks, a Retrograb on each, both on the default folder."""
    run = FormatRun(fmt, procs, work, args, name=f"two-{fmt.lower()}")
    a = run.ardour
    signals = {"One": make_signal(SIGNAL_FRAMES, seed=1, base_hz=330.0),
               "Two": make_signal(SIGNAL_FRAMES, seed=2, base_hz=523.0)}
    takes = run.create(sorted(signals))
    for track, signal in signals.items():
        fill_take(takes[track], signal)

    set_aside(a.default_folder)
    a.lua("play", lua_play(a.session_dir, a.name))
    owners = {}
    for seg in autosave_segments(a.default_folder, 24):
        start = audio.first_nonzero_frame([seg])
        if start is None:
            continue  # a file ended by an idle spell before the roll
        matches = [t for t, sig in signals.items() if audio.compare([seg], sig, start).mismatches == 0]
        check(len(matches) == 1, f"{seg.name} does not hold one track's signal")
        checks.check_holds_signal([seg], signals[matches[0]], f"{seg.name} (track {matches[0]})")
        owners.setdefault(matches[0], []).append(seg.name)
    check(sorted(owners) == sorted(signals) and all(len(v) == 1 for v in owners.values()),
          f"each track's signal should be in one file of its own; found {owners}")


def body(session, run):
    for tool in ("ardour7-lua", "ardour7-export"):
        if shutil.which(tool) is None:
            run.step(f"{tool} is installed", check, False, f"{tool} not found: run ./scripts/setup.sh")
            return

    procs, work, args = session.procs, session.work, session.args
    steps = []
    for fmt in ("LV2", "VST3"):
        r = FormatRun(fmt, procs, work, args)
        first = f"1. {fmt}: export equals the input; auto-save holds it"
        steps += [(first, r.pass_through, None),
                  (f"2. {fmt}: changed state is used after a reload and saved again unchanged", r.changed_state, first)]
    steps += [(f"3. {fmt}: two instances in one folder each write their own track",
               functools.partial(two_instances, fmt, procs, work, args), None) for fmt in ("LV2", "VST3")]
    steps += [(f"4. {fmt}: a learned note on the track's MIDI input saves a clip placed on the timeline",
               functools.partial(midi_trigger, fmt, procs, work, args), None) for fmt in ("LV2", "VST3")]
    run.run_steps(steps)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
