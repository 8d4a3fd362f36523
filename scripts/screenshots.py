#!/usr/bin/env python3
"""Takes the screenshots in docs/ from the real standalone app: its own X
display, a dummy JACK server, the test signal played into its input.

    python3 scripts/screenshots.py --build build
"""

import argparse
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from e2elib.editor_steps import EDITOR_OFFSET  # noqa: E402
from e2elib.session import Session, args_for_build  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    a = p.parse_args()
    build = os.path.abspath(a.build)
    docs = os.path.join(ROOT, "docs")
    shots = os.path.join(docs, "screenshots")
    os.makedirs(shots, exist_ok=True)

    session = Session(args_for_build(build, os.path.join(build, "screenshots-run")))
    try:
        session.start_display()
        session.start_jack()
        app = StandaloneApp(session)
        d = session.display

        def launch(extra_env=None, **state):
            app.state = [(k, state.get(k, v)) for k, v in app.state]
            app.write_settings()
            if extra_env:
                session.env.update(extra_env)
            app.launch()
            time.sleep(1.0)

        def point(x, y):
            wx, wy, _, _ = d.geometry(app.window)
            return wx + EDITOR_OFFSET[0] + x, wy + EDITOR_OFFSET[1] + y

        def save(name, folder=shots):
            path = app.screenshot(name)
            shutil.copy(path, os.path.join(folder, f"{name}.png"))

        def with_keys(keys, action):
            for k in keys:
                d.key_down(k)
            action()
            for k in reversed(keys):
                d.key_up(k)

        # The default window: one lane, "Graphite", a 30-second loop.
        launch(uiW=1600, uiH=120, theme=0, visualMode=1, duration=30.0, displayGain=0.0, fps=30)
        session.probe.play(20)
        time.sleep(16.0)
        save("retrograb", docs)

        # Zoomed in twice about the middle of what was recorded.
        # (xdotool's synchronous move waits for a move, so no two clicks share a spot)
        for i in range(2):
            with_keys(["ctrl", "shift"], lambda: d.click(*point(300 + i, 60)))
            time.sleep(0.3)
        time.sleep(0.5)
        save("zoomed")
        for i in range(2):
            with_keys(["ctrl", "shift"], lambda: d.click(*point(302 + i, 60), button=3))
            time.sleep(0.3)

        # A selection around two tones.
        d.drag(point(200, 60), point(330, 60), steps=10, hold=0.1)
        time.sleep(0.5)
        save("selection")

        # What the strip says of it: the selection's length and age beside it,
        # the age of the audio under the pointer, the input meters at the edge
        # (a tone is playing: the default window has 30 fps, so a frame shows it).
        d.move(*point(700, 40))
        time.sleep(0.6)
        save("readouts")
        session.probe.wait_played(30)
        session.procs.stop(app.proc)

        # Two lanes in the light theme.
        launch(uiW=1600, uiH=160, theme=9, visualMode=0, duration=30.0, displayGain=6.0)
        session.probe.play(12)
        time.sleep(10.0)
        save("two-lanes-light")
        session.probe.wait_played(30)
        session.procs.stop(app.proc)

        # The news indicator with the test item: the dot, then the open panel.
        launch({"ORVANE_NEWS_TEST": "1"}, uiW=1600, uiH=120, theme=0, visualMode=1)
        session.probe.play(8)
        time.sleep(3.0)
        save("news-dot")
        d.move(*point(12, 12))
        time.sleep(0.8)
        save("news-panel-tall")
        d.move(*point(800, 100))
        session.probe.wait_played(30)
        session.procs.stop(app.proc)

        # Auto-save pointed at a folder that cannot be made: the strip says so.
        blocker = os.path.join(session.work, "a-file")
        with open(blocker, "w") as f:
            f.write("in the way")
        launch(uiW=1600, uiH=120, theme=0, visualMode=1, folder=os.path.join(blocker, "music"))
        session.probe.play(8)
        time.sleep(4.0)
        save("autosave-failed")
        session.probe.wait_played(30)
        session.procs.stop(app.proc)

        launch({"ORVANE_NEWS_TEST": "1"}, uiW=900, uiH=40, theme=0, visualMode=1)
        time.sleep(2.0)
        d.move(*point(12, 12))
        time.sleep(0.8)
        save("news-panel-compact")
        session.procs.stop(app.proc)
    finally:
        session.procs.stop_all()
    print(f"screenshots written to {docs}")


if __name__ == "__main__":
    main()
