"""Many directories, one write each: one process writes one small file (a tiny network's JSON,
`dumpJsonToFile`) into each of 80,000 directories, each made just before its write and removed
just after, and reports its resident memory after the 10,000th and the last directory. A
process reads a directory for leftovers at its first write there and remembers that it has;
what it keeps of directories that are gone must not pile up.

The goal: at most 4 MiB of growth from the 10,000th directory to the last.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/leftover_table.py [--dirs 80000] [--where FOLDER]

The directories go in a temporary folder under --where, by default under /dev/shm where there
is one: each write syncs its file and directory, and on a disk that time would be most of the
run while it is the memory that is measured; and tmpfs gives each new directory a new inode
number, where a disk's file system often gives back the one just freed.
"""

import argparse
import os
import shutil
import tempfile
import time

from norvik import gorn

GOAL_MIB = 4.0
FIRST = 10_000


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tiny_network():
    n = gorn.Network("n", gorn.Framework.ONNX, "v1", False)
    x = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 4], gorn.Layout()))
    n.addOp(x)
    n.addOp(gorn.Output(x[0]))
    return n


def measure(scratch, dirs):
    """Resident bytes after the first min(FIRST, dirs) directories and after all of them, and
    the seconds the whole run took."""
    net = tiny_network()
    first = min(FIRST, dirs)
    marks = {}
    start = time.perf_counter()
    for i in range(1, dirs + 1):
        folder = os.path.join(scratch, f"d{i}")
        os.mkdir(folder)
        net.dumpJsonToFile(os.path.join(folder, "n.json"))
        shutil.rmtree(folder)
        if i in (first, dirs):
            marks[i] = resident_bytes()
    return marks[first], marks[dirs], time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dirs", type=int, default=80_000)
    ap.add_argument("--where", help="the folder to make the directories under (default: /dev/shm or the "
                                    "system's temporary folder)")
    args = ap.parse_args()
    if args.dirs < 1:
        ap.error("--dirs must be at least 1")
    where = args.where or ("/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None)
    scratch = tempfile.mkdtemp(prefix="leftover_table-", dir=where)
    try:
        at_first, at_last, seconds = measure(scratch, args.dirs)
    finally:
        shutil.rmtree(scratch)
    mib = 1 << 20
    growth = (at_last - at_first) / mib
    first = min(FIRST, args.dirs)
    print(f"{args.dirs} directories under {where or tempfile.gettempdir()}, {seconds / args.dirs * 1e6:.0f} us each")
    print(f"resident after {first}: {at_first / mib:.1f} MiB; after {args.dirs}: {at_last / mib:.1f} MiB")
    print(f"growth {growth:.2f} MiB (goal <= {GOAL_MIB:g} MiB): {'met' if growth <= GOAL_MIB else 'missed'}")


if __name__ == "__main__":
    main()
