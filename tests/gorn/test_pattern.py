"""The pattern classes and the pattern functions."""

import pytest
from helpers import doc, docs, tensor

from norvik import gorn

ABS = "norvik::gorn::AbsNode"
RELU = "norvik::gorn::ReLUNode"
EMPTY_HASH = 12161962213042174405  # FNV-1a of eight zero bytes


def fnv1a(address):
    h = 0xCBF29CE484222325
    for i in range(8):
        h ^= (address >> (8 * i)) & 0xFF
        h = (h * 0x100000001B3) % 2**64
    return h


# ---- registration ---------------------------------------------------------------------

CLASSES = [
    (gorn.Pattern, gorn.ObjectRef, "norvik::gorn::PatternNode", "表示模式匹配的基类"),
    (gorn.AttrPattern, gorn.Pattern, "norvik::gorn::AttrPatternNode", "表示匹配算子属性的模式"),
    (gorn.OpPattern, gorn.Pattern, "norvik::gorn::OpPatternNode", "表示匹配算子的模式"),
    (gorn.OptionalOpPattern, gorn.OpPattern, "norvik::gorn::OptionalOpPatternNode", "表示匹配可选算子的模式"),
    (gorn.AnycardsPattern, gorn.Pattern, "norvik::gorn::AnycardsPatternNode", "表示模式匹配的通配符"),
    (gorn.ValuePattern, gorn.Pattern, "norvik::gorn::ValuePatternNode", "表示匹配算子输入的模式"),
    (gorn.OrPattern, gorn.Pattern, "norvik::gorn::OrPatternNode", "表示模式匹配中的或逻辑"),
]


@pytest.mark.parametrize("cls, base, key, cls_doc", CLASSES)
def test_classes(cls, base, key, cls_doc):
    assert cls.__bases__ == (base,) and cls.type_key == key and cls.__doc__ == cls_doc
    assert not cls().defined()
    assert hasattr(cls, "Init") == (cls is not gorn.Pattern)
    if cls is not gorn.Pattern:
        assert cls.Init().typeKey() == key and type(cls.Init()) is cls


