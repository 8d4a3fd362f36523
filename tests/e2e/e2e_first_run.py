#!/usr/bin/env python3
"""A first run finds the running audio server: with a dummy jackd running and
no device stored, the standalone connects to JACK by itself (its input still
muted when nothing at all is stored), passes audio unchanged once unmuted,
and keeps a stored ALSA choice however JACK runs.
"""

import os
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, checks, devices, jucestate  # noqa: E402
from e2elib.devices import PIPEWIRE_ALSA  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import main  # noqa: E402

def no_settings_file(session):
    """No settings file at all: JACK's hardware ports, the input muted."""
    home = session.fresh_home("home-no-settings")
    app = devices.App(session, "standalone-no-settings", home)
    probe = session.probe
    devices.wait_for_ports(app, probe)
    check("system:capture_1" in probe.connections("Retrograb:in_1"),
          f"the app's input is not connected to JACK's hardware: {probe.connections('Retrograb:in_1')}")
    out = devices.through_app(session, probe, "muted-output.f32")
    loud = sum(1 for v in out if v != 0.0)
    note(f"{len(out) // 2} frames out of the app, {loud} non-zero samples")
    check(loud == 0, "the input was not muted on a first run")
    app.close()
    devices.check_stored_device(home, "JACK", "the settings file does not keep the JACK device")


def nothing_stored_unmuted(session):
    """A settings file with the input unmuted but no device: audio passes unchanged."""
    home = session.fresh_home("home-unmuted")
    devices.write_settings(home, {"shouldMuteInput": "0"})
    app = devices.App(session, "standalone-unmuted", home)
    devices.wait_for_ports(app, session.probe)
    out = devices.through_app(session, session.probe, "unmuted-output.f32")
    ref = session.reference(devices.TONES)
    checks.check_holds_signal([audio.raw_segment(out)], ref, "app output")
    app.close()


def stored_alsa_is_kept(session):
    """A stored ALSA choice stays the app's device, JACK or not."""
    home = session.fresh_home("home-alsa")
    stored = jucestate.device_setup("ALSA", PIPEWIRE_ALSA, PIPEWIRE_ALSA, 48000)
    devices.write_settings(home, {"audioSetup": stored, "shouldMuteInput": "0"})
    app = devices.App(session, "standalone-alsa", home)
    time.sleep(8.0)  # far longer than a JACK device takes to appear
    check(not app.ports(session.probe), f"the app opened JACK over the stored ALSA choice: {app.ports(session.probe)}")
    app.close()
    devices.check_stored_device(home, "ALSA", "the stored ALSA choice was not kept", PIPEWIRE_ALSA)


def body(session, run):
    if not session.start_with_audio(run):
        return
    run.step("no settings file: the app is on JACK by itself, input muted", no_settings_file, session)
    run.step("no device stored, input unmuted: audio passes unchanged through JACK", nothing_stored_unmuted, session)
    run.step("a stored ALSA choice is kept while JACK runs", stored_alsa_is_kept, session)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
