"""Convolution and pooling operators: PaddingMode, Conv1d-3d, ConvTranspose1d-3d, AvgPool1d-3d, MaxPool1d-3d."""

import io
import re

import _norvik_probe as probe
import pytest
from helpers import docs, round_trip, signatures
from spatial_ops import ATTRS, AXES, FORM_DOCS, SIDES

from norvik import gorn

CONVS = ["Conv1d", "Conv2d", "Conv3d"]
DECONVS = ["ConvTranspose1d", "ConvTranspose2d", "ConvTranspose3d"]
POOLS = ["AvgPool1d", "AvgPool2d", "AvgPool3d", "MaxPool1d", "MaxPool2d", "MaxPool3d"]
NAMES = CONVS + DECONVS + POOLS
ALIASES = {"ConvTranspose1d": "Conv1dTranspose", "ConvTranspose2d": "Conv2dTranspose",
           "ConvTranspose3d": "Conv3dTranspose", "AvgPool2d": "Avgpool", "MaxPool2d": "Maxpool"}
QSA = "norvik::gorn::QuantizedScaleArray"
PM = "norvik::gorn::PaddingMode"
DOWNCAST_DOC = "将父类强制转换为子类（该类型）"


def tensor(shape, layout=""):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout(layout) if layout else gorn.Layout())


def value(shape=(1, 4, 8, 8), layout=""):
    return gorn.Value(tensor(shape, layout))


def rank(name):
    return int(name[-2])


def operands(name, bias=False):
    """Input (and weights, and bias) values for an operator of this class."""
    spatial = [8] * rank(name)
    x = value([1, 4] + spatial)
    if name in POOLS:
        return [x]
    w = value([6, 4] + [3] * rank(name)) if name in CONVS else value([4, 3] + [3] * rank(name))
    return [x, w, value([6]) if bias else None]


def full_args(name):
    """A full-form positional call: every required attribute 1 (a valid operator)."""
    required = [a for a, init, fi, _, _ in ATTRS[name] if a not in ("groups", "padding_mode", "cut_scale",
                                                                    "count_include_pad", "divisor_override")]
    return operands(name) + [1] * len(required)


def params_of(doc_text):
    return re.findall(r":param\t(\w+):", doc_text)


SIG_TYPES = {"input": "norvik.gorn.Value", "weights": "norvik.gorn.Value", "bias": "Optional[norvik.gorn.Value]",
             "count_include_pad": "bool", "padding_mode": "norvik.gorn.PaddingMode"}
SIG_DEFAULTS = {"groups": "1", "padding_mode": "<PaddingMode.ZEROS: 0>", "count_include_pad": "False",
                "divisor_override": "0"}


def expected_signature(keywords):
    parts = []
    for k in keywords:
        text = f"{k}: {SIG_TYPES.get(k, 'int')}"
        if k in SIG_DEFAULTS:
            text += f" = {SIG_DEFAULTS[k]}"
        parts.append(text)
    return ", ".join(parts)


def init_value(init):
    return gorn.PaddingMode.ZEROS if init == "ZEROS" else init


def field_text(attr, fi_default):
    if attr == "padding_mode":
        return f"{PM}, default=ZEROS"
    if attr == "cut_scale":
        return QSA
    base = "bool" if attr == "count_include_pad" else "int64_t"
    return base if fi_default is None else f"{base}, default={fi_default}"


# ---- PaddingMode ------------------------------------------------------------------------------


def test_padding_mode_members():
    pm = gorn.PaddingMode
    assert pm.__doc__ == "填充模式\n\nMembers:\n\n  ZEROS : 填充0\n\n  REFLECT : 反射\n\n  REPLICATE : 重复\n\n  CIRCULAR : 环形"
    assert [(n, int(m)) for n, m in pm.__members__.items()] == [("ZEROS", 0), ("REFLECT", 1), ("REPLICATE", 2),
                                                                ("CIRCULAR", 3)]
    for name, member in pm.__members__.items():
        assert getattr(gorn, name) is member and member.name == name
    assert pm(1) == pm.REFLECT and pm.CIRCULAR.value == 3 and int(pm.CIRCULAR) == 3 and pm.REPLICATE.__index__() == 2
    assert not (pm.ZEROS == 0) and pm.ZEROS != 0 and pm.ZEROS != pm.REFLECT and hash(pm.REFLECT) == 1
    assert signatures(pm.__init__) == ["__init__(self: norvik.gorn.PaddingMode, value: int) -> None"]
    assert pm(7).value == 7 and pm(-(2**31)).value == -(2**31)
    for bad in (2**31, 1.0, None, "ZEROS"):
        with pytest.raises(TypeError):
            pm(bad)
    with pytest.raises(TypeError):
        pm.ZEROS < pm.REFLECT  # noqa: B015 (no ordering)


