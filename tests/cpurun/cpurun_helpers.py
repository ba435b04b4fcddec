"""Helpers of the cpurun tests: small networks and the test-only native libraries."""

import pathlib

import numpy as np
import _norvik_probe
from norvik import gorn

# The test-only libraries built next to the probe: a decoder and an image writer.
TEST_LIBS = pathlib.Path(_norvik_probe.__file__).parent
DECODER = TEST_LIBS / "libnorvik_test_decoder.so"


def fp32(*shape):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())


def network(make, *shapes):
    """Input -> make(values) -> Output; make returns the operation whose outputs are given."""
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([fp32(*s) for s in shapes])
    net.addOp(inp)
    op = make(*[inp[i] for i in range(len(shapes))])
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    return net


