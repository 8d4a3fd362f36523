#!/usr/bin/env python3
"""The built standalone app asked `--help`, `--version` and an unknown
option from a terminal: it answers, exits with the right status and opens
nothing. Run without a display, with an X socket of our own named in DISPLAY
that must never be connected to, no JACK server to reach, and an empty HOME
that must stay empty (no settings file, no auto-save folder)."""

import argparse
import os
import select
import shutil
import socket
import subprocess
import sys

TIMEOUT = 20  # the app starting for real would wait on devices and a display


def fake_x_server():
    """A listening socket where an X client would connect for our display
    number (Linux: the abstract name first); None when that name is taken."""
    for number in range(4700, 4800):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.bind(f"\0/tmp/.X11-unix/X{number}")
        except OSError:
            s.close()
            continue
        s.listen(4)
        s.setblocking(False)
        return s, f":{number}"
    return None, None


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--standalone", required=True)
    p.add_argument("--version", required=True, help="the project's version")
    p.add_argument("--work", required=True)
    args = p.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    x_socket, display = fake_x_server()
    if x_socket is None:
        print("FAIL: no free display number for the stand-in X socket")
        return 1

    cases = [
        # (arguments, status, what standard output must hold exactly or contain, standard error)
        (["--help"], 0, ("contains", ["Usage: retrograb", "--help", "--version"]), ""),
        (["--version"], 0, ("exactly", f"Retrograb {args.version}\n"), ""),
        (["-h"], 0, ("contains", ["--version"]), ""),
        (["--verison"], 2, ("exactly", ""), "unknown option '--verison'"),
    ]
    failures, runs, good = [], 0, 0
    for argv, status, (how, out), err in cases:
        home = os.path.join(args.work, "home-" + argv[0].strip("-"))
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY") and not k.startswith("XDG_")}
        env.update(HOME=home, JACK_DEFAULT_SERVER="retrograb-command-line-none", JACK_NO_START_SERVER="1")
        for with_display in (False, True):
            if with_display:
                env["DISPLAY"] = display
            name = " ".join(argv) + (f" with DISPLAY={display}" if with_display else " without DISPLAY")
            try:
                done = subprocess.run([args.standalone, *argv], env=env, capture_output=True, text=True, timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                done = None
            problems = [f"still running after {TIMEOUT} s"] if done is None else []
            if select.select([x_socket], [], [], 0)[0]:
                conn, _ = x_socket.accept()
                conn.close()
                problems.append("connected to the X display")
            runs += 1
            if done is None:
                failures += [f"{name}: {what}" for what in problems]
                continue
            if done.returncode != status:
                problems.append(f"exit status {done.returncode}, not {status}")
            if how == "exactly" and done.stdout != out:
                problems.append(f"printed {done.stdout!r}, not {out!r}")
            if how == "contains":
                problems += [f"the usage text does not name {w!r}" for w in out if w not in done.stdout]
            if (err == "" and done.stderr != "") or err not in done.stderr:
                problems.append(f"standard error {done.stderr[:300]!r}")
            left = [os.path.relpath(os.path.join(d, f), home) for d, _, fs in os.walk(home) for f in fs]
            left += [os.path.relpath(os.path.join(d, s), home) for d, ss, _ in os.walk(home) for s in ss]
            if left:
                problems.append(f"left behind in HOME: {sorted(left)[:8]}")
            good += not problems
            print(("ok  " if not problems else "FAIL") + f" {name}: status {done.returncode}")
            failures += [f"{name}: {what}" for what in problems]

    x_socket.close()
    for f in failures:
        print("FAIL: " + f)
    print(f"{good} of {runs} runs as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
