import contextlib
import os

import numpy as np
import pytest

import _norvik_probe as probe
from norvik import gorn, quantizer

from helpers import doc, signatures
from qtools import conv_net, make_options, params_of

INDEX_MESSAGE = "no_transinput/no_imagemake only support true,false,or ifm indexs"


def layout(opts):
    return probe.quantizer_options_layout(opts)


def test_run_signature_and_doc():
    assert doc(quantizer.run) == "根据量化配置进行量化"
    assert signatures(quantizer.run) == [
        "run(arg0: norvik.gorn.Network, arg1: norvik.quantizer.QuantizerOptions) -> norvik.gorn.Network"]


def test_run_returns_a_new_network_with_8_bit_parameters(in_tmp):
    net = conv_net("small")
    weights = np.asarray(params_of(net)["w"]).copy()
    result = quantizer.run(net, make_options(in_tmp / "logs"))
    assert type(result) is gorn.Network and result is not net and not result.same_as(net)
    assert result.name == "small"
    quantized = params_of(result)
    assert {n: np.asarray(p).dtype for n, p in quantized.items()} == {"w": np.int8, "b": np.int8}
    scale = float(np.abs(weights).max()) / 127
    assert np.array_equal(np.asarray(quantized["w"]), np.clip(np.rint(weights / np.float32(scale)), -127, 127))
    # The caller's network keeps its FP32 parameters.
    assert np.array_equal(np.asarray(params_of(net)["w"]), weights)
    logs = in_tmp / "logs" / "small"
    for name in ("small_quantize.log", "small_quantize_autotuning.log"):
        lines = (logs / name).read_text().splitlines()
        assert len(lines) == 2  # one line per parameter block


def test_run_takes_positional_arguments_only(in_tmp):
    net, opts = conv_net(), make_options()
    for call in [lambda: quantizer.run(network=net, options=opts), lambda: quantizer.run(net, options=opts),
                 lambda: quantizer.run(None, opts), lambda: quantizer.run(net, None), lambda: quantizer.run(net)]:
        with pytest.raises(TypeError):
            call()
    assert os.listdir(in_tmp) == []


def test_run_with_undefined_handles_raises(in_tmp):
    with pytest.raises(gorn.Error, match="undefined handle"):
        quantizer.run(conv_net(), quantizer.QuantizerOptions())
    with pytest.raises(gorn.Error, match="undefined handle"):
        quantizer.run(gorn.Network(), make_options())
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("text, all_, indexes", [
    ("true", True, []),
    ("false", False, []),
    ("0,2", False, [0, 2]),
    ("3,", False, [3]),
    ("2147483647", False, [2147483647]),
    ("12abc,7", False, [12, 7]),
    ("1,1,0", False, [1, 1, 0]),
])
def test_input_lists_are_normalised(in_tmp, text, all_, indexes):
    opts = make_options(no_transinput=text, no_imgmake=text)
    with contextlib.suppress(gorn.Error):  # indexes that name no input are refused by the pass
        quantizer.run(conv_net(), opts)
    raw = layout(opts)
    assert (raw["no_transinput_all"], raw["no_transinput_indexes"]) == (all_, indexes)
    assert (raw["no_imgmake_all"], raw["no_imgmake_indexes"]) == (all_, indexes)
    assert opts.no_transinput == text  # the text itself is kept


def test_an_index_list_names_the_inputs_left_as_they_are(in_tmp):
    opts = make_options(no_transinput="0")
    result = quantizer.run(conv_net(), opts)
    assert layout(opts)["no_transinput_indexes"] == [0] and not layout(opts)["no_transinput_all"]
    assert result.inputs()[0].tensorType().element_dtype.isFP32()


