"""The light CNNs of the onnx package's backend test data, for the benchmarks: their files,
their inputs, and each one parsed and loaded as a network, or opened in onnxruntime.

The light models build their weights with ConstantOfShape (every weight one value);
`with_random_weights` writes a copy with seeded random weights in their place."""

import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import numpy_helper, version_converter

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

DATA = Path(onnx.__file__).parent / "backend/test/data/light"
# The light CNNs the parser reads, in the order the benchmarks print them.
CNNS = ["squeezenet", "shufflenet", "resnet50", "densenet121", "inception_v2", "vgg19"]


def path(name):
    return DATA / f"light_{name}.onnx"


def inputs(model_path):
    """What onnx's backend test feeds the model: arange(n) / n in each input's shape."""
    from onnx_peer import light_inputs  # imports norvik: only when asked
    return light_inputs(onnx.load(str(model_path), load_external_data=False))


def with_random_weights(name, out, opset=13, seed=0, samples=None):
    """Writes light model `name` to `out` with seeded He-scaled random weights in place of its
    ConstantOfShape ones, converted to `opset` by the onnx package.

    With `samples` (arrays of the model's input), the weights are He-normal for ReLU networks
    (standard deviation sqrt(2 / fan-in)), biases and BatchNormalization shifts small
    (N(0, 0.05)), BatchNormalization scales in [0.5, 1.5], and each BatchNormalization's mean
    and variance are those of its input over the samples, so that it normalises and the
    activations keep a sane range through the depth of the network."""
    model = onnx.load(str(path(name)))
    rng, init = np.random.default_rng(seed), model.graph.initializer
    names = {t.name for t in init}  # listed among the graph inputs too, as IR version 3 has it
    role = {}  # input name -> (op type, input position)
    for node in model.graph.node:
        for k, i in enumerate(node.input):
            role.setdefault(i, (node.op_type, k))
    for node in [n for n in model.graph.node if n.op_type == "ConstantOfShape"]:
        shape = next(t for t in init if t.name == node.input[0])
        s = numpy_helper.to_array(shape)
        if samples is None:
            w = rng.normal(0, (1 / s[1:].prod()) ** 0.5, s) if len(s) > 1 else rng.uniform(0.1, 1, s)
        elif len(s) > 1:
            w = rng.normal(0, (2 / s[1:].prod()) ** 0.5, s)  # fan-in: all but the output axis
        else:
            w = {("BatchNormalization", 1): lambda: rng.uniform(0.5, 1.5, s),
                 ("BatchNormalization", 3): lambda: np.zeros(s),
                 ("BatchNormalization", 4): lambda: np.ones(s)}.get(role.get(node.output[0]),
                                                                   lambda: rng.normal(0, 0.05, s))()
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
    if samples is not None:
        _normalise_batch_norms(model, samples)
    onnx.checker.check_model(model)
    onnx.save(model, str(out))
    return out


def _normalise_batch_norms(model, samples):
    """Sets each BatchNormalization's mean and variance, in network order, to the statistics
    of its input over the samples (the earlier ones already set)."""
    import onnxruntime
    init = {t.name: t for t in model.graph.initializer}
    feed = model.graph.input[0].name
    opts = onnxruntime.SessionOptions()
    opts.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    for node in [n for n in model.graph.node if n.op_type == "BatchNormalization"]:
        probe = onnx.ModelProto()
        probe.CopyFrom(model)
        del probe.graph.output[:]
        probe.graph.output.append(onnx.helper.make_empty_tensor_value_info(node.input[0]))
        session = onnxruntime.InferenceSession(probe.SerializeToString(), opts, providers=["CPUExecutionProvider"])
        x = np.concatenate([session.run(None, {feed: a})[0] for a in samples]).astype(np.float64)
        axes = (0,) + tuple(range(2, x.ndim))
        for position, value in ((3, x.mean(axes)), (4, x.var(axes))):
            init[node.input[position]].CopyFrom(numpy_helper.from_array(value.astype(np.float32), node.input[position]))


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
