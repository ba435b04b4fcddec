"""Normalisation operators: BatchNorm1d-3d, InstanceNorm1d-3d, LayerNorm, Softmax, LogSoftmax, Normalize."""

import io
import math
import re

import _norvik_probe as probe
import pytest
from helpers import doc, docs, round_trip, signatures

from norvik import gorn

EPS5 = 9.999999747378752e-06  # 1e-05 narrowed to 32 bits
EPS12 = 9.999999960041972e-13  # 1e-12 narrowed to 32 bits
PARAMS = "norvik::gorn::Params"
OPT = "norvik::gorn::Optional<norvik::gorn::Params>"
INTS = "norvik::gorn::Array<int64_t>"

BATCH_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\tvariance:\t乘数因子\n\t\t\t\t\t"
             ":param\tmean:\t\t加数因子\n\t\t\t\t\t")
INST_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\teps:\t\t防止除以0的小浮点数，默认为1e-5\n"
            "\t\t\t\t\t:param\tgamma:\t\t输入\n\t\t\t\t\t:param\tbeta:\t\t输入\n\t\t\t\t\t")
LAYER_DOC = ("\n\t\t\t\t构造函数\n\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t:param\taxis:\t\t待归一化的维度\n\t\t\t\t:param\teps:"
             "\t\t防止除以0的小浮点数，默认为1e-5\n\t\t\t\t:param\tgamma:\t\t输入\n\t\t\t\t:param\tbeta:\t\t输入\n\t\t\t\t")
SOFTMAX_DOCS = ["\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t",
                "\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t指定Softmax的维度，默认为-1，"
                "表示最后一维\n\t\t\t\t\t"]
LOGSOFTMAX_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t指定LogSoftmax的维度，"
                  "默认为-1，表示最后一维\n\t\t\t\t\t")
NORMALIZE_DOC = ("\n\t\t\t\t\t构造函数\n\t\t\t\t\t:param\tinput:\t\t输入\n\t\t\t\t\t:param\taxis:\t\t待归一化的维度（支持负数索引）\n"
                 "\t\t\t\t\t:param\tp:\t\t\t范数公式中的指数值，默认为2\n\t\t\t\t\t:param\teps:\t\t防止除以0的小浮点数，默认为1e-12"
                 "\n\t\t\t\t\t")

V = "input: norvik.gorn.Value"
OPT_SIG = "Optional[norvik.gorn.Params] = None"
EPS_DOC, WEIGHT_DOC, BIAS_DOC = "防止除以0的小浮点数，默认为1e-5", "仿射计算中的weight", "仿射计算中的bias"
UNDEFINED = object()  # an undefined Params handle

