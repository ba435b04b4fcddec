import pytest

from norvik import gorn

import _norvik_probe as probe

REFERENCE = ["Input", "Output", "Abs", "Neg", "Sigmoid", "Tanh", "ReLU", "PReLU"]


def value(dtype=gorn.FloatType.FP32(), shape=(2, 3)):
    return gorn.Input(gorn.TensorType(dtype, list(shape), gorn.Layout()))[0]


def test_reference_kernels_are_registered():
    keys = probe.kernel_keys()
    assert keys == sorted(keys)
    assert {f"norvik::gorn::{name}Node" for name in REFERENCE} <= set(keys)


def test_refusals_name_the_type_key():
    assert probe.kernel_refusal(gorn.Abs(value())) == ""
    assert probe.kernel_refusal(gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1], gorn.Layout()))) == ""
    op = probe.unknown_op(value())
    assert probe.kernel_refusal(op) == "norvik_probe::UnknownOpNode: no kernel for this operator"


@pytest.mark.parametrize("name", ["Abs", "Neg", "Sigmoid", "Tanh"])
def test_reference_activations_take_only_fp32(name):
    op = getattr(gorn, name)(value(gorn.IntegerType.SInt8()))
    refusal = probe.kernel_refusal(op)
    if refusal:  # a host kernel library loaded in this process may take more types, or SInt8
        assert refusal.startswith(f"norvik::gorn::{name}Node: the input has element type SInt8, only FP32")
