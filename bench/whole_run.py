#!/usr/bin/env python3
"""Times whole skelvin runs against the floor process that only writes the same static storage,
alternating the two, and prints the ratio of the medians and the peak memory of each."""

import os
import resource
import statistics
import subprocess
import sys
import time

RUNS = 11


def run(path):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([path], check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return elapsed, after.ru_maxrss, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/default/bin"
    skelvin = os.path.join(bin_dir, "skelvin")
    floor = os.path.join(bin_dir, "skelvin_static_floor")
    times = {skelvin: [], floor: []}
    for _ in range(RUNS):
        for path in (floor, skelvin):
            times[path].append(run(path)[0])
    # ru_maxrss of the children is the largest any child reached: measure each alone.
    peak = {}
    for path in (floor, skelvin):
        peak[path] = int(subprocess.run(
            ["/usr/bin/time", "-f", "%M", path], check=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True).stderr.strip().splitlines()[-1])
    floor_median = statistics.median(times[floor])
    skelvin_median = statistics.median(times[skelvin])
    print(f"static storage floor: median {floor_median * 1e3:7.1f} ms, peak {peak[floor] / 1024:7.1f} MiB")
    print(f"skelvin:              median {skelvin_median * 1e3:7.1f} ms, peak {peak[skelvin] / 1024:7.1f} MiB")
    print(f"skelvin / floor:      {skelvin_median / floor_median:5.2f}x the time, "
          f"{(peak[skelvin] - peak[floor]) / 1024:+.1f} MiB peak")


if __name__ == "__main__":
    main()
