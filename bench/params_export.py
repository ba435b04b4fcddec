"""Cost of exporting a Params to numpy, against a copy of the same size.

np.asarray(params) hands numpy a view of the parameter's own bytes, so its cost does not
depend on the size of the data; a copy of the same bytes grows with it.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/params_export.py
"""


import numpy as np

from norvik import gorn

from timing import label, per_call

SIZES = [1 << 10, 1 << 20, 16 << 20, 100 << 20]  # bytes: 1 KiB, 1 MiB, 16 MiB, 100 MiB


def main():
    print(f"{'size':>8} {'np.asarray(params)':>20} {'copy of the bytes':>18}")
    for nbytes in SIZES:
        params = gorn.Params(np.zeros(nbytes // 4, dtype=np.float32))
        view = np.asarray(params)
        assert view.__array_interface__["data"][0] == np.asarray(params).__array_interface__["data"][0]
        export = per_call(lambda: np.asarray(params))
        copy = per_call(lambda: view.copy())
        print(f"{label(nbytes):>8} {export * 1e6:>17.2f} us {copy * 1e6:>15.2f} us")


if __name__ == "__main__":
    main()
