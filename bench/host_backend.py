"""The host backend (cpurun.Cpurun) against onnxruntime on the same graphs, in one run:

- a small CNN (conv, batch norm, ReLU, max pooling, a matmul head) on a 1x3x224x224 input,
  at 1 and 4 threads (goal: within 1.5x of onnxruntime);
- a chain of 1,000 tiny element-wise operators: the cost of Session.forward per operation
  (goal: within 1.5x of onnxruntime per operation);
- Conv2d over a 1x64x56x56 input with a 3x3 kernel at 1, 2 and 4 threads;
- the light CNNs of the onnx test data (light_models.py) with seeded random weights, at 1 and
  4 threads, timed interleaved with onnxruntime (goal: geometric mean of the ratios at most
  1.2x at each thread count, none above 1.5x);
- peak resident memory above imports and inputs of load + session + three forwards of each
  light CNN at 4 threads, the median of three fresh processes a side (goal: at most 1.25x
  onnxruntime's; ResNet-50 and DenseNet-121 at most onnxruntime's).

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/host_backend.py
(`--light [threads...]` runs only the light CNNs, `--memory [names...]` only their memory.)
"""

import math
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))

from timing import per_call  # noqa: E402
from onnx_peer import Peer, run_onnx, session_options  # noqa: E402

import onnxruntime  # noqa: E402

from norvik import cpurun, gorn, pask  # noqa: E402

RNG = np.random.default_rng(0)


def rand(*shape):
    return RNG.normal(0, 0.1, shape).astype(np.float32)


def cnn(p):
    x = p.input(rand(1, 3, 224, 224))
    y = x
    for cin, cout in ((3, 16), (16, 32), (32, 64)):
        w, b = p.const(rand(cout, cin, 3, 3)), p.const(rand(cout))
        y = p.node(gorn.Conv2d(p.val(y), w.v, b.v, 1, 1, 1), "Conv", [y, w, b], pads=[1, 1, 1, 1])
        scale, shift = rand(cout) + 1, rand(cout)
        y = p.node(lambda v: gorn.BatchNorm2d(v, gorn.Params(scale), gorn.Params(shift)), "BatchNormalization",
                   [y, p.const(scale), p.const(shift), p.const(np.zeros(cout, np.float32)),
                    p.const(np.ones(cout, np.float32))], take=1, epsilon=0.0)
        y = p.node(gorn.Relu, "Relu", [y])
        y = p.node(lambda v: gorn.MaxPool2d(v, 2, 2, 0, 1), "MaxPool", [y], kernel_shape=[2, 2], strides=[2, 2])
    flat = p.node(lambda v: gorn.Reshape(v, [1, 64 * 28 * 28], gorn.Layout()), "Reshape",
                  [y, p.const(np.int64([1, 64 * 28 * 28]))], take=1)
    k, b = p.const(rand(64 * 28 * 28, 10)), p.const(rand(10))
    logits = p.node(gorn.Matmul(p.val(flat), k.v, b.v), "Gemm", [flat, k, b])
    return p.node(gorn.Softmax, "Softmax", [logits], axis=-1)


def chain(p, n=1000):
    y = p.input(rand(1, 16))
    for i in range(n):
        y = p.node(gorn.Relu if i % 2 else gorn.Neg, "Relu" if i % 2 else "Neg", [y])
    return y


def conv(p):
    x = p.input(rand(1, 64, 56, 56))
    w = p.const(rand(64, 64, 3, 3))
    return p.node(gorn.Conv2d(p.val(x), w.v, None, 1, 1, 1), "Conv", [x, w], pads=[1, 1, 1, 1])


def sessions(build, threads):
    """The graph `build` makes, checked against onnxruntime at `threads` threads; returns a
    call of one forward in norvik and one run in onnxruntime."""
    cpurun.Cpurun.setThreadsNum(threads)
    p = Peer(cpurun.Cpurun, threads=threads)
    out = build(p)
    got, want = p.run(out, opset=17)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-3, atol=1e-4)
    session = pask.Session.Create([cpurun.Cpurun], p.net, [pask.HostDevice.Default()])
    inputs = [pask.Tensor(a) for _, a in p.inputs]
    model = p.model([out], [1], 17).SerializeToString()
    ort = onnxruntime.InferenceSession(model, session_options(threads), providers=["CPUExecutionProvider"])
    return (lambda: session.forward(inputs)), (lambda: ort.run(None, p.feeds))


def compare(name, build, threads, per=1):
    forward, ort_run = sessions(build, threads)
    ours = per_call(forward, min_time=1.0)
    theirs = per_call(ort_run, min_time=1.0)
    unit = "ms" if per == 1 else "us/op"
    scale = 1e3 if per == 1 else 1e6 / per
    print(f"{name:<34} threads {threads}: norvik {ours * scale:9.3f} {unit}, onnxruntime {theirs * scale:9.3f} {unit},"
          f" ratio {ours / theirs:5.2f}")


def parseable(paths, work):
    """The (name, path) of `paths` that the parser reads; the others are named with its message."""
    import light_models as lm
    kept = {}
    for name, path in paths.items():
        try:
            lm.parsed(path, pathlib.Path(work) / name.replace("/", "_"))
            kept[name] = path
        except gorn.Error as e:
            print(f"{name:<24} refused: {str(e).splitlines()[0]}", flush=True)
    return kept


