"""The quantize pass plug-in, run through the pass registry with a context of its own."""

import math
import pathlib
import re

import numpy as np
import pytest

from norvik import gorn, quantizer

from helpers import run_python
from qtools import NAMES, conv_net, make_options, params_of, run_pass

def scales_of(params):
    """The scales of a quantized block, its exponent-form array and the array's axis."""
    scale = gorn.ExpQuantizedScaleArray(params.tensorType().element_dtype.getScale())
    axis = int(re.search(r"axis=(-?\d+)", str(scale)).group(1))
    return np.asarray(scale.origin_scale, dtype=np.float32), scale, axis


def dequantized(params):
    """The values a quantized block stands for, with its scales along their axis."""
    data = np.asarray(params).astype(np.float64)
    scales, _, axis = scales_of(params)
    if scales.size == 1:
        return data * scales[0]
    shape = [1] * data.ndim
    shape[axis] = -1
    return data * scales.reshape(shape)


@pytest.mark.parametrize("name", NAMES)
def test_the_three_families_are_registered(in_tmp, name):
    p = gorn.Pass.Create(name)
    assert str(p.pass_info.name) == name and p.pass_info.opt_level == 0
    net = conv_net()
    result, logger = run_pass(net, make_options(), name)
    assert set(logger.getRawSheet()) == {v.v_id for v in params_of(net).values()}


def test_the_pass_fills_the_raw_sheet_per_tensor(in_tmp):
    net = conv_net()
    w = np.asarray(params_of(net)["w"]).copy()
    result, logger = run_pass(net, make_options())
    sheet = logger.getRawSheet()
    info = sheet[params_of(net)["w"].v_id]
    assert info.dims == [4, 3, 3, 3]
    absmax = float(np.abs(w).max())
    assert info.max == [pytest.approx(absmax)] and info.sat == info.max
    assert info.scale == [pytest.approx(absmax / 127, rel=1e-6)]
    assert info.exp == [math.floor(math.log2(127 / absmax))]
    qw = params_of(result)["w"]
    scales, arr, axis = scales_of(qw)
    assert axis == -1 and scales.tolist() == pytest.approx(info.scale)
    # The exponent form: m * 2^-exp with m on 15 bits.
    m, e = arr.m[0], arr.exp[0]
    assert 2**14 < m <= 2**15 and m * 2.0**-e == pytest.approx(info.scale[0], rel=2**-14)
    assert np.abs(dequantized(qw) - w).max() <= info.scale[0] / 2 + 1e-7
    assert qw.tensorType().element_dtype.getStorageType().isSInt8()


@pytest.mark.parametrize("axis, channels", [(0, 4), (1, 3), (-1, 3), (-4, 4), (2, 3)])
def test_per_channel_statistics_follow_the_axis(in_tmp, axis, channels):
    net = conv_net()
    w = np.asarray(params_of(net)["w"]).copy()
    result, logger = run_pass(net, make_options(per=quantizer.channel, axis=axis))
    info = logger.getRawSheet()[params_of(net)["w"].v_id]
    moved = np.moveaxis(np.abs(w), axis, 0).reshape(w.shape[axis], -1)
    assert len(info.max) == channels
    assert info.max == pytest.approx(moved.max(axis=1).tolist())
    qw = params_of(result)["w"]
    assert scales_of(qw)[2] == axis % 4
    assert np.abs(dequantized(qw) - w).max() <= max(info.scale) / 2 + 1e-7
    # A bias has one entry, and one scale, per element.
    b = logger.getRawSheet()[params_of(net)["b"].v_id]
    assert len(b.scale) == 4 and np.abs(np.asarray(params_of(result)["b"])).tolist() == [127] * 4


def test_an_axis_outside_the_block_is_refused(in_tmp):
    with pytest.raises(gorn.Error, match=r"parameter block w .* axis 4 is outside its 4 dimensions"):
        run_pass(conv_net(), make_options(per=quantizer.channel, axis=4))


def outlier_net(out_channels):
    """Weights of a narrow normal distribution with one outlier eighty deviations out."""
    w = np.random.RandomState(3).standard_normal((out_channels, 64, 3, 3)).astype(np.float32) * 0.05
    w[0, 0, 0, 0] = 4.0
    return conv_net(weights=w, channels=64), w


def step_mse(w, sat):
    s = sat / 127
    return float(np.mean((np.clip(np.rint(w / s), -127, 127) * s - w) ** 2))