def test_padding_mode_outside_the_names_cannot_be_visited():
    op = gorn.Conv2d.Init()
    op.padding_mode = gorn.PaddingMode(7)
    assert op.padding_mode.value == 7 and op.clone(1).padding_mode.value == 7
    with pytest.raises(gorn.Error, match=r"^Check failed: \(v\.has_value\(\)\) is false\ncan't cast $"):
        op.clone(2)  # a deep clone visits the attribute by its name, and 7 has none
    assert probe.attr_field_infos(op)[9] == ("padding_mode", f"{PM}, default=ZEROS", "")


# ---- every class --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", NAMES)
def test_class(name):
    cls = getattr(gorn, name)
    assert cls.__name__ == name and cls.__bases__ == (gorn.Operation,) and cls.__doc__ is None
    assert cls.type_key == f"norvik::gorn::{name}Node"
    if name in ALIASES:
        assert getattr(gorn, ALIASES[name]) is cls
    form_docs = FORM_DOCS[name]
    assert docs(cls.__init__) == ["默认构造函数", *form_docs, DOWNCAST_DOC]
    sigs = signatures(cls.__init__)
    assert sigs[0] == f"__init__(self: norvik.gorn.{name}) -> None"
    assert sigs[1:-1] == [f"__init__(self: norvik.gorn.{name}, {expected_signature(params_of(d))}) -> None"
                          for d in form_docs]
    assert sigs[-1] == f"__init__(self: norvik.gorn.{name}, arg0: norvik.gorn.ObjectRef) -> None"
    assert signatures(cls.clone) == [f"clone(self: norvik.gorn.{name}, depth: int = 1) -> norvik.gorn.{name}"]
    attrs = ATTRS[name]
    assert [n for n in vars(cls) if not n.startswith("_")] == [a for a, *_ in attrs] + ["type_key", "clone", "Init"]
    py_type = {"count_include_pad": "bool", "padding_mode": "norvik.gorn.PaddingMode",
               "cut_scale": "norvik.gorn.QuantizedScaleArray"}
    for attr, *_, attr_doc in attrs:
        prop = getattr(cls, attr)
        assert prop.__doc__ == attr_doc
        t = py_type.get(attr, "int")
        assert prop.fget.__doc__.startswith(f"(arg0: norvik.gorn.{name}) -> {t}\n")
        assert prop.fset.__doc__.startswith(f"(arg0: norvik.gorn.{name}, arg1: {t}) -> None\n")


@pytest.mark.parametrize("name", NAMES)
def test_init(name):
    cls = getattr(gorn, name)
    op, other = cls.Init(), cls.Init()
    assert type(op) is cls and op.unique() and op.op_id == -1 and op.inputs == [] == op.outputs
    assert op.compile_target.typeKey() == "norvik::gorn::HostTargetNode" and not op.isActivate()
    assert gorn.Operation.Create(name, "").typeKey() == cls.type_key
    for attr, init, *_ in ATTRS[name]:
        if init == "CUT":
            cut = op.cut_scale
            assert type(cut) is gorn.QuantizedScaleArray and cut.size() == 0
            assert not cut.same_as(other.cut_scale)  # a new array for every node
        else:
            got = getattr(op, attr)
            assert got == init_value(init) and type(got) is type(init_value(init))
    assert probe.attr_field_infos(op) == [(a, field_text(a, fi), "") for a, _, fi, _, _ in ATTRS[name]]
    assert probe.attr_names(op) == sorted(a for a, *_ in ATTRS[name])
    # by key every attribute but the scale array (a handle of its own type) is reachable
    assert op.attrs() == {a: init_value(i) for a, i, *_ in sorted(ATTRS[name]) if a != "cut_scale"}
    assert op.paramsAttrs() == [] and op.attrs() == other.attrs()
    op.checkNull()


@pytest.mark.parametrize("name", NAMES)
def test_lower_bounds_in_table_order(name):
    op = getattr(gorn, name).Init()
    bounded = [a for a, _, _, bound, _ in ATTRS[name] if bound is not None]
    for attr, *_ in ATTRS[name]:
        if attr.startswith(("pad_", "output_pad_")) or attr == "divisor_override":
            setattr(op, attr, -5)  # never checked
    for attr in bounded:
        setattr(op, attr, 0)
    for attr in bounded:
        message = (f"Check failed: (begin <= _value) is false\nnorvik::gorn::{name}Node.{attr}: "
                   f"vaule 0 is smaller than the lower bound 1")
        with pytest.raises(gorn.Error, match="^" + re.escape(message) + "$"):
            op.checkBound()
        setattr(op, attr, 1)
    op.checkBound()
    first = bounded[0]
    setattr(op, first, -(2**63))
    with pytest.raises(gorn.Error, match=re.escape(f".{first}: vaule -9223372036854775808 is smaller")):
        op.checkBound()


