import ctypes
import pathlib

import numpy as np
import pytest

import _norvik_probe
from norvik import gorn

# The test-only libraries built next to the probe: a decoder and an image writer.
TEST_LIBS = pathlib.Path(_norvik_probe.__file__).parent
DECODER = TEST_LIBS / "libnorvik_test_decoder.so"


def fp32(*shape):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())


def network(make, *shapes):
    """Input -> make(values) -> Output; make returns the operation whose outputs are given."""
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([fp32(*s) for s in shapes])
    net.addOp(inp)
    op = make(*[inp[i] for i in range(len(shapes))])
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    return net


@pytest.fixture
def write_image(tmp_path):
    """Writes an 8-bit image (H, W, C) as png, bmp or jpg and returns its path."""
    lib = ctypes.CDLL(str(DECODER))
    lib.norvik_test_write_image.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_int, ctypes.c_char_p]

    def write(pixels, fmt, name=None):
        pixels = np.ascontiguousarray(pixels, dtype=np.uint8)
        h, w, c = pixels.shape
        path = tmp_path / (name or f"image.{fmt}")
        assert lib.norvik_test_write_image(str(path).encode(), fmt.encode(), w, h, c, pixels.tobytes())
        return str(path)

    return write
