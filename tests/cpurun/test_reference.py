"""Host backend results against onnxruntime: one small network per operator family, built
both in gorn and as an ONNX model from the same arrays (tests/onnx_peer.py)."""

import numpy as np
import pytest
from onnx import helper

from norvik import cpurun, gorn, pask
from cpurun_helpers import network
from onnx_peer import Peer

RNG = np.random.default_rng(7)


def rand(*shape, low=-2.0, high=2.0):
    return RNG.uniform(low, high, shape).astype(np.float32)


def unary(make, onnx_type, low=-2.0, high=2.0, **attrs):
    def case(p):
        x = p.input(rand(2, 3, 4, low=low, high=high))
        return [p.node(make, onnx_type, [x], **attrs)]
    return case


UNARY = {
    "Abs": unary(gorn.Abs, "Abs"),
    "Neg": unary(gorn.Neg, "Neg"),
    "Sigmoid": unary(gorn.Sigmoid, "Sigmoid"),
    "Tanh": unary(gorn.Tanh, "Tanh"),
    "Sqrt": unary(gorn.Sqrt, "Sqrt", low=0.1),
    "Log": unary(gorn.Log, "Log", low=0.1),
    "Sin": unary(gorn.Sin, "Sin"),
    "Cos": unary(gorn.Cos, "Cos"),
    "Tan": unary(gorn.Tan, "Tan", low=-1.0, high=1.0),
    "ASin": unary(gorn.ASin, "Asin", low=-0.9, high=0.9),
    "ACos": unary(gorn.ACos, "Acos", low=-0.9, high=0.9),
    "ATan": unary(gorn.ATan, "Atan"),
    "Sinh": unary(gorn.Sinh, "Sinh"),
    "Cosh": unary(gorn.Cosh, "Cosh"),
    "ASinh": unary(gorn.ASinh, "Asinh"),
    "ACosh": unary(gorn.ACosh, "Acosh", low=1.1, high=3.0),
    "ATanh": unary(gorn.ATanh, "Atanh", low=-0.9, high=0.9),
    "Softsign": unary(gorn.Softsign, "Softsign"),
    "ReLU": unary(gorn.ReLU, "Relu"),
    "LeakyReLU": unary(lambda x: gorn.ReLU(x, 0.1), "LeakyRelu", alpha=0.1),
    "ELU": unary(lambda x: gorn.ELU(x, 0.5), "Elu", alpha=0.5),
    "Softplus": unary(gorn.Softplus, "Softplus"),
    "Hardsigmoid": unary(gorn.Hardsigmoid, "HardSigmoid", alpha=1 / 6, beta=0.5),
    "Hardswish": unary(gorn.Hardswish, "HardSwish"),
    "Mish": unary(gorn.Mish, "Mish"),
}


def case_clamp(p):
    x = p.input(rand(2, 5))
    lo, hi = p.const(np.float32(-0.5)), p.const(np.float32(0.75))
    return [p.node(lambda v: gorn.ClampScalar(v, -0.5, 0.75), "Clip", [x, lo, hi], take=1)]


def case_prelu(p):
    x = p.input(rand(1, 3, 4, 4))
    slope = rand(3, low=0.0, high=0.5)
    alpha = gorn.Params(slope)
    p.onnx_slope = p.const(slope.reshape(3, 1, 1))
    return [p.node(lambda v: gorn.PReLU(v, alpha), "PRelu", [x, p.onnx_slope], take=1)]