@pytest.mark.parametrize("name", NAMES)
def test_properties_and_reflection_by_key(name):
    op = getattr(gorn, name).Init()
    same = gorn.Operation(op)
    ints = [a for a, init, *_ in ATTRS[name] if type(init) is int]
    for i, attr in enumerate(ints):
        setattr(op, attr, i + 10)
        assert getattr(op, attr) == i + 10 and same.getAttr(attr) == i + 10
        assert same.hasAttr(attr) and same.hasAttr(attr, i + 10) and not same.hasAttr(attr, i + 11)
        same.setAttr(attr, 2**63 - 1)
        assert getattr(op, attr) == 2**63 - 1
    attr = ints[0]
    with pytest.raises(TypeError):
        setattr(op, attr, 2.0)
    with pytest.raises(TypeError):
        setattr(op, attr, 2**63)
    with pytest.raises(TypeError):
        setattr(op, attr, None)
    with pytest.raises(gorn.Error, match="^cast type mismatch, source type is float, but target type is int64_t$"):
        op.setAttr(attr, 2.0)
    assert getattr(op, attr) == 2**63 - 1
    for key in ("stride", "pad", "pool_size", "output_pad", "bias", "weights", ints[0].upper()):
        assert not op.hasAttr(key) and op.getAttr(key).typeKey() == "norvik::gorn::AnyNode"
        with pytest.raises(gorn.Error, match=f"^Check failed: \\(visitor._exist\\) is false\nattr key: {key} does not exist!$"):
            op.setAttr(key, 1)
    # the node's own bulk setter needs every name; those before a missing one are stored
    values = {a: 3 for a in ints}
    missing = ints[-1]
    del values[missing]
    with pytest.raises(IndexError, match="invalid unordered_map<K, T> key"):
        probe.set_attrs_bulk(op, values)
    assert all(getattr(op, a) == 3 for a in ints if a in values and ints.index(a) < ints.index(missing))


@pytest.mark.parametrize("name", NAMES)
def test_clone_downcast_and_undefined_handles(name):
    cls = getattr(gorn, name)
    op = cls(*full_args(name))
    base = gorn.Operation(op)
    assert cls(base).same_as(op) and type(cls(base)) is cls
    other = gorn.MaxPool2d if cls is not gorn.MaxPool2d else gorn.AvgPool2d
    assert not other(base).defined() and not cls(op.inputs[0]).defined() and not cls(gorn.HostTarget.Init()).defined()
    with pytest.raises(TypeError):
        cls(parent=base)
    clone = op.clone()
    assert type(clone) is cls and not clone.same_as(op) and clone.attrs() == op.attrs()
    assert probe.structural_equal(clone, op)
    first = ATTRS[name][0][0]
    setattr(clone, first, 7)
    assert getattr(op, first) == 1 and not probe.structural_equal(clone, op)
    undefined = cls()
    assert not undefined.defined() and undefined.type_key == cls.type_key
    for attr, *_ in ATTRS[name]:
        with pytest.raises(gorn.Error, match="^" + re.escape(f"{name}::{attr}: undefined handle") + "$"):
            getattr(undefined, attr)
    with pytest.raises(gorn.Error, match="undefined handle"):
        setattr(undefined, first, 1)
    for call in (lambda o: o.attrs(), lambda o: o.checkBound(), lambda o: o.getAttr(first),
                 lambda o: o.setAttr(first, 1), lambda o: o.hasAttr(first), lambda o: o.clone()):
        with pytest.raises(gorn.Error, match="undefined handle"):
            call(undefined)
    never = cls.__new__(cls)
    with pytest.raises(TypeError):
        getattr(never, first)
    with pytest.raises(TypeError):
        cls(never)


@pytest.mark.parametrize("name", NAMES)
def test_constructor_refusals(name):
    cls = getattr(gorn, name)
    args = full_args(name)
    cls(*args)
    for bad in (None, gorn.Value.__new__(gorn.Value), 1):
        with pytest.raises(TypeError):
            cls(bad, *args[1:])
    with pytest.raises(TypeError):
        cls(*args[:-1], 1.5)
    with pytest.raises(TypeError):
        cls(*args[:-1], 2**63)
    with pytest.raises(TypeError):
        cls(*args[:-1])  # one required argument short of the full form, and no other form fits
    with pytest.raises(TypeError):
        cls(*args, nothing=1)


# ---- forms ---------------------------------------------------------------------------------------


SPREAD = {"stride": "stride_", "dilation": "dilation_", "output_pad": "output_pad_", "pool_size": "pool_",
          "pad": "pad_"}


def spread_target(keyword, attr):
    """Whether a short-form keyword feeds an attribute, by their names: `stride` every stride,
    `pad_front_top_bottom` the pads of those three sides, `groups` itself."""
    if keyword in SPREAD:
        return attr.startswith(SPREAD[keyword])
    if keyword.startswith("pad_"):
        return attr.startswith("pad_") and attr[4:] in keyword[4:].split("_")
    return keyword == attr


SHORT_FORMS = [(name, i) for name in NAMES for i, d in enumerate(FORM_DOCS[name]) if i > 0]


