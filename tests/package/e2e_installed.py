#!/usr/bin/env python3
"""The package as installed: unpacked into a scratch root (dpkg -x, nothing
system-wide), the installed standalone runs under its own Xvfb on a dummy
JACK server and captures, jalv loads the installed LV2 bundle from LV2_PATH,
and Ardour finds the installed VST3 along VST3_PATH.

Everything it starts ends with it; logs and screenshots stay in --work."""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2elib import audio, checks, hosts  # noqa: E402
from e2elib.ardour import LUA_PRELUDE, Ardour, lua_str  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.standalone import SHORT_TONES, StandaloneApp  # noqa: E402

ICON_SIZE = 128  # the size the editor gives the standalone window


def parse_args():
    p = argparse.ArgumentParser(description=__doc__)
    for name in ("package-dir", "lv2-uri", "probe", "work"):
        p.add_argument(f"--{name}", required=True)
    args = p.parse_args()
    root = os.path.join(os.path.abspath(args.work), "root")
    # The session's usual arguments, pointing at the scratch root.
    args.standalone = os.path.join(root, "usr/bin/retrograb")
    args.vst3 = os.path.join(root, "usr/lib/vst3/Retrograb.vst3")
    args.lv2 = os.path.join(root, "usr/lib/lv2/Retrograb.lv2")
    args.root = root
    return args


def unpack(args):
    debs = glob.glob(os.path.join(args.package_dir, "retrograb_*_amd64.deb"))
    check(len(debs) == 1, f"expected one package in {args.package_dir}, found {debs}")
    done = subprocess.run(["dpkg", "-x", debs[0], args.root], capture_output=True, text=True)
    check(done.returncode == 0, f"dpkg -x: {done.stderr}")
    note(f"{debs[0]} -> {args.root}")


def window_icon(session, app):
    """The standalone window carries the app's icon for the taskbar."""
    # An explicit format makes xprop print the numbers instead of drawing the icon.
    out = subprocess.run(["xprop", "-id", str(app.window), "-f", "_NET_WM_ICON", "32c", " = $0+\n", "_NET_WM_ICON"],
                         env=session.env,
                         capture_output=True, text=True).stdout
    values = re.findall(r"\d+", out.split("=", 1)[1]) if "=" in out else []
    check(len(values) >= 2, f"the window has no _NET_WM_ICON: {out.strip()[:200]}")
    width, height = int(values[0]), int(values[1])
    check((width, height) == (ICON_SIZE, ICON_SIZE) and len(values) == 2 + width * height,
          f"_NET_WM_ICON is {width}x{height} with {len(values) - 2} pixels")
    # The icon's waveform is the Cyan Night accent on a near-black tile.
    pixels = [int(v) for v in values[2:]]
    accent = sum(1 for v in pixels if (v & 0xFFFFFF) == 0x35D6E8 and v >> 24 == 0xFF)
    check(accent > len(pixels) // 20, f"only {accent} accent pixels: not the Retrograb icon")
    note(f"{width}x{height} icon, {accent} accent pixels")
    # Docks match the window to the menu entry (and so to its icon) by this class.
    wm_class = subprocess.run(["xprop", "-id", str(app.window), "WM_CLASS"], env=session.env,
                              capture_output=True, text=True).stdout
    with open(os.path.join(session.args.root, "usr/share/applications/retrograb.desktop")) as f:
        startup = dict(line.strip().split("=", 1) for line in f if "=" in line).get("StartupWMClass")
    check(startup and f'"{startup}"' in wm_class, f"StartupWMClass {startup} is not the window's {wm_class.strip()}")


def captures(session, app):
    """What is played into the installed app comes out unchanged and lands
    in its auto-save file."""
    probe = session.probe
    record_start = probe.record(SHORT_TONES + 10)
    play_start, _ = probe.play(SHORT_TONES)
    probe.wait_played(SHORT_TONES + 10)
    time.sleep(1.5)  # output latency, and the auto-save header's next refresh
    path = session.path("installed-output.f32")
    probe.stop_recording(path)
    ref = session.reference(SHORT_TONES)
    start = checks.check_holds_signal([audio.raw_segment(audio.read_raw(path))], ref, "app output")
    note(f"output lags the input by {start - (play_start - record_start)} frames")
    _, segments = checks.autosave_segments(app.autosave, RATE, app.allowed_bits, need_complete=False,
                                           writer=dict(app.state)["instanceId"])
    checks.check_holds_signal(segments, ref, "auto-save files")
    app.screenshot("installed-captured")


def ardour_finds_vst3(session, args):
    """Ardour's scanner indexes the installed bundle, and Ardour itself, given
    only VST3_PATH at the scratch root, lists it among its plug-ins."""
    ardour = Ardour(session.procs, session.work, "ardour", args)
    check(ardour.env["VST3_PATH"] == os.path.join(args.root, "usr/lib/vst3"), "VST3_PATH is not the scratch root's")
    ardour.scan_vst3(args.vst3)
    # Ardour lists its plug-ins only with a session open (without one the call crashes it).
    log = ardour.lua("list", LUA_PRELUDE + f"""
assert(create_session({lua_str(ardour.session_dir)}, {lua_str(ardour.name)}, {RATE}), "could not create the session")
for p in ARDOUR.LuaAPI.list_plugins():iter() do
  if p.type == ARDOUR.PluginType.VST3 then print("vst3: " .. p.name .. " | " .. p.creator .. " | " .. p.path) end
end
assert(not ARDOUR.LuaAPI.new_plugin(Session, "Retrograb", ARDOUR.PluginType.VST3, ""):isnil(), "no Retrograb VST3 to add")
close_session()
""")
    with open(log) as f:
        found = [line.strip() for line in f if line.startswith("vst3: ")]
    note("; ".join(found) or "no VST3 plug-ins listed")
    ours = [line for line in found if line.startswith("vst3: Retrograb | Orvane | ")]
    check(ours, "Ardour does not list Retrograb by Orvane")
    check(all(args.root in line for line in ours), f"Retrograb listed from outside the scratch root: {ours}")


def body(session, run):
    args = session.args
    if not run.first("dpkg -x the package into a scratch root", lambda: unpack(args), "nothing installed"):
        return
    if not session.start_with_audio(run):
        return

    app = StandaloneApp(session)
    started = "installed retrograb starts on JACK"
    run.run_steps([
        (started, app.start, None),
        ("its window carries the Retrograb icon", lambda: window_icon(session, app), started),
        ("it captures: output equals input, auto-save holds it", lambda: captures(session, app), started),
    ])
    if app.proc is not None:
        session.procs.stop(app.proc)  # jalv shares the JACK server

    run.step("jalv loads the installed LV2 bundle from LV2_PATH", hosts.lv2_in_jalv, session)
    run.step("Ardour finds the installed VST3 along VST3_PATH", ardour_finds_vst3, session, args)


if __name__ == "__main__":
    sys.exit(main(None, body, args=parse_args()))
