"""The host backend's fixed-point forward against onnxruntime's int8 models.

The light ShuffleNet and ResNet-50 of the onnx package's test data (seeded random weights,
bench/light_models.py) are parsed, adapted and quantized by quantizer.run (kld, per-channel
8-bit parameters, 8 calibration inputs) and run on cpurun.Cpurun in fixed point; the same
ONNX models quantized by onnxruntime (`quantize_static`: QDQ, int8 activations and weights,
per-channel weights, the same calibration inputs) run in onnxruntime's CPU provider. Both
at 1 and 4 threads, timed interleaved in one process and repeated; the best time of each
is printed with their ratio. Goal: Cpurun at most 1.5x onnxruntime.

`--profile` also prints, per network, where Cpurun's forward spends its time by operator
type (one thread; each operation timed from Python callbacks, so many small operations
count their callbacks' cost too).

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/host_int8.py
"""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import light_models  # noqa: E402
from timing import per_call  # noqa: E402

from norvik import adapt, cpurun, gorn, pask, quantizer  # noqa: E402

import onnxruntime  # noqa: E402
from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static  # noqa: E402

NETWORKS = [("light ShuffleNet", "shufflenet"), ("light ResNet-50", "resnet50")]
SHAPE = (1, 3, 224, 224)
CALIBRATION = 8
ROUNDS = 5
GOAL = 1.5


class Reader:
    """onnxruntime's calibration reader over the samples."""

    def __init__(self, name, samples):
        self.items = iter([{name: x} for x in samples])

    def get_next(self):
        return next(self.items, None)


def ort_int8(model, out, calibration):
    name = onnxruntime.InferenceSession(str(model), providers=["CPUExecutionProvider"]).get_inputs()[0].name
    quantize_static(str(model), str(out), Reader(name, calibration), quant_format=QuantFormat.QDQ,
                    activation_type=QuantType.QInt8, weight_type=QuantType.QInt8, per_channel=True,
                    calibrate_method=CalibrationMethod.MinMax)
    return out


def norvik_int8(model, work, calibration):
    """parse, adapt, quantizer.run (kld, per channel) on the calibration inputs."""
    net = light_models.parsed(model, work)
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
    data = work / "data"
    data.mkdir()
    for i, x in enumerate(calibration):
        x.tofile(data / f"{i:03d}.bin")
    opts = quantizer.QuantizerOptions(
        forward_mode=quantizer.ftmp, forward_dir=str(data), forward_list="", target=quantizer.kavra,
        log_path=str(work / "logs"), jr_path="", saturation=quantizer.kld, per=quantizer.channel,
        qdtype=gorn.IntegerType.SInt(8), n=len(calibration), no_transinput="true", no_imgmake="true")
    return quantizer.run(net, opts)


def profile(net, x):
    """Seconds per operator type of one forward on one thread, slowest first."""
    cpurun.Cpurun.setThreadsNum(1)
    session = light_models.cpurun_session(net)
    session.forward([pask.Tensor(x)])
    spent, start = {}, {}

    def before(s, op, backend, tensors):
        start[op.op_id] = time.perf_counter()

    def after(s, op, backend, tensors):
        key = op.typeKey().split("::")[-1]
        spent[key] = spent.get(key, 0.0) + time.perf_counter() - start.pop(op.op_id)

    session.setPreCallBack(before)
    session.setPostCallBack(after)
    for _ in range(3):
        session.forward([pask.Tensor(x)])
    return sorted(((t / 3, k) for k, t in spent.items()), reverse=True)


def main():
    rng = np.random.default_rng(3)
    calibration = rng.uniform(0, 1, (CALIBRATION,) + SHAPE).astype(np.float32)
    x = rng.uniform(0, 1, SHAPE).astype(np.float32)
    print(f"load average {os.getloadavg()[0]:.2f}; best of {ROUNDS} interleaved rounds; goal: at most {GOAL}x")
    print(f"{'network':<18}{'threads':>8}{'Cpurun ms':>11}{'ort int8 ms':>13}{'ratio':>8}")
    met = True
    for title, name in NETWORKS:
        with tempfile.TemporaryDirectory() as tmp:
            work = pathlib.Path(tmp)
            model = light_models.with_random_weights(name, work / "float.onnx")
            net = norvik_int8(model, work, calibration)
            ort_model = ort_int8(model, work / "int8.onnx", calibration)
            if "--profile" in sys.argv:
                for t, key in profile(net, x)[:8]:
                    print(f"    {key:<40}{t * 1e3:>9.2f} ms")
            for threads in (1, 4):
                cpurun.Cpurun.setThreadsNum(threads)
                session = light_models.cpurun_session(net)
                ort = light_models.ort_session(ort_model, threads)
                feed = {ort.get_inputs()[0].name: x}
                ours, theirs = [], []
                for _ in range(ROUNDS):
                    ours.append(per_call(lambda: session.forward([pask.Tensor(x)])))
                    theirs.append(per_call(lambda: ort.run(None, feed)))
                ratio = min(ours) / min(theirs)
                met &= ratio <= GOAL
                print(f"{title:<18}{threads:>8}{min(ours) * 1e3:>11.2f}{min(theirs) * 1e3:>13.2f}{ratio:>8.2f}")
    print(f"goal (Cpurun at most {GOAL}x onnxruntime's int8): {'met' if met else 'missed'}")


if __name__ == "__main__":
    main()
