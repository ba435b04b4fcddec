"""The tensor helpers of module cpurun: images, feature-map files, casts and decoders."""

import pathlib
import struct
import zlib

import numpy as np
import pytest

from helpers import bmp_bytes, docs
from norvik import cpurun, gorn, pask
from cpurun_helpers import DECODER, fp32, network

RNG = np.random.default_rng(11)


def pixels(h=6, w=5, c=3):
    return RNG.integers(0, 256, (h, w, c), dtype=np.uint8)


def value(dtype, shape, layout=None):
    return gorn.Value("v", gorn.TensorType(dtype, list(shape), layout or gorn.Layout()), gorn.HostMem.Init())


def pnm(path, img):
    h, w, c = img.shape
    path.write_bytes(f"P{6 if c == 3 else 5}\n{w} {h}\n255\n".encode() + img.tobytes())
    return str(path)


# ---- images ------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["png", "bmp", "pnm"])
def test_lossless_images_keep_their_pixels(fmt, write_image, tmp_path):
    img = pixels()
    path = pnm(tmp_path / "a.ppm", img) if fmt == "pnm" else write_image(img, fmt)
    t = cpurun.Image2Tensor(path, 6, 5)
    a = np.asarray(t)
    assert a.shape == (1, 3, 6, 5) and a.dtype == np.float32
    np.testing.assert_array_equal(a[0], img.transpose(2, 0, 1).astype(np.float32))


@pytest.mark.parametrize("top_down", [False, True], ids=["bottom-up", "top-down"])
def test_bmp_rows_in_either_order_keep_their_pixels(tmp_path, top_down):
    img = pixels(4, 5)
    path = tmp_path / "t.bmp"
    path.write_bytes(bmp_bytes(img, top_down))
    np.testing.assert_array_equal(np.asarray(cpurun.Image2Tensor(str(path), 4, 5))[0], img.transpose(2, 0, 1))


def test_jpeg_decodes_and_resizes(write_image):
    img = np.full((16, 24, 3), (200, 100, 50), np.uint8)
    t = cpurun.Image2Tensor(img_path=write_image(img, "jpg"), height=224, width=224)
    a = np.asarray(t)
    assert a.shape == (1, 3, 224, 224)
    np.testing.assert_allclose(a[0, :, 100, 100], [200, 100, 50], atol=3)


def test_bilinear_resize_matches_half_pixel_interpolation(write_image):
    img = np.zeros((2, 2, 3), np.uint8)
    img[:, 1] = 255
    a = np.asarray(cpurun.Image2Tensor(write_image(img, "png"), 1, 4))
    np.testing.assert_allclose(a[0, 0, 0], [0, 63.75, 191.25, 255])


def test_value_form_orders_channels_and_converts(write_image):
    img = pixels(4, 3)
    path = write_image(img, "png")
    bgr = cpurun.Image2Tensor(path, value(gorn.FloatType.FP32(), (1, 3, 4, 3)), True)
    np.testing.assert_array_equal(np.asarray(bgr)[0], img[:, :, ::-1].transpose(2, 0, 1))
    nhwc = cpurun.Image2Tensor(path, value(gorn.IntegerType.UInt8(), (1, 4, 3, 3), gorn.Layout.NHWC()), False)
    np.testing.assert_array_equal(np.asarray(nhwc)[0], img)
    grey = np.asarray(cpurun.Image2Tensor(path, value(gorn.FloatType.FP32(), (1, 1, 4, 3)), False))
    assert grey.shape == (1, 1, 4, 3)
    scale = gorn.QuantizedScaleArray([2.0])
    q = gorn.QuantizedType(scale, [-128], gorn.IntegerType.SInt8(), gorn.FloatType.FP32())
    quant = np.asarray(cpurun.Image2Tensor(path, value(q, (1, 3, 4, 3)), False))
    np.testing.assert_array_equal(quant[0], np.round(img.transpose(2, 0, 1) / 2.0 - 128).clip(-128, 127))


# Declared sizes: no pixels, and numbers past what the PNM header reader holds.
ZERO_WIDTH_BMP = (b"BM" + (198).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little") + (40).to_bytes(4, "little")
                  + (0).to_bytes(4, "little") + (4).to_bytes(4, "little") + b"\x01\x00\x18\x00" + bytes(168))


@pytest.mark.parametrize("content", [b"", b"GIF89a" + bytes(40), b"\x89PNG\r\n\x1a\n" + bytes(30),
                                     b"BM" + bytes(100), b"P6\n100000 100000\n255\n", b"P6\n0 4\n255\n" + bytes(12),
                                     b"P6\n2147483648 7\n255\n" + bytes(64), b"P5 4 99999999999999999999 255\n" + bytes(64),
                                     ZERO_WIDTH_BMP],
                         ids=["empty", "gif", "png", "bmp", "huge pnm", "no pixels pnm", "int overflow pnm",
                              "long number pnm", "no pixels bmp"])
