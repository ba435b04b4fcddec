"""Host kernels on FP64, SInt64 and SInt32 tensors: element-wise arithmetic, comparisons,
Where, Cast, reductions and shape operators against onnxruntime (tests/onnx_peer.py), the
integer edge cases against numpy, and the refusals of what stays uncomputed."""

import numpy as np
import pytest

from norvik import cpurun, gorn, pask
from onnx_peer import Peer, tensor_type

DTYPES = [np.float64, np.int64, np.int32]
RNG = np.random.default_rng(26)


def data(dtype, *shape, nonzero=False):
    """Floats in [-4, 4) or small integers (repeating, so that comparisons find equal
    elements); without zeros when `nonzero`."""
    if np.issubdtype(dtype, np.floating):
        x = RNG.uniform(-4, 4, shape)
    else:
        x = RNG.integers(-6, 7, shape)
    if nonzero:
        x = np.where(x == 0, 3, x)
    return x.astype(dtype)


def binary(make, onnx_type, nonzero=False):
    def case(p, dtype):
        a, b = p.input(data(dtype, 2, 3, 4)), p.input(data(dtype, 3, 1, nonzero=nonzero))
        return [p.node(make, onnx_type, [a, b])]
    return case


def unary(make, onnx_type):
    return lambda p, dtype: [p.node(make, onnx_type, [p.input(data(dtype, 2, 5))])]


def div(p, dtype):
    mode = gorn.RoundingMode.NONE if np.issubdtype(dtype, np.floating) else gorn.RoundingMode.TRUNC
    a, b = p.input(data(dtype, 2, 3, 4)), p.input(data(dtype, 3, 1, nonzero=True))
    return [p.node(lambda x, y: gorn.Div(x, y, mode), "Div", [a, b])]


def where(p, dtype):
    a, b, c = p.input(data(dtype, 2, 3)), p.input(data(dtype, 3)), p.input(data(dtype, 2, 1))
    cond = p.node(gorn.Greater, "Greater", [c, p.input(np.zeros(1, dtype))])
    out = p.node(lambda x, y, z: gorn.Where(x, y, z), "Where", [a, b, cond])
    p.nodes[-1].input[:] = [cond.name, a.name, b.name]  # ONNX: condition, lhs, rhs
    return [out]


def reductions(p, dtype):
    x = p.input(data(dtype, 3, 4, 5))
    axes = lambda *a: p.const(np.int64(a))
    return [p.node(lambda v: gorn.Sum(v, [0, 2], True), "ReduceSum", [x, axes(0, 2)], take=1, keepdims=1),
            p.node(lambda v: gorn.Mean(v, [1], False), "ReduceMean", [x, axes(1)], take=1, keepdims=0),
            p.node(lambda v: gorn.Max(v, gorn.IntImm(1), False), "ReduceMax", [x, axes(1)], take=1, keepdims=0),
            p.node(lambda v: gorn.Min(v), "ReduceMin", [x], keepdims=0),
            p.node(lambda v: gorn.Argmax(v, gorn.IntImm(2), True), "ArgMax", [x], axis=2, keepdims=1),
            p.node(lambda v: gorn.Argmin(v, gorn.IntImm(0), False), "ArgMin", [x], axis=0, keepdims=0)]


def casts(p, dtype):
    """To and from FP32 (whole numbers: ONNX casts floats to integers towards zero), Bool and
    SInt8."""
    x = p.input(data(dtype, 2, 3).round())
    f = p.input(RNG.integers(-9, 10, (2, 3)).astype(np.float32))
    out = []
    for target, code in [(np.float32, 1), (np.bool_, 9), (np.int8, 3)]:
        t = gorn.TensorType({np.float32: gorn.FloatType.FP32, np.bool_: gorn.BoolType.Init,
                             np.int8: gorn.IntegerType.SInt8}[target](), [2, 3], gorn.Layout())
        out.append(p.node(lambda v, t=t: gorn.Cast(v, t), "Cast", [x], to=code))
    out.append(p.node(lambda v: gorn.Cast(v, tensor_type((2, 3), dtype)), "Cast", [f],
                      to={np.float64: 11, np.int64: 7, np.int32: 6}[dtype]))
    return out


