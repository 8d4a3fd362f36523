#!/usr/bin/env python3
"""The windows change the capture only through the engine's commands: no file
under source/editor stores into an engine field (an assignment, store,
exchange, fetch or increment after "engine."). The pattern is first tried on
lines of each kind, so a pattern that matches nothing cannot pass."""

import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
STORE = re.compile(r"\bengine\.[A-Za-z_][\w.]*\s*(=(?!=)|\.(store|exchange|fetch_\w+|compare_exchange_\w+)\s*\(|\+\+|--|[-+*/|&]=)"
                   r"|(\+\+|--)\s*[\w.>-]*\bengine\.")

STORES = [
    "processorRef.engine.previewPos = -1;",
    "p.engine.settings.muteOutput.store (true);",
    "processor.engine.previewEnd.exchange (stopAt);",
    "++processorRef.engine.settings.inputMode;",
    "processorRef.engine.paused++;",
    "p.engine.settings.duration += 1.0;",
]
READS = [
    "const auto wc = p.engine.writeCounter.load();",
    "if (processor.engine.previewPos.load() == -1)",
    "processorRef.engine.stopPreview();",
    "processorRef.engine.startPreview (start, end);",
    "addCommandToggle (menu, \"Mute Output\", p.engine.settings.muteOutput, [this] (bool v) { processorRef.engine.setMuteOutput (v); });",
    "return processorRef.engine.ringGeneration.load() == generation;",
]


def main():
    wrong = [s for s in STORES if not STORE.search(s)] + [s for s in READS if STORE.search(s)]
    if wrong:
        print("the pattern misjudges:", *wrong, sep="\n  ")
        return 2

    found = []
    for folder, _, names in os.walk(os.path.join(ROOT, "source", "editor")):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if STORE.search(line.split("//")[0]):
                        found.append(f"{os.path.relpath(path, ROOT)}:{number}: {line.strip()}")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
