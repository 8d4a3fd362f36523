"""What every step of a run shares: paths of the built products and tools,
the process list, the X display, the JACK server and the probe; and main(),
the frame of a run."""

import argparse
import os
import shutil
import types

from . import audio
from .probe import Probe
from .procs import Processes, start_jackd, start_xvfb, wait_until
from .runner import Runner
from .x11 import Display, create_window_manager_atoms, selection_owner

RATE = 48000


def parse_args(description):
    p = argparse.ArgumentParser(description=description)
    for name in ("standalone", "vst3", "lv2", "lv2-uri", "probe", "drop-target", "drag-source",
                 "vst3-host", "cue-reader", "work"):
        p.add_argument(f"--{name}", required=True)
    return p.parse_args()


class Session:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)  # every run starts from nothing
        os.makedirs(self.work)
        self.screenshots = self.path("screenshots")
        os.makedirs(self.screenshots)
        self.procs = Processes(self.path("logs"))
        self.env = None
        self.display = None
        self.probe = None
        self._references = {}

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def fresh_home(self, name):
        """An empty HOME so nothing of the real user is read or written."""
        home = self.path(name)
        os.makedirs(home)
        return home

    def start_display(self, size="1920x1080x24", workarea=None, scale=None):
        """An Xvfb display of `size`. A desktop's user area (x, y, width,
        height: what panels leave free) and display scale can be given: JUCE
        reads the scale from XSETTINGS only when the root window carries a
        user area, as under a desktop."""
        _, display = start_xvfb(self.procs, size)
        create_window_manager_atoms(display)
        # JACK never frees the slot a server name takes in its registry (eight
        # for the whole machine) and only reclaims it for the same name, so the
        # name comes from the display number: unique while this run holds the
        # display, and the same few names over and over.
        server = f"retrograb-e2e-{display.lstrip(':')}"
        self.env = dict(os.environ, DISPLAY=display, JACK_DEFAULT_SERVER=server,
                        JACK_NO_AUDIO_RESERVATION="1", HOME=self.fresh_home("home-tools"))
        self.env.pop("XAUTHORITY", None)
        self.display = Display(self.env)
        if workarea is not None:
            self.display.run("xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                             ", ".join(str(v) for v in workarea))
        if scale is not None:
            conf = self.path("xsettingsd.conf")
            with open(conf, "w") as f:
                f.write(f"Gdk/WindowScalingFactor {scale}\n")
            self.procs.start("xsettingsd", ["xsettingsd", "-c", conf], env=self.env)
            if not wait_until(lambda: selection_owner(display, "_XSETTINGS_S0"), 10):
                raise RuntimeError("xsettingsd did not take the XSETTINGS selection (see xsettingsd.log)")

    def start_jack(self, probe_name="rgprobe"):
        """The JACK server and the probe that plays and records on it."""
        start_jackd(self.procs, self.env, rate=RATE)
        self.probe = Probe(self.procs, self.args.probe, probe_name, self.env)
        status = self.probe.status()
        if int(status["rate"]) != RATE:
            raise RuntimeError(f"JACK runs at {status['rate']} Hz")
        return status

    def start_with_audio(self, run):
        """The first step of a whole-app run: display, JACK server and probe.
        False, with every other step marked skipped, when they cannot start."""
        return run.first("X display, JACK server (dummy, 48 kHz) and probe",
                         lambda: (self.start_display(), self.start_jack()), "no audio server or display")

    def env_with(self, **extra):
        return dict(self.env, **extra)

    def reference(self, tones):
        """The signal of `tones` tones as the probe plays it (interleaved float)."""
        if tones not in self._references:
            self._references[tones] = audio.reference(self.args.probe, RATE, tones, self.work)
        return self._references[tones]


def main(description, body, args=None):
    """Runs body(session, run) with a fresh Session and a Runner, prints the
    summary and, whatever happens, stops every process the run started.
    Returns the exit code. args stands in for the command line when given."""
    session = Session(args if args is not None else parse_args(description))
    run = Runner()
    try:
        body(session, run)
        return run.summary()
    finally:
        session.procs.stop_all()


def args_for_build(build_dir, work, lv2_uri="https://orvane.example/plugins/retrograb"):
    """The same arguments CTest passes, found in a build folder, for scripts
    outside the test run (screenshots, benchmarks)."""
    products = os.path.join(build_dir, "Retrograb_artefacts", "Release")
    tools = os.path.join(build_dir, "tests", "e2e")
    return types.SimpleNamespace(
        standalone=os.path.join(products, "Standalone", "Retrograb"),
        vst3=os.path.join(products, "VST3", "Retrograb.vst3"),
        lv2=os.path.join(products, "LV2", "Retrograb.lv2"),
        lv2_uri=lv2_uri,
        probe=os.path.join(tools, "retrograb_jack_probe"),
        drop_target=os.path.join(tools, "retrograb_drop_target"),
        drag_source=os.path.join(tools, "retrograb_drag_source"),
        vst3_host=os.path.join(tools, "retrograb_vst3_host"),
        cue_reader=os.path.join(tools, "retrograb_cue_reader"),
        repaint_baseline=os.path.join(tools, "retrograb_repaint_baseline"),
        work=work)
