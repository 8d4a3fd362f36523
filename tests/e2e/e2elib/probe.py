"""Drives retrograb_jack_probe: plays the test signal into JACK ports and
records what comes back, one request and one reply line at a time."""

import queue
import subprocess

from .procs import LineReader
from .runner import CheckFailed


def parse_fields(reply):
    """'ok start=5 frames=7' -> {'start': '5', 'frames': '7'}."""
    return dict(part.split("=", 1) for part in reply.split()[1:] if "=" in part)


class Probe:
    def __init__(self, procs, exe, name, env, argv_prefix=()):
        self.name = name
        self.proc = procs.start(f"probe-{name}", [*argv_prefix, exe, "run", name], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.reader = LineReader(self.proc.stdout)
        ready = self._next_line(15)
        if ready != f"ready {name}":
            raise CheckFailed(f"JACK probe did not start as '{name}': {ready!r}")

    def _next_line(self, timeout):
        try:
            line = self.reader.get(timeout)
        except queue.Empty:
            raise CheckFailed("JACK probe did not answer in time")
        if line is None:
            raise CheckFailed("JACK probe ended unexpectedly")
        return line

    def request(self, line, timeout=15):
        """Sends one command; returns the reply fields, raises CheckFailed on 'error ...'."""
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        reply = self._next_line(timeout)
        if not reply.startswith("ok"):
            raise CheckFailed(f"probe '{line}': {reply}")
        return reply

    def fields(self, line, timeout=15):
        return parse_fields(self.request(line, timeout))

    def port(self, direction, channel):
        """Full name of our port, e.g. port('out', 1) -> 'name:out_1'."""
        return f"{self.name}:{direction}_{channel}"

    @property
    def midi_out(self):
        return f"{self.name}:midi_out"

    def connections(self, port):
        reply = self.request(f"connections {port}")
        rest = reply[3:] if len(reply) > 3 else ""
        return [p for p in rest.split("\t") if p]

    def ports(self, pattern, direction="any"):
        """Audio ports matching the regular expression; direction 'in', 'out' or 'any'."""
        reply = self.request(f"ports {pattern} {direction}")
        rest = reply[3:] if len(reply) > 3 else ""
        return [p for p in rest.split("\t") if p]

    def connect(self, source, destination):
        self.request(f"connect {source} {destination}")

    def frame_time(self):
        """Frames the probe has processed so far (its own clock, see JackProbe.cpp)."""
        return int(self.fields("time")["frame"])

    def note(self, number, frame):
        """Sends a note-on (channel 1) at the probe frame, which must be ahead; returns once it is sent."""
        return int(self.fields(f"note {number} {frame}", 60)["frame"])

    def play(self, tones):
        """Starts the signal; returns (frame it starts at, length in frames)."""
        f = self.fields(f"play {tones}")
        return int(f["start"]), int(f["frames"])

    def wait_played(self, timeout):
        return int(self.fields(f"wait-played {timeout}", timeout + 5)["end"])

    def record(self, max_seconds):
        return int(self.fields(f"record {max_seconds}")["start"])

    def stop_recording(self, path):
        f = self.fields(f"stop {path}", 30)
        return int(f["start"]), int(f["frames"])

    def status(self):
        return parse_fields(self.request("status"))
