#!/usr/bin/env python3
"""End-to-end run of Retrograb as a musician meets it: the standalone app on
a JACK server under its own X display, fed a known signal, killed and
restarted; then the LV2 build in jalv and the VST3 build in a minimal host.

Everything it starts ends with it; logs and screenshots stay in --work.
"""

import functools
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import editor_steps, hosts  # noqa: E402
from e2elib.session import main  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402


def body(session, run):
    if not session.start_with_audio(run):
        return

    app = StandaloneApp(session)
    started = "1. standalone starts on JACK with prepared settings"
    playing = "2. test signal plays into the app"
    restarted = "7. restarted app: same device, folder and format; output equals input"
    # (name, step, the earlier step it needs to have passed)
    run.run_steps([
        (started, app.start, None),
        (playing, app.play_long_signal, started),
        *[(name, functools.partial(fn, app), playing) for name, fn in editor_steps.STEPS],
        ("7. SIGKILL leaves valid 30-second WAVs holding the signal", app.check_autosave_after_kill, playing),
        (restarted, app.restart, started),
        ("7. closing the app stores the settings it came back with", app.close_saves_settings, restarted),
    ])

    if app.proc is not None:
        session.procs.stop(app.proc)  # the LV2 run shares the JACK server

    run.step("8. LV2 build in jalv: pass-through and auto-save", hosts.lv2_in_jalv, session)
    run.step("8. VST3 build in own host: pass-through and auto-save", hosts.vst3_in_own_host, session)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