def light_times(paths, threads, rounds=3, title="light CNNs"):
    """Seconds per forward of each model of `paths` (name: ONNX file) in both runtimes, the
    sides alternating and the best of `rounds` kept."""
    import light_models as lm
    cpurun.Cpurun.setThreadsNum(threads)
    ratios = {}
    with tempfile.TemporaryDirectory() as work:
        for name, path in paths.items():
            feeds = lm.inputs(path)
            session = lm.cpurun_session(lm.parsed(path, pathlib.Path(work) / name.replace("/", "_")))
            ort = lm.ort_session(path, threads)
            tensors = lm.tensors(feeds)
            ort_feeds = dict(feeds)
            ours = theirs = math.inf
            for _ in range(rounds):
                ours = min(ours, per_call(lambda: session.forward(tensors), min_time=0.5, min_calls=3))
                theirs = min(theirs, per_call(lambda: ort.run(None, ort_feeds), min_time=0.5, min_calls=3))
            ratios[name] = ours / theirs
            # The first outputs' largest difference, relative to onnxruntime's largest value.
            a, b = np.asarray(session.forward(tensors)[0]), ort.run(None, ort_feeds)[0]
            diff = float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-30))
            print(f"{name:<24} threads {threads}: norvik {ours * 1e3:8.2f} ms, onnxruntime {theirs * 1e3:8.2f} ms,"
                  f" ratio {ours / theirs:5.2f}, difference {diff:.1e}", flush=True)
            del session, ort
    if ratios:
        mean = math.exp(sum(map(math.log, ratios.values())) / len(ratios))
        print(f"{title}, threads {threads}: geometric mean {mean:.2f} (goal 1.2), largest "
              f"{max(ratios.values()):.2f} (goal 1.5)", flush=True)
    return ratios


def peak_rss_child(side, path, parsed_dir, threads):
    """In a fresh process: KiB of peak resident memory above the imports and inputs for loading
    the model (onnxruntime the ONNX file, norvik the network the parser wrote to `parsed_dir`),
    making a session and three forwards at `threads` threads."""
    import light_models as lm

    def kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field))
    feeds = lm.inputs(path)
    tensors = lm.tensors(feeds) if side == "norvik" else None
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far (reading the model for its inputs) is set back to the resident size
    base = kib("VmRSS:")
    if side == "norvik":
        cpurun.Cpurun.setThreadsNum(threads)
        net = gorn.Network.CreateFromJsonFile(str(pathlib.Path(parsed_dir) / "net.json"))
        net.autoLoadParams(str(pathlib.Path(parsed_dir) / "net.raw"))
        session = lm.cpurun_session(net)
        for _ in range(3):
            session.forward(tensors)
    else:
        ort = lm.ort_session(path, threads)
        for _ in range(3):
            ort.run(None, dict(feeds))
    print(kib("VmHWM:") - base)


# Goals of the peak memory against onnxruntime's, by network (the name before any "/").
MEMORY_GOALS = {"resnet50": 1.0, "densenet121": 1.0}


def light_memory(paths, threads=4, processes=3):
    """Per model, the median over `processes` fresh processes a side (the sides alternating)
    of peak_rss_child, and the ratio of the medians."""
    import light_models as lm
    for name, path in paths.items():
        peaks = {"norvik": [], "onnxruntime": []}
        with tempfile.TemporaryDirectory() as work:
            lm.parsed(path, work)  # the parser's output, which the child loads
            for _ in range(processes):
                for side in peaks:
                    run = subprocess.run([sys.executable, __file__, "--peak", side, str(path),
                                          str(pathlib.Path(work) / "jr"), str(threads)],
                                         capture_output=True, text=True, env=os.environ)
                    if run.returncode != 0:
                        sys.exit(f"{name} ({side}) failed:\n{run.stderr}")
                    peaks[side].append(int(run.stdout.split()[-1]) / 1024)
        ours, theirs = (sorted(v)[len(v) // 2] for v in peaks.values())
        goal = MEMORY_GOALS.get(name.split("/")[0], 1.25)
        print(f"{name:<24} peak RSS above imports, threads {threads}: norvik {ours:7.1f} MiB "
              f"({', '.join(f'{v:.1f}' for v in peaks['norvik'])}), onnxruntime {theirs:7.1f} MiB "
              f"({', '.join(f'{v:.1f}' for v in peaks['onnxruntime'])}), ratio {ours / theirs:5.2f} (goal {goal})",
              flush=True)


def light(threads=(1, 4), names=None, times=True):
    import light_models as lm
    with tempfile.TemporaryDirectory() as work:
        paths = {name: lm.with_random_weights(name, pathlib.Path(work) / f"{name}.onnx") for name in names or lm.CNNS}
        for n in threads if times else ():
            light_times(paths, n)
        light_memory(paths)


def main():
    if sys.argv[1:2] == ["--peak"]:
        return peak_rss_child(sys.argv[2], pathlib.Path(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    if sys.argv[1:2] == ["--light"]:
        return light(tuple(int(n) for n in sys.argv[2:]) or (1, 4))
    if sys.argv[1:2] == ["--memory"]:
        return light(names=sys.argv[2:], times=False)
    for threads in (1, 4):
        compare("small CNN 1x3x224x224", cnn, threads)
    compare("1,000 tiny element-wise ops", chain, 1, per=1000)
    for threads in (1, 2, 4):
        compare("Conv2d 1x64x56x56, 3x3", conv, threads)
    light()


if __name__ == "__main__":
    main()
