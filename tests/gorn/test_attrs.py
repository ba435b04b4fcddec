import math

import _norvik_probe
import pytest

from norvik import gorn

F01 = 0.10000000149011612  # 0.1 narrowed to 32 bits


@pytest.fixture
def clamp():
    return gorn.ClampScalar.Init()


class Index:
    def __index__(self):
        return 5


class IntOnly:
    def __int__(self):
        return 6


class MyFloat(float):
    pass


def mismatch(source, target="float"):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


# ---- Python values by key ------------------------------------------------------------------


@pytest.mark.parametrize("value, source", [
    (1, "int64_t"), (-2**63, "int64_t"), (2**63, "uint64_t"), (2**64 - 1, "uint64_t"), (Index(), "int64_t"),
    (IntOnly(), "int64_t"), (True, "bool"), (False, "bool"), ("x", "std::string"), (b"x", "std::string"),
    (bytearray(b"x"), "std::string"), (gorn.HostTarget.Init(), "norvik::gorn::ObjectRef"),
    (gorn.Params.Init(), "norvik::gorn::ObjectRef"),
])
def test_value_kinds_by_key(clamp, value, source):
    # The held type shows in the mismatch against the float attribute; the node is unchanged.
    with pytest.raises(gorn.Error, match=mismatch(source)):
        clamp.setAttr("min", value)
    assert clamp.min == -math.inf


def test_numpy_bool_travels_as_bool(clamp):
    numpy = pytest.importorskip("numpy")
    with pytest.raises(gorn.Error, match=mismatch("bool")):
        clamp.setAttr("min", numpy.bool_(True))


@pytest.mark.parametrize("value", [2**64, -2**63 - 1, 10**30, None, [1.0], {}, object()])
def test_values_refused_by_key(clamp, value):
    # Integers beyond both 64-bit ranges are refused, never turned into a truth value.
    with pytest.raises(TypeError):
        clamp.setAttr("min", value)
    with pytest.raises(TypeError):
        clamp.hasAttr("min", value)
    with pytest.raises(TypeError):
        clamp.setAttrs({"min": value})
    assert clamp.min == -math.inf


FLT_MAX = 3.4028234663852886e38
FLT_HALFWAY = 2.0**128 - 2.0**103  # from here on the nearest 32-bit float is infinity
NARROWED = [(0.1, F01), (0.25, 0.25), (MyFloat(0.5), 0.5), (-math.inf, -math.inf), (1e300, math.inf),
            (-1e300, -math.inf), (FLT_HALFWAY, math.inf), (-FLT_HALFWAY, -math.inf),
            (math.nextafter(FLT_HALFWAY, 0), FLT_MAX), (math.nextafter(-FLT_HALFWAY, 0), -FLT_MAX)]


@pytest.mark.parametrize("value, expected", NARROWED)
def test_floats_are_narrowed(clamp, value, expected):
    clamp.setAttr("min", value)
    assert clamp.min == expected and clamp.getAttr("min") == expected
    assert type(clamp.getAttr("min")) is float


@pytest.mark.parametrize("value, expected", NARROWED)
def test_float_arguments_and_properties_are_narrowed(value, expected):
    # Beyond the 32-bit range a float becomes an infinity, never an undefined conversion.
    op = gorn.ClampScalar(gorn.Value.Init(), min=value)
    assert op.min == expected
    op.max = value
    assert op.max == expected


def test_get_attr():
    relu = gorn.ReLU.Init()
    assert relu.getAttr("max_value") == math.inf
    missing = relu.getAttr("nothing")
    assert type(missing) is gorn.ObjectRef and missing.typeKey() == "norvik::gorn::AnyNode"
    with pytest.raises(TypeError):
        relu.getAttr(key="alpha")
    with pytest.raises(TypeError):
        relu.hasAttr(key="alpha")


@pytest.mark.parametrize("cls, keys", [
    (gorn.ClampScalar, ["max", "min"]), (gorn.ReLU, ["alpha", "max_value", "threshold"]),
    (gorn.Softplus, ["beta", "threshold"]), (gorn.Abs, []), (gorn.PReLU, []),
])
def test_attrs_by_name_order(cls, keys):
    attrs = cls.Init().attrs()
    assert list(attrs) == keys
    assert attrs is not cls.Init().attrs()


def test_attrs_is_a_copy(clamp):
    d = clamp.attrs()
    d["min"] = 3.0
    assert clamp.min == -math.inf


@pytest.mark.parametrize("key, value, expected", [
    ("min", None, True), ("minimum", None, False), ("max", math.inf, True), ("min", -math.inf, True),
    ("min", math.nan, False), ("min", 1, False), ("max", "inf", False), ("max", 3.0, False),
])
def test_has_attr(clamp, key, value, expected):
    assert (clamp.hasAttr(key) if value is None else clamp.hasAttr(key, value)) is expected