def conv2d(stride, pad, dilation, groups):
    def case(p):
        x = p.input(rand(1, 4, 9, 8))
        w = p.const(rand(6, 4 // groups, 3, 3))
        b = p.const(rand(6))
        return [p.node(gorn.Conv2d(p.val(x), w.v, b.v, stride_width=stride, stride_height=stride, pad_top=pad,
                                   pad_bottom=pad, pad_left=pad, pad_right=pad + 1, dilation_width=dilation,
                                   dilation_height=dilation, groups=groups),
                       "Conv", [x, w, b], strides=[stride, stride], pads=[pad, pad, pad, pad + 1],
                       dilations=[dilation, dilation], group=groups)]
    return case


def case_conv1d(p):
    x = p.input(rand(2, 3, 11))
    w = p.const(rand(5, 3, 4))
    return [p.node(gorn.Conv1d(p.val(x), w.v, None, 2, 1, 2, 1), "Conv", [x, w], strides=[2], pads=[1, 2])]


def case_conv3d(p):
    x = p.input(rand(1, 2, 5, 6, 5))
    w = p.const(rand(3, 2, 2, 3, 2))
    return [p.node(gorn.Conv3d(p.val(x), w.v, None, 1, 1, 1), "Conv", [x, w], pads=[1, 1, 1, 1, 1, 1])]


def case_conv_reflect(p):
    x = p.input(rand(1, 2, 6, 6))
    w = p.const(rand(3, 2, 3, 3))
    padded = p.onnx_only("Pad", [x, p.const(np.int64([0, 0, 1, 2, 0, 0, 1, 2]))], mode="reflect")
    y = p.node(gorn.Conv2d(p.val(x), w.v, None, 1, 1, 1, 1, 2, 2, 1, 1, 1, gorn.REFLECT), "Conv", [padded, w])
    return [y]


def case_conv_transpose(p):
    x = p.input(rand(1, 4, 5, 4))
    w = p.const(rand(4, 3, 3, 3))
    return [p.node(gorn.ConvTranspose2d(p.val(x), w.v, None, 2, 2, 1, 1, 0, 1, 1, 1, 1, 0, 2), "ConvTranspose",
                   [x, w], strides=[2, 2], pads=[1, 0, 1, 1], output_padding=[0, 1], group=2)]


def case_conv_transpose_output_pad(p):
    x = p.input(rand(2, 3, 5))
    w = p.const(rand(3, 2, 3))
    b = p.const(rand(2))
    return [p.node(gorn.ConvTranspose1d(p.val(x), w.v, b.v, 2, 0, 0, 2, 1), "ConvTranspose", [x, w, b], strides=[2],
                   dilations=[2], output_padding=[1])]


def case_maxpool(p):
    x = p.input(rand(1, 2, 9, 9))
    return [p.node(lambda v: gorn.MaxPool2d(v, 3, 2, 2, 1, 1, 1, 0, 1, 2, 1), "MaxPool", [x], kernel_shape=[2, 3],
                   strides=[1, 2], pads=[1, 0, 1, 1], dilations=[1, 2])]


def avgpool(include):
    def case(p):
        x = p.input(rand(1, 2, 7, 8))
        return [p.node(lambda v: gorn.AvgPool2d(v, 3, 3, 2, 2, 1, 1, 1, 1, include), "AveragePool", [x],
                       kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], count_include_pad=int(include))]
    return case


def maxpool(shape, window, stride, pads, dilation, ceil=False):
    """Max pooling over len(window) spatial dimensions, attributes in ONNX's order (D, H, W;
    `pads` all begins, then all ends). With `ceil` ONNX rounds the output size up, which
    gorn gets as more padding at the end."""
    s = len(window)
    op = {1: gorn.MaxPool1d, 2: gorn.MaxPool2d, 3: gorn.MaxPool3d}[s]
    ends = list(pads[s:])
    if ceil:
        for i in range(s):
            ends[i] += -(shape[2 + i] + pads[i] + pads[s + i] - dilation[i] * (window[i] - 1) - 1) % stride[i]
    # gorn lists the per-axis attributes depth, width, height; pads per axis D, H, W.
    order = {1: [0], 2: [1, 0], 3: [0, 2, 1]}[s]
    args = ([window[i] for i in order] + [stride[i] for i in order] +
            [v for i in range(s) for v in (pads[i], ends[i])] + [dilation[i] for i in order])

    def case(p):
        x = p.input(rand(*shape))
        return [p.node(lambda v: op(v, *args), "MaxPool", [x], kernel_shape=list(window), strides=list(stride),
                       pads=list(pads), dilations=list(dilation), ceil_mode=int(ceil))]
    return case


def avgpool1d(include, ceil):
    def case(p):
        x = p.input(rand(2, 3, 10))
        end = 2 if ceil else 1  # ONNX's ceil mode adds a window that ends one sample past the pad
        return [p.node(lambda v: gorn.AvgPool1d(v, 3, 2, 1, end, include), "AveragePool", [x], kernel_shape=[3],
                       strides=[2], pads=[1, 1], count_include_pad=int(include), ceil_mode=int(ceil))]
    return case


def instancenorm(shape, eps, offset=0.0):
    """InstanceNorm over shape[2:]; `offset` moves the mean away from 0."""
    def case(p):
        x = p.input(rand(*shape) + np.float32(offset))
        c = shape[1]
        g, b = rand(c), rand(c)
        op = {3: gorn.InstanceNorm1d, 4: gorn.InstanceNorm2d, 5: gorn.InstanceNorm3d}[len(shape)]
        return [p.node(lambda v: op(v, eps, gorn.Params(g), gorn.Params(b)), "InstanceNormalization",
                       [x, p.const(g), p.const(b)], take=1, epsilon=eps)]
    return case


def prelu(shape, slope_shape):
    """PReLU with the slope ONNX broadcasts from `slope_shape` (gorn takes its values flat)."""
    def case(p):
        x = p.input(rand(*shape))
        slope = rand(*slope_shape, low=0.0, high=0.5)
        alpha = gorn.Params(slope.reshape(-1))
        return [p.node(lambda v: gorn.PReLU(v, alpha), "PRelu", [x, p.const(slope)], take=1)]
    return case


def case_batchnorm(p):
    x = p.input(rand(2, 3, 4, 5))
    scale, shift = rand(3), rand(3)
    op = lambda v: gorn.BatchNorm2d(v, gorn.Params(scale), gorn.Params(shift))
    args = [p.const(scale), p.const(shift), p.const(np.zeros(3, np.float32)), p.const(np.ones(3, np.float32))]
    return [p.node(op, "BatchNormalization", [x] + args, take=1, epsilon=0.0)]


def case_instancenorm(p):
    x = p.input(rand(2, 3, 4, 5))
    g, b = rand(3), rand(3)
    return [p.node(lambda v: gorn.InstanceNorm2d(v, 1e-5, gorn.Params(g), gorn.Params(b)), "InstanceNormalization",
                   [x, p.const(g), p.const(b)], take=1, epsilon=1e-5)]


def case_layernorm(p):
    x = p.input(rand(2, 3, 8))
    g, b = rand(8), rand(8)
    return [p.node(lambda v: gorn.LayerNorm(v, [-1], 1e-5, gorn.Params(g), gorn.Params(b)), "LayerNormalization",
                   [x, p.const(g), p.const(b)], take=1, axis=-1, epsilon=1e-5)]


def case_softmax(p):
    x = p.input(rand(2, 5, 3))
    return [p.node(lambda v: gorn.Softmax(v, 1), "Softmax", [x], axis=1),
            p.node(lambda v: gorn.LogSoftmax(v, -1), "LogSoftmax", [x], axis=-1)]


def case_softmax_middle(p):
    x = p.input(rand(2, 6, 5, 7))
    return [p.node(lambda v: gorn.Softmax(v, 1), "Softmax", [x], axis=1),
            p.node(lambda v: gorn.LogSoftmax(v, 0), "LogSoftmax", [x], axis=0),
            p.node(lambda v: gorn.Softmax(v, -2), "Softmax", [x], axis=-2)]


def case_reductions_middle(p):
    """Reduced dimensions followed by kept ones, in one run or several."""
    x = p.input(rand(2, 3, 4, 37))
    axes = lambda *a: p.const(np.int64(a))
    return [p.node(lambda v: gorn.Mean(v, [1], True), "ReduceMean", [x, axes(1)], take=1, keepdims=1),
            p.node(lambda v: gorn.Sum(v, [1, 2], False), "ReduceSum", [x, axes(1, 2)], take=1, keepdims=0),
            p.node(lambda v: gorn.Max(v, gorn.IntImm(0), False), "ReduceMax", [x, axes(0)], take=1, keepdims=0),
            p.node(lambda v: gorn.Min(v, gorn.IntImm(-2), True), "ReduceMin", [x, axes(-2)], take=1, keepdims=1),
            p.node(lambda v: gorn.Mean(v, [0, 2], True), "ReduceMean", [x, axes(0, 2)], take=1, keepdims=1),
            p.node(lambda v: gorn.Sum(v, [1, 3], True), "ReduceSum", [x, axes(1, 3)], take=1, keepdims=1)]


def case_matmul(p):
    x = p.input(rand(2, 3, 4))
    k = p.const(rand(4, 5))
    b = p.const(rand(5))
    prod = p.onnx_only("MatMul", [x, k])
    return [p.node(gorn.Matmul(p.val(x), k.v, b.v), "Add", [prod, b])]


def case_matmul_one_row(p):
    """Products of a single row: bias per column, one bias value, none, a 1-D operand and two
    computed operands."""
    x, v, y = p.input(rand(1, 300)), p.input(rand(300)), p.input(rand(300, 7))
    k, b, b1 = p.const(rand(300, 7)), p.const(rand(7)), p.const(rand(1))
    return [p.node(gorn.Matmul(p.val(x), k.v, b.v), "Gemm", [x, k, b]),
            p.node(gorn.Matmul(p.val(x), k.v, b1.v), "Add", [p.onnx_only("MatMul", [x, k]), b1]),
            p.node(gorn.Matmul(p.val(v), k.v, None), "MatMul", [v, k]),
            p.node(lambda a, c: gorn.Matmul(a, c, None), "MatMul", [x, y])]


def case_cnn(p):
    """Conv2d, BatchNorm2d, ReLU, MaxPool2d, a Matmul head and Softmax in one chain."""
    x = p.input(rand(1, 3, 8, 8))
    w, b = p.const(rand(4, 3, 3, 3)), p.const(rand(4))
    conv = p.node(gorn.Conv2d(p.val(x), w.v, b.v, stride_width=1, stride_height=1, pad_top=1, pad_bottom=1,
                              pad_left=1, pad_right=1, dilation_width=1, dilation_height=1, groups=1),
                  "Conv", [x, w, b], pads=[1, 1, 1, 1])
    scale, shift = rand(4), rand(4)
    bn = p.node(lambda v: gorn.BatchNorm2d(v, gorn.Params(scale), gorn.Params(shift)), "BatchNormalization",
                [conv, p.const(scale), p.const(shift), p.const(np.zeros(4, np.float32)),
                 p.const(np.ones(4, np.float32))], take=1, epsilon=0.0)
    relu = p.node(gorn.ReLU, "Relu", [bn])
    pool = p.node(lambda v: gorn.MaxPool2d(v, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1), "MaxPool", [relu], kernel_shape=[2, 2],
                  strides=[2, 2])
    k, hb = p.const(rand(4, 5)), p.const(rand(5))
    head = p.node(gorn.Matmul(p.val(pool), k.v, hb.v), "Add", [p.onnx_only("MatMul", [pool, k]), hb])
    return [p.node(lambda v: gorn.Softmax(v, -1), "Softmax", [head], axis=-1)]


def einsum(equation, *shapes):
    def case(p):
        xs = [p.input(rand(*s)) for s in shapes]
        return [p.node(lambda *v: gorn.Einsum(list(v), equation), "Einsum", xs, equation=equation)]
    return case


def binary(make, onnx_type, lshape=(2, 3, 4), rshape=(3, 1)):
    def case(p):
        a, b = p.input(rand(*lshape)), p.input(rand(*rshape, low=0.5, high=2.0))
        return [p.node(make, onnx_type, [a, b])]
    return case


def case_where(p):
    a, b, c = p.input(rand(2, 3)), p.input(rand(3)), p.input(rand(2, 1))
    cond = p.node(gorn.Greater, "Greater", [c, p.input(np.zeros((1,), np.float32))])
    where = p.node(lambda x, y, z: gorn.Where(x, y, z), "Where", [a, b, cond])
    # ONNX orders the inputs condition, lhs, rhs.
    p.nodes[-1].input[:] = [cond.name, a.name, b.name]
    return [where]


def case_reductions(p):
    x = p.input(rand(3, 4, 5))
    axes = p.const(np.int64([0, 2]))
    return [p.node(lambda v: gorn.Sum(v, [0, 2], True), "ReduceSum", [x, axes], take=1, keepdims=1),
            p.node(lambda v: gorn.Mean(v, [1], False), "ReduceMean", [x, p.const(np.int64([1]))], take=1, keepdims=0),
            p.node(lambda v: gorn.Max(v, gorn.IntImm(1), False), "ReduceMax", [x, p.const(np.int64([1]))], take=1,
                   keepdims=0),
            p.node(lambda v: gorn.Min(v), "ReduceMin", [x], keepdims=0),
            p.node(lambda v: gorn.Argmax(v, gorn.IntImm(2), True), "ArgMax", [x], axis=2, keepdims=1)]


def case_shapes(p):
    x, y, z = p.input(rand(2, 3, 4)), p.input(rand(2, 2, 4)), p.input(rand(2, 1, 3))
    outs = [p.node(lambda a, b: gorn.Concat([a, b], 1), "Concat", [x, y], axis=1),
            p.node(lambda a: gorn.Transpose(a, [2, 0, 1]), "Transpose", [x], perm=[2, 0, 1]),
            p.node(lambda a: gorn.Reshape(a, [4, -1], gorn.Layout()), "Reshape", [x, p.const(np.int64([4, -1]))], take=1),
            p.node(lambda a: gorn.Pad(a, [0, 1, 1, 0, 2, 2], gorn.Mode.REFLECTION), "Pad",
                   [x, p.const(np.int64([0, 1, 2, 1, 0, 2]))], take=1, mode="reflect"),
            p.node(lambda a: gorn.Slice(a, [1, 2], [-1, -5], [1, -2]), "Slice",
                   [x, p.const(np.int64([1, 2])), p.const(np.int64([-1, -5])), p.const(np.int64([0, 1])),
                    p.const(np.int64([1, -2]))], take=1),
            p.node(lambda a: gorn.Expand(a, [2, 2, 3, 4]), "Expand", [x, p.const(np.int64([2, 2, 3, 4]))], take=1)]
    outs.append(p.node(lambda a: gorn.Squeeze(a, [1]), "Squeeze", [z, p.const(np.int64([1]))],
                       take=1))
    parts = p.node(lambda a: gorn.Split(a, [1, 3], -1), "Split", [x, p.const(np.int64([1, 3]))], outputs=2, take=1, axis=-1)
    return outs + parts


def case_resample(p):
    x = p.input(rand(1, 2, 4, 5))
    empty = p.const(np.zeros(0, np.float32))
    return [p.node(lambda a: gorn.Resize(a, [7, 9]), "Resize", [x, empty, empty, p.const(np.int64([1, 2, 7, 9]))],
                   take=1, mode="linear", coordinate_transformation_mode="half_pixel"),
            p.node(lambda a: gorn.Resize(a, [7, 9], gorn.ResizeInterpolation.INTER_NEAREST), "Resize",
                   [x, empty, empty, p.const(np.int64([1, 2, 7, 9]))], take=1, mode="nearest",
                   coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
            p.node(lambda a: gorn.Upsample(a, 2, 3), "Resize", [x, empty, p.const(np.float32([1, 1, 2, 3]))], take=1,
                   mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
            p.node(lambda a: gorn.Upsample(a, 2, 2, gorn.Interpolation.BILINEAR), "Resize",
                   [x, empty, p.const(np.float32([1, 1, 2, 2]))], take=1, mode="linear",
                   coordinate_transformation_mode="half_pixel"),
            p.node(lambda a: gorn.Upsample(a, 3, 2, gorn.Interpolation.BICUBIC), "Resize",
                   [x, empty, p.const(np.float32([1, 1, 3, 2]))], take=1, mode="cubic", cubic_coeff_a=-0.75,
                   coordinate_transformation_mode="half_pixel"),
            p.node(lambda a: gorn.Upsample(a, 2, 2, gorn.Interpolation.BICUBIC, True), "Resize",
                   [x, empty, p.const(np.float32([1, 1, 2, 2]))], take=1, mode="cubic", cubic_coeff_a=-0.75,
                   coordinate_transformation_mode="align_corners")]


def case_pixel_shuffle(p):
    x = p.input(rand(1, 8, 3, 2))
    return [p.node(lambda a: gorn.PixelShuffle(a, 2), "DepthToSpace", [x], blocksize=2, mode="CRD")]


CASES = {**UNARY, "CNN": case_cnn, "ClampScalar": case_clamp, "PReLU": case_prelu,
         "Conv2d": conv2d(1, 1, 1, 1), "Conv2d-strided-dilated-grouped": conv2d(2, 0, 2, 2),
         "Conv1d": case_conv1d, "Conv3d": case_conv3d, "Conv2d-reflect": case_conv_reflect,
         "ConvTranspose2d": case_conv_transpose, "ConvTranspose1d-output-pad": case_conv_transpose_output_pad, "MaxPool2d": case_maxpool,
         "AvgPool2d": avgpool(False), "AvgPool2d-include-pad": avgpool(True),
         "MaxPool2d-dilated-padded": maxpool((1, 3, 11, 45), (3, 3), (2, 1), (2, 1, 1, 2), (2, 3)),
         "MaxPool2d-dilated-ceil": maxpool((2, 2, 9, 10), (2, 3), (2, 2), (1, 0, 1, 1), (3, 2), ceil=True),
         "MaxPool1d": maxpool((2, 5, 40), (3,), (2,), (1, 1), (1,)),
         "MaxPool1d-ceil": maxpool((2, 3, 10), (3,), (2,), (1, 0), (1,), ceil=True),
         "MaxPool1d-dilated-ceil": maxpool((1, 4, 23), (4,), (3,), (2, 1), (2,), ceil=True),
         "MaxPool3d-dilated": maxpool((1, 2, 6, 7, 8), (2, 2, 3), (1, 2, 1), (1, 0, 1, 0, 1, 2), (2, 1, 2)),
         "AvgPool1d": avgpool1d(False, False), "AvgPool1d-include-pad": avgpool1d(True, False),
         "AvgPool1d-ceil": avgpool1d(False, True),
         "InstanceNorm1d-eps": instancenorm((2, 3, 2100), 0.5, offset=20.0),
         "InstanceNorm3d": instancenorm((2, 2, 3, 4, 5), 1e-5),
         "PReLU-5d-per-channel": prelu((2, 3, 4, 5, 6), (3, 1, 1, 1)),
         "PReLU-5d-scalar": prelu((2, 3, 4, 5, 6), (1,)),
         "PReLU-5d-per-element": prelu((1, 3, 4, 5, 6), (3, 4, 5, 6)),
         "BatchNorm2d": case_batchnorm, "InstanceNorm2d": case_instancenorm, "LayerNorm": case_layernorm,
         "Softmax": case_softmax, "Softmax-middle-axis": case_softmax_middle, "Matmul": case_matmul,
         "Matmul-one-row": case_matmul_one_row,
         "Einsum-batched": einsum("bij,bjk->bik", (2, 3, 4), (2, 4, 5)),
         "Einsum-outer": einsum("i,j->ij", (3,), (4,)),
         "Einsum-trace-sum": einsum("ii,ij->j", (3, 3), (3, 2)),
         "Add": binary(gorn.Add, "Add"), "Multiply": binary(gorn.Multiply, "Mul", (3, 1), (2, 3, 4)),
         "Div": binary(lambda a, b: gorn.Div(a, b, gorn.RoundingMode.NONE), "Div"),
         "Maximum": binary(gorn.Maximum, "Max", (3, 1), (1, 4)), "Minimum": binary(gorn.Minimum, "Min"),
         "Reductions": case_reductions, "Reductions-middle-axes": case_reductions_middle, "Shapes": case_shapes, "Resample": case_resample,
         "PixelShuffle": case_pixel_shuffle, "Where": case_where,
         "Greater": binary(gorn.Greater, "Greater"), "LessEqual": binary(gorn.LessEqual, "LessOrEqual", (3, 1), (2, 3, 4)),
         "Equal": binary(gorn.Equal, "Equal")}


@pytest.fixture(autouse=True)
def two_threads():
    before = cpurun.Cpurun.getThreadsNum()
    cpurun.Cpurun.setThreadsNum(2)
    yield
    cpurun.Cpurun.setThreadsNum(before)


@pytest.mark.parametrize("name", sorted(CASES))
def test_matches_onnxruntime(name):
    p = Peer(cpurun.Cpurun)
    outputs = CASES[name](p)
    got, want = p.run(*outputs, opset=18)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("override", [0, 5])
def test_average_pooling_divides_by_the_override(override):
    """Without an override the pads count (count_include_pad); with one, the window's sum is
    divided by it: against numpy on the zero-padded input."""
    x = rand(1, 2, 7, 8)
    net = network(lambda v: gorn.AvgPool2d(v, 2, 3, 1, 2, 1, 1, 0, 1, True, override), x.shape)
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    (got,) = session.forward([pask.Tensor(x)])
    padded = np.pad(x, [(0, 0), (0, 0), (1, 1), (0, 1)])
    windows = np.lib.stride_tricks.sliding_window_view(padded, (3, 2), axis=(2, 3))[:, :, ::2, ::1]
    want = windows.sum(axis=(-2, -1)) / (override or 6)
    np.testing.assert_allclose(np.array(got), want, rtol=1e-5, atol=1e-6)