@pytest.mark.parametrize("out_channels, low, high", [(16, 3.0, 3.6), (512, 1.7, 2.0)])
def test_kld_clips_a_lone_outlier_no_further_than_rounding_costs(in_tmp, out_channels, low, high):
    # The divergence alone would cut the outlier to a tenth of its value; kld takes only
    # thresholds whose clipping error (4 - t)^2 stays within the rounding error inside,
    # n t^2 / (12 * 127^2), so it clips less among fewer values.
    net, w = outlier_net(out_channels)
    _, log = run_pass(net, make_options(saturation=quantizer.kld, bin_num=2048))
    info = log.getRawSheet()[params_of(net)["w"].v_id]
    sat = info.sat[0]
    assert info.max == [pytest.approx(4.0)] and low < sat < high
    assert (4.0 - sat) ** 2 <= 1.05 * (w.size - 1) * (sat / 127) ** 2 / 12


def test_ems_clips_when_that_lowers_the_squared_error(in_tmp):
    # Among few values the outlier's clipping error outweighs finer steps; among many,
    # finer steps win: the threshold balances n t^2 / (12 * 127^2) against (4 - t)^2.
    for out_channels, low, high in [(16, 3.6, 4.0), (512, 1.4, 1.8)]:
        net, w = outlier_net(out_channels)
        _, log = run_pass(net, make_options(saturation=quantizer.ems, bin_num=2048))
        sat = log.getRawSheet()[params_of(net)["w"].v_id].sat[0]
        assert low < sat < high
        assert step_mse(w, sat) <= step_mse(w, 4.0)


@pytest.mark.parametrize("method", [quantizer.kld, quantizer.ems])
def test_histogram_methods_keep_a_uniform_range(in_tmp, method):
    w = np.linspace(-1, 1, 4 * 3 * 9, dtype=np.float32).reshape(4, 3, 3, 3)
    _, log = run_pass(conv_net(weights=w), make_options(saturation=method, bin_num=512))
    info = min(log.getRawSheet().values(), key=lambda r: len(r.dims) == 1)  # the weights, not the bias
    assert 0.9 <= info.sat[0] / info.max[0] <= 1.0


@pytest.mark.parametrize("method", [quantizer.kld, quantizer.ems])
def test_exact_zeros_take_no_part_in_the_search(in_tmp, method):
    # Zeros are stored exactly at any scale: a block padded with them (as a ReLU's output is)
    # gets the threshold of its non-zero values alone.
    _, w = outlier_net(16)
    padded = w.copy()
    padded[8:] = 0
    sats = []
    for weights in (w[:8], padded):
        net = conv_net(weights=weights, channels=64)
        _, log = run_pass(net, make_options(saturation=method, bin_num=2048))
        sats.append(log.getRawSheet()[params_of(net)["w"].v_id].sat[0])
    assert sats[0] == sats[1]


def test_kld_keeps_the_maximum_of_fewer_values_than_levels(in_tmp):
    # 27 values a channel make no distribution to compare over 128 levels.
    net = conv_net("few")
    _, log = run_pass(net, make_options(in_tmp / "logs", per=quantizer.channel, saturation=quantizer.kld, debug=True))
    info = log.getRawSheet()[params_of(net)["w"].v_id]
    assert info.sat == info.max
    tuning = (in_tmp / "logs/few/few_quantize_autotuning.log").read_text()
    assert "channel 0: kld: 27 non-zero values are fewer than 128 levels, sat = max" in tuning


@pytest.mark.parametrize("bits, dtype", [(16, np.int16), (32, np.int32)])
def test_wider_storage_types(in_tmp, bits, dtype):
    net = conv_net()
    w = np.asarray(params_of(net)["w"]).copy()
    result, log = run_pass(net, make_options(qdtype=gorn.IntegerType.SInt(bits)))
    qw = params_of(result)["w"]
    assert np.asarray(qw).dtype == dtype
    qmax = 2 ** (bits - 1) - 1
    assert np.abs(np.asarray(qw)).max() == qmax
    absmax = float(np.abs(w).max())
    assert np.abs(dequantized(qw) - w).max() <= absmax / qmax + absmax * 2**-23  # steps, or float32 rounding


def test_all_zero_blocks_get_scale_one(in_tmp):
    net = conv_net(weights=np.zeros((4, 3, 3, 3), np.float32))
    result, log = run_pass(net, make_options(per=quantizer.channel, saturation=quantizer.kld))
    info = log.getRawSheet()[params_of(net)["w"].v_id]
    assert info.sat == [0.0] * 4 and info.scale == [1.0] * 4 and info.exp == [0] * 4
    assert not np.asarray(params_of(result)["w"]).any()


def test_only_float_input_blocks_are_quantized(in_tmp):
    net = conv_net(bias=False)
    w = params_of(net)["w"]
    bias = gorn.Params(np.arange(4, dtype=np.int32))
    bias.setName("ib")
    conv = gorn.Conv2d(net.ops[0][0], w, bias, 1, 1, 1)
    net.insertOp(2, conv)
    # Parameter blocks held as attributes (a PReLU slope) are not operation inputs.
    slope = gorn.Params(np.full((1, 4, 1, 1), 0.25, dtype=np.float32))
    prelu = gorn.PReLU(conv[0], slope)
    net.insertOp(3, prelu)
    result, log = run_pass(net, make_options())
    assert list(log.getRawSheet()) == [w.v_id]
    assert np.asarray(params_of(result)["ib"]).tolist() == [0, 1, 2, 3]
    kept = [p for op in result.ops for p in op.paramsAttrs()]
    assert [np.asarray(p).dtype for p in kept] == [np.float32]


