import math
import re

import pytest
from helpers import doc, docs, signatures

from norvik import gorn

DOC_A = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t"
DOC_B = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t"
DOC_C = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t\t"
DOC_D = "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t"
SHRINK = "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tlambda:\t\t系数λ，默认为0.5\n\t\t\t\t\t"
F16 = 0.1666666716337204

# name, alias, constructor docstrings, constructor signatures (after "self: <cls>, "),
# attributes as (name, value after Init, property docstring)
PLAIN = [
    ("Abs", None, DOC_A), ("ACos", None, DOC_A), ("ACosh", None, DOC_A), ("ASin", None, DOC_A),
    ("ASinh", None, DOC_A), ("ATan", None, DOC_A), ("ATanh", None, DOC_A), ("Cos", None, DOC_A),
    ("Cosh", None, DOC_A), ("GELU", "Gelu", DOC_B), ("Hardswish", None, DOC_C), ("Log", None, DOC_A),
    ("LogSigmoid", None, DOC_A), ("Mish", None, DOC_C), ("Neg", None, DOC_A), ("Sigmoid", None, DOC_A),
    ("SiLU", "Silu", DOC_D), ("Sin", None, DOC_A), ("Sinh", None, DOC_A), ("Softsign", None, DOC_A),
    ("Sqrt", None, DOC_A), ("Tan", None, DOC_A), ("Tanh", None, DOC_D), ("Tanhshrink", None, DOC_A),
]
WITH_ATTRS = [
    ("ClampScalar", None,
     ["\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin:\t\t裁剪的下限，默认负无穷\n\t\t\t\t\t"
      ":param\tmax:\t\t裁剪的上限，默认正无穷\n\t\t\t\t\t"],
     ["input: norvik.gorn.Value, min: float = -inf, max: float = inf"],
     [("min", -math.inf, "裁剪的下限，默认负无穷"), ("max", math.inf, "裁剪的上限，默认正无穷")]),
    ("ELU", "Elu",
     ["\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t负半轴的系数\n\t\t\t\t"],
     ["input: norvik.gorn.Value, alpha: float = 1.0"],
     [("alpha", 1.0, "负半轴的系数")]),
    ("Hardsigmoid", None,
     ["\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t输入\n\t\t\t\t\t:param\talpha:\tHardsigmoid的系数α，默认为1/6\n"
      "\t\t\t\t\t:param\tbeta:\tHardsigmoid的系数β，默认为0.5\n\t\t\t\t\t"],
     ["input: norvik.gorn.Value, alpha: float = 0.1666666716337204, beta: float = 0.5"],
     [("alpha", F16, "系数α"), ("beta", 0.5, "系数β")]),
    ("Hardtanh", None,
     ["\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tmin_val:\tHardtanh的最小值，默认为 -1.0\n"
      "\t\t\t\t\t:param\tmax_val:\tHardtanh的最大值，默认为  1.0\n\t\t\t\t\t"],
     ["input: norvik.gorn.Value, min_val: float = -1.0, max_val: float = 1.0"],
     [("min_val", -1.0, "Hardtanh的最小值，默认为 -1.0"), ("max_val", 1.0, "Hardtanh的最大值，默认为  1.0")]),
    ("Softplus", None,
     ["\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t系数β，默认为1.0\n"
      "\t\t\t\t\t:param\tthreshold:\t阈值，默认为20.0\n\t\t\t\t\t"],
     ["input: norvik.gorn.Value, beta: float = 1.0, threshold: float = 20.0"],
     [("beta", 1.0, "系数β，默认为1.0"), ("threshold", 20.0, "阈值，默认为20.0")]),
    ("Hardshrink", None, [SHRINK], ["input: norvik.gorn.Value, lambda: float = 0.5"],
     [("lambda", 0.5, "系数λ，默认为0.5")]),
    ("Softshrink", None, [SHRINK], ["input: norvik.gorn.Value, lambda: float = 0.5"],
     [("lambda", 0.5, "系数λ，默认为0.5")]),
    ("ReLU", "Relu",
     ["\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t",
      "\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t\t输入\n\t\t\t\t:param\talpha:\t\t\t系数\n\t\t\t\t"
      ":param\tmax_value:\t\t最大值\n\t\t\t\t:param\tthreshold:\t\t转折点\n\t\t\t\t"],
     ["input: norvik.gorn.Value",
      "input: norvik.gorn.Value, alpha: float, max_value: float = inf, threshold: float = 0"],
     [("alpha", 0.0, "系数"), ("max_value", math.inf, "最大值"), ("threshold", 0.0, "转折点")]),
    ("PReLU", "Prelu",
     ["\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\talpha:\t\t系数\n\t\t\t\t"],
     ["input: norvik.gorn.Value, alpha: norvik.gorn.Params"],
     [("alpha", None, "系数")]),
]
ALL = [(n, a, [d], [f"input: norvik.gorn.Value"], []) for n, a, d in PLAIN] + WITH_ATTRS
NAMES = [row[0] for row in ALL]
FLOAT_ATTRS = [(row[0], name) for row in WITH_ATTRS for name, init, _ in row[4] if init is not None]