@pytest.mark.parametrize("name, index", SHORT_FORMS)
def test_short_forms_spread_by_keyword(name, index):
    cls = getattr(gorn, name)
    keywords = params_of(FORM_DOCS[name][index])
    ops = operands(name, bias=True)
    kwargs = dict(zip(["input", "weights", "bias"], ops))
    numbers = {}
    for n, k in enumerate(k for k in keywords if k not in kwargs):
        numbers[k] = True if k == "count_include_pad" else (gorn.CIRCULAR if k == "padding_mode" else n + 2)
    op = cls(**kwargs, **numbers)
    for attr, init, *_ in ATTRS[name]:
        feeding = [k for k in numbers if spread_target(k, attr)]
        assert len(feeding) <= 1, (attr, feeding)
        expected = numbers[feeding[0]] if feeding else init_value(init)
        if attr != "cut_scale":
            assert getattr(op, attr) == expected, attr
    # and positionally, in the same order
    positional = cls(*ops, *numbers.values())
    assert positional.attrs() == op.attrs()
    assert [v.same_as(o) for v, o in zip(op.inputs, ops)] == [True] * len(ops)


def test_paired_pads_of_3d_pooling_sit_on_their_named_sides():
    x = value((1, 2, 8, 8, 8))
    for op in (gorn.AvgPool3d(x, 2, 1, 3, 4), gorn.MaxPool3d(x, 2, 1, 3, 4, 1)):
        assert [op.pad_front, op.pad_top, op.pad_bottom] == [3, 3, 3]
        assert [op.pad_back, op.pad_left, op.pad_right] == [4, 4, 4]


def test_conv2d_forms():
    x, w, b = operands("Conv2d", bias=True)
    op = gorn.Conv2d(x, w, None, 2, 1, 1)
    assert (op.stride_width, op.stride_height, op.pad_top, op.pad_right, op.groups) == (2, 2, 1, 1, 1)
    assert op.padding_mode == gorn.ZEROS and len(op.inputs) == 2
    full = gorn.Conv2d(x, w, b, 1, 2, 3, 4, 5, 6, 7, 8)
    assert [full.stride_width, full.stride_height, full.pad_top, full.pad_bottom, full.pad_left, full.pad_right,
            full.dilation_width, full.dilation_height, full.groups] == [1, 2, 3, 4, 5, 6, 7, 8, 1]
    assert [v.same_as(o) for v, o in zip(full.inputs, (x, w, b))] == [True] * 3 and len(full.inputs) == 3
    assert gorn.Conv2d(x, w, b, 1, 1, 0, 0, 0, 0, 1, 1, 2).groups == 2
    stored = gorn.Conv2d(x, w, None, 0, -3, 0, 0)  # stored as given: bounds are checkBound's
    assert (stored.stride_height, stored.pad_left, stored.dilation_width, stored.groups) == (0, -3, 0, 0)
    assert not stored.outputs[0].tensorType().defined()
    with pytest.raises(gorn.Error, match="stride_width: vaule 0"):
        stored.checkBound()
    assert gorn.Conv2d(x, w, b, 1, 1, 0, 0, 0, 0, 1, 1, 2, gorn.REFLECT).padding_mode == gorn.REFLECT
    op = gorn.Conv2d(x, w, bias=None, stride=1, pad=0, dilation=1, padding_mode=gorn.REPLICATE)
    assert op.padding_mode == gorn.REPLICATE
    for bad in [(x, w, None, 1, 1, 1, 1, 1, 1), (x, w, None, 1, 1, 1, 1, 1, 1, 1), (x, w, 1, 1, 1),
                (x, w, None, 1, 1, 1, 1, 1)]:
        with pytest.raises(TypeError):
            gorn.Conv2d(*bad)
    for kwargs in ({"stride": 1, "stride_width": 1, "pad": 0, "dilation": 1}, {"stride": 1, "pad": 0, "dilation": 1},
                   {"bias": None, "stride": 1, "pad": 0, "dilation": 1, "padding_mode": 1},
                   {"bias": None, "stride": 1, "pad": 0, "dilation": 1, "padding_mode": None}):
        with pytest.raises(TypeError):
            gorn.Conv2d(x, w, **kwargs)


