#!/usr/bin/env python3
"""scripts/check-format.sh against small files: one written as the tree is
written, which the project's .clang-format must leave alone, and copies of it
with one fault each, which the script must list (exit 1). A missing file is
an error (exit 2), not a pass."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-format.sh")

# The habits of the tree, one of each.
HOUSE = """\
#pragma once

#include <functional>

namespace retrograb::sample
{
    /** A span of frames. */
    struct Span
    {
        int from = 0, to = 0; // half open

        bool empty() const noexcept { return to <= from; }
    };

    class Reader
    {
    public:
        explicit Reader (int frames) : total (frames) {}
        Reader (int frames, int offset)
            : total (frames), start (offset),
              end (frames + offset)
        {
        }

        template <typename Fn>
        void forEach (Fn&& fn) const
        {
            for (int i = start; i < end; ++i)
                if (! fn (i))
                    return;
        }

        int* first (std::function<bool (int)> wanted, int* frames) const { return wanted != nullptr && wanted (start) ? frames : nullptr; }

    private:
        int total = 0, start = 0, end = 0;
    };

    namespace
    {
        template <auto member>
        auto& own (Reader& r) { return r.*member; }
    }

    inline int pick (int kind, bool loud)
    {
        switch (kind)
        {
            case 0: return 1;
            case 1:
            {
                const auto twice = [kind] (int x) { return x * kind; };
                return twice (2);
            }
            default: break;
        }

        if (loud
            && kind > 2)
        {
            return (int) 0.5f;
        }
        else
        {
            const int values[] = { 1, 2, 3 };
            return values[kind % 3];
        }
    }
}
"""

# (what is wrong, text before, text after): each applied once to HOUSE.
FAULTS = [
    ("no space before a call's parentheses", "return twice (2);", "return twice(2);"),
    ("no space after !", "if (! fn (i))", "if (!fn (i))"),
    ("a brace on the line of its if", "if (loud\n            && kind > 2)\n        {", "if (loud\n            && kind > 2) {"),
    ("a namespace's body not indented", "    inline int pick (int kind, bool loud)\n", "inline int pick (int kind, bool loud)\n"),
    ("a tab for indentation", "        int total = 0, start = 0, end = 0;", "\tint total = 0, start = 0, end = 0;"),
    ("a pointer bound to the name", "int* first", "int *first"),
    ("two blank lines", "    };\n\n    class Reader", "    };\n\n\n    class Reader"),
    ("a trailing space", "// half open\n", "// half open \n"),
]


def run(*files):
    done = subprocess.run([SCRIPT, *files], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout.splitlines(), done.stderr


def main():
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="retrograb-format-") as folder:
        def write(name, text):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        house = write("House.h", HOUSE)
        code, listed, err = run(house)
        check(code == 0 and listed == [], f"the tree's habits are left alone: exit {code}, listed {listed} {err.strip()}")

        faulty = []
        for i, (what, before, after) in enumerate(FAULTS):
            assert HOUSE.count(before) == 1, f"the fault '{what}' must change exactly one place"
            path = write(f"Fault {i}.cpp", HOUSE.replace(before, after))  # a space in the name, too
            faulty.append(path)
            code, listed, err = run(path)
            check(code == 1 and listed == [path], f"{what}: exit {code}, listed {listed} {err.strip()}")

        code, listed, err = run(house, *faulty)
        check(code == 1 and listed == sorted(faulty), f"of a list, the faulty files and only they: exit {code}, {len(listed)} listed")

        missing = os.path.join(folder, "Missing.cpp")
        code, listed, err = run(house, missing)
        check(code == 2 and "no file" in err, f"a missing file is an error: exit {code} {err.strip()}")

    print("format check " + ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
