"""The standalone app started on whatever audio device it finds by itself:
launches with a given HOME, its JACK ports, audio through it, and a clean close."""

import os
import subprocess
import time

from . import audio, jucestate
from .procs import wait_until
from .runner import check, note
from .x11 import close_window

TONES = 3
# PipeWire's ALSA device as JUCE lists it (pipewire-alsa's "pipewire" PCM).
PIPEWIRE_ALSA = "PipeWire Sound Server"


def settings_path(home):
    return os.path.join(home, ".config", "Retrograb.settings")


def write_settings(home, values):
    """A settings file with only these values (no device stored unless given)."""
    path = settings_path(home)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    jucestate.write_settings(path, values)


def stored_setup(home):
    """The DEVICESETUP the settings file holds, or None."""
    path = settings_path(home)
    if not os.path.exists(path):
        return None
    setup = jucestate.read_settings(path).get("audioSetup")
    return setup if setup is not None and not isinstance(setup, str) else None


def check_stored_device(home, device_type, problem, output=None):
    """The settings file keeps a device of device_type (and with output, that
    output device); problem says what it means when it does not."""
    setup = stored_setup(home)
    check(setup is not None and setup.get("deviceType") == device_type
          and (output is None or setup.get("audioOutputDeviceName") == output),
          f"{problem}: {None if setup is None else setup.attrib}")


class App:
    def __init__(self, session, name, home, argv_prefix=(), env=None):
        self.s = session
        self.home = home
        self.proc = session.procs.start(name, list(argv_prefix) + [session.args.standalone],
                                        env=dict(env if env is not None else session.env, HOME=home))
        self.window = wait_until(lambda: session.display.find_window("^Retrograb$", timeout=0.5) or not self.alive(), 40)
        check(self.alive(), f"the app ended with code {self.proc.returncode} before its window appeared")
        check(self.window, "no window titled \"Retrograb\" appeared")
        note(f"{name}: window {session.display.geometry(self.window)}")

    def alive(self):
        return self.proc.poll() is None

    def ports(self, probe):
        check(self.alive(), f"the app exited with code {self.proc.returncode}")
        return probe.ports("^Retrograb:")

    def close(self):
        """Closes the window as a user does; the app must end with status 0."""
        check(self.alive(), f"the app had already ended with code {self.proc.returncode}")
        close_window(self.s.display.env["DISPLAY"], self.window)
        try:
            code = self.proc.wait(25)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"closing the window did not end the app cleanly (exit code {code})")


def through_app(session, probe, path_name):
    """Connects the probe to the app both ways, plays the test signal and
    returns what came out of the app (interleaved float)."""
    for c in (1, 2):
        probe.connect(probe.port("out", c), f"Retrograb:in_{c}")
        probe.connect(f"Retrograb:out_{c}", probe.port("in", c))
    probe.record(TONES + 10)
    probe.play(TONES)
    probe.wait_played(TONES + 10)
    time.sleep(1.0)  # output latency
    path = session.path(path_name)
    probe.stop_recording(path)
    return audio.read_raw(path)


def wait_for_ports(app, probe, timeout=30):
    found = wait_until(lambda: len(app.ports(probe)) >= 4, timeout)
    check(found, f"the app's JACK ports did not appear: {probe.ports('.*')}")
    note(f"app ports: {app.ports(probe)}")