def test_conv3d_and_transposed_forms():
    x, w, b = operands("Conv3d", bias=True)
    op = gorn.Conv3d(x, w, None, 2, 1, 3)
    assert (op.stride_depth, op.pad_front, op.pad_back, op.dilation_depth, op.dilation_height) == (2, 1, 1, 3, 3)
    assert gorn.Conv3d(x, w, None, 2, 1, 3, 4, gorn.CIRCULAR).groups == 4
    assert gorn.Conv3d(*([x, w, None] + [1] * 12 + [2, gorn.CIRCULAR])).padding_mode == gorn.CIRCULAR
    for count in [2, 3, 4, 5, 9, 10, 11, 12, 13, 14, 18]:
        with pytest.raises(TypeError):
            gorn.Conv3d(*([x, w, None] + [1] * 20)[:count])
    x, w, b = operands("ConvTranspose1d", bias=True)
    t = gorn.ConvTranspose1d(x, w, None, 2, 1, 1, 1, 0)
    assert (t.stride_width, t.pad_left, t.output_pad_width, t.groups) == (2, 1, 0, 1)
    assert gorn.ConvTranspose1d(x, w, b, 2, 1, 1, 1, 0, 3).groups == 3
    for count in [2, 3, 4, 5, 6, 7, 10]:
        with pytest.raises(TypeError):
            gorn.ConvTranspose1d(*([x, w, None] + [1] * 10)[:count])
    with pytest.raises(TypeError):
        gorn.ConvTranspose1d(x, w, None, stride=1, pad_top=0, output_pad_height=0)
    x, w, b = operands("ConvTranspose2d", bias=True)
    s = gorn.ConvTranspose2d(x, w, b, 2, 1, 3, 1)
    assert (s.stride_height, s.pad_bottom, s.dilation_width, s.output_pad_height, s.groups) == (2, 1, 3, 1, 1)
    with pytest.raises(TypeError):
        gorn.ConvTranspose2d(x, w, None, 1, 1, 1, 1, 1, 1, 1, 1, 1)


AVG_CASES = [  # positional values after the input -> (pads by side group, count_include_pad)
    ((3, 2, 1), (1, 1), False),
    ((3, 2, 1, 0), (1, 0), False),
    ((3, 2, 1, True), (1, 1), False),  # paired: True is the second pad value
    ((3, 2, 1, True, 0), (1, 1), True),  # shared: True is count_include_pad
    ((3, 2, 1, 0, True), (1, 0), True),  # paired with count_include_pad
    ((3, 2, 1, 0, 1), (1, 0), True),  # paired, the last int taken by its truth value
]


@pytest.mark.parametrize("name", ["AvgPool2d", "AvgPool3d"])
@pytest.mark.parametrize("args, pads, include", AVG_CASES)
def test_average_pooling_overloads(name, args, pads, include):
    cls = getattr(gorn, name)
    op = cls(value([1, 2] + [8] * rank(name)), *args)
    first = ["pad_top", "pad_bottom"] + (["pad_front"] if name == "AvgPool3d" else [])
    second = ["pad_left", "pad_right"] + (["pad_back"] if name == "AvgPool3d" else [])
    assert [getattr(op, p) for p in first] == [pads[0]] * len(first)
    assert [getattr(op, p) for p in second] == [pads[1]] * len(second)
    assert op.count_include_pad is include and op.divisor_override == 0 and op.pool_width == 3 and op.stride_height == 2


def test_pooling_forms():
    x2, x3 = value((1, 2, 8, 8)), value((1, 2, 8, 8, 8))
    for cls, x, extra in ((gorn.AvgPool2d, x2, 0), (gorn.AvgPool3d, x3, 4)):
        with pytest.raises(TypeError):
            cls(x, *[1] * 7)
        assert not cls(x).defined()  # the value alone reaches the down-cast constructor
        op = cls(x, *[1] * (8 + extra))
        assert (op.count_include_pad, op.divisor_override) == (False, 0)
        op = cls(x, 3, 2, 1, 1, count_include_pad=True, divisor_override=5)
        assert (op.pool_height, op.stride_width, op.pad_right, op.count_include_pad, op.divisor_override) == \
            (3, 2, 1, True, 5)
    for cls, x in ((gorn.MaxPool2d, x2), (gorn.MaxPool3d, x3)):
        op = cls(x, 3, 2, 1, 1)
        assert (op.pool_width, op.stride_height, op.pad_left, op.dilation_width) == (3, 2, 1, 1)
        with pytest.raises(TypeError):
            cls(x, 3, 2, 1, 1, 1, 1)
        with pytest.raises(TypeError):
            cls(None, 3, 2, 1, 1)
    paired = gorn.MaxPool2d(x2, 3, 2, 1, 0, 1)
    assert (paired.pad_top, paired.pad_bottom, paired.pad_left, paired.pad_right) == (1, 1, 0, 0)
    x1 = value((1, 2, 8))
    assert gorn.AvgPool1d(x1, 3, 2, 1, 1, True, 4).divisor_override == 4
    assert gorn.MaxPool1d(x1, 2, 1, 0, 0, True).dilation_width == 1  # a bool is an int here
    op = gorn.MaxPool1d(input=x1, pool_width=3, stride_width=1, pad_left=1, pad_right=1, dilation_width=1)
    assert [op.pool_width, op.stride_width, op.pad_left, op.pad_right, op.dilation_width] == [3, 1, 1, 1, 1]
    for make in (lambda: gorn.AvgPool1d(x1, 3, 2, 1), lambda: gorn.MaxPool1d(x1, 2, 2, 0, 0)):
        with pytest.raises(TypeError):
            make()


