"""Reads the build's compile_commands.json: which object each entry makes and how."""

import json
import shlex


class Entry:
    def __init__(self, raw):
        self.file = raw["file"]
        self.directory = raw["directory"]
        self.args = shlex.split(raw["command"]) if "command" in raw else list(raw["arguments"])
        self.output = self.args[self.args.index("-o") + 1] if "-o" in self.args else ""
        self.definitions = {a for a in self.args if a.startswith("-D")}

    def target(self):
        """The CMake target whose object this is (the folder named <target>.dir)."""
        for part in self.output.split("/"):
            if part.endswith(".dir"):
                return part[: -len(".dir")]
        return ""


def load(path):
    with open(path) as f:
        return [Entry(raw) for raw in json.load(f)]


def report(problems):
    """Prints each problem found; the exit status a check returns."""
    for p in problems:
        print(p)
    return 1 if problems else 0
