"""The whole road of the toolchain: an ONNX model in, a quantized network compiled for the
KM510 out, run on the simulated device and on the host, checked against onnxruntime.

    ONNX model (made here with the onnx package)
      -> parse      network files <jr>/<name>.json and .raw
      -> adapt      built-in passes in place (batch normalisation folded into the convolution)
      -> quantizer  calibrated on 8 sample files: 8-bit weights with one scale per output
                    channel, 32-bit biases, every feature map 8-bit with its own scale
      -> KM510      memory plan, hardware operators, deployment into km510://sim0, and the
                    network quantizer.run returned, unchanged, run there in fixed point
      -> Cpurun     the same network on the host backend, with the same integer kernels
    and scriba writes the instruction stream of the adapted network.

Run `python3 toolchain.py [work directory]` (a temporary directory by default).
"""

import pathlib
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime
from onnx import TensorProto, helper, numpy_helper

from norvik import adapt, cpurun, gorn, km510backend, parse, pask, quantizer, scriba

NAME = "toolchain_cnn"


def make_model(path):
    """A small CNN: Conv -> BatchNormalization -> Relu -> MaxPool -> Conv -> Relu ->
    Reshape -> MatMul -> Add -> Softmax, opset 13 and IR version 8."""
    rng = np.random.default_rng(7)

    def init(name, *shape, low=-0.5, high=0.5):
        return numpy_helper.from_array(rng.uniform(low, high, shape).astype(np.float32), name)

    inits = [init("w1", 8, 3, 3, 3), init("b1", 8), init("gamma", 8, low=0.5, high=1.5), init("beta", 8),
             init("mean", 8), init("var", 8, low=0.5, high=1.5), init("w2", 8, 8, 3, 3), init("b2", 8),
             numpy_helper.from_array(np.int64([1, -1]), "flat"), init("fc", 8 * 8 * 8, 10, low=-0.1, high=0.1),
             init("fc_b", 10)]
    nodes = [
        helper.make_node("Conv", ["image", "w1", "b1"], ["c1"], pads=[1, 1, 1, 1], name="conv1"),
        helper.make_node("BatchNormalization", ["c1", "gamma", "beta", "mean", "var"], ["n1"], name="bn1"),
        helper.make_node("Relu", ["n1"], ["r1"], name="relu1"),
        helper.make_node("MaxPool", ["r1"], ["p1"], kernel_shape=[2, 2], strides=[2, 2], name="pool1"),
        helper.make_node("Conv", ["p1", "w2", "b2"], ["c2"], pads=[1, 1, 1, 1], name="conv2"),
        helper.make_node("Relu", ["c2"], ["r2"], name="relu2"),
        helper.make_node("Reshape", ["r2", "flat"], ["f"], name="flatten"),
        helper.make_node("MatMul", ["f", "fc"], ["mm"], name="fc"),
        helper.make_node("Add", ["mm", "fc_b"], ["logits"], name="fc_bias"),
        helper.make_node("Softmax", ["logits"], ["probs"], axis=1, name="softmax"),
    ]
    graph = helper.make_graph(nodes, NAME, [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 16, 16])],
                              [helper.make_tensor_value_info("probs", TensorProto.FLOAT, [1, 10])], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def parse_model(model, jr, logs):
    """parse.parse with every field of NetParams (positional), then the network loaded back."""
    params = parse.NetParams(
        NAME, "onnx", str(model), "", False, str(jr), str(logs),  # net_name ... log_path
        "", {}, {}, {}, {},  # image_channel_order, pre_method, pre_scale, pre_mean, channel_swap
        {}, {}, "", 0)  # input shapes and layouts from the model, frame_version, swap_threshold
    parse.parse(params)
    net = gorn.Network.CreateFromJsonFile(str(jr / f"{NAME}.json"))
    net.autoLoadParams(str(jr / f"{NAME}.raw"))
    return net


def kinds(net):
    return [op.typeKey().split("::")[-1].removesuffix("Node") for op in net.ops]


def run_on(backend, net, device, x):
    session = pask.Session.Create([backend], net, [device])
    (y,) = session.forward([pask.Tensor(x)])
    return np.array(y, copy=True)


