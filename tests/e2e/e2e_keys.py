#!/usr/bin/env python3
"""The window's keys under a window manager that takes Alt+drag (openbox, as
Xfce, KDE, MATE and Cinnamon do), on a dummy JACK server: the standalone app
with a 2-minute loop is fed a signal whose every frame spells its own index.

Alt+press on the strip moves the window and plays nothing. Enter saves the
selection, Shift+Right moves its end and Ctrl+Shift+Left its start by 10 ms,
each clip read back frame by frame; Space held inside the selection previews
from the pointer's frame to the selection's last, exactly; Esc clears the
selection; Space held elsewhere plays from the pointer until it is let go; in
the History view too; History shows the audio since the start without a break,
holds still under the resting pointer and follows the newest audio once it
leaves; and focus taken by another window while Space is held ends the
preview. Everything it starts ends with it; logs and screenshots stay in
--work.
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, count, wav  # noqa: E402
from e2elib.droptarget import DropTarget  # noqa: E402
from e2elib.editor_steps import EDITOR_OFFSET, Strip  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402

LOOP_SECONDS = 120.0
SIGNAL_SECONDS = 14
WIDTH, HEIGHT = 1400, 140
STEP = RATE // 100  # 10 ms
BACKGROUND = (0x0F, 0x14, 0x18)  # "Cyan Night"
WAVE = (0x35, 0xD6, 0xE8)
RULER = 16  # the History view's time ruler above the strip


def longest_run(columns):
    """(first, last) of the longest stretch of consecutive columns."""
    check(columns, "the strip shows no audio")
    runs, start = [], columns[0]
    for prev, x in zip(columns, columns[1:] + [None]):
        if x != prev + 1:
            runs.append((start, prev))
            start = x
    return max(runs, key=lambda r: r[1] - r[0])


def frame_at(x):
    """The ring slot under editor pixel x of the whole loop (the editor's frameAtX)."""
    return int(x * LOOP_SECONDS * RATE / WIDTH)


class KeysRun:
    def __init__(self, session):
        self.s = session
        self.d = session.display
        self.app = StandaloneApp(session)
        state = dict(self.app.state)
        state.update(duration=LOOP_SECONDS, uiW=WIDTH, uiH=HEIGHT, viewSeconds=0.0, theme=1,
                     capturePlayback=False, muteOutput=False)
        self.app.state = list(state.items())
        self.columns = None  # (first, last) editor columns holding the signal
        self.slot0 = None  # (ring slot, signal index) of the first saved clip's first frame
        self.selection = None  # (first index, frames) of the selection as last saved

    # --- helpers -----------------------------------------------------------

    def point(self, x, y=70):
        wx, wy, _, _ = self.d.geometry(self.app.window)
        return wx + EDITOR_OFFSET[0] + x, wy + EDITOR_OFFSET[1] + y

    def key(self, name):
        self.d.run("xdotool", "key", name)
        time.sleep(0.15)

    def index_at(self, x):
        """The signal index the ring slot under x holds, from the first clip's mapping."""
        slot, index = self.slot0
        return index + frame_at(x) - slot

    def saved_clip(self, what):
        """Waits for the clip Enter writes and reads its frames: (first index, frames)."""
        path = self.app.saved_loop
        check(wait_until(lambda: os.path.exists(path) and wav.is_complete(wav.parse(path)), 10), f"{what}: no clip was saved")
        info = wav.parse(path)
        note(f"{what}: {info.describe()}")
        check(info.bits == 24 and info.rate == RATE and info.channels == 2, f"{what}: not a 24-bit stereo clip")
        found = count.indices(wav.read_samples(info), wav.full_scale(info))
        first, index, frames = count.consecutive_run(found, what)
        check(first == 0 and frames == info.frames, f"{what}: the clip holds {info.frames} frames, {frames} of them the signal from frame {first}")
        os.remove(path)
        return index, frames

    def record_while(self, action, seconds=10):
        """Records the app's output around action(); the frames it heard, decoded."""
        start = self.s.probe.record(seconds)
        action()
        path = self.s.path(f"output-{start}.f32")
        self.s.probe.stop_recording(path)
        return start, count.indices(audio.read_raw(path))

    def hold_space(self, x, seconds, y=70):
        self.d.move(*self.point(x, y))
        time.sleep(0.2)
        self.d.key_down("space")
        time.sleep(seconds)
        self.d.key_up("space")
        time.sleep(1.0)

    # --- steps -------------------------------------------------------------

    def start(self):
        """openbox manages the display; the app starts on JACK with its window focused."""
        wm = self.d.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
        note(f"root window: {wm.strip()}")
        check("window id" in wm, "no window manager runs on the display")
        self.app.start()
        focused = self.d.run("xdotool", "getwindowfocus").strip()
        note(f"focused window {focused}, the app's {self.app.window}")

    def play_signal(self):
        """The counting signal plays into the app; the strip shows where it went."""
        reply = self.s.probe.fields(f"play-count {SIGNAL_SECONDS}")
        start, frames = int(reply["start"]), int(reply["frames"])
        note(f"playing {frames} frames of the counting signal from probe frame {start}")
        self.s.probe.wait_played(SIGNAL_SECONDS + 30)
        time.sleep(0.5)
        strip = Strip(self.app, "01-signal")
        first, last = longest_run(strip.loud_columns(BACKGROUND))  # not the record line beside it
        note(f"the signal lies in columns {first} to {last}")
        expected = SIGNAL_SECONDS * RATE * WIDTH / (LOOP_SECONDS * RATE)
        check(abs((last - first + 1) - expected) <= 4, f"{last - first + 1} columns, not about {expected:.0f}")
        self.columns = (first, last)

        # Nothing clicked yet: the window's focus is enough for Space.
        _, heard = self.record_while(lambda: self.hold_space((first + last) // 2, 0.6))
        _, index, n = count.consecutive_run(heard, "Space before any click")
        note(f"Space before any click: {n} frames from signal frame {index}")

    def alt_press_is_the_window_managers(self):
        """Alt+drag on the strip moves the window and plays nothing."""
        a, b = self.columns
        before = self.d.geometry(self.app.window)

        def alt_drag():
            # Not where Space left the pointer: a move to where it already is waits in vain.
            x, y = self.point((a + b) // 2 + 7, 70)
            self.d.move(x, y)
            self.d.key_down("alt")
            self.d.press()
            for i in range(1, 11):
                self.d.move(x + 6 * i, y + 4 * i)
                time.sleep(0.05)
            time.sleep(1.0)
            self.d.release()
            self.d.key_up("alt")
            time.sleep(0.8)

        _, heard = self.record_while(alt_drag)
        after = self.d.geometry(self.app.window)
        note(f"window before {before[:2]}, after {after[:2]}")
        moved = (after[0] - before[0], after[1] - before[1])
        check(abs(moved[0] - 60) <= 2 and abs(moved[1] - 40) <= 2, f"Alt+drag moved the window by {moved}, not (60, 40): the press reached the app")
        check(not any(v is not None for v in heard), "something played although the window manager took the press")
        self.d.click(*self.point(WIDTH - 40, 70))  # the keys again, and no selection
        time.sleep(0.3)

    def enter_saves_the_selection(self):
        """A selection dragged over the signal; Enter saves exactly its frames."""
        a, b = self.columns
        x0, x1 = a + 30, a + 110  # well inside the signal's 14 s
        self.d.move(*self.point(x0))
        self.d.press()
        for i in range(1, 11):
            self.d.move(*self.point(x0 + (x1 - x0) * i // 10))
            time.sleep(0.03)
        self.d.release()
        time.sleep(0.3)
        self.app.screenshot("02-selected")
        self.key("Return")
        index, frames = self.saved_clip("Enter")
        check(frames == frame_at(x1) - frame_at(x0), f"{frames} frames, not the {frame_at(x1) - frame_at(x0)} selected")
        self.slot0 = (frame_at(x0), index)
        self.selection = (index, frames, x0, x1)

    def arrows_move_the_edges(self):
        """Shift+Right three times: the end 30 ms later; Ctrl+Shift+Left twice: the start 20 ms earlier."""
        index, frames, x0, x1 = self.selection
        for _ in range(3):
            self.key("shift+Right")
        self.key("Return")
        got = self.saved_clip("after Shift+Right x3")
        check(got == (index, frames + 3 * STEP), f"the clip is {got}, not ({index}, {frames + 3 * STEP})")
        for _ in range(2):
            self.key("ctrl+shift+Left")
        self.key("Return")
        got = self.saved_clip("after Ctrl+Shift+Left x2")
        check(got == (index - 2 * STEP, frames + 5 * STEP), f"the clip is {got}, not ({index - 2 * STEP}, {frames + 5 * STEP})")
        self.selection = (index - 2 * STEP, frames + 5 * STEP, x0, x1)

    def space_inside_the_selection(self):
        """Space held inside the selection plays from the pointer's frame to
        the selection's last frame, every frame once, then nothing."""
        index, frames, x0, x1 = self.selection
        x = x1 - 20  # about 1.7 s before the selection's end
        _, heard = self.record_while(lambda: self.hold_space(x, 3.0))
        at, first, n = count.consecutive_run(heard, "Space preview inside the selection")
        note(f"heard signal frames {first} to {first + n - 1}, from recording frame {at}")
        check(first == self.index_at(x), f"it starts at signal frame {first}, not at {self.index_at(x)} under the pointer")
        check(first + n == index + frames, f"it ends at {first + n}, not at the selection's end {index + frames}")

    def esc_clears_the_selection(self):
        """Esc: the selection is gone, and Enter saves nothing."""
        self.key("Escape")
        self.app.screenshot("03-cleared")
        self.key("Return")
        time.sleep(2.0)
        check(not os.path.exists(self.app.saved_loop), "Enter saved a clip after Esc")

    def space_until_released(self):
        """Space held away from any selection plays from the pointer until it is let go."""
        a, b = self.columns
        x = a + 20
        held = 2.5  # well past the key's repeat delay
        _, heard = self.record_while(lambda: self.hold_space(x, held))
        at, first, n = count.consecutive_run(heard, "Space preview")
        note(f"heard {n} frames ({n / RATE:.2f} s) of signal frames {first} to {first + n - 1}")
        check(first == self.index_at(x), f"it starts at signal frame {first}, not at {self.index_at(x)} under the pointer")
        check(0.5 * held * RATE <= n <= (held + 0.7) * RATE, f"it played {n / RATE:.2f} s for Space held {held} s")
        check(first + n < self.index_at(b) - RATE, "it ran to the end of the audio instead of stopping")
        check(len(heard) - (at + n) > RATE // 2, "the output carries audio after Space was let go")

    def history_signal(self, name):
        """(first, last) History columns of the signal, from its lower lane (below the ruler)."""
        strip = Strip(self.app, name)
        loud = [x for x in range(strip.width)
                if sum(1 for y in range(HEIGHT // 2 + 5, HEIGHT - 5) if max(abs(p - q) for p, q in zip(strip.pixel(x, y), BACKGROUND)) > 40) >= 4]
        return longest_run(loud)  # not the newest audio's line at the right edge

    def space_in_history(self):
        """In the History view (H) Space previews from the pointer too, and stops when let go."""
        self.key("h")
        time.sleep(1.5)
        a, b = self.history_signal("04-history")
        note(f"the signal lies in History columns {a} to {b}")
        x = (a + b) // 2
        held = 1.2
        _, heard = self.record_while(lambda: self.hold_space(x, held))
        # The view may follow the newest audio meanwhile: the press came between the two pictures.
        a2, b2 = self.history_signal("04-history-after")
        note(f"and in columns {a2} to {b2} after")
        at, first, n = count.consecutive_run(heard, "Space preview in History")
        per_column = SIGNAL_SECONDS * RATE / (b - a + 1)
        lo, hi = sorted(((x - a) * per_column, (x - a2) * per_column))
        note(f"heard {n} frames from signal frame {first}; the pointer's column held frame {lo:.0f} to {hi:.0f}")
        check(lo - 2 * per_column <= first <= hi + 2 * per_column, "it does not start where the pointer is")
        check(0.5 * held * RATE <= n <= (held + 0.7) * RATE, f"it played {n / RATE:.2f} s for Space held {held} s")
        check(len(heard) - (at + n) > RATE // 2, "the output carries audio after Space was let go")
        self.key("h")
        time.sleep(0.5)

    def history_audio_columns(self, strip):
        """Columns where the History view's upper lane shows audio: every such
        column has its centre line or waveform in the wave's colour there; a
        break's band has neither (its label sits lower, between the lanes)."""
        mid = RULER + (HEIGHT - RULER) // 4
        return [x for x in range(strip.width)
                if any(max(abs(p - q) for p, q in zip(strip.pixel(x, y), WAVE)) < 60 for y in (mid - 1, mid, mid + 1))]

    def history_shows_no_false_break(self):
        """The loop length restored at start makes the ring anew a moment after
        the audio began, and the auto-save file goes on across it: the History
        view shows the audio since the start as one stretch, no break in it."""
        self.d.click(*self.point(WIDTH - 40, 70))  # the keys back to the app
        time.sleep(0.3)
        self.key("h")
        time.sleep(1.0)
        strip = Strip(self.app, "05-history-whole")
        audio = self.history_audio_columns(strip)
        self.key("h")
        time.sleep(0.5)
        check(audio, "the History view shows no audio")
        holes = [(p + 1, q - 1) for p, q in zip(audio, audio[1:]) if q - p > 8]
        note(f"audio in History columns {audio[0]} to {audio[-1]}; columns without it between: {holes}")
        check(not holes, f"a break where the audio went on, columns {holes}")

    def history_holds_while_hovered(self):
        """In the History view, the pointer resting on the strip holds the
        view still while new audio comes in (here less than a loop's length
        is held, so the audio sits at the right with room to its left); off
        the strip, on the window's title bar, it follows the newest audio again."""
        self.d.click(*self.point(WIDTH - 40, 70))  # the keys back to the app
        time.sleep(0.3)
        self.key("h")
        time.sleep(1.0)
        self.d.move(*self.point(WIDTH // 2, 70))
        time.sleep(0.5)
        held = self.history_signal("05-hovered")
        time.sleep(4.0)
        held_later = self.history_signal("05-hovered-later")
        note(f"the pointer on the strip: the signal in columns {held}, 4 s later {held_later}")
        self.d.move(*self.point(WIDTH // 2, -12))
        time.sleep(0.5)
        left = self.history_signal("05-left")
        time.sleep(4.0)
        left_later = self.history_signal("05-left-later")
        note(f"the pointer on the title bar: the signal in columns {left}, 4 s later {left_later}")
        self.key("h")
        time.sleep(0.5)
        check(all(abs(p - q) <= 1 for p, q in zip(held, held_later)), "the view slid while the pointer rested on the strip")
        check(all(q < p - 10 for p, q in zip(left, left_later)), "off the strip the view did not follow the newest audio")

    def focus_lost_ends_it(self):
        """Another window takes the focus while Space is held: the preview ends
        then, though Space comes up only later (in that window)."""
        _, wy, _, wh = self.d.geometry(self.app.window)
        other = DropTarget(self.s.procs, self.s.args.drop_target, self.d, bounds=(200, wy + wh + 80, 400, 200))
        a, _ = self.columns
        marks = {}

        def hold_and_switch():
            self.d.click(*self.point(WIDTH - 40, 70))  # the keys back to the app
            time.sleep(0.3)
            self.d.move(*self.point(a + 20))
            time.sleep(0.2)
            self.d.key_down("space")
            time.sleep(0.8)
            marks["switch"] = self.s.probe.frame_time()
            self.d.run("xdotool", "windowactivate", "--sync", str(other.window))
            time.sleep(1.5)
            marks["up"] = self.s.probe.frame_time()
            self.d.key_up("space")
            time.sleep(0.8)

        start, heard = self.record_while(hold_and_switch)
        at, first, n = count.consecutive_run(heard, "Space preview, then the focus elsewhere")
        ended = start + at + n  # probe frame of the first frame after the preview
        note(f"focus taken at probe frame {marks['switch']}, preview over at {ended}, Space up at {marks['up']}")
        check(n >= RATE // 2 and ended > marks["switch"] - 2 * 512, "the preview did not play until the focus went elsewhere")
        check(ended < marks["switch"] + RATE // 2, "the preview went on after the window lost the focus")
        check(ended < marks["up"] - RATE // 2, "the preview ended only when Space came up")


def body(session, run):
    def setup():
        session.start_display()
        session.procs.start("openbox", ["openbox", "--sm-disable"], env=session.env)
        check(wait_until(lambda: "window id" in session.display.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False), 15),
              "openbox did not take the display (see openbox.log)")
        session.start_jack()

    if not run.first("X display with openbox, JACK server (dummy, 48 kHz) and probe", setup,
                     "no window manager, audio server or display"):
        return

    keys = KeysRun(session)
    started = "1. the app starts under openbox, its window focused"
    playing = "2. the counting signal plays into the loop; Space works before any click"
    saved = "4. Enter saves the selection, exactly"
    moved = "5. Shift+Right moves the end, Ctrl+Shift+Left the start, 10 ms a press"
    run.run_steps([
        (started, keys.start, None),
        (playing, keys.play_signal, started),
        ("3. Alt+press on the strip is the window manager's: the window moves, nothing plays",
         keys.alt_press_is_the_window_managers, playing),
        (saved, keys.enter_saves_the_selection, playing),
        (moved, keys.arrows_move_the_edges, saved),
        ("6. Space inside the selection plays from the pointer to the selection's end, sample-exact",
         keys.space_inside_the_selection, moved),
        ("7. Esc clears the selection: Enter saves nothing", keys.esc_clears_the_selection, saved),
        ("8. Space elsewhere plays from the pointer until let go, sample-exact", keys.space_until_released, saved),
        ("9. Space in the History view", keys.space_in_history, playing),
        ("10. the History view shows the audio since the start without a break",
         keys.history_shows_no_false_break, started),
        ("11. the History view holds still while the pointer rests on it, and follows once it leaves",
         keys.history_holds_while_hovered, playing),
        ("12. another window taking the focus ends the preview", keys.focus_lost_ends_it, saved),
    ])


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
