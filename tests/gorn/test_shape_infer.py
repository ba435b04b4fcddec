"""Shape and layout operators inside networks: inferred output types, validation, persistence."""

import io
import re

import _norvik_probe
import pytest
from helpers import round_trip

from norvik import gorn


def value(shape, layout=None, dtype=None):
    lay = gorn.Layout(layout) if layout else gorn.Layout()
    return gorn.Value(gorn.TensorType(dtype or gorn.FloatType.FP32(), shape, lay), gorn.HostMem())


def shapes(op):
    return [list(o.tensorType().shape) for o in op.outputs]


def layouts(op):
    return [o.tensorType().layout.toString() if o.tensorType().layout.defined() else None for o in op.outputs]


X = lambda: value([2, 3, 4, 5], "NCHW")  # noqa: E731
F = lambda: value([2, 3, 4, 5])  # noqa: E731  (no named axes)

# operator built on a typed input, output shapes, output layouts
INFER = [
    (lambda: gorn.Concat([X(), X()], 1), [[2, 6, 4, 5]], ["NCHW"]),
    (lambda: gorn.Concat([X(), value([2, 3, 4, 1], "NCHW")]), [[2, 3, 4, 6]], ["NCHW"]),
    (lambda: gorn.Concat([X(), value([2, -1, 4, 5])], -3), [[2, -1, 4, 5]], ["NCHW"]),
    (lambda: gorn.Stack([X(), X(), X()], -1), [[2, 3, 4, 5, 3]], ["NCHW*"]),
    (lambda: gorn.Stack([F()], 0), [[1, 2, 3, 4, 5]], [None]),
    (lambda: gorn.Unstack(X(), 1), [[2, 4, 5]] * 3, ["NHW"] * 3),
    (lambda: gorn.Split(X(), [1, 2], 1), [[2, 1, 4, 5], [2, 2, 4, 5]], ["NCHW"] * 2),
    (lambda: gorn.Split(F(), [5]), [[2, 3, 4, 5]], [None]),
    (lambda: gorn.Reshape(X(), [2, -1, 5], gorn.Layout("NCW")), [[2, 12, 5]], ["NCW"]),
    (lambda: gorn.Reshape(X(), [120], gorn.Layout()), [[120]], [None]),
    (lambda: gorn.Transpose(X(), [0, 2, 3, 1]), [[2, 4, 5, 3]], ["NHWC"]),
    (lambda: gorn.Transpose(X(), [0, 2, 3, 1], gorn.Layout("ABCD")), [[2, 4, 5, 3]], ["ABCD"]),
    (lambda: gorn.Transpose(F(), [3, 2, 1, 0]), [[5, 4, 3, 2]], [None]),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit([1, -1], [16, 4])]), [[2, 16, 4, 8]], ["NCHW"]),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit([1], [2]), gorn.AlignedUnit([1], [3])]), [[2, 6, 4, 5]], ["NCHW"]),
    (lambda: gorn.Squeeze(value([1, 3, 1, 5], "NCHW"), []), [[3, 5]], ["CW"]),
    (lambda: gorn.Squeeze(value([1, 3, 1, 5], "NCHW"), [-2]), [[1, 3, 5]], ["NCW"]),
    (lambda: gorn.Expand(value([3, 1]), [2, 3, 4]), [[2, 3, 4]], [None]),
    (lambda: gorn.Expand(value([3, 1], "HW"), [-1, 6]), [[3, 6]], ["HW"]),
    (lambda: gorn.ChannelShuffle(X(), 3), [[2, 3, 4, 5]], ["NCHW"]),
    (lambda: gorn.Pad(X(), [0, 0, 0, 0, 1, 2, 3, 4]), [[2, 3, 7, 12]], ["NCHW"]),
    (lambda: gorn.Pad(X(), [0, 0, 0, 0, -1, -1, 0, 0], gorn.REPLICATION), [[2, 3, 2, 5]], ["NCHW"]),
    (lambda: gorn.Roll(X(), 1, None), [[2, 3, 4, 5]], ["NCHW"]),
    (lambda: gorn.SwapOrder(X(), [4, 3, 2, 1, 0]), [[2, 3, 4, 5]], ["NCHW"]),
    (lambda: gorn.Resize(X(), [8, 10]), [[2, 3, 8, 10]], ["NCHW"]),
    (lambda: gorn.Resize(value([2, 4, 5, 3], "NHWC"), [8, 10]), [[2, 8, 10, 3]], ["NHWC"]),
    (lambda: gorn.Resize(F(), [7]), [[2, 3, 4, 7]], [None]),
    (lambda: gorn.Upsample(X(), 2, 3), [[2, 3, 8, 15]], ["NCHW"]),
    (lambda: gorn.Upsample(value([1, 4, 5, 3], "NHWC"), 2, 2), [[1, 8, 10, 3]], ["NHWC"]),
    (lambda: gorn.PixelShuffle(value([1, 8, 2, 3], "NCHW"), 2), [[1, 2, 4, 6]], ["NCHW"]),
    (lambda: gorn.Slice(X(), [0, 1], [2, 3], [1, 1]), [[2, 2, 4, 5]], ["NCHW"]),
    (lambda: gorn.Slice(X(), [0, -1, 0, 0], [2, -4, 4, 2**31 - 1], [1, -1, 2, 3]), [[2, 3, 2, 2]], ["NCHW"]),
    (lambda: gorn.Slice(X(), [5], [10], [1]), [[0, 3, 4, 5]], ["NCHW"]),
]


