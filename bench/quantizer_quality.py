"""How little quantization changes what a small CNN computes.

The CNN (two 3x3 convolutions with ReLU and max pooling, a fully connected head) has
random weights of a realistic spread: He-normal, each output channel scaled by its own
log-normal factor, as trained layers' channels differ in range. It is quantized to 8 bits
with every saturation method (null, kld, ems) per tensor and per channel (axis 0), calibrated
on 32 random inputs; the FP32 network and the quantized one then run on the host backend
(cpurun.Cpurun) over 64 held-back inputs.

The host kernels compute in FP32, so the quantized network runs as the values it stands for:
its 8-bit parameters times their scales. A second line per setting also rounds every
feature map to 8 bits with the scale calibrated for it (a callback after each operation),
as an integer device would hold them.

Printed per setting: the mean and the lowest cosine similarity of the outputs over the
held-back inputs and the largest absolute difference. Goal: above 0.99 cosine similarity
with 8-bit per-channel parameters.

The peer table sets the quantizer against onnxruntime's own static quantization
(`quantize_static`: QDQ, int8 activations and weights, per-channel weights) on the same
ONNX models with the same calibration samples: the small CNN as an ONNX model, and the
light ShuffleNet and SqueezeNet of the onnx package's test data with seeded random weights
(the shipped ones are all 0.02): He-normal weights, small biases, and batch normalisations
whose statistics normalise their inputs over four samples of their own
(light_models.with_random_weights), so that activations keep a sane range through the
depth of the network. Each goes through parse and adapt, then quantizer.run
with kld per channel (timed); the cosine is taken against onnxruntime's float outputs over
held-back inputs, for the network run as returned on Cpurun (fixed point; "refused" while
the host kernels take FP32 only) and for its stand-in (dequantized parameters, feature maps
rounded to 8 bits with their calibrated scales), and for onnxruntime's MinMax and Entropy
calibrations. Goals: cosine at least 0.99 and at least onnxruntime's minus 0.005; kld time
at most onnxruntime's Entropy calibration on the same samples.

`--sensitivity` measures instead how far the light models' FP32 networks move under changes
the size of 8-bit rounding: their parameters, feature maps or both rounded to 8 bits, given
uniform noise of the same size in its place, a quarter of that noise, or rounded to float16;
with the cosine of the outputs (a softmax), that of the logits before it, and the share of
held-back inputs whose top class stays (sensitivity_table).

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/quantizer_quality.py
(`--peer` runs only the peer table.)
"""

import functools
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import light_models
from norvik import adapt, cpurun, gorn, parse, pask, quantizer

RNG = np.random.default_rng(7)
SHAPE = (1, 3, 32, 32)
CALIBRATION, HELD_BACK = 32, 64


def layer(cout, cin, k=3):
    """He-normal weights with a log-normal spread of the channels' ranges, and a bias."""
    fan_in = cin * k * k
    w = RNG.normal(0, np.sqrt(2 / fan_in), (cout, cin, k, k)) * RNG.lognormal(0, 0.6, (cout, 1, 1, 1))
    return w.astype(np.float32), RNG.normal(0, 0.05, cout).astype(np.float32)


def fc(cin, cout):
    k = RNG.normal(0, np.sqrt(1 / cin), (cin, cout)) * RNG.lognormal(0, 0.6, (1, cout))
    return k.astype(np.float32), RNG.normal(0, 0.05, cout).astype(np.float32)


WEIGHTS = {}
WEIGHTS["conv1.w"], WEIGHTS["conv1.b"] = layer(16, 3)
WEIGHTS["conv2.w"], WEIGHTS["conv2.b"] = layer(32, 16)
WEIGHTS["fc.w"], WEIGHTS["fc.b"] = fc(32 * 8 * 8, 10)


def params(name, array):
    p = gorn.Params(np.ascontiguousarray(array, dtype=np.float32))
    p.setName(name)
    return p


