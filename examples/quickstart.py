"""A first look at norvik from Python: build a small network, run it on the host, save it, load it back,
quantize it."""

import io
import pathlib
import tempfile

import numpy as np

from norvik import cpurun, gorn, pask, quantizer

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
# A fully connected head, y = x k + b; its weights are operation inputs.
fc_k = gorn.Params(np.random.default_rng(0).normal(0, 0.5, (4, 3)).astype(np.float32))
fc_k.setName("fc.k")
fc_b = gorn.Params(np.float32([0.1, -0.2, 0.3]))
fc_b.setName("fc.b")
fc = gorn.Matmul(tanh[0], fc_k, fc_b)
net.addOp(fc)
net.addOp(gorn.Output(fc[0]))
print("network:", [op.typeKey().split("::")[-1] for op in net.ops])
print("users of the ReLU output:", [op.typeKey().split("::")[-1] for op in relu[0].getUsesOp()])

# Run it on the host backend (oneDNN kernels). A backend is named by its class, whose
# type_key the runtime reads; the kernels use the threads set here.
cpurun.Cpurun.setThreadsNum(2)
session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
x = np.float32([[-2.0, -0.5, 0.5, 2.0]])
(y,) = session.forward([pask.Tensor(x)])  # numpy reads the result in place
expected = np.tanh(np.maximum(x, 0)) @ np.asarray(fc_k) + np.asarray(fc_b)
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

    # Quantize it to 8 bits: the parameter blocks get one scale per channel (along axis 1,
    # the outputs of the head), the input the scale of its range over 16 calibration
    # samples (feature-map files holding one input each).
    data = pathlib.Path(tmp, "calibration")
    data.mkdir()
    for i in range(16):
        np.random.default_rng(i).normal(0, 1, (1, 4)).astype(np.float32).tofile(data / f"x{i:02d}.bin")
    options = quantizer.QuantizerOptions(
        forward_mode=quantizer.ftmp, forward_dir=str(data), forward_list="", target=quantizer.selo,
        log_path=str(pathlib.Path(tmp, "logs")), jr_path=str(pathlib.Path(tmp, "jr")), saturation=quantizer.null,
        per=quantizer.channel, axis=1, qdtype=gorn.IntegerType.SInt(8), n=16, no_transinput="false",
        no_imgmake="true")
    quantized = quantizer.run(net, options)
    print("quantized:", quantized.name)
    values = [v for op in quantized.ops for v in op.inputs if v.isParams()] + list(quantized.inputs())
    for v in values:
        element = v.tensorType().element_dtype
        bits = element.getStorageType().bits()
        scale = gorn.ExpQuantizedScaleArray(element.getScale())  # scale = m * 2^-exp, m on 15 bits
        scales = [float(f"{s:.6g}") for s in scale.origin_scale]
        stored = np.asarray(gorn.Params(v)).tolist() if v.isParams() else "(from the calibration)"
        print(f"  {v.name or 'input'}: int{bits} scales {scales} (m {list(scale.m)}, exp {list(scale.exp)}) {stored}")
    log = pathlib.Path(tmp, "logs", net.name, f"{net.name}_quantize.log").read_text().splitlines()
    print(f"  {len(log)} log lines, the first: {log[0].split(' INFO ')[1]}")