def test_has_attr_float_equality():
    relu = gorn.ReLU.Init()
    assert relu.hasAttr("threshold", 0.0) and relu.hasAttr("threshold", -0.0)
    assert not relu.hasAttr("threshold", 0)  # an int is not a float
    relu.threshold = math.nan
    assert not relu.hasAttr("threshold", math.nan)
    assert not gorn.Abs.Init().hasAttr("alpha")


def test_set_attr_unknown_key(clamp):
    with pytest.raises(gorn.Error) as err:
        clamp.setAttr("minimum", 1.0)
    assert str(err.value) == "Check failed: (visitor._exist) is false\nattr key: minimum does not exist!"
    with pytest.raises(gorn.Error, match="attr key: x does not exist!"):
        gorn.Abs.Init().setAttr("x", 1.0)


OPERATOR_CLASSES = sorted((cls for name, cls in vars(gorn).items()
                           if isinstance(cls, type) and issubclass(cls, gorn.Operation) and cls.__name__ == name
                           and cls is not gorn.Operation), key=lambda cls: cls.__name__)


# Values of every kind by key, with a member of each enumeration that an attribute has.
VALUES_OF_EVERY_KIND = [0.5, 7, 2**63, True, "x", gorn.Params.Init()] + list(
    {type(v): v for cls in OPERATOR_CLASSES for v in cls.Init().attrs().values()
     if not isinstance(v, (bool, int, float, str))}.values())


def outcome(call):
    try:
        call()
    except gorn.Error as err:
        return str(err)
    return None


def same(a, b):
    return type(a) is type(b) and (a == b or (a != a and b != b))


@pytest.mark.parametrize("cls", OPERATOR_CLASSES, ids=lambda cls: cls.__name__)
def test_attributes_by_key_agree_with_the_bulk_forms(cls):
    # getAttr and setAttr reach each field directly; attrs() and setAttrs() go through the
    # node's reflection. Both read the same values and take or refuse the same values.
    op = cls.Init()
    for key, value in op.attrs().items():
        assert same(op.getAttr(key), value)
        op.setAttr(key, op.getAttr(key))
        assert same(op.attrs()[key], value)
        for other in VALUES_OF_EVERY_KIND:
            assert outcome(lambda: op.setAttr(key, other)) == outcome(lambda: op.setAttrs({key: other}))
            assert same(op.getAttr(key), op.attrs()[key])


# ---- setAttrs: in the order given, all or nothing ---------------------------------------------


def test_set_attrs_applies_all(clamp):
    assert clamp.setAttrs({"max": 6.0, "min": 0.5}) is None
    assert (clamp.min, clamp.max) == (0.5, 6.0)
    clamp.setAttrs({})
    assert (clamp.min, clamp.max) == (0.5, 6.0)


@pytest.mark.parametrize("attrs, message", [
    ({"min": 1.0, "nothing": 2.0}, "attr key: nothing does not exist!"),
    ({"min": 1.0, "max": 2}, "cast type mismatch, source type is int64_t, but target type is float"),
    ({"max": True, "min": 1.0}, "source type is bool"),
])
def test_set_attrs_leaves_node_unchanged_on_failure(clamp, attrs, message):
    with pytest.raises(gorn.Error, match=message):
        clamp.setAttrs(attrs)
    assert (clamp.min, clamp.max) == (-math.inf, math.inf)


def test_set_attrs_keys():
    relu = gorn.ReLU.Init()
    relu.setAttrs({b"alpha": 0.5, "threshold": 1.0})
    assert (relu.alpha, relu.threshold) == (0.5, 1.0)
    relu.setAttrs({"alpha": 0.25, b"alpha": 0.75})  # the first of two equal keys wins
    assert relu.alpha == 0.25
    for bad in ({1: 0.5}, [("alpha", 0.5)], None):
        with pytest.raises(TypeError):
            relu.setAttrs(bad)
    with pytest.raises(TypeError):
        relu.setAttrs({"alpha": 0.5, "threshold": None})
    assert relu.alpha == 0.25


def test_set_attrs_on_operator_without_attributes():
    with pytest.raises(gorn.Error, match="attr key: k does not exist!"):
        gorn.Abs.Init().setAttrs({"k": 1})


# ---- parameter-block attributes --------------------------------------------------------------


