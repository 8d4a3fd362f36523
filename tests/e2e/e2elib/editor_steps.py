"""Steps 3 to 6 drive the editor: the waveform strip, its gestures, the
drag-out export and the right-click menu. They run while the long signal
plays (started by step 2 at JACK frame app.long_start; tone k of it spans
audio.tone_bounds(RATE, k) frames from there) and before step 7 kills the app.

The prepared state shows the 45-second loop as two lanes (left above,
right below) in the "Cyan Night" theme at +6 dB, 1400 x 140 pixels. Every
finding about the strip comes from screenshots: which columns hold a tone,
where the record line is; every finding about audio from files and from the
app's output compared sample by sample with what was played.
"""

import os
import time

from . import audio, wav
from .droptarget import DropTarget
from .procs import wait_until
from .runner import check, note
from .session import RATE
from .x11 import Image

# Where the editor sits inside the standalone window: JUCE's own title bar
# above it (there is no window manager) and a thin border around it.
EDITOR_OFFSET = (4, 30)
BACKGROUND = {1: (0x0F, 0x14, 0x18), 9: (0xEC, 0xEE, 0xF1)}  # "Cyan Night", "Light Studio"
HOVER_GREEN = (0x00, 0x64, 0x00)  # the drop target's colour while a drag hovers (JUCE's darkgreen)
# The input meters' plate at the strip's right edge: 20 pixels, 2 from the edge.
METER_COLUMNS = 22


def _distance(a, b):
    return max(abs(x - y) for x, y in zip(a, b))


