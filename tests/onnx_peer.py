"""Runs one small network twice, in norvik on a given backend and in onnxruntime, from the
same arrays, so that their outputs can be compared.

A test builds both graphs side by side through a `Peer`:

    p = Peer(backend)
    x = p.input(np.random.rand(1, 3, 8, 8).astype(np.float32))
    w = p.const(weights)
    y = p.node(gorn.Conv2d(x.v, w.v, pad_top=1, ...), "Conv", [x, w], pads=[1, 1, 1, 1])
    got, want = p.run(y)

Every `Val` carries the gorn value (`v`) and its ONNX name; `node` adds the gorn operation
to the network and the ONNX node with the given type, inputs and attributes.
"""

import numpy as np
import onnxruntime
from onnx import helper, numpy_helper

from norvik import gorn, pask

_GORN_TYPES = {
    np.dtype(np.float32): gorn.FloatType.FP32,
    np.dtype(np.float64): gorn.FloatType.FP64,
    np.dtype(np.int64): gorn.IntegerType.SInt64,
    np.dtype(np.int32): gorn.IntegerType.SInt32,
    np.dtype(np.uint8): gorn.IntegerType.UInt8,
    np.dtype(np.int8): gorn.IntegerType.SInt8,
}


def tensor_type(shape, dtype=np.float32):
    return gorn.TensorType(_GORN_TYPES[np.dtype(dtype)](), list(shape), gorn.Layout())


class Val:
    def __init__(self, value, name):
        self.v = value
        self.name = name


class Peer:
    def __init__(self, backend, device=None, threads=1):
        self.backend = backend
        self.device = device if device is not None else pask.HostDevice.Default()
        self.threads = threads
        self.net = gorn.Network("peer", gorn.Framework.ONNX, "1")
        self.feeds = {}
        self.inputs = []
        self.nodes = []
        self.initializers = []
        self._count = 0
        self._input_op = None

    def _name(self, prefix):
        self._count += 1
        return f"{prefix}{self._count}"

    def input(self, array):
        """A network input holding `array` when run."""
        assert self._input_op is None, "declare every input before the first node"
        array = np.ascontiguousarray(array)
        name = self._name("x")
        self.feeds[name] = array
        self.inputs.append((name, array))
        return Val(None, name)

    def const(self, array):
        """A parameter block (an ONNX initializer) holding `array`."""
        array = np.ascontiguousarray(array)
        name = self._name("c")
        params = gorn.Params(array)
        params.setName(name)
        self.initializers.append(numpy_helper.from_array(array, name))
        return Val(params, name)

    def _ensure_inputs(self):
        if self._input_op is None:
            self._input_op = gorn.Input([tensor_type(a.shape, a.dtype) for _, a in self.inputs])
            self.net.addOp(self._input_op)
            self._values = {name: self._input_op[i] for i, (name, _) in enumerate(self.inputs)}

    def val(self, x):
        """The gorn value of a Val (inputs become values of the Input operation)."""
        self._ensure_inputs()
        return x.v if x.v is not None else self._values[x.name]

    def node(self, make, onnx_type, inputs, outputs=1, take=None, **attrs):
        """Adds the gorn operation make(*values of the first `take` inputs; all by default),
        or `make` itself when it is one, and the ONNX node over all `inputs`; returns the
        output Val(s)."""
        op = make(*[self.val(x) for x in inputs[:take]]) if callable(make) else make
        self.net.addOp(op)
        names = [self._name("y") for _ in range(outputs)]
        self.nodes.append(helper.make_node(onnx_type, [x.name for x in inputs], names, **attrs))
        vals = [Val(op[i], n) for i, n in enumerate(names)]
        return vals[0] if outputs == 1 else vals

    def onnx_only(self, onnx_type, inputs, **attrs):
        """An ONNX node with no gorn operation (a step the gorn operation does within itself)."""
        name = self._name("o")
        self.nodes.append(helper.make_node(onnx_type, [x.name for x in inputs], [name], **attrs))
        return Val(None, name)

    def run(self, *outputs, opset=17):
        """The outputs of both runs: (norvik arrays, onnxruntime arrays)."""
        self._ensure_inputs()
        self.net.addOp(gorn.Output([o.v for o in outputs]))
        session = pask.Session.Create([self.backend], self.net, [self.device])
        got = forward_twice(session, [a for _, a in self.inputs])
        types = [helper.np_dtype_to_tensor_dtype(a.dtype) for a in got]
        return got, run_onnx(self.model(outputs, types, opset), self.feeds, self.threads)

    def model(self, outputs, types, opset=17):
        """The ONNX model; `types` are the outputs' element types (TensorProto codes)."""
        graph = helper.make_graph(
            self.nodes, "peer",
            [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), a.shape)
             for n, a in self.inputs],
            [helper.make_tensor_value_info(o.name, t, None) for o, t in zip(outputs, types)],
            initializer=self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
        model.ir_version = 8
        return model


def light_inputs(model):
    """(name, array) for each graph input of a light model of the onnx test data, which ships
    its outputs only: what onnx's backend test feeds, arange(n) / n in each input's shape
    (unknown dimensions 1)."""
    inits = {t.name for t in model.graph.initializer}
    feeds = []
    for x in model.graph.input:
        if x.name in inits:
            continue
        shape = tuple(d.dim_value if d.HasField("dim_value") else 1 for d in x.type.tensor_type.shape.dim)
        n = int(np.prod(shape))
        feeds.append((x.name, (np.arange(n).reshape(shape) / n).astype(np.float32)))
    return feeds


def forward_twice(session, arrays):
    """The outputs (copies) of a forward on `arrays`. A first forward on their elements in
    reverse order leaves other values in the buffers the session reuses: every output
    element must be written again."""
    session.forward([pask.Tensor(np.ascontiguousarray(a.reshape(-1)[::-1].reshape(a.shape))) for a in arrays])
    return [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in arrays])]


def session_options(threads=1):
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    return options


def run_onnx(model, feeds, threads=1):
    """Runs an ONNX model (a ModelProto) in onnxruntime on the CPU."""
    session = onnxruntime.InferenceSession(model.SerializeToString(), session_options(threads),
                                           providers=["CPUExecutionProvider"])
    return session.run(None, feeds)
