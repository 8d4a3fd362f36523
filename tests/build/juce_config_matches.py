"""Our code must be compiled with exactly the configuration JUCE was, and JUCE only once.

Each of our objects sees the shared code's definitions (JUCE's juce_core.cpp), no more and no
fewer; test, benchmark and fuzz programs may add their own, never a JUCE one. JUCE's modules are
compiled in the shared code alone (the plug-in client files once per format); the end-to-end
hosting tools and the bare comparison app build JUCE their own way and are left out.
"""

import argparse
import collections
import os
import sys

import CompileCommands

PRODUCT_TARGETS = ("Retrograb_Standalone", "Retrograb_VST3", "Retrograb_LV2")
# JUCE's own program that writes the LV2 Turtle files at build time.
JUCE_TOOLS = ("juce_lv2_helper",)


def check(entries, source_dir, juce_dir):
    problems = []
    build_juce = [e for e in entries if e.file.startswith(juce_dir + "/")
                  and e.target() not in JUCE_TOOLS
                  and not any(t in e.directory for t in ("/tests/e2e", "/bench/bare"))]
    core = [e for e in build_juce if e.file.endswith("/juce_core/juce_core.cpp")]
    if len(core) != 1 or core[0].target() != "Retrograb":
        return ["juce_core.cpp is compiled %d times, in %s (once, in Retrograb, expected)"
                % (len(core), [e.target() for e in core])]
    reference = core[0].definitions

    per_file = collections.Counter(e.file for e in build_juce if "juce_audio_plugin_client_" not in e.file)
    for f, n in sorted(per_file.items()):
        if n != 1:
            problems.append("%s compiled %d times" % (os.path.relpath(f, juce_dir), n))
    for e in build_juce:
        if "juce_audio_plugin_client_" not in e.file and e.target() != "Retrograb":
            problems.append("%s compiled in %s, not in the shared code" % (os.path.relpath(e.file, juce_dir), e.target()))

    ours = 0
    for e in entries:
        if e.target() in PRODUCT_TARGETS + JUCE_TOOLS or e.file.startswith(juce_dir + "/"):
            continue
        rel = os.path.relpath(e.file, source_dir)
        if rel.startswith("source/") or (e.target().startswith("retrograb_") and e.target().endswith("_verify_interface_header_sets")):
            ours += 1
            if e.definitions != reference:
                problems.append("%s: %s added, %s missing" % (rel, sorted(e.definitions - reference), sorted(reference - e.definitions)))
        elif rel.split("/")[0] in ("tests", "bench", "fuzz") and not rel.startswith(("tests/e2e/", "bench/bare/")):
            ours += 1
            missing = reference - e.definitions
            juce_extra = [d for d in e.definitions - reference if d.startswith(("-DJUCE", "-DJucePlugin"))]
            if missing or juce_extra:
                problems.append("%s: JUCE definitions %s added, %s missing" % (rel, sorted(juce_extra), sorted(missing)))
    if ours == 0:
        problems.append("no object of ours found in the compile commands")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--juce-modules", required=True)
    a = parser.parse_args()
    problems = check(CompileCommands.load(a.compile_commands), os.path.realpath(a.source), os.path.realpath(a.juce_modules))
    return CompileCommands.report(problems)


if __name__ == "__main__":
    sys.exit(main())
