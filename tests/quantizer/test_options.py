import numpy as np
import pytest

import _norvik_probe as probe
from norvik import gorn, quantizer

from helpers import docs
from qtools import REQUIRED, make_options

ENUMS = {
    "ForwardMode": [("ftmp", 0), ("image", 1)],
    "Target": [("selo", 0), ("kavra", 1)],
    "Saturation": [("null", 0), ("kld", 1), ("ems", 2)],
    "Per": [("tensor", 0), ("channel", 1)],
}

PROPERTIES = [
    "forward_mode", "forward_dir", "forward_list", "target", "log_path", "jr_path", "saturation", "per", "qdtype",
    "mix_precision", "ftmp_csv", "raw_csv", "decode_dll", "input_norm", "n", "axis", "batch", "bin_num",
    "smooth_alpha", "before_relu", "no_transinput", "normalize", "no_imgmake", "debug", "precheck",
    "variance_strategy", "cosimilarity_strategy", "lstm_strategy", "asymmetric",
]
BOOLS = ["before_relu", "normalize", "debug", "precheck", "variance_strategy", "cosimilarity_strategy",
         "lstm_strategy", "asymmetric"]
TEXTS = ["mix_precision", "ftmp_csv", "raw_csv", "decode_dll", "input_norm", "no_transinput", "no_imgmake"]


def required(**kw):
    args = dict(forward_mode=quantizer.image, forward_dir="d", forward_list="l", target=quantizer.kavra,
                log_path="lp", jr_path="jr", saturation=quantizer.kld, per=quantizer.channel,
                qdtype=gorn.IntegerType.SInt(8))
    args.update(kw)
    return args


def test_module_has_no_doc_and_exports_its_names():
    assert quantizer.__doc__ is None
    names = {n for n in vars(quantizer) if not n.startswith("__")}
    members = {m for pairs in ENUMS.values() for m, _ in pairs}
    assert names == set(ENUMS) | members | {"QuantizerOptions", "FtmpInfo", "RawInfo", "QuantizerLogger", "run"}


@pytest.mark.parametrize("enum", list(ENUMS))
def test_enumerations_are_strict_and_exported(enum):
    cls = getattr(quantizer, enum)
    assert list(cls.__members__) == [m for m, _ in ENUMS[enum]]
    for member, value in ENUMS[enum]:
        item = getattr(cls, member)
        assert getattr(quantizer, member) is item
        assert int(item) == value and item.__index__() == value and cls(value) == item
        assert item != value  # no comparison with plain ints
        with pytest.raises(TypeError):
            item + 1
    other = quantizer.Per if enum != "Per" else quantizer.Target
    assert getattr(cls, ENUMS[enum][0][0]) != getattr(other, ENUMS[other.__name__][0][0])