def test_non_finite_weights_are_refused(in_tmp):
    w = np.ones((4, 3, 3, 3), np.float32)
    w[1, 2, 0, 0] = np.nan
    with pytest.raises(gorn.Error, match=r"parameter block w \(value \d+\): element 45 is not finite"):
        run_pass(conv_net(weights=w), make_options())


@pytest.mark.parametrize("change, message", [
    ({"bin_num": 0}, "bin_num 0 is below 1"),
    ({"bin_num": 2**31 - 1}, "bin_num 2147483647 is above 131072, the most bins a histogram has"),
    ({"bin_num": 2**26, "saturation": quantizer.kld}, "bin_num 67108864 is above 131072"),
    ({"batch": 0}, "batch 0 is below 1"),
    ({"n": -3}, "n -3 is below 1"),
    ({"n": 3, "batch": 2}, "n 3 is not a multiple of batch 2"),
    ({"qdtype": gorn.ScalarType(gorn.ObjectRef())}, "the options' qdtype is an undefined handle"),
    ({"qdtype": gorn.FloatType.FP16()}, "qdtype norvik::gorn::FloatTypeNode is not supported"),
    ({"qdtype": gorn.IntegerType.UInt(8)}, "qdtype norvik::gorn::IntegerTypeNode is not supported"),
    ({"qdtype": gorn.IntegerType.SInt(4)}, "qdtype norvik::gorn::IntegerTypeNode is not supported"),
    ({"mix_precision": "x.csv"}, "mixed precision"),
    ({"variance_strategy": True}, "mixed precision"),
    ({"ftmp_csv": "f.csv"}, "ftmp_csv is not supported"),
    ({"raw_csv": "r.csv"}, "raw_csv is not supported"),
    ({"decode_dll": "d.so"}, "decode_dll is not supported"),
    ({"input_norm": "x"}, "input_norm is not supported"),
    ({"smooth_alpha": 0.5}, "smooth_alpha is not supported"),
    ({"before_relu": True}, "before_relu is not supported"),
    ({"normalize": True}, "normalize is not supported"),
    ({"precheck": True}, "precheck is not supported"),
    ({"asymmetric": True}, "asymmetric quantisation is not supported"),
])
def test_options_the_pass_cannot_honour_are_refused(in_tmp, change, message):
    with pytest.raises(gorn.Error, match=f"^norvik.selo.QuantizePass: {message}"):
        run_pass(conv_net(), make_options(**change))


@pytest.mark.parametrize("name, value, message", [
    ("per", 7, "per 7 is neither tensor \\(0\\) nor channel \\(1\\)"),
    ("saturation", 99, "saturation 99 is not null \\(0\\), kld \\(1\\) or ems \\(2\\)"),
    ("forward_mode", 5, "forward_mode 5 is neither ftmp \\(0\\) nor image \\(1\\)"),
])
def test_enumeration_values_outside_their_members_are_refused(in_tmp, name, value, message):
    # The enumerations are made from any int; the pass refuses what is not a member.
    enum = {"per": quantizer.Per, "saturation": quantizer.Saturation, "forward_mode": quantizer.ForwardMode}[name]
    opts = make_options(**{name: enum(value)})
    with pytest.raises(gorn.Error, match=f"^norvik.selo.QuantizePass: {message}$"):
        run_pass(conv_net(), opts)


def test_the_most_bins_are_taken(in_tmp):
    result, log = run_pass(conv_net(), make_options(saturation=quantizer.kld, per=quantizer.channel, bin_num=131072))
    assert np.asarray(params_of(result)["w"]).dtype == np.int8


def test_the_context_must_carry_options_and_logger(in_tmp):
    net, opts = conv_net(), make_options()
    logger = quantizer.QuantizerLogger(net, opts)
    p = gorn.Pass.Create(NAMES[1])
    cases = [
        ({}, 'has no "norvik.quantize.options"'),
        ({"norvik.quantize.options": opts}, 'has no "norvik.quantize.logger"'),
        ({"norvik.quantize.options": logger, "norvik.quantize.logger": logger},
         '"norvik.quantize.options" of the pass context is a norvik::qt::QuantizerLoggerNode'),
        ({"norvik.quantize.options": quantizer.QuantizerOptions(), "norvik.quantize.logger": logger},
         'has no "norvik.quantize.options"'),
    ]
    for config, message in cases:
        with pytest.raises(gorn.Error, match=f"^norvik.kavra.QuantizePass: .*{message}"):
            p(net, gorn.PassContext(100, config=config))


