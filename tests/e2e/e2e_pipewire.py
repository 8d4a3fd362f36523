#!/usr/bin/env python3
"""The standalone under a headless PipeWire, as Debian 12 desktops run it:
pipewire and wireplumber on a bus of their own, in a runtime folder of their
own (no other run's session can be met), the app started through pw-jack.
With only the dummy driver in the graph (no sink) the app runs 30 s and
closes with status 0: found by itself, with PipeWire's ALSA device stored,
and with that device chosen in the real Audio/MIDI Settings dialog; the
strip says why that device does not run. With a null sink too, it passes
audio unchanged through PipeWire's JACK, and a stored PipeWire ALSA device
runs and is kept.
"""

import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, checks, devices, jucestate  # noqa: E402
from e2elib.devices import PIPEWIRE_ALSA  # noqa: E402
from e2elib.probe import Probe  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.x11 import Image, close_window  # noqa: E402

RUN_SECONDS = 30
# How far right "No audio arriving ..." reaches on the strip, once the run
# without a sink has seen it: the other messages are told from it by length.
NO_AUDIO_EDGE = 0
# Where JUCE's Audio/MIDI Settings dialog (500 wide, no title bar without a
# window manager) has its output list, and how far down its pop-up list the
# PipeWire device is (under "Default ALSA Output ...", above "<< none >>").
OUTPUT_LIST = (290, 104)
PIPEWIRE_ITEM = (100, 35)
DIALOG_ERROR = "Error when trying to open audio device!"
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

    def remove_node(self, name):
        """Destroys the node of that name, as unplugging or unloading it does."""
        ids = [block.split(",")[0].split()[-1] for block in self.nodes().split("\tid ")[1:]
               if f'node.name = "{name}"' in block]
        check(len(ids) == 1, f"no single node named {name}: {ids}")
        gone = self.cli("destroy", ids[0])
        check(gone.returncode == 0, f"pw-cli could not destroy {name}: {gone.stderr}")
        check(wait_until(lambda: name not in self.nodes(), 10), f"{name} is still in the graph")

    def stop(self):
        for proc in reversed(self.procs):
            self.s.procs.stop(proc)

    def sinks(self):
        return [line for line in self.nodes().splitlines() if "Audio/Sink" in line]


def message_right_edge(path):
    """How far right the strip's message text (its coral red) reaches in a
    screenshot of the window, 0 when there is no message."""
    image = Image(path)
    bottom = (0, image.height - 24, image.width, image.height - 2)
    edge = 0
    for y in range(bottom[1], bottom[3]):
        for x in range(bottom[0], bottom[2]):
            r, g, b = image.pixel(x, y)
            if r > 190 and 70 < g < 150 and b < 130 and r - g > 80:
                edge = max(edge, x)
    return edge


def screenshot(session, app, name):
    shot = os.path.join(session.screenshots, f"{name}.png")
    session.display.screenshot(shot, app.window)
    note(f"screenshot {shot}")
    return shot


def run_without_sink(session):
    """Only the dummy driver: no abort, 30 s, a clean close; the strip says no audio arrives."""
    pw = PipeWire(session, "nosink")
    check(not pw.sinks(), f"the graph has a sink: {pw.sinks()}")
    home = session.fresh_home("home-nosink")
    app = devices.App(session, "standalone-nosink", home, argv_prefix=("pw-jack",), env=pw.env)
    for second in range(RUN_SECONDS):
        check(app.alive(), f"the app ended after {second} s with code {app.proc.returncode}")
        time.sleep(1.0)
    shot = screenshot(session, app, "pipewire-no-sink")
    global NO_AUDIO_EDGE
    NO_AUDIO_EDGE = message_right_edge(shot)
    check(NO_AUDIO_EDGE > 0, "the strip does not say that no audio arrives")
    app.close()
    pw.stop()


def run_stored_alsa_without_sink(session):
    """PipeWire's ALSA device stored while a sink existed, the sink now gone:
    no abort, 30 s, a clean close, the choice kept for when the sink is back."""
    pw = PipeWire(session, "stored")
    check(not pw.sinks(), f"the graph has a sink: {pw.sinks()}")
    home = session.fresh_home("home-stored")
    stored = jucestate.device_setup("ALSA", PIPEWIRE_ALSA, PIPEWIRE_ALSA, RATE)
    devices.write_settings(home, {"audioSetup": stored, "shouldMuteInput": "0"})
    app = devices.App(session, "standalone-stored", home, argv_prefix=("pw-jack",), env=pw.env)
    for second in range(RUN_SECONDS):
        check(app.alive(), f"the app ended after {second} s with code {app.proc.returncode}")
        time.sleep(1.0)
    shot = screenshot(session, app, "pipewire-stored-alsa")
    said = message_right_edge(shot)
    note(f"the message reaches x = {said}; \"No audio arriving ...\" reached {NO_AUDIO_EDGE}")
    check(NO_AUDIO_EDGE > 0, "no \"No audio arriving\" seen without a sink to tell the message from")
    check(said > NO_AUDIO_EDGE + 40,
          "the strip does not say the stored device does not run (no message longer than \"No audio arriving\")")
    app.close()
    pw.stop()
    devices.check_stored_device(home, "ALSA", "the stored ALSA choice was not kept", PIPEWIRE_ALSA)


