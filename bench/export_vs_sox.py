#!/usr/bin/env python3
"""Export of a whole loop against sox writing the same samples as 24-bit WAV.

Runs bench_export (the export from the ring, JUCE's writer alone, and the
former copy-then-write export) and times sox converting the same number of
float frames to a 24-bit WAV on the same filesystem, all in one run, then
prints medians and ratios. Without sox the writer alone is the baseline.

    bench/export_vs_sox.py --build build [--runs 5]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

RATE = 48000


def sox_ms(seconds, runs, folder):
    raw = os.path.join(folder, "in.raw")
    out = os.path.join(folder, "out.wav")
    rng = random.Random(7)
    second = struct.pack(f"<{RATE * 2}f", *(rng.uniform(-0.8, 0.8) for _ in range(RATE * 2)))
    with open(raw, "wb") as f:
        for _ in range(seconds):
            f.write(second)
    times = []
    for _ in range(runs):
        if os.path.exists(out):
            os.remove(out)
        start = time.perf_counter()
        subprocess.run(["sox", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", str(RATE), "-c", "2", raw,
                        "-b", "24", out], check=True, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000.0)
    os.remove(raw)
    os.remove(out)
    return statistics.median(times)


def bench_ms(build, runs):
    exe = os.path.join(build, "bench", "bench_export")
    # Interleaved, so that a drift in the shared machine's load falls on every
    # benchmark alike rather than on whichever ran during it.
    out = subprocess.run([exe, f"--benchmark_repetitions={runs}", "--benchmark_report_aggregates_only=true",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = (b["real_time"], b["cpu_time"])
    return medians


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    medians = bench_ms(args.build, args.runs)
    have_sox = shutil.which("sox") is not None
    folder = tempfile.mkdtemp(prefix="retrograb-sox-")
    try:
        for seconds in (30, 300, 900):
            ours, ours_cpu = medians[f"exportFromRing/{seconds}/real_time"]
            writer, writer_cpu = medians[f"writerOnReadyBuffer/{seconds}/real_time"]
            before = medians[f"copyThenWrite/{seconds}/real_time"][0]
            # CPU apart: the export syncs its file to the disk, the writer alone does not.
            line = (f"{seconds:4d} s loop: export {ours:8.1f} ms (CPU {ours_cpu:.1f}) | writer alone {writer:8.1f} ms"
                    f" (CPU {writer_cpu:.1f}) ({ours / writer:.2f}x)"
                    f" | copy-then-write {before:8.1f} ms ({before / ours:.2f}x slower)")
            if have_sox:
                sox = sox_ms(seconds, args.runs, folder)
                line += f" | sox {sox:8.1f} ms ({ours / sox:.2f}x)"
            print(line, flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if not have_sox:
        print("sox is not installed: the writer alone is the baseline")


if __name__ == "__main__":
    main()
