"""The Retrograb standalone app under test: its prepared settings file, its
launches, and the steps that need nothing of the editor."""

import os
import re
import signal
import subprocess
import time

from . import audio, checks, jucestate, wav
from .procs import wait_until
from .runner import check, note
from .session import RATE
from .x11 import close_window

LONG_TONES = 33  # 33.5 s: longer than one 30-second file, so the signal crosses a roll
SHORT_TONES = 3
# The auto-save header is brought up to date about once a second; the poll,
# one JACK period and the moment of the kill add a little.
MAX_LOST_SECONDS = 1.25


def prepared_state(folder, autosave_format="wav"):
    """The plug-in state written into the settings file, in saved order. Values
    differ from the defaults where the app still works normally, so a
    setting that is lost on the way shows; the editor steps may retune the
    view-related ones (uiW, uiH, duration, theme, visualMode, displayGain)."""
    return [("folder", folder), ("keepMinutes", 12.5), ("bitDepth", 24), ("viewSeconds", 0.0),
            ("uiW", 1400), ("uiH", 140), ("duration", 45.0), ("muteOutput", False),
            ("capturePlayback", False), ("autoTrim", True), ("inputMode", 0), ("fps", 20),
            ("openGL", False), ("theme", 1), ("visualMode", 0), ("displayGain", 6.0),
            ("instanceId", "e2e-standalone-0001"), ("saveLastSeconds", 60.0),
            ("midiSaveTrigger", (2 << 16) | (1 << 8) | 64), ("midiMarkTrigger", (1 << 16) | (1 << 8) | 60),
            ("autoSaveFormat", autosave_format)]


def typed(props):
    return [(name, type(value).__name__, value) for name, value in props]


