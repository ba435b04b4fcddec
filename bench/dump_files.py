"""Many writes into one directory: a pask.Session that dumps every operation's output
(setDumpOutputs, one small file per operation), per file, at 1,000 and 8,000 operations, into
an empty directory and again over the first run's files, against a plain write of the same
files (a temporary file, fsync, rename, fsync of the directory).

The goals: a file costs at most 1.5x more at 8,000 files than at 1,000, and at most 1.5x the
plain write.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/dump_files.py
"""

import os
import shutil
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


def measure(n, scratch):
    session = pask.Session.Create([HostReference], chain(n), [pask.HostDevice.Default()])
    x = [pask.Tensor(np.linspace(-1, 1, 16, dtype=np.float32).reshape(1, 16))]
    session.forward(x)  # warm: kernels and buffers ready before any dump
    dump = os.path.join(scratch, f"dump{n}")
    session.setDumpOutputs(True, dump, "SFB")
    fresh = timed(lambda: session.forward(x))
    over = timed(lambda: session.forward(x))
    session.setDumpOutputs(False, "", "")
    names = sorted(os.listdir(dump))
    files = [(name, open(os.path.join(dump, name), "rb").read()) for name in names]
    plain = os.path.join(scratch, f"plain{n}")
    os.mkdir(plain)
    plain_fresh = timed(lambda: plain_write(plain, files))
    plain_over = timed(lambda: plain_write(plain, files))
    count = len(files)
    return {"fresh": fresh / count, "over": over / count, "plain fresh": plain_fresh / count,
            "plain over": plain_over / count}, count


def main():
    scratch = tempfile.mkdtemp(prefix="dump_files-", dir=os.environ.get("BENCH_DIR"))
    try:
        results = {}
        for n in SIZES:
            results[n], count = measure(n, scratch)
            r = results[n]
            print(f"{count} files: dump {r['fresh'] * 1e3:.3f} ms fresh, {r['over'] * 1e3:.3f} ms over; "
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
