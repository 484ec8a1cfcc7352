#!/usr/bin/python3
"""Benchmark of the page bridge: rounds of N concurrent calls from a page to an async command of
the bridge harness, from the first invoke to the last answer. Several harness builds (labelled)
are run interleaved, each in a fresh process per run. Prints median and range; asserts none.

Run it through desktop_bridge_bench.sh, which builds the harness and provides the display.
"""

import argparse
import os
import signal
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop_shell", "testing"))
from e2e_support import PageServer  # noqa: E402
import subprocess  # noqa: E402


def one_run(harness, server, calls, rounds):
    process = subprocess.Popen(
        [harness, server.url("bench.html?n=%d&rounds=%d" % (calls, rounds))],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        report = server.report("bench", timeout=300)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if report is None:
        raise RuntimeError("no report from " + harness)
    # The server keeps its lines: mark this report as consumed.
    server.out.seen = [line for line in server.out.seen if not line.startswith("REPORT ")]
    return report["times"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--harness", action="append", required=True, metavar="LABEL=PATH")
    parser.add_argument("--calls", type=int, default=8000)
    parser.add_argument("--rounds", type=int, default=3, help="rounds per harness process")
    parser.add_argument("--runs", type=int, default=5, help="harness processes per build")
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.harness]
    server = PageServer()
    try:
        times = {label: [] for label, _ in builds}
        for run in range(args.runs):
            for label, path in builds:
                times[label] += one_run(path, server, args.calls, args.rounds)
    finally:
        server.close()
    print("%d concurrent calls from one page to an async command (ms, %d samples each):" % (args.calls, args.runs * args.rounds))
    for label, samples in times.items():
        print("  %-10s median %8.1f   range %8.1f .. %8.1f" % (label, statistics.median(samples), min(samples), max(samples)))


if __name__ == "__main__":
    main()
