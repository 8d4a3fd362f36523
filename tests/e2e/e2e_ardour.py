#!/usr/bin/env python3
"""Retrograb's LV2 and VST3 builds inside Ardour, headless: ardour7-lua
builds, records and rolls sessions on the Dummy backend, ardour7-export
renders them. For each format:

1. a stereo track with Retrograb plays a known signal (a glide on the left,
   noise on the right): the export equals the input sample for sample, and
   the auto-save files of the roll and of the export hold the signal;
2. the auto-save folder, bit depth, keep time and loop length are changed in
   the saved state: after a reload Retrograb writes there and so, and saving
   again gives the same state bytes;
3. two tracks with a Retrograb each share the default folder: each instance
   writes its own valid files holding its own track's signal;
4. a track with a MIDI input, its Retrograb's Save Last learned as a note:
   the note, played into the track from Ardour's virtual keyboard port while
   the transport rolls, gives a clip placed on the timeline where it arrived.

Ardour has no headless import, so a session records a silent take first and
the take's files are then overwritten with the signal. Everything runs with a
HOME, XDG folders and TMPDIR inside --work; logs stay in --work/logs.
"""

import array
import base64
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, checks, jucestate, wav  # noqa: E402
from e2elib.procs import Processes  # noqa: E402
from e2elib.runner import CheckFailed, Runner, check, note  # noqa: E402
from e2elib.session import parse_args  # noqa: E402

RATE = 48000
# Ardour declicks the start of a roll and fades region ends, so the signal
# sits inside this much silence on both sides of the take.
PAD = RATE // 5
SIGNAL_FRAMES = 3 * RATE
LUA_TIMEOUT = 90
EXPORT_TIMEOUT = 20  # an export of these sessions takes about 3 s
EXPORT_ATTEMPTS = 3
LIB = "/usr/lib/ardour7"


# ---------------------------------------------------------------- the signal

def make_signal(frames, seed, base_hz):
    """Interleaved float32: a cosine gliding up an octave on the left, uniform
    noise on the right, both starting at full size so the first frame marks
    where the signal begins even after 16-bit rounding."""
    rnd = random.Random(seed)
    out = array.array("f", bytes(8 * frames))
    phase = 0.0
    for i in range(frames):
        out[2 * i] = 0.5 * math.cos(phase)
        phase += 2 * math.pi * base_hz * (1 + i / frames) / RATE
        v = rnd.uniform(-0.45, 0.45)
        out[2 * i + 1] = v + (0.05 if v >= 0 else -0.05)
    return out


def padded(signal, frames_total):
    """The signal inside PAD frames of silence before it and silence up to frames_total."""
    out = array.array("f", bytes(4 * 2 * frames_total))
    out[2 * PAD:2 * PAD + len(signal)] = signal
    return out


# ---------------------------------------------------------------- Ardour runs

def lua_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


LUA_PRELUDE = """
local TRS = ARDOUR.TransportRequestSource.TRS_UI
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no Dummy backend")
backend:set_device_name("Silence")
-- With hardware monitoring a recording track outputs silence.
ARDOUR.config():set_monitoring_model(ARDOUR.MonitorModel.SoftwareMonitoring)

local function wait_for(what, cond, seconds)
  for _ = 1, seconds * 50 do
    if cond() then return end
    ARDOUR.LuaAPI.usleep(20000)
  end
  error("timed out waiting for " .. what)
end

local function roll_to(sample)
  Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, TRS)
  wait_for("the locate", function() return Session:transport_sample() == 0 and not Session:transport_rolling() end, 10)
  Session:request_roll(TRS)
  wait_for("the roll", function() return Session:transport_rolling() end, 10)
  wait_for("sample " .. sample, function() return Session:transport_sample() >= sample end, 60)
  Session:request_stop(false, false, TRS)
  wait_for("the stop", function() return not Session:transport_rolling() end, 10)
  print("rolled to " .. Session:transport_sample())
end

local function save_and_close()
  -- The plug-ins drain their auto-save queues on their own threads.
  ARDOUR.LuaAPI.usleep(1000000)
  Session:save_state("", false, false, false, false, false)
  close_session()
end
"""


