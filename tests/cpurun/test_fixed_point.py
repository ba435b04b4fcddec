"""Quantized operations on Cpurun: the integer kernels against a numpy model of their
arithmetic (exact), the dequantizing path, fake quantisation and refused types."""

import math
import re

import _norvik_probe as probe
import numpy as np
import pytest

from norvik import cpurun, gorn, pask

from helpers import qparams, qtype

Cpurun = cpurun.Cpurun
S8 = gorn.IntegerType.SInt(8)
S16 = gorn.IntegerType.SInt(16)
S32 = gorn.IntegerType.SInt(32)
S64 = gorn.IntegerType.SInt(64)


# ---- the arithmetic, as the kernels compute it -----------------------------------------
def f32(s):
    return float(np.float32(s))


def rescale(r):
    """r as m * 2^-n with 2^30 <= m < 2^31."""
    f, e = math.frexp(r)
    m = math.floor(math.ldexp(f, 31) + 0.5)
    if m == 1 << 31:
        m, e = m >> 1, e + 1
    return m, 31 - e


def shift_round(v, n):
    """v * 2^-n to nearest, ties to even (Python integers: exact)."""
    if n <= 0:
        return v << -n
    q = v >> n
    rem, half = v - (q << n), 1 << (n - 1)
    return q + 1 if rem > half or (rem == half and q & 1) else q


def requant(acc, ratios, channel_axis=None, lo=-128, hi=127):
    """Integer accumulators to the output type: times m, shifted by n, rounded, saturated;
    `ratios` one value or one per index of channel_axis."""
    acc = np.asarray(acc, dtype=np.int64)
    ratios = np.atleast_1d(ratios)
    out = np.empty(acc.shape, dtype=np.int64)
    for idx in np.ndindex(*acc.shape):
        m, n = rescale(float(ratios[0 if len(ratios) == 1 else idx[channel_axis]]))
        out[idx] = min(max(shift_round(int(acc[idx]) * m, n), lo), hi)
    return out


def conv2d_acc(x, w, stride=1, pad=0, groups=1):
    """Integer convolution sums (NCHW, OIHW), zero padding."""
    x = np.pad(x.astype(np.int64), ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    n, c, h, wd = x.shape
    o, cg, kh, kw = w.shape
    oh, ow = (h - kh) // stride + 1, (wd - kw) // stride + 1
    out = np.zeros((n, o, oh, ow), dtype=np.int64)
    og = o // groups
    for oc in range(o):
        g = oc // og
        xs = x[:, g * cg:(g + 1) * cg]
        for i in range(oh):
            for j in range(ow):
                win = xs[:, :, i * stride:i * stride + kh, j * stride:j * stride + kw]
                out[:, oc, i, j] = (win * w[oc].astype(np.int64)).sum(axis=(1, 2, 3))
    return out


# ---- building quantized networks by hand ------------------------------------------------
def fp32(*shape):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())


def network(input_types, make, output_types):
    """Input(types) -> make(values) -> Output, the operation's outputs typed as given."""
    net = gorn.Network("q", gorn.Framework.ONNX, "1")
    inp = gorn.Input(list(input_types))
    net.addOp(inp)
    op = make(*[inp[i] for i in range(len(input_types))])
    for k, t in enumerate(output_types):
        op[k].setDType(t)
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    return net


def run(net, arrays, fake=False):
    """Outputs of a Cpurun session (fake quantisation as given) on inputs of the network's types."""
    backend = Cpurun.Init()
    backend.setFakeQf(fake)
    types = [v.tensorType() for v in net.inputs()]
    session = pask.Session.CreateByOrder(net, [backend], [pask.HostDevice.Default()])
    outs = session.forward([pask.Tensor(np.ascontiguousarray(a), t) for a, t in zip(arrays, types)])
    return [np.array(t, copy=True) for t in outs]


def ints(rng, shape, lo=-128, hi=127):
    return rng.integers(lo, hi + 1, shape).astype(np.int8 if hi < 128 else np.int16)


WIDE = (-32768, 32767)  # the range of 16-bit operands


RNG = np.random.default_rng(5)
SX, SY = 0.05, 0.11


