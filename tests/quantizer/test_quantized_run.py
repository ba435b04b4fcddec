"""Networks as quantizer.run returns them: the quantized types the pass records, and the
same fixed-point results on Cpurun and on the simulated KM510 and Selo devices."""

import numpy as np
import pytest
from onnx import helper

from norvik import cpurun, gorn, km510backend, pask, quantizer, selobackend
from onnx_models import model, rand
from qtools import make_options, params_of
from stage_nets import parsed

SHAPE = (1, 4, 6, 6)
RNG = np.random.default_rng(11)


def fp32(*shape):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())


def weights(*shape, name):
    p = gorn.Params(RNG.standard_normal(shape).astype(np.float32) * 0.3)
    p.setName(name)
    return p


def conv(v, cout=4, groups=1, stride=1, name=""):
    return gorn.Conv2d(v, weights(cout, SHAPE[1] // groups, 3, 3, name="w" + name), weights(cout, name="b" + name),
                       stride, stride, 1, 1, 1, 1, 1, 1, groups)


def build(body):
    """Input SHAPE -> Conv2d -> body(value) -> Output: the convolution gives every body an
    input that is a quantized feature map."""
    net = gorn.Network("fixed", gorn.Framework.ONNX, "1")
    inp = gorn.Input([fp32(*SHAPE)])
    net.addOp(inp)
    first = conv(inp[0], name="0")
    net.addOp(first)
    ops = body(first[0])
    for op in ops:
        net.addOp(op)
    net.addOp(gorn.Output([ops[-1][0]]))
    return net


def relu(v):
    return gorn.Relu(v)


NETS = {
    "conv": lambda v: [conv(v, groups=2, stride=2)],
    "conv relu": lambda v: (lambda r: [r, conv(r[0])])(relu(v)),
    "matmul": lambda v: (lambda r: [r, gorn.Matmul(r[0], weights(36, 5, name="k"), weights(5, name="kb"))])(
        gorn.Reshape(v, [1, 4, 36], gorn.Layout())),
    "add": lambda v: (lambda r: [r, gorn.Add(v, r[0])])(relu(v)),
    "max pooling": lambda v: [gorn.MaxPool2d(v, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1)],
    "average pooling": lambda v: [gorn.AvgPool2d(v, 3, 3, 1, 1, 1, 1, 1, 1)],
    "concat": lambda v: (lambda r: [r, gorn.Concat([v, r[0]], 1)])(relu(v)),
    "softmax": lambda v: (lambda r: [r, gorn.Softmax(r[0], 1)])(gorn.Reshape(v, [1, 144], gorn.Layout())),
    "transposed conv": lambda v: [gorn.ConvTranspose2d(v, weights(4, 3, 2, 2, name="t"), None, 2, 2, 0, 0, 0, 0, 1, 1, 0,
                                                       0)],
}


def calibrate(tmp, count=4, shape=SHAPE):
    data = tmp / "data"
    data.mkdir(parents=True, exist_ok=True)
    samples = [RNG.standard_normal(shape).astype(np.float32) for _ in range(count)]
    for i, s in enumerate(samples):
        s.tofile(data / f"s{i}.bin")
    return samples, dict(forward_dir=str(data), n=count)


def quantize(net, tmp, shape=SHAPE, **kw):
    samples, calib = calibrate(tmp, shape=shape)
    opts = make_options(tmp / "logs", per=quantizer.channel, **calib, **kw)
    return quantizer.run(net, opts), samples


def forward(net, x, backend_type=cpurun.Cpurun, device=None):
    t = net.inputs()[0].tensorType()
    session = pask.Session.Create([backend_type], net, [device or pask.HostDevice.Default()])
    (y,) = session.forward([pask.Tensor(np.ascontiguousarray(x), t)])
    return np.array(y, copy=True)


def scale_of(value):
    return gorn.QuantizedType(value.tensorType().element_dtype).scale.origin_scale


@pytest.mark.parametrize("name", list(NETS))
def test_devices_equal_the_host_bit_for_bit(tmp_path, open_device, name):
    net = build(NETS[name])
    q, samples = quantize(net, tmp_path)
    x = samples[0]
    host = forward(q, x)
    km510 = forward(q, x, km510backend.KM510Backend, open_device("km510://sim0"))
    selo = forward(q, x, selobackend.SeloBackend, open_device("selo://sim0"))
    assert host.dtype == np.float32  # the network's output keeps its declared type
    assert np.array_equal(host, km510) and np.array_equal(host, selo)
    want = forward(net, x)
    assert np.abs(host - want).max() <= 0.1 * np.abs(want).max()


def test_feature_maps_carry_their_calibrated_scale(tmp_path):
    net = build(NETS["conv relu"])
    q, _ = quantize(net, tmp_path, no_transinput="false")
    first, relu_op, second = list(q.ops)[1:4]
    for v in (q.inputs()[0], first[0], relu_op[0]):
        element = v.tensorType().element_dtype
        assert element.typeKey() == "norvik::gorn::QuantizedTypeNode"
        assert element.getStorageType().isSInt8() and len(scale_of(v)) == 1
    assert q.outputs()[0].tensorType().element_dtype.isFP32()


def test_bias_is_32_bit_at_input_times_weight_scale(tmp_path):
    net = build(NETS["conv"])
    q, _ = quantize(net, tmp_path)
    conv_op = list(q.ops)[2]  # after Input and the Cast that quantizes the FP32 input
    assert conv_op.typeKey() == "norvik::gorn::Conv2dNode"
    x, w, b = list(conv_op.inputs)
    assert gorn.QuantizedType(b.tensorType().element_dtype).storage_dtype.isSInt32()
    want = [np.float32(scale_of(x)[0] * s) for s in scale_of(w)]
    assert scale_of(b) == pytest.approx(want, rel=1e-7)
    real = np.asarray(params_of(net)["b0"])
    assert np.abs(np.asarray(gorn.Params(b)) * np.float32(want) - real).max() <= max(want) / 2 * 1.001


def test_matmul_weights_take_one_scale_per_output_column(tmp_path):
    net = build(NETS["matmul"])
    q, _ = quantize(net, tmp_path)
    columns = np.abs(np.asarray(params_of(net)["k"])).max(axis=0) / 127
    assert scale_of(params_of(q)["k"]) == pytest.approx(columns, rel=1e-6)
    assert len(scale_of(params_of(q)["w0"])) == 4  # a convolution's: one per output channel


def test_an_input_left_fp32_is_quantized_on_entry(tmp_path):
    net = build(NETS["conv"])
    q, samples = quantize(net, tmp_path, no_transinput="true")
    assert q.inputs()[0].tensorType().element_dtype.isFP32()
    cast = list(q.ops)[1]
    assert cast.typeKey() == "norvik::gorn::CastNode" and list(q.ops)[2].inputs[0].v_id == cast[0].v_id
    assert np.isfinite(forward(q, samples[1])).all()


def test_fake_quantisation_runs_the_returned_network(tmp_path):
    net = build(NETS["conv relu"])
    q, samples = quantize(net, tmp_path)
    fake_backend = cpurun.Cpurun.Init()
    fake_backend.setFakeQf(True)
    session = pask.Session.CreateByOrder(q, [fake_backend], [pask.HostDevice.Default()])
    (fake,) = session.forward([pask.Tensor(samples[0])])
    fixed = forward(q, samples[0])
    want = forward(net, samples[0])
    # Without rounding of the feature maps the result is nearer the float network's.
    assert np.abs(np.asarray(fake) - want).max() <= np.abs(fixed - want).max()
    assert not np.array_equal(np.asarray(fake), fixed)


def test_a_quantized_input_is_given_as_integers(tmp_path, open_device):
    net = build(NETS["conv relu"])
    q, samples = quantize(net, tmp_path, no_transinput="false")
    scale = scale_of(q.inputs()[0])[0]
    x = np.clip(np.rint(samples[0] / scale), -128, 127).astype(np.int8)
    host = forward(q, x)
    assert np.array_equal(host, forward(q, x, km510backend.KM510Backend, open_device("km510://sim0")))
    assert np.array_equal(host, forward(q, x, selobackend.SeloBackend, open_device("selo://sim0")))
    # Left FP32, the input is quantized on entry: the same network up to calibration.
    on_entry, _ = quantize(net, tmp_path / "fp32", no_transinput="true")
    assert np.abs(forward(on_entry, samples[0]) - host).max() <= 0.1 * np.abs(host).max()


def large_bias_net():
    """Input SHAPE -> Conv2d (8 channels) -> ReLU -> Conv2d (4 channels) -> Output, with
    channel biases far larger than the products."""
    rng = np.random.default_rng(3)
    net = gorn.Network("bias", gorn.Framework.ONNX, "1")
    inp = gorn.Input([fp32(*SHAPE)])
    net.addOp(inp)
    v = inp[0]
    for k, (cout, cin) in enumerate([(8, 4), (4, 8)]):
        w = gorn.Params(rng.standard_normal((cout, cin, 3, 3)).astype(np.float32) * 0.3)
        b = gorn.Params(rng.uniform(-30, 30, cout).astype(np.float32))
        b.setName(f"b{k}")
        op = gorn.Conv2d(v, w, b, 1, 1, 1, 1, 1, 1, 1, 1, 1)
        net.addOp(op)
        v = op[0]
        if k == 0:
            net.addOp(relu_op := gorn.Relu(v))
            v = relu_op[0]
    net.addOp(gorn.Output([v]))
    return net


def test_16_bit_biases_keep_their_value_and_beat_8_bits(tmp_path, open_device):
    net = large_bias_net()
    _, calib = calibrate(tmp_path / "calib")
    x = RNG.standard_normal(SHAPE).astype(np.float32)
    want = forward(net, x)
    errors = {}
    for bits, bias_type in [(8, "SInt32"), (16, "SInt64")]:
        q = quantizer.run(net, make_options(tmp_path / f"logs{bits}", per=quantizer.channel,
                                            qdtype=gorn.IntegerType.SInt(bits), **calib))
        biases = {n: p for n, p in params_of(q).items() if n.startswith("b")}
        for name, p in biases.items():
            storage = gorn.QuantizedType(p.tensorType().element_dtype).storage_dtype
            assert storage.typeKey() == "norvik::gorn::IntegerTypeNode" and getattr(storage, f"is{bias_type}")()
            real = np.asarray(params_of(net)[name])
            assert np.abs(np.asarray(p) * np.float32(scale_of(p)) - real).max() <= 1e-3
        host = forward(q, x)
        errors[bits] = np.abs(host - want).max()
        for cls, url in [(km510backend.KM510Backend, "km510://sim0"), (selobackend.SeloBackend, "selo://sim0")]:
            backend = pask.Backend.Create(cls, q, open_device(url))
            (y,) = pask.Session.CreateWithBackends(q, [backend]).forward([pask.Tensor(x)])
            assert np.array_equal(np.asarray(y), host)
            # The devices place each bias in the bytes of its type.
            info = cls(backend).value_info
            assert all(info[p.v_id].byte_size == np.asarray(p).nbytes for p in biases.values())
    assert errors[16] <= errors[8] and errors[16] <= 1e-2 * np.abs(want).max()


def node(op, inputs, **attrs):
    return helper.make_node(op, inputs[:-1], inputs[-1:], **attrs)


# ONNX graphs that read one initializer in several places, as exporters write them once
# they merge equal initializers (every zero bias of a freshly initialised transformer):
# (nodes from x to y, initializers, shape of x).
D = 8
SHARED = {
    # A LayerNorm takes its shift, or its scale, as FP32; the Add after the MatMul takes the
    # same block quantized.
    "layernorm shift and add": ([node("LayerNormalization", ["x", "g", "b", "n"], axis=-1),
                                 node("MatMul", ["n", "w", "m"]), node("Add", ["m", "b", "y"])],
                                {"g": rand(D, low=0.5, high=1.5), "b": rand(D), "w": rand(D, D)}, [1, 4, D]),
    "layernorm scale and add": ([node("LayerNormalization", ["x", "g", "b", "n"], axis=-1),
                                 node("MatMul", ["n", "w", "m"]), node("Add", ["m", "g", "y"])],
                                {"g": rand(D, low=0.5, high=1.5), "b": rand(D), "w": rand(D, D)}, [1, 4, D]),
    # One bias after two products whose weights have different scales.
    "bias of two matmuls": ([node("Gemm", ["x", "w1", "b", "h"]), node("Relu", ["h", "r"]),
                             node("Gemm", ["r", "w2", "b", "y"])],
                            {"w1": rand(D, D), "w2": rand(D, D, low=-4, high=4), "b": rand(D)}, [4, D]),
    # One weight and bias read by two convolutions whose inputs have different scales.
    "weight and bias of two convolutions": ([node("Conv", ["x", "w", "b", "c"], pads=[1, 1, 1, 1]),
                                             node("Conv", ["c", "w", "b", "y"], pads=[1, 1, 1, 1])],
                                            {"w": rand(4, 4, 3, 3), "b": rand(4)}, SHAPE),
}


def blocks_of(net):
    """Every parameter block of the network, read by an input or held by an attribute."""
    return [v for op in net.ops for v in list(op.inputs) + list(op.paramsAttrs(True)) if v.isParams()]


@pytest.mark.parametrize("case", list(SHARED))
def test_a_shared_block_takes_the_form_each_reader_needs(tmp_path, open_device, case):
    nodes, inits, shape = SHARED[case]
    y_shape = [*shape[:-1], D] if len(shape) < 4 else list(shape)
    net, _, _ = parsed(model(nodes, [("x", shape)], [("y", y_shape)], inits, opset=17, name="shared"), tmp_path,
                       "shared")
    q, samples = quantize(net, tmp_path, shape)
    for op in q.ops:
        # Attributes take FP32 blocks; a bias is at its own input's scale times its weight's.
        assert all(p.tensorType().element_dtype.isFP32() for p in op.paramsAttrs(True))
        if op.typeKey() in ("norvik::gorn::MatmulNode", "norvik::gorn::Conv2dNode") and len(op.inputs) == 3:
            x, w, b = list(op.inputs)
            assert scale_of(b) == pytest.approx([np.float32(scale_of(x)[0] * s) for s in scale_of(w)], rel=1e-7)
    # Blocks of different forms are different values.
    blocks = blocks_of(q)
    assert all(a.same_as(b) for a in blocks for b in blocks if a.v_id == b.v_id)

    x = samples[0]
    host = forward(q, x)
    assert np.array_equal(host, forward(q, x, km510backend.KM510Backend, open_device("km510://sim0")))
    assert np.array_equal(host, forward(q, x, selobackend.SeloBackend, open_device("selo://sim0")))
    want = forward(net, x)
    assert np.abs(host - want).max() <= 0.1 * np.abs(want).max()
    # Saved and loaded, it runs the same.
    q.dumpJsonAndParams(str(tmp_path / "q.json"), str(tmp_path / "q.raw"), False, True, True)
    loaded = gorn.Network.CreateFromJsonFile(str(tmp_path / "q.json"))
    loaded.autoLoadParams(str(tmp_path / "q.raw"))
    assert np.array_equal(forward(loaded, x), host)