def lua_create(session_dir, name, tracks, plugin, plugin_type, frames, midi_input=False):
    """A new session with a stereo track per name, Retrograb first on each
    (and with midi_input, a MIDI input port on each track); records `frames`
    of the Dummy backend's silence on all of them."""
    add_midi = 'assert(track:input():add_port("", nil, ARDOUR.DataType("midi")) == 0, "no MIDI input on " .. name)'
    return LUA_PRELUDE + f"""
assert(create_session({lua_str(session_dir)}, {lua_str(name)}, {RATE}), "could not create the session")
for _, name in ipairs({{{", ".join(lua_str(t) for t in tracks)}}}) do
  local tl = Session:new_audio_track(2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  assert(tl:size() == 1, "no track " .. name)
  local track = tl:front()
  {add_midi if midi_input else ""}
  local p = ARDOUR.LuaAPI.new_plugin(Session, {lua_str(plugin)}, ARDOUR.PluginType.{plugin_type}, "")
  assert(not p:isnil(), "Ardour does not know the plug-in " .. {lua_str(plugin)})
  assert(track:add_processor_by_index(p, 0, nil, true) == 0, "could not add the plug-in to " .. name)
  track:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
end
Session:maybe_enable_record(false)
roll_to({frames})
Session:disable_record(false, false)
for t in Session:get_tracks():iter() do
  t:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
end
save_and_close()
"""


def lua_play(session_dir, name):
    """Loads the session, rolls it from the start past its end, saves it."""
    return LUA_PRELUDE + f"""
assert(load_session({lua_str(session_dir)}, {lua_str(name)}), "could not load the session")
roll_to(Session:current_end_sample() + {RATE // 4})
save_and_close()
"""


def lua_midi_note(session_dir, name, track, note, after_frames):
    """Loads the session, rolls it from the start with the track monitoring
    its input, and once past after_frames plays a note into the track's MIDI
    input from Ardour's virtual keyboard port; prints the transport position
    just before and just after the note was handed to the port."""
    return LUA_PRELUDE + f"""
assert(load_session({lua_str(session_dir)}, {lua_str(name)}), "could not load the session")
local track = Session:route_by_name({lua_str(track)}):to_track()
assert(not track:isnil(), "no track " .. {lua_str(track)})
-- Ardour hands a track's inputs to its plug-ins while it monitors them.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
local keyboard = nil
local _, ports = AudioEngine:get_ports(ARDOUR.DataType("midi"), ARDOUR.PortList())
for p in ports[2]:iter() do
  local async = p:to_asyncmidiport()
  if not async:isnil() and p:name():find("virtual%-keyboard") and not p:receives_input() then keyboard = async end
end
assert(keyboard, "no virtual keyboard port")
assert(keyboard:connect(track:input():midi(0):name()) == 0, "could not connect the keyboard to the track")

Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, TRS)
wait_for("the locate", function() return Session:transport_sample() == 0 and not Session:transport_rolling() end, 10)
Session:request_roll(TRS)
wait_for("sample {after_frames}", function() return Session:transport_sample() >= {after_frames} end, 60)
local parser = ARDOUR.RawMidiParser()
local before = Session:transport_sample()
for _, b in ipairs({{0x90, {note}, 100, 0x80, {note}, 0}}) do
  if parser:process_byte(b) then keyboard:write(parser:midi_buffer(), parser:buffer_size(), 0) end
end
print("note sent between " .. before .. " and " .. Session:transport_sample())
ARDOUR.LuaAPI.usleep(500000)
Session:request_stop(false, false, TRS)
wait_for("the stop", function() return not Session:transport_rolling() end, 10)
save_and_close()
"""


class Hung(CheckFailed):
    """An Ardour tool ran past its time and was stopped."""