def test_registration_order():
    names = list(vars(gorn))
    order = [c[0].__name__ for c in CLASSES] + ["Wildcard", "Anycards", "IsOp", "IsOptionalOp", "PATTERN_REQUIRE"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


@pytest.mark.parametrize(
    "member, summary",
    [
        (gorn.AttrPattern.key, "属性的键"),
        (gorn.AttrPattern.value, "属性的值"),
        (gorn.OpPattern.__call__, "设置算子的输入模式"),
        (gorn.OpPattern.__getitem__, "获取算子的输出模式"),
        (gorn.OpPattern.__hash__, "哈希方法"),
        (gorn.OpPattern.setConstraint, "描述算子的约束函数"),
        (gorn.OpPattern.onTarget, "描述算子的编译目标"),
        (gorn.OpPattern.op_type, "算子的类型"),
        (gorn.OpPattern.attrs, "算子的属性"),
        (gorn.OpPattern.inputs, "算子的输入"),
        (gorn.OpPattern.target_type, "算子的编译目标类型"),
        (gorn.OpPattern.cfunc, "算子的约束函数"),
        (gorn.OptionalOpPattern.__call__, "设置算子的输入模式"),
        (gorn.ValuePattern.hasUses, "描述Value的使用次数"),
        (gorn.ValuePattern.hasDtype, "描述Value的数据类型"),
        (gorn.ValuePattern.isWildcard, "检查该模式是否是Wildcard"),
        (gorn.ValuePattern.isAnycards, "检查该模式是否是Anycards"),
        (gorn.ValuePattern.op_pattern, "产生Value的算子"),
        (gorn.ValuePattern.index, "该Value在算子输出中的索引位置"),
        (gorn.ValuePattern.uses, "使用该Value的Op数量，默认为-1，表示任意数量"),
        (gorn.ValuePattern.dtype, "该Value的数据类型"),
        (gorn.OrPattern.left, "左操作数"),
        (gorn.OrPattern.right, "右操作数"),
        (gorn.Wildcard, "构造一个通配符模式，匹配任意一个输入"),
        (gorn.Anycards, "构造一个通配符模式，匹配任意数量输入"),
        (gorn.PATTERN_REQUIRE, "算子约束辅助函数"),
    ],
)
def test_docstring_summaries(member, summary):
    text = member.__doc__ if isinstance(member, property) else doc(member)
    assert text.strip("\n\t").split("\n")[0] == summary


def test_overload_docstrings():
    first = lambda fn: [d.strip("\n\t").split("\n")[0] for d in docs(fn)]  # noqa: E731
    assert first(gorn.OpPattern.hasAttr) == ["为算子添加属性模式，匹配键", "为算子添加属性模式，匹配键和值"]
    assert first(gorn.OpPattern.__or__) == first(gorn.OrPattern.__or__) == ["或逻辑的操作符重载"] * 2
    assert first(gorn.IsOp) == ["构造一个匹配算子的模式, 匹配指定的算子类型"] * 4
    assert first(gorn.IsOptionalOp) == ["构造一个匹配可选算子的模式, 匹配指定的算子类型"] * 3
    assert first(gorn.ValuePattern.__init__)[:3] == ["默认构造函数", "构造函数", "构造函数，从通配符构造"]


# ---- AttrPattern ------------------------------------------------------------------------


@pytest.mark.parametrize("value", [3, -(2**63), 2**64 - 1, True, 0.5, "text", gorn.String("s")])
def test_attr_pattern_values(value):
    p = gorn.AttrPattern("k", value)
    assert p.key == "k"
    if isinstance(value, gorn.ObjectRef):
        assert type(p.value) is gorn.ObjectRef and p.value.same_as(value)
    else:
        assert p.value == value and type(p.value) is type(value)


def test_attr_pattern_arguments():
    with pytest.raises(TypeError):
        gorn.AttrPattern(key="k", value=3)
    with pytest.raises(TypeError):
        gorn.AttrPattern("k", None)
    assert gorn.AttrPattern.Init().key == "" and not gorn.AttrPattern.Init().value.defined()


# ---- OpPattern --------------------------------------------------------------------------


def test_op_pattern_init_fields():
    p = gorn.OpPattern.Init()
    assert p.op_type == [] and p.attrs == [] and p.inputs == [] and p.target_type == "" and p.cfunc is None


@pytest.mark.parametrize("op_type", [[ABS], (ABS,), [ABS.encode()], [bytearray(ABS.encode())]])
def test_op_pattern_types(op_type):
    assert gorn.OpPattern(op_type).op_type == [ABS]
    assert gorn.OpPattern(op_type=op_type).op_type == [ABS]


@pytest.mark.parametrize("op_type", [ABS, ABS.encode(), [1], [None], 5, {ABS: 1}])
def test_op_pattern_refuses_bad_types(op_type):
    with pytest.raises(TypeError):
        gorn.OpPattern(op_type)


def test_builders_change_the_node_in_place():
    p = gorn.OpPattern([ABS])
    w, a = gorn.Wildcard(), gorn.Anycards()
    called = p([w, a])
    assert type(called) is gorn.OpPattern and called is not p and called.same_as(p)
    inputs = p.inputs
    assert inputs[0].same_as(w) and not inputs[1].defined() and type(inputs[1]) is gorn.ValuePattern
    with_attr = p.hasAttr("alpha")
    assert with_attr is not p and hash(with_attr) == hash(p)
    p.hasAttr(key="beta", value=2)
    assert [(a.key, a.value) for a in p.attrs][1] == ("beta", 2) and type(p.attrs[0]) is gorn.AttrPattern
    assert p.onTarget(gorn.HostTarget) is not p and p.target_type == gorn.HostTarget.type_key
    with pytest.raises(TypeError):
        p()
    with pytest.raises(TypeError):
        p([w], [w])
    for bad in ([5], [None], [p], "ab"):
        with pytest.raises(TypeError):
            p(bad)


def test_clone_does_not_share_edits():
    p = gorn.OpPattern([ABS])
    c = p.clone()
    c.hasAttr("x")
    assert p.attrs == [] and len(c.attrs) == 1


def test_constraint():
    p = gorn.OpPattern([ABS])
    assert p.cfunc is None

    def f(op):
        return True

    assert p.setConstraint(f) is p
    assert callable(p.cfunc) and p.cfunc is not f and p.cfunc(gorn.Abs.Init()) is True
    assert p.setConstraint(None) is p and p.cfunc is None
    opt = gorn.OptionalOpPattern([ABS])
    back = opt.setConstraint(cfunc=f)
    assert type(back) is gorn.OpPattern and back.same_as(opt)
    assert back.typeKey() == "norvik::gorn::OptionalOpPatternNode"
    assert type(gorn.OptionalOpPattern(back)) is gorn.OptionalOpPattern
    with pytest.raises(TypeError):
        p.setConstraint(5)


def test_on_target():
    p = gorn.OpPattern([ABS])
    with pytest.raises(TypeError):
        p.onTarget(gorn.HostTarget.Init())
    with pytest.raises(AttributeError):
        p.onTarget(int)
    bad = type("Bad", (), {"type_key": 5})
    with pytest.raises(RuntimeError):
        p.onTarget(bad)
    with pytest.raises(TypeError):
        p.onTarget(target=gorn.HostTarget)


def test_getitem():
    p = gorn.OpPattern([ABS])
    v = p[1]
    assert type(v) is gorn.ValuePattern and v.op_pattern.same_as(p) and v.index == 1 and v.uses == -1
    for bad in (-1, 0.5, 2**64, 2**63):
        with pytest.raises(TypeError):
            p[bad]


def test_hash_is_fnv1a_of_the_node_address():
    assert hash(gorn.OpPattern()) == hash(EMPTY_HASH) and gorn.OpPattern().__hash__() == EMPTY_HASH
    p = gorn.OpPattern([ABS])
    assert p.__hash__() != EMPTY_HASH and gorn.OpPattern(p).__hash__() == p.__hash__()
    assert p.clone().__hash__() != p.__hash__()
    assert {p: 1}[gorn.OpPattern(gorn.Pattern(p))] == 1
    with pytest.raises(TypeError):
        hash(gorn.ValuePattern())


def test_or_of_operator_patterns():
    a, b, c = gorn.OpPattern([ABS]), gorn.OptionalOpPattern([RELU]), gorn.OpPattern([RELU])
    ab = a | b
    assert type(ab) is gorn.OrPattern and ab.left.same_as(a) and ab.right.same_as(b)
    abc = a | b | c
    assert abc.left.typeKey() == "norvik::gorn::OrPatternNode" and abc.right.same_as(c)
    assert type(abc.left) is gorn.Pattern and gorn.OrPattern(abc.left).left.same_as(a)
    assert (a | abc).right.same_as(abc) and (abc | a).left.same_as(abc) and (abc | abc).defined()
    for bad in (gorn.Wildcard(), gorn.Anycards(), 5, None):
        with pytest.raises(TypeError):
            a | bad
        with pytest.raises(TypeError):
            abc | bad


# ---- ValuePattern, AnycardsPattern, OrPattern --------------------------------------------


def test_value_pattern_fields():
    op = gorn.OpPattern([ABS])
    v = gorn.ValuePattern(op, 0)
    assert v.op_pattern.same_as(op) and v.index == 0 and v.uses == -1
    assert type(v.dtype) is gorn.TensorType and not v.dtype.defined()
    t = tensor()
    v = gorn.ValuePattern(op_pattern=op, index=1, uses=2, dtype=t)
    assert (v.index, v.uses) == (1, 2) and v.dtype.same_as(t)
    assert gorn.ValuePattern(op, 2**63 - 1).index == 2**63 - 1


@pytest.mark.parametrize("index", [-1, 2**63, 2**64 - 1, 2**64, 0.5])
def test_value_pattern_index_out_of_range(index):
    # 2**63 and more would wrap to a negative index
    with pytest.raises(TypeError):
        gorn.ValuePattern(gorn.OpPattern([ABS]), index)


def test_wildcards():
    w = gorn.Wildcard()
    assert type(w) is gorn.ValuePattern and w.isWildcard() and not w.isAnycards()
    assert (w.index, w.uses) == (-1, -1) and not w.op_pattern.defined() and not w.dtype.defined()
    init = gorn.ValuePattern.Init()
    assert init.isWildcard() and (init.index, init.uses) == (-1, -1)
    a = gorn.Anycards()
    assert type(a) is gorn.AnycardsPattern and a.defined()
    from_anycards = gorn.ValuePattern(a)
    assert not from_anycards.defined() and from_anycards.isAnycards() and not from_anycards.isWildcard()
    assert not gorn.OpPattern([ABS])[0].isWildcard()


def test_has_uses_and_has_dtype_make_new_patterns():
    w = gorn.Wildcard()
    u = w.hasUses(3)
    assert u.uses == 3 and w.uses == -1 and not u.same_as(w)
    assert w.hasUses(0).uses == 0 and w.hasUses(4294967295).uses == 4294967295
    for bad in (-1, 4294967296, 1.0):
        with pytest.raises(TypeError):
            w.hasUses(bad)
    t = tensor()
    d = w.hasDtype(t)
    assert d.dtype.same_as(t) and not w.dtype.defined()
    with pytest.raises(TypeError):
        w.hasDtype(None)


def test_or_pattern_constructor():
    a, b = gorn.OpPattern([ABS]), gorn.Wildcard()
    o = gorn.OrPattern(left=a, right=b)
    assert o.left.same_as(a) and o.right.same_as(b)
    init = gorn.OrPattern.Init()
    assert not init.left.defined() and not init.right.defined()
    with pytest.raises(TypeError):
        gorn.OrPattern(a, None)


UNDEFINED = [
    lambda: gorn.OpPattern().inputs,
    lambda: gorn.OpPattern().op_type,
    lambda: gorn.OpPattern().cfunc,
    lambda: gorn.OpPattern().hasAttr("k"),
    lambda: gorn.OpPattern()([]),
    lambda: gorn.OpPattern()[0],
    lambda: gorn.AttrPattern().key,
    lambda: gorn.AttrPattern().value,
    lambda: gorn.ValuePattern().index,
    lambda: gorn.ValuePattern().op_pattern,
    lambda: gorn.ValuePattern().hasUses(1),
    lambda: gorn.OrPattern().left,
    lambda: gorn.OrPattern().right,
]


@pytest.mark.parametrize("call", UNDEFINED)
def test_undefined_patterns_raise(call):
    with pytest.raises(gorn.Error, match="undefined handle"):
        call()


# ---- IsOp, IsOptionalOp, PATTERN_REQUIRE -------------------------------------------------


def test_is_op_forms():
    a, b = gorn.Wildcard(), gorn.Wildcard()
    assert gorn.IsOp("T").op_type == ["T"] and gorn.IsOp("T", []).inputs == []
    assert gorn.IsOp().op_type == [] and gorn.IsOp([]).op_type == [] and gorn.IsOp([]).inputs == []
    for p in (gorn.IsOp("T", [a, b]), gorn.IsOp("T", a, b), gorn.IsOp(type_key=b"T"), gorn.IsOp(bytearray(b"T"))):
        assert p.op_type == ["T"] and type(p) is gorn.OpPattern
    assert [v.same_as(x) for v, x in zip(gorn.IsOp("T", a, b).inputs, [a, b])] == [True, True]
    assert gorn.IsOp(gorn.Abs).op_type == [ABS] and gorn.IsOp(type=gorn.Abs).op_type == [ABS]
    two = gorn.IsOp([gorn.Abs, gorn.Relu], a)
    assert two.op_type == [ABS, RELU] and len(two.inputs) == 1
    assert gorn.IsOp((gorn.Abs, gorn.Relu)).op_type == [ABS, RELU]
    values = gorn.IsOp([a, b])
    assert values.op_type == [] and len(values.inputs) == 2
    anycards = gorn.IsOp("T", gorn.Anycards())
    assert len(anycards.inputs) == 1 and not anycards.inputs[0].defined()


def test_is_optional_op_forms():
    p = gorn.IsOptionalOp(gorn.Abs, gorn.Wildcard())
    assert type(p) is gorn.OptionalOpPattern and p.op_type == [ABS] and p.inputs[0].isWildcard()
    assert gorn.IsOptionalOp("T").op_type == ["T"] and gorn.IsOptionalOp().op_type == []
    with pytest.raises(RuntimeError):
        gorn.IsOptionalOp([gorn.Abs, gorn.Relu])  # classes taken as inputs


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: gorn.IsOp("T", (gorn.Wildcard(),)), RuntimeError),
        (lambda: gorn.IsOp("T", [gorn.Wildcard()], gorn.Wildcard()), RuntimeError),
        (lambda: gorn.IsOp(gorn.Abs.Init()), RuntimeError),
        (lambda: gorn.IsOp("T", None), RuntimeError),
        (lambda: gorn.IsOp(None), TypeError),
        (lambda: gorn.IsOp(int), AttributeError),
        (lambda: gorn.IsOp([gorn.Abs, int]), AttributeError),
        (lambda: gorn.IsOp(type("K", (), {"type_key": 3})), RuntimeError),
        (lambda: gorn.IsOptionalOp(int), AttributeError),
    ],
)
def test_is_op_errors(call, error):
    with pytest.raises(error):
        call()


def test_pattern_require():
    assert gorn.PATTERN_REQUIRE(True) is True and gorn.PATTERN_REQUIRE(False) is False
    assert gorn.PATTERN_REQUIRE(0) is False and gorn.PATTERN_REQUIRE(expr=1) is True
