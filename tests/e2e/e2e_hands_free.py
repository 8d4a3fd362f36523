#!/usr/bin/env python3
"""End-to-end run of the hands-free triggers: the standalone app on a dummy
JACK server takes a mark and a 4-second Save Last as OSC messages sent with
oscsend while the known signal plays; the VST3 build in our own host takes a
learned MIDI note, and then a learned controller, for each at frames inside
blocks; the LV2 build in jalv takes learned notes from the probe's JACK MIDI
output, at known frames of the signal it plays.

A mark labelled over OSC lands in the auto-save file being written (its
cue point and label read with libsndfile), and after the app is closed and
started again the History view shows it as a flag with its label.

Clips are compared sample by sample with the signal, and their cue points
are read with libsndfile. Everything it starts ends with it; logs stay in --work.
"""

import glob
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from e2elib import audio, jucestate, wav  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.runner import check, note  # noqa: E402
from e2elib.session import RATE, main  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402
from e2elib.x11 import Image, close_window  # noqa: E402

TONES = 8
SAVE_SECONDS = 4
PERIOD = 512  # the dummy server's, see procs.start_jackd
LV2_URI = "https://orvane.example/plugins/retrograb"


def clips_in(home):
    return sorted(glob.glob(os.path.join(home, "Music", "Retrograb", "Clips", "*.wav")))


def written(path):
    """True once the clip's header covers the whole file (the writer closed it)."""
    try:
        return wav.is_complete(wav.parse(path))
    except (wav.WavError, OSError):
        return False


def cues_of(session, path):
    """[(index, position, sample offset)] as libsndfile reads them, and its frame count."""
    done = subprocess.run([session.args.cue_reader, path], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, f"libsndfile cannot read {os.path.basename(path)}: {done.stderr.strip()}")
    cues = [tuple(int(v) for v in line.split()[1:]) for line in done.stdout.splitlines() if line.startswith("cue ")]
    frames = [int(line.split()[1]) for line in done.stdout.splitlines() if line.startswith("frames ")]
    return cues, frames[0]


def labels_of(session, path):
    """{cue offset: label} of a WAV file's labelled cue points, as libsndfile reads them."""
    done = subprocess.run([session.args.cue_reader, path], capture_output=True, text=True, timeout=30)
    check(done.returncode == 0, f"libsndfile cannot read {os.path.basename(path)}: {done.stderr.strip()}")
    offsets = {int(f[1]): int(f[3]) for f in (line.split() for line in done.stdout.splitlines()) if f[0] == "cue"}
    return {offsets[int(line.split()[1])]: line.split(" ", 2)[2]
            for line in done.stdout.splitlines() if line.startswith("label ") and int(line.split()[1]) in offsets}


def flags_in(image, x0, y0, width, height, ink):
    """[(x, labelled)] of the mark flags a History view shows: a staff down the
    strip below the ruler with a pennant at its top, and whether label ink
    stands right of the pennant."""
    top = y0 + 16  # the ruler above the strip

    def inked(x, y):
        return max(abs(a - b) for a, b in zip(image.pixel(x, y), ink)) <= 40

    staffs = [x for x in range(x0, x0 + width - 12)
              if sum(1 for y in range(top + 12, y0 + height - 2) if inked(x, y)) >= (height - 30) * 0.9
              and inked(x + 3, top + 4) and not inked(x + 3, top + 10)]
    flags = []
    for i, x in enumerate(staffs):
        # Label ink right of the pennant, up to the next flag.
        end = min(staffs[i + 1] - 2 if i + 1 < len(staffs) else x + 60, x + 60, x0 + width)
        label = sum(1 for lx in range(x + 12, end) for ly in range(top + 1, top + 10) if inked(lx, ly))
        flags.append((x - x0, label >= 12))
    return flags


def signal_offset(info, ref, tones):
    """Where in the signal the clip starts: its first tone onset matched with
    each of the signal's, kept only where every sample then agrees."""
    segment = audio.wav_segment(info)
    s = segment.samples
    onset = next((i // 2 for i in range(2, len(s), 2)
                  if (s[i] or s[i + 1]) and not (s[i - 2] or s[i - 1])), None)
    check(onset is not None, "the clip holds no tone onset to align it by")
    starts = [0] + [audio.tone_bounds(RATE, k)[0] for k in range(tones)]
    found = []
    for start in starts:
        offset = start - onset
        if offset < 0:
            continue
        result = audio.compare([segment], ref, -offset)
        if result.mismatches == 0 and result.compared == segment.frames and result.stray == 0:
            found.append(offset)
    check(len(found) == 1, f"the clip matches the played signal at {len(found)} places: {found}")
    return found[0]


