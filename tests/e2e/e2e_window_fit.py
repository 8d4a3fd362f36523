#!/usr/bin/env python3
"""The real standalone's window fits the screen it opens on: on a 1366x768
laptop screen below a 27-pixel top panel, first with no saved settings and
then with a saved size wider than the screen and a saved place off it; and
at display scale 2 (served through XSETTINGS) on a 2560x1600 screen, where
the window is measured in device pixels, with audio flowing so the picture
taken there shows the waveform.
"""

import copy
import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import jucestate  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import main, parse_args  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402
from e2elib.x11 import close_window  # noqa: E402

LAPTOP = "1366x768x24"
PANEL = 27
HIDPI = "2560x1600x24"


def inside(geometry, area):
    x, y, w, h = geometry
    ax, ay, aw, ah = area
    return x >= ax and y >= ay and x + w <= ax + aw and y + h <= ay + ah


def wait_on_screen(session, window, area, what):
    """Waits for the window to lie inside the area (it is fitted once shown); returns its geometry."""
    on_screen = wait_until(lambda: inside(session.display.geometry(window), area), 10, 0.2)
    geometry = session.display.geometry(window)
    note(f"{what}: window at {geometry}, user area {area}")
    check(on_screen, f"{what}: the window {geometry} does not lie inside the user area {area}")
    return geometry


def first_run_on_a_laptop(session):
    home = session.fresh_home("home-first-run")
    proc = session.procs.start("standalone-first-run", [session.args.standalone], env=session.env_with(HOME=home))
    window = session.display.find_window("^Retrograb$")
    check(window, "no window titled \"Retrograb\" appeared")
    x, y, w, h = wait_on_screen(session, window, (0, PANEL, 1366, 768 - PANEL), "first run")
    check(w >= 400, f"the window is {w} pixels wide, narrower than its resize limit")
    time.sleep(1.0)
    session.display.screenshot(session.path("screenshots", "laptop-first-run.png"))
    close_window(session.display.env["DISPLAY"], window)
    check(wait_until(lambda: proc.poll() is not None, 15), "the app did not quit when its window was closed")
    check(proc.returncode == 0, f"the app exited with code {proc.returncode}")


def restored_too_wide_and_off_screen(session):
    home = session.fresh_home("home-restored")
    settings = os.path.join(home, ".config", "Retrograb.settings")
    os.makedirs(os.path.dirname(settings))
    state = [("uiW", 3000), ("uiH", 140)]
    jucestate.write_settings(settings, {
        "filterState": jucestate.b64encode(jucestate.write_value_tree("Retrograb", state)),
        "windowX": -700,
        "windowY": 600,
    })
    proc = session.procs.start("standalone-restored", [session.args.standalone], env=session.env_with(HOME=home))
    window = session.display.find_window("^Retrograb$")
    check(window, "no window titled \"Retrograb\" appeared")
    _, _, _, h = wait_on_screen(session, window, (0, PANEL, 1366, 768 - PANEL), "restored 3000 x 140 at (-700, 600)")
    check(h >= 140, f"the window is {h} pixels high: the saved height of 140 was not kept")
    session.procs.stop(proc)


def laptop(session, run):
    if not run.step("1366x768 display with a top panel", session.start_display, LAPTOP, (0, PANEL, 1366, 768 - PANEL)):
        return
    run.step("first run: the window fits the laptop screen", first_run_on_a_laptop, session)
    run.step("a saved size wider than the screen, saved off screen, is fitted and placed on it",
             restored_too_wide_and_off_screen, session)


def hidpi(session, run, docs_shot):
    app = None
    if not run.step("2560x1600 display at scale 2", session.start_display, HIDPI, (0, 0, 2560, 1600), 2):
        return
    if not run.step("JACK server and probe", session.start_jack):
        return

    def start_app():
        nonlocal app
        app = StandaloneApp(session)
        # The first 4 s of the loop across the strip, so the picture shows the tones played.
        app.state = [(k, {"uiW": 1600, "uiH": 120, "viewSeconds": 4.0}.get(k, v)) for k, v in app.state]
        app.write_settings()
        app.launch()
        session.probe.play(3)

    if not run.step("the app starts at scale 2 with audio flowing", start_app):
        return

    def fits():
        _, _, w, h = wait_on_screen(session, app.window, (0, 0, 2560, 1600), "scale 2")
        # At scale 2 the 120-pixel strip alone is 240 device pixels high.
        check(h >= 240, f"the window is {h} device pixels high: the display scale was not applied")
        time.sleep(2.5)  # some waveform on the strip
        shot = app.screenshot("hidpi-scale-2")
        if docs_shot:
            shutil.copyfile(shot, docs_shot)
            note(f"copied to {docs_shot}")

    run.step("the window fits the screen in device pixels", fits)


def run_both():
    args = parse_args(__doc__)
    work = os.path.abspath(args.work)
    docs_shot = os.environ.get("RETROGRAB_DOCS_SCREENSHOT")  # scripts/screenshots.py refreshes the README's picture this way
    failed = 0
    for name, part in (("laptop", laptop), ("hidpi", lambda session, run: hidpi(session, run, docs_shot))):
        part_args = copy.copy(args)
        part_args.work = os.path.join(work, name)
        failed |= main(__doc__, part, args=part_args)
    return failed


if __name__ == "__main__":
    sys.exit(run_both())
