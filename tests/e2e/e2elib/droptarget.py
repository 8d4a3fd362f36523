"""The drop-target window: start it, find it, and collect the paths it
reports on stdout."""

import subprocess

from .procs import LineReader
from .runner import CheckFailed

TITLE = "Retrograb drop target"


class DropTarget:
    def __init__(self, procs, exe, display, bounds=(700, 400, 400, 300), name="drop-target"):
        x, y, w, h = bounds
        self.proc = procs.start(name, [exe, "--bounds", f"{x},{y},{w},{h}"], env=display.env,
                                stdout=subprocess.PIPE)
        self.reader = LineReader(self.proc.stdout)
        self.window = display.find_window(f"^{TITLE}$")
        if self.window is None:
            raise CheckFailed("the drop-target window did not appear")
        self.bounds = display.geometry(self.window)

    def centre(self):
        x, y, w, h = self.bounds
        return x + w // 2, y + h // 2

    def collect(self, first_timeout=5.0, settle=1.5):
        """Paths dropped since the last call: waits up to first_timeout for the
        first one, then settle seconds for any more."""
        return self.reader.collect(first_timeout, settle)
