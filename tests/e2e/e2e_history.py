#!/usr/bin/env python3
"""End-to-end run of the History view: the standalone app with a 30-second
loop and auto-save on, fed 75 s of white noise on a dummy JACK server.

An OSC save of 60 s reaches back past the loop into the auto-saved files;
in the History view (key H) a selection from about 70 s to 10 s ago, held
partly by three files and partly by the ring, is dragged out; a paused
stretch shows as a break that a selection stops at. Every clip is compared
sample by sample with the noise played. Last, FLAC files of this instance
are planted in the auto-save folder, one claiming 2^34 frames in 4.9 MB and
some holding the most a file may (2^30 frames): the window closed while the
History view folds them ends the app in under 3 s with status 0. Everything
it starts ends with it; logs and screenshots stay in --work.
"""

import array
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, crafted_flac, wav  # noqa: E402
from e2elib.audio import autosave_files  # noqa: E402
from e2elib.droptarget import DropTarget  # noqa: E402
from e2elib.editor_steps import BACKGROUND, Strip, _editor_point, _menu  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402
from e2elib.x11 import close_window  # noqa: E402

NOISE_SECONDS = 75
SAVE_SECONDS = 60
SELECTED_SECONDS = 7.0  # chosen for Save As, ending half a second before the record line
HOLD_SECONDS = 26  # the save dialog stays open: the 30-s loop overwrites most of the selection meanwhile
PERIOD = 512  # the dummy server's, see procs.start_jackd
RULER = 16  # the History view's time ruler above the strip
TOLERANCE = 0  # files and clips hold exactly the 24-bit values played
LONGEST_FILE = 1 << 30  # frames: the most one file may hold, a couple of seconds to fold
LONG_FILES = 8
CLOSE_SECONDS = 3.0


def clips_in(home):
    folder = os.path.join(home, "Music", "Retrograb", "Clips")
    return sorted(os.path.join(folder, n) for n in os.listdir(folder)) if os.path.isdir(folder) else []


def complete(path):
    """True once the clip's header covers the whole file (the writer closed it)."""
    try:
        return wav.is_complete(wav.parse(path))
    except (wav.WavError, OSError):
        return False


def int24_samples(path):
    """The clip's samples as signed 24-bit integers, interleaved."""
    info = wav.parse(path)
    check(info.bits == 24 and info.channels == 2 and info.rate == RATE, f"{os.path.basename(path)}: {info.describe()}")
    check(wav.is_complete(info), f"{os.path.basename(path)} is not complete")
    return [v >> 8 for v in wav.read_samples(info)]