# ---- single operators against the model ------------------------------------------------
def case_conv(per_channel, groups, stride, pad, out_fp32=False, wide=False):
    """wide: 16-bit operands and a 64-bit bias beyond 32 bits."""
    storage = S16 if wide else S8
    x = ints(RNG, (1, 4, 7, 7), *WIDE) if wide else ints(RNG, (1, 4, 7, 7))
    w = ints(RNG, (6, 4 // groups, 3, 3), *WIDE) if wide else ints(RNG, (6, 4 // groups, 3, 3))
    sw = RNG.uniform(0.001, 0.02, 6).astype(np.float32) if per_channel else np.float32([0.013])
    acc_scale = [f32(SX) * f32(s) for s in (sw if per_channel else [sw[0]] * 6)]
    b = RNG.integers(-2**40, 2**40, 6) if wide else RNG.integers(-5000, 5000, 6).astype(np.int32)
    oh = (7 + 2 * pad - 3) // stride + 1

    def make(v):
        return gorn.Conv2d(v, qparams(w, sw, storage, axis=0 if per_channel else -1),
                           qparams(b, [f32(a) for a in acc_scale], S64 if wide else S32, axis=0), stride, stride, pad,
                           pad, pad, pad, 1, 1, groups)

    out_t = fp32(1, 6, oh, oh) if out_fp32 else qtype((1, 6, oh, oh), SY)
    net = network([qtype(x.shape, SX, storage)], make, [out_t])
    acc = conv2d_acc(x, w, stride, pad, groups) + b.reshape(1, 6, 1, 1)
    if out_fp32:
        want = (acc * np.array(acc_scale).reshape(1, 6, 1, 1)).astype(np.float32)
    else:
        want = requant(acc, [a / f32(SY) for a in acc_scale], channel_axis=1).astype(np.int8)
    return net, [x], want


def case_matmul(out_fp32=False):
    x = ints(RNG, (3, 2, 20))
    w = ints(RNG, (20, 5))
    sw = RNG.uniform(0.001, 0.02, 5).astype(np.float32)
    acc_scale = [f32(SX) * f32(s) for s in sw]
    b = RNG.integers(-3000, 3000, 5).astype(np.int32)
    make = lambda v: gorn.Matmul(v, qparams(w, sw, axis=-1), qparams(b, [f32(a) for a in acc_scale], S32, axis=0))
    out_t = fp32(3, 2, 5) if out_fp32 else qtype((3, 2, 5), SY)
    net = network([qtype(x.shape, SX)], make, [out_t])
    acc = x.astype(np.int64) @ w.astype(np.int64) + b
    if out_fp32:
        return net, [x], (acc * np.array(acc_scale)).astype(np.float32)
    return net, [x], requant(acc, [a / f32(SY) for a in acc_scale], channel_axis=2).astype(np.int8)


def case_add(b_shape=(3, 1), sa=0.07, sb=0.013, a_shape=(2, 3, 4)):
    a, b = ints(RNG, a_shape), ints(RNG, b_shape)
    shape = np.broadcast_shapes(a.shape, b.shape)
    net = network([qtype(a.shape, sa), qtype(b.shape, sb)], lambda u, v: gorn.Add(u, v), [qtype(shape, SY)])
    ma, na = rescale(f32(sa) / f32(SY))
    mb, nb = rescale(f32(sb) / f32(SY))
    n = max(na, nb)
    ab, bb = np.broadcast_to(a, shape), np.broadcast_to(b, shape)
    want = np.empty(shape, dtype=np.int8)
    for idx in np.ndindex(*shape):
        v = int(ab[idx]) * (ma << (n - na)) + int(bb[idx]) * (mb << (n - nb))
        want[idx] = min(max(shift_round(v, n), -128), 127)
    return net, [a, b], want


def case_relu(max_value=math.inf):
    x = ints(RNG, (2, 50))
    net = network([qtype(x.shape, SX)], lambda v: gorn.Relu(v, 0.0, max_value), [qtype(x.shape, 0.03)])
    want = requant(np.maximum(x.astype(np.int64), 0), f32(SX) / f32(0.03))
    if math.isfinite(max_value):
        want = np.minimum(want, round(max_value / f32(0.03)))
    return net, [x], want.astype(np.int8)


def case_maxpool():
    x = ints(RNG, (1, 3, 6, 6))
    net = network([qtype(x.shape, SX)], lambda v: gorn.MaxPool2d(v, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1),
                  [qtype((1, 3, 3, 3), SY)])
    xp = np.pad(x.astype(np.int64), ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=-1 << 40)
    m = np.array([[[[xp[0, c, 2 * i:2 * i + 3, 2 * j:2 * j + 3].max() for j in range(3)] for i in range(3)]
                   for c in range(3)]])
    return net, [x], requant(m, f32(SX) / f32(SY)).astype(np.int8)


def case_avgpool(include_pad):
    x = ints(RNG, (1, 2, 5, 5))
    net = network([qtype(x.shape, SX)], lambda v: gorn.AvgPool2d(v, 3, 3, 2, 2, 1, 1, 1, 1, include_pad),
                  [qtype((1, 2, 3, 3), SY)])
    want = np.empty((1, 2, 3, 3), dtype=np.int8)
    for c, i, j in np.ndindex(2, 3, 3):
        rows = [r for r in range(2 * i - 1, 2 * i + 2) if 0 <= r < 5]
        cols = [k for k in range(2 * j - 1, 2 * j + 2) if 0 <= k < 5]
        s = int(x[0, c][np.ix_(rows, cols)].astype(np.int64).sum())
        d = 9 if include_pad else len(rows) * len(cols)
        want[0, c, i, j] = requant([s], f32(SX) / (f32(SY) * d))[0]
    return net, [x], want


def case_concat():
    a, b = ints(RNG, (1, 2, 3)), ints(RNG, (1, 3, 3))
    net = network([qtype(a.shape, 0.02), qtype(b.shape, 0.3)], lambda u, v: gorn.Concat([u, v], 1),
                  [qtype((1, 5, 3), 0.1)])
    want = np.concatenate([requant(a, f32(0.02) / f32(0.1)), requant(b, f32(0.3) / f32(0.1))], axis=1)
    return net, [a, b], want.astype(np.int8)


CASES = {
    "conv per tensor": lambda: case_conv(False, 1, 1, 1),
    "conv per channel, stride 2": lambda: case_conv(True, 1, 2, 0),
    "grouped conv": lambda: case_conv(True, 2, 1, 1),
    "conv to FP32": lambda: case_conv(True, 1, 1, 1, out_fp32=True),
    "conv of 16-bit operands with a 64-bit bias": lambda: case_conv(True, 1, 1, 1, out_fp32=True, wide=True),
    "matmul": case_matmul,
    "matmul to FP32": lambda: case_matmul(out_fp32=True),
    "add, broadcast": case_add,
    # Runs along the last dimension with either operand, or both, repeating one value.
    "add, first operand broadcast": lambda: case_add((2, 3, 5), a_shape=(1, 3, 1)),
    "add, both broadcast along the run": lambda: case_add((1,), a_shape=(2, 3, 1)),
    "add, each broadcast in turn": lambda: case_add((2, 1, 6), a_shape=(3, 1)),
    # One shape, and scales far apart (the operands' shifts differ by 20 bits).
    "add, one shape": lambda: case_add((2, 3, 4), 0.5, 0.5 * 2 ** -20),
    "add, shifts 30 bits apart": lambda: case_add((2, 3, 4), 0.5, 0.5 * 2 ** -30),
    "relu": case_relu,
    "relu6": lambda: case_relu(6.0),
    "max pooling": case_maxpool,
    "average pooling": lambda: case_avgpool(False),
    "average pooling counting pads": lambda: case_avgpool(True),
    "concat of two scales": case_concat,
}


@pytest.mark.parametrize("case", list(CASES))
def test_integer_kernels_follow_the_model(case):
    net, inputs, want = CASES[case]()
    (got,) = run(net, inputs)
    assert got.dtype == want.dtype
    assert np.array_equal(got, want)


def test_no_overflow_on_a_large_reduction():
    """All-127 operands over 300000 products: the sums pass 2^31 and stay exact; the
    quantized output saturates."""
    k = 300_000
    x = np.full((1, k), 127, np.int8)
    w = np.full((k, 2), 127, np.int8)
    make = lambda v: gorn.Matmul(v, qparams(w, [0.5, 0.25], axis=-1), None)
    (as_float,) = run(network([qtype(x.shape, 0.5)], make, [fp32(1, 2)]), [x])
    acc = 127 * 127 * k
    assert acc > 2 ** 31
    assert as_float.tolist() == [[np.float32(acc * 0.25), np.float32(acc * 0.125)]]
    (saturated,) = run(network([qtype(x.shape, 0.5)], make, [qtype((1, 2), 1.0)]), [x])
    assert saturated.tolist() == [[127, 127]]
    (low,) = run(network([qtype(x.shape, 0.5)], make, [qtype((1, 2), 1.0)]), [-x])
    assert low.tolist() == [[-128, -128]]
    # A sum beyond 2^32 rescaled into range: the wide path of the multiplier.
    wide = f32(acc * 0.25 / 100)
    (inside,) = run(network([qtype(x.shape, 0.5)], make, [qtype((1, 2), wide)]), [x])
    assert inside.tolist() == [requant([acc, acc], [0.5 * 0.5 / wide, 0.5 * 0.25 / wide], channel_axis=0).tolist()]


# ---- every integer kernel the registry names ----------------------------------------------
# One case per operator Cpurun registers with an integer kernel: 16-bit operands and a 32-bit
# output whose scale puts most results beyond 2^24. FP32 holds those to 24 bits only, so the
# dequantizing path would give other low bits: an exact match shows the integer kernel ran.
def windows(x, k, stride, pad, fill=0):
    """The k^S windows of (N, C, spatial...) at the stride, padded with `fill` on every side:
    (N, C, output positions..., window positions...)."""
    s = x.ndim - 2
    padded = np.pad(x.astype(np.int64), [(0, 0), (0, 0)] + [(pad, pad)] * s, constant_values=fill)
    win = np.lib.stride_tricks.sliding_window_view(padded, (k,) * s, axis=tuple(range(2, 2 + s)))
    return win[(slice(None), slice(None)) + (slice(None, None, stride),) * s]


def fine_scale(real_max):
    """An output scale in which the largest result is about 2^30 units."""
    return f32(real_max / 2 ** 30)


S32_RANGE = (-2 ** 31, 2 ** 31 - 1)


def wide_conv(op, shape):
    """op (Conv1d/2d/3d) of x (1, *shape) and 3 output channels, 3^S windows, pads of 1."""
    s = len(shape) - 1
    x = ints(RNG, (1,) + shape, -3000, 3000)
    w = ints(RNG, (3, shape[0]) + (3,) * s, -3000, 3000)
    sw = RNG.uniform(0.01, 0.02, 3).astype(np.float32)
    acc_scale = [f32(SX) * f32(c) for c in sw]
    x_win = windows(x, 3, 1, 1)
    acc = np.moveaxis(np.tensordot(x_win, w.astype(np.int64), axes=([1] + list(range(2 + s, 2 + 2 * s)),
                                                                     [1] + list(range(2, 2 + s)))), -1, 1)
    sy = fine_scale(max(np.abs(acc[:, c]).max() * a for c, a in enumerate(acc_scale)))
    make = lambda v: op(v, qparams(w, sw, S16, axis=0), None, *[1] * s, *[1] * (2 * s), *[1] * s)
    net = network([qtype(x.shape, SX, S16)], make, [qtype(acc.shape, sy, S32)])
    return net, [x], requant(acc, [a / sy for a in acc_scale], 1, *S32_RANGE).astype(np.int32)


def wide_pool(op, shape, kind):
    """op (max, or average with or without the pads counted) of x (1, *shape): 3^S windows,
    stride 2, pads of 1."""
    s = len(shape) - 1
    x = ints(RNG, (1,) + shape, *WIDE)
    over_window = tuple(range(-s, 0))
    if kind == "max":
        acc, count = windows(x, 3, 2, 1, fill=-1 << 40).max(axis=over_window), 1
    else:
        acc = windows(x, 3, 2, 1).sum(axis=over_window)
        count = 3 ** s if kind == "avg counting pads" else windows(np.ones_like(x), 3, 2, 1).sum(axis=over_window)
    sy = fine_scale(32768 * f32(SX))
    ratio = f32(SX) / sy
    want = np.vectorize(lambda a, d: requant([a], ratio / d, None, *S32_RANGE)[0])(acc, count)
    args = [3] * s + [2] * s + [1] * (2 * s) + ([1] * s if kind == "max" else [kind == "avg counting pads"])
    net = network([qtype(x.shape, SX, S16)], lambda v: op(v, *args), [qtype(acc.shape, sy, S32)])
    return net, [x], want.astype(np.int32)


def wide_matmul():
    x, w = ints(RNG, (2, 3, 24), -3000, 3000), ints(RNG, (24, 4), -3000, 3000)
    sw = RNG.uniform(0.01, 0.02, 4).astype(np.float32)
    acc_scale = [f32(SX) * f32(c) for c in sw]
    acc = x.astype(np.int64) @ w.astype(np.int64)
    sy = fine_scale(max(np.abs(acc[..., j]).max() * a for j, a in enumerate(acc_scale)))
    net = network([qtype(x.shape, SX, S16)], lambda v: gorn.Matmul(v, qparams(w, sw, S16, axis=-1), None),
                  [qtype(acc.shape, sy, S32)])
    return net, [x], requant(acc, [a / sy for a in acc_scale], 2, *S32_RANGE).astype(np.int32)


def wide_add():
    """A full-range operand and a broadcast one 2^15 times finer, which FP32 adds inexactly."""
    a, b = ints(RNG, (2, 3, 4), *WIDE), ints(RNG, (3, 1), *WIDE)
    sa, sb = 0.5, 0.5 * 3e-5
    sy = fine_scale(32768 * f32(sa))
    net = network([qtype(a.shape, sa, S16), qtype(b.shape, sb, S16)], lambda u, v: gorn.Add(u, v),
                  [qtype(a.shape, sy, S32)])
    (ma, na), (mb, nb) = rescale(f32(sa) / sy), rescale(f32(sb) / sy)
    n = max(na, nb)
    bb = np.broadcast_to(b, a.shape)
    want = np.empty(a.shape, dtype=np.int32)
    for idx in np.ndindex(*a.shape):
        v = int(a[idx]) * (ma << (n - na)) + int(bb[idx]) * (mb << (n - nb))
        want[idx] = min(max(shift_round(v, n), S32_RANGE[0]), S32_RANGE[1])
    return net, [a, b], want


def wide_relu():
    x = ints(RNG, (2, 50), *WIDE)
    sy = fine_scale(32768 * f32(SX))
    net = network([qtype(x.shape, SX, S16)], lambda v: gorn.Relu(v), [qtype(x.shape, sy, S32)])
    return net, [x], requant(np.maximum(x.astype(np.int64), 0), f32(SX) / sy, None, *S32_RANGE).astype(np.int32)


INTEGER_CASES = {
    "Conv1d": lambda: wide_conv(gorn.Conv1d, (8, 7)),
    "Conv2d": lambda: wide_conv(gorn.Conv2d, (4, 6, 5)),
    "Conv3d": lambda: wide_conv(gorn.Conv3d, (2, 4, 5, 3)),
    "Matmul": wide_matmul,
    "Add": wide_add,
    "ReLU": wide_relu,
    "MaxPool1d": lambda: wide_pool(gorn.MaxPool1d, (2, 9), "max"),
    "MaxPool2d": lambda: wide_pool(gorn.MaxPool2d, (2, 6, 5), "max"),
    "MaxPool3d": lambda: wide_pool(gorn.MaxPool3d, (2, 4, 5, 3), "max"),
    "AvgPool1d": lambda: wide_pool(gorn.AvgPool1d, (2, 9), "avg"),
    "AvgPool2d": lambda: wide_pool(gorn.AvgPool2d, (2, 6, 5), "avg counting pads"),
    "AvgPool3d": lambda: wide_pool(gorn.AvgPool3d, (2, 4, 5, 3), "avg"),
}
REGISTERED = [re.fullmatch(r"norvik::gorn::(\w+)Node", key).group(1) for key in probe.integer_kernel_keys()]


@pytest.mark.parametrize("name", sorted(set(REGISTERED) | set(INTEGER_CASES)))
def test_every_registered_integer_kernel_runs_in_fixed_point(name):
    """The registry names the operator and the case computes it exactly."""
    assert name in REGISTERED and name in INTEGER_CASES
    net, inputs, want = INTEGER_CASES[name]()
    assert np.count_nonzero(np.abs(want) > 2 ** 24) >= want.size // 4
    (got,) = run(net, inputs)
    assert got.dtype == np.int32 and np.array_equal(got, want)


# ---- oneDNN's 8-bit primitives against the plain loops -----------------------------------
# With constant weights a convolution or matmul runs on oneDNN's 8-bit primitive (32-bit
# sums, then our rescale); with weights given as an input it runs the plain 64-bit loops.
# Both must agree bit for bit, and with the model.


def library_and_plain(x, w, sw, axis, b, out_t, make):
    """Outputs of make(v, weights, bias) with its weights as a parameter block (oneDNN) and
    as an input (the plain loops); the bias is a parameter block at the sums' scales."""
    acc_scale = [f32(SX) * f32(s) for s in np.broadcast_to(np.atleast_1d(sw), (w.shape[axis],))]

    def op(v, weights):
        return make(v, weights, None if b is None else qparams(b, acc_scale, S32, axis=0))

    w_axis = axis if np.size(sw) > 1 else -1
    const = network([qtype(x.shape, SX)], lambda v: op(v, qparams(w, sw, axis=w_axis)), [out_t])
    given = network([qtype(x.shape, SX), qtype(w.shape, sw, axis=w_axis)], op, [out_t])
    return run(const, [x])[0], run(given, [x, w])[0], acc_scale


def conv(stride=1, pads=(0, 0, 0, 0), groups=1):
    t, l, bt, r = pads
    return lambda v, w, b: gorn.Conv2d(v, w, b, stride, stride, t, l, bt, r, 1, 1, groups)


def random_conv(seed, cin, cout, k, groups, stride, pads, out="s8"):
    rng = np.random.default_rng(seed)
    x = ints(rng, (2, cin, 9, 11))
    w = ints(rng, (cout, cin // groups, k, k))
    sw = rng.uniform(0.0005, 0.004, cout).astype(np.float32)
    b = rng.integers(-20000, 20000, cout).astype(np.int32)
    oh = (9 + pads[0] + pads[2] - k) // stride + 1
    ow = (11 + pads[1] + pads[3] - k) // stride + 1
    out_t = {"s8": qtype((2, cout, oh, ow), SY), "s16": qtype((2, cout, oh, ow), 0.004, S16),
             "fp32": fp32(2, cout, oh, ow)}[out]
    return x, w, sw, 0, b, out_t, conv(stride, pads, groups)


def random_matmul(seed, out="s8"):
    rng = np.random.default_rng(seed)
    x, w = ints(rng, (3, 5, 70)), ints(rng, (70, 37))
    sw = rng.uniform(0.0005, 0.004, 37).astype(np.float32)
    b = rng.integers(-20000, 20000, 37).astype(np.int32)
    out_t = qtype((3, 5, 37), SY) if out == "s8" else fp32(3, 5, 37)
    return x, w, sw, 1, b, out_t, gorn.Matmul


LIBRARY_CASES = {
    "3x3, pads": lambda: random_conv(1, 16, 24, 3, 1, 1, (1, 1, 1, 1)),
    "5x5 stride 2, uneven pads": lambda: random_conv(2, 8, 12, 5, 1, 2, (2, 1, 0, 2)),
    "1x1": lambda: random_conv(3, 32, 16, 1, 1, 1, (0, 0, 0, 0)),
    "grouped": lambda: random_conv(4, 12, 12, 3, 3, 1, (1, 1, 1, 1)),
    "depthwise stride 2": lambda: random_conv(5, 16, 16, 3, 16, 2, (1, 1, 1, 1)),
    "16-bit output": lambda: random_conv(6, 16, 8, 3, 1, 1, (1, 1, 1, 1), "s16"),
    "FP32 output": lambda: random_conv(7, 16, 8, 3, 1, 1, (1, 1, 1, 1), "fp32"),
    "matmul": lambda: random_matmul(8),
    "matmul to FP32": lambda: random_matmul(9, "fp32"),
}


@pytest.mark.parametrize("case", list(LIBRARY_CASES))
def test_library_primitives_equal_the_plain_loops(case):
    x, w, sw, axis, b, out_t, make = LIBRARY_CASES[case]()
    library, plain, acc_scale = library_and_plain(x, w, sw, axis, b, out_t, make)
    assert library.dtype == plain.dtype and np.array_equal(library, plain)
    if case == "3x3, pads":  # and both equal the model, with part of the outputs saturated
        acc = conv2d_acc(x, w, 1, 1) + b.reshape(1, -1, 1, 1)
        want = requant(acc, [a / f32(SY) for a in acc_scale], channel_axis=1)
        assert np.array_equal(library, want) and np.any(np.abs(want) >= 127) and np.any(np.abs(want) < 100)


def planned_and_observed(x, steps):
    """Outputs of Input(x) -> steps -> Output, each step (make, output type) made from the value
    before: two planned forwards, then one that a callback observes (each operation on its own)."""
    net = gorn.Network("q", gorn.Framework.ONNX, "1")
    inp = gorn.Input([qtype(x.shape, SX)])
    net.addOp(inp)
    v = inp[0]
    for make, out_t in steps:
        op = make(v)
        op[0].setDType(out_t)
        net.addOp(op)
        v = op[0]
    net.addOp(gorn.Output([v]))
    session = pask.Session.CreateByOrder(net, [Cpurun.Init()], [pask.HostDevice.Default()])
    forward = lambda: np.array(session.forward([pask.Tensor(x, net.inputs()[0].tensorType())])[0], copy=True)
    planned = [forward() for _ in range(2)]
    seen = []
    session.setPostCallBack(lambda s, op, backend, tensors: seen.append(op.op_id))
    observed = forward()
    assert seen == [op.op_id for op in net.ops]
    return planned, observed


def conv_step(seed, x_shape, cout, k, groups, pad, x_scale=SX):
    """A convolution step with constant weights and bias and its model (sums requantized to SY)."""
    rng = np.random.default_rng(seed)
    w = ints(rng, (cout, x_shape[1] // groups, k, k))
    sw = rng.uniform(0.0005, 0.004, cout).astype(np.float32)
    b = rng.integers(-20000, 20000, cout).astype(np.int32)
    acc_scale = [f32(x_scale) * f32(s) for s in sw]
    out_shape = (x_shape[0], cout, x_shape[2] + 2 * pad - k + 1, x_shape[3] + 2 * pad - k + 1)

    def make(v):
        return gorn.Conv2d(v, qparams(w, sw, axis=0), qparams(b, acc_scale, S32, axis=0), 1, 1, pad, pad, pad, pad,
                           1, 1, groups)

    def model(x):
        acc = conv2d_acc(x, w, 1, pad, groups) + b.reshape(1, -1, 1, 1)
        return requant(acc, [a / f32(SY) for a in acc_scale], channel_axis=1)

    return (make, qtype(out_shape, SY)), model, out_shape


# A ReLU after a convolution joins its rescale in the planned forward (a ReLU at the
# convolution's scale narrows the saturation bounds, another is looked up per element): the
# joined forward equals the separate one and the model.
@pytest.mark.parametrize("groups, relu_scale, max_value", [
    (1, SY, math.inf), (1, 0.03, math.inf), (8, SY, 2.0), (8, 0.07, 1.5)])
def test_a_relu_joined_to_the_convolution_equals_the_separate_run(groups, relu_scale, max_value):
    x = ints(np.random.default_rng(7), (2, 8, 9, 11))
    step, model, shape = conv_step(7, x.shape, 8, 3, groups, 1)
    relu = (lambda v: gorn.Relu(v, 0.0, max_value), qtype(shape, relu_scale))
    planned, observed = planned_and_observed(x, [step, relu])
    cap = 127 if math.isinf(max_value) else min(127, round(max_value / f32(relu_scale)))
    want = requant(np.maximum(model(x), 0), f32(SY) / f32(relu_scale), hi=cap)
    assert np.any(want == 0) and np.any(want > 0)
    for got in planned + [observed]:
        assert got.dtype == np.int8 and np.array_equal(got, want)


# Between two 8-bit convolutions (a depthwise one, then one of 1x1) the planned forward keeps
# the samples channels last; the results stay those of the separate run and the model.
def test_convolutions_passing_samples_channels_last_equal_the_separate_run():
    x = ints(np.random.default_rng(3), (1, 32, 6, 5))
    first, model1, shape = conv_step(3, x.shape, 32, 3, 32, 1)
    second, model2, _ = conv_step(4, shape, 24, 1, 1, 0, SY)
    relu = (lambda v: gorn.Relu(v), qtype((1, 24, 6, 5), 0.05))
    planned, observed = planned_and_observed(x, [first, second, relu])
    want = requant(np.maximum(model2(model1(x)), 0), f32(SY) / f32(0.05))
    for got in planned + [observed]:
        assert np.array_equal(got, want)


# Extremes: samples and weights at a bound (the first sample one step inside, so that sums
# past 2^24 have more significant bits than FP32 holds), one output per channel summing K
# products. oneDNN's sums are used while they stay within 2^24 (K = 1024); a convolution
# splits its input channels into chunks that do (K = 16384: sums near 2^28, 16 chunks);
# past 2^31 (262144 products), or a matmul past 2^24, the plain 64-bit loops compute.
def extreme_operands(x_shape, w_shape, xv, wv, axis):
    x = np.full(x_shape, xv, np.int8)
    x.flat[0] = xv - np.sign(xv)
    w = np.full(w_shape, wv, np.int8)
    second = [slice(None)] * len(w_shape)
    second[axis] = 1
    w[tuple(second)] = -wv if wv != -128 else 127
    return x, w


def extreme_conv(xv, wv, k):
    side = 32 if k >= 1024 * 32 or k == 1024 else 8
    c = k // (side * side)
    x, w = extreme_operands((1, c, side, side), (2, c, side, side), xv, wv, 0)
    sums = np.tensordot(x.astype(np.int64), w.astype(np.int64), axes=([1, 2, 3], [1, 2, 3]))
    return x, w, 0, sums.reshape(1, 2, 1, 1), conv()


def extreme_matmul(xv, wv, k):
    x, w = extreme_operands((1, k), (k, 2), xv, wv, 1)
    return x, w, 1, x.astype(np.int64) @ w.astype(np.int64), lambda v, weights, b: gorn.Matmul(v, weights, b)


EXTREMES = {
    "conv -128 x 127, one chunk": (extreme_conv, -128, 127, 1024),
    "conv -128 x 127, in chunks": (extreme_conv, -128, 127, 16384),
    "conv 127 x 127, in chunks": (extreme_conv, 127, 127, 16384),
    "conv -128 x -128 beyond 32 bits": (extreme_conv, -128, -128, 262144),
    "conv 127 x 127 beyond 32 bits": (extreme_conv, 127, 127, 262144),
    "matmul -128 x 127 within 2^24": (extreme_matmul, -128, 127, 1024),
    "matmul -128 x 127 beyond 2^24": (extreme_matmul, -128, 127, 16384),
    "matmul 127 x 127 beyond 32 bits": (extreme_matmul, 127, 127, 262144),
}


@pytest.mark.parametrize("case", list(EXTREMES))
def test_extreme_sums_are_exact(case):
    build, xv, wv, k = EXTREMES[case]
    x, w, axis, sums, make = build(xv, wv, k)
    out_shape = sums.shape
    assert (np.abs(sums).max() <= 2 ** 24) == (k <= 1024)
    assert (np.abs(sums).max() <= 2 ** 31 - 1) == (k <= 16384)
    assert k <= 1024 or np.any(sums.astype(np.float32).astype(np.int64) != sums)
    sw = 0.25
    unit = f32(SX) * f32(sw)
    # A 32-bit output whose scale is the sums': the sums themselves where they fit.
    if k <= 16384:
        exact, plain, _ = library_and_plain(x, w, sw, axis, None, qtype(out_shape, unit, S32), make)
        assert np.array_equal(exact, sums) and np.array_equal(plain, sums)
    # 8-bit outputs inside the range, and saturated ones.
    for out_scale in (unit * 2 ** 25, unit * 3e6, unit):
        got, plain, _ = library_and_plain(x, w, sw, axis, None, qtype(out_shape, out_scale), make)
        want = requant(sums, unit / f32(out_scale))
        assert np.array_equal(got, want) and np.array_equal(plain, want)


# ---- operators without an integer form ----------------------------------------------------
def test_softmax_dequantizes_computes_and_requantizes():
    x = ints(RNG, (2, 6))
    out_scale = 1 / 127
    net = network([qtype(x.shape, SX)], lambda v: gorn.Softmax(v, 1), [qtype(x.shape, out_scale)])
    (got,) = run(net, [x])
    real = x.astype(np.float64) * f32(SX)
    e = np.exp(real - real.max(axis=1, keepdims=True))
    p = (e / e.sum(axis=1, keepdims=True)).astype(np.float32)
    want = np.clip(np.rint(p.astype(np.float64) / f32(out_scale)), -128, 127)
    assert np.abs(got.astype(np.int64) - want).max() <= 1  # FP32 softmax rounding differs by ulps


# ---- fake quantisation ------------------------------------------------------------------
def test_fake_quantisation_skips_rounding_and_saturation():
    net, inputs, _ = case_conv(True, 1, 1, 1)
    (fixed,) = run(net, inputs)
    (fake,) = run(net, inputs, fake=True)
    assert fixed.dtype == np.int8 and fake.dtype == np.float32
    inside = np.abs(fake) < 127.5
    # Where nothing saturates the two differ by the rounding alone; elsewhere the fixed-point
    # result is the bound and the fake one beyond it.
    assert np.abs(fake[inside] - fixed[inside]).max() <= 0.5 + 1e-3
    assert np.any(fake != np.round(fake))
    assert np.array_equal(fixed[~inside], np.where(fake[~inside] > 0, 127, -128))
    assert np.any(~inside)
    (again,) = run(net, inputs, fake=False)
    assert np.array_equal(again, fixed)


def test_fake_quantisation_carries_fp32_values_through_a_chain():
    x = ints(RNG, (1, 30))

    def make(v):
        relu = gorn.Relu(v)
        relu[0].setDType(qtype(x.shape, 0.02))
        return relu

    net = gorn.Network("chain", gorn.Framework.ONNX, "1")
    inp = gorn.Input([qtype(x.shape, SX)])
    net.addOp(inp)
    first = make(inp[0])
    net.addOp(first)
    second = gorn.Relu(first[0])
    second[0].setDType(qtype(x.shape, 0.05))
    net.addOp(second)
    net.addOp(gorn.Output([second[0]]))
    (fake,) = run(net, [x], fake=True)
    want = np.maximum(x.astype(np.float64), 0) * f32(SX) / f32(0.02) * f32(0.02) / f32(0.05)
    assert np.allclose(fake, want, rtol=1e-5)


# ---- refused types ----------------------------------------------------------------------
def calibrated(shape):
    return gorn.TensorType(gorn.CalibratedType(0.0, 1.0, 1.0, S8, gorn.FloatType.FP32()), list(shape), gorn.Layout())


BAD = {
    "no scales": (lambda: calibrated((1, 4, 5, 5)), r"input 0 .*CalibratedTypeNode stored as SInt8: it has no scales"),
    "scales for the wrong channels": (lambda: qtype((1, 4, 5, 5), [0.1, 0.2, 0.3], axis=1),
                                      r"input 0 .* 3 scales or zero points for the 4 channels of its axis 1"),
    "unsigned storage": (lambda: qtype((1, 4, 5, 5), 0.1, gorn.IntegerType.UInt(8)),
                         r"input 0 .* stored as UInt8: no host kernel computes with this storage type"),
}


@pytest.mark.parametrize("case", list(BAD))
def test_unusable_quantized_types_are_refused_when_the_session_is_made(case):
    make_type, message = BAD[case]
    w = ints(RNG, (2, 4, 3, 3))
    net = network([make_type()], lambda v: gorn.Conv2d(v, qparams(w, 0.01), None, 1, 1, 0, 0, 0, 0, 1, 1),
                  [qtype((1, 2, 3, 3), SY)])
    with pytest.raises(gorn.Error, match=r"Conv2dNode.*" + message):
        pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])


def test_a_tensor_stored_otherwise_than_its_value_is_refused():
    x = ints(RNG, (2, 6))
    net = network([qtype(x.shape, SX)], lambda v: gorn.Relu(v), [qtype(x.shape, SY)])
    session = pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])
    as_fp32 = qtype(x.shape, SX)
    as_fp32.setStorageType(gorn.FloatType.FP32())
    with pytest.raises(gorn.Error, match="input 0 is stored as FP32, not SInt8"):
        session.forward([pask.Tensor(x.astype(np.float32), as_fp32)])
