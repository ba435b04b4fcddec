"""What operator nodes declare about themselves: their weights' output-channel axis and their
multiply-accumulates."""

import _norvik_probe as probe
import pytest

from norvik import gorn


def value(*shape):
    return gorn.Value(gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout()))


def conv2d(groups=1):
    return gorn.Conv2d(value(1, 4, 8, 8), value(6, 4 // groups, 3, 3), value(6), 1, 1, 0, 0, 0, 0, 1, 1, groups)


def deconv2d(groups=1):
    return gorn.ConvTranspose2d(value(1, 4, 5, 5), value(4, 6 // groups, 3, 3), None, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0,
                                groups)


# operator, weight axis of inputs 0, 1, 2, multiply-accumulates
CASES = [
    # 6 x 6 x 6 outputs, each 4 x 3 x 3 products
    (lambda: conv2d(), [None, 0, None], 6 * 6 * 6 * 4 * 9),
    (lambda: conv2d(groups=2), [None, 0, None], 6 * 6 * 6 * 2 * 9),
    (lambda: gorn.Conv1d(value(1, 4, 8), value(6, 4, 3), None, 1, 0, 0, 1), [None, 0, None], 6 * 6 * 4 * 3),
    # 4 x 5 x 5 inputs, each spread over 6 x 3 x 3 outputs; with groups no axis is the output channels'
    (lambda: deconv2d(), [None, 1, None], 4 * 25 * 6 * 9),
    (lambda: deconv2d(groups=2), [None, None, None], 4 * 25 * 3 * 9),
    # 2 x 3 outputs, each 5 products
    (lambda: gorn.Matmul(value(2, 5), value(5, 3), value(3)), [None, -1, None], 2 * 3 * 5),
    (lambda: gorn.ReLU(value(2, 3)), [None, None, None], 0),
    (lambda: gorn.Add(value(2, 3), value(2, 3)), [None, None, None], 0),
]


@pytest.mark.parametrize("make, axes, macs", CASES)
def test_weight_axis_and_macs(make, axes, macs):
    op = make()
    assert [probe.weight_axis(op, i) for i in range(3)] == axes
    assert probe.macs(op) == macs