def test_params_attribute_by_key():
    p = gorn.Params.Init()
    op = gorn.PReLU.Init()
    op.alpha = p
    assert op.hasAttr("alpha") and not op.hasAttr("alpha", p)  # p arrives as a plain handle
    got = op.getAttr("alpha")
    assert type(got) is gorn.ObjectRef and got.typeKey() == "norvik::gorn::AnyNode"
    assert op.attrs() == {}
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::ObjectRef", "norvik::gorn::Params")):
        op.setAttr("alpha", p)
    (listed,) = op.paramsAttrs()
    assert type(listed) is gorn.Params and listed.same_as(p)


def test_params_attrs_defined_filter():
    op = gorn.PReLU.Init()
    undefined = op.paramsAttrs(False)
    assert len(undefined) == 1 and not undefined[0].defined()
    assert op.paramsAttrs(True) == [] and op.paramsAttrs(is_defined=True) == []
    op.alpha = gorn.Params.Init()
    assert op.paramsAttrs(True)[0].same_as(op.alpha)


# ---- node reflection behind the bindings ------------------------------------------------------


@pytest.mark.parametrize("cls, infos", [
    (gorn.ClampScalar, [("min", "float, default=-inf"), ("max", "float, default=inf")]),
    (gorn.ELU, [("alpha", "float, default=1")]),
    (gorn.Hardsigmoid, [("alpha", "float, default=0.166667"), ("beta", "float, default=0.5")]),
    (gorn.Hardtanh, [("min_val", "float, default=-1"), ("max_val", "float, default=1")]),
    (gorn.Softplus, [("beta", "float, default=1"), ("threshold", "float, default=20")]),
    (gorn.Hardshrink, [("lambda", "float, default=0.5")]),
    (gorn.Softshrink, [("lambda", "float, default=0.5")]),
    (gorn.ReLU, [("alpha", "float, default=0"), ("max_value", "float, default=inf"),
                 ("threshold", "float, default=0")]),
    (gorn.PReLU, [("alpha", "norvik::gorn::Params")]),
    (gorn.Abs, []), (gorn.Input, []),
])
def test_field_infos(cls, infos):
    assert _norvik_probe.attr_field_infos(cls.Init()) == [(n, t, "") for n, t in infos]


def test_bulk_setter_of_the_node():
    relu = gorn.ReLU.Init()
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        _norvik_probe.set_attrs_bulk(relu, {"alpha": 0.5, "max_value": 2.0})
    assert (relu.alpha, relu.max_value) == (0.5, 2.0)  # assigned before the missing name
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "float&")):
        _norvik_probe.set_attrs_bulk(relu, {"alpha": 1, "max_value": 1.0, "threshold": 1.0})
    _norvik_probe.set_attrs_bulk(relu, {"alpha": 0.25, "max_value": 1.0, "threshold": 3.0, "other": 1})
    assert (relu.alpha, relu.max_value, relu.threshold) == (0.25, 1.0, 3.0)
    _norvik_probe.set_attrs_bulk(gorn.Abs.Init(), {"anything": 1})


def test_structural_comparison():
    a, b = gorn.ReLU.Init(), gorn.ReLU.Init()
    assert _norvik_probe.structural_equal(a, b)
    b.threshold = 1.0
    assert not _norvik_probe.structural_equal(a, b)
    b.threshold = 0.0
    b.setName("other")
    assert not _norvik_probe.structural_equal(a, b)
    b.setName("")
    tags_before = (b.op_id, b.name, b.inputs, b.outputs, b.tags)
    assert _norvik_probe.structural_equal(a, b)
    # comparing reads the peer and never writes into it
    assert (b.op_id, b.name, b.inputs, b.outputs, b.tags) == tags_before
    assert not _norvik_probe.structural_equal(gorn.Hardshrink.Init(), gorn.Softshrink.Init())
    k1, k2 = gorn.KavraTarget(gorn.KM520), gorn.KavraTarget(gorn.KM520)
    assert _norvik_probe.structural_equal(k1, k2)
    assert not _norvik_probe.structural_equal(k1, gorn.KavraTarget.Init())
    assert _norvik_probe.structural_equal(gorn.HostTarget.Init(), gorn.HostTarget.Init())


@pytest.mark.parametrize("value, ok", [(0.0, True), (-0.0, True), (math.inf, True), (0.5, True),
                                       (-0.5, False), (-math.inf, False), (math.nan, False)])
@pytest.mark.parametrize("cls", [gorn.Hardshrink, gorn.Softshrink])
def test_float_lower_bound(cls, value, ok):
    op = cls.Init()
    setattr(op, "lambda", value)
    if ok:
        op.checkBound()
        return
    with pytest.raises(gorn.Error) as err:
        op.checkBound()
    text = {-0.5: "-0.5", -math.inf: "-inf"}.get(value, "nan")
    assert str(err.value) == (f"Check failed: (begin <= _value) is false\n{cls.type_key}.lambda: "
                              f"vaule {text} is smaller than the lower bound 0")