@pytest.mark.parametrize("make, out_shapes, out_layouts", INFER)
def test_inferred_outputs(make, out_shapes, out_layouts):
    op = make()
    assert shapes(op) == out_shapes and layouts(op) == out_layouts
    src = op.inputs[0].tensorType()
    for out in op.outputs:
        t = out.tensorType()
        assert out.op().same_as(op) and str(t.element_dtype) == str(src.element_dtype)
        assert t.merged_distrs == [] and not (t.layout.defined() and t.layout.same_as(src.layout))
    _norvik_probe.validate(op)


# operators whose attributes define no shape for their input: no outputs, and validate says why
MALFORMED = [
    (lambda: gorn.Concat([X(), value([2, 4, 4, 5])], 2), "input shapes [2, 3, 4, 5] and [2, 4, 4, 5] differ outside axis 2"),
    (lambda: gorn.Concat([X(), value([2, 3, 4])], 1), "differ outside axis 1"),
    (lambda: gorn.Concat([X()], 4), "axis 4 is outside the 4 dimensions of the input"),
    (lambda: gorn.Stack([X(), value([2, 3, 4, 6])]), "input shapes [2, 3, 4, 5] and [2, 3, 4, 6] differ"),
    (lambda: gorn.Stack([X()], 5), "dim 5 is outside the 5 dimensions"),
    (lambda: gorn.Unstack(X(), -5), "dim -5 is outside"),
    (lambda: gorn.Unstack(value([70000, 2]), 0), "70000 outputs are more than the 65536 allowed"),
    (lambda: gorn.Split(X(), [4, -1], 1), "section -1 is negative"),
    (lambda: gorn.Reshape(X(), [7, -1], gorn.Layout()), "cannot reshape [2, 3, 4, 5] to [7, -1]"),
    (lambda: gorn.Reshape(X(), [-1, -1], gorn.Layout()), "shape [-1, -1] has more than one -1"),
    (lambda: gorn.Transpose(X(), [0, 1, 1, 2]), "dims [0, 1, 1, 2] is no permutation of 4 dimensions"),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit([1], [0])]), "unit 0 is below 1"),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit([1, 2], [4])]), "aligned unit with 2 indices and 1 units"),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit([9], [4])]), "index 9 is outside"),
    (lambda: gorn.AlignAxis(X(), [gorn.AlignedUnit()]), "an aligned unit is undefined"),
    (lambda: gorn.Squeeze(X(), [1]), "cannot remove axes [1] from shape [2, 3, 4, 5]"),
    (lambda: gorn.Expand(X(), [3, 4, 5]), "cannot expand shape [2, 3, 4, 5] to [3, 4, 5]"),
    (lambda: gorn.Expand(X(), [2, 6, 4, 5]), "cannot expand"),
    (lambda: gorn.Pad(X(), [1, 1]), "padding has 2 entries, twice the rank is 8"),
    (lambda: gorn.Pad(X(), [0, 0, 0, 0, -5, 0, 0, 0]), "leaves a negative size"),
    (lambda: gorn.Resize(X(), [0, 4]), "size 0 is below 1"),
    (lambda: gorn.Upsample(X(), 0, 2), "factors 0 x 2 are below 1"),
    (lambda: gorn.PixelShuffle(X(), 2), "3 channels are not divisible by 4 (upscale factor 2 squared)"),
    (lambda: gorn.PixelShuffle(X(), 0), "upscale factor 0 is below 1"),
    (lambda: gorn.Slice(X(), [0], [1], [0]), "a stride is 0"),
    (lambda: gorn.Slice(X(), [0], [1, 2], [1]), "begin, end and stride have 1, 2 and 1 entries"),
    (lambda: gorn.Slice(X(), [0] * 5, [1] * 5, [1] * 5), "5 sliced dimensions of an input with 4"),
]