def shapes(p, dtype):
    x, y = p.input(data(dtype, 2, 3, 4)), p.input(data(dtype, 2, 2, 4))
    i64 = lambda *a: p.const(np.int64(a))
    outs = [p.node(lambda a, b: gorn.Concat([a, b], 1), "Concat", [x, y], axis=1),
            p.node(lambda a: gorn.Transpose(a, [2, 0, 1]), "Transpose", [x], perm=[2, 0, 1]),
            p.node(lambda a: gorn.Reshape(a, [4, -1], gorn.Layout()), "Reshape", [x, i64(4, -1)], take=1),
            p.node(lambda a: gorn.Slice(a, [1, 2], [-1, -5], [1, -2]), "Slice",
                   [x, i64(1, 2), i64(-1, -5), i64(0, 1), i64(1, -2)], take=1),
            p.node(lambda a: gorn.Expand(a, [2, 2, 3, 4]), "Expand", [x, i64(2, 2, 3, 4)], take=1),
            p.node(lambda a: gorn.Pad(a, [0, 0, 1, 0, 2, 1], gorn.Mode.CONSTANT, gorn.IntImm(7)), "Pad",
                   [x, i64(0, 1, 2, 0, 0, 1), p.const(np.array(7, dtype))], take=1)]
    return outs + p.node(lambda a: gorn.Split(a, [1, 3], -1), "Split", [x, i64(1, 3)], outputs=2, take=1, axis=-1)


CASES = {
    "Add": binary(gorn.Add, "Add"),
    "Sub": binary(lambda a, b: gorn.Add(a, b, gorn.IntImm(1), gorn.IntImm(-1)), "Sub"),
    "Multiply": binary(gorn.Multiply, "Mul"),
    "Div": div,
    "Maximum": binary(gorn.Maximum, "Max"),
    "Minimum": binary(gorn.Minimum, "Min"),
    "Equal": binary(gorn.Equal, "Equal"),
    "Greater": binary(gorn.Greater, "Greater"),
    "GreaterEqual": binary(gorn.GreaterEqual, "GreaterOrEqual"),
    "Less": binary(gorn.Less, "Less"),
    "LessEqual": binary(gorn.LessEqual, "LessOrEqual"),
    "Where": where,
    "Neg": unary(gorn.Neg, "Neg"),
    "Abs": unary(gorn.Abs, "Abs"),
    "Reductions": reductions,
    "Cast": casts,
    "Shapes": shapes,
}


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_onnxruntime(name, dtype):
    p = Peer(cpurun.Cpurun)
    got, want = p.run(*CASES[name](p, dtype), opset=18)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        if np.issubdtype(g.dtype, np.floating):
            np.testing.assert_allclose(g, w, rtol=1e-12)
        else:
            np.testing.assert_array_equal(g, w)


# ---------------------------------------------------------------------------------------
def run(make, *arrays):
    """Input -> make(values) -> Output on Cpurun; the outputs of one forward."""
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([tensor_type(a.shape, a.dtype) for a in arrays])
    net.addOp(inp)
    op = make(*[inp[i] for i in range(len(arrays))])
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return session, [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in arrays])]


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_integer_arithmetic_wraps_around(dtype):
    info = np.iinfo(dtype)
    x = np.array([info.max, info.min, info.min, -3], dtype)
    y = np.array([1, -1, 1, info.max], dtype)
    with np.errstate(over="ignore"):
        for make, want in [(gorn.Add, x + y), (gorn.Multiply, x * y),
                           (lambda a, b: gorn.Add(a, b, gorn.IntImm(1), gorn.IntImm(-1)), x - y)]:
            assert np.array_equal(run(make, x, y)[1][0], want)
        assert np.array_equal(run(gorn.Neg, x)[1][0], -x)
        assert np.array_equal(run(gorn.Abs, x)[1][0], np.abs(x))
        assert run(lambda v: gorn.Sum(v, [], False), x)[1][0] == x.sum(dtype=dtype)