def calibration_files(folder, count=8):
    """Calibration samples: one raw FP32 file per sample, the input's shape, row-major."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    for i in range(count):
        rng.uniform(0, 1, (1, 3, 16, 16)).astype(np.float32).tofile(folder / f"sample{i}.bin")
    return folder


def quantize(net, logs, samples):
    """8-bit weights per output channel and 8-bit feature maps calibrated on the samples
    (kld); the network's input stays FP32 and is quantized on entry."""
    options = quantizer.QuantizerOptions(
        forward_mode=quantizer.ftmp, forward_dir=str(samples), forward_list="", target=quantizer.selo,
        log_path=str(logs), jr_path=str(logs / "jr"), saturation=quantizer.kld, per=quantizer.channel,
        qdtype=gorn.IntegerType.SInt(8), no_transinput="true", no_imgmake="true", n=8)
    return quantizer.run(net, options)


def compile_and_run_on_km510(net, x, url="km510://sim0"):
    """Plans and deploys the network into the simulated KM510, runs it there and returns the
    output with what the device counted."""
    device = pask.Device.Open(url)
    try:
        backend = pask.Backend.Create(km510backend.KM510Backend, net, device)
        km510 = km510backend.KM510Backend(backend)
        km510.ocmOptimize(km510backend.BEST_SCORE)
        backend.apply()  # weights and instructions written into the device's memory
        assert km510.precheck(), "the device memory differs from the plan"
        hardops = len(km510.forward_info.hardop_map)
        counters = pask.KM510Device(device)
        layers, ms = counters.layerCount(), counters.calcTime()
        (y,) = pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(x)])
        y = np.array(y, copy=True)
        return y, {"OCM scheme": km510.ocmopt.name, "hardware operators": hardops,
                   "layers run": counters.layerCount() - layers, "modelled ms": round(counters.calcTime() - ms, 6)}
    finally:
        pask.Device.Close(device)


def generate_code(net, work):
    """scriba: instruction stream of the adapted network, from its files."""
    json, raw = work / "adapted" / f"{NAME}.json", work / "adapted" / f"{NAME}.raw"
    json.parent.mkdir(exist_ok=True)
    net.dumpJsonAndParams(str(json), str(raw))
    scriba.scriba(scriba.NetParams(str(json), str(raw), str(work / "gen"), str(work / "logs"), 4096, "", "",
                                   4, 4, 1, 3, 3, 1, -1, "", False, -1))
    return sorted(p.name for p in (work / "gen").iterdir())


def main(work):
    work = pathlib.Path(work)
    logs, jr = work / "logs", work / "jr"
    model = work / f"{NAME}.onnx"
    make_model(model)
    print(f"model: {model.name}, {model.stat().st_size} bytes")

    net = parse_model(model, jr, logs)
    print("parsed:", " ".join(kinds(net)))
    options = adapt.AdapterOptions()
    options.log_path = str(logs)
    adapt.excutePass(net, [], options, 0, 0)  # in place
    print("adapted:", " ".join(kinds(net)))
    print("scriba wrote:", ", ".join(generate_code(net, work)))

    x = np.random.default_rng(1).uniform(0, 1, (1, 3, 16, 16)).astype(np.float32)
    (want,) = onnxruntime.InferenceSession(str(model), providers=["CPUExecutionProvider"]).run(None, {"image": x})
    host = pask.HostDevice.Default()
    fp32 = run_on(cpurun.Cpurun, net, host, x)

    quantized = quantize(net, logs, calibration_files(work / "samples"))
    print("quantized:", " ".join(kinds(quantized)))
    on_host = run_on(cpurun.Cpurun, quantized, host, x)
    on_km510, counted = compile_and_run_on_km510(quantized, x)
    print("KM510:", ", ".join(f"{k} {v}" for k, v in counted.items()))

    results = {
        "FP32 on Cpurun": np.abs(fp32 - want).max(),
        "8-bit on Cpurun": np.abs(on_host - want).max(),
        "8-bit on KM510": np.abs(on_km510 - want).max(),
    }
    print("largest difference from onnxruntime's float probabilities:")
    for what, diff in results.items():
        print(f"  {what:<16} {diff:.2e}")
    print("probabilities:")
    for what, p in (("onnxruntime", want), ("8-bit KM510", on_km510)):
        print(f"  {what:<16}", " ".join(f"{v:.3f}" for v in p[0]))
    print("class:", int(want.argmax()), "(onnxruntime),", int(on_km510.argmax()), "(KM510),",
          int(on_host.argmax()), "(Cpurun)")
    results.update(km510_vs_cpurun=np.abs(on_km510 - on_host).max(), classes=(
        int(want.argmax()), int(on_host.argmax()), int(on_km510.argmax())), km510=counted)
    return results


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as tmp:
            main(tmp)