def test_options_class_and_constructor_docs():
    cls = quantizer.QuantizerOptions
    assert cls.__bases__ == (gorn.ObjectRef,)
    assert cls.__doc__ == "表示量化配置项"
    assert docs(cls.__init__) == ["", "QuantizerOptions的构造函数\n\nParameters:\nmix_precision: \n"]
    assert not {"type_key", "clone", "Init"} & set(vars(cls))
    own = [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert own == PROPERTIES
    assert all(not getattr(cls, n).__doc__ for n in PROPERTIES)


def test_required_keywords_alone_read_back_every_default():
    o = quantizer.QuantizerOptions(**required())
    assert (o.forward_mode, o.forward_dir, o.forward_list, o.target) == (quantizer.image, "d", "l", quantizer.kavra)
    assert (o.log_path, o.jr_path, o.saturation, o.per) == ("lp", "jr", quantizer.kld, quantizer.channel)
    assert (o.n, o.axis, o.batch, o.bin_num) == (1, 0, 1, 4096)
    assert o.smooth_alpha == 0.0 and isinstance(o.smooth_alpha, float)
    assert not any(getattr(o, b) for b in BOOLS)
    assert all(getattr(o, t) == "" for t in TEXTS)
    assert type(o.forward_mode) is quantizer.ForwardMode


def test_positional_arguments_in_keyword_order():
    qd = gorn.IntegerType.SInt(16)
    o = quantizer.QuantizerOptions(quantizer.ftmp, "d", "l", quantizer.selo, "lp", "jr", quantizer.ems,
                                   quantizer.tensor, qd, "mp", "f.csv", "r.csv", "dec", "norm", 5, -1, 2, 64, 0.5)
    assert (o.mix_precision, o.ftmp_csv, o.raw_csv, o.decode_dll, o.input_norm) == ("mp", "f.csv", "r.csv", "dec", "norm")
    assert (o.n, o.axis, o.batch, o.bin_num, o.smooth_alpha) == (5, -1, 2, 64, 0.5)


@pytest.mark.parametrize("name", BOOLS)
def test_each_bool_keyword_changes_only_its_member(name):
    o = quantizer.QuantizerOptions(**required(), **{name: True})
    assert [b for b in BOOLS if getattr(o, b)] == [name]


def test_values_are_stored_as_given_and_read_through_the_layout():
    qd = gorn.IntegerType.SInt(8)
    o = quantizer.QuantizerOptions(**required(qdtype=qd, target=quantizer.Target(2)), n=7, axis=-3, bin_num=9,
                                   smooth_alpha=0.1, input_norm="x", no_imgmake="1,2")
    assert o.target == quantizer.Target(2) and int(o.target) == 2
    assert o.smooth_alpha == float(np.float32(0.1))
    assert o.qdtype.same_as(qd) and type(o.qdtype) is gorn.ScalarType
    raw = probe.quantizer_options_layout(o)
    assert raw["forward_mode"] == 1 and raw["forward_dir"] == "d" and raw["jr_path"] == "jr"
    assert (raw["target"], raw["per"], raw["axis"], raw["bin_num"], raw["n"]) == (2, 1, -3, 9, 7)
    assert raw["smooth_alpha"] == pytest.approx(0.1) and raw["input_norm"] == "x" and raw["no_imgmake"] == "1,2"
    assert raw["qdtype"].same_as(qd)
    assert (raw["unnamed_int"], raw["unnamed_list"], raw["no_imgmake_all"], raw["no_transinput_all"]) == (0, [], False, False)
    assert raw["no_transinput_indexes"] == [] and raw["no_imgmake_indexes"] == []


@pytest.mark.parametrize("change", [
    {"target": 0}, {"forward_mode": 1}, {"saturation": quantizer.Per.tensor}, {"per": 0},
    {"qdtype": None}, {"qdtype": gorn.TensorType()}, {"n": 2**31}, {"bin_num": -(2**31) - 1}, {"axis": 1.5},
    {"forward_dir": None}, {"debug": "yes"},
])
def test_wrong_argument_types_raise_type_error(change):
    with pytest.raises(TypeError):
        quantizer.QuantizerOptions(**required(**change))


@pytest.mark.parametrize("missing", REQUIRED)
def test_missing_required_keyword_raises_type_error(missing):
    args = required()
    del args[missing]
    with pytest.raises(TypeError):
        quantizer.QuantizerOptions(**args)


def test_derived_scalar_types_are_accepted_for_qdtype():
    assert quantizer.QuantizerOptions(**required(qdtype=gorn.FloatType.FP16())).qdtype.isFP16()


def test_text_that_is_not_utf8_fails_to_decode_on_reading():
    o = quantizer.QuantizerOptions(**required(forward_dir=b"\xff\xfe"))
    with pytest.raises(UnicodeDecodeError):
        o.forward_dir


@pytest.mark.parametrize("name", PROPERTIES)
def test_properties_of_an_undefined_handle_raise(name):
    with pytest.raises(gorn.Error, match=f"^QuantizerOptions::{name}: undefined handle$"):
        getattr(quantizer.QuantizerOptions(), name)


def test_never_constructed_options_are_refused():
    o = quantizer.QuantizerOptions.__new__(quantizer.QuantizerOptions)
    with pytest.raises(TypeError):
        o.n


def test_options_share_one_node_with_the_layout_reader():
    o = make_options()
    assert o.use_count() == 1 and o.defined()
    assert probe.quantizer_options_layout(o)["bin_num"] == 4096