@pytest.mark.parametrize("text", ["", "TRUE", "1,,2", ",1", "-1", " 1", "x", "true,1"])
def test_bad_index_lists_fail_before_touching_the_disk(in_tmp, text):
    with pytest.raises(gorn.Error) as err:
        quantizer.run(conv_net(), make_options(in_tmp / "logs", no_transinput=text))
    assert str(err.value) == INDEX_MESSAGE
    assert probe.last_check_code() == 1 and probe.last_check_site() == ("python/py_module", 30)
    assert os.listdir(in_tmp) == []


@pytest.mark.parametrize("option, text", [
    ("no_transinput", "99999999999999999999"), ("no_imgmake", str(2**32)), ("no_imgmake", "0,2147483648x"),
])
def test_an_index_beyond_32_bits_is_an_index_error(in_tmp, option, text):
    with pytest.raises(IndexError, match="^stoi argument out of range$"):
        quantizer.run(conv_net(), make_options(**{option: text}))
    assert os.listdir(in_tmp) == []


def test_a_failing_no_imgmake_keeps_the_normalised_no_transinput(in_tmp):
    opts = make_options(no_transinput="4,5", no_imgmake="-1")
    with pytest.raises(gorn.Error, match=INDEX_MESSAGE):
        quantizer.run(conv_net(), opts)
    assert layout(opts)["no_transinput_indexes"] == [4, 5]


@pytest.mark.parametrize("mix, target, flags", [
    ("model.csv", quantizer.selo, (False, False, False)),
    ("Variance", quantizer.selo, (True, False, False)),
    ("AUTO", quantizer.selo, (True, False, False)),
    ("AUTO", quantizer.kavra, (False, True, True)),
    ("auto", quantizer.Target(2), (False, True, True)),
    ("auto_lstm", quantizer.selo, (False, False, True)),
    ("x.CSV", quantizer.selo, (False, False, False)),
    ("cosimilarity+variance", quantizer.kavra, (True, True, False)),
])
def test_mix_precision_sets_strategy_flags(in_tmp, mix, target, flags):
    opts = make_options(in_tmp / "logs", mix_precision=mix, target=target)
    with pytest.raises(gorn.Error, match="mixed precision .* is not supported"):
        quantizer.run(conv_net(), opts)
    assert (opts.variance_strategy, opts.cosimilarity_strategy, opts.lstm_strategy) == flags
    assert opts.mix_precision == mix
    assert os.path.isdir(in_tmp / "logs" / "small")  # the logger was built before the pass refused


def test_flags_given_to_the_constructor_stay_set(in_tmp):
    opts = make_options(mix_precision="model.csv", lstm_strategy=True)
    with pytest.raises(gorn.Error):
        quantizer.run(conv_net(), opts)
    assert opts.lstm_strategy and layout(opts)["lstm_strategy"]


@pytest.mark.parametrize("target, family", [(quantizer.selo, "selo"), (quantizer.kavra, "kavra"),
                                            (quantizer.Target(2), "solmet")])
def test_target_names_the_pass_family(in_tmp, target, family):
    # A refusal of the pass names the pass that was created.
    with pytest.raises(gorn.Error, match=f"^norvik\\.{family}\\.QuantizePass: n 0 is below 1$"):
        quantizer.run(conv_net(), make_options(target=target, n=0))
    assert np.asarray(params_of(quantizer.run(conv_net(), make_options(target=target)))["w"]).dtype == np.int8


def test_a_target_without_a_pass_is_an_unknown_pass_name(in_tmp):
    with pytest.raises(gorn.Error, match="no pass named 'norvik..QuantizePass'"):
        quantizer.run(conv_net(), make_options(in_tmp / "logs", target=quantizer.Target(3)))
    assert os.path.isfile(in_tmp / "logs" / "small" / "small_quantize.log")


def test_logger_failures_come_after_the_normalisation(in_tmp):
    (in_tmp / "file").write_text("")
    opts = make_options(in_tmp / "file" / "logs", no_transinput="0")
    with pytest.raises(RuntimeError, match="create_directories"):
        quantizer.run(conv_net(), opts)
    assert layout(opts)["no_transinput_indexes"] == [0]