def test_bad_images_are_refused(content, tmp_path):
    path = tmp_path / "bad.img"
    path.write_bytes(content)
    with pytest.raises(gorn.Error, match="Image2Tensor: cannot decode"):
        cpurun.Image2Tensor(str(path), 8, 8)


def zero_png(path, width, height):
    """A valid all-black 1-bit greyscale PNG: a few hundred KiB for any size."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    pack = zlib.compressobj(9)
    row = bytes(1 + (width + 7) // 8)
    idat = b"".join(pack.compress(row) for _ in range(height)) + pack.flush()
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    return str(path)


@pytest.mark.parametrize("width, height", [(16384, 16384), (8193, 8192)])
def test_images_declaring_too_many_pixels_are_refused_before_decoding(tmp_path, width, height):
    path = zero_png(tmp_path / "bomb.png", width, height)
    assert pathlib.Path(path).stat().st_size < 1 << 20
    message = (f"Image2Tensor: cannot decode '{path}': it declares {width}x{height} pixels, more than the 67108864 "
               "an image may have")
    with pytest.raises(gorn.Error) as err:
        cpurun.Image2Tensor(path, 8, 8)
    assert str(err.value) == message
    # The same builder makes images that decode: the refusal is for the size alone.
    assert np.asarray(cpurun.Image2Tensor(zero_png(tmp_path / "small.png", 64, 32), 2, 2)).max() == 0


def test_truncated_and_corrupt_images_never_crash(write_image, tmp_path):
    data = pathlib.Path(write_image(pixels(32, 32), "jpg")).read_bytes()
    for i, cut in enumerate([data[: len(data) // 2], data[:200], bytes(b ^ 0x5A if k % 7 == 0 else b for k, b in enumerate(data))]):
        path = tmp_path / f"cut{i}.jpg"
        path.write_bytes(cut)
        try:
            t = cpurun.Image2Tensor(str(path), 8, 8)
            assert np.asarray(t).shape == (1, 3, 8, 8)
        except gorn.Error as err:
            assert "cannot decode" in str(err)


def test_image_argument_errors(tmp_path, write_image):
    path = write_image(pixels(), "png")
    with pytest.raises(gorn.Error, match="cannot open"):
        cpurun.Image2Tensor(str(tmp_path / "missing.png"), 8, 8)
    with pytest.raises(gorn.Error, match="at least 1"):
        cpurun.Image2Tensor(path, 0, 8)
    with pytest.raises(TypeError):
        cpurun.Image2Tensor(path, value(gorn.FloatType.FP32(), (1, 3, 2, 2)))
    with pytest.raises(TypeError):
        cpurun.Image2Tensor(path, 2**31, 8)
    with pytest.raises(TypeError):
        cpurun.Image2Tensor(path, None, True)
    with pytest.raises(gorn.Error, match="channels"):
        cpurun.Image2Tensor(path, value(gorn.FloatType.FP32(), (1, 2, 2, 2)), False)


def test_non_ascii_path(write_image):
    path = write_image(pixels(), "png", name="图片.png")
    assert np.asarray(cpurun.Image2Tensor(path, 2, 2)).shape == (1, 3, 2, 2)


# ---- feature maps, casts, decoders ---------------------------------------------------


def test_ftmp_reads_exactly_the_value_bytes(tmp_path):
    a = RNG.normal(size=(2, 3)).astype(np.float32)
    path = tmp_path / "x.ftmp"
    path.write_bytes(a.tobytes())
    np.testing.assert_array_equal(np.asarray(cpurun.Ftmp2Tensor(str(path), value(gorn.FloatType.FP32(), a.shape))), a)
    path.write_bytes(a.tobytes() + b"!")
    with pytest.raises(gorn.Error, match="holds 25 bytes; the value's type needs 24"):
        cpurun.Ftmp2Tensor(ftmp_path=str(path), value=value(gorn.FloatType.FP32(), a.shape))


def test_cast_through_scale_and_zero_point():
    x = np.float32([[-300, -1.26, 0, 1.24, 2.5, 300]])
    q = gorn.TensorType(gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), [3], gorn.IntegerType.SInt8(),
                                           gorn.FloatType.FP32()), [1, 6], gorn.Layout())
    backend = cpurun.Cpurun.Init()
    out = np.asarray(cpurun.Cast(pask.Tensor(x), fp32(1, 6), q, backend))
    np.testing.assert_array_equal(out, [[-128, 0, 3, 5, 8, 127]])
    back = np.asarray(cpurun.Cast(pask.Tensor(out), q, fp32(1, 6), backend))
    np.testing.assert_array_equal(back, (out.astype(np.float32) - 3) * 0.5)
    backend.setFakeQf(True)
    fake = cpurun.Cast(pask.Tensor(x), fp32(1, 6), q, backend)
    np.testing.assert_allclose(np.asarray(fake), x / 0.5 + 3)
    assert fake.dtype().element_dtype.getStorageType().isFP32()


@pytest.mark.parametrize("scale, zero", [(0.5, 0), (0.037, -5)])
def test_quantizing_many_values_rounds_half_to_even_and_saturates(scale, zero):
    rng = np.random.default_rng(1)
    x = np.concatenate([rng.uniform(-6, 6, 30), (np.arange(-8, 9) + 0.5) * scale,
                        [np.nan, np.inf, -np.inf, 1e30, -0.0]]).astype(np.float32).reshape(1, -1)
    q = gorn.TensorType(gorn.QuantizedType(gorn.QuantizedScaleArray([scale]), [zero], gorn.IntegerType.SInt8(),
                                           gorn.FloatType.FP32()), list(x.shape), gorn.Layout())
    out = np.asarray(cpurun.Cast(pask.Tensor(x), fp32(*x.shape), q, cpurun.Cpurun.Init()))
    want = np.clip(np.rint(x.astype(np.float64) / np.float64(np.float32(scale)) + zero), -128, 127)
    np.testing.assert_array_equal(out, np.nan_to_num(want, nan=0).astype(np.int8))


def test_cast_takes_only_a_cpurun_backend():
    x = pask.Tensor(np.float32([1, 2]))
    backend = pask.Backend.Create(cpurun.Cpurun, network(gorn.Relu, (2,)), pask.HostDevice.Default())
    with pytest.raises(TypeError):
        cpurun.Cast(x, fp32(2), fp32(2), backend)
    assert np.asarray(cpurun.Cast(x, fp32(2), fp32(2), cpurun.Cpurun(backend))).tolist() == [1, 2]
    with pytest.raises(gorn.Error, match="needs 12"):
        cpurun.Cast(x, fp32(3), fp32(3), cpurun.Cpurun.Init())


def test_decoder_fills_one_tensor_per_type(tmp_path):
    a, b = np.arange(6, dtype=np.float32), np.arange(4, dtype=np.int32)
    data = tmp_path / "data.bin"
    data.write_bytes(a.tobytes() + b.tobytes())
    types = (fp32(2, 3), gorn.TensorType(gorn.IntegerType.SInt32(), [4], gorn.Layout()))
    out = cpurun.DecodeWithDecoder(str(DECODER), str(data), types)
    assert isinstance(out, list) and len(out) == 2
    np.testing.assert_array_equal(np.asarray(out[0]), a.reshape(2, 3))
    np.testing.assert_array_equal(np.asarray(out[1]), b)
    data.write_bytes(b"")
    assert cpurun.DecodeWithDecoder(dll_path=str(DECODER), file_path=str(data), data_type=[]) == []


def test_decoder_failures(tmp_path):
    data = tmp_path / "data.bin"
    data.write_bytes(b"123")
    with pytest.raises(gorn.Error, match="the file holds 3 bytes, the tensors need 24"):
        cpurun.DecodeWithDecoder(str(DECODER), str(data), [fp32(2, 3)])
    with pytest.raises(gorn.Error, match="is not a file"):
        cpurun.DecodeWithDecoder(str(tmp_path / "none.so"), str(data), [])
    # A bare library name is never looked up on the loader's search paths.
    with pytest.raises(gorn.Error, match="is not a file"):
        cpurun.DecodeWithDecoder("libc.so.6", str(data), [])
    # A library without the entry (one without side effects when loaded).
    tarnix = pathlib.Path(cpurun.__file__).parent / "libnorvik_tarnix.so"
    with pytest.raises(gorn.Error, match="no entry norvik_decode"):
        cpurun.DecodeWithDecoder(str(tarnix), str(data), [])
    with pytest.raises(gorn.Error, match="cannot load"):
        cpurun.DecodeWithDecoder(str(data), str(data), [])
    for bad in ("ab", [None], [1], None):
        with pytest.raises(TypeError):
            cpurun.DecodeWithDecoder(str(DECODER), str(data), bad)


def test_docstrings():
    assert docs(cpurun.Image2Tensor)[0].startswith("将img_path上的图片初始化为一个NorvikTensor")
    assert len(docs(cpurun.Image2Tensor)) == 2
    assert docs(cpurun.DecodeWithDecoder)[0].endswith(":return:            转自数据文件的Tensors\t\t\t\n\t\t\t")
