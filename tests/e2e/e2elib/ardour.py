"""Ardour's headless tools run with a private HOME and plug-in paths: the Lua
scripts that build, roll and play MIDI into sessions, and Retrograb's state
as each format saves it in a session (LV2's state.ttl, VST3's chunk), read
and edited in place."""

import base64
import os
import re
import shutil
import signal
import struct
import subprocess
import xml.etree.ElementTree as ET

from . import jucestate, wav
from .runner import CheckFailed, check, note
from .session import RATE

LUA_TIMEOUT = 90
EXPORT_TIMEOUT = 20  # an export of these sessions takes about 3 s
EXPORT_ATTEMPTS = 3
LIB = "/usr/lib/ardour7"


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

    def retrograb_processor(self, kind):
        """The one Retrograb processor of type kind ('lv2', 'vst3') in the saved session."""
        root = ET.parse(self.session_file).getroot()
        procs = [p for p in root.iter("Processor") if p.get("type") == kind and p.get("name") == "Retrograb"]
        check(len(procs) == 1, f"the session holds {len(procs)} {kind.upper()} Retrograb processors, expected 1")
        return procs[0]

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


def forget_peaks(session_dir):
    """The peaks of the silent take are stale; Ardour rebuilds them from the new files."""
    shutil.rmtree(os.path.join(session_dir, "peaks"), ignore_errors=True)
    os.makedirs(os.path.join(session_dir, "peaks"))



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
        proc = self.ardour.retrograb_processor("lv2")
        state_dir = proc.find("lv2").get("state-dir")
        check(state_dir, "the LV2 processor names no state folder")
        return os.path.join(self.ardour.session_dir, "plugins", proc.get("id"), state_dir, "state.ttl")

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
        chunk = self.ardour.retrograb_processor("vst3").find("vst3/chunk")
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