class Strip:
    """A screenshot of the editor with what it shows, in editor pixels."""

    def __init__(self, app, name):
        self.app = app
        self.path = app.screenshot(name)
        self.image = Image(self.path)
        self.width = dict(app.state)["uiW"]
        self.height = dict(app.state)["uiH"]
        self.x0, self.y0 = EDITOR_OFFSET

    def pixel(self, x, y):
        return self.image.pixel(self.x0 + x, self.y0 + y)

    def record_line(self):
        """Column of the white record line, or None. The line is 1.5 pixels
        wide at a fractional position, so one column is at least three
        quarters white."""
        rows = (5, self.height // 2 - 3, self.height - 5)
        best = max(range(self.width), key=lambda x: min(min(self.pixel(x, y)) for y in rows))
        return best if all(min(self.pixel(best, y)) >= 180 for y in rows) else None

    def loud_columns(self, background):
        """Columns whose upper lane shows a waveform well above its centre line
        (the meters at the right edge aside)."""
        lane_top = range(4, self.height // 4 - 6)
        return [x for x in range(self.width - METER_COLUMNS)
                if sum(1 for y in lane_top if _distance(self.pixel(x, y), background) > 40) >= 4]

    def tone_runs(self, background, before):
        """Runs (first, last) of loud columns left of column `before`, each with
        quiet columns on both sides: the tones the strip shows in full."""
        loud = set(self.loud_columns(background))
        runs, x = [], 1
        while x < before - 1:
            if x in loud and x - 1 not in loud:
                end = x
                while end + 1 in loud:
                    end += 1
                if end + 1 < before - 1 and end - x >= 4:  # not the signal's 10 ms marker
                    runs.append((x, end))
                x = end + 1
            else:
                x += 1
        return runs


def _editor_point(app, x, y):
    """Screen position of an editor pixel."""
    wx, wy, _, _ = app.s.display.geometry(app.window)
    return wx + EDITOR_OFFSET[0] + x, wy + EDITOR_OFFSET[1] + y


def _trimmed_tone(ref, k):
    """Frames (first, end) of tone k in the reference after Auto Trim's rule:
    from the first to the last frame with a sample above 0.001 in magnitude."""
    start, end = audio.tone_bounds(RATE, k)
    loud = [f for f in range(start - 10, end + 10)
            if abs(ref[f * 2]) > 0.001 or abs(ref[f * 2 + 1]) > 0.001]
    return loud[0], loud[-1] + 1


def _find_tone(clip, ref, tones):
    """Index of the tone whose trimmed frames the clip holds, by its first samples."""
    for k in range(tones):
        first, end = _trimmed_tone(ref, k)
        if end - first == clip.frames and all(
                abs(clip.samples[i] / clip.scale - ref[first * 2 + i]) <= 2 * clip.tolerance / clip.scale
                for i in range(16)):
            return k
    return None


def _drag_out(app, run, target):
    """Selects the tone run (first, last) with quiet margins and drags the
    selection onto the drop target; returns the one path that arrived."""
    first, last = run
    gap = 7  # about 0.22 s of silence on each side, well inside the half-second gaps
    d = app.s.display
    d.drag(_editor_point(app, first - gap, 35), _editor_point(app, last + gap, 35), steps=10, hold=0.1)
    time.sleep(0.3)
    # Linger over the target so the drag source hears back from it before the release.
    seen = {}

    def while_over_target():
        # The whole screen with the button still down: the target turns green
        # while a file drag hovers over it.
        path = d.screenshot(os.path.join(app.s.screenshots, "04-drag.png"))
        tx, ty, tw, th = target.bounds
        seen["target"] = Image(path).pixel(tx + 10, ty + th - 10)

    d.drag(_editor_point(app, (first + last) // 2, 35), target.centre(), steps=25, hold=1.2, during=while_over_target)
    note(f"drop target during the drag: {seen.get('target')}")
    check(_distance(seen.get("target", (0, 0, 0)), HOVER_GREEN) <= 2, "the drop target did not see a file drag hovering over it")
    paths = target.collect(first_timeout=10.0)
    check(len(paths) == 1, f"expected exactly one dropped file, got {paths}")
    return paths[0]


def _check_clip(app, path, bits):
    """The clip is one tone of what was played, sample-exact at its bit depth,
    trimmed to exactly that tone's sounding frames."""
    info = wav.parse(path)
    note(f"dropped {os.path.basename(path)}: {info.describe()}")
    check(info.bits == bits and info.rate == RATE and info.channels == 2, f"expected a {bits}-bit stereo clip")
    clips = os.path.join(app.home, "Music", "Retrograb", "Clips")
    check(os.path.dirname(path) == clips, f"the clip is not in {clips}: {path}")
    mark = wav.bext(path)
    check(mark is not None and mark["description"] == "Retrograb clip, wall clock" and mark["originator"] == "Retrograb",
          f"the clip carries no clip mark: {mark}")
    note(f"clip bext: played {mark['date']} {mark['time']}, time reference {mark['time_reference']}")
    from .standalone import LONG_TONES
    ref = app.s.reference(LONG_TONES)
    clip = audio.wav_segment(info)
    k = _find_tone(clip, ref, LONG_TONES)
    check(k is not None, "the clip is not one whole tone of the signal with the silence trimmed")
    first, _ = _trimmed_tone(ref, k)
    result = audio.compare([clip], ref[first * 2:(first + clip.frames) * 2], 0)
    note(f"clip holds tone {k}: {result.describe()}")
    check(result.mismatches == 0, f"{result.mismatches} samples of the clip differ from what was played")
    return k


def waveform_screenshot(app):
    """Step 3: a screenshot shows the signal's tones in the strip, and a second
    one a moment later shows the record line further right."""
    time.sleep(6.0)  # a few tones into the signal
    bg = BACKGROUND[dict(app.state)["theme"]]
    taken = time.monotonic()
    a = Strip(app, "03-waveform")
    line = a.record_line()
    check(line is not None, "no record line in the strip")
    runs = a.tone_runs(bg, line)
    note(f"record line at column {line}; {len(runs)} whole tones left of it: {runs[:8]}")
    check(len(runs) >= 3, "the strip does not show the tones that were played")
    widths = [b - a_ + 1 for a_, b in runs]
    frames_per_pixel = dict(app.state)["duration"] * RATE / a.width
    # The outline slopes from a silent column to a loud one: a tone spans a
    # column or two more on each side than its half second.
    tone_px = RATE / 2 / frames_per_pixel
    check(all(tone_px - 1 <= w <= tone_px + 5 for w in widths),
          f"tone widths {widths} px do not match half a second at {frames_per_pixel:.0f} frames per pixel")
    loud = set(a.loud_columns(bg))
    check(not any(x in loud for x in range(line + 12, a.width - METER_COLUMNS)), "the not yet recorded part of the strip shows a waveform")

    # Reading the first picture takes a while on a busy machine: the line is
    # expected to move as far as the time between the two pictures says.
    time.sleep(max(0.0, 1.0 - (time.monotonic() - taken)))
    elapsed = time.monotonic() - taken
    b = Strip(app, "03-waveform-later")
    later = b.record_line()
    check(later is not None, "no record line in the second screenshot")
    moved = later - line
    expected = elapsed * RATE / frames_per_pixel
    note(f"record line moved {moved} columns in {elapsed:.2f} s (expected about {expected:.0f})")
    check(0.6 * expected < moved < 1.8 * expected, "the record line does not sweep at the speed of the audio")
    app.tone_runs = runs


def drag_selection_to_drop_target(app):
    """Step 4: select around one tone, drag the selection onto the drop target;
    exactly one WAV arrives, holding that tone sample-exact with the silence
    around it trimmed."""
    # Below the app's window, which sits in the middle of the screen.
    wx, wy, ww, wh = app.s.display.geometry(app.window)
    target = DropTarget(app.s.procs, app.s.args.drop_target, app.s.display, bounds=(wx, wy + wh + 60, 400, 200))
    app.drop_target = target
    run = app.tone_runs[1]
    path = _drag_out(app, run, target)
    app.dragged_tone = _check_clip(app, path, dict(app.state)["bitDepth"])
    app.screenshot("04-selection")


def alt_preview(app):
    """Step 5: hold Alt and click on the strip; the app's output (recorded by
    the probe) carries the captured audio from that point."""
    from .standalone import LONG_TONES
    app.s.probe.wait_played(LONG_TONES + 30)  # the input is silent from here: the output is the preview alone
    first, _ = app.tone_runs[2]
    d = app.s.display
    d.move(*_editor_point(app, first - 3, 100))
    start = app.s.probe.record(10)
    d.key_down("alt")
    d.press()
    time.sleep(1.5)
    app.screenshot("05-preview")
    d.release()
    d.key_up("alt")
    time.sleep(1.5)
    path = app.s.path("preview-output.f32")
    app.s.probe.stop_recording(path)

    out = audio.read_raw(path)
    heard = audio.first_nonzero_frame([audio.raw_segment(out)])
    check(heard is not None, "nothing was heard while Alt was held")
    ref = app.s.reference(LONG_TONES)
    # The preview starts a few pixels before a tone: the first sound is that
    # tone (all tones begin alike, so a few dozen samples tell them apart).
    def starts_with_tone(k):
        s0 = audio.tone_bounds(RATE, k)[0] * 2
        return all(out[heard * 2 + i] == ref[s0 + i] for i in range(64))
    matches = [k for k in range(LONG_TONES) if starts_with_tone(k)]
    check(matches, "the preview does not start with a tone that was played")
    tone_start = audio.tone_bounds(RATE, matches[0])[0]
    span = min(RATE, len(out) // 2 - heard)
    result = audio.compare([audio.raw_segment(out[heard * 2:(heard + span) * 2])], ref[tone_start * 2:(tone_start + span) * 2], 0)
    note(f"preview heard {heard / RATE:.2f} s into the recording: tone {matches[0]}, {result.describe()}")
    check(result.compared >= RATE // 2 and result.mismatches == 0, "the preview is not the captured audio")
    tail = out[len(out) - RATE * 2:]  # the last second of the recording
    check(audio.first_nonzero_frame([audio.raw_segment(tail)]) is None,
          "the output still carries audio after Alt and the button were let go")


def _menu(app, keys, at=(300, 35)):
    """Opens the right-click menu and walks it with the keyboard."""
    d = app.s.display
    d.click(*_editor_point(app, *at), button=3)
    time.sleep(0.6)
    for key in keys:
        d.run("xdotool", "key", key)
        time.sleep(0.25)
    time.sleep(0.5)


def menu_changes(app):
    """Step 6: the right-click menu switches the format to 16-bit (the next
    clip is 16-bit) and the theme (a screenshot shows it)."""
    # Settings > Format > "WAV 16-bit"
    _menu(app, ["Down", "Right", "Down", "Right", "Return"])
    app.allowed_bits.add(16)
    path = _drag_out(app, app.tone_runs[1], app.drop_target)
    _check_clip(app, path, 16)

    # Themes > "Light Studio", the tenth entry. Themes is the thirteenth entry
    # the keys reach: both save entries are enabled (the dragged selection is
    # still there), then Selection, Zoom, Save Last, Mark, Save Last Length and
    # MIDI Triggers; the OSC line is not selectable.
    _menu(app, ["Down"] * 13 + ["Right"] + ["Down"] * 9 + ["Return"])
    strip = Strip(app, "06-light-theme")
    corner = strip.pixel(strip.width - 20, strip.height // 4 + 8)
    note(f"background after the theme change: {corner}")
    check(_distance(corner, BACKGROUND[9]) <= 2, "the strip did not switch to the light theme")


def _signal_frame_of(seg, at, ref, window=64):
    """The reference frame that the segment's frames from `at` on start with
    (the first `window` frames of both channels within the tolerance), or None."""
    tol = 2 * seg.tolerance / seg.scale
    want = [seg.samples[(at + i) * 2 + ch] / seg.scale for i in range(window) for ch in (0, 1)]
    frames = len(ref) // 2 - window
    for j in range(frames):
        if abs(ref[j * 2] - want[0]) <= tol and abs(ref[j * 2 + 1] - want[1]) <= tol:
            if all(abs(ref[j * 2 + k] - want[k]) <= tol for k in range(2 * window)):
                return j
    return None


def save_whole_loop(app):
    """Step 6: "Save Whole Loop As..." writes every captured frame, in time
    order, in the chosen format (16-bit since the step before)."""
    path = app.saved_loop
    check(not os.path.exists(path), f"{path} exists before the save")
    d = app.s.display
    d.click(*_editor_point(app, 300, 35), button=3)
    time.sleep(0.6)
    for _ in range(6):
        d.run("xdotool", "key", "Down")
        time.sleep(0.25)
    wx, wy, ww, wh = d.geometry(app.window)
    shot = os.path.join(app.s.screenshots, "06-menu-save.png")
    d.run("import", "-window", "root", "-crop", f"{ww}x{wh + 300}+{wx}+{wy}", "+repage", shot)
    note(f"screenshot {shot}")
    d.run("xdotool", "key", "Return")
    check(wait_until(lambda: os.path.exists(path), 10), "no file was saved")
    time.sleep(0.5)

    info = wav.parse(path)
    note(f"saved loop: {info.describe()}")
    check(info.bits == 16 and info.rate == RATE and info.channels == 2, "expected a 16-bit stereo file")
    check(wav.is_complete(info), "the saved file's header does not cover it")
    loop_frames = int(dict(app.state)["duration"] * RATE)
    check(10 * RATE < info.frames <= loop_frames, f"{info.frames} frames: not the captured loop")
    from .standalone import LONG_TONES
    ref = app.s.reference(LONG_TONES)
    seg = audio.wav_segment(info)
    start = audio.first_nonzero_frame([seg])
    check(start is not None, "the saved loop is silent")
    # The loop may have lapped since the signal began: find where in the
    # signal the loop's first sound lies, then it must run on sample for sample.
    offset = _signal_frame_of(seg, start, ref)
    check(offset is not None, "the saved loop's first sound is nowhere in what was played")
    result = audio.compare([seg], ref[offset * 2:], start)
    note(f"saved loop: frame {start} is signal frame {offset}; {result.describe()}")
    check(result.compared >= 5 * RATE, "the saved loop holds too little of the signal")
    check(result.mismatches == 0, f"{result.mismatches} samples of the saved loop differ from what was played")
    check(result.stray == 0, f"{result.stray} non-zero samples outside the signal")
    mark = wav.bext(path)
    check(mark is not None and mark["description"] == "Retrograb clip, wall clock", f"unexpected mark {mark}")

    # Ctrl+S in the window saves the selection still standing from the drag.
    # The loop has lapped since, so those columns hold later audio: whatever
    # they hold must come out as played, untrimmed.
    os.remove(path)
    d.run("xdotool", "mousemove", *[str(v) for v in _editor_point(app, 300, 35)])
    d.run("xdotool", "key", "ctrl+s")
    check(wait_until(lambda: os.path.exists(path), 10), "Ctrl+S saved no file")
    time.sleep(0.5)
    info = wav.parse(path)
    note(f"Ctrl+S: {info.describe()}")
    check(info.bits == 16 and wav.is_complete(info) and 64 <= info.frames < loop_frames, "not a saved selection")
    seg = audio.wav_segment(info)
    start = audio.first_nonzero_frame([seg])
    if start is None:
        note("Ctrl+S: the selected columns hold silence now")
    else:
        offset = _signal_frame_of(seg, start, ref)
        check(offset is not None, "the saved selection's sound is nowhere in what was played")
        result = audio.compare([seg], ref[offset * 2:], start)
        note(f"Ctrl+S: frame {start} is signal frame {offset}; {result.describe()}")
        check(result.mismatches == 0 and result.stray == 0, "the saved selection differs from what was played")


STEPS = [
    ("3. screenshot shows the waveform and a moving record line", waveform_screenshot),
    ("4. drag a selection onto the drop target", drag_selection_to_drop_target),
    ("5. Alt-click previews the captured audio", alt_preview),
    ("6. menu switches format and theme", menu_changes),
    ("6. \"Save Whole Loop As...\" writes the captured loop; Ctrl+S the selection", save_whole_loop),
]
