"""Host kernels (cpurun.Cpurun) of operator shapes that oneDNN serves only with its reference
code, against onnxruntime on the same graphs, at 1 and 4 threads; goal: within 2x.

Each case is timed interleaved with onnxruntime in one process: rounds alternate between
the two sessions and each side's figure is the median of its rounds.

The last lines time an element-wise ReLU (a jit kernel on both sides) on tensors of the
cases' sizes: what a forward costs beyond the kernel.

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/host_outliers.py
With ONEDNN_VERBOSE=1 oneDNN prints the implementation each primitive gets.
"""

import os
import pathlib
import statistics
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))

from host_backend import sessions  # noqa: E402
from timing import per_call  # noqa: E402

from norvik import gorn  # noqa: E402

RNG = np.random.default_rng(0)
GOAL = 2.0


def rand(*shape):
    return RNG.normal(0, 1, shape).astype(np.float32)


def instance_norm(shape):
    def build(p):
        x = p.input(rand(*shape))
        c = shape[1]
        g, b = rand(c), rand(c)
        op = {3: gorn.InstanceNorm1d, 4: gorn.InstanceNorm2d, 5: gorn.InstanceNorm3d}[len(shape)]
        return p.node(lambda v: op(v, 1e-5, gorn.Params(g), gorn.Params(b)), "InstanceNormalization",
                      [x, p.const(g), p.const(b)], take=1, epsilon=1e-5)
    return build


def maxpool2d_dilated(p):
    x = p.input(rand(1, 32, 56, 56))
    return p.node(lambda v: gorn.MaxPool2d(v, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2), "MaxPool", [x], kernel_shape=[3, 3],
                  pads=[2, 2, 2, 2], dilations=[2, 2])


def maxpool1d(p):
    x = p.input(rand(4, 64, 1024))
    return p.node(lambda v: gorn.MaxPool1d(v, 3, 2, 1, 1, 1), "MaxPool", [x], kernel_shape=[3], strides=[2],
                  pads=[1, 1])


def avgpool1d(p):
    x = p.input(rand(4, 64, 1024))
    return p.node(lambda v: gorn.AvgPool1d(v, 3, 2, 1, 1, False), "AveragePool", [x], kernel_shape=[3], strides=[2],
                  pads=[1, 1])


def prelu5d(channels):
    def build(p):
        x = p.input(rand(2, 16, 8, 32, 32))
        slope = np.abs(rand(channels)) * 0.25
        alpha = gorn.Params(slope)
        return p.node(lambda v: gorn.PReLU(v, alpha), "PRelu", [x, p.const(slope.reshape(channels, 1, 1, 1))],
                      take=1)
    return build


def softmax_axis1(p):
    x = p.input(rand(1, 21, 128, 128))
    return p.node(lambda v: gorn.Softmax(v, 1), "Softmax", [x], axis=1)


def mean_axis1(p):
    x = p.input(rand(1, 64, 56, 56))
    return p.node(lambda v: gorn.Mean(v, [1], True), "ReduceMean", [x], axes=[1], keepdims=1)


def relu(shape):
    def build(p):
        return p.node(gorn.ReLU, "Relu", [p.input(rand(*shape))])
    return build


CASES = [
    ("InstanceNorm2d 2x10x32x32", instance_norm((2, 10, 32, 32))),
    ("InstanceNorm1d 4x64x1024", instance_norm((4, 64, 1024))),
    ("InstanceNorm3d 1x16x16x32x32", instance_norm((1, 16, 16, 32, 32))),
    ("MaxPool2d 1x32x56x56 3x3 dil 2", maxpool2d_dilated),
    ("MaxPool1d 4x64x1024 k3 s2", maxpool1d),
    ("AvgPool1d 4x64x1024 k3 s2", avgpool1d),
    ("PReLU 2x16x8x32x32 per channel", prelu5d(16)),
    ("PReLU 2x16x8x32x32 one slope", prelu5d(1)),
    ("Softmax axis 1 1x21x128x128", softmax_axis1),
    ("ReduceMean axis 1 1x64x56x56", mean_axis1),
    # Not outliers: the cost of a forward itself, for the sizes above.
    ("floor: ReLU 4x64x1024", relu((4, 64, 1024))),
    ("floor: ReLU 1x32x56x56", relu((1, 32, 56, 56))),
]


def interleaved(a, b, rounds=7, min_time=0.15):
    """Median seconds per call of a and of b over alternating rounds."""
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(per_call(a, min_time=min_time))
        tb.append(per_call(b, min_time=min_time))
    return statistics.median(ta), statistics.median(tb)


def compare(name, build, threads):
    ours, theirs = interleaved(*sessions(build, threads))
    ratio = ours / theirs
    verdict = "met" if ratio <= GOAL else "missed"
    print(f"{name:<32} threads {threads}: norvik {ours * 1e6:9.1f} us, onnxruntime {theirs * 1e6:9.1f} us,"
          f" ratio {ratio:5.2f} (goal {GOAL}x: {verdict})", flush=True)


def main():
    print(f"load average {os.getloadavg()[0]:.1f}")
    only = sys.argv[1:]
    for threads in (1, 4):
        for name, build in CASES:
            if not only or any(o in name for o in only):
                compare(name, build, threads)


if __name__ == "__main__":
    main()