def oscsend(port, *message):
    """Sends one OSC message; returns the probe-frame window around its sending."""
    subprocess.run(["oscsend", "127.0.0.1", str(port), *message], check=True, timeout=10)


class HandsFreeRun:
    def __init__(self, session):
        self.s = session
        self.app = StandaloneApp(session)
        self.port = None

    def start(self):
        self.app.start()
        self.port = self.app.osc_port()
        note(f"OSC port {self.port}")

    def osc_mark_and_save(self):
        """A mark, then a 4 s save, sent while the signal plays: an exact 4 s
        clip of the signal ending where the save arrived, with one cue point
        where the mark arrived."""
        probe = self.s.probe
        play_start, _ = probe.play(TONES)
        time.sleep(3.3)

        mark_window = (probe.frame_time(), None)
        oscsend(self.port, "/retrograb/mark")
        mark_window = (mark_window[0], probe.frame_time())
        time.sleep(1.2)
        save_window = (probe.frame_time(), None)
        oscsend(self.port, "/retrograb/save", "i", str(SAVE_SECONDS))
        save_window = (save_window[0], probe.frame_time())
        note(f"signal from probe frame {play_start}; mark sent in {mark_window}, save in {save_window}")

        home = self.app.home
        check(wait_until(lambda: len(clips_in(home)) == 1 and written(clips_in(home)[0]), 10),
              f"{len(clips_in(home))} clips were written")
        path = clips_in(home)[0]
        info = wav.parse(path)
        note(info.describe())
        check(info.frames == SAVE_SECONDS * RATE and info.rate == RATE and info.channels == 2,
              f"the clip holds {info.frames} frames, not {SAVE_SECONDS} s at {RATE} Hz")

        offset = signal_offset(info, self.s.reference(TONES), TONES)
        clip_start = play_start + offset  # probe frame of the clip's first frame
        clip_end = clip_start + info.frames
        note(f"clip holds signal frames {offset}..{offset + info.frames}: probe frames {clip_start}..{clip_end}")
        check(save_window[0] - PERIOD <= clip_end <= save_window[1] + PERIOD,
              f"the clip ends at probe frame {clip_end}, not within a period of the save's arrival {save_window}")

        cues, frames = cues_of(self.s, path)
        note(f"libsndfile: {frames} frames, cues {cues}")
        check(frames == info.frames, f"libsndfile reads {frames} frames")
        check(len(cues) == 1, f"{len(cues)} cue points, expected the one mark")
        mark = clip_start + cues[0][2]
        check(cues[0][1] == cues[0][2], f"cue position {cues[0][1]} differs from its offset {cues[0][2]}")
        check(mark_window[0] - PERIOD <= mark <= mark_window[1] + PERIOD,
              f"the mark sits at probe frame {mark}, not within a period of its arrival {mark_window}")

        # Two more marks, one labelled, for the picture of the strip (the README shows it).
        for label in (None, "Chorus"):
            time.sleep(0.7)
            oscsend(self.port, "/retrograb/mark", *(("s", label) if label else ()))
        time.sleep(1.6)  # the record line moves on, leaving the newest label room
        self.app.screenshot("marks")
        self.s.probe.wait_played(TONES + 5)

    def keys(self):
        """A click on the strip gives the window the keys: M marks, and
        Ctrl+Shift+S saves the last minute (the prepared Save Last length),
        which holds every mark so far plus the new one."""
        d = self.s.display
        home = self.app.home
        before = clips_in(home)
        wx, wy, _, _ = d.geometry(self.app.window)
        d.click(wx + 4 + 700, wy + 30 + 60)
        time.sleep(0.5)
        d.run("xdotool", "key", "m")
        time.sleep(0.5)
        d.run("xdotool", "key", "ctrl+shift+s")
        check(wait_until(lambda: len(clips_in(home)) == len(before) + 1
                         and written([p for p in clips_in(home) if p not in before][0]), 10),
              "Ctrl+Shift+S wrote no clip")
        path = [p for p in clips_in(home) if p not in before][0]
        cues, frames = cues_of(self.s, path)
        note(f"{os.path.basename(path)}: {frames} frames, cues {cues}")
        check(frames <= 60 * RATE, f"{frames} frames: more than the prepared Save Last length of 60 s")
        check(len(cues) == 4, f"{len(cues)} cue points, expected the three sent marks and the key's")
        check(frames - cues[-1][2] < RATE, f"the key's mark sits {(frames - cues[-1][2]) / RATE:.2f} s before the save")


    def labelled_mark_after_restart(self):
        """A mark labelled "Take 3" over OSC lands in the auto-save file being
        written; closed and started again, the app's History view (H) shows
        it among the earlier marks, with labels on it and on "Chorus" alone."""
        probe = self.s.probe
        probe.play(TONES)
        try:
            self._labelled_mark_after_restart()
        finally:
            probe.wait_played(TONES + 5)  # the steps after play again

    def _labelled_mark_after_restart(self):
        time.sleep(2.0)
        oscsend(self.port, "/retrograb/mark", "s", "Take 3")
        sent = time.monotonic()
        time.sleep(2.5)  # past the header's next refresh
        close_window(self.s.env["DISPLAY"], self.app.window)
        closed = time.monotonic()
        check(self.app.proc.wait(25) == 0, "closing the window did not end the app cleanly")

        found = [(p, labels_of(self.s, p)) for p in audio.autosave_files(self.app.autosave)]
        holding = [(p, offset) for p, labels in found for offset, text in labels.items() if text == "Take 3"]
        check(len(holding) == 1, f"{len(holding)} auto-save files hold a cue labelled 'Take 3': {found}")
        path, offset = holding[0]
        info = wav.parse(path)
        before_end = (info.frames - offset) / RATE
        note(f"{os.path.basename(path)}: 'Take 3' at frame {offset} of {info.frames}, {before_end:.2f} s before the end")
        # The file ends when the app closed, a queue's worth (well under a second) early.
        check(abs(before_end - (closed - sent)) < 0.8, f"the mark sits {before_end:.2f} s before the file's end, "
              f"but was sent {closed - sent:.2f} s before the app closed")
        texts = sorted(text for _, labels in found for text in labels.values())
        check(texts == ["Chorus", "Take 3"], f"labelled cues {texts}: only 'Chorus' and 'Take 3' were given labels")

        self.app.launch()
        d = self.s.display
        wx, wy, _, _ = d.geometry(self.app.window)
        d.click(wx + 4 + 700, wy + 30 + 60)
        time.sleep(0.5)
        d.run("xdotool", "key", "h")
        width, height = dict(self.app.state)["uiW"], dict(self.app.state)["uiH"]
        white = (255, 255, 255)  # the "Cyan Night" theme's record line and marks

        def shown():
            image = Image(self.app.screenshot("history-after-restart"))
            flags = flags_in(image, 4, 30, width, height, white)
            return flags if sum(1 for _, labelled in flags if labelled) >= 2 else None

        flags = wait_until(shown, 15, 1.0)
        check(flags, "the History view shows no flags with labels after the restart")
        note(f"History flags (x, labelled): {flags}")
        check(sum(1 for _, labelled in flags if labelled) == 2, f"{flags}: only 'Chorus' and 'Take 3' have labels")
        check(len(flags) >= 5, f"{len(flags)} flags: the four earlier marks and 'Take 3' are in the files")


