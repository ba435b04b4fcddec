"""A first look at norvik from Python: build a small network, run it on the host, save it, load it back."""

import io
import pathlib
import tempfile

import numpy as np

from norvik import cpurun, gorn, pask

print(gorn.__doc__)
print("version", gorn.FullVersion(), "built", gorn.BuildTime())

# Every object of the IR is a node held through a reference-counted handle.
mem = gorn.HostMem.Init()
print("HostMem use_count:", mem.use_count())
tensor = gorn.TensorType(gorn.FloatType.FP32(), [1, 4], gorn.Layout())
weight = gorn.Params("weight", tensor, mem)  # the parameter block keeps a handle to mem
print("  after a Params took it:", mem.use_count())
del weight
print("  after the Params was released:", mem.use_count())
print("String:", gorn.String("conv1"))

# A parameter block shares its bytes with numpy: no copy either way.
params = gorn.Params(np.arange(12, dtype=np.float32).reshape(3, 4))
view = np.asarray(params)
view[0, 0] = 42.0
print("Params seen through numpy:", np.asarray(params)[0].tolist(), "shape", view.shape)

# A small network: Input, three activations (PReLU with a weight), Output.
net = gorn.Network("quickstart", gorn.Framework.ONNX, "1.0")
inp = gorn.Input(tensor)
net.addOp(inp)
relu = gorn.Relu(inp[0])
net.addOp(relu)
slope = gorn.Params("slope", tensor, gorn.HostMem.Init())
slope.fill(lambda i: 0.25)
prelu = gorn.PReLU(relu[0], slope)
net.addOp(prelu)
tanh = gorn.Tanh(prelu[0])
net.addOp(tanh)
net.addOp(gorn.Output(tanh[0]))
print("network:", [op.typeKey().split("::")[-1] for op in net.ops])
print("users of the ReLU output:", [op.typeKey().split("::")[-1] for op in relu[0].getUsesOp()])

# Run it on the host backend (oneDNN kernels). A backend is named by its class, whose
# type_key the runtime reads; the kernels use the threads set here.
cpurun.Cpurun.setThreadsNum(2)
session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
x = np.float32([[-2.0, -0.5, 0.5, 2.0]])
(y,) = session.forward([pask.Tensor(x)])  # numpy reads the result in place
expected = np.tanh(np.maximum(x, 0))
print("forward on the host:", np.asarray(y, np.float64).round(4).tolist(), "| as numpy computes it:",
      np.allclose(np.asarray(y), expected))
session.setPostCallBack(lambda s, op, backend, outputs: print(
    f"  op {op.op_id} {op.typeKey().split('::')[-1]:<10} -> {np.asarray(outputs[0], np.float64).round(3).tolist()}"))
session.forward([pask.Tensor(x)])

# Save to a directory and reload.
with tempfile.TemporaryDirectory() as tmp:
    json_path, raw_path = str(pathlib.Path(tmp, "net.json")), str(pathlib.Path(tmp, "net.raw"))
    net.dumpJsonAndParams(json_path, raw_path)
    loaded = gorn.Network.CreateFromJsonFile(json_path)
    loaded.loadParamsFromFile(raw_path)
    same_ops = [op.typeKey() for op in loaded.ops] == [op.typeKey() for op in net.ops]
    print("reloaded:", loaded.name, "| same operators:", same_ops, "| parameters MD5:", loaded.params_md5)

    # Save to an in-memory file object too; a truncated file is refused.
    buf = io.BytesIO()
    net.dumpJson(buf)
    print("JSON in memory:", len(buf.getvalue()), "bytes")
    cut = pathlib.Path(tmp, "cut.json")
    cut.write_bytes(buf.getvalue()[: len(buf.getvalue()) // 2])
    try:
        gorn.Network.CreateFromJsonFile(str(cut))
    except gorn.Error as err:
        print("caught gorn.Error:", str(err).splitlines()[0])
