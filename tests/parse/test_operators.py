"""Every row of the parser's mapping table: a small model made with onnx from fixed random
inputs, parsed, run on Cpurun and compared with onnxruntime on the same model and inputs;
models as a training framework exports them at opset 9; older opsets converted."""

import re
import zlib
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from norvik import cpurun, gorn, parse, pask
from onnx_models import exported_cnn, exported_mlp, load, options
from onnx_peer import run_onnx
from stage_nets import type_keys

RNG = np.random.default_rng(2022)  # reseeded for each test by fixed_inputs
README = Path(__file__).resolve().parents[2] / "README.md"


@pytest.fixture(autouse=True)
def fixed_inputs(request):
    global RNG
    RNG = np.random.default_rng(zlib.crc32(request.node.name.encode()))


def rand(*shape, low=-2.0, high=2.0):
    return RNG.uniform(low, high, shape).astype(np.float32)


def ints(*shape, high=3):
    """Whole numbers as floats, so that comparisons find equal elements."""
    return RNG.integers(0, high, shape).astype(np.float32)


class Model:
    """A model under construction: inputs fed at run time, initializers and nodes."""

    def __init__(self):
        self.feeds, self.inits, self.nodes, self.opset, self._n = {}, [], [], 13, 0

    def _name(self, prefix):
        self._n += 1
        return f"{prefix}{self._n}"

    def x(self, *shape, low=-2.0, high=2.0, array=None):
        """A graph input holding random floats in [low, high) (or `array`)."""
        name = self._name("x")
        self.feeds[name] = rand(*shape, low=low, high=high) if array is None else np.asarray(array)
        return name

    def c(self, array):
        """An initializer."""
        name = self._name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def n(self, op_type, inputs, outputs=1, **attrs):
        names = [self._name("y") for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, name=self._name(op_type), **attrs))
        return names[0] if outputs == 1 else names

    def proto(self, outputs):
        """The model; the outputs' types and shapes are the ones onnx infers."""
        inputs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
                  for n, a in self.feeds.items()]
        graph = helper.make_graph(self.nodes, "net", inputs, [], initializer=self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)])
        m.ir_version = max(7, helper.find_min_ir_version_for(m.opset_import))
        inferred = {v.name: v for v in onnx.shape_inference.infer_shapes(m, strict_mode=True).graph.value_info}
        m.graph.output.extend(inferred[o] for o in outputs)
        # Shapes computed from Shape nodes are not inferred: state those onnxruntime gives.
        for out, array in zip(m.graph.output, run_onnx(m, self.feeds)):
            if not out.type.tensor_type.HasField("shape"):
                out.type.tensor_type.shape.dim.extend(onnx.TensorShapeProto.Dimension(dim_value=d) for d in array.shape)
        return m


def run_both(tmp_path, model, feeds):
    """The outputs of the parsed network on Cpurun and of onnxruntime."""
    path = tmp_path / "m.onnx"
    onnx.save(model, str(path))
    parse.parse(options(parse, path, tmp_path / "jr"))
    net = load(tmp_path / "jr", model.graph.name)
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    got = [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in feeds.values()])]
    return got, run_onnx(model, feeds)


