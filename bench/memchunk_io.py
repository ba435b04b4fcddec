"""MemChunk.read and write through numpy arrays, against a plain copy of the same size.

The chunk reads into and writes from the array's own memory: one copy of the bytes
between the chunk and the array, no intermediate buffer. So each call costs about what
np.copyto of the same size costs, and no memory is allocated during the call (the traced
peak stays near zero where an intermediate copy would show the whole size).

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/memchunk_io.py
"""

import numpy as np

from norvik import pask

from timing import label, per_call, traced_peak

SIZES = [1 << 10, 64 << 20]  # bytes: 1 KiB, 64 MiB


def main():
    print(f"{'size':>8} {'call':>6} {'time':>12} {'np.copyto':>12} {'GB/s':>7} {'allocated':>10}")
    for nbytes in SIZES:
        chunk = pask.HostDevice.MemRegion().malloc(nbytes)
        array = np.arange(nbytes, dtype=np.uint8)
        other = np.empty_like(array)
        calls = {
            "write": lambda: chunk.write(0, array, nbytes),
            "read": lambda: chunk.read(other, 0, nbytes),
        }
        np.copyto(other, array)  # touch every page before timing
        copy = per_call(lambda: np.copyto(other, array))
        for name, fn in calls.items():
            seconds = per_call(fn)
            peak = traced_peak(fn)
            print(f"{label(nbytes):>8} {name:>6} {seconds * 1e6:>10.1f}us {copy * 1e6:>10.1f}us "
                  f"{nbytes / seconds / 1e9:>7.2f} {peak:>9}B")
        assert np.array_equal(other, array)  # the read gave back what the write stored
        chunk.free()


if __name__ == "__main__":
    main()
