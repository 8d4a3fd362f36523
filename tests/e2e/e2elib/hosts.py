"""The plug-in builds inside hosts: LV2 in jalv on the session's JACK server,
VST3 in the project's own minimal host. Each runs with an empty HOME, so the
plug-in records into its default folder, $HOME/Music/Retrograb."""

import os
import signal
import subprocess
import time

from . import audio, checks
from .procs import wait_until
from .runner import check, note
from .session import RATE

TONES = 3


def _default_autosave(home):
    return os.path.join(home, "Music", "Retrograb")


def _check_default_folder_files(home, ref, what):
    infos, segments = checks.autosave_segments(_default_autosave(home), RATE, {24}, need_complete=True)
    check(len(infos) == 1, f"{what}: expected one auto-save file, found {len(infos)}")
    return infos[0], checks.check_holds_signal(segments, ref, what)


def lv2_in_jalv(session, client="rglv2"):
    """Step 8: jalv runs the LV2 build on JACK; the signal comes out unchanged
    and the plug-in's auto-save file holds it."""
    home = session.fresh_home("home-lv2")
    env = session.env_with(HOME=home, LV2_PATH=os.path.dirname(session.args.lv2.rstrip("/")))
    # jalv's console reads commands from stdin and ends at end-of-file, so it gets a pipe that stays open.
    proc = session.procs.start("jalv", ["jalv", "-x", "-n", client, session.args.lv2_uri], env=env,
                               stdin=subprocess.PIPE)
    probe = session.probe

    def ports():
        check(proc.poll() is None, f"jalv exited with code {proc.returncode} (see logs/jalv.log)")
        ins, outs = probe.ports(f"^{client}:", "in"), probe.ports(f"^{client}:", "out")
        return (sorted(ins), sorted(outs)) if len(ins) == 2 and len(outs) == 2 else None

    found = wait_until(ports, 30)
    check(found, "jalv did not register two audio inputs and two audio outputs")
    ins, outs = found
    note(f"jalv ports: {ins + outs}")
    for c in (1, 2):
        probe.connect(probe.port("out", c), ins[c - 1])
        probe.connect(outs[c - 1], probe.port("in", c))

    ref = session.reference(TONES)
    probe.record(TONES + 10)
    probe.play(TONES)
    probe.wait_played(TONES + 20)
    time.sleep(0.5)
    path = session.path("lv2-output.f32")
    probe.stop_recording(path)
    checks.check_holds_signal([audio.raw_segment(audio.read_raw(path))], ref, "jalv output")

    time.sleep(1.5)  # the recorder drains its queue in the background
    code = session.procs.stop(proc, timeout=20, sig=signal.SIGINT)
    check(code == 0, f"jalv did not end cleanly (exit code {code})")
    _check_default_folder_files(home, ref, "LV2 auto-save")


def vst3_in_own_host(session):
    """Step 8: the project's host runs the VST3 build offline: every sample
    comes out unchanged and the auto-save file holds exactly what went in."""
    home = session.fresh_home("home-vst3")
    log = session.procs.log_path("vst3-host")
    done = subprocess.run([session.args.vst3_host, session.args.vst3, str(TONES)],
                          env=session.env_with(HOME=home), capture_output=True, text=True, timeout=120)
    with open(log, "w") as f:
        f.write(done.stdout + done.stderr)
    out = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    note(", ".join(f"{k} {v}" for k, v in out.items()))
    check("error" not in out, f"host: {out.get('error')}")
    check((out.get("name"), out.get("manufacturer"), out.get("version")) == ("Retrograb", "Orvane", "1.0.0"),
          "the bundle does not describe itself as Retrograb 1.0.0 by Orvane")
    check(out.get("inputs") == "2" and out.get("outputs") == "2", "the plug-in is not stereo in and out")
    check(done.returncode == 0 and out.get("mismatches") == "0",
          f"{out.get('mismatches')} output samples differ from the input (exit code {done.returncode})")

    info, start = _check_default_folder_files(home, session.reference(TONES), "VST3 auto-save")
    # The host fed nothing but the signal and its silent tail, so the file is exactly that.
    check(start == 0, f"the file starts {start} frames before the first block the host processed")
    check(info.frames == int(out["frames"]), f"the file holds {info.frames} frames, the host processed {out['frames']}")
