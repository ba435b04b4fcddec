"""A session's forward while nothing observes its operations: the same results as one that
runs each operation on its own (a callback set), memory reused between values without
touching what a caller holds, and a plan that follows the session between forwards."""

import functools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from norvik import cpurun, gorn, pask
from onnx_peer import Peer

RNG = np.random.default_rng(11)
HOST = pask.HostDevice.Default


def rand(*shape):
    return RNG.uniform(-1, 1, shape).astype(np.float32)


def conv(p, x, cin, cout, k=3, groups=1):
    w, b = p.const(rand(cout, cin // groups, k, k)), p.const(rand(cout))
    pad = k // 2
    return p.node(gorn.Conv2d(p.val(x), w.v, b.v, 1, 1, pad, pad, pad, pad, 1, 1, groups), "Conv", [x, w, b],
                  pads=[pad] * 4, group=groups)


def batchnorm(p, x, c):
    scale, shift = rand(c) + 1.5, rand(c)
    args = [p.const(scale), p.const(shift), p.const(np.zeros(c, np.float32)), p.const(np.ones(c, np.float32))]
    return p.node(lambda v: gorn.BatchNorm2d(v, gorn.Params(scale), gorn.Params(shift)), "BatchNormalization",
                  [x] + args, take=1, epsilon=0.0)


def residual_block(p):
    x = p.input(rand(1, 4, 6, 6))
    y = p.node(gorn.Relu, "Relu", [batchnorm(p, conv(p, x, 4, 4), 4)])
    y = batchnorm(p, conv(p, y, 4, 4), 4)
    return [p.node(gorn.Relu, "Relu", [p.node(gorn.Add, "Add", [y, x])])]


def channel_scale(p):
    # Per-channel Mul and Add by constants, as exported networks write a normalisation.
    x = p.input(rand(1, 3, 5, 5))
    y = conv(p, x, 3, 6, k=1)
    y = p.node(gorn.Multiply, "Mul", [y, p.const(rand(1, 6, 1, 1))])
    y = p.node(gorn.Add, "Add", [y, p.const(rand(1, 6, 1, 1))])
    return [p.node(gorn.Relu, "Relu", [y])]


def preactivation(p):
    # Normalisation, per-channel Mul and Add and ReLU before a convolution, none after one.
    x = p.input(rand(1, 4, 8, 8))
    y = p.node(lambda v: gorn.MaxPool2d(v, 2, 2, 0, 1), "MaxPool", [x], kernel_shape=[2, 2], strides=[2, 2])
    y = batchnorm(p, y, 4)
    y = p.node(gorn.Multiply, "Mul", [y, p.const(rand(1, 4, 1, 1))])
    y = p.node(gorn.Add, "Add", [p.const(rand(4, 1, 1)), y])
    y = p.node(gorn.Relu, "Relu", [y])
    return [conv(p, y, 4, 2)]


def late_addend(p):
    # The Add's other addend is computed after the convolution: they run apart.
    x = p.input(rand(1, 3, 5, 5))
    y = conv(p, x, 3, 3)
    z = p.node(gorn.Sigmoid, "Sigmoid", [x])
    return [p.node(gorn.Relu, "Relu", [p.node(gorn.Add, "Add", [y, z])])]


def reshapes(p):
    x = p.input(rand(2, 3, 4))
    y = p.node(gorn.Neg, "Neg", [x])
    y = p.node(lambda a: gorn.Reshape(a, [6, 4], gorn.Layout()), "Reshape", [y, p.const(np.int64([6, 4]))], take=1)
    y = p.node(lambda a: gorn.Reshape(a, [1, 24], gorn.Layout()), "Reshape", [y, p.const(np.int64([1, 24]))], take=1)
    y = p.node(lambda a: gorn.Squeeze(a, [0]), "Squeeze", [y, p.const(np.int64([0]))], take=1)
    return [p.node(gorn.Abs, "Abs", [y])]


def conv_neg(p):
    # A Neg the convolution takes into its run, then one alone.
    x = p.input(rand(1, 4, 6, 6))
    y = p.node(gorn.Neg, "Neg", [conv(p, x, 4, 8)])
    return [p.node(gorn.Neg, "Neg", [p.node(gorn.Relu, "Relu", [y])])]


def shared_output(p):
    # An output that a later operation reads as well.
    x = p.input(rand(2, 8))
    first = p.node(gorn.Neg, "Neg", [x])
    second = p.node(gorn.Relu, "Relu", [first])
    return [first, p.node(gorn.Add, "Add", [second, first])]


# Chains of convolutions wide enough for the library to pick a blocked format, which the
# planned forward keeps between them.
def conv_chain(p):
    x = p.input(rand(1, 8, 9, 9))
    y = p.node(gorn.Relu, "Relu", [batchnorm(p, conv(p, x, 8, 32), 32)])
    y = p.node(gorn.Relu, "Relu", [conv(p, y, 32, 32, k=1)])
    return [conv(p, y, 32, 16)]


def equal_layers(p, channels=4):
    # Layers of one description, each with weights of its own: their convolutions share one
    # primitive (four channels: weights packed by each run; sixteen: packed once per layer).
    y = p.input(rand(1, channels, 6, 6))
    for _ in range(4):
        y = p.node(gorn.Relu, "Relu", [conv(p, y, channels, channels)])
    return [y]


def conv_pool_conv(p):
    x = p.input(rand(1, 16, 8, 8))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 16, 32)])
    y = p.node(lambda v: gorn.MaxPool2d(v, 2, 2, 0, 1), "MaxPool", [y], kernel_shape=[2, 2], strides=[2, 2])
    return [conv(p, conv(p, y, 32, 32), 32, 16)]


