#!/usr/bin/env python3
"""Proves the drop target works before the product is blamed for a missing
drop: under its own X display (no window manager), a JUCE drag source drags
files onto it with xdotool, and it must report exactly the dropped path;
a drag that ends elsewhere must report nothing.
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib.droptarget import DropTarget  # noqa: E402
from e2elib.procs import LineReader  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import main  # noqa: E402

SOURCE_BOUNDS = (100, 400, 400, 300)
TARGET_BOUNDS = (700, 400, 400, 300)
EMPTY_SPOT = (1500, 150)  # no window there: nothing may be dropped

# (case, file name, drop onto the target?)
CASES = [
    ("plain file name", "clip.wav", True),
    ("name with space and plus sign", "clip one+two.wav", True),
    ("drag released away from any window", "clip.wav", False),
]


def drag_case(session, target, name, file_name, onto_target):
    payload = session.path("payload", file_name)
    os.makedirs(os.path.dirname(payload), exist_ok=True)
    with open(payload, "wb") as f:
        f.write(b"RIFF")

    x, y, w, h = SOURCE_BOUNDS
    source = session.procs.start("drag-source", [session.args.drag_source, "--file", payload,
                                                 "--bounds", f"{x},{y},{w},{h}"],
                                 env=session.env, stdout=subprocess.PIPE)
    events = LineReader(source.stdout)
    try:
        window = session.display.find_window("^Retrograb drag source$")
        check(window, "the drag-source window did not appear")
        destination = target.centre() if onto_target else EMPTY_SPOT
        session.display.drag((x + w // 2, y + h // 2), destination)

        dropped = target.collect(first_timeout=5.0 if onto_target else 2.0)
        said = events.collect(first_timeout=2.0, settle=0.5)
        note(f"source said {said}; target received {dropped}")
        check("drag started" in said, "the drag source could not start an external drag")
        check("drag finished" in said, "the drag never finished on the source side")
        expected = [payload] if onto_target else []
        check(dropped == expected, f"target received {dropped}, expected {expected}")
    finally:
        session.procs.stop(source)
    session.display.screenshot(session.path("screenshots", f"drop-{len(os.listdir(session.screenshots))}.png"))


def body(session, run):
    if not run.step("X display", session.start_display):
        return
    target = None

    def start_target():
        nonlocal target
        target = DropTarget(session.procs, session.args.drop_target, session.display, TARGET_BOUNDS)
        note(f"drop target window at {target.bounds}")

    if not run.step("drop target starts", start_target):
        return
    for name, file_name, onto_target in CASES:
        run.step(f"drag: {name}", drag_case, session, target, name, file_name, onto_target)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
