#!/usr/bin/env python3
"""Checks that scripts/run-app.sh builds the app in the package's product
folder: after the package build it compiles nothing there, and it leaves the
test build (the folder this test runs from) as it was, so switching between
run-app.sh and the test build recompiles nothing on either side."""

import argparse
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from e2elib.runner import Runner, check, note  # noqa: E402


def snapshot(build):
    """What a configure run of the test build would change: its cache, its
    makefile and the generated configuration header (bytes and times)."""
    out = {}
    for rel in ("CMakeCache.txt", "Makefile", "generated/BuildConfig.h"):
        path = os.path.join(build, rel)
        with open(path, "rb") as f:
            out[rel] = (os.stat(path).st_mtime_ns, f.read())
    return out


def run_app_builds_nothing(source, app_build, seen):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}  # builds, then stops before starting the app
    env["RETROGRAB_APP_BUILD_DIR"] = app_build
    done = subprocess.run([os.path.join(source, "scripts", "run-app.sh")], env=env, capture_output=True, text=True,
                          timeout=1800)
    seen["output"] = done.stdout + done.stderr
    check(done.returncode == 1 and "No display" in done.stderr,
          f"run-app.sh exited {done.returncode} without its no-display message: {done.stderr[-500:]}")
    work = [line for line in done.stdout.splitlines() if re.match(r"\[\s*\d+%\] (Building|Linking|Generating)", line)]
    note(f"{len(work)} build steps")
    check(not work, "run-app.sh had something to build: " + "; ".join(work[:5]))
    app = os.path.join(app_build, "Retrograb_artefacts", "Release", "Standalone", "Retrograb")
    check(os.access(app, os.X_OK), f"no app at {app}")


def test_build_untouched(build, before):
    after = snapshot(build)
    changed = [rel for rel in before if before[rel] != after[rel]]
    check(not changed, f"run-app.sh changed the test build's {', '.join(changed)}")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--source", required=True)
    p.add_argument("--build", required=True, help="the test build folder")
    p.add_argument("--app-build", required=True, help="the package's product folder")
    a = p.parse_args()

    runner = Runner()
    before, seen = snapshot(a.build), {}
    if not runner.step("run-app.sh builds nothing after the package build", run_app_builds_nothing,
                       a.source, a.app_build, seen):
        print(seen.get("output", "")[-3000:])
    runner.step("the test build's configuration is left as it was", test_build_untouched, a.build, before)
    return runner.summary()


if __name__ == "__main__":
    sys.exit(main())
