#!/usr/bin/env python3
"""CPU time and wake-ups of a running process's threads, read from /proc.

threads(pid) gives {tid: (name, cpu seconds, voluntary switches)}; the
process's first thread is called "main", apart from JACK's client thread,
which carries the same name as the process. cpu_by_name sums threads of one
name; process_cpu_seconds is the whole process, threads that ended included.

    python3 bench/procstat.py --self-test
"""

import os
import sys

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _stat_fields(text):
    """(name, fields after the name) of a stat line; the name may hold spaces and parentheses."""
    return text[text.index("(") + 1:text.rindex(")")], text[text.rindex(")") + 1:].split()


def _cpu(fields):
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def process_cpu_seconds(pid, proc="/proc"):
    with open(f"{proc}/{pid}/stat") as f:
        return _cpu(_stat_fields(f.read())[1])


def threads(pid, proc="/proc"):
    """{tid: (name, cpu seconds, voluntary switches)}; a thread that ends while
    it is read is left out."""
    out = {}
    for tid in os.listdir(f"{proc}/{pid}/task"):
        try:
            with open(f"{proc}/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"{proc}/{pid}/task/{tid}/status") as f:
                status = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        name, fields = _stat_fields(stat)
        if int(tid) == pid:
            name = "main"
        switches = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("voluntary_ctxt_switches"))
        out[int(tid)] = (name, _cpu(fields), switches)
    return out


def cpu_by_name(snapshot):
    """{name: cpu seconds} of a threads() snapshot, threads of one name summed."""
    out = {}
    for name, cpu, _ in snapshot.values():
        out[name] = out.get(name, 0.0) + cpu
    return out


def _self_test():
    import tempfile
    import threading
    import time

    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    pid = os.getpid()
    name = "busy) (x y"  # parentheses and spaces, as a thread may name itself
    ready, go, done = threading.Event(), threading.Event(), threading.Event()
    tids = {}

    def busy():
        tids["busy"] = threading.get_native_id()
        with open(f"/proc/self/task/{tids['busy']}/comm", "w") as f:
            f.write(name)
        ready.set()
        go.wait()
        end = time.thread_time() + 0.3
        while time.thread_time() < end:
            pass
        done.wait()

    def sleeper():
        tids["sleeper"] = threading.get_native_id()
        go.wait()
        for _ in range(20):
            time.sleep(0.005)
        done.wait()

    workers = [threading.Thread(target=busy), threading.Thread(target=sleeper)]
    for w in workers:
        w.start()
    ready.wait()
    before, process_before = threads(pid), process_cpu_seconds(pid)
    go.set()
    time.sleep(0.6)
    after, process_after = threads(pid), process_cpu_seconds(pid)
    done.set()
    for w in workers:
        w.join()

    busy_tid, sleeper_tid = tids["busy"], tids["sleeper"]
    check(after.get(pid, ("",))[0] == "main", f"the first thread is called main: {after.get(pid)}")
    check(after.get(busy_tid, ("",))[0] == name, f"a name with parentheses and spaces reads whole: {after.get(busy_tid)}")
    grown = after[busy_tid][1] - before[busy_tid][1]
    check(grown >= 0.2, f"the busy thread's CPU grew by its 0.3 s of work: {grown:.2f} s")
    woken = after[sleeper_tid][2] - before[sleeper_tid][2]
    check(woken >= 15, f"the sleeping thread's 20 sleeps are counted as wake-ups: {woken}")
    check(after[sleeper_tid][1] - before[sleeper_tid][1] < 0.1, "the sleeping thread used next to no CPU")
    check(process_after - process_before >= grown - 0.02,
          f"the process's CPU holds the busy thread's: {process_after - process_before:.2f} s")
    summed = cpu_by_name({1: ("a", 1.0, 0), 2: ("b", 0.5, 0), 3: ("a", 0.25, 0)})
    check(summed == {"a": 1.25, "b": 0.5}, f"threads of one name are summed: {summed}")

    # A thread that ends between the listing and the read is left out.
    with tempfile.TemporaryDirectory() as root:
        for tid in (4242, 4243):
            os.makedirs(f"{root}/4242/task/{tid}")
        line = "4242 (app) S " + " ".join(["0"] * 10) + " 300 200 " + " ".join(["0"] * 30)
        with open(f"{root}/4242/task/4242/stat", "w") as f:
            f.write(line)
        with open(f"{root}/4242/task/4242/status", "w") as f:
            f.write("Name:\tapp\nvoluntary_ctxt_switches:\t7\nnonvoluntary_ctxt_switches:\t1\n")
        try:
            seen = threads(4242, proc=root)
        except OSError as e:
            seen = e
        check(seen == {4242: ("main", 500 / CLOCK_TICKS, 7)}, f"a thread gone while read is left out: {seen}")

    print("self-test " + ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(_self_test())
    print(__doc__.strip())
    sys.exit(2)
