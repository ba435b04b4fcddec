"""Small helpers shared by the tests."""

import io
import os
import re
import struct

import numpy as np
import pytest

from norvik import gorn


# A child forked from a process with several threads that allocates may block for good in the
# sanitizer runtime, whose allocator locks another thread may hold at the fork: that runtime
# takes none around fork. Tests whose children do so run in the plain build alone.
forks_from_threads = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime takes no locks around fork: a child of several threads may block in its allocator")


def docs(fn):
    """The docstrings of a bound function, one per overload, without signature lines."""
    text = fn.__doc__ or ""
    if "\nOverloaded function.\n" in text:
        # After each signature line comes "\n\n" and the doc, or nothing when the overload
        # has no doc; the last doc keeps a closing "\n". A doc's own leading and trailing
        # newlines are part of the text.
        parts = re.split(r"\n\n\d+\. [^\n]*(?=\n)", "\n" + text.split("\nOverloaded function.\n", 1)[1])
        found = []
        last = len(parts) - 2
        for i, part in enumerate(parts[1:]):
            if part.startswith("\n\n"):
                part = part[2:]
            if i == last and part.endswith("\n"):
                part = part[:-1]
            found.append(part)
        return found
    body = text.split("\n", 1)[1] if "\n" in text else ""
    if body.startswith("\n"):
        body = body[1:]
    return [body[:-1] if body.endswith("\n") else body]


def doc(fn):
    """The docstring of a bound function that has one overload."""
    (only,) = docs(fn)
    return only


def signatures(fn):
    """The signature lines of a bound function, one per overload."""
    text = fn.__doc__ or ""
    if "\nOverloaded function.\n" in text:
        return re.findall(r"^\d+\. (.*)$", text, flags=re.M)
    return [text.split("\n", 1)[0]]


CLONE_DOC = "\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t"


def check_members(cls, props, methods=None, leading=()):
    """Checks that `cls` defines, besides type_key and clone, exactly `leading`, then the
    methods (name -> docstring), then the properties ((name, docstring) pairs), in that
    order, and that each method and property has its docstring."""
    methods = methods or {}
    own = [n for n in vars(cls) if not n.startswith("_") and n not in ("type_key", "clone")]
    assert own == [*leading, *methods, *(p for p, _ in props)]
    for name, text in methods.items():
        assert doc(getattr(cls, name)) == text
    for name, text in props:
        assert getattr(cls, name).__doc__ == text


# ---- small networks ---------------------------------------------------------------------


def tensor():
    """A new 1x4 fp32 tensor type."""
    return gorn.TensorType(gorn.FloatType.FP32(), [1, 4], gorn.Layout())


def chain(n=3, name="n"):
    """Input, n ReLU operators in a chain, Output: op ids 0 .. n + 1."""
    net = gorn.Network(name, gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    x = inp[0]
    for _ in range(n):
        op = gorn.Relu(x)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output(x))
    return net


def round_trip(net, tmp_path, form, params=True):
    """`net` saved to a file of `form` ("json" or "flat") and loaded back, with its
    parameters carried over through a stream unless `params` is false."""
    path = str(tmp_path / f"n.{form}")
    if form == "json":
        net.dumpJsonToFile(path)  # validates every operator
        loaded = gorn.Network.CreateFromJsonFile(path)
    else:
        net.dumpFlatToFile(path)
        loaded = gorn.Network.CreateFromFlatFile(path)
    if params:
        blob = io.BytesIO()
        net.dumpParams(blob)
        blob.seek(0)
        loaded.loadParams(blob)
    return loaded


def ids(ops):
    """The op ids of operations."""
    return [op.op_id for op in ops]


def qtype(shape, scales, storage=gorn.IntegerType.SInt(8), axis=-1):
    """A quantized tensor type: one scale (as FP32), or one per index of `axis`."""
    scales = [float(np.float32(s)) for s in np.atleast_1d(scales)]
    return gorn.TensorType(gorn.QuantizedType(gorn.QuantizedScaleArray(scales, axis), storage), list(shape),
                           gorn.Layout())


def qparams(data, scales, storage=gorn.IntegerType.SInt(8), axis=-1):
    """A parameter block holding the integers `data`, of qtype(data.shape, scales, ...)."""
    p = gorn.Params(np.ascontiguousarray(data))
    p.setDType(qtype(data.shape, scales, storage, axis))
    return p


# ---- runtime ----------------------------------------------------------------------------


class Ref:
    """Names the runtime's host reference backend by its type key."""
    type_key = "norvik::pask::RefBackendNode"


def activations(*names, shape=(2, 3), **attrs):
    """Input, the named activation operators in a chain (attrs for the operator named by
    each key), Output: the network and its operations in order."""
    net = gorn.Network("runtime", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())])]
    for name in names:
        ops.append(getattr(gorn, name)(ops[-1][0], **attrs.get(name, {})))
    ops.append(gorn.Output(ops[-1][0]))
    for op in ops:
        net.addOp(op)
    return net, ops


# ---- images -----------------------------------------------------------------------------


def bmp_bytes(pixels, top_down=False):
    """A 24-bit BMP of 8-bit RGB pixels (H, W, 3): rows stored bottom-up, or top-down under a
    negative height."""
    h, w, _ = pixels.shape
    stride = (3 * w + 3) // 4 * 4
    rows = [pixels[y, :, ::-1].tobytes().ljust(stride, b"\0") for y in range(h)]
    data = b"".join(rows if top_down else rows[::-1])
    head = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, -h if top_down else h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return head + info + data


# ---- processes --------------------------------------------------------------------------


def run_python(code, cwd=None, timeout=None):
    """Runs `code` in a new interpreter (in `cwd`), with this folder on its path, and returns
    what it printed; a failing run fails the test with its exit status and error output."""
    import pathlib
    import subprocess
    import sys

    head = f"import sys\nsys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})\n"
    proc = subprocess.run([sys.executable, "-c", head + code], capture_output=True, text=True, cwd=cwd,
                          timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr[-3000:]}"
    return proc.stdout
