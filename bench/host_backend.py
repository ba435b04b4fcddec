"""The host backend (cpurun.Cpurun) against onnxruntime on the same graphs, in one run:

- a small CNN (conv, batch norm, ReLU, max pooling, a matmul head) on a 1x3x224x224 input,
  at 1 and 4 threads (goal: within 1.5x of onnxruntime);
- a chain of 1,000 tiny element-wise operators: the cost of Session.forward per operation
  (goal: within 2x of onnxruntime per operation);
- Conv2d over a 1x64x56x56 input with a 3x3 kernel at 1, 2 and 4 threads.

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/host_backend.py
"""

import pathlib
import sys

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


def main():
    for threads in (1, 4):
        compare("small CNN 1x3x224x224", cnn, threads)
    compare("1,000 tiny element-wise ops", chain, 1, per=1000)
    for threads in (1, 2, 4):
        compare("Conv2d 1x64x56x56, 3x3", conv, threads)


if __name__ == "__main__":
    main()
