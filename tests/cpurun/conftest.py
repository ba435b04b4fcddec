import ctypes

import numpy as np
import pytest

from cpurun_helpers import DECODER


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
