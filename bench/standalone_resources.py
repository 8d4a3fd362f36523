#!/usr/bin/env python3
"""Memory and CPU of the running standalone app on a dummy JACK server.

Memory: resident size with a 15-minute loop at 48 kHz, against what the
capture itself must hold (ring + overview + the recorder's 8 MiB queue).
CPU: the whole process while it shows a running capture at 30 fps (and at
1 fps, nearly without drawing), over --seconds, as a share of one core, per
thread, against baselines in the same run: a bare JUCE window of the same
size repainted at the same rate, and the same window idle. The floor line is
the least the app can cost: the bare window showing one cached picture plus
the app's threads that a bare window does not have (audio, disk).

    python3 bench/standalone_resources.py --build build
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from e2elib.session import RATE, Session, args_for_build  # noqa: E402
from e2elib.standalone import StandaloneApp  # noqa: E402
from procstat import cpu_by_name, process_cpu_seconds, threads  # noqa: E402


def set_state(app, **values):
    app.state = [(k, values.get(k, v)) for k, v in app.state]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def measure_cpu(pid, seconds, per_thread=False):
    """The process's CPU over seconds as a % of one core, after 2 s to settle,
    with the threads' shares when asked (largest first)."""
    time.sleep(2.0)
    c0, t0, threads0 = process_cpu_seconds(pid), time.monotonic(), cpu_by_name(threads(pid)) if per_thread else {}
    time.sleep(seconds)
    c1, t1, threads1 = process_cpu_seconds(pid), time.monotonic(), cpu_by_name(threads(pid)) if per_thread else {}
    shares = sorted(((100.0 * (threads1[n] - threads0.get(n, 0.0)) / (t1 - t0), n) for n in threads1), reverse=True)
    return 100.0 * (c1 - c0) / (t1 - t0), [(n, v) for v, n in shares if v > 0]


def run_app(app, **state):
    set_state(app, **state)
    app.write_settings()
    app.launch()
    return app


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--work", default=None)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    session = Session(args_for_build(build, a.work or os.path.join(build, "bench-standalone")))
    try:
        session.start_display()
        session.start_jack()

        # Memory, 15-minute loop.
        loop = 900.0
        app = StandaloneApp(session)
        run_app(app, duration=loop, uiW=1600, uiH=120, visualMode=1, fps=30, theme=0)
        session.probe.play(3)
        time.sleep(5.0)
        rss = status_kb(app.proc.pid, "VmRSS") / 1024.0
        hwm = status_kb(app.proc.pid, "VmHWM") / 1024.0
        # JACK maps its server's shared segment into every client: it shows in
        # the resident size but is the server's memory, not the app's.
        shared = status_kb(app.proc.pid, "RssShmem") / 1024.0
        own = rss - shared
        frames = int(RATE * loop)
        ring = frames * 2 * 4 / 2**20
        overview = (frames // 256 + 2) * 16 / 2**20
        queue = 2 * 1048576 * 4 / 2**20
        capture = ring + overview + queue
        print(f"memory, {loop:.0f} s loop at {RATE} Hz: resident {rss:.1f} MiB (peak {hwm:.1f} MiB), of which "
              f"{shared:.1f} MiB JACK's shared segment and {own:.1f} MiB the app's own; "
              f"ring {ring:.1f} + overview {overview:.1f} + queue {queue:.1f} = {capture:.1f} MiB; "
              f"the app's own memory beyond that {own - capture:.1f} MiB ({(own - capture) * 1.048576:.1f} MB), "
              f"resident beyond it {rss - capture:.1f} MiB")
        session.procs.stop(app.proc)

        # CPU, default 30-second loop with audio flowing: at 30 fps, and at
        # 1 fps, which leaves the audio, disk and wrapper threads with next to
        # no drawing.
        session.probe.play(int(3 * a.seconds) + 30)
        app_cpu = {}
        for fps in (30, 1):
            run_app(app, duration=30.0, uiW=1600, uiH=120, visualMode=1, fps=fps, theme=0)
            app_cpu[fps] = measure_cpu(app.proc.pid, a.seconds, per_thread=True)
            print(f"cpu, 30 s loop at {fps} fps, 1600 x 120, {a.seconds:.0f} s: {app_cpu[fps][0]:.2f} % of one core")
            print("  by thread: " + ", ".join(f"{n} {v:.2f} %" for n, v in app_cpu[fps][1]))
            session.procs.stop(app.proc)

        # Baselines in the same run: a bare JUCE window of the same size
        # repainted whole at the same rate, filled, then showing one cached
        # picture; and the same window idle (1 fps), which costs what the
        # windowing layer's own timers cost.
        bare = {}
        for label, fps, extra in (("fill only", 30, []), ("one cached RGB picture", 30, ["--image"]), ("idle, 1 fps", 1, [])):
            proc = session.procs.start("repaint-baseline", [session.args.repaint_baseline, "--fps", str(fps),
                                                             "--bounds", "100,100,1600,120"] + extra,
                                       env=session.display.env)
            if session.display.find_window("^Retrograb repaint baseline$") is None:
                raise RuntimeError("the baseline window did not appear")
            bare[label] = measure_cpu(proc.pid, a.seconds)[0]
            print(f"baseline, bare JUCE window 1600 x 120, {label}: {bare[label]:.2f} % of one core")
            session.procs.stop(proc)

        # The least the app can cost: a bare window showing a cached picture at
        # 30 fps (its main and timer threads), plus the threads only the app
        # has (JACK's client thread, the disk writer), as they ran at 30 fps.
        own_threads = sum(v for n, v in app_cpu[30][1] if n not in ("main", "JUCE Timer"))
        floor = bare["one cached RGB picture"] + own_threads
        print(f"floor, cached picture + the app's audio and disk threads ({own_threads:.2f} %): {floor:.2f} % of one core; "
              f"the app at 30 fps is {app_cpu[30][0] - floor:+.2f} % above it")
    finally:
        session.procs.stop_all()


if __name__ == "__main__":
    main()