def cnn(weights):
    """The network over the given arrays; built the same way each time, so value ids match."""
    net = gorn.Network("cnn", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), list(SHAPE), gorn.Layout()))
    net.addOp(inp)
    y = inp[0]
    for name in ("conv1", "conv2"):
        conv = gorn.Conv2d(y, params(f"{name}.w", weights[f"{name}.w"]), params(f"{name}.b", weights[f"{name}.b"]),
                           1, 1, 1)
        net.addOp(conv)
        relu = gorn.Relu(conv[0])
        net.addOp(relu)
        pool = gorn.MaxPool2d(relu[0], 2, 2, 0, 1)
        net.addOp(pool)
        y = pool[0]
    flat = gorn.Reshape(y, [1, 32 * 8 * 8], gorn.Layout())
    net.addOp(flat)
    head = gorn.Matmul(flat[0], params("fc.w", weights["fc.w"]), params("fc.b", weights["fc.b"]))
    net.addOp(head)
    net.addOp(gorn.Output(head[0]))
    return net


def samples(count, rng=RNG):
    """Image-like inputs: smooth random fields plus noise, in about [-2, 2]."""
    coarse = rng.normal(0, 1, (count, 3, 4, 4))
    smooth = np.repeat(np.repeat(coarse, 8, axis=2), 8, axis=3)
    return (smooth + rng.normal(0, 0.3, (count, 3, 32, 32))).astype(np.float32)[:, None]


def is_quantized(p):
    return "Quantized" in p.tensorType().element_dtype.typeKey()


def dequantized_block(p, ones=False):
    """The FP32 array a quantized parameter block stands for: stored integers times scales
    (with `ones`, the scales alone, shaped to broadcast over the block)."""
    q = np.ones([1] * len(p.tensorType().shape)) if ones else np.asarray(p).astype(np.float64)
    scale = gorn.ExpQuantizedScaleArray(p.tensorType().element_dtype.getScale())
    s = np.asarray(scale.origin_scale, np.float64)
    if s.size > 1:
        axis = int(str(scale).split("axis=")[1].split(",")[0])
        shape = [1] * q.ndim
        shape[axis] = -1
        s = s.reshape(shape)
    return (q * s).astype(np.float32)


def dequantized(network):
    """The FP32 arrays of the quantized parameter blocks, by name."""
    return {v.name: dequantized_block(gorn.Params(v)) for op in network.ops for v in op.inputs
            if v.isParams() and is_quantized(gorn.Params(v))}


def outputs(net, inputs, fmaps=None):
    """The network's outputs over the inputs on the host backend. With `fmaps` (a function
    by operation position), each function changes its operation's first output in place."""
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    fmaps = fmaps or {}
    if fmaps:
        position = {op.op_id: k for k, op in enumerate(net.ops)}

        def change(s, op, backend, tensors):
            f = fmaps.get(position[op.op_id])
            if f and tensors:
                f(np.asarray(tensors[0]))
        session.setPostCallBack(change)
    out = []
    for x in inputs:
        (y,) = session.forward([pask.Tensor(np.ascontiguousarray(x))])
        out.append(np.asarray(y, np.float64).ravel().copy())
    return np.stack(out)


def per_map(scales, change):
    """Feature-map changes (`outputs`): change(array, scale) on each map with a scale."""
    return {k: functools.partial(change, scale=scale) for k, scale in scales.items() if scale}


def rounded(a, scale):
    """Rounded to 8 bits with the scale, as an integer device holds it."""
    a[...] = np.clip(np.rint(a / scale), -127, 127) * scale


def to_8_bits(scales):
    return per_map(scales, rounded)


def ftmp_sheet(net, opts):
    """The feature-map sheet of a quantization: run keeps its logger to itself, so the pass
    runs once more with a logger of our own."""
    logger = quantizer.QuantizerLogger(net, opts)
    ctx = gorn.PassContext(100, config={"norvik.quantize.options": opts, "norvik.quantize.logger": logger})
    gorn.Pass.Create(f"norvik.{opts.target.name}.QuantizePass")(net, ctx)
    return logger.getFtmpSheet()


