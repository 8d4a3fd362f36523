#!/usr/bin/env python3
"""Makes the speech and music corpus the FLAC benchmark measures sizes on,
from Debian packages only: espeak-ng speech, and a fluidsynth rendering
(fluid-soundfont-gm) of a MIDI piece this script composes. Both come out as
48 kHz stereo 24-bit WAV, the auto-save's usual format.

    bench/make_flac_corpus.py OUT_DIR    -> OUT_DIR/speech.wav, OUT_DIR/music.wav
"""

import os
import random
import struct
import subprocess
import sys
import tempfile

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

TEXT = (
    "Good evening, and welcome to the late programme. Tonight we talk about old radios, "
    "the valves that warm up before the first voice comes through, and the people who "
    "still repair them in small workshops across the country. Our first guest has kept "
    "a shop open for forty years. She says the secret is patience, a steady hand, and a "
    "drawer full of parts that nobody else wanted. Later in the hour we take your calls. "
    "If you have a radio that has been silent for too long, tell us about it. "
    "Now, the weather: clouds in the north, a little rain by midnight, clearing tomorrow."
)


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def compose_midi(path, seconds=40, seed=7):
    """A small band: piano chords, a melody, a bass line and drums, at 100 bpm."""
    rng = random.Random(seed)
    ticks = 480
    beat_ticks = ticks
    events = []  # (tick, bytes)

    def note(tick, length, channel, pitch, velocity):
        events.append((tick, bytes([0x90 | channel, pitch, velocity])))
        events.append((tick + length, bytes([0x80 | channel, pitch, 0])))

    for channel, program in ((0, 0), (1, 73), (2, 33)):  # piano, flute, bass
        events.append((0, bytes([0xC0 | channel, program])))
    progression = [(60, 64, 67), (57, 60, 64), (53, 57, 60), (55, 59, 62)]
    beats = int(seconds * 100 / 60)
    for bar in range(beats // 4):
        chord = progression[bar % len(progression)]
        start = bar * 4 * beat_ticks
        for pitch in chord:
            note(start, 4 * beat_ticks - 20, 0, pitch, 70)
        note(start, 2 * beat_ticks, 2, chord[0] - 24, 90)
        note(start + 2 * beat_ticks, 2 * beat_ticks, 2, chord[2] - 24, 85)
        for eighth in range(8):
            if rng.random() < 0.7:
                pitch = rng.choice(chord) + 12 + rng.choice((0, 2, -1))
                note(start + eighth * beat_ticks // 2, beat_ticks // 2 - 10, 1, pitch, rng.randint(60, 95))
        for b in range(4):
            t = start + b * beat_ticks
            note(t, 60, 9, 36 if b % 2 == 0 else 38, 100)  # kick, snare
            note(t, 60, 9, 42, 60)
            note(t + beat_ticks // 2, 60, 9, 42, 50)  # hi-hat

    events.sort(key=lambda e: (e[0], e[1][0] & 0xF0 == 0x90))
    track = bytearray(b"\x00\xff\x51\x03" + (600000).to_bytes(3, "big"))  # 100 bpm
    last = 0
    for tick, data in events:
        track += variable_length(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        speech = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", speech, TEXT], check=True)
        # Mono speech in a small room: the reverb makes the two channels differ.
        subprocess.run(["sox", speech, "-r", "48000", "-b", "24", os.path.join(out, "speech.wav"),
                        "channels", "2", "gain", "-3", "reverb", "30", "50", "60", "100"], check=True)

        midi = os.path.join(tmp, "piece.mid")
        compose_midi(midi)
        music = os.path.join(tmp, "music.wav")
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", "48000", "-O", "s24", "-T", "wav",
                        "-F", music, SOUNDFONT, midi], check=True)
        subprocess.run(["sox", music, "-r", "48000", "-b", "24", "-c", "2", os.path.join(out, "music.wav")], check=True)
    for name in ("speech.wav", "music.wav"):
        path = os.path.join(out, name)
        print(f"{path}: {os.path.getsize(path)} bytes")


if __name__ == "__main__":
    main()
