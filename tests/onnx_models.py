"""Small ONNX models for the stage tests, made with the onnx package (opset 13 and IR
version 8 unless asked otherwise; models as a training framework exports them at opset
9), the options to parse them and the loading of the parsed network."""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

OPSET = 13

RNG = np.random.default_rng(21)


def rand(*shape, low=-1.0, high=1.0):
    return RNG.uniform(low, high, shape).astype(np.float32)


def model(nodes, inputs, outputs, initializers=(), opset=OPSET, name="net", ir_version=8):
    """inputs/outputs: (name, shape) pairs (float32; shape None for an unstated one);
    initializers: name -> array."""
    def info(n, shape):
        return helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)
    graph = helper.make_graph(
        nodes, name, [info(*i) for i in inputs], [info(*o) for o in outputs],
        initializer=[numpy_helper.from_array(np.asarray(a), n) for n, a in dict(initializers).items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = ir_version
    return m


def small_cnn(name="cnn"):
    """Conv -> BatchNormalization -> Relu -> MaxPool -> Reshape -> MatMul -> Add -> Softmax."""
    c = 4
    inits = {"w": rand(c, 3, 3, 3), "cb": rand(c), "s": rand(c, low=0.5, high=1.5), "b": rand(c),
             "m": rand(c), "v": rand(c, low=0.5, high=1.5), "shape": np.int64([1, -1]),
             "k": rand(c * 4 * 4, 5), "kb": rand(5)}
    nodes = [helper.make_node("Conv", ["x", "w", "cb"], ["c1"], pads=[1, 1, 1, 1], name="conv"),
             helper.make_node("BatchNormalization", ["c1", "s", "b", "m", "v"], ["bn"], epsilon=1e-3, name="bn"),
             helper.make_node("Relu", ["bn"], ["r"], name="relu"),
             helper.make_node("MaxPool", ["r"], ["p"], kernel_shape=[2, 2], strides=[2, 2], name="pool"),
             helper.make_node("Reshape", ["p", "shape"], ["f"], name="flat"),
             helper.make_node("MatMul", ["f", "k"], ["mm"], name="fc"),
             helper.make_node("Add", ["mm", "kb"], ["logits"], name="bias"),
             helper.make_node("Softmax", ["logits"], ["y"], axis=1, name="softmax")]
    return model(nodes, [("x", [1, 3, 8, 8])], [("y", [1, 5])], inits, name=name)


def options(parse, network=None, jr="", log="", name="", **fields):
    """A parse.NetParams with every field positional; keyword arguments override fields."""
    f = dict(net_name=name, framework="onnx", network=str(network), network_exdata="", quantized=False,
             jr_path=str(jr), log_path=str(log), image_channel_order="", pre_method={}, pre_scale={}, pre_mean={},
             channel_swap={}, input={}, input_layout={}, frame_version="", swap_threshold=0)
    f.update(fields)
    return parse.NetParams(*f.values())


def load(jr, name):
    """The network files written by parse, loaded back with their parameters."""
    from norvik import gorn
    net = gorn.Network.CreateFromJsonFile(str(jr / f"{name}.json"))
    net.autoLoadParams(str(jr / f"{name}.raw"))
    return net


def exported(nodes, x_shape, y_shape, initializers, name):
    """A model as a training framework writes one at opset 9: IR version 4, numbered
    value names, and every initializer also listed among the graph inputs."""
    inits = [numpy_helper.from_array(np.asarray(a), n) for n, a in initializers.items()]
    inputs = [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, x_shape)]
    inputs += [helper.make_tensor_value_info(t.name, t.data_type, t.dims) for t in inits]
    graph = helper.make_graph(nodes, name, inputs, [helper.make_tensor_value_info("output", TensorProto.FLOAT, y_shape)],
                              initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)], producer_name="trainer")
    m.ir_version = 4
    return m


def exported_mlp(batch=4, features=10, hidden=16, classes=3):
    """Two fully connected layers: Flatten -> Gemm -> Relu -> Dropout -> Gemm."""
    inits = {"fc1.weight": rand(hidden, features), "fc1.bias": rand(hidden),
             "fc2.weight": rand(classes, hidden), "fc2.bias": rand(classes)}
    nodes = [helper.make_node("Flatten", ["input.1"], ["5"], axis=1, name="Flatten_0"),
             helper.make_node("Gemm", ["5", "fc1.weight", "fc1.bias"], ["6"], alpha=1.0, beta=1.0, transB=1,
                              name="Gemm_1"),
             helper.make_node("Relu", ["6"], ["7"], name="Relu_2"),
             helper.make_node("Dropout", ["7"], ["8"], ratio=0.5, name="Dropout_3"),
             helper.make_node("Gemm", ["8", "fc2.weight", "fc2.bias"], ["output"], alpha=1.0, beta=1.0, transB=1,
                              name="Gemm_4")]
    return exported(nodes, [batch, 2, features // 2], [batch, classes], inits, "mlp")


def exported_cnn(batch=2, classes=5):
    """Conv -> BatchNormalization -> Relu -> MaxPool -> Conv -> Relu -> GlobalAveragePool
    -> Flatten -> Dropout -> Gemm."""
    inits = {"conv1.weight": rand(6, 3, 3, 3), "conv1.bias": rand(6), "bn1.weight": rand(6, low=0.5, high=1.5),
             "bn1.bias": rand(6), "bn1.running_mean": rand(6), "bn1.running_var": rand(6, low=0.5, high=1.5),
             "conv2.weight": rand(8, 6, 3, 3), "conv2.bias": rand(8), "fc.weight": rand(classes, 8),
             "fc.bias": rand(classes)}
    nodes = [helper.make_node("Conv", ["input.1", "conv1.weight", "conv1.bias"], ["11"], kernel_shape=[3, 3],
                              pads=[1, 1, 1, 1], strides=[1, 1], dilations=[1, 1], group=1, name="Conv_0"),
             helper.make_node("BatchNormalization", ["11", "bn1.weight", "bn1.bias", "bn1.running_mean",
                                                     "bn1.running_var"], ["12"], epsilon=1e-5, momentum=0.9,
                              name="BatchNormalization_1"),
             helper.make_node("Relu", ["12"], ["13"], name="Relu_2"),
             helper.make_node("MaxPool", ["13"], ["14"], kernel_shape=[2, 2], pads=[0, 0, 0, 0], strides=[2, 2],
                              name="MaxPool_3"),
             helper.make_node("Conv", ["14", "conv2.weight", "conv2.bias"], ["15"], kernel_shape=[3, 3],
                              pads=[1, 1, 1, 1], strides=[2, 2], name="Conv_4"),
             helper.make_node("Relu", ["15"], ["16"], name="Relu_5"),
             helper.make_node("GlobalAveragePool", ["16"], ["17"], name="GlobalAveragePool_6"),
             helper.make_node("Flatten", ["17"], ["18"], axis=1, name="Flatten_7"),
             helper.make_node("Dropout", ["18"], ["19"], ratio=0.25, name="Dropout_8"),
             helper.make_node("Gemm", ["19", "fc.weight", "fc.bias"], ["output"], alpha=1.0, beta=1.0, transB=1,
                              name="Gemm_9")]
    return exported(nodes, [batch, 3, 12, 12], [batch, classes], inits, "cnn9")
