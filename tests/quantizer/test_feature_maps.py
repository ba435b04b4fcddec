"""Feature-map statistics: the quantize pass runs the network over calibration inputs."""

import math
import os

import numpy as np
import pytest

from norvik import gorn, quantizer

from helpers import bmp_bytes
from qtools import conv_net, make_options, run_pass


def act_net(name="act", shape=(1, 4), inputs=1):
    """Input(s) -> ReLU -> Tanh -> Output per input: networks every host backend computes."""
    net = gorn.Network(name, gorn.Framework.ONNX, "1")
    t = gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())
    inp = gorn.Input([t] * inputs)
    net.addOp(inp)
    outs = []
    for k in range(inputs):
        relu = gorn.Relu(inp[k])
        net.addOp(relu)
        tanh = gorn.Tanh(relu[0])
        net.addOp(tanh)
        outs.append(tanh[0])
    net.addOp(gorn.Output(outs))
    return net


def write_samples(folder, count, shape=(1, 4), seed=0, prefix="s"):
    """Feature-map files of normal draws; returns the arrays in file-name order."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.RandomState(seed)
    arrays = []
    for i in range(count):
        a = rng.standard_normal(shape).astype(np.float32)
        a.tofile(folder / f"{prefix}{i:02d}.bin")
        arrays.append(a)
    return arrays


def test_sheets_hold_every_fp32_feature_map(in_tmp):
    data = write_samples(in_tmp / "data", 4)
    net = act_net()
    result, log = run_pass(net, make_options(forward_dir="data", n=4))
    x = np.stack(data)
    expected = {0: x, 1: np.maximum(x, 0), 2: np.tanh(np.maximum(x, 0))}
    ids = [net.inputs()[0].v_id, net.ops[1][0].v_id, net.ops[2][0].v_id]
    sheet = log.getFtmpSheet()
    assert sorted(sheet) == sorted(ids)
    for v_id, values in zip(ids, expected.values()):
        info = sheet[v_id]
        absmax = float(np.abs(values).max())
        assert info.dims == [1, 4]
        assert info.true_min == [pytest.approx(float(values.min()), abs=1e-6)]
        assert info.true_max == [pytest.approx(float(values.max()), abs=1e-6)]
        assert info.max == [pytest.approx(absmax, abs=1e-6)] and info.sat == info.max
        assert info.scale == pytest.approx(absmax / 127, rel=1e-5) and info.exp == math.floor(math.log2(127 / absmax))
        assert info.zero_point == [0] and info.normratio == []
    assert log.getRawSheet() == {}


def test_inputs_are_stored_quantized_unless_named(in_tmp):
    write_samples(in_tmp / "data", 2, shape=(1, 4))
    net = act_net(inputs=2)
    (in_tmp / "list.txt").write_text("# input 0, input 1\ns00.bin s01.bin\n\n s01.bin   s00.bin\n")
    opts = dict(forward_dir="data", forward_list="list.txt", n=2)
    result = quantizer.run(net, make_options(in_tmp / "logs", no_transinput="1", **opts))
    first, second = result.inputs()
    element = first.tensorType().element_dtype
    assert element.typeKey() == "norvik::gorn::QuantizedTypeNode" and element.getStorageType().isSInt8()
    assert second.tensorType().element_dtype.isFP32()
    # The caller's network keeps FP32 inputs.
    assert net.inputs()[0].tensorType().element_dtype.isFP32()
    both = quantizer.run(net, make_options(in_tmp / "logs", no_transinput="false", **opts))
    assert [v.tensorType().element_dtype.isFP32() for v in both.inputs()] == [False, False]


def test_the_input_scale_is_that_of_its_feature_map(in_tmp):
    data = write_samples(in_tmp / "data", 3)
    net = act_net()
    result, log = run_pass(net, make_options(forward_dir="data", n=3, no_transinput="false"))
    info = log.getFtmpSheet()[net.inputs()[0].v_id]
    scale = gorn.ExpQuantizedScaleArray(result.inputs()[0].tensorType().element_dtype.getScale())
    assert scale.origin_scale == [pytest.approx(info.scale)]
    assert info.scale == pytest.approx(float(np.abs(np.stack(data)).max()) / 127, rel=1e-5)


def test_batches_of_samples(in_tmp):
    data = write_samples(in_tmp / "data", 6, shape=(1, 4))
    net = act_net(shape=(2, 4))
    _, log = run_pass(net, make_options(forward_dir="data", n=6, batch=2))
    info = log.getFtmpSheet()[net.inputs()[0].v_id]
    assert info.dims == [2, 4] and info.true_max == [pytest.approx(float(np.stack(data).max()))]
    with pytest.raises(gorn.Error, match=r"batch 3 does not match the first dimension of input 0 \(2\)"):
        run_pass(net, make_options(forward_dir="data", n=6, batch=3))


@pytest.mark.parametrize("method", [quantizer.kld, quantizer.ems])
def test_histogram_saturation_of_feature_maps(in_tmp, method):
    write_samples(in_tmp / "data", 8, shape=(1, 256))
    net = act_net(shape=(1, 256))
    _, log = run_pass(net, make_options(forward_dir="data", n=8, saturation=method, bin_num=1024))
    for info in log.getFtmpSheet().values():
        assert 0 < info.sat[0] <= info.max[0]
        assert info.scale == pytest.approx(info.sat[0] / 127, rel=1e-6)
    x = log.getFtmpSheet()[net.inputs()[0].v_id]
    assert x.sat[0] < x.max[0]  # a normal sample's rare extremes are clipped


def test_one_log_line_per_value(in_tmp):
    write_samples(in_tmp / "data", 2)
    net = act_net("lines")
    quantizer.run(net, make_options(in_tmp / "logs", forward_dir="data", n=2))
    ids = [str(op[0].v_id) for op in list(net.ops)[:3]]
    for name in ("lines_quantize.log", "lines_quantize_autotuning.log"):
        lines = (in_tmp / "logs" / "lines" / name).read_text().splitlines()
        words = [line.split(" INFO ")[1].split(" ")[:2] for line in lines]
        assert [w for w in words if w[0] != "calibration"] == [["ftmp", i] for i in ids]


def test_images_are_decoded_into_the_input(in_tmp):
    rng = np.random.RandomState(1)
    pixels = [rng.randint(0, 200, (4, 4, 3), dtype=np.uint8) for _ in range(2)]
    pixels[1][2, 3, 1] = 231
    (in_tmp / "img").mkdir()
    for i, p in enumerate(pixels):
        (in_tmp / "img" / f"{i}.ppm").write_bytes(b"P6\n4 4\n255\n" + p.tobytes())
    net = conv_net("img", size=4)
    images = dict(forward_mode=quantizer.image, forward_dir="img", n=2)
    _, log = run_pass(net, make_options(no_imgmake="false", **images))
    info = log.getFtmpSheet()[net.inputs()[0].v_id]
    assert info.dims == [1, 3, 4, 4] and info.true_max == [231.0]
    assert info.true_min == [float(min(p.min() for p in pixels))]
    # An input that no_imgmake names reads feature-map files instead.
    with pytest.raises(gorn.Error, match=r'the feature-map file ".*img/0.ppm" holds 59 bytes; a sample of input 0 has 192'):
        run_pass(net, make_options(no_imgmake="0", **images))
    (in_tmp / "img" / "1.ppm").write_bytes(b"GIF89a" + bytes(40))
    with pytest.raises(gorn.Error, match=r"input 0: .*cannot decode '.*img/1.ppm'"):
        run_pass(net, make_options(no_imgmake="false", **images))


def test_a_top_down_bmp_calibrates_as_the_same_image_in_ppm(in_tmp):
    img = np.random.RandomState(2).randint(0, 256, (4, 4, 3), dtype=np.uint8)
    stats = []
    for kind, data in [("ppm", b"P6\n4 4\n255\n" + img.tobytes()), ("bmp", bmp_bytes(img, top_down=True))]:
        (in_tmp / kind).mkdir()
        (in_tmp / kind / f"0.{kind}").write_bytes(data)
        net = conv_net("img", size=4)
        _, log = run_pass(net, make_options(no_imgmake="false", forward_mode=quantizer.image, forward_dir=kind, n=1))
        sheet = log.getFtmpSheet()
        stats.append([(sheet[k].true_min, sheet[k].true_max) for k in sorted(sheet)])
    assert stats[0] == stats[1]


@pytest.mark.parametrize("list_text, message", [
    ("s00.bin s01.bin\n", r'forward_list "list.txt", line 1: 2 file\(s\) for 1 network input\(s\)'),
    ("../s00.bin\n", r'forward_list "list.txt", line 1: "../s00.bin" is not a relative path inside forward_dir'),
    ("/etc/passwd\n", r"is not a relative path inside forward_dir"),
    ("s00.bin\n", r"n is 2, but the calibration inputs name 1 sample\(s\)"),
    ("missing.bin\ns00.bin\n", r'the feature-map file ".*data/missing.bin" cannot be opened'),
    ("short.bin\ns00.bin\n", r'the feature-map file ".*data/short.bin" holds 12 bytes; a sample of input 0 has 16'),
])
def test_bad_calibration_inputs_are_refused(in_tmp, list_text, message):
    write_samples(in_tmp / "data", 2)
    np.zeros(3, np.float32).tofile(in_tmp / "data" / "short.bin")
    (in_tmp / "list.txt").write_text(list_text)
    with pytest.raises(gorn.Error, match=message):
        quantizer.run(act_net(), make_options(in_tmp / "logs", forward_dir="data", forward_list="list.txt", n=2))


def test_missing_list_and_directory_are_refused(in_tmp):
    with pytest.raises(gorn.Error, match=r'forward_list "nolist.txt"'):
        quantizer.run(act_net(), make_options(forward_dir="data", forward_list="nolist.txt"))
    with pytest.raises(gorn.Error, match=r'forward_dir "nodir" cannot be read'):
        quantizer.run(act_net(), make_options(forward_dir="nodir"))
    write_samples(in_tmp / "data", 2)
    with pytest.raises(gorn.Error, match="the files of forward_dir are the samples of a network with one input"):
        quantizer.run(act_net(inputs=2), make_options(forward_dir="data"))


def test_operators_the_host_cannot_compute_are_refused(in_tmp):
    np.zeros(4, np.float16).tofile(in_tmp / "half.bin")
    net = gorn.Network("half", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP16(), [1, 4], gorn.Layout()))
    net.addOp(inp)
    relu = gorn.Relu(inp[0])
    net.addOp(relu)
    net.addOp(gorn.Output(relu[0]))
    with pytest.raises(gorn.Error, match="running the network over the calibration inputs: .*ReLUNode"):
        quantizer.run(net, make_options(forward_dir=str(in_tmp), forward_list="", n=1))
