#!/usr/bin/env python3
"""Retrograb's LV2 and VST3 builds in Ardour's GUI: a clip dragged out of the
editor while Ardour's transport rolls carries the clip's position on Ardour's
timeline in its bext time reference.

For each format: ardour7-lua builds a session (a stereo track playing a
region, Retrograb first on it), then the region's files are overwritten with
a signal that spells out its own timeline position in every frame. Ardour's
GUI opens the session under Xvfb on the Dummy backend with Retrograb's
window open; a Lua hook in Ardour locates to a known position, rolls and logs
the transport every 0.1 s. xdotool then selects a stretch of the strip that
was recorded while rolling and drags it out; the clip's time reference must
equal the timeline position its first frame's samples spell out.

A private HOME (with Ardour's configuration written beforehand, so no wizard
or engine dialog appears), XDG folders and TMPDIR live in --work; logs in
--work/logs, screenshots in --work/screenshots.
"""

import array
import base64
import os
import shutil
import sys
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import wav  # noqa: E402
from e2elib.ardour import LUA_PRELUDE, Ardour, forget_peaks, lua_str  # noqa: E402
from e2elib.procs import start_xvfb, wait_until  # noqa: E402
from e2elib.runner import CheckFailed, check, note  # noqa: E402
from e2elib.session import main  # noqa: E402
from e2elib.x11 import Display, Image  # noqa: E402

RATE = 48000
TRACK = "Rec"
TAKE_FRAMES = 40 * RATE
START = 480000  # where the transport rolls from
ROLL_BEFORE_SELECTING = 8 * RATE
RING_SECONDS = 30  # a fresh instance's loop length
EDITOR_SIZE = (1600, 120)  # a fresh instance's editor size
GUI_TIMEOUT = 150  # Ardour's start on a loaded 2-core machine
HOOK_ID = "900001"


# ---------------------------------------------------------------- the signal

def encode(t):
    """(left, right) samples naming timeline position t: the low 16 bits on
    the left, the rest on the right, in steps far coarser than 24-bit rounding
    and all well above Retrograb's trim threshold."""
    return 0.25 + (t & 0xFFFF) / 2.0 ** 18, 0.25 + (t >> 16) / 2.0 ** 10


def decode(left, right):
    return round((left - 0.25) * 2 ** 18) + (round((right - 0.25) * 2 ** 10) << 16)


def fill_take(paths, first_position):
    """Overwrites the take's two mono float files: file frame f gets the code
    of timeline position first_position + f."""
    infos = [wav.parse(p) for p in paths]
    for i in infos:
        check(i.format == "float" and i.bits == 32 and i.channels == 1 and i.rate == RATE,
              f"unexpected take format: {i.describe()}")
    frames = infos[0].frames
    check(infos[1].frames == frames and frames >= START + 2 * ROLL_BEFORE_SELECTING,
          f"the take holds {frames} frames, too short")
    for ch, info in enumerate(infos):
        samples = array.array("f", (encode(first_position + f)[ch] for f in range(frames)))
        with open(info.path, "r+b") as f:
            f.seek(info.data_offset)
            f.write(samples.tobytes())


# ---------------------------------------------------------------- Ardour's setup

def lua_create(session_dir, name, plugin, plugin_type):
    """A session with one stereo track: records TAKE_FRAMES of silence at ten
    times real time, then puts Retrograb first on the track."""
    return LUA_PRELUDE + f"""
backend:set_driver("10x Speed")
backend:set_device_name("Silence")
assert(create_session({lua_str(session_dir)}, {lua_str(name)}, {RATE}), "could not create the session")
local tl = Session:new_audio_track(2, 2, nil, 1, {lua_str(TRACK)}, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
assert(tl:size() == 1, "no track")
local track = tl:front()
track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:maybe_enable_record(false)
roll_to({TAKE_FRAMES})
Session:disable_record(false, false)
track:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
local p = ARDOUR.LuaAPI.new_plugin(Session, {lua_str(plugin)}, ARDOUR.PluginType.{plugin_type}, "")
assert(not p:isnil(), "Ardour does not know the plug-in")
assert(track:add_processor_by_index(p, 0, nil, true) == 0, "could not add the plug-in")
ARDOUR.LuaAPI.usleep(500000)
Session:save_state("", false, false, false, false, false)
close_session()
"""


def hook_source(request, log):
    """An Ardour "EditorHook" run every 0.1 s in the GUI: once `request`
    appears it locates to the position written there and rolls; from then on
    it appends 'microseconds rolling sample' lines to `log`."""
    return f"""
local request, log = {lua_str(request)}, {lua_str(log)}
local started = false
return function (signal, ref, ...)
  if signal ~= LuaSignal.LuaTimerDS or not Session then return end
  if not started then
    local f = io.open(request, "r")
    if not f then return end
    local pos = tonumber(f:read("*l"))
    f:close()
    os.remove(request)
    started = true
    Session:request_locate(pos, false, ARDOUR.LocateTransportDisposition.MustRoll, ARDOUR.TransportRequestSource.TRS_UI)
  end
  local f = io.open(log, "a")
  f:write(string.format("%d %s %d\\n", ARDOUR.LuaAPI.monotonic_time(), tostring(Session:transport_rolling()), Session:transport_sample()))
  f:close()
end
"""