# name, alias, constructor docstrings, constructor signatures (after "self: <cls>, "),
# properties as (name, value after Init, docstring), native field information
BATCH_PROPS = [("variance", UNDEFINED, "Batchnorm的乘数因子"), ("mean", UNDEFINED, "Batchnorm加数因子")]
BATCH_INFOS = [("variance", PARAMS), ("mean", PARAMS)]
BATCH_SIG = [f"{V}, variance: norvik.gorn.Params, mean: norvik.gorn.Params"]
INST_PROPS = [("eps", EPS5, EPS_DOC), ("gamma", None, WEIGHT_DOC), ("beta", None, BIAS_DOC)]
INST_INFOS = [("eps", "float, default=1e-05"), ("gamma", OPT), ("beta", OPT)]
INST_SIG = [f"{V}, eps: float = 1e-05, gamma: {OPT_SIG}, beta: {OPT_SIG}"]
CLASSES = [
    ("BatchNorm1d", None, [BATCH_DOC], BATCH_SIG, BATCH_PROPS, BATCH_INFOS),
    ("BatchNorm2d", "Batchnorm", [BATCH_DOC], BATCH_SIG, BATCH_PROPS, BATCH_INFOS),
    ("BatchNorm3d", None, [BATCH_DOC], BATCH_SIG,
     [("variance", UNDEFINED, "BatchNorm3d的乘数因子"), ("mean", UNDEFINED, "BatchNorm3d加数因子")], BATCH_INFOS),
    ("InstanceNorm1d", None, [INST_DOC], INST_SIG, INST_PROPS, INST_INFOS),
    ("InstanceNorm2d", None, [INST_DOC], INST_SIG, INST_PROPS, INST_INFOS),
    ("InstanceNorm3d", None, [INST_DOC], INST_SIG, INST_PROPS, INST_INFOS),
    ("LayerNorm", "Layernorm", [LAYER_DOC],
     [f"{V}, axis: list[int], eps: float = 1e-05, gamma: {OPT_SIG}, beta: {OPT_SIG}"],
     [("axis", [], "待归一化的维度")] + INST_PROPS, [("axis", INTS)] + INST_INFOS),
    ("Softmax", None, SOFTMAX_DOCS, [V, f"{V}, axis: int"],
     [("axis", -1, "Softmax的维度，默认为-1，表示最后一维")], [("axis", "int64_t, default=-1")]),
    ("LogSoftmax", None, [LOGSOFTMAX_DOC], [f"{V}, axis: int = -1"],
     [("axis", -1, "指定LogSoftmax的维度，默认为-1，表示最后一维")], [("axis", "int64_t, default=-1")]),
    ("Normalize", None, [NORMALIZE_DOC], [f"{V}, axis: list[int], p: float = 2, eps: float = 1e-12"],
     [("axis", [], "待归一化的维度（支持负数索引）"), ("p", 2.0, "范数公式中的指数值，默认为2"),
      ("eps", EPS12, "防止除以0的小浮点数，默认为1e-12")],
     [("axis", INTS), ("p", "float, default=2"), ("eps", "float, default=1e-12")]),
]
NAMES = [row[0] for row in CLASSES]
BATCH = ["BatchNorm1d", "BatchNorm2d", "BatchNorm3d"]
INSTANCE = ["InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d"]
AFFINE = INSTANCE + ["LayerNorm"]
# an input shape each class validates
SHAPES = {"BatchNorm1d": (2, 3, 5), "BatchNorm3d": (2, 3, 4, 5, 6), "InstanceNorm1d": (2, 3, 5),
          "InstanceNorm3d": (2, 3, 4, 5, 6)}


def tensor(shape):
    return gorn.TensorType(gorn.FloatType.FP32(), shape, gorn.Layout())


def value(shape=(2, 3, 4, 5)):
    return gorn.Value("x", tensor(list(shape)), gorn.HostMem.Init())


def params(n):
    return gorn.Params(tensor([n]), False)


def build(name, v, *blocks):
    """An operator of each class from the value; parameter blocks where the class takes them."""
    cls = getattr(gorn, name)
    if name in BATCH:
        return cls(v, *blocks) if blocks else cls(v, params(3), params(3))
    if name in INSTANCE:
        return cls(v, 1e-05, *blocks)
    if name == "LayerNorm":
        return cls(v, [-1], 1e-05, *blocks)
    if name == "Normalize":
        return cls(v, [1])
    return cls(v)


# ---- classes, docstrings and Init --------------------------------------------------------------