def conv_avgpool(p):
    # An average pooling with pads between convolutions; a pooled value that is an output too.
    x = p.input(rand(1, 16, 7, 7))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 16, 32, k=1)])
    pooled = p.node(lambda v: gorn.AvgPool2d(v, 3, 3, 1, 1, 1, 1, 1, 1), "AveragePool", [y], kernel_shape=[3, 3],
                    pads=[1, 1, 1, 1])
    again = p.node(lambda v: gorn.MaxPool2d(v, 3, 1, 1, 1), "MaxPool", [conv(p, pooled, 32, 32)],
                   kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    return [conv(p, again, 32, 16, k=1), pooled]


def conv_ceil_pool(p):
    # A max pooling whose window passes the input's end (ceil mode), as networks begin with.
    x = p.input(rand(1, 8, 12, 12))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 8, 32, k=3)])
    y = p.node(lambda v: gorn.MaxPool2d(v, 3, 3, 2, 2, 0, 1, 0, 1, 1, 1), "MaxPool", [y], kernel_shape=[3, 3],
               strides=[2, 2], ceil_mode=1)
    return [conv(p, y, 32, 16, k=1)]


def two_readers(p):
    # One convolution's output read by two, whose outputs are added and joined.
    x = p.input(rand(1, 16, 7, 7))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 16, 32, k=1)])
    a = p.node(gorn.Relu, "Relu", [conv(p, y, 32, 32, k=1)])
    b = p.node(gorn.Relu, "Relu", [conv(p, y, 32, 32)])
    return [p.node(gorn.Add, "Add", [a, b])]


def output_read_on(p):
    # A convolution's output that is a network output and read by another convolution.
    x = p.input(rand(1, 16, 6, 6))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 16, 32)])
    return [y, conv(p, y, 32, 32, k=1)]


def wide_residual(p):
    # Blocks whose addend is the previous block's output, kept in the convolutions' format.
    y = p.node(gorn.Relu, "Relu", [conv(p, p.input(rand(1, 8, 6, 6)), 8, 32, k=1)])
    for _ in range(2):
        z = p.node(gorn.Relu, "Relu", [batchnorm(p, conv(p, y, 32, 32), 32)])
        y = p.node(gorn.Relu, "Relu", [p.node(gorn.Add, "Add", [batchnorm(p, conv(p, z, 32, 32), 32), y])])
    return [conv(p, y, 32, 8, k=1)]


def row_major_addend(p):
    # The addend is row-major (no convolution wrote it), the sum kept in the format of the
    # convolution that reads it.
    x = p.node(gorn.Relu, "Relu", [p.input(rand(1, 16, 8, 8))])
    y = p.node(gorn.Add, "Add", [conv(p, x, 16, 16, k=1), x])
    return [conv(p, y, 16, 16, k=1)]