def lua_quote(s):
    return '"' + "".join(f"\\{ord(c)}" if c in '"\\' or ord(c) < 32 else c for c in s) + '"'


def write_config(config_dir, hook):
    """What Ardour's GUI reads at start: the marker that skips the new-user
    wizard, the engine state (Dummy backend, real time, 48 kHz) with autostart
    so no engine dialog opens, and the hook in the form Ardour saves hooks
    (a serialized Lua table, base64, the factory as source text)."""
    os.makedirs(config_dir, exist_ok=True)
    open(os.path.join(config_dir, ".a7"), "w").close()
    with open(os.path.join(config_dir, "config"), "w") as f:
        f.write("""<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
    <Option name="monitoring-model" value="SoftwareMonitoring"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="Normal Speed" device="Silence" input-device="" output-device=""
               sample-rate="48000" buffer-size="1024" n-periods="0" input-latency="0" output-latency="0"
               lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="1 in, 1 out, Silence" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
""")
    table = f"s = {{}} s['n'] = \"roll\" s['s'] = {lua_quote(hook)} s['f'] = {lua_quote(hook)} s['a'] = {{}}"
    # One bit per LuaSignal; Ardour 7.3 numbers LuaTimerS, LuaTimerDS and
    # SetSession 46 to 48. The hook itself reacts to LuaTimerDS only.
    signals = "111" + "0" * 46
    with open(os.path.join(config_dir, "ui_scripts"), "w") as f:
        f.write(f"""<?xml version="1.0" encoding="UTF-8"?>
<UIScripts>
  <ActionHooks>
    <LuaCallback lua="Lua 5.3" id="{HOOK_ID}" name="roll" signals="{signals}">{base64.b64encode(table.encode()).decode()}</LuaCallback>
  </ActionHooks>
</UIScripts>
""")


def superclock_to_frames(value, per_frame):
    check(value.startswith("a"), f"timeline value {value!r} is not in audio time")
    ticks = int(value[1:])
    check(ticks % per_frame == 0, f"timeline value {value} is not a whole frame")
    return ticks // per_frame


def prepare_session(ardour, fmt):
    """Records the take, fills it, and marks Retrograb's window as open so
    Ardour shows it once the session is loaded. Returns the take's timeline
    position at its first file frame."""
    root = ET.parse(ardour.session_file).getroot()
    routes = [r for r in root.iter("Route") if r.get("name") == TRACK]
    check(len(routes) == 1, "the session has no track " + TRACK)
    procs = [p for p in routes[0].iter("Processor") if p.get("name") == "Retrograb"]
    check(len(procs) == 1 and procs[0].get("type") == fmt.lower(),
          f"the track holds {[(p.get('name'), p.get('type')) for p in procs]}, expected one {fmt} Retrograb")
    takes = ardour.takes()
    check(list(takes) == [TRACK], f"recorded takes: {sorted(takes)}")
    regions = [r for r in root.find("Playlists").iter("Region")]
    check(len(regions) == 1, f"the track's playlist holds {len(regions)} regions")
    info = wav.parse(takes[TRACK][0])
    # Ardour 7 writes length@position and start in superclock ticks; the
    # whole-file region's length is the file's, which gives ticks per frame.
    length, _, position = regions[0].get("length").partition("@")
    per_frame, rest = divmod(int(length[1:]), info.frames)
    check(rest == 0 and per_frame > 0, f"region length {length} is not {info.frames} whole frames")
    first = superclock_to_frames(position, per_frame) - superclock_to_frames(regions[0].get("start"), per_frame)
    note(f"take: {info.frames} frames, file frame 0 at timeline position {first}")
    fill_take(takes[TRACK], first)
    forget_peaks(ardour.session_dir)

    tree = ET.parse(ardour.session_file)
    extra = tree.getroot().find("Extra")
    if extra is None:
        extra = ET.SubElement(tree.getroot(), "Extra")
    ui = extra.find("UI")
    if ui is None:
        ui = ET.SubElement(extra, "UI")
    ET.SubElement(ui, "Window", {"name": f"P-{routes[0].get('id')}-{procs[0].get('id')}", "visible": "1",
                                 "x-off": "0", "y-off": "130", "x-size": "1600", "y-size": "154", "custom-ui": "1"})
    tree.write(ardour.session_file, encoding="UTF-8", xml_declaration=True)
    return first