REGISTRY_ORDER = ["Abs", "ACos", "ACosh", "ASin", "ASinh", "ATan", "ATanh", "ClampScalar", "Cos", "Cosh", "ELU",
                  "GELU", "Hardshrink", "Hardsigmoid", "Hardswish", "Hardtanh", "Log", "LogSigmoid", "Mish", "Neg",
                  "PReLU", "ReLU", "Sigmoid", "SiLU", "Sin", "Sinh", "Softplus", "Softshrink", "Softsign", "Sqrt",
                  "Tan", "Tanh", "Tanhshrink"]


@pytest.fixture
def value():
    return gorn.Value(gorn.TensorType.Init())


@pytest.mark.parametrize("name, alias, ctor_docs, ctor_sigs, attrs", ALL, ids=NAMES)
def test_class(name, alias, ctor_docs, ctor_sigs, attrs):
    cls = getattr(gorn, name)
    assert cls.__name__ == name and cls.__bases__ == (gorn.Operation,) and cls.__doc__ is None
    assert cls.type_key == f"norvik::gorn::{name}Node"
    if alias:
        assert getattr(gorn, alias) is cls
    default_doc = "默认构造函数." if name == "Softplus" else "默认构造函数"
    assert docs(cls.__init__) == [default_doc, *ctor_docs, "将父类强制转换为子类（该类型）"]
    sigs = signatures(cls.__init__)
    assert sigs[0] == f"__init__(self: norvik.gorn.{name}) -> None"
    assert sigs[1:-1] == [f"__init__(self: norvik.gorn.{name}, {s}) -> None" for s in ctor_sigs]
    assert sigs[-1] == f"__init__(self: norvik.gorn.{name}, arg0: norvik.gorn.ObjectRef) -> None"
    assert signatures(cls.clone) == [f"clone(self: norvik.gorn.{name}, depth: int = 1) -> norvik.gorn.{name}"]
    assert doc(cls.Init) == "创建一个初始化(非空)对象"
    assert [n for n in vars(cls) if not n.startswith("_")] == [a for a, _, _ in attrs] + ["type_key", "clone", "Init"]
    for attr, _, attr_doc in attrs:
        prop = getattr(cls, attr)
        assert prop.__doc__ == attr_doc


@pytest.mark.parametrize("name, alias, ctor_docs, ctor_sigs, attrs", ALL, ids=NAMES)
def test_init(name, alias, ctor_docs, ctor_sigs, attrs):
    cls = getattr(gorn, name)
    a, b = cls.Init(), cls.Init()
    assert type(a) is cls and a.defined() and not a.same_as(b) and a.unique()
    assert a.typeKey() == cls.type_key and a.isActivate() and a.op_id == -1 and a.inputs == [] == a.outputs
    assert a.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    a.checkBound()
    a.checkNull()
    for attr, init, _ in attrs:
        if init is not None:
            assert getattr(a, attr) == init
    expected = {n: v for n, v, _ in attrs if v is not None}
    assert a.attrs() == dict(sorted(expected.items()))
    assert gorn.Operation.Create(name, "").typeKey() == cls.type_key


