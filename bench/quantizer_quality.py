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

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/quantizer_quality.py
"""

import tempfile
from pathlib import Path

import numpy as np

from norvik import cpurun, gorn, pask, quantizer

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


def samples(count):
    """Image-like inputs: smooth random fields plus noise, in about [-2, 2]."""
    coarse = RNG.normal(0, 1, (count, 3, 4, 4))
    smooth = np.repeat(np.repeat(coarse, 8, axis=2), 8, axis=3)
    return (smooth + RNG.normal(0, 0.3, (count, 3, 32, 32))).astype(np.float32)[:, None]


def dequantized(network):
    """The FP32 arrays the quantized parameter blocks stand for: stored integers times scales."""
    out = {}
    for op in network.ops:
        for v in op.inputs:
            if not v.isParams():
                continue
            p = gorn.Params(v)
            q = np.asarray(p).astype(np.float64)
            scale = gorn.ExpQuantizedScaleArray(p.tensorType().element_dtype.getScale())
            s = np.asarray(scale.origin_scale, np.float64)
            if s.size > 1:
                axis = int(str(scale).split("axis=")[1].split(",")[0])
                shape = [1] * q.ndim
                shape[axis] = -1
                s = s.reshape(shape)
            out[v.name] = (q * s).astype(np.float32)
    return out


def outputs(net, inputs, fmaps=None):
    """The network's outputs over the inputs on the host backend. With `fmaps` (the scale of
    each operation's output and of the input, in network order), every FP32 feature map is
    rounded to 8 bits with its own scale."""
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])

    def to_8_bits(a, scale):
        return np.clip(np.rint(a / scale), -127, 127) * scale

    if fmaps is not None:
        position = {op.op_id: k for k, op in enumerate(net.ops)}

        def round_to_8_bits(s, op, backend, tensors):
            scale = fmaps.get(position[op.op_id])
            if scale and tensors:
                a = np.asarray(tensors[0])
                a[...] = to_8_bits(a, scale)
        session.setPostCallBack(round_to_8_bits)
    out = []
    for x in inputs:
        if fmaps is not None and fmaps.get(0):  # the input, which no operation computes
            x = to_8_bits(x, fmaps[0]).astype(np.float32)
        (y,) = session.forward([pask.Tensor(np.ascontiguousarray(x))])
        out.append(np.asarray(y, np.float64).ravel().copy())
    return np.stack(out)


def feature_map_scales(net, sheet):
    """The calibrated scale of each operation's first output, by the operation's position."""
    return {k: sheet[op.outputs[0].v_id].scale for k, op in enumerate(net.ops)
            if len(op.outputs) and op.outputs[0].v_id in sheet}


def compare(ref, got):
    cos = (ref * got).sum(1) / (np.linalg.norm(ref, axis=1) * np.linalg.norm(got, axis=1))
    return cos.mean(), cos.min(), np.abs(ref - got).max()


def main():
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
                # run keeps its logger to itself: the pass once more with a logger of our own
                # gives the feature-map sheet the second line uses.
                logger = quantizer.QuantizerLogger(net, opts)
                ctx = gorn.PassContext(100, config={"norvik.quantize.options": opts,
                                                    "norvik.quantize.logger": logger})
                gorn.Pass.Create("norvik.selo.QuantizePass")(net, ctx)
                stands_for = cnn(dequantized(quantized))
                fmaps = feature_map_scales(net, logger.getFtmpSheet())
                for what, got in (("parameters", outputs(stands_for, held_back)),
                                  ("parameters, feature maps", outputs(stands_for, held_back, fmaps))):
                    mean, low, diff = compare(reference, got)
                    if per == quantizer.channel and what == "parameters":
                        worst_channel = min(worst_channel, low)
                    print(f"{sat.name:<11}{per.name:<9}{what:<26}{mean:>10.5f}{low:>10.5f}{diff:>12.4g}")
    print(f"goal: cosine above 0.99 with 8-bit per-channel parameters: lowest {worst_channel:.5f}, "
          f"{'met' if worst_channel > 0.99 else 'missed'}")


if __name__ == "__main__":
    main()