def vst3_midi_triggers(session, kind):
    """A learned trigger (a note, or a controller sent as its mapped
    parameter's change, as hosts send one to a VST3 plug-in) at an offset
    inside a block ends the clip exactly at that frame; another marks exactly
    its frame."""
    home = session.fresh_home(f"home-vst3-triggers-{kind}")
    done = subprocess.run([session.args.vst3_host, session.args.vst3, str(TONES), "triggers", kind],
                          env=session.env_with(HOME=home), capture_output=True, text=True, timeout=120)
    with open(session.procs.log_path(f"vst3-triggers-{kind}"), "w") as f:
        f.write(done.stdout + done.stderr)
    out = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    note(", ".join(f"{k} {v}" for k, v in out.items() if k in ("mark_frame", "save_frame", "mismatches")))
    check("error" not in out, f"host: {out.get('error')}")
    check(done.returncode == 0 and out.get("mismatches") == "0", "audio did not pass unchanged with MIDI in the blocks")

    clips = clips_in(home)
    check(len(clips) == 1, f"{len(clips)} clips were written, expected one")
    info = wav.parse(clips[0])
    save_frame, mark_frame = int(out["save_frame"]), int(out["mark_frame"])
    check(info.frames == 2 * 48000, f"the clip holds {info.frames} frames, not the 2 s the state asks for")

    # The host fed the signal from its frame 0, so the clip's frames are signal frames.
    ref = session.reference(TONES)
    first = save_frame - info.frames
    result = audio.compare([audio.wav_segment(info)], ref, -first)
    note(f"clip = signal frames {first}..{save_frame}: {result.describe()}")
    check(result.compared == info.frames and result.mismatches == 0,
          "the clip does not end exactly at the trigger's frame")

    cues, _ = cues_of(session, clips[0])
    check([c[2] for c in cues] == [mark_frame - first], f"cue offsets {cues}, expected one at {mark_frame - first}")