# ---------------------------------------------------------------- the GUI run

def transport_log(path):
    """[(microseconds, rolling, sample)] the hook wrote so far."""
    if not os.path.exists(path):
        return []
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and line.endswith("\n"):
                rows.append((int(parts[0]), parts[1] == "true", int(parts[2])))
    return rows


def rolled_since_start(rows):
    """The log from the first rolling line on, checked to be one uninterrupted
    roll: every line rolling, the position always moving forward."""
    first = next((k for k, r in enumerate(rows) if r[1]), None)
    if first is None:
        return []
    rolled = rows[first:]
    for (t0, _, s0), (t1, rolling, s1) in zip(rolled, rolled[1:]):
        check(rolling, f"the transport stopped at sample {s0}")
        # Never backwards, at most a few times real time between two lines (no
        # jump), and moving on over any 0.1 s; two lines within one process
        # cycle (1024 frames, 21 ms) may show the same position.
        check(0 <= s1 - s0 <= 5 * RATE * (t1 - t0) / 1e6 + 4096 and (s1 > s0 or t1 - t0 < 100000),
              f"the transport jumped from {s0} to {s1} in {(t1 - t0) / 1000:.0f} ms")
    return rolled


def record_line(image, x0, y0, w, h):
    """Column (editor pixels) of the white record line, or None."""
    rows = (y0 + 5, y0 + h // 2 - 3, y0 + h - 5)
    best = max(range(w), key=lambda x: min(min(image.pixel(x0 + x, y)) for y in rows))
    return best if all(min(image.pixel(x0 + best, y)) >= 180 for y in rows) else None


def selection_columns(line, rolled_px, width):
    """Editor columns (a, b) inside what was recorded while rolling: between
    15 % and 70 % of the roll back from the record line, on one side of the
    strip's wrap (the larger one)."""
    newest, oldest = line - max(12.0, 0.15 * rolled_px), line - 0.7 * rolled_px
    if oldest < 0 <= newest:
        newest, oldest = (newest, 0.0) if newest >= -oldest else (width - 1.0, oldest + width)
    elif newest < 0:
        newest, oldest = newest + width, oldest + width
    return round(oldest), round(newest)


def run_format(fmt, procs, work, args, display_name, display):
    ardour = Ardour(procs, work, fmt.lower(), args)
    plugin = args.lv2_uri if fmt == "LV2" else "Retrograb"
    if fmt == "VST3":
        ardour.scan_vst3(args.vst3)
    ardour.lua("create", lua_create(ardour.session_dir, ardour.name, plugin, fmt))
    first_position = prepare_session(ardour, fmt)

    request = os.path.join(ardour.root, "roll-request")
    log = os.path.join(ardour.root, "transport.log")
    write_config(os.path.join(ardour.env["XDG_CONFIG_HOME"], "ardour7"), hook_source(request, log))
    shots = os.path.join(work, "screenshots")
    os.makedirs(shots, exist_ok=True)

    env = dict(ardour.env, DISPLAY=display_name)
    gui = procs.start(f"{fmt.lower()}-ardour-gui", ["ardour", "-n", "-a", ardour.session_dir], env=env)
    try:
        title = rf"Retrograb \(by Orvane\) \[{fmt}\]"
        window = display.find_window(title, timeout=GUI_TIMEOUT)
        if window is None:
            display.screenshot(os.path.join(shots, f"{fmt.lower()}-no-window.png"))
            check(gui.poll() is None, f"Ardour exited with code {gui.returncode} (see logs)")
            raise CheckFailed(f"no plug-in window '{title}' within {GUI_TIMEOUT} s "
                              f"(screenshots/{fmt.lower()}-no-window.png)")
        wx, wy, ww, wh = display.geometry(window)
        ew, eh = EDITOR_SIZE
        ex, ey = wx, wy + wh - eh  # the editor fills the window below Ardour's toolbar
        note(f"plug-in window {wx},{wy} {ww}x{wh}; editor at {ex},{ey}")
        check(ww >= ew, f"the plug-in window is {ww} px wide, the editor {ew}")

        with open(request + ".tmp", "w") as f:
            f.write(f"{START}\n")
        os.replace(request + ".tmp", request)
        rolled = wait_until(lambda: [r for r in rolled_since_start(transport_log(log))
                                     if r[2] >= START + ROLL_BEFORE_SELECTING], 60, 0.2)
        rows = rolled_since_start(transport_log(log))
        check(rows, "the transport never rolled (see the Ardour log for LuaInstance messages)")
        check(rolled, f"the transport did not reach {START + ROLL_BEFORE_SELECTING} within 60 s; last {rows[-1]}")
        roll_start = rows[0][2]
        note(f"rolling from sample {roll_start} (asked for {START}); now at {rows[-1][2]}")
        check(START <= roll_start < START + RATE // 2, f"the roll started at sample {roll_start}, not at {START}")

        shot = display.screenshot(os.path.join(shots, f"{fmt.lower()}-strip.png"))
        rows = rolled_since_start(transport_log(log))
        line = record_line(Image(shot), ex, ey, ew, eh)
        check(line is not None, f"no record line in the editor (screenshots/{fmt.lower()}-strip.png)")
        px_per_frame = ew / (RING_SECONDS * RATE)
        rolled_px = (rows[-1][2] - START) * px_per_frame
        a, b = selection_columns(line, rolled_px, ew)
        note(f"record line at column {line}; the roll covers {rolled_px:.0f} columns; selecting {a}..{b}")
        check(b - a >= 40, "too little of the strip was recorded while rolling")

        y = ey + eh // 2
        display.drag((ex + a, y), (ex + b, y), steps=10, hold=0.1)
        time.sleep(0.3)
        clips = os.path.join(ardour.home, "Music", "Retrograb", "Clips")
        mid = ex + (a + b) // 2
        display.move(mid, y)
        display.press()
        try:
            time.sleep(0.1)
            for dx in range(3, 31, 3):
                display.move(mid + dx, y + 2)
                time.sleep(0.05)
            made = wait_until(lambda: os.path.isdir(clips) and os.listdir(clips), 10, 0.1)
            display.screenshot(os.path.join(shots, f"{fmt.lower()}-drag.png"))
        finally:
            display.release()
        at_export = rolled_since_start(transport_log(log))[-1][2]
        check(made, f"no clip in {clips} after the drag (screenshots/{fmt.lower()}-drag.png)")
        check(len(made) == 1, f"expected one clip, found {made}")
        time.sleep(0.5)  # the writer closes the file as the drag starts; let it settle
        check_clip(os.path.join(clips, made[0]), first_position, at_export)

        # The roll went on uninterrupted through the export.
        wait_until(lambda: len(transport_log(log)) > len(rows) + 5, 5, 0.1)
        rolled_since_start(transport_log(log))
    finally:
        procs.stop(gui, timeout=5)


def check_clip(path, first_position, at_export):
    info = wav.parse(path)
    note(info.describe())
    check(info.channels == 2 and info.rate == RATE and info.format == "pcm" and info.bits == 24,
          f"{info.describe()}: expected stereo {RATE} Hz 24-bit PCM")
    check(wav.is_complete(info), "the clip's header does not cover the file")
    mark = wav.bext(path)
    check(mark is not None, "the clip has no bext chunk")
    note(f"bext: {mark['description']!r}, originator {mark['originator']!r}, time reference {mark['time_reference']}")

    samples = wav.read_samples(info)
    scale = wav.full_scale(info)
    positions = [decode(samples[2 * k] / scale, samples[2 * k + 1] / scale) for k in range(info.frames)]
    breaks = [k for k in range(1, len(positions)) if positions[k] != positions[k - 1] + 1]
    if breaks:
        k = breaks[0]
        raise CheckFailed(f"the clip is not one stretch of the timeline: its frame {k} holds position "
                          f"{positions[k]} after {positions[k - 1]} ({len(breaks)} breaks)")
    heard = positions[0]
    note(f"the clip's frames hold timeline positions {heard}..{positions[-1]} "
         f"(the take starts at {first_position}, the roll at {START}, the export came at {at_export})")
    check(START <= heard and positions[-1] < at_export,
          f"the clip holds positions {heard}..{positions[-1]}, outside the roll {START}..{at_export}")

    check(mark["originator"] == "Retrograb", f"originator {mark['originator']!r}")
    check(mark["description"] == "Retrograb clip, host timeline",
          f"the clip is marked {mark['description']!r} though the transport rolled without a break "
          f"from {START} over the whole clip")
    check(START <= mark["time_reference"] <= at_export,
          f"time reference {mark['time_reference']} lies outside the roll {START}..{at_export}")
    check(mark["time_reference"] == heard,
          f"time reference {mark['time_reference']}, but the clip's first frame was played at timeline "
          f"position {heard} ({mark['time_reference'] - heard:+d} frames)")


def body(session, run):
    missing = [t for t in ("ardour", "ardour7-lua", "Xvfb", "xdotool", "import") if shutil.which(t) is None]
    if missing:
        run.step("Ardour, Xvfb, xdotool and ImageMagick are installed", check, False,
                 f"{missing} not found: run ./scripts/setup.sh")
        return
    _, display_name = start_xvfb(session.procs)
    env = dict(os.environ, DISPLAY=display_name)
    env.pop("XAUTHORITY", None)
    display = Display(env)
    for fmt in ("LV2", "VST3"):
        run.step(f"{fmt}: a clip dragged out while Ardour rolls from {START} carries its timeline position",
                 run_format, fmt, session.procs, session.work, session.args, display_name, display)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