def test_a_log_cut_short_fails_the_pass(in_tmp):
    # The logs are cut at a file-size limit (the signal ignored, a write then fails), by the
    # pass called as it is and by name from the adapter, which runs it in the current context.
    out = run_python(f"""
import os, resource, signal, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
os.chdir({str(in_tmp)!r})
from norvik import adapt, gorn, quantizer
from qtools import NAMES, conv_net, make_options, normalised
net, opts = conv_net(), normalised(make_options())
adapter = adapt.AdapterOptions()
adapter.no_integral = True
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for call in (lambda ctx: gorn.Pass.Create(NAMES[1])(net, ctx), lambda ctx: adapt.excutePass(net, [NAMES[1]], adapter, 0, 0)):
    ctx = gorn.PassContext(100, config={{"norvik.quantize.options": opts,
                                        "norvik.quantize.logger": quantizer.QuantizerLogger(net, opts)}})
    try:
        with ctx:
            call(ctx)
        print("passed")
    except gorn.Error as err:
        print(err)
""")
    assert re.fullmatch(r'(norvik.kavra.QuantizePass: writing the log ".*logs/small/small_quantize.log" failed: '
                        r"File too large\n){2}", out), out


@pytest.mark.parametrize("given_by", ["setId", "a file"])
def test_an_id_at_the_top_elsewhere_leaves_ids_that_fit_the_sheets(in_tmp, given_by):
    # Another network holds an id near the top of the range: the forms a shared block takes
    # still get new ids that fit the 32-bit keys of the statistics sheets.
    out = run_python(f"""
import json, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import numpy as np
from norvik import gorn, quantizer
from helpers import chain
from qtools import make_options
top = 2**31 - 2
other = chain(1)
if {given_by!r} == "setId":
    other[1][0].setId(top)
else:
    other.dumpJsonToFile("other.json")
    doc = json.load(open("other.json"))
    (body,) = [e["value"] for e in doc["entries"] if e.get("value", {{}}).get("v_id") == other[1][0].v_id]
    body["v_id"] = top
    json.dump(doc, open("other.json", "w"))
    other = gorn.Network.CreateFromJsonFile("other.json")
net = gorn.Network("shared", gorn.Framework.ONNX, "1")
net.addOp(gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 4, 6, 6], gorn.Layout())))
w = gorn.Params(np.random.RandomState(0).standard_normal((4, 4, 3, 3)).astype(np.float32))
for _ in range(2):
    net.addOp(gorn.Conv2d(net[len(net.ops) - 1][0], w, None, 1, 1, 1))
net.addOp(gorn.Output(net[2][0]))
q = quantizer.run(net, make_options())
made = [v.v_id for op in q.ops for v in list(op.inputs) + list(op.outputs)]
print(other.containsValueById(top), max(made) < 2**30)
""")
    assert out.split() == ["True", "True"]


def test_inputs_to_store_quantized_need_feature_map_statistics(in_tmp):
    opts = make_options(no_transinput="false")
    with pytest.raises(gorn.Error, match="input 0 is to be stored as qdtype, but no feature-map statistics"):
        quantizer.run(conv_net(), opts)


def test_an_input_index_past_the_inputs_is_refused(in_tmp):
    with pytest.raises(gorn.Error, match="no_imgmake names input 1, but the network has 1 input"):
        quantizer.run(conv_net(), make_options(no_imgmake="0,1"))


def test_sheets_describe_the_last_run_only(in_tmp):
    net, opts = conv_net(), make_options()
    logger = quantizer.QuantizerLogger(net, opts)
    run_pass(net, opts, logger=logger)
    other = conv_net(bias=False)
    run_pass(other, opts, logger=logger)
    assert list(logger.getRawSheet()) == [params_of(other)["w"].v_id]


def test_log_lines_name_each_block(in_tmp):
    net = conv_net("lines")
    run_pass(net, make_options(in_tmp / "logs", per=quantizer.channel, saturation=quantizer.ems, debug=True))
    main = (in_tmp / "logs/lines/lines_quantize.log").read_text().splitlines()
    tuning = (in_tmp / "logs/lines/lines_quantize_autotuning.log").read_text().splitlines()
    ids = [params_of(net)[n].v_id for n in ("w", "b")]
    assert [line.split(" INFO ")[1].split(" ")[:3] for line in main] == [["raw", str(i), f'"{n}"'] for i, n in zip(ids, "wb")]
    assert "qdtype=SInt8 per=channel" in main[0] and "dims=[4,3,3,3]" in main[0]
    assert "ems per channel (4 channels, 4096 bins)" in tuning[0] and "; channel 3: ems: threshold" in tuning[0]
