"""Runs named steps, prints what each one saw and sums them up.

A step passes when it returns, fails when a check raises CheckFailed (or any
other exception), and is reported as NOT WIRED when it raises NotWired: that
marks a step whose product feature has not landed yet. It is never counted
as a pass, and the summary lists it. A step that needs an earlier one which
did not pass is SKIPPED, naming it, and counts as a failure of the run.
"""

import time
import traceback


class CheckFailed(Exception):
    """A check saw something other than what the product should do."""


class NotWired(Exception):
    """The step exists in the plan but is not implemented yet."""


def check(condition, message):
    """Raises CheckFailed with the message when the condition is false."""
    if not condition:
        raise CheckFailed(message)


def note(message):
    """Prints a figure or observation of the current step."""
    print(f"   {message}", flush=True)


class Runner:
    def __init__(self):
        self.results = []  # (name, status, seconds, detail)
        self.started = time.monotonic()

    def step(self, name, fn, *args, **kwargs):
        """Runs fn; returns True when it passed."""
        print(f"== {name}", flush=True)
        t0 = time.monotonic()
        status, detail = "PASS", ""
        try:
            fn(*args, **kwargs)
        except NotWired as e:
            status, detail = "NOT WIRED", str(e)
        except CheckFailed as e:
            status, detail = "FAIL", str(e)
        except Exception as e:  # a broken tool or environment fails the step too
            status, detail = "FAIL", f"{type(e).__name__}: {e}"
            traceback.print_exc()
        seconds = time.monotonic() - t0
        self.results.append((name, status, seconds, detail))
        print(f"   -> {status} ({seconds:.1f} s){': ' + detail if detail else ''}", flush=True)
        return status == "PASS"

    def skip(self, name, reason):
        """Records a step that could not run because an earlier one failed."""
        self.results.append((name, "SKIPPED", 0.0, reason))
        print(f"== {name}\n   -> SKIPPED: {reason}", flush=True)

    def first(self, name, fn, reason):
        """Runs the step every later one stands on; when it does not pass,
        records "every other step" as skipped for the reason. True when it passed."""
        if self.step(name, fn):
            return True
        self.skip("every other step", reason)
        return False

    def run_steps(self, steps):
        """Runs (name, fn, needs) in order, where needs is None or the name of
        an earlier step in the list: a step whose needed step did not pass is
        skipped, naming that step, and the others still run. Returns the names
        of the steps that passed."""
        names = set()
        for name, _, needs in steps:
            if name in names:
                raise ValueError(f"two steps are named '{name}'")
            if needs is not None and needs not in names:
                raise ValueError(f"step '{name}' needs '{needs}', which is no earlier step")
            names.add(name)
        passed = set()
        for name, fn, needs in steps:
            if needs is not None and needs not in passed:
                self.skip(name, f"'{needs}' did not pass")
            elif self.step(name, fn):
                passed.add(name)
        return passed

    def summary(self):
        """Prints the table; returns the process exit code (0 when nothing failed)."""
        total = time.monotonic() - self.started
        print(f"\n== Summary ({total:.1f} s)")
        for name, status, seconds, detail in self.results:
            print(f"   {status:9} {seconds:6.1f} s  {name}{'  (' + detail + ')' if detail and status != 'PASS' else ''}")
        # CI keeps only the end of a long log: what failed is said again last.
        for name, status, _, detail in self.results:
            if status == "FAIL":
                print(f"   FAILED: {name}: {detail}")
        counts = {}
        for _, status, _, _ in self.results:
            counts[status] = counts.get(status, 0) + 1
        print("   " + ", ".join(f"{n} {s.lower()}" for s, n in sorted(counts.items())), flush=True)
        failed = any(s in ("FAIL", "SKIPPED") for _, s, _, _ in self.results)
        return 1 if failed else 0