@pytest.mark.parametrize("make, message", MALFORMED)
def test_malformed_operators(make, message):
    op = make()  # constructors store what they are given and never fail
    assert op.outputs == []
    with pytest.raises(gorn.Error, match=re.escape(message)):
        _norvik_probe.validate(op)


@pytest.mark.parametrize("make, message", [
    (lambda: gorn.Split(X(), [1, 1], 1), "sections [1, 1] add up to 2, the axis has 3"),
    (lambda: gorn.ChannelShuffle(X(), 2), "3 channels do not divide into 2 groups"),
    (lambda: gorn.ChannelShuffle(X(), 0), "groups 0 is below 1"),
    (lambda: gorn.Pad(X(), [0, 0, 0, 0, 4, 0, 0, 0], gorn.REFLECTION), "larger than the mirrored size 3"),
    (lambda: gorn.Pad(X(), [0] * 8, gorn.Mode(7)), "mode 7 is no padding mode"),
    (lambda: gorn.Resize(X(), [8, 8], gorn.ResizeInterpolation(3)), "interpolation 3 is unknown"),
    (lambda: gorn.Roll(X(), [1, 2], None), "a roll without dims takes one shift, got 2"),
    (lambda: gorn.Roll(X(), [1, 2], [0]), "2 shifts for 1 dims"),
    (lambda: gorn.Roll(X(), [1], [4]), "dim 4 is outside"),
    (lambda: gorn.SwapOrder(X(), [0, 1, 1, 2, 3]), "order [0, 1, 1, 2, 3] is no permutation of the 5 indices of axis -1"),
])
def test_validate_with_outputs(make, message):
    op = make()  # the output shapes are defined; the operator is not usable
    assert op.outputs != []
    with pytest.raises(gorn.Error, match=re.escape(message)):
        _norvik_probe.validate(op)


def test_input_counts_and_untyped_inputs():
    for op in (gorn.Concat([]), gorn.Stack([])):
        with pytest.raises(gorn.Error, match="takes at least one input"):
            _norvik_probe.validate(op)
    with pytest.raises(gorn.Error, match="takes 1 input\\(s\\), got 0"):
        _norvik_probe.validate(gorn.Slice.Init())
    # An input without a type: the operator is built, has no outputs, and validates.
    for op in (gorn.Concat([gorn.Value.Init()]), gorn.Reshape(gorn.Value.Init(), [1], gorn.Layout()),
               gorn.Pad(gorn.Value.Init(), [1]), gorn.Roll(gorn.Value.Init(), 1, 0)):
        assert op.outputs == []
        _norvik_probe.validate(op)
    late = gorn.Transpose(gorn.Value.Init(), [1, 0])
    late.setInput(0, value([3, 4], "HW"))
    assert shapes(gorn.Operation(late)) == [] and late.inferResults()[0].tensorType().shape == [4, 3]