@pytest.mark.parametrize("name", NAMES)
def test_construct_from_input(name, value):
    cls = getattr(gorn, name)
    extra = (gorn.Params.Init(),) if name == "PReLU" else ()
    for op in (cls(value, *extra), cls(input=value, *extra) if not extra else cls(input=value, alpha=extra[0])):
        assert type(op) is cls and op.defined() and op.isActivate()
        assert op.inputs == [value] and any(u.same_as(op) for u in value.getUsesOp())
        (out,) = op.outputs
        assert out.op().same_as(op) and not out.tensorType().same_as(value.tensorType())
    with pytest.raises(TypeError):
        cls(None)
    with pytest.raises(TypeError):
        cls(input=None)


class ReLUSub(gorn.ReLU):
    pass


# `Op(value)` is served before the overload dispatch; every other call takes __init__.
@pytest.mark.parametrize("cls", [gorn.ReLU, gorn.Sigmoid, gorn.Copy, ReLUSub])
@pytest.mark.parametrize("arg", ["value", "params", "undefined"])
def test_one_value_construction(cls, arg, value):
    given = {"value": value, "params": gorn.Params.Init(), "undefined": gorn.Value()}[arg]
    op = cls(given)
    assert type(op) is cls and op.inputs == [given] and op.inputs[0].same_as(given)
    by_keyword = cls(input=given)
    assert len(op.outputs) == len(by_keyword.outputs) and (arg != "value" or len(op.outputs) == 1)
    assert all(o.op().same_as(op) for o in op.outputs)
    other = gorn.Value(value.tensorType())
    assert op.__init__(other) is None and op.inputs[0].same_as(given)  # a second __init__ is ignored
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(gorn.Value.__new__(gorn.Value))


@pytest.mark.parametrize("name", NAMES)
def test_downcast_and_clone(name, value):
    cls = getattr(gorn, name)
    op = cls.Init()
    base = gorn.Operation(op)
    assert cls(base).same_as(op) and type(cls(base)) is cls
    other = gorn.Neg if cls is not gorn.Neg else gorn.Abs
    assert not other(base).defined()
    assert not cls(gorn.HostTarget.Init()).defined()
    with pytest.raises(TypeError):
        cls(parent=base)
    c1, c2 = op.clone(), op.clone(1)
    assert type(c1) is cls and not c1.same_as(op) and c1.attrs() == op.attrs()
    assert not cls().defined() and cls().type_key == cls.type_key


@pytest.mark.parametrize("name", [n for n, *_ in PLAIN])
def test_plain_operators_have_no_attributes(name):
    op = getattr(gorn, name).Init()
    assert op.attrs() == {} and op.paramsAttrs() == [] and not op.hasAttr("alpha")
    with pytest.raises(gorn.Error, match="attr key: alpha does not exist!"):
        op.setAttr("alpha", 1.0)
    op.setAttrs({})


@pytest.mark.parametrize("name, attr", FLOAT_ATTRS)
def test_float_properties(name, attr):
    cls = getattr(gorn, name)
    op = cls.Init()
    same = gorn.Operation(op)
    setattr(op, attr, 0.1)
    assert getattr(op, attr) == 0.10000000149011612 and same.getAttr(attr) == 0.10000000149011612
    setattr(op, attr, 6)  # an int is converted
    assert getattr(op, attr) == 6.0
    setattr(op, attr, -5.0)  # no bound is checked here
    assert getattr(op, attr) == -5.0 and op.hasAttr(attr, -5.0)
    op.setAttr(attr, 2.5)
    assert getattr(op, attr) == 2.5
    with pytest.raises(TypeError):
        setattr(op, attr, "x")
    with pytest.raises(TypeError):
        setattr(op, attr, None)
    undefined = cls()
    with pytest.raises(gorn.Error, match="^" + re.escape(f"{name}::{attr}: undefined handle") + "$"):
        getattr(undefined, attr)
    with pytest.raises(gorn.Error, match="^" + re.escape(f"{name}::{attr}: undefined handle") + "$"):
        setattr(undefined, attr, 1.0)


