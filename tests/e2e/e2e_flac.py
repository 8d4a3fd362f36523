#!/usr/bin/env python3
"""End-to-end run of the compact auto-save: the standalone app set to FLAC on
a JACK server under its own X display, fed 65 s of white noise and killed
with SIGKILL; the reference tools (flac, metaflac) then read what it left.

Everything it starts ends with it; logs and screenshots stay in --work.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import flac  # noqa: E402
from e2elib.audio import autosave_files  # noqa: E402
from e2elib.runner import CheckFailed, check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.standalone import StandaloneApp, prepared_state  # noqa: E402

NOISE_SECONDS = 65  # two full 30-second files and part of a third
MAX_LOST_SECONDS = 1.0
SEGMENT_FRAMES = 30 * RATE


class FlacRun:
    def __init__(self, session):
        self.s = session
        self.app = StandaloneApp(session)
        self.app.state = prepared_state(self.app.autosave, "flac")
        self.noise_start = None
        self.killed_at = None
        self.paths = []

    def play_noise_and_kill(self):
        """The app records the noise, runs on 2 s past its end and is killed."""
        check(shutil.which("flac") and shutil.which("metaflac"), "flac and metaflac are not installed")
        self.app.start()
        reply = self.s.probe.fields(f"play-noise {NOISE_SECONDS}")
        self.noise_start, frames = int(reply["start"]), int(reply["frames"])
        note(f"playing {frames} frames of noise from probe frame {self.noise_start}")
        self.s.probe.wait_played(NOISE_SECONDS + 30)
        time.sleep(2.0)  # past the noise's end, so all of it must be in the files
        self.s.procs.stop(self.app.proc, sig=signal.SIGKILL)
        self.killed_at = self.s.probe.frame_time()
        self.app.proc = None
        note(f"JACK xruns while the app ran: {self.s.probe.status()['xruns']}")

    def files_decode_to_the_noise(self):
        """flac -d decodes every file; joined in order they are the noise, bit
        for bit across the file boundaries; the killed one lacks at most 1 s."""
        self.paths = autosave_files(self.app.autosave, "flac")
        check(not autosave_files(self.app.autosave, "wav"), "WAV files were written although FLAC was set")
        check(len(self.paths) >= 3, f"{len(self.paths)} file(s): {NOISE_SECONDS} s of noise must roll over twice")

        ref_path = self.s.path("noise.s24")
        subprocess.run([self.s.args.probe, "noise", str(RATE), str(NOISE_SECONDS), ref_path], check=True)
        with open(ref_path, "rb") as f:
            ref = f.read()

        decoded = bytearray()
        for i, path in enumerate(self.paths):
            info = flac.streaminfo(path)
            data = flac.decode(path, self.s.path(f"decoded-{i}.s24"))
            frames = len(data) // flac.BYTES_PER_FRAME
            note(f"{os.path.basename(path)}: {frames} frames, STREAMINFO total {info['total']}, MD5 {info['md5']}")
            check((info["rate"], info["channels"], info["bits"]) == (RATE, 2, 24),
                  f"{os.path.basename(path)}: {info}, expected stereo {RATE} Hz 24-bit")
            if i < len(self.paths) - 1:
                check(frames == SEGMENT_FRAMES, f"{os.path.basename(path)} holds {frames} frames, a finished file {SEGMENT_FRAMES}")
                # flac -d has checked the MD5 against the audio.
                check(info["total"] == frames and info["md5"] != "0" * 32,
                      f"{os.path.basename(path)} was closed, yet its STREAMINFO lacks the totals or the MD5")
            decoded += data

        start = flac.check_holds_noise(bytes(decoded), ref, "auto-save files")
        # The same check must fail on a capture one bit away from the noise.
        doctored = bytearray(decoded)
        doctored[(start + len(ref) // flac.BYTES_PER_FRAME // 2) * flac.BYTES_PER_FRAME] ^= 1
        try:
            flac.check_holds_noise(bytes(doctored), ref, "doctored capture")
        except CheckFailed as e:
            note(f"the check fails on a doctored capture: {e}")
        else:
            raise CheckFailed("the check passed a capture with one bit changed")
        captured = self.killed_at - (self.noise_start - start)
        saved = len(decoded) // flac.BYTES_PER_FRAME
        lost = captured - saved
        note(f"noise starts at frame {start}; captured {captured} frames before the kill, files hold {saved}: "
             f"{lost} frames ({lost / RATE:.3f} s) lost")
        check(lost >= 0, f"files hold {-lost} frames more than the app can have captured")
        check(lost <= MAX_LOST_SECONDS * RATE, f"{lost / RATE:.3f} s lost, more than {MAX_LOST_SECONDS} s")

    def metaflac_reads_the_marks(self):
        """Every file says who wrote it, with its Keep and capture time."""
        state = dict(self.app.state)
        references = []
        for path in self.paths:
            tags = flac.tags(path)
            name = os.path.basename(path)
            note(f"{name}: " + ", ".join(f"{k}={v}" for k, v in sorted(tags.items())))
            check(tags.get("DESCRIPTION") == "Retrograb auto-save" and tags.get("ENCODED_BY") == "Retrograb",
                  f"{name} carries no auto-save mark")
            check(tags.get("RETROGRAB_INSTANCE") == state["instanceId"], f"{name} does not name its writer")
            check(tags.get("RETROGRAB_KEEP_MINUTES") == "12.5", f"{name} does not record the Keep of 12.5 minutes")
            check(re.fullmatch(r"\d{4}-\d\d-\d\d", tags.get("DATE", "")) and re.fullmatch(r"\d\d:\d\d:\d\d", tags.get("TIME", "")),
                  f"{name}: no capture date and time")
            check(re.fullmatch(r"\d+", tags.get("TIME_REFERENCE", "")), f"{name}: no time reference")
            references.append(int(tags["TIME_REFERENCE"]))
        # Each file starts where the one before it ended (unless midnight came between).
        for name, a, b in zip(self.paths[1:], references, references[1:]):
            if b > a:
                check(abs(b - a - SEGMENT_FRAMES) <= RATE // 2,
                      f"{os.path.basename(name)} starts {(b - a) / RATE:.3f} s after the file before it, not 30 s")


def body(session, run):
    if not session.start_with_audio(run):
        return

    flac_run = FlacRun(session)
    recorded = "1. FLAC set: 65 s of noise recorded, then SIGKILL"
    run.run_steps([
        (recorded, flac_run.play_noise_and_kill, None),
        ("2. flac -d: the files are the noise bit for bit; at most 1 s lost", flac_run.files_decode_to_the_noise, recorded),
        ("3. metaflac reads the marks", flac_run.metaflac_reads_the_marks, recorded),
    ])


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
