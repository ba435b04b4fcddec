"""Small ONNX models for the stage tests, made with the onnx package at an opset and IR
version the parser reads (opset 13 to 17, IR version 8), and the options to parse them."""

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