# ---- reflection of the enumeration, the flag and the scale array -----------------------------


def test_padding_mode_by_key():
    op = gorn.Conv2d(*full_args("Conv2d"))
    op.setAttr("padding_mode", gorn.REFLECT)
    assert op.padding_mode == gorn.REFLECT and op.getAttr("padding_mode") == gorn.REFLECT
    assert op.hasAttr("padding_mode", gorn.REFLECT) and not op.hasAttr("padding_mode", gorn.ZEROS)
    assert not op.hasAttr("padding_mode", 1) and op.attrs()["padding_mode"] == gorn.REFLECT
    message = "^cast type mismatch, source type is int64_t, but target type is norvik::gorn::PaddingMode$"
    with pytest.raises(gorn.Error, match=message):
        op.setAttr("padding_mode", 1)
    with pytest.raises(gorn.Error, match=message):
        op.setAttrs({"groups": 3, "padding_mode": 2})
    assert op.groups == 1  # nothing changed
    op.setAttrs({"groups": 3, "padding_mode": gorn.CIRCULAR})
    assert (op.groups, op.padding_mode) == (3, gorn.CIRCULAR)
    with pytest.raises(TypeError):
        op.padding_mode = 1
    with pytest.raises(TypeError):
        op.padding_mode = None
    with pytest.raises(TypeError):
        op.padding_mode = gorn.PaddingMode.__new__(gorn.PaddingMode)


def test_count_include_pad_by_key():
    op = gorn.AvgPool2d(value(), 3, 2, 1, count_include_pad=True)
    assert op.hasAttr("count_include_pad", op.count_include_pad) and not op.hasAttr("count_include_pad", 1)
    assert op.getAttr("count_include_pad") is True
    op.setAttr("count_include_pad", False)
    assert op.count_include_pad is False
    with pytest.raises(gorn.Error, match="source type is int64_t, but target type is bool$"):
        op.setAttr("count_include_pad", 1)
    probe.set_attrs_bulk(op, {a: (True if a == "count_include_pad" else 2) for a, *_ in ATTRS["AvgPool2d"]})
    assert op.count_include_pad is True and op.pool_width == 2 and op.divisor_override == 2


def test_cut_scale():
    op = gorn.Conv1d(*full_args("Conv1d"))
    first, again = op.cut_scale, op.cut_scale
    assert first.same_as(again) and first.size() == 0
    scale = gorn.QuantizedScaleArray([0.5, 0.25])
    op.cut_scale = scale
    assert op.cut_scale.same_as(scale) and op.cut_scale.size() == 2
    assert probe.has_attr_typed(op, "cut_scale", scale) and not probe.has_attr_typed(op, "cut_scale", first)
    probe.set_attr_typed(op, "cut_scale", first)
    assert op.cut_scale.same_as(first)
    with pytest.raises(gorn.Error, match=f"but target type is {QSA}$"):
        op.setAttr("cut_scale", scale)  # from Python a handle travels as a plain handle
    with pytest.raises(TypeError):
        op.cut_scale = None
    values = {a: (gorn.REFLECT if a == "padding_mode" else 2) for a, *_ in ATTRS["Conv1d"] if a != "cut_scale"}
    with pytest.raises(IndexError):
        probe.set_attrs_bulk(op, values)  # no cut_scale: the six others are stored first
    assert op.padding_mode == gorn.REFLECT and op.groups == 2 and op.cut_scale.same_as(first)
    probe.set_attrs_bulk(op, {**values, "cut_scale": scale, "other": 1})
    assert op.cut_scale.same_as(scale)


# ---- graphs ---------------------------------------------------------------------------------------


SHAPES = [
    # class, input shape and layout, weights shape, extra args -> output shape
    ("Conv2d", ((1, 3, 16, 16), "NCHW"), (8, 3, 3, 3), (None, 2, 1, 1), [1, 8, 8, 8]),
    ("Conv2d", ((1, 3, 16, 12), ""), (8, 3, 3, 5), (None, 1, 1, 0, 0, 2, 2, 1, 1), [1, 8, 14, 12]),
    ("Conv2d", ((1, 16, 16, 3), "NHWC"), (8, 3, 3, 3), (None, 1, 0, 1), [1, 14, 14, 8]),
    ("Conv2d", ((2, 4, 7, 7), ""), (8, 2, 3, 3), (None, 2, 0, 2, 2), [2, 8, 2, 2]),
    ("Conv1d", ((1, 4, 10), ""), (6, 4, 3), (None, 3, 1, 1, 1), [1, 6, 4]),
    ("Conv3d", ((1, 2, 5, 6, 7), ""), (4, 2, 1, 2, 3), (None, 1, 0, 1), [1, 4, 5, 5, 5]),
    ("ConvTranspose2d", ((1, 8, 4, 4), ""), (8, 3, 2, 2), (None, 2, 0, 1, 1, 2), [1, 6, 9, 9]),
    ("ConvTranspose1d", ((1, 8, 5), ""), (8, 2, 3), (None, 2, 1, 1, 1, 1), [1, 2, 10]),
    ("ConvTranspose3d", ((1, 4, 2, 3, 4), ""), (4, 5, 2, 2, 2), (None, 1, 0, 1, 0), [1, 5, 3, 4, 5]),
    ("MaxPool2d", ((1, 3, 16, 16), "NCHW"), None, (3, 2, 1, 1), [1, 3, 8, 8]),
    ("MaxPool1d", ((1, 3, 9), ""), None, (3, 2, 0, 0, 2), [1, 3, 3]),
    ("AvgPool2d", ((1, 3, 7, 5), ""), None, (3, 2, 1, 0), [1, 3, 4, 2]),
    ("AvgPool3d", ((1, 3, 4, 4, 4), ""), None, (2, 2, 0), [1, 3, 2, 2, 2]),
    ("MaxPool3d", ((1, 3, -1, 4, 4), ""), None, (2, 2, 0, 1), [1, 3, -1, 2, 2]),  # unknown stays unknown
]