def fire(p, widths=(24, 40)):
    # Convolutions joined along the channels in counts that need not fill the format's
    # blocks, a padded max pooling between the join and the next convolution, and a join of
    # the pooled network input (row-major before the pooling) with a convolution's output.
    x = p.input(rand(1, 16, 9, 9))
    y = p.node(gorn.Relu, "Relu", [conv(p, x, 16, 16, k=1)])
    parts = [p.node(gorn.Relu, "Relu", [conv(p, y, 16, w, k=1 + 2 * (i % 2))]) for i, w in enumerate(widths)]
    z = p.node(lambda *vs: gorn.Concat(list(vs), 1), "Concat", parts, axis=1)
    z = p.node(lambda v: gorn.MaxPool2d(v, 3, 2, 1, 1, 1), "MaxPool", [z], kernel_shape=[3, 3], strides=[2, 2],
               pads=[1, 1, 1, 1])
    c = sum(widths)
    pooled = p.node(lambda v: gorn.AvgPool2d(v, 3, 3, 2, 2, 1, 1, 1, 1, False), "AveragePool", [x],
                    kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    w = p.node(lambda *vs: gorn.Concat(list(vs), 1), "Concat", [conv(p, z, c, 8), pooled], axis=1)
    return [conv(p, w, 24, 16, k=1)]


def dense_block(p):
    # Each layer normalises the join of all before it and adds its features to the join; the
    # joins and normalisations between the convolutions keep their format.
    c = 24
    y = conv(p, p.input(rand(1, 8, 7, 7)), 8, c, k=1)
    for _ in range(3):
        z = p.node(gorn.Relu, "Relu", [batchnorm(p, y, c)])
        z = conv(p, p.node(gorn.Relu, "Relu", [conv(p, z, c, 16, k=1)]), 16, 8)
        y = p.node(lambda *vs: gorn.Concat(list(vs), 1), "Concat", [y, z], axis=1)
        c += 8
    return [conv(p, p.node(gorn.Relu, "Relu", [batchnorm(p, y, c)]), c, 16, k=1)]


def classifier_head(p):
    # Pooled features flattened into one row and a fully connected layer with a bias.
    x = p.input(rand(1, 16, 6, 6))
    y = p.node(lambda v: gorn.MaxPool2d(v, 2, 2, 0, 1), "MaxPool", [conv(p, x, 16, 32)], kernel_shape=[2, 2],
               strides=[2, 2])
    flat = p.node(lambda v: gorn.Reshape(v, [1, 32 * 9], gorn.Layout()), "Reshape",
                  [y, p.const(np.int64([1, 32 * 9]))], take=1)
    k, b = p.const(rand(32 * 9, 10)), p.const(rand(10))
    return [p.node(gorn.Matmul(p.val(flat), k.v, b.v), "Gemm", [flat, k, b])]


# Activations a convolution takes in as oneDNN post-ops, each with its ONNX form (SiLU as
# exporters write it) and the post-ops it becomes.
ACTIVATIONS = {
    "silu": (lambda p, y: p.node(gorn.SiLU, "Mul", [y, p.onnx_only("Sigmoid", [y])], take=1), ["eltwise_swish"]),
    "hardswish": (lambda p, y: p.node(gorn.Hardswish, "HardSwish", [y]), ["eltwise_hardswish"]),
    "hardsigmoid": (lambda p, y: p.node(lambda v: gorn.Hardsigmoid(v, 0.3, 0.4), "HardSigmoid", [y], alpha=0.3,
                                        beta=0.4), ["eltwise_linear", "eltwise_clip_v2"]),
    "elu": (lambda p, y: p.node(lambda v: gorn.ELU(v, 0.7), "Elu", [y], alpha=0.7), ["eltwise_elu"]),
    "tanh": (lambda p, y: p.node(gorn.Tanh, "Tanh", [y]), ["eltwise_tanh"]),
}


def activated(p, name="silu"):
    # Each activation after a convolution, and after one whose batch normalisation it folds.
    act = ACTIVATIONS[name][0]
    y = act(p, conv(p, p.input(rand(1, 16, 7, 7)), 16, 32, k=1))
    return [act(p, batchnorm(p, conv(p, y, 32, 32), 32))]


def squeeze_excite(p, act="hardswish", swap=False, mean=False):
    # A channel gate: the features pooled to one value per channel (a pooling, or a mean over
    # the plane), two 1x1 convolutions, and the features times the gate (per channel), kept in
    # the convolutions' format.
    x = p.input(rand(1, 16, 8, 8))
    y = ACTIVATIONS[act][0](p, conv(p, x, 16, 32, k=1))
    y = ACTIVATIONS[act][0](p, conv(p, y, 32, 32, groups=32))  # depthwise
    if mean:
        g = p.node(lambda v: gorn.Mean(v, [2, 3], True), "ReduceMean", [y], axes=[2, 3], keepdims=1)
    else:
        g = p.node(lambda v: gorn.AvgPool2d(v, 8, 8, 1, 1, 0, 0, 0, 0), "AveragePool", [y], kernel_shape=[8, 8])
    g = p.node(gorn.Relu, "Relu", [conv(p, g, 32, 8, k=1)])
    g = ACTIVATIONS["hardsigmoid" if act == "hardswish" else "silu"][0](p, conv(p, g, 8, 32, k=1))
    y = p.node(gorn.Multiply, "Mul", [g, y] if swap else [y, g])
    return [conv(p, y, 32, 16, k=1)]


def pooled_head(p):
    # Features averaged over the plane into one row, as exporters write a classifier's pooling.
    y = p.node(gorn.Relu, "Relu", [conv(p, p.input(rand(2, 16, 5, 7)), 16, 32)])
    y = p.node(lambda v: gorn.Mean(v, [-2, -1], False), "ReduceMean", [y], axes=[-2, -1], keepdims=0)
    k = p.const(rand(32, 10))
    return [p.node(gorn.Matmul(p.val(y), k.v, None), "MatMul", [y, k])]


def grouped(p):
    # Grouped convolutions between 1x1 ones, and a sum of two computed values of one shape
    # that no convolution takes in (the pooled one is computed after the other).
    y = p.node(gorn.Relu, "Relu", [conv(p, p.input(rand(1, 16, 9, 9)), 16, 64, k=1)])
    a = p.node(gorn.Relu, "Relu", [conv(p, y, 64, 64, groups=4)])
    b = conv(p, y, 64, 64, groups=8)
    a = p.node(lambda v: gorn.MaxPool2d(v, 3, 1, 1, 1), "MaxPool", [conv(p, a, 64, 64, k=1)], kernel_shape=[3, 3],
               pads=[1, 1, 1, 1])
    y = p.node(gorn.Add, "Add", [a, b])
    return [conv(p, p.node(gorn.Relu, "Relu", [y]), 64, 32, k=1)]


def session_of(build):
    """A Cpurun session of the network `build` makes on a Peer, and the Peer."""
    p = Peer(cpurun.Cpurun)
    outs = build(p)
    p._ensure_inputs()
    p.net.addOp(gorn.Output([o.v for o in outs]))
    return pask.Session.Create([cpurun.Cpurun], p.net, [HOST()]), p


def observed(session, arrays):
    """The outputs of a forward with a callback set, which runs each operation on its own."""
    seen = []
    session.setPostCallBack(lambda s, op, backend, tensors: seen.append(op.op_id))
    try:
        outs = [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in arrays])]
    finally:
        session.setPostCallBack(None)
    return outs, seen


