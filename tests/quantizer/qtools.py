"""Builders shared by the quantizer tests."""

import contextlib

import numpy as np

from norvik import gorn, quantizer

REQUIRED = ("forward_mode", "forward_dir", "forward_list", "target", "log_path", "jr_path", "saturation", "per",
            "qdtype")


def make_options(log_path="logs", **kw):
    """Options from the nine required keywords (parameters only, inputs left as they are)
    and any others given."""
    args = dict(forward_mode=quantizer.ftmp, forward_dir="", forward_list="", target=quantizer.selo,
                log_path=str(log_path), jr_path=str(kw.pop("jr_path", f"{log_path}/jr")),
                saturation=quantizer.null, per=quantizer.tensor, qdtype=gorn.IntegerType.SInt(8),
                no_transinput="true", no_imgmake="true")
    args.update(kw)
    return quantizer.QuantizerOptions(**args)


def conv_net(name="small", weights=None, bias=True, channels=3, size=8):
    """Input (1, channels, size, size) -> Conv2d 3x3 with 4 output channels -> ReLU -> Output.
    Weights default to a fixed normal draw."""
    rng = np.random.RandomState(0)
    if weights is None:
        weights = rng.standard_normal((4, channels, 3, 3)).astype(np.float32)
    t = gorn.TensorType(gorn.FloatType.FP32(), [1, channels, size, size], gorn.Layout())
    net = gorn.Network(name, gorn.Framework.ONNX, "1")
    inp = gorn.Input(t)
    net.addOp(inp)
    w = gorn.Params(np.ascontiguousarray(weights, dtype=np.float32))
    w.setName("w")
    b = None
    if bias:
        b = gorn.Params(rng.standard_normal(weights.shape[0]).astype(np.float32))
        b.setName("b")
    conv = gorn.Conv2d(inp[0], w, b, 1, 1, 1)
    net.addOp(conv)
    relu = gorn.Relu(conv[0])
    net.addOp(relu)
    net.addOp(gorn.Output(relu[0]))
    return net


def params_of(net):
    """The parameter blocks that are operation inputs, by name."""
    out = {}
    for op in net.ops:
        for v in op.inputs:
            if v.isParams():
                out[v.name] = gorn.Params(v)
    return out


NAMES = ["norvik.selo.QuantizePass", "norvik.kavra.QuantizePass", "norvik.solmet.QuantizePass"]


def normalised(opts):
    """The options with their input lists normalised, as run leaves them for the pass: run
    normalises them before it builds the logger and the pass, whatever the pass then says
    of an empty network."""
    net = gorn.Network("prepare", gorn.Framework.ONNX, "1")
    with contextlib.suppress(gorn.Error):
        quantizer.run(net, opts)
    return opts


def run_pass(net, opts, name=NAMES[0], logger=None):
    """Runs the pass; returns the result and the logger whose sheets it filled."""
    normalised(opts)
    logger = logger or quantizer.QuantizerLogger(net, opts)
    ctx = gorn.PassContext(100, config={"norvik.quantize.options": opts, "norvik.quantize.logger": logger})
    return gorn.Pass.Create(name)(net, ctx), logger
