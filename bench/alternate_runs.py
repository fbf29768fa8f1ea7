"""Times two or more commands run by run in turn (ours, peer, ours, peer, ...), so that a change of
load on the machine falls on both alike, and prints each one's median wall time and our ratio to
each peer. The first command is ours. Output of the commands is discarded.

    python3 bench/alternate_runs.py --runs 5 --warmup 1 "ours=CMD ..." "jdupes -r=CMD ..." ...

Each argument is NAME=COMMAND (run through the shell). The load average at the start and at the
end is printed too: the figures are only comparable between runs made under similar load.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--runs", type=int, default=5)
parser.add_argument("--warmup", type=int, default=1)
parser.add_argument("commands", nargs="+")
arguments = parser.parse_args()

commands = []
for text in arguments.commands:
    name, _, command = text.partition("=")
    if not command:
        sys.exit(f"expected NAME=COMMAND, got {text!r}")
    commands.append((name, command))


def run(command):
    started = time.perf_counter()
    result = subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        sys.exit(f"command failed ({result.returncode}): {command}")
    return elapsed


load_before = os.getloadavg()[0]
for _ in range(arguments.warmup):
    for _, command in commands:
        run(command)
times = {name: [] for name, _ in commands}
for _ in range(arguments.runs):
    for name, command in commands:
        times[name].append(run(command))
load_after = os.getloadavg()[0]

ours_name = commands[0][0]
ours = statistics.median(times[ours_name])
width = max(len(name) for name, _ in commands)
print(f"{'tool':<{width}} {'median wall':>12} {'ours / tool':>12}   runs (ms)")
for name, _ in commands:
    median = statistics.median(times[name])
    ratio = "" if name == ours_name else f"{ours / median:.2f}"
    runs = " ".join(f"{t * 1000:.0f}" for t in times[name])
    print(f"{name:<{width}} {median * 1000:>9.0f} ms {ratio:>12}   {runs}")
print(f"load average: {load_before:.1f} at the start, {load_after:.1f} at the end; {os.cpu_count()} processors")