def feature_map_scales(net, sheet):
    """The calibrated scale of each operation's first output, by the operation's position."""
    return {k: sheet[op.outputs[0].v_id].scale for k, op in enumerate(net.ops)
            if len(op.outputs) and op.outputs[0].v_id in sheet}


def compare(ref, got):
    cos = (ref * got).sum(1) / (np.linalg.norm(ref, axis=1) * np.linalg.norm(got, axis=1))
    return cos.mean(), cos.min(), np.abs(ref - got).max()


def main():
    if "--sensitivity" in sys.argv:
        sensitivity_table()
        return
    if "--peer" not in sys.argv:
        settings_table()
    peer_table()


def settings_table():
    cpurun.Cpurun.setThreadsNum(1)  # a network this small runs fastest on one thread
    calibration, held_back = samples(CALIBRATION), samples(HELD_BACK)
    reference = outputs(cnn(WEIGHTS), held_back)
    print(f"small CNN {SHAPE} -> 10; {CALIBRATION} calibration inputs, {HELD_BACK} held back; "
          f"output range {np.abs(reference).max():.3g}")
    print(f"{'saturation':<11}{'per':<9}{'what is 8-bit':<26}{'mean cos':>10}{'min cos':>10}{'max |diff|':>12}")
    worst_channel = 1.0
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp, "data")
        data.mkdir()
        for i, x in enumerate(calibration):
            x.tofile(data / f"x{i:03d}.bin")
        for per in (quantizer.tensor, quantizer.channel):
            for sat in (quantizer.null, quantizer.kld, quantizer.ems):
                net = cnn(WEIGHTS)
                opts = quantizer.QuantizerOptions(
                    forward_mode=quantizer.ftmp, forward_dir=str(data), forward_list="", target=quantizer.selo,
                    log_path=str(Path(tmp, "logs")), jr_path=str(Path(tmp, "jr")), saturation=sat, per=per,
                    qdtype=gorn.IntegerType.SInt(8), n=CALIBRATION, bin_num=2048, no_transinput="true",
                    no_imgmake="true")
                quantized = quantizer.run(net, opts)
                stands_for = cnn(dequantized(quantized))
                fmaps = to_8_bits(feature_map_scales(net, ftmp_sheet(net, opts)))
                for what, got in (("parameters", outputs(stands_for, held_back)),
                                  ("parameters, feature maps", outputs(stands_for, held_back, fmaps))):
                    mean, low, diff = compare(reference, got)
                    if per == quantizer.channel and what == "parameters":
                        worst_channel = min(worst_channel, low)
                    print(f"{sat.name:<11}{per.name:<9}{what:<26}{mean:>10.5f}{low:>10.5f}{diff:>12.4g}")
    print(f"goal: cosine above 0.99 with 8-bit per-channel parameters: lowest {worst_channel:.5f}, "
          f"{'met' if worst_channel > 0.99 else 'missed'}")


# ---- the peer: onnxruntime's static quantization ---------------------------------------