class Noise:
    """The noise the probe plays, as signed 24-bit integers, interleaved."""

    def __init__(self, session, seconds):
        path = session.path(f"noise-{seconds}.s24")
        subprocess.run([session.args.probe, "noise", str(RATE), str(seconds), path], check=True)
        with open(path, "rb") as f:
            raw = f.read()
        wide = bytearray(len(raw) // 3 * 4)
        for b in range(3):
            wide[1 + b::4] = raw[b::3]
        self.samples = [v >> 8 for v in array.array("i", bytes(wide))]
        self.frames = len(self.samples) // 2

    def place(self, clip, what):
        """The noise frame the clip starts at: every sample of the clip must
        follow on from there, within one step."""
        check(len(clip) >= 32, f"{what}: too short to place")
        head = clip[:16]
        found = None
        for f in range(self.frames - len(clip) // 2 + 1):
            if abs(self.samples[f * 2] - head[0]) <= TOLERANCE and all(
                    abs(self.samples[f * 2 + i] - head[i]) <= TOLERANCE for i in range(16)):
                found = f
                break
        check(found is not None, f"{what}: its first frames are nowhere in the noise")
        ref = self.samples[found * 2:found * 2 + len(clip)]
        bad = [i for i, (a, b) in enumerate(zip(clip, ref)) if abs(a - b) > TOLERANCE]
        off = sum(1 for a, b in zip(clip, ref) if a != b)
        note(f"{what}: noise frames {found}..{found + len(clip) // 2} ({len(clip) // 2 / RATE:.3f} s); "
             f"{off} samples one step off, {len(bad)} differ")
        check(not bad, f"{what}: frame {bad[0] // 2 if bad else 0} of the clip differs from the noise played")
        return found


class HistoryRun:
    def __init__(self, session):
        self.s = session
        self.app = StandaloneApp(session)
        state = dict(self.app.state)
        state.update(duration=30.0, uiW=1400, uiH=140, viewSeconds=0.0, autoTrim=False)
        self.app.state = list(state.items())
        self.app.test_save_path = False  # Save As goes through the real dialog here
        self.history_shown = False
        self.noise = None
        self.noise_start = None
        self.per_second = None  # the view's zoom, measured on the whole noise
        self.target = None

    def drop_target(self):
        if self.target is None:
            # Below the app's window, so the presses on the strip reach the strip.
            _, wy, _, wh = self.s.display.geometry(self.app.window)
            self.target = DropTarget(self.s.procs, self.s.args.drop_target, self.s.display, bounds=(700, wy + wh + 40, 400, 240))
        return self.target

    def oscsend(self, *message):
        subprocess.run(["oscsend", "127.0.0.1", str(self.port), *message], check=True, timeout=10)

    def osc_save_reaches_back(self):
        """75 s of noise; one second before it ends, /retrograb/save f 60:
        a clip of exactly 60 s, twice the loop, that is the noise played."""
        self.app.start()
        self.port = self.app.osc_port()
        self.noise = Noise(self.s, NOISE_SECONDS)
        probe = self.s.probe
        reply = probe.fields(f"play-noise {NOISE_SECONDS}")
        self.noise_start = int(reply["start"])
        note(f"playing {reply['frames']} frames of noise from probe frame {self.noise_start}")
        check(wait_until(lambda: probe.frame_time() >= self.noise_start + (NOISE_SECONDS - 1) * RATE, NOISE_SECONDS + 30),
              "the noise did not play")
        before = probe.frame_time()
        self.oscsend("/retrograb/save", "f", str(SAVE_SECONDS))
        after = probe.frame_time()
        check(wait_until(lambda: len(clips_in(self.app.home)) == 1 and complete(clips_in(self.app.home)[0]), 20),
              "no clip was written")
        path = clips_in(self.app.home)[0]
        clip = int24_samples(path)
        check(len(clip) == SAVE_SECONDS * RATE * 2, f"the clip holds {len(clip) // 2} frames, not {SAVE_SECONDS} s")
        start = self.noise.place(clip, "OSC clip")
        end = self.noise_start + start + len(clip) // 2
        note(f"save sent between probe frames {before} and {after}; the clip ends at {end}")
        check(before - 2 * PERIOD <= end <= after + 2 * PERIOD, "the clip does not end where the save arrived")
        probe.wait_played(NOISE_SECONDS + 30)

    def history_selection_across_files(self):
        """Key H shows the History view; a selection from about 70 s to 10 s
        before the noise ended, dragged out, is the noise sample for sample."""
        d = self.s.display
        d.click(*_editor_point(self.app, 700, 70))  # the window takes the keys
        time.sleep(0.3)
        d.run("xdotool", "key", "h")
        self.history_shown = True
        time.sleep(1.5)
        first, per_second = self.measure_noise("history")
        files = autosave_files(self.app.autosave)
        note(f"auto-save files: {[os.path.basename(f) for f in files]}")

        a, b = first + round(5 * per_second), first + round(65 * per_second)
        d.drag(_editor_point(self.app, a, 70), _editor_point(self.app, b, 70), steps=15, hold=0.1)
        time.sleep(0.5)
        self.app.screenshot("history-selected")
        target = self.drop_target()
        dragged_at = self.s.probe.frame_time()
        d.drag(_editor_point(self.app, (a + b) // 2, 70), target.centre(), steps=25, hold=1.2)
        paths = target.collect(first_timeout=15.0)
        check(len(paths) == 1, f"expected exactly one dropped file, got {paths}")
        clip = int24_samples(paths[0])
        start = self.noise.place(clip, "History clip")
        seconds = len(clip) / 2 / RATE

        # Where the audio was when it was chosen: files and the 30-s ring.
        ago = [(dragged_at - (self.noise_start + f)) / RATE for f in (start, start + len(clip) // 2)]
        note(f"the clip's audio was {ago[0]:.1f} s to {ago[1]:.1f} s old when dragged")
        check(ago[0] > 30 > ago[1], "the clip does not reach from before the loop into it")
        mark = wav.bext(paths[0])
        clip_from, clip_to = mark["time_reference"], mark["time_reference"] + len(clip) // 2
        spanned = [os.path.basename(f) for f in files
                   if wav.bext(f)["time_reference"] < clip_to and clip_from < wav.bext(f)["time_reference"] + wav.parse(f).frames]
        note(f"auto-save files the clip's time spans: {spanned}")
        check(len(spanned) >= 3, "the clip spans fewer than three auto-save files")
        check(abs(start / RATE - 5) < 1.0 and abs(seconds - 60) < 1.0,
              f"the clip holds noise {start / RATE:.2f} s to {start / RATE + seconds:.2f} s, not about 5 s to 65 s")
        note(f"clip bext: {mark}")
        check(mark is not None and mark["description"].startswith("Retrograb clip"), "the clip carries no clip mark")

    def measure_noise(self, name):
        """Columns of the 75-s noise in the History view, held still by the
        pointer on the strip: (first column, pixels per second)."""
        d = self.s.display
        d.move(*_editor_point(self.app, 700, -60))  # off the strip: it follows the newest audio
        time.sleep(0.3)
        d.move(*_editor_point(self.app, 1395, 60))
        time.sleep(0.5)
        loud = strip_runs(Strip(self.app, name))
        note(f"loud stretches (first, last column): {loud}")
        check(loud, "the History view shows no audio")
        first, last = max(loud, key=lambda r: r[1] - r[0])
        if self.per_second is None:
            self.per_second = (last + 1 - first) / NOISE_SECONDS
        note(f"noise from column {first} to {last}: {self.per_second:.2f} px/s")
        check(self.per_second > 5, "the History view shows too little of the noise to select in")
        return last + 1 - round(NOISE_SECONDS * self.per_second), self.per_second

    def preview_from_the_files(self):
        """Alt held on noise older than the loop (only the files hold it):
        the output plays it, sample for sample, and stops when Alt is let go."""
        d = self.s.display
        first, per_second = self.measure_noise("history-preview")
        d.move(*_editor_point(self.app, first + round(55 * per_second), 70))
        probe = self.s.probe
        probe.record(10)
        d.key_down("alt")
        d.press()
        time.sleep(1.5)
        d.release()
        d.key_up("alt")
        time.sleep(1.0)
        path = self.s.path("preview-output.f32")
        probe.stop_recording(path)
        out = audio.read_raw(path)
        heard = audio.first_nonzero_frame([audio.raw_segment(out)])
        check(heard is not None, "nothing was heard while Alt was held")
        sound = [i for i in range(0, len(out), 2) if out[i] != 0.0 or out[i + 1] != 0.0]
        last = sound[-1] // 2
        note(f"heard from frame {heard} to {last} of the recording ({(last - heard) / RATE:.2f} s)")
        check(last - heard >= RATE // 2, "less than half a second was heard")
        ints = [round(v * 8388608.0) for v in out[heard * 2:(last + 1) * 2]]
        start = self.noise.place(ints, "preview")
        old = (probe.frame_time() - (self.noise_start + start)) / RATE
        note(f"the preview starts at noise second {start / RATE:.2f}, {old:.1f} s old")
        check(abs(start / RATE - 55) < 1.0, f"the preview played noise second {start / RATE:.2f}, not about 55")
        check(old > 30, "the audio previewed was still in the loop")
        check(len(out) // 2 - last > RATE // 2, "the output still carries audio after Alt was let go")

    def pause_is_a_break(self):
        """A 3-s Pause Capture during 12 s of noise shows as a break; a
        selection dragged across it stops at it."""
        probe = self.s.probe
        reply = probe.fields("play-noise 12")
        start = int(reply["start"])
        check(wait_until(lambda: probe.frame_time() >= start + 4 * RATE, 30), "the noise did not play")
        t0 = time.monotonic()
        _menu(self.app, ["Down"] * 4 + ["Return"], at=(700, 70))  # Pause Capture
        paused_at = probe.frame_time()
        t1 = time.monotonic()
        time.sleep(0.4)  # the menu takes the rest of the 3 s
        # Somewhere else: a move to where the pointer already is waits in vain.
        _menu(self.app, ["Down"] * 4 + ["Return"], at=(720, 70))
        resumed_at = probe.frame_time()
        note(f"the menu took {t1 - t0:.1f} s and {time.monotonic() - t1 - 3.0:.1f} s")
        note(f"paused from noise second {(paused_at - start) / RATE:.2f} to {(resumed_at - start) / RATE:.2f}")
        probe.wait_played(30)
        time.sleep(1.0)

        d = self.s.display
        # Off the strip it follows the newest audio; back on it, it holds still.
        d.move(*_editor_point(self.app, 700, -60))
        time.sleep(0.5)
        d.move(*_editor_point(self.app, 1395, 60))
        time.sleep(0.5)
        strip = Strip(self.app, "history-break")
        loud = [r for r in strip_runs(strip) if r[1] - r[0] >= 8]
        note(f"loud stretches: {loud}")
        check(len(loud) >= 2, "the strip does not show noise before and after the pause")
        before, after = loud[-2], loud[-1]
        gap = after[0] - before[1]
        note(f"break between columns {before[1]} and {after[0]}")
        check(gap >= 60, f"only {gap} px between the audio before and after the pause: no break drawn")

        # From inside the audio before the pause to inside the audio after it.
        a, b = before[0] + (before[1] - before[0]) // 3, after[0] + (after[1] - after[0]) // 2
        d.drag(_editor_point(self.app, a, 70), _editor_point(self.app, b, 70), steps=15, hold=0.1)
        time.sleep(0.5)
        self.app.screenshot("history-break-selected")
        target = self.drop_target()
        d.drag(_editor_point(self.app, (a + before[1]) // 2, 70), target.centre(), steps=25, hold=1.2)
        paths = target.collect(first_timeout=15.0)
        check(len(paths) == 1, f"expected exactly one dropped file, got {paths}")
        clip = int24_samples(paths[0])
        noise10 = Noise(self.s, 12)
        first = noise10.place(clip, "clip across the break")
        end = first + len(clip) // 2
        note(f"the clip ends at noise frame {end}; capture paused at about {paused_at - start}")
        check(abs(end - (paused_at - start)) < RATE, "the clip does not end where the capture paused")


    def save_as_held_open(self):
        """In the loop view, Ctrl+S on 7 s of noise just played; the real save
        dialog stays open 26 s, long enough for the 30-s loop to overwrite most
        of the selection, then a name is typed and confirmed: the file holds
        the whole selection, sample for sample, and nothing is left waiting."""
        d, app, probe = self.s.display, self.app, self.s.probe
        if self.history_shown:
            d.click(*_editor_point(app, 700, 70))
            d.run("xdotool", "key", "h")
            self.history_shown = False
            time.sleep(0.5)

        # The selection may not run across the ring's end: when the record
        # line would wrap within the noise's last seconds, the noise plays on
        # until it has.
        per_second = dict(app.state)["uiW"] / dict(app.state)["duration"]
        line = Strip(app, "save-as-before").record_line()
        check(line is not None, "no record line in the loop view")
        to_wrap = (dict(app.state)["uiW"] - line) / per_second
        lead = SELECTED_SECONDS + 1.5
        wait = lead if to_wrap > lead + 0.5 else to_wrap + lead + 0.5
        reply = probe.fields(f"play-noise {int(wait) + 2}")
        noise_start = int(reply["start"])
        check(wait_until(lambda: probe.frame_time() >= noise_start + wait * RATE, 60), "the noise did not play")

        shot_at = probe.frame_time()
        strip = Strip(app, "save-as-noise")
        line = strip.record_line()
        check(line is not None, "no record line in the loop view")
        a, b = line - round((SELECTED_SECONDS + 0.5) * per_second), line - round(0.5 * per_second)
        note(f"record line at column {line}; selecting columns {a} to {b}")
        check(a > 0, "the record line is too far left to select before it")
        d.drag(_editor_point(app, a, 35), _editor_point(app, b, 35), steps=15, hold=0.1)
        time.sleep(0.3)
        d.run("xdotool", "key", "ctrl+s")
        chosen_at = probe.frame_time()
        dialog = d.find_window("^Save as WAV$", 10)
        check(dialog is not None, "Ctrl+S opened no save dialog")
        shot = d.screenshot(os.path.join(self.s.screenshots, "save-as-dialog.png"))
        note(f"save dialog {d.geometry(dialog)}; screenshot {shot}")

        # Held open while the loop goes round: what was selected is
        # overwritten (by silence, the noise has ended) long before the answer.
        check(wait_until(lambda: probe.frame_time() >= chosen_at + HOLD_SECONDS * RATE, HOLD_SECONDS + 30), "JACK stopped")
        app.screenshot("save-as-held")
        self.type_file_name(dialog, "held-open")
        # The dialog opens in the Clips folder, never among the auto-save files.
        saved = os.path.join(app.home, "Music", "Retrograb", "Clips", "held-open.wav")
        check(wait_until(lambda: complete(saved), 15), f"{saved} was not saved")
        answered_at = probe.frame_time()
        time.sleep(0.5)
        app.screenshot("save-as-saved")

        clip = int24_samples(saved)
        frames = len(clip) // 2
        start = self.noise.place(clip, "saved selection")
        wanted = (b - a) * RATE / per_second
        note(f"chosen at probe frame {chosen_at}, answered {(answered_at - chosen_at) / RATE:.1f} s later; "
             f"{frames} frames saved of about {wanted:.0f} selected")
        check(abs(frames - wanted) <= 2 * RATE / per_second, "the file is not the whole selection")
        # Noise frame k was played at probe frame noise_start + k: the clip
        # ends where the selection did, half a second before the record line
        # the screenshot showed.
        end_ago = (shot_at - (noise_start + start + frames)) / RATE
        note(f"the clip ends {end_ago:.2f} s before the screenshot it was selected on, "
             f"{(chosen_at - (noise_start + start + frames)) / RATE:.2f} s before Ctrl+S")
        check(0.25 < end_ago < 0.9, "the clip does not end where the selection did")
        waiting = os.path.join(app.home, ".cache", "Retrograb", "Saving")
        left = os.listdir(waiting) if os.path.isdir(waiting) else []
        check(not left, f"files still waiting in {waiting}: {left}")

    def type_file_name(self, dialog, name):
        """Types name into the dialog's file name box (JUCE's own dialog:
        neither zenity nor kdialog is installed) and presses Return."""
        d = self.s.display
        x, y, w, h = d.geometry(dialog)
        d.click(x + w // 2, y + h - 62)  # the file name box, above the buttons; a click selects its text
        time.sleep(0.3)
        d.run("xdotool", "type", "--delay", "30", name)
        time.sleep(0.3)
        d.screenshot(os.path.join(self.s.screenshots, "save-as-typed.png"), dialog)
        d.run("xdotool", "key", "Return")

    def close_while_folding(self):
        """Files of this instance planted while the History view is shown:
        4.9 MB that claims 2^34 frames (4 days) and, older, eight that hold
        2^30 frames each. The first is refused and said on the strip; closing
        the window while the others are folded ends the app at once, cleanly."""
        if not self.history_shown:
            self.s.display.click(*_editor_point(self.app, 700, 70))
            self.s.display.run("xdotool", "key", "h")
            self.history_shown = True
            time.sleep(0.5)
        instance = dict(self.app.state)["instanceId"]
        now = time.time()
        long_body = crafted_flac.frames_body(LONGEST_FILE)
        for i in range(LONG_FILES):
            first = now - 3 * 86400 + i * 7 * 3600
            crafted_flac.write(autosave_path(self.app.autosave, first), long_body, LONGEST_FILE,
                               crafted_flac.autosave_comments(first, RATE, instance))
        first = now - 3600
        hostile = autosave_path(self.app.autosave, first)
        crafted_flac.write(hostile, crafted_flac.frames_body(1 << 34, block=65535), 1 << 34,
                           crafted_flac.autosave_comments(first, RATE, instance), block=65535)
        note(f"planted {os.path.basename(hostile)} ({os.path.getsize(hostile)} bytes, claims 2^34 frames) "
             f"and {LONG_FILES} files of 2^30 frames ({len(long_body)} bytes each)")
        time.sleep(3.5)  # a rescan (every 2 s), then folding
        self.app.screenshot("history-planted")

        close_window(self.s.env["DISPLAY"], self.app.window)
        t0 = time.monotonic()
        try:
            code = self.app.proc.wait(30)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - t0
        note(f"the app ended {took:.2f} s after the window was asked to close, exit status {code}")
        check(code == 0, f"closing the window did not end the app cleanly (exit status {code})")
        check(took < CLOSE_SECONDS, f"closing took {took:.1f} s, not under {CLOSE_SECONDS:.0f} s")


def autosave_path(folder, first_frame):
    """Where an auto-save file whose first frame was played at first_frame goes."""
    return os.path.join(folder, time.strftime("Retrograb_%Y%m%d_%H%M%S.flac", time.localtime(first_frame)))


def strip_runs(strip):
    """Runs (first, last) of columns showing audio in the upper lane below the ruler."""
    bg = BACKGROUND[dict(strip.app.state)["theme"]]
    lane = range(RULER + 4, RULER + (strip.height - RULER) // 2 - 6)
    loud = [x for x in range(strip.width)
            if sum(1 for y in lane if max(abs(a - b) for a, b in zip(strip.pixel(x, y), bg)) > 40) >= 6]
    runs = []
    for x in loud:
        if runs and x == runs[-1][1] + 1:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return [tuple(r) for r in runs if r[1] - r[0] >= 3]


def body(session, run):
    if not session.start_with_audio(run):
        return

    history = HistoryRun(session)
    first = "1. /retrograb/save f 60 with a 30-s loop: 60 s of the noise, exact"
    second = "2. History view: a selection across three files and the ring, dragged out, is exact"
    run.run_steps([
        (first, history.osc_save_reaches_back, None),
        (second, history.history_selection_across_files, first),
        ("3. Alt preview of audio only the files hold", history.preview_from_the_files, second),
        ("4. A 3-s pause is a break, and a selection stops at it", history.pause_is_a_break, first),
        ("5. Save As held open while the loop overwrites the selection saves all of it", history.save_as_held_open, first),
        ("6. Closed while History folds long and hostile files: gone in under 3 s, status 0",
         history.close_while_folding, second),
    ])


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