@pytest.mark.parametrize("name, inp, wshape, args, shape", SHAPES)
def test_output_types(name, inp, wshape, args, shape):
    x = value(*inp)
    ops = [x] if wshape is None else [x, value(wshape)]
    op = getattr(gorn, name)(*ops, *args)
    (out,) = op.outputs
    t = out.tensorType()
    assert t.shape == shape and t.element_dtype.same_as(x.tensorType().element_dtype)
    if inp[1]:  # the input's layout, as a copy of its own
        assert t.layout.toString() == inp[1] and not t.layout.same_as(x.tensorType().layout)
    else:
        assert not t.layout.defined()
    assert out.op().same_as(op) and any(u.same_as(op) for u in x.getUsesOp())


# The output dimension (counted from the back) a spatial attribute acts on.
AXIS_OF = {"width": -1, "left": -1, "right": -1, "height": -2, "top": -2, "bottom": -2, "depth": -3, "front": -3,
           "back": -3}


def expected_shape(name, op, x_shape, w_shape):
    """The output shape by the formulas of conv.h and pool.h, from the node's attributes."""
    shape = list(x_shape)
    if name not in POOLS:
        shape[1] = w_shape[0] if name in CONVS else w_shape[1] * op.groups
    for axis in AXES[rank(name)]:
        d = AXIS_OF[axis]
        sides = [s for s in SIDES[rank(name)] if AXIS_OF[s] == d]
        pads = sum(getattr(op, "pad_" + s) for s in sides)
        k = getattr(op, "pool_" + axis) if name in POOLS else w_shape[d]
        stride = getattr(op, "stride_" + axis)
        dilation = getattr(op, "dilation_" + axis, 1)
        if name in DECONVS:
            shape[d] = (x_shape[d] - 1) * stride - pads + dilation * (k - 1) + getattr(op, "output_pad_" + axis) + 1
        else:
            shape[d] = (x_shape[d] + pads - dilation * (k - 1) - 1) // stride + 1
    return shape


SPATIAL = [(name, attr) for name in NAMES for attr, *_ in ATTRS[name] if attr.split("_")[-1] in AXIS_OF]


@pytest.mark.parametrize("name, attr", SPATIAL)
def test_each_spatial_attribute_acts_on_its_axis(name, attr):
    """Changing one attribute changes the output along its own axis only, as its formula says."""
    args = full_args(name)
    op = getattr(gorn, name)(*args)
    for axis in AXES[rank(name)] if name in POOLS else []:
        setattr(op, "pool_" + axis, 2)  # a window of 1 would hide its dilation
    x_shape = list(args[0].tensorType().shape)
    w_shape = None if name in POOLS else list(args[1].tensorType().shape)
    before = expected_shape(name, op, x_shape, w_shape)
    (out,) = op.inferResults(True)
    assert list(out.tensorType().shape) == before
    setattr(op, attr, 3)
    after = expected_shape(name, op, x_shape, w_shape)
    changed = [i - len(after) for i, (a, b) in enumerate(zip(before, after)) if a != b]
    assert changed == [AXIS_OF[attr.split("_")[-1]]], (before, after)
    (out,) = op.inferResults(True)
    assert list(out.tensorType().shape) == after


@pytest.mark.parametrize("name", NAMES)
def test_untyped_outputs(name):
    cls = getattr(gorn, name)
    args = full_args(name)
    for inputs in ([gorn.Value.Init()] + args[1:2], [gorn.Value()] + args[1:2],
                   [value((1, 4))] + args[1:2]):  # no type, no node, a rank that does not fit
        op = cls(*inputs, *args[len(inputs):])
        (out,) = op.outputs
        assert not out.tensorType().defined()
    op = cls(*args)
    assert op.outputs[0].tensorType().defined()
    setattr(op, [a for a, *_, b, _ in ATTRS[name] if b][0], 0)
    (out,) = op.inferResults(True)  # invalid attributes give an untyped output, not a failure
    assert not out.tensorType().defined()


