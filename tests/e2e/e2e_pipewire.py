#!/usr/bin/env python3
"""The standalone under a headless PipeWire, as Debian 12 desktops run it:
pipewire and wireplumber on a bus of their own, in a runtime folder of their
own (no other run's session can be met), the app started through pw-jack.
With only the dummy driver in the graph (no sink) the app runs 30 s and
closes with status 0; with a null sink too, and it passes audio unchanged
through PipeWire's JACK.
"""

import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, checks, devices  # noqa: E402
from e2elib.probe import Probe  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import Runner, check, note  # noqa: E402
from e2elib.session import RATE, Session, parse_args  # noqa: E402

RUN_SECONDS = 30
TOOLS = ("pipewire", "wireplumber", "pw-jack", "pw-cli", "dbus-daemon")


class PipeWire:
    """pipewire and wireplumber on a private bus and runtime folder."""

    def __init__(self, session, name):
        self.s = session
        runtime = session.path(f"{name}-runtime")
        os.makedirs(runtime, mode=0o700)
        bus = os.path.join(runtime, "bus")
        env = dict(session.env, XDG_RUNTIME_DIR=runtime, DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus}",
                   PIPEWIRE_RUNTIME_DIR=runtime, HOME=session.fresh_home(f"{name}-home"))
        for var in ("JACK_DEFAULT_SERVER", "PIPEWIRE_REMOTE", "PULSE_SERVER"):
            env.pop(var, None)
        self.env = env
        self.procs = []
        self.procs.append(session.procs.start(f"{name}-dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address=unix:path={bus}"],
                            env=env))
        check(wait_until(lambda: os.path.exists(bus), 10), "the private bus did not start")
        self.procs.append(session.procs.start(f"{name}-pipewire", ["pipewire"], env=env))
        check(wait_until(lambda: self.cli("info", "0").returncode == 0, 15), "pipewire did not start")
        self.procs.append(session.procs.start(f"{name}-wireplumber", ["wireplumber"], env=env))
        check(wait_until(lambda: "Dummy-Driver" in self.nodes(), 15), f"no dummy driver in the graph: {self.nodes()}")
        time.sleep(1.0)  # wireplumber's first pass over the graph

    def cli(self, *args):
        return subprocess.run(["pw-cli", *args], env=self.env, capture_output=True, text=True, timeout=20)

    def nodes(self):
        return self.cli("ls", "Node").stdout

    def add_null_sink(self):
        made = self.cli("create-node", "adapter",
                        "{ factory.name=support.null-audio-sink node.name=nullsink node.description=nullsink "
                        "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }")
        check(made.returncode == 0, f"pw-cli could not make a null sink: {made.stderr}")
        check(wait_until(lambda: "nullsink" in self.nodes(), 10), "the null sink did not appear")

    def stop(self):
        for proc in reversed(self.procs):
            self.s.procs.stop(proc)

    def sinks(self):
        return [line for line in self.nodes().splitlines() if "Audio/Sink" in line]


def run_without_sink(session):
    """Only the dummy driver: no abort, 30 s, a clean close; the strip says no audio arrives."""
    pw = PipeWire(session, "nosink")
    check(not pw.sinks(), f"the graph has a sink: {pw.sinks()}")
    home = session.fresh_home("home-nosink")
    app = devices.App(session, "standalone-nosink", home, argv_prefix=("pw-jack",), env=pw.env)
    for second in range(RUN_SECONDS):
        check(app.alive(), f"the app ended after {second} s with code {app.proc.returncode}")
        time.sleep(1.0)
    shot = os.path.join(session.screenshots, "pipewire-no-sink.png")
    session.display.screenshot(shot, app.window)
    note(f"screenshot {shot}")
    app.close()
    pw.stop()


def run_with_null_sink(session):
    """A null sink: the app finds PipeWire's JACK by itself, passes audio unchanged, runs 30 s, closes cleanly."""
    pw = PipeWire(session, "nullsink")
    pw.add_null_sink()
    home = session.fresh_home("home-nullsink")
    devices.write_settings(home, {"shouldMuteInput": "0"})
    # The probe stands in for a microphone: the sink's monitor is no source.
    probe = Probe(session.procs, session.args.probe, "rgprobe", pw.env, argv_prefix=("pw-jack",))
    note(f"probe on PipeWire's JACK: {probe.status()}")
    started = time.monotonic()
    app = devices.App(session, "standalone-nullsink", home, argv_prefix=("pw-jack",), env=pw.env)
    devices.wait_for_ports(app, probe)
    note(f"app input from {probe.connections('Retrograb:in_1')}, output to {probe.connections('Retrograb:out_1')}")
    check(int(probe.status()["rate"]) == RATE, "PipeWire's JACK does not run at 48 kHz")
    out = devices.through_app(session, probe, "pipewire-output.f32")
    checks.check_holds_signal([audio.raw_segment(out)], session.reference(devices.TONES), "app output on PipeWire's JACK")
    while time.monotonic() - started < RUN_SECONDS:
        check(app.alive(), f"the app ended with code {app.proc.returncode}")
        time.sleep(1.0)
    app.close()
    session.procs.stop(probe.proc)
    pw.stop()
    setup = devices.stored_setup(home)
    check(setup is not None and setup.get("deviceType") == "JACK", "the app did not keep PipeWire's JACK")


def main():
    session = Session(parse_args(__doc__))
    run = Runner()
    try:
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            run.step("PipeWire installed", check, False, f"missing {missing}: run ./scripts/setup.sh")
            return run.summary()
        if not run.step("X display", session.start_display):
            return run.summary()
        run.step(f"no sink: the app runs {RUN_SECONDS} s and closes with status 0", run_without_sink, session)
        run.step(f"a null sink: PipeWire's JACK found by itself, audio unchanged, {RUN_SECONDS} s, status 0",
                 run_with_null_sink, session)
        return run.summary()
    finally:
        session.procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