class ExportCrashed(CheckFailed):
    """ardour7-export died of a signal (its own heap corruption; see export())."""


class Ardour:
    """Runs Ardour's headless tools with a private HOME and plug-in paths."""

    def __init__(self, procs, work, name, args):
        self.procs = procs
        self.root = os.path.join(work, name)
        self.home = os.path.join(self.root, "home")
        # Ardour names the interchange folder after the session folder, so both get one name.
        self.session_dir = os.path.join(self.root, name)
        self.name = name
        env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_MUSIC_DIR", "JACK_DEFAULT_SERVER",
                    "LV2_PATH", "VST3_PATH", "LADSPA_PATH"):
            env.pop(var, None)
        # Without DISPLAY, JUCE inside the plug-in falls back to ":0.0" and joins
        # whatever X server runs there (another test's Xvfb); when that server
        # goes, Xlib ends the whole Ardour process. A display nobody runs keeps
        # the plug-in headless.
        env["DISPLAY"] = ":9999"
        dirs = {"XDG_CONFIG_HOME": ".config", "XDG_DATA_HOME": ".local/share", "XDG_CACHE_HOME": ".cache",
                "XDG_STATE_HOME": ".local/state", "XDG_RUNTIME_DIR": "run", "TMPDIR": "tmp"}
        for var, sub in dirs.items():
            env[var] = os.path.join(self.home, sub)
            os.makedirs(env[var], mode=0o700)
        env.update(HOME=self.home,
                   LV2_PATH=os.path.dirname(os.path.abspath(args.lv2).rstrip("/")),
                   VST3_PATH=os.path.dirname(os.path.abspath(args.vst3).rstrip("/")))
        self.env = env
        self.runs = 0

    @property
    def default_folder(self):
        return os.path.join(self.home, "Music", "Retrograb")

    @property
    def session_file(self):
        return os.path.join(self.session_dir, self.name + ".ardour")

    def run(self, what, argv, timeout=LUA_TIMEOUT, env=None):
        """Runs a tool to its end; fails the step on a non-zero exit or a hang."""
        self.runs += 1
        log_name = f"{self.name}-{self.runs}-{what}"
        proc = self.procs.start(log_name, argv, env=env or self.env)
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.procs.stop(proc)
            raise Hung(f"{what} did not end within {timeout} s (see logs/{log_name}.log)")
        if code in (-signal.SIGABRT, -signal.SIGSEGV) and what == "export":
            raise ExportCrashed(f"{what} died of signal {-code} (see logs/{log_name}.log)")
        check(code == 0, f"{what} exited with code {code} (see logs/{log_name}.log)")
        return self.procs.log_path(log_name)

    def lua(self, what, script):
        path = os.path.join(self.root, f"{self.runs + 1}-{what}.lua")
        with open(path, "w") as f:
            f.write(script)
        return self.run(what, ["ardour7-lua", path])

    def scan_vst3(self, bundle):
        """Ardour sees a VST3 only after its scanner has cached it for this HOME."""
        self.run("vst3-scan", [os.path.join(LIB, "ardour-vst3-scanner"), "-q", os.path.abspath(bundle)],
                 env=dict(self.env, LD_LIBRARY_PATH=LIB))

    def export(self, out, before_retry):
        """Renders the session range through the master bus as 32-bit float."""
        argv = ["ardour7-export", "-b", "float", "-o", out, self.session_dir, self.name]
        for attempt in range(1, EXPORT_ATTEMPTS + 1):
            try:
                self.run("export", argv, timeout=EXPORT_TIMEOUT)
                break
            except (Hung, ExportCrashed) as e:
                # ardour7-export 7.3 now and then deadlocks as the export starts (its
                # butler and main thread wait for each other) and now and then dies
                # of a corrupted heap as it tears the export down, usually after the
                # file is written. Both happen as often with no plug-in on the track
                # (370 exports with and without Retrograb, under malloc checking and
                # valgrind: every failing stack was in Ardour's export teardown or
                # its MIDNAM loader). The file is checked in full either way.
                if attempt == EXPORT_ATTEMPTS:
                    raise
                note(f"{e}; exporting again")
                before_retry()
        try:
            return wav.parse(out)
        except (OSError, wav.WavError) as e:
            raise CheckFailed(f"the export is not a readable WAV: {e}")

    def plugin_activity(self):
        """{track: 'active' attribute} of the Retrograb processors in the saved session."""
        root = ET.parse(self.session_file).getroot()
        return {route.get("name"): p.get("active")
                for route in root.iter("Route") for p in route.iter("Processor") if p.get("name") == "Retrograb"}

    def takes(self):
        """{track: (left file, right file)} of the recorded takes, from the session's sources."""
        sources = ET.parse(self.session_file).getroot().find("Sources")
        found = {}
        folder = os.path.join(self.session_dir, "interchange", self.name, "audiofiles")
        for s in sources.findall("Source"):
            m = re.search(r"%([LR])\.wav$", s.get("name", ""))
            if m and s.get("captured-for"):
                found.setdefault(s.get("captured-for"), {})[m.group(1)] = os.path.join(folder, s.get("name"))
        return {t: (f["L"], f["R"]) for t, f in found.items() if set(f) == {"L", "R"}}