@pytest.mark.parametrize("name, alias, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_class(name, alias, ctor_docs, ctor_sigs, props, infos):
    cls = getattr(gorn, name)
    assert cls.__name__ == name and cls.__bases__ == (gorn.Operation,) and cls.__doc__ is None
    assert cls.type_key == f"norvik::gorn::{name}Node"
    if alias:
        assert getattr(gorn, alias) is cls
    assert docs(cls.__init__) == ["默认构造函数", *ctor_docs, "将父类强制转换为子类（该类型）"]
    sigs = signatures(cls.__init__)
    assert sigs[1:-1] == [f"__init__(self: norvik.gorn.{name}, {s}) -> None" for s in ctor_sigs]
    assert sigs[-1] == f"__init__(self: norvik.gorn.{name}, arg0: norvik.gorn.ObjectRef) -> None"
    assert signatures(cls.clone) == [f"clone(self: norvik.gorn.{name}, depth: int = 1) -> norvik.gorn.{name}"]
    assert doc(cls.Init) == "创建一个初始化(非空)对象"
    assert [n for n in vars(cls) if not n.startswith("_")] == [p for p, _, _ in props] + ["type_key", "clone", "Init"]
    for prop, _, prop_doc in props:
        assert getattr(cls, prop).__doc__ == prop_doc


def test_property_signatures():
    assert signatures(gorn.InstanceNorm1d.gamma.fget) == [
        "(arg0: norvik.gorn.InstanceNorm1d) -> Optional[norvik.gorn.Params]"]
    assert signatures(gorn.InstanceNorm1d.gamma.fset) == [
        "(arg0: norvik.gorn.InstanceNorm1d, arg1: Optional[norvik.gorn.Params]) -> None"]
    assert signatures(gorn.LayerNorm.axis.fget) == ["(arg0: norvik.gorn.LayerNorm) -> list[int]"]
    assert signatures(gorn.BatchNorm1d.mean.fset) == [
        "(arg0: norvik.gorn.BatchNorm1d, arg1: norvik.gorn.Params) -> None"]


@pytest.mark.parametrize("name, alias, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_init(name, alias, ctor_docs, ctor_sigs, props, infos):
    cls = getattr(gorn, name)
    op = cls.Init()
    assert type(op) is cls and op.defined() and op.unique() and not op.same_as(cls.Init())
    assert op.typeKey() == cls.type_key and not op.isActivate() and op.op_id == -1
    assert op.inputs == [] == op.outputs and op.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    for prop, init, _ in props:
        got = getattr(op, prop)
        if init is UNDEFINED:
            assert type(got) is gorn.Params and not got.defined()
        else:
            assert got == init and type(got) is type(init)
    op.checkBound()
    op.checkNull()
    assert probe.attr_field_infos(op) == [(n, t, "") for n, t in infos]
    assert probe.attr_names(op) == sorted(p for p, _, _ in props)
    assert gorn.Operation.Create(name, "").typeKey() == cls.type_key


@pytest.mark.parametrize("name", NAMES)
def test_construct_from_input(name):
    shape = SHAPES.get(name, (2, 3, 4, 5))
    v = value(shape)
    op = build(name, v)
    assert type(op) is getattr(gorn, name) and op.inputs == [v]
    (out,) = op.outputs
    assert out.op().same_as(op) and out.tensorType().shape == list(shape)
    assert not out.tensorType().same_as(v.tensorType())
    probe.validate(op)


@pytest.mark.parametrize("name", NAMES)
def test_undefined_input_is_refused(name):
    with pytest.raises(gorn.Error) as err:
        build(name, gorn.Value())
    assert str(err.value) == f"Check failed: (input.defined()) is false\nnorvik::gorn::{name}Node: the input is undefined"
    with pytest.raises(TypeError):
        build(name, None)


@pytest.mark.parametrize("name", NAMES)
def test_downcast_clone_and_undefined_handles(name):
    cls = getattr(gorn, name)
    op = cls.Init()
    assert cls(gorn.Operation(op)).same_as(op) and type(cls(gorn.Operation(op))) is cls
    other = gorn.Softmax if cls is not gorn.Softmax else gorn.LogSoftmax
    assert not other(op).defined()
    clone = op.clone()
    assert type(clone) is cls and not clone.same_as(op) and probe.structural_equal(clone, op)
    # where the constructor needs more than the input, a lone value matches the down-cast
    # constructor; the undefined handle refuses access
    props = [p for p, *_ in next(row for row in CLASSES if row[0] == name)[4]]
    lone = cls(value()) if name in BATCH + ["LayerNorm", "Normalize"] else cls(gorn.HostTarget.Init())
    for undefined in (lone, cls()):
        assert not undefined.defined()
        for prop in props:
            with pytest.raises(gorn.Error, match="^" + re.escape(f"{name}::{prop}: undefined handle") + "$"):
                getattr(undefined, prop)
            with pytest.raises(gorn.Error, match="undefined handle"):
                setattr(undefined, prop, getattr(op, prop))
        for member in (lambda o: o.attrs(), lambda o: o.paramsAttrs(), lambda o: o.getAttr(props[0]),
                       lambda o: o.hasAttr(props[0]), lambda o: o.checkBound()):
            with pytest.raises(gorn.Error, match="undefined handle"):
                member(undefined)


# ---- batch normalisation ------------------------------------------------------------------------


@pytest.mark.parametrize("name", BATCH)
def test_batchnorm_parameter_blocks(name):
    cls = getattr(gorn, name)
    var, mean = params(3), params(3)
    op = cls(input=value(), variance=var, mean=mean)
    assert op.variance.same_as(var) and op.mean.same_as(mean)  # shared, not copied
    assert op.variance is not op.variance
    assert var.use_count() == 2
    m_listed, v_listed = op.paramsAttrs()
    assert m_listed.same_as(mean) and v_listed.same_as(var)  # by name: mean first
    del m_listed, v_listed
    assert op.inputs == [op.inputs[0]] and not any(i.same_as(var) for i in op.inputs)
    other = params(3)
    op.mean = other
    assert op.mean.same_as(other) and mean.use_count() == 1
    init = cls.Init()
    undefined = init.paramsAttrs(False)
    assert len(undefined) == 2 and not any(p.defined() for p in undefined)
    assert init.paramsAttrs(True) == []


def test_batchnorm_refusals():
    op = gorn.BatchNorm2d(value(), params(3), params(3))
    for args in [(None, params(3)), (params(3), None), (params(3),), (params(3), gorn.Value())]:
        with pytest.raises(TypeError):
            gorn.BatchNorm2d(value(), *args)
    for bad in (None, gorn.HostTarget.Init(), 1.0):
        with pytest.raises(TypeError):
            op.variance = bad
    # from Python a block travels by key as a plain handle, which is not a Params
    with pytest.raises(gorn.Error) as err:
        op.setAttr("mean", params(3))
    assert str(err.value) == ("cast type mismatch, source type is norvik::gorn::ObjectRef, "
                              "but target type is norvik::gorn::Params")
    with pytest.raises(gorn.Error) as err:
        op.setAttr("Mean", 1.0)
    assert str(err.value) == "Check failed: (visitor._exist) is false\nattr key: Mean does not exist!"
    assert op.hasAttr("variance") and not op.hasAttr("Variance") and op.attrs() == {}
    op.checkBound()


def test_batchnorm_reflection_with_native_values():
    op = gorn.BatchNorm1d.Init()
    p, q = params(3), params(3)
    probe.set_attr_typed(op, "variance", p)
    assert op.variance.same_as(p) and probe.has_attr_typed(op, "variance", p)
    assert not probe.has_attr_typed(op, "variance", q) and not probe.has_attr_typed(op, "variance", 1)
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        probe.set_attrs_bulk(op, {"variance": q})  # no "mean": raised after variance changed
    assert op.variance.same_as(q)
    with pytest.raises(IndexError):
        probe.set_attrs_bulk(op, {"mean": p})  # no "variance": nothing changes
    assert op.variance.same_as(q) and not op.mean.defined()


# ---- instance and layer normalisation: optional parameter blocks ---------------------------------


def test_instancenorm_defaults_and_narrowing():
    op = gorn.InstanceNorm1d(value((2, 3, 8)))
    assert op.eps == EPS5 and op.gamma is None and op.beta is None and op.paramsAttrs() == []
    assert gorn.InstanceNorm1d(value(), eps=0.1).eps == 0.10000000149011612
    for eps in (0, -1.0):  # stored as given; no bound
        weak = gorn.InstanceNorm2d(value(), eps)
        assert weak.eps == eps
        weak.checkBound()
    op.eps = 2
    assert op.eps == 2.0 and op.hasAttr("eps", 2.0) and not op.hasAttr("eps", 2)
    op.eps = math.nan
    assert not op.hasAttr("eps", math.nan)
    with pytest.raises(TypeError):
        op.eps = None


@pytest.mark.parametrize("name", AFFINE)
def test_affine_blocks(name):
    g, b = params(3), params(3)
    op = build(name, value((2, 3, 4, 3)), g, b)
    assert op.gamma.same_as(g) and op.beta.same_as(b)
    assert [p.same_as(q) for p, q in zip(op.paramsAttrs(), [b, g])] == [True, True]
    assert len(op.paramsAttrs(True)) == 2
    op.gamma = None  # the weight goes and its block is released
    assert op.gamma is None and g.use_count() == 1
    (only,) = op.paramsAttrs(False)
    assert only.same_as(b)
    op.gamma = g
    op.beta = None
    (only,) = op.paramsAttrs(True)
    assert only.same_as(g)
    only_beta = build(name, value(), None, b)
    assert only_beta.gamma is None and [p.same_as(b) for p in only_beta.paramsAttrs()] == [True]
    # an undefined handle leaves the attribute absent: a present block always holds a node
    op.beta = gorn.Params()
    assert op.beta is None and len(op.paramsAttrs()) == 1
    assert build(name, value(), gorn.Params()).gamma is None
    for bad in (gorn.Value(), gorn.HostTarget.Init(), [g], "x"):
        with pytest.raises(TypeError):
            op.gamma = bad
        with pytest.raises(TypeError):
            build(name, value(), bad)
    assert op.gamma.same_as(g)


@pytest.mark.parametrize("name", AFFINE)
def test_affine_reflection(name):
    op = getattr(gorn, name).Init()
    g = params(3)
    # getAttr holds the optional itself, also when it is absent
    assert probe.attr_held(op, "gamma") == (OPT, False)
    assert type(op.getAttr("gamma")) is gorn.ObjectRef and op.attrs() == {"eps": EPS5}
    assert probe.attr_held(op, "nothing") == ("", False)
    assert op.hasAttr("gamma") and probe.has_attr_typed(op, "gamma", (None,))
    assert not probe.has_attr_typed(op, "gamma", (g,)) and not probe.has_attr_typed(op, "gamma", g)
    with pytest.raises(gorn.Error) as err:
        probe.set_attr_typed(op, "gamma", g)  # a plain Params is not the optional
    assert str(err.value) == f"cast type mismatch, source type is {PARAMS}, but target type is {OPT}"
    with pytest.raises(gorn.Error, match=re.escape(f"but target type is {OPT}")):
        op.setAttr("beta", g)
    probe.set_attr_typed(op, "gamma", (g,))
    assert op.gamma.same_as(g) and probe.attr_held(op, "gamma") == (OPT, True)
    assert probe.has_attr_typed(op, "gamma", (g,)) and not probe.has_attr_typed(op, "gamma", (None,))
    assert not probe.has_attr_typed(op, "gamma", (params(3),))
    # the bulk setter assigns in attribute order until the first missing name
    start = {"axis": [0]} if name == "LayerNorm" else {}
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        probe.set_attrs_bulk(op, {**start, "eps": 0.5, "gamma": (None,)})
    assert op.eps == 0.5 and op.gamma is None and op.beta is None
    with pytest.raises(gorn.Error, match=re.escape(f"target type is {OPT}&")):
        probe.set_attrs_bulk(op, {**start, "eps": 0.25, "gamma": g, "beta": (None,)})
    assert op.eps == 0.25


# ---- layer normalisation and Normalize: axis lists ----------------------------------------------


@pytest.mark.parametrize("name", ["LayerNorm", "Normalize"])
def test_axis_lists(name):
    cls = getattr(gorn, name)
    v = value()
    op = cls(v, (1, -1))
    assert op.axis == [1, -1]
    got = op.axis
    got.append(0)
    assert op.axis == [1, -1]  # a copy
    op.axis = [2**31, -2**63]  # the setter takes 64 bits
    assert op.axis == [2**31, -2**63]
    for bad in ([2**31], [-2**31 - 1], "ab", b"\x01", [1.5], None, 1):
        with pytest.raises(TypeError):
            cls(v, bad)
    assert cls(v, [2**31 - 1, -2**31]).axis == [2**31 - 1, -2**31]
    with pytest.raises(TypeError):
        op.axis = "ab"
    with pytest.raises(TypeError):
        op.axis = [2**63]
    # arrays compare by node: an equal list in another array is not the attribute
    assert op.hasAttr("axis") and not probe.has_attr_typed(op, "axis", [2**31, -2**63])
    probe.set_attr_typed(op, "axis", [3])
    assert op.axis == [3] and probe.attr_held(op, "axis") == (INTS, False)


def test_layernorm_arguments():
    g = params(20)
    op = gorn.LayerNorm(input=value(), axis=[-2, -1], eps=0.5, gamma=g)
    assert (op.axis, op.eps, op.beta) == ([-2, -1], 0.5, None) and op.gamma.same_as(g)
    assert probe.attr_names(op) == ["axis", "beta", "eps", "gamma"]
    probe.validate(op)


def test_normalize_arguments():
    v = value()
    assert gorn.Normalize(v, [-1]).p == 2.0 and gorn.Normalize(v, [-1]).eps == EPS12
    op = gorn.Normalize(v, axis=[1], p=3, eps=0.5)
    assert (op.p, op.eps) == (3.0, 0.5) and type(op.p) is float
    assert op.paramsAttrs() == [] == op.paramsAttrs(True)
    assert op.attrs() == {"eps": 0.5, "p": 3.0} and op.hasAttr("p", 3.0) and not op.hasAttr("p", 3)
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        probe.set_attrs_bulk(op, {"axis": [0], "p": 1.0})
    assert (op.axis, op.p, op.eps) == ([0], 1.0, 0.5)


# ---- softmax -------------------------------------------------------------------------------------


def test_softmax_forms():
    v = value()
    assert gorn.Softmax(v).axis == -1 and gorn.Softmax(v, -1).axis == -1
    assert gorn.Softmax(v, axis=2).axis == 2 and gorn.Softmax(input=v, axis=2).axis == 2
    assert gorn.LogSoftmax(v).axis == -1 and gorn.LogSoftmax(v, axis=1).axis == 1
    for cls in (gorn.Softmax, gorn.LogSoftmax):
        for bad in (1.0, None, "1", 2**63):
            with pytest.raises(TypeError):
                cls(v, bad)
        op = cls(v, 3)
        assert op.paramsAttrs() == [] and op.attrs() == {"axis": 3}
        assert op.hasAttr("axis") and op.hasAttr("axis", 3) and not op.hasAttr("axis", 2)
        assert not op.hasAttr("dim") and not op.hasAttr("axis", 3.0)
        with pytest.raises(gorn.Error, match="^cast type mismatch, source type is float, but target type is int64_t$"):
            op.setAttr("axis", 1.0)
        op.setAttr("axis", 1)
        assert op.axis == 1
        with pytest.raises(IndexError):
            probe.set_attrs_bulk(op, {})
        assert op.axis == 1


def test_softmax_lower_bound():
    s = gorn.Softmax.Init()
    s.axis = -2  # accepted; only checkBound tests it
    with pytest.raises(gorn.Error) as err:
        s.checkBound()
    assert str(err.value) == ("Check failed: (begin <= _value) is false\n"
                              "norvik::gorn::SoftmaxNode.axis: vaule -2 is smaller than the lower bound -1")
    assert s.axis == -2
    s.axis = -1
    s.checkBound()
    log = gorn.LogSoftmax.Init()
    log.axis = -7
    log.checkBound()


# ---- validate -----------------------------------------------------------------------------------


def _bn(shape, var=3, mean=3, cls=gorn.BatchNorm2d):
    return cls(value(shape), params(var), params(mean))


VALID = [
    lambda: _bn((2, 3), cls=gorn.BatchNorm1d), lambda: _bn((2, 3, 7), cls=gorn.BatchNorm1d),
    lambda: _bn((1, 3, 2, 2, 2), cls=gorn.BatchNorm3d), lambda: _bn((2, -1, 4, 4), 5, 5),
    lambda: gorn.InstanceNorm1d(value((3, 8)), gamma=params(3)),
    lambda: gorn.InstanceNorm3d(value((1, 4, 2, 2, 2)), beta=params(4)),
    lambda: gorn.LayerNorm(value(), [1, -1], gamma=params(15), beta=params(15)),
    lambda: gorn.Softmax(value(), -4), lambda: gorn.LogSoftmax(value(), 3),
    lambda: gorn.Normalize(value(), [0, 1, 2, 3]),
]
INVALID = [
    (lambda: _bn((2, 3, 4)), "BatchNorm2dNode: the input must have rank 4, got shape [2, 3, 4]"),
    (lambda: _bn((2,), cls=gorn.BatchNorm1d), "BatchNorm1dNode: the input must have rank 2 or 3, got shape [2]"),
    (lambda: _bn((2, 3, 4, 4), 4), "BatchNorm2dNode: variance holds 4 elements, expected 3"),
    (lambda: _bn((2, 3, 4, 4), 3, 1), "BatchNorm2dNode: mean holds 1 elements, expected 3"),
    (lambda: gorn.BatchNorm2d(value(), gorn.Params(), params(3)), "BatchNorm2dNode: variance is undefined"),
    (lambda: gorn.InstanceNorm2d(value((3, 4)), 0.1), "InstanceNorm2dNode: the input must have rank 3 or 4"),
    (lambda: gorn.InstanceNorm2d(value((3, 4, 4)), 0.1, params(4)), "gamma holds 4 elements, expected 3"),
    (lambda: gorn.LayerNorm(value(), [1], beta=params(4)), "LayerNormNode: beta holds 4 elements, expected 3"),
    (lambda: gorn.LayerNorm(value(), []), "LayerNormNode: no axis to normalise over"),
    (lambda: gorn.LayerNorm(value(), [1, -3]), "LayerNormNode: axis -3 is given twice"),
    (lambda: gorn.Normalize(value(), [4]), "NormalizeNode: axis 4 is out of range for an input of rank 4"),
    (lambda: gorn.Softmax(value(), -5), "SoftmaxNode: axis -5 is out of range for an input of rank 4"),
    (lambda: gorn.LogSoftmax(value((2,)), 1), "LogSoftmaxNode: axis 1 is out of range for an input of rank 1"),
]


@pytest.mark.parametrize("make", VALID)
def test_validate_accepts(make):
    probe.validate(make())


@pytest.mark.parametrize("make, message", INVALID)
def test_validate_refuses(make, message):
    op = make()  # the constructor stores what it is given
    with pytest.raises(gorn.Error, match=re.escape(message)):
        probe.validate(op)


@pytest.mark.parametrize("name", NAMES)
def test_validate_needs_a_typed_input(name):
    op = getattr(gorn, name).Init()
    with pytest.raises(gorn.Error, match=f"norvik::gorn::{name}Node takes one input, got 0"):
        probe.validate(op)
    op.addInput(gorn.Value())
    with pytest.raises(gorn.Error, match="the input is undefined"):
        probe.validate(op)


# ---- networks -----------------------------------------------------------------------------------


def _filled(n, name):
    p = gorn.Params(name, tensor([n]), gorn.HostMem.Init(), False)
    p.fill(lambda i: 0.25 * i + 1.0)
    return p


def norm_net():
    """Input, one operator of each family with every kind of attribute, Output."""
    net = gorn.Network("norms", gorn.Framework.ONNX, "1")
    inp = gorn.Input([tensor([2, 3, 4, 5])])
    net.addOp(inp)
    x = inp[0]
    for make in (lambda x: gorn.BatchNorm2d(x, _filled(3, "var"), _filled(3, "mean")),
                 lambda x: gorn.InstanceNorm2d(x, 0.5, _filled(3, "g"), _filled(3, "b")),
                 lambda x: gorn.InstanceNorm2d(x, beta=_filled(3, "b2")),
                 lambda x: gorn.LayerNorm(x, [-1, -2], 1e-3, _filled(20, "lg")),
                 lambda x: gorn.Softmax(x, 1), lambda x: gorn.LogSoftmax(x),
                 lambda x: gorn.Normalize(x, [1, 2], 3, 1e-6)):
        op = make(x)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output([x]))
    return net


def _json(net):
    buf = io.BytesIO()
    net.dumpJson(buf)
    return buf.getvalue()


@pytest.mark.parametrize("form", ["json", "flat"])
def test_network_round_trip(tmp_path, form):
    net = norm_net()
    loaded = round_trip(net, tmp_path, form)
    assert _json(loaded) == _json(net)
    ops = loaded.ops
    assert [op.typeKey() for op in ops] == [op.typeKey() for op in net.ops]
    bn, inst, inst_b, layer, soft, log, norm = [gorn.Operation(op) for op in ops[1:-1]]
    assert [p.name for p in bn.paramsAttrs()] == ["mean", "var"]
    inst = gorn.InstanceNorm2d(inst)
    assert inst.eps == 0.5 and inst.gamma.name == "g" and inst.beta.name == "b"
    assert gorn.InstanceNorm2d(inst_b).gamma is None
    layer = gorn.LayerNorm(layer)
    assert (layer.axis, layer.eps, layer.beta) == ([-1, -2], 0.0010000000474974513, None)
    assert gorn.Softmax(soft).axis == 1 and gorn.LogSoftmax(log).axis == -1
    norm = gorn.Normalize(norm)
    assert (norm.axis, norm.p, norm.eps) == ([1, 2], 3.0, 9.999999974752427e-07)
    assert bytes(memoryview(layer.gamma)) == bytes(memoryview(net.ops[4].paramsAttrs()[0]))


def test_network_dump_validates(tmp_path):
    net = gorn.Network("bad", gorn.Framework.ONNX, "1")
    inp = gorn.Input([tensor([2, 3])])
    net.addOp(inp)
    soft = gorn.Softmax(inp[0], 5)
    net.addOp(soft)
    net.addOp(gorn.Output([soft[0]]))
    with pytest.raises(gorn.Error, match="SoftmaxNode: axis 5 is out of range for an input of rank 2"):
        net.dumpJsonToFile(str(tmp_path / "bad.json"))
    soft.axis = 1
    net.dumpJsonToFile(str(tmp_path / "bad.json"))


# ---- registration -------------------------------------------------------------------------------


# Last in the module: it takes no fixture, so nothing of a test is alive at the leak check.
def test_registry_places():
    # alphabetical among the bound activation classes, aliases right after their class
    order = ["ATanh", "BatchNorm1d", "BatchNorm2d", "Batchnorm", "BatchNorm3d", "ClampScalar", "Hardtanh",
             "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "LayerNorm", "Layernorm", "Log", "LogSigmoid",
             "LogSoftmax", "Mish", "Neg", "Normalize", "PReLU", "Softmax", "Softplus"]
    module_names = list(vars(gorn))
    positions = [module_names.index(n) for n in order]
    assert positions == sorted(positions)
    assert module_names.index("Batchnorm") == module_names.index("BatchNorm2d") + 1
    assert module_names.index("Layernorm") == module_names.index("LayerNorm") + 1
