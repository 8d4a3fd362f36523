#!/usr/bin/env python3
"""CPU and wake-ups of the standalone app with its window shown and hidden,
against a bare JUCE standalone plug-in and a bare JUCE window, each shown and
hidden, all in one run on a dummy JACK server (48 kHz / 512) with audio
flowing into both standalones.

Hidden means unmapped (xdotool windowunmap), which is what a window manager
does to a minimised window; each program is measured shown, hidden and shown
again (mapped back), which must cost what it did at first. Every figure is
the median of three consecutive windows of --seconds (10 by default) after
2 s to settle: CPU as a share of one core, and wake-ups per second as
voluntary context switches (a thread going to sleep and being woken again),
for the process and per thread.

The app runs beside a bare standalone, and both are measured over the same
seconds: on a shared machine the cost of a wake-up drifts by a factor of two
within minutes, and measured one after the other the two could land on
different sides of such a drift.

The bare standalone is bench/bare (target retrograb_bare_Standalone, built
here on demand): JUCE's standalone wrapper on the same JACK device as the app,
passing stereo audio through, with an editor of the same size that paints one
flat colour and has no timer. It is the floor JUCE itself costs with audio
running; the goals are the app hidden within 0.5 points of a core of it
hidden, and the app shown within 1.0 point of it shown (the strip drawing
only what changed). The same bare standalone moving one line at the app's
frame rate (repainting only where the line was and is) is measured beside
a still one: what JUCE itself costs to move anything on the strip, the
floor under the shown goal.
The bare window is tests/e2e/tools/RepaintBaseline.cpp at 1 fps, of the same
size and without audio: JUCE's GUI floor plus one tiny repaint a second.
JUCE's standalone wrapper always opens the editor, so there is no run of the
app without one.

    python3 bench/standalone_hidden.py --build build [--app BINARY] [--before OLD_BINARY]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from e2elib import jucestate  # noqa: E402
from e2elib.procs import wait_until  # noqa: E402
from e2elib.session import RATE, Session, args_for_build  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402
from procstat import threads  # noqa: E402

BARE_TARGET = "retrograb_bare_Standalone"
BARE_NAME = "RetrograbBare"  # product name: JACK client, window title and settings file
GOAL_POINTS = 0.5
SHOWN_GOAL_POINTS = 1.0
FPS = 30  # the app's default frame rate
BARE_FLAT = "bare JUCE standalone beside a moving line"
BARE_LINE = f"bare JUCE standalone moving a line at {FPS} fps"


def one_window(pids, seconds):
    """{pid: {thread name: (cpu %, wake-ups/s)}} over the same seconds for every
    pid, threads of one name summed."""
    a, t0 = {pid: threads(pid) for pid in pids}, time.monotonic()
    time.sleep(seconds)
    b, t1 = {pid: threads(pid) for pid in pids}, time.monotonic()
    span = t1 - t0
    out = {}
    for pid in pids:
        per = out.setdefault(pid, {})
        for tid, (name, cpu, vol) in b[pid].items():
            cpu0, vol0 = (a[pid][tid][1], a[pid][tid][2]) if tid in a[pid] else (0.0, 0)
            c, w = per.get(name, (0.0, 0.0))
            per[name] = (c + 100.0 * (cpu - cpu0) / span, w + (vol - vol0) / span)
    return out


def measure(pids, seconds, windows=3):
    """For each pid, medians over `windows` consecutive windows shared by all pids:
    {pid: (cpu %, wake-ups/s, {thread: (cpu %, wake-ups/s)})}."""
    time.sleep(2.0)
    runs = [one_window(pids, seconds) for _ in range(windows)]
    results = {}
    for pid in pids:
        samples = [run[pid] for run in runs]
        names = sorted(set().union(*samples))
        per = {n: (statistics.median(s.get(n, (0.0, 0.0))[0] for s in samples),
                   statistics.median(s.get(n, (0.0, 0.0))[1] for s in samples)) for n in names}
        total_cpu = statistics.median(sum(v[0] for v in s.values()) for s in samples)
        total_wake = statistics.median(sum(v[1] for v in s.values()) for s in samples)
        results[pid] = (total_cpu, total_wake, per)
    return results


def report(label, result):
    cpu, wake, per = result
    print(f"{label}: {cpu:.2f} % of one core, {wake:.0f} wake-ups/s")
    for name, (c, w) in sorted(per.items(), key=lambda kv: (-kv[1][0], -kv[1][1])):
        if c > 0.0 or w > 0.0:
            print(f"    {name:<18} {c:6.2f} %  {w:7.1f} /s")
    sys.stdout.flush()


def xdotool(session, *args):
    session.display.run("xdotool", *args)


def shown_and_hidden(session, programs, seconds, results):
    """Measures programs [(label, pid, window)] shown, hidden and shown again,
    all of them over the same seconds, so that the machine's load at the time
    falls on each alike."""
    def each(state):
        measured = measure([pid for _, pid, _ in programs], seconds)
        for label, pid, _ in programs:
            results[(label, state)] = measured[pid]
            report(f"{label}, {state}", measured[pid])

    each("shown")
    for _, _, window in programs:
        xdotool(session, "windowunmap", "--sync", str(window))
    each("hidden")
    for _, _, window in programs:
        xdotool(session, "windowmap", "--sync", str(window))
    each("shown again")


def build_bare_standalone(build):
    """Builds the bare standalone (left out of the normal build) and returns its path."""
    t0 = time.monotonic()
    # Configured again first: a build folder made before bench/bare existed has no such target.
    subprocess.run(["cmake", build], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", BARE_TARGET, "--parallel", str(os.cpu_count() or 1)],
                   check=True, stdout=subprocess.DEVNULL)
    print(f"{BARE_TARGET} built or up to date in {time.monotonic() - t0:.0f} s")
    config = "Release"
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_BUILD_TYPE:") and line.strip().split("=", 1)[1]:
                config = line.strip().split("=", 1)[1]
    binary = os.path.join(build, "bench", "bare", "retrograb_bare_artefacts", config, "Standalone", BARE_NAME)
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"no bare standalone at {binary}")
    return binary


def bare_windows(session):
    out = session.display.run("xdotool", "search", "--onlyvisible", "--name", f"^{BARE_NAME}$", check=False)
    return {int(w) for w in out.split()}


def launch_bare_standalone(session, binary, home_name, line_fps=None, client=BARE_NAME):
    """Starts a bare standalone on the probe's JACK device, as the app's settings
    file does for the app, and waits for its connections and its window. A
    second one beside the first gets its JACK client name from JACK: the
    product name with "-01"."""
    home = session.fresh_home(home_name)
    settings = os.path.join(home, ".config", f"{BARE_NAME}.settings")
    os.makedirs(os.path.dirname(settings))
    probe = session.probe
    jucestate.write_settings(settings, {
        "audioSetup": jucestate.device_setup("JACK", probe.name, probe.name, RATE),
        "shouldMuteInput": "0",
    })
    windows_before = bare_windows(session)
    env = session.env_with(HOME=home, **({"RETROGRAB_BARE_LINE_FPS": str(line_fps)} if line_fps else {}))
    proc = session.procs.start("bare-standalone" + (f"-line-{line_fps}" if line_fps else ""), [binary], env=env)

    def connected():
        if proc.poll() is not None:
            raise RuntimeError(f"the bare standalone exited with code {proc.returncode}")
        return all(f"{client}:in_{c}" in probe.connections(probe.port("out", c))
                   and f"{client}:out_{c}" in probe.connections(probe.port("in", c)) for c in (1, 2))

    if not wait_until(connected, 30):
        raise RuntimeError("the bare standalone's JACK ports were not connected to the probe")
    window = wait_until(lambda: next(iter(bare_windows(session) - windows_before), None), 20, 0.2)
    if window is None:
        raise RuntimeError(f"no new window titled \"{BARE_NAME}\" appeared")
    return proc, window


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--app", default=None, help="the standalone binary (default: the build's)")
    p.add_argument("--before", default=None, help="an earlier standalone binary, measured the same way first")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--work", default=None)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    bare_binary = build_bare_standalone(build)
    session = Session(args_for_build(build, a.work or os.path.join(build, "bench-hidden")))
    results = {}
    try:
        session.start_display()
        session.start_jack()

        apps = ([("app before", os.path.abspath(a.before))] if a.before else []) + \
            [("app", os.path.abspath(a.app) if a.app else session.args.standalone)]
        # One signal for all runs with audio (each app beside a bare standalone,
        # then the bare standalone beside its moving line): at most nine windows
        # and the settling of each per run.
        session.probe.play((len(apps) + 2) * int(10 * a.seconds + 20) + 20)
        app = StandaloneApp(session)
        app.state = [(k, {"duration": 30.0, "uiW": 1600, "uiH": 120, "visualMode": 1, "fps": FPS, "theme": 0}.get(k, v))
                     for k, v in app.state]
        # Each app runs beside its own bare standalone, both measured over the same seconds.
        bare_label = {label: "bare JUCE standalone" + (f" beside {label}" if len(apps) > 1 else "") for label, _ in apps}
        for label, binary in apps:
            session.args.standalone = binary  # read at launch
            app.write_settings()
            app.launch()
            proc, window = launch_bare_standalone(session, bare_binary, "home-bare-beside-" + label.replace(" ", "-"))
            shown_and_hidden(session, [(label, app.proc.pid, app.window), (bare_label[label], proc.pid, window)],
                             a.seconds, results)
            session.procs.stop(proc)
            session.procs.stop(app.proc)

        # What moving anything at all costs JUCE: the bare standalone beside one
        # that moves a line at the app's frame rate, over the same seconds.
        flat, _ = launch_bare_standalone(session, bare_binary, "home-bare-flat")
        line, _ = launch_bare_standalone(session, bare_binary, "home-bare-line", line_fps=FPS,
                                                    client=f"{BARE_NAME}-01")
        # Shown only: unlike the app, the line does not stop while its window is hidden.
        measured = measure([flat.pid, line.pid], a.seconds)
        for label, pid in ((BARE_FLAT, flat.pid), (BARE_LINE, line.pid)):
            results[(label, "shown")] = measured[pid]
            report(f"{label}, shown", measured[pid])
        session.procs.stop(line)
        session.procs.stop(flat)

        proc = session.procs.start("bare", [session.args.repaint_baseline, "--fps", "1", "--bounds", "100,100,1600,120"],
                                   env=session.display.env)
        window = session.display.find_window("^Retrograb repaint baseline$")
        if window is None:
            raise RuntimeError("the bare window did not appear")
        shown_and_hidden(session, [("bare JUCE window", proc.pid, window)], a.seconds, results)
        session.procs.stop(proc)

        for label, _ in apps:
            shown, hidden = results[(label, "shown")], results[(label, "hidden")]
            floors = [("bare standalone", results[(bare_label[label], "hidden")]),
                      ("bare window", results[("bare JUCE window", "hidden")])]
            print(f"{label}: hidden / shown CPU {hidden[0] / shown[0]:.2f}x, wake-ups {hidden[1] / shown[1]:.2f}x")
            for floor_label, floor in floors:
                print(f"    hidden minus {floor_label} hidden: {hidden[0] - floor[0]:+.2f} points of a core, "
                      f"{hidden[1] - floor[1]:+.0f} wake-ups/s")
        bare = bare_label["app"]
        floor = results[(BARE_LINE, "shown")][0] - results[(BARE_FLAT, "shown")][0]
        print(f"floor: a line moved at {FPS} fps minus the bare standalone beside it, shown = {floor:+.2f} points of a core")
        for state in ("shown", "shown again"):
            gap = results[("app", state)][0] - results[(bare, state)][0]
            print(f"goal: app {state} minus bare standalone {state} = {gap:+.2f} points of a core "
                  f"(goal <= {SHOWN_GOAL_POINTS}): {'met' if gap <= SHOWN_GOAL_POINTS else 'not met'}")
        gap = results[("app", "hidden")][0] - results[(bare, "hidden")][0]
        print(f"goal: app hidden minus bare standalone hidden = {gap:+.2f} points of a core "
              f"(goal <= {GOAL_POINTS}): {'met' if gap <= GOAL_POINTS else 'not met'}")
        if a.before:
            old, new = results[("app before", "hidden")], results[("app", "hidden")]
            print(f"hidden, app / app before: CPU {new[0] / old[0]:.2f}x, wake-ups {new[1] / old[1]:.2f}x")
            old, new = results[("app before", "shown")], results[("app", "shown")]
            print(f"shown, app / app before: CPU {new[0] / old[0]:.2f}x, wake-ups {new[1] / old[1]:.2f}x")
    finally:
        session.procs.stop_all()


if __name__ == "__main__":
    main()