def fill_take(paths, signal):
    """Overwrites a stereo take (one mono float file per channel) with the
    signal padded to the take's length; returns the padded signal."""
    infos = [wav.parse(p) for p in paths]
    for i in infos:
        check(i.format == "float" and i.bits == 32 and i.channels == 1 and i.rate == RATE,
              f"unexpected take format: {i.describe()}")
    frames = infos[0].frames
    check(infos[1].frames == frames, "the take's channels differ in length")
    check(frames >= len(signal) // 2 + 2 * PAD, f"the take holds {frames} frames, too short for the signal")
    full = padded(signal, frames)
    for ch, i in enumerate(infos):
        with open(i.path, "r+b") as f:
            f.seek(i.data_offset)
            f.write(full[ch::2].tobytes())
    return full


def forget_peaks(session_dir):
    """The peaks of the silent take are stale; Ardour rebuilds them from the new files."""
    shutil.rmtree(os.path.join(session_dir, "peaks"), ignore_errors=True)
    os.makedirs(os.path.join(session_dir, "peaks"))


# ---------------------------------------------------------------- checks

def set_aside(folder):
    """Moves the auto-save files written so far into a sub-folder, so the
    folder holds only what the next run writes."""
    kept = os.path.join(folder, "earlier")
    os.makedirs(kept, exist_ok=True)
    for p in audio.autosave_files(folder):
        os.replace(p, os.path.join(kept, os.path.basename(p)))


def autosave_segments(folder, bits):
    """Every auto-save file in the folder, checked to be a complete stereo
    file of the bit depth, as segments in the order they were opened.

    A file may be short: the recorder ends one after an idle spell, as when
    Ardour pauses processing while it loads a session."""
    paths = audio.autosave_files(folder)
    check(paths, f"no auto-save files in {folder}")
    segments = []
    for path in paths:
        try:
            info = wav.parse(path)
        except wav.WavError as e:
            raise CheckFailed(f"{os.path.basename(path)} is not a valid WAV: {e}")
        note(info.describe())
        check(info.channels == 2 and info.rate == RATE and info.format == "pcm" and info.bits == bits,
              f"{info.describe()}: expected stereo {RATE} Hz {bits}-bit PCM")
        check(wav.is_complete(info), f"{os.path.basename(path)}: header does not cover the file")
        mark = wav.bext(path)
        check(mark is not None and mark["description"] == "Retrograb auto-save" and mark["originator"] == "Retrograb",
              f"{os.path.basename(path)} carries no auto-save mark: {mark}")
        check(info.frames <= RATE * checks.SEGMENT_SECONDS, f"{os.path.basename(path)} is longer than 30 s")
        segments.append(audio.wav_segment(info))
    return segments


def check_autosave(folder, signal, bits, what):
    """The folder's files together hold the signal (within the rounding of
    the bit depth) and nothing but silence around it."""
    checks.check_holds_signal(autosave_segments(folder, bits), signal, what)


def check_export(info, full):
    """Aligned on its first non-zero frame, the export equals the padded input
    sample for sample, silence included, and is as long as the session."""
    check(info.channels == 2 and info.rate == RATE and info.format == "float",
          f"export is {info.describe()}, expected stereo {RATE} Hz float")
    got = wav.read_samples(info)
    first_got = audio.first_nonzero_frame([audio.raw_segment(got)])
    first_in = audio.first_nonzero_frame([audio.raw_segment(full)])
    check(first_got is not None, "the export is silent")
    shift = first_got - first_in
    note(f"export: {info.frames} frames, signal from frame {first_got}; input: {len(full) // 2} frames, "
         f"signal from frame {first_in}" + (f"; the export is {shift:+d} frames off" if shift else ""))
    check(info.frames == len(full) // 2, f"the export holds {info.frames} frames, the session {len(full) // 2}")
    # Ardour's export now and then starts a few frames off; more would cut into the signal.
    check(abs(shift) < PAD // 2, f"the export is {shift:+d} frames off the session")
    # Input frames i0..i1 sit at export frames i0 + shift..i1 + shift.
    i0, i1 = max(0, -shift), min(len(full), len(got) - 2 * shift) // 2
    a, b = 2 * (i0 + shift), 2 * (i1 + shift)
    differing = [k for k, (x, y) in enumerate(zip(got[a:b], full[2 * i0:2 * i1])) if x != y]
    outside = sum(1 for v in got[:a] if v != 0) + sum(1 for v in got[b:] if v != 0)
    note(f"export vs input: {i1 - i0} frames compared, {len(differing)} samples differ, "
         f"{outside} non-zero samples outside them")
    if differing:
        k = differing[0]
        raise CheckFailed(f"{len(differing)} exported samples differ from the input; first at input frame "
                          f"{i0 + k // 2} ch {k % 2}: {got[a + k]!r} for {full[2 * i0 + k]!r}")
    check(outside == 0, f"{outside} non-zero exported samples outside the input")


# ---------------------------------------------------------------- saved state

def state_props(data):
    """Properties of Retrograb's state tree at the start of data, checking that
    jucestate writes the same bytes JUCE did (the edits below rely on it)."""
    type_name, props, children = jucestate.read_value_tree(data)
    check(type_name == "Retrograb" and children == 0, f"unexpected state tree {type_name!r} with {children} children")
    tree = jucestate.write_value_tree(type_name, props)
    check(data.startswith(tree), "the state tree does not round-trip through jucestate")
    return props, len(tree)


def with_changes(props, changes):
    missing = set(changes) - {k for k, _ in props}
    check(not missing, f"the saved state has no {sorted(missing)}")
    return jucestate.write_value_tree("Retrograb", [(k, changes.get(k, v)) for k, v in props])


class Lv2State:
    """LV2 state: a JUCE-base64 string in plugins/<id>/state<N>/state.ttl."""
    _STRING = re.compile(r'(:StateString>\s+")([^"]*)(")')

    def __init__(self, ardour):
        self.ardour = ardour

    def _path(self):
        root = ET.parse(self.ardour.session_file).getroot()
        procs = [p for p in root.iter("Processor") if p.get("type") == "lv2" and p.get("name") == "Retrograb"]
        check(len(procs) == 1, f"the session holds {len(procs)} LV2 Retrograb processors, expected 1")
        state_dir = procs[0].find("lv2").get("state-dir")
        check(state_dir, "the LV2 processor names no state folder")
        return os.path.join(self.ardour.session_dir, "plugins", procs[0].get("id"), state_dir, "state.ttl")

    def read(self):
        path = self._path()
        with open(path) as f:
            m = self._STRING.search(f.read())
        check(m, f"{path} holds no StateString")
        return jucestate.b64decode(m.group(2))

    def write(self, data):
        path = self._path()
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(self._STRING.sub(lambda m: m.group(1) + jucestate.b64encode(data) + m.group(3), text, count=1))

    def tree(self, data):
        return data

    def replace_tree(self, data, tree, old_len):
        return tree + data[old_len:]


class Vst3State:
    """VST3 state: a base64 <chunk> in the session file holding a VST3 preset
    container ('VST3', version, class id, list offset, data, 'List' of
    (id, offset, size)) whose 'Comp' entry is the plug-in's state."""

    def __init__(self, ardour):
        self.ardour = ardour

    def _chunk_text(self):
        root = ET.parse(self.ardour.session_file).getroot()
        procs = [p for p in root.iter("Processor") if p.get("type") == "vst3" and p.get("name") == "Retrograb"]
        check(len(procs) == 1, f"the session holds {len(procs)} VST3 Retrograb processors, expected 1")
        chunk = procs[0].find("vst3/chunk")
        check(chunk is not None and chunk.text, "the VST3 processor has no state chunk")
        return chunk.text.strip()

    def read(self):
        return base64.b64decode(self._chunk_text())

    def write(self, data):
        old = self._chunk_text()
        with open(self.ardour.session_file) as f:
            text = f.read()
        check(text.count(old) == 1, "the state chunk is not unique in the session file")
        with open(self.ardour.session_file, "w") as f:
            f.write(text.replace(old, base64.b64encode(data).decode()))

    @staticmethod
    def _entries(data):
        check(data[:4] == b"VST3" and len(data) >= 48, "the chunk is not a VST3 preset container")
        list_at = struct.unpack_from("<q", data, 40)[0]
        check(data[list_at:list_at + 4] == b"List", "the chunk's entry list is not where its header says")
        count = struct.unpack_from("<i", data, list_at + 4)[0]
        entries = [struct.unpack_from("<4sqq", data, list_at + 8 + 20 * k) for k in range(count)]
        return list_at, entries

    def tree(self, data):
        _, entries = self._entries(data)
        comp = [(off, size) for eid, off, size in entries if eid == b"Comp"]
        check(len(comp) == 1, "the chunk has no component state")
        off, size = comp[0]
        return data[off:off + size]

    def replace_tree(self, data, tree, old_len):
        """The container with the component's leading tree replaced; later
        entries and the list move by the change in length."""
        list_at, entries = self._entries(data)
        (comp_at, comp_size), = [(o, s) for e, o, s in entries if e == b"Comp"]
        delta = len(tree) - old_len
        body = data[:comp_at] + tree + data[comp_at + old_len:list_at]
        new_list = b"List" + struct.pack("<i", len(entries)) + b"".join(
            struct.pack("<4sqq", e, o + (delta if o > comp_at else 0), s + (delta if e == b"Comp" else 0))
            for e, o, s in entries)
        return body[:40] + struct.pack("<q", list_at + delta) + body[48:] + new_list + data[list_at + 8 + 20 * len(entries):]


# ---------------------------------------------------------------- the steps

class FormatRun:
    """One session per format: Retrograb on one stereo track."""

    def __init__(self, fmt, procs, work, args, name=None):
        self.fmt = fmt
        self.args = args
        self.ardour = Ardour(procs, work, name or fmt.lower(), args)
        self.plugin = args.lv2_uri if fmt == "LV2" else "Retrograb"
        self.signal = make_signal(SIGNAL_FRAMES, seed=15, base_hz=220.0)
        self.full = None
        self.state = Lv2State(self.ardour) if fmt == "LV2" else Vst3State(self.ardour)

    def create(self, tracks):
        a = self.ardour
        if self.fmt == "VST3":
            a.scan_vst3(self.args.vst3)
        a.lua("create", lua_create(a.session_dir, a.name, tracks, self.plugin, self.fmt,
                                   SIGNAL_FRAMES + 2 * PAD + RATE // 10))
        takes = a.takes()
        check(sorted(takes) == sorted(tracks), f"recorded takes for {sorted(takes)}, expected {sorted(tracks)}")
        # An inactive plug-in is skipped, and its track would pass the signal unchanged anyway.
        active = a.plugin_activity()
        check(active == {t: "1" for t in tracks}, f"Retrograb per track and its 'active' flag: {active}")
        forget_peaks(a.session_dir)
        return takes

    def pass_through(self):
        """Step 1."""
        a = self.ardour
        takes = self.create(["Rec"])
        self.full = fill_take(takes["Rec"], self.signal)

        set_aside(a.default_folder)
        a.lua("play", lua_play(a.session_dir, a.name))
        check_autosave(a.default_folder, self.signal, 24, f"{self.fmt} auto-save while rolling")

        set_aside(a.default_folder)
        info = a.export(os.path.join(a.root, "export.wav"), before_retry=lambda: set_aside(a.default_folder))
        check_export(info, self.full)
        check_autosave(a.default_folder, self.signal, 24, f"{self.fmt} auto-save while exporting")

    def changed_state(self):
        """Step 2."""
        a = self.ardour
        saved = self.state.read()
        props, tree_len = state_props(self.state.tree(saved))
        values = dict(props)
        note(f"saved state: folder {values.get('folder')}, {values.get('bitDepth')}-bit, "
             f"keep {values.get('keepMinutes')} min, loop {values.get('duration')} s")
        check(values.get("folder") == a.default_folder and values.get("bitDepth") == 24,
              f"the first save holds folder {values.get('folder')!r} at {values.get('bitDepth')} bits, "
              f"expected the default {a.default_folder} at 24")

        moved = os.path.join(a.root, "moved folder")
        changes = {"folder": moved, "bitDepth": 16, "keepMinutes": 30.0, "duration": 60.0}
        edited = self.state.replace_tree(saved, with_changes(props, changes), tree_len)
        self.state.write(edited)
        check(self.state.read() == edited, "the edited state did not read back")

        set_aside(a.default_folder)
        a.lua("play-changed", lua_play(a.session_dir, a.name))
        check(not audio.autosave_files(a.default_folder), "Retrograb still wrote into the default folder")
        check_autosave(moved, self.signal, 16, f"{self.fmt} auto-save into the changed folder")

        resaved = self.state.read()
        if resaved != edited:
            wanted = dict(jucestate.read_value_tree(self.state.tree(edited))[1])
            got = dict(jucestate.read_value_tree(self.state.tree(resaved))[1])
            differing = {k: (wanted.get(k), got.get(k)) for k in set(wanted) | set(got) if wanted.get(k) != got.get(k)}
            raise CheckFailed(f"saving again changed the state ({len(edited)} -> {len(resaved)} bytes; "
                              f"(written, saved): {differing or 'same values, other bytes'})")
        note(f"re-saved state: {len(resaved)} bytes, identical to the edited one")


def midi_trigger(fmt, procs, work, args):
    """Step 4: a track with a MIDI input and Retrograb on it, its Save Last
    learned as note 60 in the saved state: the note, played into the track
    while Ardour rolls, gives a 1 s clip placed on Ardour's timeline where
    the note arrived. MIDI and the transport position reach the plug-in
    together."""
    run = FormatRun(fmt, procs, work, args, name=f"midi-{fmt.lower()}")
    a = run.ardour
    if fmt == "VST3":
        a.scan_vst3(args.vst3)
    a.lua("create", lua_create(a.session_dir, a.name, ["Rec"], run.plugin, fmt, RATE, midi_input=True))

    saved = run.state.read()
    props, tree_len = state_props(run.state.tree(saved))
    values = dict(props)
    code = (1 << 16) | (1 << 8) | 60  # note 60 on channel 1, as the state packs a trigger
    changes = {"midiSaveTrigger": type(values.get("midiSaveTrigger", 0))(code), "saveLastSeconds": 1.0}
    run.state.write(run.state.replace_tree(saved, with_changes(props, changes), tree_len))

    clips = os.path.join(a.home, "Music", "Retrograb", "Clips")
    log = a.lua("midi-note", lua_midi_note(a.session_dir, a.name, "Rec", 60, 2 * RATE))
    with open(log) as f:
        sent = re.findall(r"note sent between (\d+) and (\d+)", f.read())
    check(len(sent) == 1, "the Lua script did not report the note")
    before, after = (int(v) for v in sent[0])

    written = sorted(p for p in os.listdir(clips) if p.endswith(".wav")) if os.path.isdir(clips) else []
    check(len(written) == 1, f"{len(written)} clips were written, expected the one the note asked for")
    path = os.path.join(clips, written[0])
    info = wav.parse(path)
    mark = wav.bext(path)
    note(f"{info.describe()}; bext {mark['description'] if mark else None!r}, "
         f"time reference {mark['time_reference'] if mark else None}; note sent between {before} and {after}")
    check(info.frames == RATE, f"the clip holds {info.frames} frames, not the 1 s the state asks for")
    check(mark is not None and mark["description"] == "Retrograb clip, host timeline",
          f"the clip is not placed on the host timeline: {mark}")
    # The port sends the note at the start of the next cycle (1024 frames here).
    end = mark["time_reference"] + info.frames
    check(before <= end <= after + 2048,
          f"the clip ends at timeline position {end}, not where the note arrived ({before}..{after})")


def two_instances(fmt, procs, work, args):
    """Step 3: two tracks, a Retrograb on each, both on the default folder."""
    run = FormatRun(fmt, procs, work, args, name=f"two-{fmt.lower()}")
    a = run.ardour
    signals = {"One": make_signal(SIGNAL_FRAMES, seed=1, base_hz=330.0),
               "Two": make_signal(SIGNAL_FRAMES, seed=2, base_hz=523.0)}
    takes = run.create(sorted(signals))
    for track, signal in signals.items():
        fill_take(takes[track], signal)

    set_aside(a.default_folder)
    a.lua("play", lua_play(a.session_dir, a.name))
    owners = {}
    for seg in autosave_segments(a.default_folder, 24):
        start = audio.first_nonzero_frame([seg])
        if start is None:
            continue  # a file ended by an idle spell before the roll
        matches = [t for t, sig in signals.items() if audio.compare([seg], sig, start).mismatches == 0]
        check(len(matches) == 1, f"{seg.name} does not hold one track's signal")
        checks.check_holds_signal([seg], signals[matches[0]], f"{seg.name} (track {matches[0]})")
        owners.setdefault(matches[0], []).append(seg.name)
    check(sorted(owners) == sorted(signals) and all(len(v) == 1 for v in owners.values()),
          f"each track's signal should be in one file of its own; found {owners}")


def main():
    args = parse_args(__doc__)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)  # every run starts from nothing
    os.makedirs(work)
    procs = Processes(os.path.join(work, "logs"))
    run = Runner()
    try:
        for tool in ("ardour7-lua", "ardour7-export"):
            if shutil.which(tool) is None:
                run.step(f"{tool} is installed", check, False, f"{tool} not found: run ./scripts/setup.sh")
                return run.summary()

        for fmt in ("LV2", "VST3"):
            r = FormatRun(fmt, procs, work, args)
            first = f"1. {fmt}: export equals the input; auto-save holds it"
            second = f"2. {fmt}: changed state is used after a reload and saved again unchanged"
            if run.step(first, r.pass_through):
                run.step(second, r.changed_state)
            else:
                run.skip(second, f"'{first}' did not pass")

        for fmt in ("LV2", "VST3"):
            name = f"3. {fmt}: two instances in one folder each write their own track"
            run.step(name, two_instances, fmt, procs, work, args)

        for fmt in ("LV2", "VST3"):
            name = f"4. {fmt}: a learned note on the track's MIDI input saves a clip placed on the timeline"
            run.step(name, midi_trigger, fmt, procs, work, args)
        return run.summary()
    finally:
        procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