@pytest.mark.parametrize("name, args, kwargs, expected", [
    ("ClampScalar", (0, 6), {}, {"min": 0.0, "max": 6.0}),
    ("ClampScalar", (), {"max": 0.1}, {"min": -math.inf, "max": 0.10000000149011612}),
    ("ELU", (0.5,), {}, {"alpha": 0.5}),
    ("Hardsigmoid", (1 / 6,), {}, {"alpha": F16, "beta": 0.5}),
    ("Hardtanh", (2.0, -2.0), {}, {"min_val": 2.0, "max_val": -2.0}),
    ("Softplus", (), {"threshold": 10.0}, {"beta": 1.0, "threshold": 10.0}),
    ("Hardshrink", (), {"lambda": -1.0}, {"lambda": -1.0}),
    ("Softshrink", (0.25,), {}, {"lambda": 0.25}),
    ("ReLU", (), {}, {"alpha": 0.0, "max_value": math.inf, "threshold": 0.0}),
    ("ReLU", (0.2,), {}, {"alpha": 0.20000000298023224, "max_value": math.inf, "threshold": 0.0}),
    ("ReLU", (0.0, 6.0, 1), {}, {"alpha": 0.0, "max_value": 6.0, "threshold": 1.0}),
    ("ReLU", (0.0,), {"threshold": 2.0}, {"alpha": 0.0, "max_value": math.inf, "threshold": 2.0}),
])
def test_constructor_arguments(value, name, args, kwargs, expected):
    op = getattr(gorn, name)(value, *args, **kwargs)
    assert {k: getattr(op, k) for k in expected} == expected


@pytest.mark.parametrize("name, args, kwargs", [
    ("ReLU", (), {"max_value": 6.0}), ("ClampScalar", ("x",), {}), ("ELU", (None,), {}),
    ("PReLU", (gorn.HostTarget.Init(),), {}), ("Hardtanh", (1.0, 2.0, 3.0), {}),
])
def test_constructor_mismatches(value, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(gorn, name)(value, *args, **kwargs)


def test_prelu_alpha(value):
    p, q = gorn.Params.Init(), gorn.Params.Init()
    op = gorn.PReLU(value, p)
    got = op.alpha
    assert type(got) is gorn.Params and got.same_as(p) and p.use_count() == 3
    del got
    op.alpha = q
    assert op.alpha.same_as(q) and p.use_count() == 1
    with pytest.raises(TypeError):
        gorn.PReLU(input=value)
    assert not gorn.PReLU.Init().alpha.defined()
    with pytest.raises(TypeError):
        op.alpha = None
    with pytest.raises(TypeError):
        op.alpha = gorn.Value(gorn.TensorType.Init())
    with pytest.raises(gorn.Error, match="^PReLU::alpha: undefined handle$"):
        gorn.PReLU().alpha
    assert gorn.PReLU.alpha.fget.__doc__.startswith("(arg0: norvik.gorn.PReLU) -> norvik.gorn.Params")


def test_relu_resolution_with_int_default(value):
    relu = gorn.ReLU(value, 0.2)
    assert relu.threshold == 0.0 and type(relu.threshold) is float
    assert not relu.hasAttr("threshold", 0) and relu.hasAttr("threshold", 0.0)
    assert not relu.hasAttr("lambda")


# Last in the module: it takes no fixture, so nothing of a test is alive at the leak check.
def test_all_33_in_registry_order():
    assert sorted(NAMES) == sorted(REGISTRY_ORDER) and len(NAMES) == 33
    module_names = list(vars(gorn))
    positions = [module_names.index(n) for n in REGISTRY_ORDER]
    assert positions == sorted(positions)
    for name, alias, *_ in ALL:
        if alias:
            assert module_names.index(alias) == module_names.index(name) + 1
    aliases = {row[1] for row in ALL} - {None}
    assert aliases == {"Gelu", "Silu", "Elu", "Relu", "Prelu"}
