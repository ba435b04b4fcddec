"""Many writes into one directory: a pask.Session that dumps every operation's output
(setDumpOutputs, one small file per operation), per file, at 1,000 and 8,000 operations, into
an empty directory and again over the first run's files, against a plain write of the same
files (a temporary file, fsync, rename, fsync of the directory).

The goals: a file costs at most 1.5x more at 8,000 files than at 1,000, and at most 1.5x the
plain write.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/dump_files.py [--rounds 3]

Each figure is the median of its rounds: a file system's fsync time moves by a fifth or more
from one run to the next.
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

from norvik import pask
from session_chain import HostReference, chain

SIZES = (1000, 8000)


def plain_write(folder, files):
    """Writes each (name, bytes) as a plain program would: temporary, fsync, rename, fsync of
    the directory."""
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name, data in files:
            temp = os.path.join(folder, f".{name}.tmp")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
            try:
                os.write(fd, data)
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(temp, os.path.join(folder, name))
            os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def measure(scratch, rounds):
    """Per-file seconds of each kind of write at each size: medians over `rounds` rounds, the
    sizes interleaved within a round, each into new directories (fresh) and then over the same
    files again (over)."""
    x = [pask.Tensor(np.linspace(-1, 1, 16, dtype=np.float32).reshape(1, 16))]
    sessions = {n: pask.Session.Create([HostReference], chain(n), [pask.HostDevice.Default()]) for n in SIZES}
    for session in sessions.values():
        session.forward(x)  # warm: kernels and buffers ready before any dump
    times = {n: {"fresh": [], "over": [], "plain fresh": [], "plain over": []} for n in SIZES}
    counts = {}
    for k in range(rounds):
        for n, session in sessions.items():
            t = times[n]
            dump = os.path.join(scratch, f"dump{n}-{k}")
            session.setDumpOutputs(True, dump, "SFB")
            t["fresh"].append(timed(lambda: session.forward(x)))
            t["over"].append(timed(lambda: session.forward(x)))
            session.setDumpOutputs(False, "", "")
            files = [(name, open(os.path.join(dump, name), "rb").read()) for name in sorted(os.listdir(dump))]
            plain = os.path.join(scratch, f"plain{n}-{k}")
            os.mkdir(plain)
            t["plain fresh"].append(timed(lambda: plain_write(plain, files)))
            t["plain over"].append(timed(lambda: plain_write(plain, files)))
            counts[n] = len(files)
    return {n: {kind: statistics.median(v) / counts[n] for kind, v in t.items()} for n, t in times.items()}, counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    scratch = tempfile.mkdtemp(prefix="dump_files-", dir=os.environ.get("BENCH_DIR"))
    try:
        results, counts = measure(scratch, args.rounds)
        for n in SIZES:
            r = results[n]
            print(f"{counts[n]} files: dump {r['fresh'] * 1e3:.3f} ms fresh, {r['over'] * 1e3:.3f} ms over; "
                  f"plain {r['plain fresh'] * 1e3:.3f} ms fresh, {r['plain over'] * 1e3:.3f} ms over (per file)")
        small, large = results[SIZES[0]], results[SIZES[-1]]
        for run in ("fresh", "over"):
            print(f"{run}: growth {SIZES[0]} -> {SIZES[-1]} files {large[run] / small[run]:.2f}x (goal <= 1.5x); "
                  f"against the plain write {small[run] / small['plain ' + run]:.2f}x at {SIZES[0]}, "
                  f"{large[run] / large['plain ' + run]:.2f}x at {SIZES[-1]} (goal <= 1.5x)")
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
