"""Every layer reaches the headers of the layers below it and of no other.

For each layer, one of its own compile lines (a .cpp of its library, or a header of its header
set) preprocesses an include of one header from every other layer: it must be found exactly when
that layer is below (the table the build wrote, read transitively), and fail as not found
otherwise. The build's header-set check compiles every header; this check proves the include
roots themselves keep an upward include out.
"""

import argparse
import concurrent.futures
import glob
import os
import subprocess
import sys

import CompileCommands


def read_table(path):
    uses = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                name, _, below = line.partition(":")
                uses[name] = [u for u in below.split(";") if u]
    return uses


def below(uses, name):
    seen, todo = set(), list(uses[name])
    while todo:
        u = todo.pop()
        if u in uses and u not in seen:
            seen.add(u)
            todo.extend(uses[u])
    return seen


def preprocess_line(entry):
    """The entry's compile line, made to preprocess standard input and nothing else."""
    args, skip = [], False
    for i, a in enumerate(entry.args):
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD") or a == entry.file or a.startswith("-fsanitize"):
            pass
        else:
            args.append(a)
    return args + ["-E", "-x", "c++", "-o", os.devnull, "-"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--compile-commands", required=True)
    parser.add_argument("--layers", required=True)
    parser.add_argument("--source", required=True)
    a = parser.parse_args()

    uses = read_table(a.layers)
    entries = CompileCommands.load(a.compile_commands)
    line_of = {}
    for e in entries:
        t = e.target()
        for name in uses:
            if t in ("retrograb_" + name, "retrograb_%s_verify_interface_header_sets" % name) and name not in line_of:
                line_of[name] = preprocess_line(e)
    header_of = {}
    for name in uses:
        headers = sorted(glob.glob(os.path.join(a.source, "source", name, "*.h")))
        if headers:
            header_of[name] = "%s/%s" % (name, os.path.basename(headers[0]))

    problems = [("%s: no compile line of its own" % n) for n in uses if n not in line_of]
    cases = [(n, m) for n in uses if n in line_of for m in header_of if m != n]

    def run(case):
        n, m = case
        r = subprocess.run(line_of[n], input='#include "%s"\n' % header_of[m], text=True,
                           capture_output=True, cwd=os.path.dirname(a.compile_commands))
        expected = m in below(uses, n)
        if expected and r.returncode != 0:
            return "%s cannot include %s, a layer below it:\n%s" % (n, header_of[m], r.stderr[-600:])
        if not expected and r.returncode == 0:
            return "%s includes %s, a layer it does not stand on" % (n, header_of[m])
        if not expected and "No such file" not in r.stderr and "file not found" not in r.stderr:
            return "%s including %s failed for another reason:\n%s" % (n, header_of[m], r.stderr[-600:])
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        problems += [p for p in pool.map(run, cases) if p]
    if not cases:
        problems.append("no layer pairs to check")
    return CompileCommands.report(problems)


if __name__ == "__main__":
    sys.exit(main())