@pytest.mark.parametrize("name", NAMES)
def test_validate(name):
    cls = getattr(gorn, name)
    op = cls(*full_args(name))
    probe.validate(op)
    if name not in POOLS:
        probe.validate(cls(*operands(name, bias=True), *full_args(name)[3:]))
    expected = "1 input" if name in POOLS else "2 to 3 inputs"
    with pytest.raises(gorn.Error, match=re.escape(f"norvik::gorn::{name}Node takes {expected}, got 0")):
        probe.validate(cls.Init())
    op.addInput(gorn.Value()) if name in POOLS else op.setInput(1, gorn.Value())
    with pytest.raises(gorn.Error, match="is undefined|takes"):
        probe.validate(op)
    good = cls(*full_args(name))
    setattr(good, [a for a, *_, b, _ in ATTRS[name] if b][0], 0)
    with pytest.raises(gorn.Error, match="is smaller than the lower bound 1"):
        probe.validate(good)


def conv_net():
    net = gorn.Network("cnn", gorn.Framework.ONNX, "1")
    inp = gorn.Input([tensor((1, 4, 8, 8, 8))])
    net.addOp(inp)

    def weights(shape, name):
        p = gorn.Params(name, tensor(shape), gorn.HostMem.Init(), False)
        p.fill(lambda i: 0.5 * i)
        return p

    x = inp[0]
    for make in (lambda x: gorn.Conv3d(x, weights((4, 4, 1, 1, 1), "w3"), weights((4,), "b3"), 1, 0, 1, 1,
                                       gorn.REFLECT),
                 lambda x: gorn.ConvTranspose3d(x, weights((4, 4, 1, 1, 1), "t3"), None, 1, 0, 1, 0),
                 lambda x: gorn.MaxPool3d(x, 2, 2, 0, 1),
                 lambda x: gorn.AvgPool3d(x, 2, 1, 1, 0, count_include_pad=True, divisor_override=3)):
        op = make(x)
        net.addOp(op)
        x = op[0]
    gorn.Conv3d(net.ops[1]).cut_scale = gorn.QuantizedScaleArray([0.5, 0.25])
    net.addOp(gorn.Output([x]))
    return net


def json_of(net):
    buf = io.BytesIO()
    net.dumpJson(buf)
    return buf.getvalue()


@pytest.mark.parametrize("form", ["json", "flat"])
def test_network_round_trip(tmp_path, form):
    net = conv_net()
    loaded = round_trip(net, tmp_path, form)
    assert json_of(loaded) == json_of(net)
    assert [op.typeKey() for op in loaded.ops] == [op.typeKey() for op in net.ops]
    conv, deconv, maxpool, avgpool = loaded.ops[1:-1]
    conv, avgpool = gorn.Conv3d(conv), gorn.AvgPool3d(avgpool)
    assert conv.padding_mode == gorn.REFLECT and conv.cut_scale.size() == 2 and conv.groups == 1
    assert (avgpool.count_include_pad, avgpool.divisor_override, avgpool.pad_back) == (True, 3, 0)
    assert [op.outputs[0].tensorType().shape for op in loaded.ops[1:-1]] == \
        [[1, 4, 8, 8, 8], [1, 4, 8, 8, 8], [1, 4, 4, 4, 4], [1, 4, 4, 5, 3]]  # pads: front, top and bottom 1


def test_network_dump_validates(tmp_path):
    net = conv_net()
    pool = gorn.MaxPool3d(net.ops[3])
    pool.stride_depth = 0
    with pytest.raises(gorn.Error, match=re.escape("MaxPool3dNode.stride_depth: vaule 0 is smaller")):
        net.dumpJsonToFile(str(tmp_path / "bad.json"))


# ---- registration ---------------------------------------------------------------------------------


# Last in the module: it takes no fixture, so nothing of a test is alive at the leak check.
def test_registry_places():
    order = ["ATanh", "AvgPool1d", "AvgPool2d", "Avgpool", "AvgPool3d", "BatchNorm1d", "ClampScalar",
             "ConvTranspose1d", "Conv1dTranspose", "ConvTranspose2d", "Conv2dTranspose", "ConvTranspose3d",
             "Conv3dTranspose", "PaddingMode", "ZEROS", "REFLECT", "REPLICATE", "CIRCULAR", "Conv1d", "Conv2d",
             "Conv3d", "Cos", "LogSoftmax", "MaxPool1d", "MaxPool2d", "Maxpool", "MaxPool3d", "Mish"]
    module_names = list(vars(gorn))
    positions = [module_names.index(n) for n in order]
    assert positions == sorted(positions)
    for name, alias in ALIASES.items():
        assert module_names.index(alias) == module_names.index(name) + 1