def cnn_onnx(path):
    """The small CNN as an ONNX model over the same weights."""
    from onnx import TensorProto, helper, numpy_helper
    w = dict(WEIGHTS, shape=np.int64([1, -1]))
    nodes = [
        helper.make_node("Conv", ["x", "conv1.w", "conv1.b"], ["c1"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"]),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Conv", ["p1", "conv2.w", "conv2.b"], ["c2"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c2"], ["r2"]),
        helper.make_node("MaxPool", ["r2"], ["p2"], kernel_shape=[2, 2], strides=[2, 2]),
        helper.make_node("Reshape", ["p2", "shape"], ["f"]),
        helper.make_node("MatMul", ["f", "fc.w"], ["m"]),
        helper.make_node("Add", ["m", "fc.b"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "cnn", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(SHAPE))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 10])],
                              initializer=[numpy_helper.from_array(a, n) for n, a in w.items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    _save(model, path)
    return path


def _save(model, path):
    import onnx
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


class Reader:
    """onnxruntime's calibration reader over the samples."""

    def __init__(self, name, samples):
        self.items = iter([{name: x} for x in samples])

    def get_next(self):
        return next(self.items, None)


def ort_outputs(path, inputs):
    import onnxruntime
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    return np.stack([session.run(None, {name: x})[0].astype(np.float64).ravel() for x in inputs])


def ort_quantized(path, out, calibration, method):
    """onnxruntime's static quantization: QDQ, int8, per-channel weights. Returns seconds."""
    import onnxruntime
    from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static
    name = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"]).get_inputs()[0].name
    start = time.perf_counter()
    quantize_static(str(path), str(out), Reader(name, calibration), quant_format=QuantFormat.QDQ,
                    activation_type=QuantType.QInt8, weight_type=QuantType.QInt8, per_channel=True,
                    calibrate_method=getattr(CalibrationMethod, method))
    return time.perf_counter() - start


class Quantized:
    """A model through parse, adapt and quantizer.run with kld per channel (timed): the
    network returned, and its FP32 stand-in with what the quantization chose for it."""

    def __init__(self, path, name, work, calibration):
        jr, logs, data = work / "jr", work / "logs", work / "data"
        parse.parse(parse.NetParams(name, "onnx", str(path), "", False, str(jr), "", "", {}, {}, {}, {}, {}, {}, "",
                                    0))
        net = gorn.Network.CreateFromJsonFile(str(jr / f"{name}.json"))
        net.autoLoadParams(str(jr / f"{name}.raw"))
        adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
        data.mkdir()
        for i, x in enumerate(calibration):
            x.tofile(data / f"{i:03d}.bin")
        opts = quantizer.QuantizerOptions(
            forward_mode=quantizer.ftmp, forward_dir=str(data), forward_list="", target=quantizer.kavra,
            log_path=str(logs), jr_path="", saturation=quantizer.kld, per=quantizer.channel,
            qdtype=gorn.IntegerType.SInt(8), n=len(calibration), no_transinput="true", no_imgmake="true")
        start = time.perf_counter()
        self.network = quantizer.run(net, opts)
        self.seconds = time.perf_counter() - start
        # The stand-in: a copy of the calibrated network through its files, so that it keeps
        # the value ids the quantized copy and the sheet know (a second adaptation numbers the
        # values it makes, the folded weights, afresh).
        net.dumpJsonToFile(str(work / "adapted.json"))
        net.dumpParamsToFile(str(work / "adapted.raw"))
        self.stand_in = gorn.Network.CreateFromJsonFile(str(work / "adapted.json"))
        self.stand_in.autoLoadParams(str(work / "adapted.raw"))
        quantized = {v.v_id: gorn.Params(v) for op in self.network.ops for v in op.inputs
                     if v.isParams() and is_quantized(gorn.Params(v))}
        # By value id: the FP32 block, the block its integers stand for, and the scale of
        # each of its elements.
        self.params = {v.v_id: np.asarray(gorn.Params(v)) for op in self.stand_in.ops for v in op.inputs
                       if v.isParams() and v.v_id in quantized}
        self.floats = {k: a.copy() for k, a in self.params.items()}
        self.blocks = {k: dequantized_block(p) for k, p in quantized.items()}
        self.steps = {k: np.broadcast_to(dequantized_block(p, ones=True), p.tensorType().shape)
                      for k, p in quantized.items()}
        fmaps = feature_map_scales(self.stand_in, ftmp_sheet(net, opts))
        # The network's outputs come back in the type it declares for them (FP32), unrounded.
        returned = {v.v_id for v in self.stand_in.outputs()}
        self.fmaps = {k: s for k, s in fmaps.items() if self.stand_in[k].outputs[0].v_id not in returned}

    def fixed(self, inputs):
        """The outputs of the network as returned, on Cpurun; None when refused."""
        try:
            return outputs(self.network, inputs)
        except gorn.Error:
            return None

    def run(self, inputs, params=None, fmaps=None):
        """The stand-in's outputs with `params` (by value id; default the FP32 ones) and
        feature maps changed by `fmaps` (see `outputs`)."""
        for k, a in self.params.items():
            a[...] = self.floats[k] if params is None else params[k]
        return outputs(self.stand_in, inputs, fmaps)


def write_model(light, shape, path, seed=0):
    """The light model with seeded random weights, or the small CNN (light None)."""
    if not light:
        return cnn_onnx(path)
    # BatchNormalization statistics from samples of their own, drawn like the others.
    normalising = np.random.default_rng(3).uniform(0, 1, (4,) + shape).astype(np.float32)
    return light_models.with_random_weights(light, path, samples=list(normalising), seed=seed)


PEERS = [("small CNN", None, SHAPE, 32, 64), ("light ShuffleNet", "shufflenet", (1, 3, 224, 224), 8, 16),
         ("light SqueezeNet", "squeezenet", (1, 3, 224, 224), 8, 16)]


def peer_table():
    try:
        import onnxruntime  # noqa: F401
    except ImportError:
        print("peer table: onnxruntime is not installed")
        return
    cpurun.Cpurun.setThreadsNum(4)
    print(f"\n{'model':<18}{'samples':>8}{'fixed point':>12}{'8-bit stand-in':>15}{'ort MinMax':>11}"
          f"{'ort Entropy':>12}{'kld s':>7}{'Entropy s':>10}   (lowest cosine with the float outputs)")
    rng = np.random.default_rng(11)
    met = True
    for title, light, shape, n_cal, n_held in PEERS:
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            model = write_model(light, shape, work / "float.onnx")
            calibration = rng.uniform(0, 1, (n_cal,) + shape).astype(np.float32) if light else samples(n_cal, rng)
            held_back = rng.uniform(0, 1, (n_held,) + shape).astype(np.float32) if light else samples(n_held, rng)
            reference = ort_outputs(model, held_back)
            ours = Quantized(model, light or "cnn", work, calibration)
            seconds, fixed = ours.seconds, ours.fixed(held_back)
            stand_in = ours.run(held_back, ours.blocks, to_8_bits(ours.fmaps))
            ort = {}
            for method in ("MinMax", "Entropy"):
                out = work / f"{method}.onnx"
                ort[method] = (ort_quantized(model, out, calibration, method), ort_outputs(out, held_back))
        low = {what: compare(reference, got)[1] for what, got in
               (("stand-in", stand_in), ("MinMax", ort["MinMax"][1]), ("Entropy", ort["Entropy"][1]))}
        fixed_text = "refused" if fixed is None else f"{compare(reference, fixed)[1]:.5f}"
        print(f"{title:<18}{n_cal:>8}{fixed_text:>12}{low['stand-in']:>15.5f}{low['MinMax']:>11.5f}"
              f"{low['Entropy']:>12.5f}{seconds:>7.2f}{ort['Entropy'][0]:>10.2f}")
        ours = low["stand-in"] if fixed is None else compare(reference, fixed)[1]
        met &= ours >= 0.99 and ours >= max(low["MinMax"], low["Entropy"]) - 0.005 and seconds <= ort["Entropy"][0]
    print(f"goals (cosine >= 0.99 and >= onnxruntime's - 0.005, kld no slower than Entropy): "
          f"{'met' if met else 'missed'}")


# ---- how much the FP32 networks move under perturbations of 8-bit size -----------------

SENSITIVE = [("light ShuffleNet", "shufflenet", 0), ("light ShuffleNet", "shufflenet", 1),
             ("light ShuffleNet", "shufflenet", 2), ("light SqueezeNet", "squeezenet", 0)]


def uniform_noise(rng, fraction):
    """A feature-map change: uniform noise of +-fraction/2 of the scale on each nonzero
    element (any scale stores a zero exactly), clipped where 8 bits clip."""
    def change(a, scale):
        nonzero = a != 0
        noisy = a[nonzero] + rng.uniform(-0.5, 0.5, int(nonzero.sum())) * (fraction * scale)
        a[nonzero] = np.clip(noisy, -127 * scale, 127 * scale)
    return change


def to_half(a, scale):
    a[...] = a.astype(np.float16)


def sensitivity_table():
    """The light models quantized as in the peer table (seed 0 of their random weights, and
    two more for ShuffleNet); their FP32 stand-ins then run over 16 held-back inputs with
    the parameters, the feature maps or both changed: rounded to 8 bits (what the quantizer
    does), given uniform noise of +-half a step of the same scales in its place (per channel
    for the parameters), a quarter of that noise (the step of 10 bits), or rounded to
    float16. Printed: the lowest cosine with the FP32 outputs (the softmax) and with the FP32
    logits (the softmax's input), and the share of inputs whose top class stays."""
    cpurun.Cpurun.setThreadsNum(4)
    shape = (1, 3, 224, 224)
    print(f"{'model':<18}{'seed':>5}  {'what':<26}{'what is changed':<24}{'cosine':>9}{'logits':>9}{'top-1':>7}")
    for title, light, seed in SENSITIVE:
        rng = np.random.default_rng(11)
        calibration, held_back = (rng.uniform(0, 1, (n,) + shape).astype(np.float32) for n in (8, 16))
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            ours = Quantized(write_model(light, shape, work / "float.onnx", seed), light, work, calibration)
            ops = list(ours.stand_in.ops)
            softmax = next(op for op in ops if "Softmax" in op.typeKey())
            at = next(k for k, op in enumerate(ops) if len(op.outputs) and op.outputs[0].v_id == softmax.inputs[0].v_id)

            def run(params=None, fmaps=None):
                """The outputs and the logits of the stand-in."""
                logits, change = [], (fmaps or {}).get(at)

                def keep(a):
                    if change:
                        change(a)
                    logits.append(a.astype(np.float64).ravel().copy())
                return ours.run(held_back, params, {**(fmaps or {}), at: keep}), np.stack(logits)

            noise = np.random.default_rng(seed)
            reference, reference_logits = run()
            kinds = {
                "8-bit rounding": (ours.blocks, to_8_bits(ours.fmaps)),
                "noise of 8-bit rounding": ({k: a + noise.uniform(-0.5, 0.5, a.shape) * ours.steps[k]
                                             for k, a in ours.floats.items()},
                                            per_map(ours.fmaps, uniform_noise(noise, 1.0))),
                "noise of 10-bit rounding": ({k: a + noise.uniform(-0.5, 0.5, a.shape) * ours.steps[k] / 4
                                              for k, a in ours.floats.items()},
                                             per_map(ours.fmaps, uniform_noise(noise, 0.25))),
                "float16 rounding": ({k: a.astype(np.float16) for k, a in ours.floats.items()},
                                     per_map(ours.fmaps, to_half)),
            }
            lines = [(kind, what, *run(params if what != "feature maps" else None,
                                        fmaps if what != "parameters" else None))
                     for kind, (params, fmaps) in kinds.items()
                     for what in ("parameters", "feature maps", "both")]
            fixed = ours.fixed(held_back)
            if fixed is not None:
                lines.append(("fixed point", "as returned", fixed, None))
        for kind, what, out, logits in lines:
            logits_text = f"{compare(reference_logits, logits)[1]:>9.5f}" if logits is not None else f"{'-':>9}"
            print(f"{title:<18}{seed:>5}  {kind:<26}{what:<24}{compare(reference, out)[1]:>9.5f}{logits_text}"
                  f"{(out.argmax(1) == reference.argmax(1)).mean():>7.3f}")


if __name__ == "__main__":
    main()
