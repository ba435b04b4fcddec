"""np.asarray(tensor) at 1 KiB and 100 MiB, against a copy of the same size.

A tensor offers its host memory as a writable buffer view: np.asarray builds an array
over the tensor's own bytes, so its cost does not grow with the size and nothing is
allocated for the data (the traced peak stays at a few hundred bytes), while a copy costs
time and memory in proportion to the size.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/tensor_view.py
"""

import numpy as np

from norvik import pask

from timing import label, per_call, traced_peak

SIZES = [1 << 10, 100 << 20]  # bytes: 1 KiB, 100 MiB


def main():
    print(f"{'size':>8} {'call':>12} {'time':>12} {'allocated':>12}")
    for nbytes in SIZES:
        tensor = pask.Tensor(np.zeros(nbytes // 4, dtype=np.float32))
        view = np.asarray(tensor)
        assert view.ctypes.data == int(tensor.data().cptr(), 16)  # the tensor's own memory
        calls = {"np.asarray": lambda: np.asarray(tensor), "copy": lambda: view.copy()}
        for name, fn in calls.items():
            seconds = per_call(fn)
            print(f"{label(nbytes):>8} {name:>12} {seconds * 1e6:>9.2f} us {traced_peak(fn):>10} B")


if __name__ == "__main__":
    main()
