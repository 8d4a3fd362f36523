"""Steps 3 to 6 drive the editor: the waveform strip, its gestures, the
drag-out export and the right-click menu. They run while the long signal
plays (started by step 2 at JACK frame app.long_start; tone k of it spans
audio.tone_bounds(RATE, k) frames from there) and before step 7 kills the app.

Each raises NotWired until the editor it needs exists; the summary lists
those. Tools at hand:
  app.s.display      x11.Display: find_window, geometry, screenshot, move,
                     press/release, drag, key_down/key_up ("alt")
  app.window         the app's window id; app.screenshot(name) saves a PNG
                     under the run's screenshots/ folder
  x11.Image(path)    pixels of a screenshot
  DropTarget(app.s.procs, app.s.args.drop_target, app.s.display, bounds)
                     a window that prints every dropped path; .collect()
  app.s.probe        record(seconds) / stop_recording(path): the app's output
  app.s.reference(tones), audio.wav_segment, checks.check_holds_signal,
  audio.compare      sample comparisons against what was played
  app.allowed_bits   add 16 when the format is switched, so step 7 accepts
                     the files opened after the switch
"""

from .runner import NotWired


def waveform_screenshot(app):
    """Step 3: a screenshot shows the signal's tones in the strip, and a second
    one a moment later shows the record line further right."""
    raise NotWired("needs the waveform strip")


def drag_selection_to_drop_target(app):
    """Step 4: select around one tone, drag the selection onto the drop target;
    exactly one WAV arrives, holding that tone sample-exact with the silence
    around it trimmed."""
    raise NotWired("needs selection and drag-out export")


def alt_preview(app):
    """Step 5: hold Alt and click on the strip; the app's output (recorded by
    the probe) carries the captured audio from that point."""
    raise NotWired("needs the Alt preview gesture")


def menu_changes(app):
    """Step 6: the right-click menu switches the format to 16-bit (the next
    clip is 16-bit) and the theme (a screenshot shows it)."""
    raise NotWired("needs the options menu")


STEPS = [
    ("3. screenshot shows the waveform and a moving record line", waveform_screenshot),
    ("4. drag a selection onto the drop target", drag_selection_to_drop_target),
    ("5. Alt-click previews the captured audio", alt_preview),
    ("6. menu switches format and theme", menu_changes),
]
