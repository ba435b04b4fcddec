"""The light CNNs of the onnx package's backend test data, for the benchmarks: their files,
their inputs, and each one parsed and loaded as a network, or opened in onnxruntime.

The light models build their weights with ConstantOfShape (every weight one value);
`with_random_weights` writes a copy with seeded random weights in their place."""

from pathlib import Path

import numpy as np
import onnx
from onnx import numpy_helper, version_converter

DATA = Path(onnx.__file__).parent / "backend/test/data/light"
# The light CNNs the parser reads, in the order the benchmarks print them.
CNNS = ["squeezenet", "shufflenet", "resnet50", "densenet121", "inception_v2", "vgg19"]


def path(name):
    return DATA / f"light_{name}.onnx"


def inputs(model_path):
    """What onnx's backend test feeds the model: arange(n) / n in each input's shape."""
    model = onnx.load(str(model_path), load_external_data=False)
    inits = {t.name for t in model.graph.initializer}
    feeds = []
    for x in model.graph.input:
        if x.name in inits:
            continue
        shape = tuple(d.dim_value if d.HasField("dim_value") else 1 for d in x.type.tensor_type.shape.dim)
        n = int(np.prod(shape))
        feeds.append((x.name, (np.arange(n).reshape(shape) / n).astype(np.float32)))
    return feeds


def with_random_weights(name, out, opset=13, seed=0):
    """Writes light model `name` to `out` with seeded He-scaled random weights in place of its
    ConstantOfShape ones, converted to `opset` by the onnx package."""
    model = onnx.load(str(path(name)))
    rng, init = np.random.default_rng(seed), model.graph.initializer
    names = {t.name for t in init}  # listed among the graph inputs too, as IR version 3 has it
    for node in [n for n in model.graph.node if n.op_type == "ConstantOfShape"]:
        shape = next(t for t in init if t.name == node.input[0])
        s = numpy_helper.to_array(shape)
        w = rng.normal(0, (1 / s[1:].prod()) ** 0.5, s) if len(s) > 1 else rng.uniform(0.1, 1, s)
        init.remove(shape)
        init.append(numpy_helper.from_array(w.astype(np.float32), node.output[0]))
        model.graph.node.remove(node)
    for node in model.graph.node:  # Dropout's mask, which nothing reads
        if node.op_type == "Dropout":
            del node.output[1:]
    kept = [i for i in model.graph.input if i.name not in names]
    del model.graph.input[:]
    model.graph.input.extend(kept)
    model.ir_version = 4
    model = version_converter.convert_version(model, opset)
    onnx.checker.check_model(model)
    onnx.save(model, str(out))
    return out


def parsed(model_path, work, name="net"):
    """The model parsed into `work` and loaded back with its parameters."""
    from norvik import gorn, parse
    jr = Path(work) / "jr"
    parse.parse(parse.NetParams(name, "onnx", str(model_path), "", False, str(jr), "", "", {}, {}, {}, {}, {}, {},
                                "", 0))
    net = gorn.Network.CreateFromJsonFile(str(jr / f"{name}.json"))
    net.autoLoadParams(str(jr / f"{name}.raw"))
    return net


def cpurun_session(net):
    from norvik import cpurun, pask
    return pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])


def ort_session(model_path, threads):
    import onnxruntime
    opts = onnxruntime.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    return onnxruntime.InferenceSession(str(model_path), opts, providers=["CPUExecutionProvider"])


def tensors(feeds):
    """Host tensors of the (name, array) feeds, in order."""
    from norvik import pask
    return [pask.Tensor(a) for _, a in feeds]