@pytest.mark.parametrize("build", [residual_block, channel_scale, preactivation, late_addend, reshapes,
                                   conv_neg, shared_output, conv_chain, equal_layers,
                                   functools.partial(equal_layers, channels=16), conv_pool_conv, conv_avgpool, conv_ceil_pool,
                                   two_readers, output_read_on, wide_residual, row_major_addend, fire,
                                   functools.partial(fire, widths=(20, 12, 8)),
                                   functools.partial(fire, widths=(32, 16)), dense_block,
                                   classifier_head, grouped, squeeze_excite,
                                   functools.partial(squeeze_excite, act="silu", swap=True, mean=True),
                                   pooled_head] +
                         [functools.partial(activated, name=name) for name in ACTIVATIONS])
def test_the_planned_forward_equals_the_observed_one_and_onnxruntime(build):
    p = Peer(cpurun.Cpurun)
    outs = build(p)
    got, want = p.run(*outs)  # two forwards that nothing observes
    session = pask.Session.Create([cpurun.Cpurun], p.net, [HOST()])
    arrays = [a for _, a in p.inputs]
    each, seen = observed(session, arrays)
    assert seen == [op.op_id for op in p.net.ops]
    planned = [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in arrays])]
    for a, b, c in zip(planned, each, want):
        # Sums of many products differ in order between the joined and the separate runs.
        scale = max(1.0, float(np.abs(b).max()))
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5 * scale)
        np.testing.assert_allclose(a, c, rtol=1e-4, atol=1e-4 * scale)
    assert [a.tolist() for a in got] == [a.tolist() for a in planned]


