"""The step loop every end-to-end run goes through: a step whose needed step
did not pass is skipped naming it, the others still run, and the summary
counts them; main() stops what a run started however the run ends.

Run from tests/e2e: python3 -B -m unittest e2elib.test_runner
"""

import contextlib
import io
import os
import tempfile
import types
import unittest

from .runner import CheckFailed, Runner
from .session import main

# (name, fails, the step it needs): one failure, a chain behind it, and steps beside it.
STEPS = [
    ("app starts", False, None),
    ("signal plays", True, "app starts"),
    ("clip saved", False, "signal plays"),
    ("clip exported", False, "clip saved"),
    ("settings kept", False, "app starts"),
    ("plug-in in a host", False, None),
]
# name: (status, detail)
EXPECTED = {
    "app starts": ("PASS", ""),
    "signal plays": ("FAIL", "signal plays went wrong"),
    "clip saved": ("SKIPPED", "'signal plays' did not pass"),
    "clip exported": ("SKIPPED", "'clip saved' did not pass"),
    "settings kept": ("PASS", ""),
    "plug-in in a host": ("PASS", ""),
}


def quietly(fn, *args):
    """fn's result and what it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args)
    return result, out.getvalue()


class RunSteps(unittest.TestCase):
    def run_table(self, table):
        self.ran = ran = []

        def step(name, fails):
            def fn():
                ran.append(name)
                if fails:
                    raise CheckFailed(f"{name} went wrong")
            return fn

        run = Runner()
        passed, _ = quietly(run.run_steps, [(name, step(name, fails), needs) for name, fails, needs in table])
        return run, ran, passed

    def test_dependants_of_a_failed_step_are_skipped_naming_it(self):
        run, ran, passed = self.run_table(STEPS)
        self.assertEqual(ran, ["app starts", "signal plays", "settings kept", "plug-in in a host"])
        self.assertEqual(passed, {"app starts", "settings kept", "plug-in in a host"})
        self.assertEqual([name for name, *_ in run.results], [name for name, *_ in STEPS], "every step is listed, in order")
        for name, status, _, detail in run.results:
            with self.subTest(step=name):
                self.assertEqual((status, detail), EXPECTED[name])

    def test_summary_counts_and_fails_the_run(self):
        run, _, _ = self.run_table(STEPS)
        code, printed = quietly(run.summary)
        self.assertEqual(code, 1)
        self.assertIn("   1 fail, 3 pass, 2 skipped\n", printed)
        for name, (status, detail) in EXPECTED.items():
            with self.subTest(step=name):
                line = next(line for line in printed.splitlines() if line.strip().startswith(status) and name in line)
                if status == "SKIPPED":
                    self.assertIn(detail, line, "the summary names the step that did not pass")

    def test_all_passing_passes_the_run(self):
        table = [(name, False, needs) for name, _, needs in STEPS]
        run, ran, _ = self.run_table(table)
        self.assertEqual(ran, [name for name, *_ in STEPS])
        code, printed = quietly(run.summary)
        self.assertEqual(code, 0)
        self.assertIn(f"   {len(STEPS)} pass\n", printed)

    def test_a_table_that_cannot_mean_what_it_says_runs_nothing(self):
        cases = [
            ("needs a later step", [("a", False, "b"), ("b", False, None)], "'b', which is no earlier step"),
            ("needs a misspelt step", [("a", False, None), ("b", False, "A")], "'A', which is no earlier step"),
            ("needs itself", [("a", False, "a")], "'a', which is no earlier step"),
            ("two steps of one name", [("a", False, None), ("a", False, None)], "two steps are named 'a'"),
        ]
        for what, table, message in cases:
            with self.subTest(what):
                with self.assertRaises(ValueError) as raised:
                    self.run_table(table)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(self.ran, [], "a step ran before the table was found wrong")

    def test_first_skips_every_other_step_when_it_fails(self):
        def broken():
            raise CheckFailed("no display")

        for what, fn, result, statuses in [
            ("passes", lambda: None, True, ["PASS"]),
            ("fails", broken, False, ["FAIL", "SKIPPED"]),
        ]:
            with self.subTest(what):
                run = Runner()
                got, _ = quietly(run.first, "display", fn, "no display")
                self.assertEqual(got, result)
                self.assertEqual([status for _, status, _, _ in run.results], statuses)
                if not result:
                    self.assertEqual(run.results[1][0], "every other step")


class Main(unittest.TestCase):
    def test_stops_what_the_run_started_however_it_ends(self):
        class Broken(Exception):
            pass

        for what, ends_with in [("returns", None), ("fails a step", CheckFailed("no")), ("raises", Broken())]:
            with self.subTest(what), tempfile.TemporaryDirectory() as tmp:
                started = []

                def failing():
                    raise ends_with

                def body(session, run):
                    started.append(session.procs.start("sleeper", ["sleep", "60"]))
                    if isinstance(ends_with, CheckFailed):
                        run.step("a step", failing)
                    elif ends_with is not None:
                        raise ends_with

                args = types.SimpleNamespace(work=os.path.join(tmp, "work"))
                if isinstance(ends_with, Broken):
                    with self.assertRaises(Broken):
                        quietly(main, None, body, args)
                else:
                    code, printed = quietly(main, None, body, args)
                    self.assertEqual(code, 0 if ends_with is None else 1)
                    self.assertIn("== Summary", printed)
                self.assertEqual(len(started), 1)
                self.assertIsNotNone(started[0].poll(), "the process the run started is still running")


if __name__ == "__main__":
    unittest.main()