@pytest.mark.parametrize("n", [7, 40000])
def test_float_negation_flips_the_sign_of_zeros_and_infinities(n):
    """Small tensors and ones large enough for the worker threads, with a tail after the
    vector-wide part."""
    x = np.resize(np.array([0.0, -0.0, np.inf, -np.inf, 1.5, -2.25, 3e-45], np.float32), n)
    got = run(gorn.Neg, x)[1][0]
    assert got.dtype == np.float32 and np.array_equal(np.signbit(got), ~np.signbit(x))
    assert np.array_equal(got, -x)
    assert np.isnan(run(gorn.Neg, np.full(3, np.nan, np.float32))[1][0]).all()


@pytest.mark.parametrize("dtype", [np.int64, np.int32])
def test_integer_division_rounds_exactly(dtype):
    info = np.iinfo(dtype)
    x = np.array([7, -7, 7, -7, info.max, info.min, info.min, 0], dtype)
    y = np.array([2, 2, -2, -2, 3, -1, 7, -5], dtype)
    (trunc,) = run(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.TRUNC), x, y)[1]
    (floor,) = run(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.FLOOR), x, y)[1]
    # The lowest value divided by -1 wraps around to itself.
    exact = [int(a) // int(b) for a, b in zip(x, y)]
    assert floor.tolist() == [q if q <= info.max else info.min for q in exact]
    truncated = [abs(int(a)) // abs(int(b)) * (1 if (a < 0) == (b < 0) else -1) for a, b in zip(x, y)]
    assert trunc.tolist() == [q if q <= info.max else info.min for q in truncated]
    (scalar,) = run(lambda v: gorn.DivideScalar(v, -3.0, gorn.RoundingMode.FLOOR), x)[1]
    assert scalar.tolist() == [int(a) // -3 for a in x]


def test_integer_division_by_zero_fails_the_forward():
    x, y = np.int64([4, 5, 6]), np.int64([1, 0, 2])
    with pytest.raises(gorn.Error, match=r"^norvik::gorn::DivNode: integer division by zero$"):
        run(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.TRUNC), x, y)
    # The session stays usable.
    session, _ = run(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.FLOOR), x, x)
    with pytest.raises(gorn.Error, match="division by zero"):
        session.forward([pask.Tensor(x), pask.Tensor(y)])
    assert np.array(session.forward([pask.Tensor(x), pask.Tensor(-x)])[0]).tolist() == [-1, -1, -1]


def test_float64_keeps_its_precision():
    x = np.float64([1 + 2**-40, 1e300, -3.25, 2**60 + 1.0])
    y = np.float64([2**-45, 1e-300, 1 / 3, 7.0])
    add = lambda a, b: gorn.Add(a, b, gorn.FloatImm(0.5, gorn.HostMem.Init()), gorn.IntImm(-3))
    (got,) = run(add, x, y)[1]
    np.testing.assert_array_equal(got, 0.5 * x - 3 * y)
    (got,) = run(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.FLOOR), x, y)[1]
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(got, np.floor(x / y))
    (got,) = run(lambda v: gorn.Mean(v, [0], False), x)[1]
    assert got == np.mean(x)


def test_reductions_propagate_nan_and_cover_every_dimension():
    x = np.arange(60, dtype=np.float64).reshape(3, 4, 5)
    x[1, 2, 3] = np.nan
    outs = run(lambda v: gorn.Max(v, gorn.IntImm(2), True), x)[1][0], run(lambda v: gorn.Min(v), x)[1][0]
    np.testing.assert_array_equal(outs[0], np.max(x, axis=2, keepdims=True))
    assert np.isnan(outs[1])
    (argmax,) = run(lambda v: gorn.Argmax(v, gorn.IntImm(2), False), x)[1]
    np.testing.assert_array_equal(argmax, np.argmax(x, axis=2))
    i = np.arange(60, dtype=np.int64).reshape(3, 4, 5) * 10**15
    (s,) = run(lambda v: gorn.Sum(v, [1, -1], True), i)[1]
    np.testing.assert_array_equal(s, i.sum(axis=(1, 2), keepdims=True))


