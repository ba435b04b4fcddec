"""Session.forward over 1,000 chained ReLU operators on small tensors, per operation.

Each operation is looked up in the session's binding, its input found among the values
produced so far, its output buffer taken over from the previous forward (nothing else holds
it), and its kernel run from the table; the figure printed is the whole forward divided by the operations, and
shows the runtime's fixed cost per operation (the arithmetic on 16 floats is negligible).
Time profiling and callbacks are off; a second line shows the cost with both on.

Run with the built package on the path, for example:
    PYTHONPATH=build/dev/stage python3 bench/session_chain.py
"""

import numpy as np

from norvik import gorn, pask

from timing import per_call

OPERATIONS = 1000


class HostReference:
    type_key = "norvik::pask::RefBackendNode"


def chain(n):
    net = gorn.Network("chain", gorn.Framework.ONNX, "1")
    op = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [1, 16], gorn.Layout())])
    net.addOp(op)
    for _ in range(n):
        op = gorn.Relu(op[0])
        net.addOp(op)
    net.addOp(gorn.Output(op[0]))
    return net


def main():
    net = chain(OPERATIONS)
    session = pask.Session.Create([HostReference], net, [pask.HostDevice.Default()])
    x = pask.Tensor(np.linspace(-1, 1, 16, dtype=np.float32).reshape(1, 16))
    (y,) = session.forward([x])
    assert np.array_equal(np.asarray(y), np.maximum(np.asarray(x), 0))
    ops = OPERATIONS + 2
    seconds = per_call(lambda: session.forward([x]), min_time=1.0)
    print(f"{ops} operations: {seconds * 1e3:.2f} ms per forward, {seconds / ops * 1e6:.2f} us per operation")
    session.enableTimeProfile(True)
    session.setPreCallBack(lambda *args: None)
    session.setPostCallBack(lambda *args: None)
    seconds = per_call(lambda: session.forward([x]), min_time=1.0)
    print(f"with profiling and two Python callbacks: {seconds / ops * 1e6:.2f} us per operation")


if __name__ == "__main__":
    main()