def lv2_state_dir(folder, properties):
    """A saved LV2 state for jalv -l: the plug-in's state tree, in JUCE's
    base64, under the key JUCE's LV2 wrapper reads it from."""
    os.makedirs(folder)
    tree = jucestate.write_value_tree("Retrograb", properties)
    with open(os.path.join(folder, "state.ttl"), "w") as f:
        f.write(f"""@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .

<>
\ta pset:Preset ;
\tlv2:appliesTo <{LV2_URI}> ;
\tstate:state [
\t\t<{LV2_URI}:StateString> "{jucestate.b64encode(tree)}"
\t] .
""")
    return folder


def lv2_midi_triggers(session):
    """The LV2 build in jalv, its MIDI input fed by the probe: learned notes
    sent at known frames of the signal give a 2 s clip ending exactly at the
    save note's frame, with a cue exactly at the mark note's."""
    check(session.args.lv2_uri == LV2_URI, f"the LV2 URI is {session.args.lv2_uri}, not {LV2_URI}")
    home = session.fresh_home("home-lv2-triggers")
    state = lv2_state_dir(session.path("lv2-triggers-state"),
                          [("saveLastSeconds", 2.0), ("midiSaveTrigger", (1 << 16) | (1 << 8) | 60),
                           ("midiMarkTrigger", (1 << 16) | (1 << 8) | 62)])
    client = "rglv2midi"
    env = session.env_with(HOME=home, LV2_PATH=os.path.dirname(session.args.lv2.rstrip("/")))
    # jalv's console reads commands from stdin and ends at end-of-file, so it gets a pipe that stays open.
    jalv = session.procs.start("jalv-triggers", ["jalv", "-x", "-n", client, "-l", state, LV2_URI],
                               env=env, stdin=subprocess.PIPE)
    probe = session.probe
    try:
        def audio_ports():
            check(jalv.poll() is None, f"jalv exited with code {jalv.returncode} (see logs/jalv-triggers.log)")
            ins, outs = probe.ports(f"^{client}:", "in"), probe.ports(f"^{client}:", "out")
            return sorted(ins) if len(ins) == 2 and len(outs) == 2 else None

        ins = wait_until(audio_ports, 30)
        check(ins, "jalv did not register the plug-in's audio ports")
        for c in (1, 2):
            probe.connect(probe.port("out", c), ins[c - 1])
        # The MIDI port is the plug-in's own "midi_in", beside the one that takes the host's transport.
        probe.connect(probe.midi_out, f"{client}:midi_in")

        start, _ = probe.play(TONES)
        mark = probe.note(62, start + RATE * 5 // 2 + 123)
        save = probe.note(60, start + RATE * 7 // 2 + 301)
        note(f"signal from probe frame {start}; mark note at {mark}, save note at {save}")

        check(wait_until(lambda: len(clips_in(home)) == 1 and written(clips_in(home)[0]), 10),
              f"{len(clips_in(home))} clips were written, expected one")
        info = wav.parse(clips_in(home)[0])
        check(info.frames == 2 * RATE, f"the clip holds {info.frames} frames, not the 2 s the state asks for")
        first = save - start - info.frames  # signal frame of the clip's first frame
        result = audio.compare([audio.wav_segment(info)], session.reference(TONES), -first)
        note(f"clip = signal frames {first}..{first + info.frames}: {result.describe()}")
        check(result.compared == info.frames and result.mismatches == 0,
              "the clip does not end exactly at the save note's frame")
        cues, _ = cues_of(session, clips_in(home)[0])
        check([c[2] for c in cues] == [mark - start - first],
              f"cue offsets {cues}, expected one at {mark - start - first}")
        probe.wait_played(TONES + 5)
    finally:
        session.procs.stop(jalv)


def body(session, run):
    if not session.start_with_audio(run):
        return

    hands = HandsFreeRun(session)
    started = "1. standalone starts; its OSC socket is bound to 127.0.0.1 only"
    saved = "2. OSC mark and 4 s save: exact clip, one cue at the mark"
    run.run_steps([
        (started, hands.start, None),
        (saved, hands.osc_mark_and_save, started),
        ("3. keys: M marks, Ctrl+Shift+S saves the last minute with every mark", hands.keys, saved),
        ("4. OSC mark labelled 'Take 3': in its auto-save file, and in History after a restart",
         hands.labelled_mark_after_restart, started),
    ])
    if hands.app.proc is not None and hands.app.proc.poll() is None:
        session.procs.stop(hands.app.proc)

    for n, (kind, what) in enumerate((("note", "notes"), ("cc", "controllers")), start=5):
        run.step(f"{n}. VST3 in own host: learned {what} save and mark at their frames", vst3_midi_triggers, session, kind)
    run.step("7. LV2 in jalv: learned notes from JACK MIDI save and mark at their frames", lv2_midi_triggers, session)


if __name__ == "__main__":
    sys.exit(main(__doc__, body))