@pytest.mark.parametrize("make, fold", [
    (lambda v: gorn.Max(v, gorn.IntImm(1), True), np.max),
    (lambda v: gorn.Min(v, gorn.IntImm(1), True), np.min),
])
@pytest.mark.parametrize("row", [0, 2])
def test_fp32_middle_reductions_propagate_nan(make, fold, row):
    x = np.arange(2 * 3 * 20, dtype=np.float32).reshape(2, 3, 20)
    x[1, row, 5] = np.nan
    (got,) = run(make, x)[1]
    np.testing.assert_array_equal(got, fold(x, axis=1, keepdims=True))


@pytest.mark.parametrize("src, target, want", [
    (np.int64([2**62 + 1, -(2**62) - 1, 5]), gorn.IntegerType.SInt64, [2**62 + 1, -(2**62) - 1, 5]),
    (np.int64([2**62 + 1, -(2**62) - 1, 5]), gorn.IntegerType.SInt32, [2**31 - 1, -(2**31), 5]),
    (np.int64([2**62 + 1, -1, 300]), gorn.IntegerType.UInt8, [255, 0, 255]),
    (np.int64([2**62 + 1, -1, 0]), gorn.IntegerType.UInt64, [2**62 + 1, 0, 0]),
    (np.int32([-(2**31), 2**31 - 1, 0]), gorn.IntegerType.SInt64, [-(2**31), 2**31 - 1, 0]),
    (np.float64([1e30, -1e30, -2.5]), gorn.IntegerType.SInt64, [2**63 - 1, -(2**63), -2]),
    (np.float64([np.nan, 0.0, -0.5]), gorn.BoolType.Init, [True, False, True]),
])
def test_cast_is_exact_and_saturates(src, target, want):
    (got,) = run(lambda v: gorn.Cast(v, gorn.TensorType(target(), [3], gorn.Layout())), src)[1]
    assert got.tolist() == want


def typed(dtype, shape=(2, 3)):
    return gorn.TensorType(dtype(), list(shape), gorn.Layout())


def refused(make, *types):
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input(list(types))
    net.addOp(inp)
    op = make(*[inp[i] for i in range(len(types))])
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    with pytest.raises(gorn.Error) as err:
        pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return op.typeKey(), str(err.value)


S64, F64, F32 = gorn.IntegerType.SInt64, gorn.FloatType.FP64, gorn.FloatType.FP32


@pytest.mark.parametrize("make, types, why", [
    (lambda a, b: gorn.Add(a, b, gorn.FloatImm(0.5, gorn.HostMem.Init()), gorn.IntImm(1)), [S64, S64],
     "alpha holds the coefficient 0.5; integer tensors take whole coefficients"),
    (lambda a, b: gorn.Div(a, b, gorn.RoundingMode.NONE), [S64, S64],
     "integers have no true quotient; rounding_mode TRUNC or FLOOR divides them"),
    (lambda a: gorn.DivideScalar(a, 2.5, gorn.RoundingMode.FLOOR), [S64], "divisor 2.5 is no whole number"),
    (lambda a: gorn.DivideScalar(a, 0.0, gorn.RoundingMode.TRUNC), [gorn.IntegerType.SInt32],
     "divisor 0 is no whole number other than 0"),
    (gorn.Add, [F64, F32], "input 1 (FP32) and the output (FP64) must have one element type"),
    (gorn.Equal, [F64, S64], "inputs 0 (FP64) and 1 (SInt64) must have one element type"),
    (gorn.Multiply, [gorn.IntegerType.SInt8] * 2,
     "input 0 has element type SInt8, only FP32, FP64, SInt32 and SInt64 are supported"),
    (lambda a: gorn.Sum(a, [0], False), [gorn.FloatType.FP16],
     "the input has element type FP16, only FP32, FP64, SInt32 and SInt64 are supported"),
    (gorn.Sigmoid, [F64], "the input has element type FP64, only FP32 is supported"),
])
def test_uncomputed_types_and_values_are_refused_by_name(make, types, why):
    key, message = refused(make, *[typed(t) for t in types])
    assert f"{key}: {why}" in message