class StandaloneApp:
    def __init__(self, session):
        self.s = session
        self.home = session.fresh_home("home-standalone")
        self.saved_loop = session.path("saved-loop.wav")
        self.settings_path = os.path.join(self.home, ".config", "Retrograb.settings")
        self.autosave = session.path("autosave")
        self.state = prepared_state(self.autosave)
        self.allowed_bits = {24}  # a step that switches the format adds the new depth
        self.proc = None
        self.window = None
        # The app's test hook names the Save As file instead of the dialog;
        # off, the real dialog is shown and driven.
        self.test_save_path = True
        self.launches = 0
        self.long_start = None  # probe frame of the first sample of the long signal
        self.files_before_restart = set()
        self.restarted_file = None

    # --- helpers -----------------------------------------------------------

    def write_settings(self):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        probe = self.s.probe.name
        jucestate.write_settings(self.settings_path, {
            "audioSetup": jucestate.device_setup("JACK", probe, probe, RATE),
            "shouldMuteInput": "0",
            "filterState": jucestate.b64encode(jucestate.write_value_tree("Retrograb", self.state)),
        })

    def saved_state(self):
        """(type, typed properties, children) of the filterState in the settings file."""
        values = jucestate.read_settings(self.settings_path)
        check("filterState" in values, "the settings file holds no filterState")
        kind, props, children = jucestate.read_value_tree(jucestate.b64decode(values["filterState"]))
        return kind, typed(props), children

    def _connected(self):
        check(self.proc.poll() is None, f"the app exited with code {self.proc.returncode}")
        p = self.s.probe
        return all(f"Retrograb:in_{c}" in p.connections(p.port("out", c))
                   and f"Retrograb:out_{c}" in p.connections(p.port("in", c)) for c in (1, 2))

    def launch(self):
        """Starts the app and waits until JACK connects it to the probe, which
        only happens when the device choice of the settings file was applied."""
        self.launches += 1
        t0 = time.monotonic()
        # A killed instance's ports must be gone, or they would pass for the new one's.
        check(wait_until(lambda: not self.s.probe.ports("^Retrograb:"), 10), "an earlier app's JACK ports remain")
        # The desktop's save dialog is not driven here: the app's test hook names
        # the file (a build configured with -DRETROGRAB_E2E_SAVE_PATH=ON, as
        # scripts/test.sh does; a product build shows the dialog instead).
        env = self.s.env_with(HOME=self.home, RETROGRAB_TEST_SAVE_PATH=self.saved_loop)
        if not self.test_save_path:
            del env["RETROGRAB_TEST_SAVE_PATH"]
        self.proc = self.s.procs.start(f"standalone-{self.launches}", [self.s.args.standalone], env=env)
        check(wait_until(self._connected, 30), "the app's JACK ports were not connected to the probe")
        self.window = self.s.display.find_window("^Retrograb$")
        check(self.window, "no window titled \"Retrograb\" appeared")
        note(f"launch {self.launches}: connected and window {self.s.display.geometry(self.window)} "
             f"after {time.monotonic() - t0:.1f} s")

    def screenshot(self, name):
        path = os.path.join(self.s.screenshots, f"{name}.png")
        self.s.display.screenshot(path, self.window)
        note(f"screenshot {path}")
        return path

    def osc_port(self):
        """The app's UDP sockets as ss lists them: exactly one, on 127.0.0.1."""
        pid = self.proc.pid
        found = []

        def listed():
            out = subprocess.run(["ss", "-H", "-u", "-l", "-n", "-p"], capture_output=True, text=True).stdout
            found[:] = [line.split()[3] for line in out.splitlines() if f"pid={pid}," in line]
            return bool(found)

        check(wait_until(listed, 10), "ss lists no UDP socket of the app")
        note(f"app's UDP sockets: {found}")
        check(len(found) == 1, f"the app listens on {len(found)} UDP sockets")
        m = re.fullmatch(r"127\.0\.0\.1:(\d+)", found[0])
        check(m is not None, f"the OSC socket is bound to {found[0]}, not to 127.0.0.1 alone")
        port = int(m.group(1))
        check(9470 <= port <= 9479, f"port {port} is outside 9470-9479")
        return port

    # --- steps -------------------------------------------------------------

    def start(self):
        """Step 1: the app starts on JACK with the prepared settings file."""
        self.write_settings()
        self.launch()
        time.sleep(1.0)  # the first paint comes a moment after the window appears
        self.screenshot("01-started")

    def play_long_signal(self):
        """Step 2: the long signal starts playing into the app."""
        self.long_start, frames = self.s.probe.play(LONG_TONES)
        note(f"playing {frames} frames ({frames / RATE:.1f} s) from probe frame {self.long_start}")

    def check_autosave_after_kill(self):
        """Step 7: killed with SIGKILL, the app leaves valid 30-second WAV files
        that hold what was played and lack at most about a second."""
        self.s.probe.wait_played(LONG_TONES + 30)
        time.sleep(2.0)  # past the signal's end, so all of it must be in the files
        self.s.procs.stop(self.proc, sig=signal.SIGKILL)
        killed_at = self.s.probe.frame_time()
        note(f"JACK xruns while the app ran: {self.s.probe.status()['xruns']}")
        infos, segments = checks.autosave_segments(self.autosave, RATE, self.allowed_bits, need_complete=False,
                                                   writer=dict(self.state)["instanceId"])
        check(len(infos) >= 2, f"{len(infos)} file(s): a {LONG_TONES + 0.5} s signal after start-up must roll over")
        start = checks.check_holds_signal(segments, self.s.reference(LONG_TONES), "auto-save files")

        first_frame = self.long_start - start  # probe frame of the first captured frame
        captured = killed_at - first_frame
        saved = sum(i.frames for i in infos)
        lost = captured - saved
        note(f"captured {captured} frames before the kill, files hold {saved}: {lost} frames "
             f"({lost / RATE:.3f} s) lost")
        check(lost >= 0, f"files hold {-lost} frames more than the app can have captured")
        check(lost <= MAX_LOST_SECONDS * RATE, f"{lost / RATE:.3f} s lost, more than {MAX_LOST_SECONDS} s")
        # Dragged clips live in the default folder's "Clips"; no auto-save file may be there.
        default_folder = os.path.join(self.home, "Music", "Retrograb")
        strays = audio.autosave_files(default_folder) if os.path.isdir(default_folder) else []
        check(not strays, f"auto-save files {strays} in {default_folder} although the state names another folder")

    def restart(self):
        """Step 7: after the kill the app comes back on the same device, records
        into the same folder in the same format, and passes audio unchanged."""
        kind, props, children = self.saved_state()
        check(props == typed(self.state), f"the kill changed the saved state: {props}")
        self.files_before_restart = set(audio.autosave_files(self.autosave))

        self.launch()
        record_start = self.s.probe.record(SHORT_TONES + 10)
        play_start, _ = self.s.probe.play(SHORT_TONES)
        self.s.probe.wait_played(SHORT_TONES + 10)
        time.sleep(1.5)  # output latency, and the auto-save header's next refresh
        path = self.s.path("standalone-output.f32")
        _, frames = self.s.probe.stop_recording(path)
        ref = self.s.reference(SHORT_TONES)
        start = checks.check_holds_signal([audio.raw_segment(audio.read_raw(path))], ref, "app output")
        note(f"output lags the input by {start - (play_start - record_start)} frames")

        new = [p for p in audio.autosave_files(self.autosave) if p not in self.files_before_restart]
        check(len(new) == 1, f"expected one new auto-save file in the restored folder, found {len(new)}")
        info = wav.parse(new[0])
        note(info.describe())
        bits = dict(self.state)["bitDepth"]
        check(info.bits == bits and info.rate == RATE and info.channels == 2, f"not the restored {bits}-bit format")
        checks.check_holds_signal([audio.wav_segment(info)], ref, "auto-save after restart")
        self.restarted_file = new[0]

    def close_saves_settings(self):
        """Step 7: closing the window ends the app cleanly, completes its file
        and stores exactly the settings it was started with."""
        close_window(self.s.env["DISPLAY"], self.window)
        try:
            code = self.proc.wait(25)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"closing the window did not end the app cleanly (exit code {code})")
        check(wav.is_complete(wav.parse(self.restarted_file)), "the file of a cleanly closed app is not complete")

        kind, props, children = self.saved_state()
        note(f"saved state after closing: {kind}, {len(props)} properties, {children} children")
        check(kind == "Retrograb" and children == 0, f"saved state is a {kind} tree with {children} children")
        check(props == typed(self.state), "saved state differs from the prepared one:\n      "
              + "\n      ".join(f"{a} != {b}" for a, b in zip(props, typed(self.state)) if a != b)
              + (f"\n      {len(props)} properties, {len(self.state)} prepared" if len(props) != len(self.state) else ""))
        values = jucestate.read_settings(self.settings_path)
        check(values.get("shouldMuteInput") == "0", f"shouldMuteInput is {values.get('shouldMuteInput')!r}")
        setup = values.get("audioSetup")
        probe = self.s.probe.name
        check(setup is not None and setup.get("deviceType") == "JACK"
              and setup.get("audioInputDeviceName") == probe and setup.get("audioOutputDeviceName") == probe,
              "audioSetup no longer names the JACK device of the probe")