def test_prune_axis():
    t = gorn.TensorType(gorn.FloatType.FP32(), [2, 6, 3], gorn.Layout("NCW"))
    t.createAddMergedDistr([1]).setUnvalid(1, 3)
    t.createAddMergedDistr([0])
    x = gorn.Value(t, gorn.HostMem())
    op = gorn.PruneAxis(x, [0])
    assert shapes(op) == [[2, 4, 3]] and layouts(op) == ["NCW"]
    _norvik_probe.validate(op)
    both = gorn.PruneAxis(x, [1, 0])
    assert shapes(both) == [[2, 4, 3]]
    t2 = gorn.TensorType(gorn.FloatType.FP32(), [2, 3, 4], gorn.Layout("NHW"))
    t2.createAddMergedDistr([1, 2]).setUnvalid(0, 5)
    merged = gorn.PruneAxis(gorn.Value(t2, gorn.HostMem()), [0])
    assert shapes(merged) == [[2, 7]] and layouts(merged) == [None]
    bad = gorn.PruneAxis(x, [2])
    assert bad.outputs == []
    with pytest.raises(gorn.Error, match="index 2 names no merged distribution \\(the input has 2\\)"):
        _norvik_probe.validate(bad)


def shape_net():
    """Input, Reshape, Transpose, Concat, Roll, Pad, AlignAxis, Reshape, Resize, Output."""
    net = gorn.Network("shapes", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 3, 4, 4], gorn.Layout("NCHW")))
    net.addOp(inp)
    x = inp[0]
    for make in (lambda x: gorn.Reshape(x, [1, 3, 16], gorn.Layout("NCW")), lambda x: gorn.Transpose(x, [0, 2, 1]),
                 lambda x: gorn.Concat([x, x], axis=1), lambda x: gorn.Roll(x, [1], [0]),
                 lambda x: gorn.Pad(x, [0, 0, 1, 1, 0, 1], gorn.REFLECTION),
                 lambda x: gorn.AlignAxis(x, [gorn.AlignedUnit([2], [8])]),
                 lambda x: gorn.Reshape(x, [1, 34, 8, 1], gorn.Layout("NHWC")), lambda x: gorn.Resize(x, [16, 4])):
        op = make(x)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output(x))
    return net


@pytest.mark.parametrize("form", ["json", "flat"])
def test_network_round_trip(tmp_path, form):
    net = shape_net()
    assert [shapes(op)[0] for op in net.ops[1:-1]] == [[1, 3, 16], [1, 16, 3], [1, 32, 3], [1, 32, 3], [1, 34, 4],
                                                      [1, 34, 8], [1, 34, 8, 1], [1, 16, 4, 1]]
    loaded = round_trip(net, tmp_path, form, params=False)
    text, again = io.BytesIO(), io.BytesIO()
    net.dumpJson(text)
    loaded.dumpJson(again)
    assert again.getvalue() == text.getvalue()
    roll, pad, align = gorn.Roll(loaded.ops[4]), gorn.Pad(loaded.ops[5]), gorn.AlignAxis(loaded.ops[6])
    assert roll.dims == [0] and pad.getAttr("mode") == gorn.REFLECTION and align.aligned_units[0].unit == [8]
    assert gorn.Transpose(loaded.ops[2]).layout.toString() == "NWC"
    assert [list(v.tensorType().shape) for v in loaded.ops[-1].inputs] == [[1, 16, 4, 1]]


def test_roll_dims_survive_persistence(tmp_path):
    # absent, present and empty, present with items: three states that load back as saved
    for dims in (None, [], [1]):
        net = gorn.Network("r", gorn.Framework.ONNX, "1")
        inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout()))
        net.addOp(inp)
        roll = gorn.Roll(inp[0], [1], dims)
        net.addOp(roll)
        net.addOp(gorn.Output(roll[0]))
        path = str(tmp_path / "r.json")
        net.dumpJsonToFile(path)
        assert gorn.Roll(gorn.Network.CreateFromJsonFile(path).ops[1]).dims == dims