def assert_match(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        np.testing.assert_allclose(g, w, rtol=1e-3, atol=1e-4)


def unary(op_type, low=-2.0, high=2.0, **attrs):
    return lambda m: m.n(op_type, [m.x(2, 3, 4, low=low, high=high)], **attrs)


def binary(op_type, a=(2, 3, 4), b=(3, 1), make=rand):
    return lambda m: m.n(op_type, [m.x(array=make(*a)), m.x(array=make(*b))])


def with_constant(op_type, a, b, first=False, **attrs):
    """op_type of a computed input and the initializer b (first, or second)."""
    def case(m):
        x, k = m.x(*a), m.c(b)
        return m.n(op_type, [k, x] if first else [x, k], **attrs)
    return case


def gemm_computed(m):
    a, b, c = m.x(4, 3), m.x(4, 5), m.x(3, 5)
    return m.n("Gemm", [a, b, c], alpha=0.5, beta=2.0, transA=1)


def where(m):
    a, b = m.x(array=ints(2, 3, 4)), m.x(array=ints(3, 4))
    return m.n("Where", [m.n("Greater", [a, b]), a, b])


def constant_sources(m):
    """Shape, ConstantOfShape and Constant folded into parameters of an Add and a Reshape."""
    x, y = m.x(2, 3, 4), m.x(4, 6)
    filled = m.n("ConstantOfShape", [m.n("Shape", [x])],
                 value=numpy_helper.from_array(np.float32([1.5]), "v"))
    k = m.n("Constant", [], value=numpy_helper.from_array(rand(3, 1), "k"))
    s = m.n("Add", [m.n("Add", [x, filled]), k])
    return [s, m.n("Reshape", [y, m.n("Shape", [s])])]


def constant_lists(m):
    x = m.x(2, 3)
    floats = m.n("Constant", [], value_floats=[0.5, -1.0, 2.0])
    shape = m.n("Constant", [], value_ints=[3, 2])
    return m.n("Reshape", [m.n("Mul", [x, floats]), shape])


def shape_slice(m):
    m.opset = 15
    x, y = m.x(12), m.x(2, 3, 4)
    return m.n("Add", [m.n("Reshape", [x, m.n("Shape", [y], start=-2)]), y])


def weights_from_constant_of_shape(m):
    """Weights and bias filled by ConstantOfShape nodes, which the version converter reads
    as values that nodes produce."""
    fill = [m.n("ConstantOfShape", [m.c(np.int64(shape))], value=numpy_helper.from_array(np.float32([v]), "v"))
            for shape, v in (([4, 3, 3, 3], 0.05), ([4], -0.25))]
    return m.n("Softmax", [m.n("Flatten", [m.n("Conv", [m.x(1, 3, 5, 5)] + fill)])])


def dropout_mask_read(m):
    y, mask = m.n("Dropout", [m.x(2, 3)], outputs=2)
    return m.n("Mul", [y, m.n("Cast", [mask], to=TensorProto.FLOAT)])


def flatten_by_shape(m):
    """x.view(x.size(0), -1) as exporters write it."""
    x = m.x(2, 3, 4)
    shape = m.n("Shape", [x])
    batch = m.n("Unsqueeze", [m.n("Gather", [shape, m.c(np.int64(0))], axis=0), m.c(np.int64([0]))])
    rest = m.n("Mul", [m.n("Gather", [shape, m.c(np.int64(1))]), m.n("Gather", [shape, m.c(np.int64(2))])])
    flat = m.n("Concat", [batch, m.n("Unsqueeze", [rest, m.c(np.int64([0]))])], axis=0)
    return m.n("Reshape", [x, flat])


def view_by_shape(m):
    x = m.x(2, 3, 4)
    shape = m.n("Shape", [x])
    half = m.n("Div", [m.n("Slice", [shape, m.c(np.int64([-1])), m.c(np.int64([2**62]))]), m.c(np.int64([2]))])
    view = m.n("Concat", [m.n("Slice", [shape, m.c(np.int64([0])), m.c(np.int64([-1]))]), half, m.c(np.int64([-1]))],
               axis=0)
    batch = m.n("Squeeze", [m.n("Slice", [shape, m.c(np.int64([0])), m.c(np.int64([1]))]), m.c(np.int64([0]))])
    return m.n("Mul", [m.n("Reshape", [x, view]), m.n("Cast", [batch], to=TensorProto.FLOAT)])


def expand_by_where(m):
    x = m.x(2, 3, 4)
    wanted = m.n("Max", [m.n("Min", [m.c(np.int64([4, -1, 9])), m.c(np.int64([5, 5, 1]))]), m.c(np.int64(-1))])
    sizes = m.n("Where", [m.n("Equal", [wanted, m.c(np.int64(-1))]), m.c(np.int64([1, 1, 1])), wanted])
    return m.n("Expand", [m.n("Reshape", [x, m.c(np.int64([4, 6, 1]))]), sizes])


def integer_arithmetic(m):
    """Integers wrap at their width and divide towards zero; floats cast towards zero."""
    small = m.n("Cast", [m.c(np.float32([[-7.9, 9.5, 4.2]]))], to=TensorProto.INT32)
    wrapped = m.n("Mul", [m.n("Sub", [small, m.c(np.int32([2**31 - 1]))]), m.c(np.int32([3]))])
    quotient = m.n("Div", [m.n("Sub", [m.c(np.int64([[-7, 9, 4]])), m.c(np.int64([1]))]), m.c(np.int64([3, -2, 5]))])
    return m.n("Add", [m.x(2, 3), m.n("Add", [m.n("Cast", [wrapped], to=TensorProto.FLOAT),
                                              m.n("Cast", [quotient], to=TensorProto.FLOAT)])])


def range_transposed(m):
    column = m.n("Reshape", [m.n("Range", [m.c(np.float32(0.5)), m.c(np.float32(3)), m.c(np.float32(0.5))]),
                             m.c(np.int64([5, 1]))])
    return m.n("Add", [m.x(2, 5), m.n("Transpose", [column])])


def unsigned_64_bit(m):
    """UINT64 elements at and above 2**63 compare, take their maximum and minimum, divide
    and take Abs as unsigned; floats that large cast to them."""
    a, b = m.c(np.uint64([2**63 + 5, 3, 2**64 - 1])), m.c(np.uint64([7, 2**63, 2**64 - 2]))
    results = [m.n(op, [a, b]) for op in ("Less", "GreaterOrEqual", "Max", "Min", "Div", "Mod")]
    results += [m.n("Abs", [a]), m.n("Cast", [m.c(np.float32([1.5e19, 2**63, 7.5]))], to=TensorProto.UINT64)]
    floats = m.n("Concat", [m.n("Cast", [r], to=TensorProto.FLOAT) for r in results], axis=0)
    return m.n("Add", [m.x(24), floats])


def clip_by_arithmetic(m):
    low = m.n("Floor", [m.n("Neg", [m.c(np.float32(0.5))])])
    high = m.n("Ceil", [m.n("Div", [m.n("Sub", [m.n("Abs", [m.c(np.float32(-2.5))]), m.c(np.float32(2))]),
                                    m.c(np.float32(4))])])
    return m.n("Clip", [m.x(2, 5), low, high])


def gated(gate, first=False, **attrs):
    """x * gate(x), as exporters write SiLU (Sigmoid) and hard-swish (HardSigmoid)."""
    def case(m):
        x = m.x(1, 3, 4, 4, low=-4.0, high=4.0)
        g = m.n(gate, [x], **attrs)
        return m.n("Mul", [g, x] if first else [x, g])
    return case


def gelu_erf(scaled="Div", half_first=False, constant_nodes=False):
    """0.5 * x * (1 + Erf(x / sqrt 2)) in the orders exporters write it."""
    def case(m):
        x = m.x(2, 3, 8, low=-4.0, high=4.0)
        k = ((lambda v: m.n("Constant", [], value=numpy_helper.from_array(np.float32(v), "v")))
             if constant_nodes else (lambda v: m.c(np.float32(v))))
        s = m.n("Div", [x, k(1.4142135)]) if scaled == "Div" else m.n("Mul", [k(0.7071), x])
        term = m.n("Add", [m.n("Erf", [s]), k(1.0)])
        if half_first:
            return m.n("Mul", [m.n("Mul", [k(0.5), x]), term])
        return m.n("Mul", [m.n("Mul", [x, term]), k(0.5)])
    return case


FUSED = {
    "x * Sigmoid(x)": (gated("Sigmoid"), "SiLUNode"),
    "Sigmoid(x) * x": (gated("Sigmoid", first=True), "SiLUNode"),
    "x * HardSigmoid(x)": (gated("HardSigmoid", alpha=1 / 6), "HardswishNode"),
    "HardSigmoid(x) * x": (gated("HardSigmoid", first=True, alpha=1 / 6, beta=0.5), "HardswishNode"),
    "GELU by Div": (gelu_erf(), "GELUNode"),
    "GELU by Mul, half first": (gelu_erf("Mul", half_first=True), "GELUNode"),
    "GELU of Constant nodes": (gelu_erf(constant_nodes=True), "GELUNode"),
}


def pooled(op_type, size, **attrs):
    return lambda m: m.n(op_type, [m.x(1, 2, *size)], **attrs)


def gather_computed(indices, axis=1):
    """Gather by constant indices of a computed tensor, as attention splits q, k and v."""
    return lambda m: m.n("Gather", [m.n("Relu", [m.x(3, 5, 4)]), m.c(np.int64(indices))], axis=axis)


def folded_pow_mod(m):
    """Pow and Mod (both fmod values) of constants, as exporters write shape arithmetic."""
    a, b = m.c(np.int64([7, -7, 7, -7, 2**40 + 3])), m.c(np.int64([3, 3, -3, -3, 5]))
    mods = [m.n("Mod", [a, b], fmod=f) for f in (0, 1)]
    powers = [m.n("Pow", [m.c(np.int64([3, -2, 5])), m.c(np.int64([4, 3, 0]))]),
              m.n("Pow", [m.c(np.float32([2.0, 9.0])), m.c(np.float32([-1.5, 0.5]))]),
              m.n("Mod", [m.c(np.float32([-7.5, 7.5])), m.c(np.float32([2.0, -2.0]))], fmod=1)]
    values = m.n("Concat", [m.n("Cast", [v], to=TensorProto.FLOAT) for v in mods + powers], axis=0)
    return m.n("Add", [m.x(17), m.n("Sqrt", [m.n("Abs", [values])])])


def at_opset(opset, case):
    def older(m):
        m.opset = opset
        return case(m)
    return older


ROWS = {
    **{t: unary(t) for t in ["Abs", "Asinh", "Atan", "Cos", "Cosh", "Neg", "Relu", "Sigmoid", "Sin",
                             "Sinh", "Softplus", "Softsign", "Tanh", "Selu", "Identity"]},
    **{t: unary(t, -0.9, 0.9) for t in ["Acos", "Asin", "Atanh", "Tan"]},
    **{t: unary(t, 0.1, 3.0) for t in ["Log", "Sqrt"]},
    "Acosh": unary("Acosh", 1.1, 3.0),
    "Elu": unary("Elu", alpha=0.5),
    "HardSigmoid": unary("HardSigmoid", alpha=0.3, beta=0.4),
    "LeakyRelu": unary("LeakyRelu", alpha=0.2),
    "Selu alpha gamma": unary("Selu", alpha=1.5, gamma=2.0),
    "Dropout": lambda m: m.n("Relu", [m.n("Dropout", [m.x(2, 3), m.c(np.float32(0.5))])]),
    "Clip": lambda m: m.n("Clip", [m.x(2, 5), m.c(np.float32(-0.5)), m.c(np.float32(0.75))]),
    "Clip minimum": lambda m: m.n("Clip", [m.x(2, 5), m.c(np.float32(-0.5))]),
    "PRelu per channel": with_constant("PRelu", (1, 3, 4, 4), rand(3, 1, 1, low=0.0, high=0.5)),
    "PRelu": with_constant("PRelu", (1, 3, 4, 4), rand(1, low=0.0, high=0.5)),
    # convolution and pooling
    "Conv": lambda m: m.n("Conv", [m.x(1, 4, 9, 8), m.c(rand(6, 2, 3, 3)), m.c(rand(6))], strides=[2, 2],
                          pads=[1, 1, 1, 2], dilations=[1, 2], group=2),
    "Conv 1d SAME_UPPER": lambda m: m.n("Conv", [m.x(2, 3, 11), m.c(rand(5, 3, 4))], strides=[2],
                                        auto_pad="SAME_UPPER"),
    "Conv 3d": lambda m: m.n("Conv", [m.x(1, 2, 5, 6, 5), m.c(rand(3, 2, 2, 3, 2))], pads=[1] * 6),
    "ConvTranspose": lambda m: m.n("ConvTranspose", [m.x(1, 4, 5, 4), m.c(rand(4, 3, 3, 3)), m.c(rand(6))],
                                   strides=[2, 2], pads=[1, 0, 1, 1], output_padding=[0, 1], group=2),
    "MaxPool": lambda m: m.n("MaxPool", [m.x(1, 2, 9, 9)], kernel_shape=[2, 3], strides=[1, 2], pads=[1, 0, 1, 1],
                             dilations=[1, 2]),
    **{f"AveragePool count_include_pad={k}": (
        lambda m, k=k: m.n("AveragePool", [m.x(1, 2, 7, 8)], kernel_shape=[3, 3], strides=[2, 2],
                           pads=[1, 1, 1, 1], count_include_pad=k)) for k in (0, 1)},
    "GlobalAveragePool": lambda m: m.n("GlobalAveragePool", [m.x(2, 3, 5, 6)]),
    "GlobalAveragePool 1d": lambda m: m.n("GlobalAveragePool", [m.x(2, 3, 7)]),
    "GlobalMaxPool 3d": lambda m: m.n("GlobalMaxPool", [m.x(2, 3, 4, 5, 3)]),
    # normalisation
    "BatchNormalization": lambda m: m.n("BatchNormalization", [m.x(2, 3, 4, 5)] + [
        m.c(rand(3)), m.c(rand(3)), m.c(rand(3)), m.c(rand(3, low=0.5, high=1.5))], epsilon=1e-3),
    "InstanceNormalization": lambda m: m.n("InstanceNormalization", [m.x(2, 3, 4, 5), m.c(rand(3)), m.c(rand(3))]),
    "HardSwish": at_opset(14, unary("HardSwish")),
    "LayerNormalization": at_opset(17, lambda m: m.n("LayerNormalization", [m.x(2, 3, 4), m.c(rand(4)), m.c(rand(4))])),
    "Softmax": unary("Softmax", axis=1),
    "LogSoftmax": unary("LogSoftmax"),
    # arithmetic, comparison, reduction, matrices
    "Add": binary("Add"),
    "Sub": binary("Sub"),
    "Sub from a constant": with_constant("Sub", (2, 3), rand(3), first=True),
    "Mul": binary("Mul"),
    "Mul by a constant": with_constant("Mul", (2, 3), np.float32(-1.5)),
    "Div": with_constant("Div", (2, 3, 4), rand(3, 1, low=0.5)),
    "Div by a constant": with_constant("Div", (2, 3), np.float32(2.5)),
    "Max": binary("Max"),
    "Min": binary("Min"),
    "Sum": lambda m: m.n("Sum", [m.x(2, 3, 4), m.x(4), m.x(3, 1)]),
    "Sum of one": lambda m: m.n("Relu", [m.n("Sum", [m.x(2, 3)])]),
    **{t: binary(t, make=ints) for t in ["Equal", "Greater", "GreaterOrEqual", "Less", "LessOrEqual"]},
    "Where": where,
    "MatMul": with_constant("MatMul", (2, 3, 4), rand(4, 5)),
    "Gemm": with_constant("Gemm", (3, 4), rand(5, 4), transB=1),
    "Gemm with bias": lambda m: m.n("Gemm", [m.x(3, 4), m.c(rand(4, 5)), m.c(rand(5))]),
    "Gemm alpha beta transA": gemm_computed,
    # constant weights transposed by tiles, the last ones partial; a large one by two threads
    "Gemm transB with a weight over several tiles": with_constant("Gemm", (2, 70), rand(131, 70), transB=1),
    "Gemm transB with a weight split over threads": with_constant("Gemm", (1, 2050), rand(2048, 2050), transB=1),
    "Einsum": lambda m: m.n("Einsum", [m.x(2, 3, 4), m.x(2, 4, 5)], equation="bij,bjk->bik"),
    "Cast": lambda m: m.n("Cast", [m.x(2, 3, low=-9.0, high=9.0)], to=TensorProto.INT32),
    "ReduceSum": with_constant("ReduceSum", (2, 3, 4), np.int64([1, 2]), keepdims=0),
    "ReduceMean": unary("ReduceMean", axes=[1]),
    "ReduceMax": unary("ReduceMax", axes=[2]),
    "ReduceMin": unary("ReduceMin", keepdims=0),
    "ArgMax": unary("ArgMax", axis=1, keepdims=0),
    "ArgMin": unary("ArgMin", axis=-1),
    # shapes
    "Concat": lambda m: m.n("Concat", [m.x(2, 3, 4), m.x(2, 2, 4)], axis=1),
    "DepthToSpace": lambda m: m.n("DepthToSpace", [m.x(1, 8, 3, 3)], blocksize=2, mode="CRD"),
    "Expand": with_constant("Expand", (3, 1), np.int64([2, 3, 4])),
    "Flatten": unary("Flatten", axis=2),
    "Flatten axis 0": unary("Flatten", axis=0),
    "Pad constant": lambda m: m.n("Pad", [m.x(1, 2, 4, 5), m.c(np.int64([0, 0, 1, 2, 0, 0, 2, 1])),
                                          m.c(np.float32(1.5))]),
    **{f"Pad {mode}": (lambda m, mode=mode: m.n("Pad", [m.x(1, 2, 4, 5), m.c(np.int64([0, 0, 1, 2, 0, 0, 2, 1]))],
                                                mode=mode)) for mode in ("reflect", "edge")},
    "Reshape": with_constant("Reshape", (2, 3, 4), np.int64([4, 0, -1])),
    "Resize linear": lambda m: m.n("Resize", [m.x(1, 2, 4, 5), "", m.c(np.float32([1, 1, 2, 2]))], mode="linear"),
    "Resize nearest": lambda m: m.n("Resize", [m.x(1, 2, 4, 5), "", "", m.c(np.int64([1, 2, 8, 10]))],
                                    coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
    "Slice": lambda m: m.n("Slice", [m.x(4, 6, 5), m.c(np.int64([1, -1])), m.c(np.int64([3, -7])),
                                     m.c(np.int64([0, 1])), m.c(np.int64([1, -2]))]),
    "Slice backwards from before the front": lambda m: m.n("Slice", [m.x(4, 6), m.c(np.int64([-100])),
                                                                    m.c(np.int64([-200])), m.c(np.int64([1])),
                                                                    m.c(np.int64([-1]))]),
    "Split": lambda m: m.n("Split", [m.x(2, 6), m.c(np.int64([2, 4]))], outputs=2, axis=1),
    "Squeeze": with_constant("Squeeze", (2, 1, 3, 1), np.int64([1, -1])),
    "Squeeze every 1": unary("Squeeze"),
    "Tile": with_constant("Tile", (2, 3, 2), np.int64([2, 3, 1])),
    "Tile mixed": with_constant("Tile", (2, 1, 3), np.int64([1, 4, 2])),
    "Tile by expanding": with_constant("Tile", (1, 3, 1), np.int64([2, 1, 4])),
    "Transpose": unary("Transpose", perm=[2, 0, 1]),
    "Transpose reversed": unary("Transpose"),
    "Unsqueeze": with_constant("Unsqueeze", (2, 3), np.int64([0, -1])),
    # constant sources
    "Constant, ConstantOfShape, Shape": constant_sources,
    "ConstantOfShape past one copied run": lambda m: m.n("Add", [m.x(3, 40001), m.n(
        "ConstantOfShape", [m.c(np.int64([3, 40001]))], value=numpy_helper.from_array(np.float32([0.75]), "v"))]),
    "Constant lists": constant_lists,
    "Shape start": shape_slice,
    # opsets 7 to 12, converted to opset 13
    "Softmax at opset 11": at_opset(11, unary("Softmax", axis=1)),
    "Unsqueeze, Squeeze at opset 11": at_opset(11, lambda m: m.n("Squeeze", [m.n("Unsqueeze", [m.x(2, 3)],
                                                                                   axes=[0, 3])], axes=[0])),
    "Pad at opset 10": at_opset(10, lambda m: m.n("Pad", [m.x(2, 3)], pads=[0, 1, 1, 0], value=2.0)),
    "Clip at opset 10": at_opset(10, unary("Clip", min=-0.5, max=0.5)),
    "Split at opset 12": at_opset(12, lambda m: m.n("Split", [m.x(2, 6)], outputs=2, axis=1, split=[4, 2])),
    "ReduceSum at opset 12": at_opset(12, unary("ReduceSum", axes=[0, 2], keepdims=0)),
    "Upsample at opset 9": at_opset(9, lambda m: m.n("Upsample", [m.x(1, 2, 3, 4), m.c(np.float32([1, 1, 2, 3]))])),
    "Upsample at opset 7": at_opset(7, lambda m: m.n("Upsample", [m.x(1, 2, 3, 4)], scales=[1.0, 1.0, 3.0, 2.0])),
    "Gemm at opset 7": at_opset(7, lambda m: m.n("Gemm", [m.x(3, 4), m.c(rand(4, 5)), m.c(rand(5))], beta=0.5)),
    **{f"Relu, Softmax at opset {k}": at_opset(k, lambda m: m.n("Softmax", [m.n("Relu", [m.x(2, 3)])]))
       for k in (11, 12)},
    "Softmax of a computed rank 4 at opset 9": at_opset(9, lambda m: m.n("Softmax", [m.n("Relu", [m.x(2, 3, 2, 2)])])),
    **{f"Pad without value at opset {k}": at_opset(k, lambda m: m.n("Pad", [m.x(2, 3)], pads=[0, 1, 1, 0]))
       for k in (7, 10)},
    "Weights from ConstantOfShape at opset 9": at_opset(9, weights_from_constant_of_shape),
    # Dropout's mask: dropped when unread, all true when read
    "Dropout with an unread mask": lambda m: m.n("Relu", [m.n("Dropout", [m.x(2, 3)], outputs=2)[0]]),
    "Dropout with a read mask": dropout_mask_read,
    # computed while parsing: nodes whose inputs are all constants
    "Shape, Gather, Unsqueeze, Concat, Reshape": flatten_by_shape,
    "Slice, Div, Squeeze, Cast of a shape": view_by_shape,
    "Gather of constant data": lambda m: m.n("Add", [m.x(2, 1, 5), m.n("Gather", [m.c(rand(4, 5)),
                                                                                m.c(np.int64([[0, 3], [-1, 1]]))])]),
    "GatherND of constant data": lambda m: m.n("Add", [m.x(2, 2, 5), m.n("GatherND", [
        m.c(rand(4, 3, 5)), m.c(np.int64([[[1, -1], [3, 0]], [[-4, 2], [0, 0]]]))])]),
    "GatherND of constant data with batch_dims 1": lambda m: m.n("Add", [m.x(2, 3, 3), m.n("GatherND", [
        m.c(rand(2, 4, 3)), m.c(np.int64([[[3], [0], [-1]], [[1], [1], [2]]]))], batch_dims=1)]),
    "Where, Equal, Max, Min, Expand of constants": expand_by_where,
    "Range, Transpose of constants": range_transposed,
    "Integer Sub, Mul, Div, Cast of constants": integer_arithmetic,
    "Slice of a constant backwards": lambda m: m.n("Add", [m.x(2, 2), m.n("Slice", [
        m.c(rand(4, 6)), m.c(np.int64([-1, 10])), m.c(np.int64([-100, 0])), m.c(np.int64([0, -1])),
        m.c(np.int64([-2, -3]))])]),
    "Neg, Abs, Floor, Ceil, Sub, Div of constants": clip_by_arithmetic,
    "Less, GreaterOrEqual, Max, Min, Div, Mod, Abs, Cast of unsigned 64-bit constants": unsigned_64_bit,
    "Max, Min of one and of three constants": lambda m: m.n("Add", [m.x(2, 3), m.n("Cast", [m.n("Sub", [
        m.n("Max", [m.c(np.int64([[4, -1, 9]])), m.c(np.int64([5, 5, 1])), m.c(np.int64([[2], [7]]))]),
        m.n("Min", [m.c(np.int64([3, 0, -2]))])])], to=TensorProto.FLOAT)]),
    "Not, LessOrEqual of constants": lambda m: m.n("Mul", [m.x(2, 3), m.n("Where", [
        m.n("Not", [m.n("LessOrEqual", [m.c(rand(3)), m.c(rand(3))])]), m.c(rand(3)), m.c(rand(2, 1))])]),
    # forms of opset 18 and later
    "ReduceMean axes input at opset 18": at_opset(18, with_constant("ReduceMean", (2, 3, 4), np.int64([0, 2]))),
    "ReduceMax axes input at opset 18": at_opset(18, with_constant("ReduceMax", (2, 3, 4), np.int64([-1]),
                                                                   keepdims=0)),
    "ReduceMin of all at opset 18": at_opset(18, unary("ReduceMin")),
    "ReduceSum noop_with_empty_axes": lambda m: m.n("Relu", [m.n("ReduceSum", [m.x(2, 3)], noop_with_empty_axes=1)]),
    "ReduceMean noop_with_empty_axes at opset 18": at_opset(18, lambda m: m.n("ReduceMean", [
        m.x(2, 3), m.c(np.int64([]))], noop_with_empty_axes=1)),
    "Split num_outputs at opset 18": at_opset(18, lambda m: m.n("Split", [m.x(2, 7)], outputs=3, axis=1,
                                                                num_outputs=3)),
    "Pad axes input at opset 18": at_opset(18, lambda m: m.n("Pad", [m.x(1, 2, 4, 5), m.c(np.int64([1, 2, 0, 1])), "",
                                                                     m.c(np.int64([-1, 2]))], mode="edge")),
    "Resize axes at opset 18": at_opset(18, lambda m: m.n("Resize", [m.x(1, 2, 3, 4), "", m.c(np.float32([2, 3]))],
                                                          mode="linear", axes=[2, 3])),
    **{f"Resize keep_aspect_ratio_policy {p} at opset 18": at_opset(18, lambda m, p=p, sizes=sizes: m.n(
        "Resize", [m.x(1, 2, 3, 4), "", "", m.c(np.int64(sizes))], mode="nearest", axes=[2, 3],
        coordinate_transformation_mode="asymmetric", nearest_mode="floor", keep_aspect_ratio_policy=p))
       for p, sizes in (("not_larger", [6, 10]), ("not_smaller", [9, 5]))},
    "Resize antialias enlarging at opset 18": at_opset(18, lambda m: m.n(
        "Resize", [m.x(1, 2, 3, 4), "", m.c(np.float32([1, 1, 2, 2]))], mode="linear", antialias=1)),
    "AveragePool dilations 1 at opset 19": at_opset(19, pooled("AveragePool", (5, 6), kernel_shape=[2, 2],
                                                               dilations=[1, 1])),
    "Cast at opset 19": at_opset(19, lambda m: m.n("Cast", [m.x(2, 3, low=-9.0, high=9.0)], to=TensorProto.INT32,
                                                   saturate=1)),
    "Gelu at opset 20": at_opset(20, unary("Gelu", low=-4.0, high=4.0)),
    "LayerNormalization with unread statistics": at_opset(17, lambda m: m.n("LayerNormalization", [
        m.x(2, 3, 4), m.c(rand(3, 4)), m.c(rand(3, 4))], outputs=3, axis=1)[0]),
    # ceil_mode: extra end padding, the last window never starting in the padding alone
    "MaxPool ceil_mode": pooled("MaxPool", (7, 8), kernel_shape=[3, 2], strides=[2, 3], ceil_mode=1),
    "MaxPool ceil_mode, window dropped": pooled("MaxPool", (6, 6), kernel_shape=[2, 2], strides=[2, 2],
                                                pads=[1, 1, 1, 1], ceil_mode=1),
    **{f"AveragePool ceil_mode count_include_pad={k} pads={p}": pooled(
        "AveragePool", (7, 9), kernel_shape=[3, 3], strides=[2, 2], pads=[p, p, p, p], ceil_mode=1,
        count_include_pad=k) for k in (0, 1) for p in (0, 1)},
    "AveragePool ceil_mode 1d count_include_pad=1": lambda m: m.n("AveragePool", [m.x(2, 3, 10)], kernel_shape=[4],
                                                                  strides=[3], pads=[2, 1], ceil_mode=1,
                                                                  count_include_pad=1),
    # exporter spellings: Pow by constants, Gather by constant indices of computed tensors
    "Pow by 2": with_constant("Pow", (2, 3), np.float32(2.0)),
    "Pow by 0.5": lambda m: m.n("Pow", [m.x(2, 3, low=0.1, high=3.0), m.c(np.float32(0.5))]),
    "Pow by an integer 1": with_constant("Pow", (2, 3), np.int64(1)),
    "Pow, Mod of constants": folded_pow_mod,
    "Gather of a computed tensor by one index": gather_computed(2),
    "Gather by a negative index": gather_computed(-1, axis=0),
    "Gather by evenly spaced indices": gather_computed([0, 2, 4]),
    "Gather by falling indices": gather_computed([3, 1], axis=-1),
    "Gather by indices of rank 3": gather_computed([[[0], [1]], [[2], [3]]], axis=2),
    # exporter spellings of one activation
    **{form: case for form, (case, _) in FUSED.items()},
    "HardSigmoid * x, other constants": gated("HardSigmoid", alpha=0.2),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_row_runs_to_onnxruntimes_outputs(tmp_path, row):
    m = Model()
    outputs = ROWS[row](m)
    model = m.proto(outputs if isinstance(outputs, list) else [outputs])
    assert_match(*run_both(tmp_path, model, m.feeds))


def test_every_operator_of_the_readme_table_is_run():
    table = README.read_text().split("ONNX operators the parser reads")[1].split("\n\n")[1]
    rows = [line for line in table.splitlines() if line.startswith("|")][2:]  # no header, no rule
    listed = {name for line in rows for name in re.findall(r"`(\w+)`", line.split("|")[1])}
    run = set()
    for case in ROWS.values():
        m = Model()
        case(m)
        run |= {n.op_type for n in m.nodes}
    assert listed == run


@pytest.mark.parametrize("make", [exported_mlp, exported_cnn])
def test_exported_models_run_to_onnxruntimes_outputs(tmp_path, make):
    model = make()
    feeds = {"input.1": rand(*[d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim])}
    got, want = run_both(tmp_path, model, feeds)
    assert_match(got, want)
    net = load(tmp_path / "jr", model.graph.name)
    # The initializers listed among the inputs are parameters: the network has one input.
    assert len(net.inputs()) == 1 and net.inputs()[0].name == "input.1"


@pytest.mark.parametrize("dtype, op_type, message", [
    (np.float64, "Relu", "ReLUNode: the input has element type FP64"),
    (np.float16, "Neg", "NegNode: the input has element type FP16"),
])
def test_types_without_a_kernel_are_refused_by_name_when_the_session_is_made(tmp_path, dtype, op_type, message):
    m = Model()
    x = m.x(array=np.arange(6, dtype=dtype).reshape(2, 3))
    model = m.proto([m.n(op_type, [m.n("Reshape", [x, m.c(np.int64([3, 2]))])])])
    with pytest.raises(gorn.Error, match=message):
        run_both(tmp_path, model, m.feeds)


def test_int64_and_float64_tensors_run_where_the_kernels_handle_them(tmp_path):
    m = Model()
    i, f = m.x(array=RNG.integers(-5, 5, (2, 3, 4))), m.x(array=RNG.uniform(-1, 1, (4, 6)))
    shaped = m.n("Transpose", [m.n("Reshape", [i, m.c(np.int64([4, 6]))])], perm=[1, 0])
    model = m.proto([shaped, m.n("Concat", [f, m.n("Flatten", [f])], axis=0),
                     m.n("Cast", [f], to=TensorProto.FLOAT)])
    assert_match(*run_both(tmp_path, model, m.feeds))


@pytest.mark.parametrize("form", list(FUSED))
def test_exporter_spellings_become_one_activation(tmp_path, form):
    case, op = FUSED[form]
    m = Model()
    model = m.proto([case(m)])
    run_both(tmp_path, model, m.feeds)
    assert type_keys(load(tmp_path / "jr", "net")) == ["InputNode", op, "OutputNode"]


def gate_also_output(m):
    x = m.x(2, 5)
    g = m.n("Sigmoid", [x])
    return [m.n("Mul", [x, g]), g]


def erf_read_twice(m):
    x = m.x(2, 5)
    erf = m.n("Erf", [m.n("Div", [x, m.c(np.float32(1.4142135))])])
    gelu = m.n("Mul", [m.n("Mul", [x, m.n("Add", [erf, m.c(np.float32(1.0))])]), m.c(np.float32(0.5))])
    return m.n("Add", [gelu, erf])


@pytest.mark.parametrize("case, left", [
    (gate_also_output, {"SigmoidNode", "MultiplyNode"}),
    (gated("HardSigmoid", alpha=0.2), {"HardsigmoidNode", "MultiplyNode"}),
    (erf_read_twice, None),
])
def test_a_chain_whose_values_are_read_elsewhere_is_not_fused(tmp_path, case, left):
    m = Model()
    out = case(m)
    model = m.proto(out if isinstance(out, list) else [out])
    if left is None:  # Erf has no operator of its own: refused by name
        with pytest.raises(gorn.Error, match=r"\(Erf\): the ONNX operator Erf is not supported"):
            run_both(tmp_path, model, m.feeds)
        return
    assert_match(*run_both(tmp_path, model, m.feeds))
    assert left <= set(type_keys(load(tmp_path / "jr", "net")))