def run_dialog_choice_without_sink(session):
    """PipeWire's ALSA device chosen in the real Audio/MIDI Settings dialog
    with no sink: the dialog says it could not be opened, the strip says it
    does not run, and the app runs on to 30 s and closes with status 0."""
    pw = PipeWire(session, "dialog")
    home = session.fresh_home("home-dialog")
    devices.write_settings(home, {"shouldMuteInput": "0"})
    started = time.monotonic()
    app = devices.App(session, "standalone-dialog", home, argv_prefix=("pw-jack",), env=pw.env)
    d = session.display
    time.sleep(3.0)  # "No audio arriving" comes after two seconds without audio
    before = message_right_edge(screenshot(session, app, "pipewire-dialog-before"))

    x, y, _, _ = d.geometry(app.window)
    d.click(x + 30, y + 12)  # Options
    menu = d.find_window("^menu$", timeout=10)
    check(menu, "the Options menu did not open")
    time.sleep(0.7)  # a menu takes no click in its first moments
    mx, my, _, _ = d.geometry(menu)
    d.click(mx + 60, my + 12)  # "Audio/MIDI Settings..."
    dialog = d.find_window("^Audio/MIDI Settings$", timeout=10)
    check(dialog, "the Audio/MIDI Settings dialog did not open")
    time.sleep(1.0)
    dx, dy, _, _ = d.geometry(dialog)
    d.click(dx + OUTPUT_LIST[0], dy + OUTPUT_LIST[1])
    items = d.find_window("^menu$", timeout=10)
    check(items, "the output list did not open")
    time.sleep(0.7)
    shot = os.path.join(session.screenshots, "pipewire-dialog-outputs.png")
    d.screenshot(shot)
    ix, iy, _, _ = d.geometry(items)
    d.click(ix + PIPEWIRE_ITEM[0], iy + PIPEWIRE_ITEM[1])
    chosen = time.monotonic()

    # JUCE's own device took the choice without a word and stuck in its first
    # write, which killed its thread, and the app, on the close.
    alert = wait_until(lambda: d.find_window(f"^{DIALOG_ERROR}$", timeout=0.5) or not app.alive(), 20)
    check(app.alive(), f"the app ended {time.monotonic() - chosen:.1f} s after the choice, with code {app.proc.returncode}")
    if alert:
        note(f"the dialog said so {time.monotonic() - chosen:.1f} s after the choice")
        d.screenshot(os.path.join(session.screenshots, "pipewire-dialog-error.png"))
        close_window(d.env["DISPLAY"], alert)
    close_window(d.env["DISPLAY"], dialog)
    check(wait_until(lambda: not d.find_window("^Audio/MIDI Settings$", timeout=0.2), 10), "the dialog did not close")

    time.sleep(1.0)
    said = message_right_edge(screenshot(session, app, "pipewire-dialog-after"))
    note(f"the message reaches x = {said} after the choice, {before} before")
    while time.monotonic() - started < RUN_SECONDS:
        check(app.alive(), f"the app ended with code {app.proc.returncode}")
        time.sleep(1.0)
    app.close()
    pw.stop()
    check(alert, "the dialog did not say the device could not be opened")
    check(before > 0 and said > before + 40, "the strip does not say the chosen device does not run")


def run_stored_alsa_with_null_sink(session):
    """With a null sink, a stored PipeWire ALSA device runs (no message) and
    is kept; when the sink goes while it runs, the device stops in its I/O
    and the app still closes with status 0."""
    pw = PipeWire(session, "alsasink")
    pw.add_null_sink()
    home = session.fresh_home("home-alsasink")
    stored = jucestate.device_setup("ALSA", PIPEWIRE_ALSA, PIPEWIRE_ALSA, RATE)
    devices.write_settings(home, {"audioSetup": stored, "shouldMuteInput": "0"})
    app = devices.App(session, "standalone-alsasink", home, argv_prefix=("pw-jack",), env=pw.env)
    time.sleep(6.0)  # well past the two seconds after which "No audio arriving" would show
    running = message_right_edge(screenshot(session, app, "pipewire-alsa-null-sink"))
    check(running == 0, f"the strip shows a message with the device running (reaching x = {running})")

    pw.remove_node("nullsink")
    time.sleep(6.0)
    stalled = message_right_edge(screenshot(session, app, "pipewire-alsa-sink-gone"))
    note(f"the sink gone, the message reaches x = {stalled}")
    check(stalled > 0, "no audio arrives with the sink gone, and the strip does not say so")
    check(app.alive(), f"the app ended with code {app.proc.returncode}")
    app.close()
    pw.stop()
    devices.check_stored_device(home, "ALSA", "the ALSA choice that ran was not kept", PIPEWIRE_ALSA)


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
    devices.check_stored_device(home, "JACK", "the app did not keep PipeWire's JACK")


def body(session, run):
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        run.step("PipeWire installed", check, False, f"missing {missing}: run ./scripts/setup.sh")
        return
    if not run.step("X display", session.start_display):
        return
    run.step(f"no sink: the app runs {RUN_SECONDS} s and closes with status 0", run_without_sink, session)
    run.step(f"PipeWire's ALSA device stored, no sink: {RUN_SECONDS} s, status 0, the choice kept",
             run_stored_alsa_without_sink, session)
    run.step(f"PipeWire's ALSA device chosen in Audio/MIDI Settings, no sink: refused, said, {RUN_SECONDS} s, status 0",
             run_dialog_choice_without_sink, session)
    run.step(f"a null sink: PipeWire's JACK found by itself, audio unchanged, {RUN_SECONDS} s, status 0",
             run_with_null_sink, session)
    run.step("a null sink: a stored PipeWire ALSA device runs and is kept; the sink gone, still status 0",
             run_stored_alsa_with_null_sink, session)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