# In a child process with oneDNN's log of the primitives it runs on: what the planned forward
# of each `activated` network runs, between a line naming the activation and "end".
ACTIVATED_RUN = """
import ctypes, sys
sys.path[:0] = {paths!r}
from norvik import pask
import test_planned_forward as t
def say(text):  # after what oneDNN wrote so far
    ctypes.CDLL(None).fflush(None)
    print(text, flush=True)
for name in t.ACTIVATIONS:
    session, p = t.session_of(lambda p: t.activated(p, name))
    arrays = [pask.Tensor(a) for _, a in p.inputs]
    for _ in range(2):
        session.forward(arrays)
    say("network " + name)
    session.forward(arrays)
    say("end")
"""


def test_activations_run_as_post_ops_of_the_convolutions():
    here = pathlib.Path(__file__).parent
    code = ACTIVATED_RUN.format(paths=[str(here), str(here.parent)])
    log = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=dict(os.environ, ONEDNN_VERBOSE="1")).stdout
    runs, name = {}, None
    for line in log.splitlines():
        if line.startswith("network "):
            name = line.split()[1]
            runs[name] = []
        elif line == "end":
            name = None
        elif line.startswith("onednn_verbose,exec,") and name in runs:
            kind, attrs = line.split(",")[3], line.split(",")[7].split()
            posts = next((a[len("attr-post-ops:"):] for a in attrs if a.startswith("attr-post-ops:")), "")
            if kind != "reorder":
                runs[name].append((kind, [op.split(":")[0] for op in posts.split("+") if op]))
    for name, (_, posts) in ACTIVATIONS.items():
        assert runs[name] == [("convolution", posts)] * 2, name


@pytest.mark.parametrize("build", [residual_block, wide_residual])
def test_callbacks_set_after_planned_forwards_see_every_operation(build):
    session, p = session_of(build)
    arrays = [a for _, a in p.inputs]
    first = np.array(session.forward([pask.Tensor(a) for a in arrays])[0], copy=True)
    each, seen = observed(session, arrays)
    assert seen == [op.op_id for op in p.net.ops]
    again = session.forward([pask.Tensor(a) for a in arrays])
    assert first.tolist() == np.asarray(again[0]).tolist()
    np.testing.assert_allclose(first, each[0], rtol=1e-5, atol=1e-5 * max(1.0, float(np.abs(first).max())))


def test_outputs_held_from_one_forward_are_not_overwritten_by_the_next():
    session, _ = session_of(shared_output)
    xs = [rand(2, 8) for _ in range(3)]
    held = [session.forward([pask.Tensor(x)]) for x in xs]
    views = [np.asarray(session.forward([pask.Tensor(x)])[1]) for x in xs]  # arrays over the tensors' memory
    for x, (first, total), view in zip(xs, held, views):
        assert np.asarray(first).tolist() == (-x).tolist()
        assert np.asarray(total).tolist() == (np.maximum(-x, 0) - x).tolist()
        assert view.tolist() == (np.maximum(-x, 0) - x).tolist()


def test_the_plan_follows_edits_of_the_network_and_new_input_shapes():
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])
    neg = gorn.Neg(inp[0])
    relu = gorn.Relu(neg[0])
    out = gorn.Output(relu[0])
    for op in (inp, neg, relu, out):
        net.addOp(op)
    session = pask.Session.Create([cpurun.Cpurun], net, [HOST()])
    x = rand(2, 3)
    assert np.asarray(session.forward([pask.Tensor(x)])[0]).tolist() == np.maximum(-x, 0).tolist()
    relu.setInput(0, inp[0])  # the ReLU reads the input now
    assert np.asarray(session.forward([pask.Tensor(x)])[0]).tolist() == np.maximum(x, 0).tolist()
    with pytest.raises(gorn.Error, match="shape"):
        session.forward([pask.Tensor(rand(3, 2))])


@pytest.mark.parametrize("build", [wide_residual, residual_block])
def test_kept_formats_hold_when_the_thread_count_changes(build):
    # The primitives are made again for each thread count in the formats the plan keeps
    # (residual_block's four channels: weights folded and packed by each run).
    before = cpurun.Cpurun.getThreadsNum()
    session, p = session_of(build)
    arrays = [a for _, a in p.inputs]
    try:
        got = []
        for n in (1, 3, 1):
            cpurun.Cpurun.setThreadsNum(n)
            got.append(np.array(session.forward([pask.Tensor(a) for a in arrays])[0], copy=True))
        each, _ = observed(session, arrays)
    finally:
        cpurun.Cpurun.setThreadsNum(before)
    for a in got:
        np.testing.assert_allclose(a, each[0], rtol=1e-5, atol=1e-5 * max(1.0, float(np.abs(a).max())))
