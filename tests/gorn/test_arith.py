"""Element-wise operators: Copy, Cast, Maximum, Minimum, Where, Add and Multiply."""

import _norvik_probe as probe
import pytest
from op_scheme import check_class, check_handles, check_init, float_tensor, lines, out_shape, value

from norvik import gorn

V = "norvik.gorn.Value"
LHS_RHS = lines("构造函数", ":param\tlhs:\t\t左操作数", ":param\trhs:\t\t右操作数")
ADD_COEFF = [":param\tlhs:\t\t左操作数", ":param\trhs:\t\t右操作数", ":param\talpha:\t\t左操作数的系数",
             ":param\tbeta:\t\t右操作数的系数"]
SCALARS = "norvik::gorn::Array<norvik::gorn::ScalarImm>"
QSA = "norvik::gorn::QuantizedScaleArray"
CUT_DOC = "硬件截位时的系数"

# name, constructor docstrings, constructor signatures, properties (name, doc, read-only),
# field information
CLASSES = [
    ("Copy", [lines("构造函数", ":param\tinput:\t输入")], [f"input: {V}"], [], []),
    ("Cast", [lines("构造函数", ":param\tinput:\t\t\t输入", ":param\ttarget_dtype:\t目标数据类型")],
     [f"input: {V}, target_dtype: norvik.gorn.TensorType"], [("target_dtype", "目标数据类型", False)],
     [("target_dtype", "norvik::gorn::TensorType")]),
    ("Maximum", [LHS_RHS], [f"lhs: {V}, rhs: {V}"], [], []),
    ("Minimum", [LHS_RHS], [f"lhs: {V}, rhs: {V}"], [], []),
    ("Where", [lines("构造函数", ":param\tlhs:\t\t左操作数", ":param\trhs:\t\t右操作数", ":param\tcondition:\t判断条件")],
     [f"lhs: {V}, rhs: {V}, condition: {V}"], [], []),
    ("Add", [lines("构造函数（兼容标量输入）", *ADD_COEFF), LHS_RHS, lines("构造函数", *ADD_COEFF)],
     [f"lhs: {V}, rhs: {V}, alpha: norvik.gorn.ScalarImm, beta: norvik.gorn.ScalarImm", f"lhs: {V}, rhs: {V}",
      f"lhs: {V}, rhs: {V}, alpha: list[norvik.gorn.ScalarImm], beta: list[norvik.gorn.ScalarImm]"],
     [("alpha", "左操作数的系数", True), ("beta", "右操作数的系数", True)],
     [("alpha", SCALARS), ("beta", SCALARS), ("cut_scale", QSA)]),
    ("Multiply", [lines("构造函数", ":param\tlhs:\t\t\t左操作数", ":param\trhs:\t\t\t右操作数")], [f"lhs: {V}, rhs: {V}"],
     [("cut_scale", CUT_DOC, False)], [("cut_scale", QSA)]),
]
NAMES = [row[0] for row in CLASSES]


def mismatch(source, target):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


@pytest.mark.parametrize("name, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_class(name, ctor_docs, ctor_sigs, props, infos):
    check_class(name, ctor_docs, ctor_sigs, props)


@pytest.mark.parametrize("name, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_init_and_handles(name, ctor_docs, ctor_sigs, props, infos):
    check_init(name, infos)
    check_handles(name, [p for p, _, _ in props], other=gorn.Where if name == "Copy" else gorn.Copy)


def test_init_values():
    cast = gorn.Cast.Init()
    assert type(cast.target_dtype) is gorn.TensorType and not cast.target_dtype.defined()
    add = gorn.Add.Init()
    (a,), (b,) = add.alpha, add.beta
    assert type(a) is gorn.ScalarImm and gorn.FloatImm(a).value == 1.0 == gorn.FloatImm(b).value
    assert not a.same_as(b)
    assert probe.attr_held(add, "cut_scale") == (QSA, False)
    mul, other = gorn.Multiply.Init(), gorn.Multiply.Init()
    assert type(mul.cut_scale) is gorn.QuantizedScaleArray and mul.cut_scale.defined()
    assert not mul.cut_scale.same_as(other.cut_scale)  # a fresh one for every node


# ---- constructors ---------------------------------------------------------------------


def test_inputs_in_argument_order():
    a, b, c = value(), value(), value()
    assert gorn.Copy(a).inputs == [a] and gorn.Copy(input=a).inputs == [a]
    for cls in (gorn.Maximum, gorn.Minimum, gorn.Multiply):
        assert cls(a, b).inputs == [a, b] and cls(rhs=a, lhs=b).inputs == [b, a]
    assert gorn.Where(a, b, c).inputs == [a, b, c]
    assert gorn.Where(condition=c, rhs=b, lhs=a).inputs == [a, b, c]
    t = gorn.TensorType.Init()
    cast = gorn.Cast(a, t)
    assert cast.inputs == [a] and cast.target_dtype.same_as(t)


def test_operator_argument_reaches_the_down_cast():
    v = value()
    copy = gorn.Copy(v)
    assert gorn.Copy(copy).same_as(copy)
    assert not gorn.Copy(gorn.Maximum(v, v)).defined()


@pytest.mark.parametrize("call", [
    lambda v: gorn.Copy(None), lambda v: gorn.Copy(gorn.Value.__new__(gorn.Value)),
    lambda v: gorn.Cast(v, None), lambda v: gorn.Cast(v, v), lambda v: gorn.Maximum(v, None),
    lambda v: gorn.Where(v, v), lambda v: gorn.Where(v, v, 1), lambda v: gorn.Multiply(v, v, v),
    lambda v: gorn.Copy(input=v, other=v),
])
def test_wrong_arguments(call):
    with pytest.raises(TypeError):
        call(value())


def test_add_forms():
    a, b = value(), value()
    plain = gorn.Add(a, b)
    assert [gorn.FloatImm(s).value for s in plain.alpha + plain.beta] == [1.0, 1.0]
    assert plain.inputs == [a, b]
    x, y = gorn.FloatImm(0.5, gorn.HostMem.Init()), gorn.IntImm(2)
    scalar = gorn.Add(a, b, x, y)
    assert [len(scalar.alpha), len(scalar.beta)] == [1, 1]
    assert scalar.alpha[0].same_as(x) and scalar.beta[0].same_as(y)
    by_keyword = gorn.Add(lhs=a, rhs=b, alpha=x, beta=gorn.Bool(True))
    assert type(by_keyword.beta[0]) is gorn.ScalarImm and by_keyword.beta[0].typeKey() == "norvik::gorn::BoolNode"
    lists = gorn.Add(a, b, [x, y], (y,))
    assert [s.typeKey() for s in lists.alpha] == ["norvik::gorn::FloatImmNode", "norvik::gorn::IntImmNode"]
    assert lists.beta[0].same_as(y)
    empty = gorn.Add(a, b, [], [])
    assert empty.alpha == [] == empty.beta


@pytest.mark.parametrize("args", [(0.5, 0.5), (1, 1), (None, None), ([0.5], [0.5]), ([None], []), ("ab", "cd"),
                                  (b"ab", b"cd")])
def test_add_refuses_bare_numbers_and_other_items(args):
    with pytest.raises(TypeError):
        gorn.Add(value(), value(), *args)


def test_add_coefficients_are_copies():
    add = gorn.Add(value(), value())
    alpha = add.alpha
    alpha.append(gorn.IntImm(3))
    assert len(add.alpha) == 1 and add.alpha is not add.alpha
    with pytest.raises(AttributeError):
        add.alpha = []
    assert not hasattr(add, "cut_scale")
    got = add.getAttr("cut_scale")  # a value of no attribute-value kind: the Any itself
    assert type(got) is gorn.ObjectRef and got.typeKey() == "norvik::gorn::AnyNode"
    assert add.attrs() == {} and probe.attr_names(add) == ["alpha", "beta", "cut_scale"]


def test_handle_properties_share_nodes():
    mul = gorn.Multiply(value(), value())
    scales = gorn.QuantizedScaleArray([0.5, 0.25])
    mul.cut_scale = scales
    assert mul.cut_scale.same_as(scales)
    assert probe.has_attr_any(mul, "cut_scale", "qsa", scales)
    with pytest.raises(TypeError):
        mul.cut_scale = None
    cast = gorn.Cast(value(), float_tensor([2]))
    t = float_tensor([3])
    cast.target_dtype = t
    assert cast.target_dtype.same_as(t)
    with pytest.raises(TypeError):
        cast.target_dtype = None
    assert cast.target_dtype.same_as(t)


# ---- output types and validation --------------------------------------------------------


@pytest.mark.parametrize("lhs, rhs, out", [
    ((2, 3), (2, 3), [2, 3]), ((2, 3), (3,), [2, 3]), ((2, 1), (1, 4), [2, 4]), ((5, 1, 3), (4, 1), [5, 4, 3]),
    ((), (2,), [2]), ((2, 3), (4,), None), ((2, 3), (3, 2), None),
])
@pytest.mark.parametrize("cls", [gorn.Maximum, gorn.Minimum, gorn.Add, gorn.Multiply])
def test_broadcast_output(cls, lhs, rhs, out):
    op = cls(value(lhs), value(rhs))
    assert out_shape(op) == out
    if out is None:
        with pytest.raises(gorn.Error, match="do not broadcast"):
            probe.validate(op)
    else:
        probe.validate(op)
        t = op.outputs[0].tensorType()
        assert t.element_dtype.isFP32() and not t.same_as(op.inputs[0].tensorType())


def test_output_types():
    nc = gorn.Layout("NC")
    x = value((2, 3), nc)
    (out,) = gorn.Copy(x).outputs
    assert out.tensorType().shape == [2, 3] and not out.tensorType().same_as(x.tensorType())
    assert gorn.Maximum(x, value((3,))).outputs[0].tensorType().layout.toString() == "NC"
    assert gorn.Maximum(value((3,)), x).outputs[0].tensorType().layout.toString() == "NC"
    assert not gorn.Maximum(value((2, 3)), x).outputs[0].tensorType().layout.defined()  # no axis per dimension
    assert gorn.Where(x, value((3,)), value((2, 1))).outputs[0].tensorType().shape == [2, 3]
    target = float_tensor([6])
    cast_out = gorn.Cast(x, target).outputs[0].tensorType()
    assert cast_out.shape == [6] and not cast_out.same_as(target)
    # inputs without a known type: one output of undefined type, never a failure
    for op in (gorn.Copy(gorn.Value.Init()), gorn.Add(x, gorn.Value.Init()), gorn.Cast(x, gorn.TensorType()),
               gorn.Where(x, x, gorn.Value()), gorn.Multiply(x, value((-1, 3)))):
        assert out_shape(op) is None


@pytest.mark.parametrize("make, message", [
    (lambda: gorn.Copy.Init(), "norvik::gorn::CopyNode takes 1 input, got 0"),
    (lambda: gorn.Where(value(), value(), gorn.Value()), "norvik::gorn::WhereNode: input 2 is undefined"),
    (lambda: gorn.Cast(value(), gorn.TensorType()), "norvik::gorn::CastNode: target_dtype is undefined"),
    (lambda: gorn.Add(value(), value(), [gorn.IntImm(1)] * 2, []),
     "norvik::gorn::AddNode: alpha holds 2 coefficients, but its operand has no channel axis"),
    (lambda: gorn.Add(value((2, 3), gorn.Layout("NC")), value(), [gorn.IntImm(1)] * 2, []),
     "norvik::gorn::AddNode: alpha holds 2 coefficients for 3 channels"),
])
def test_validate_refuses(make, message):
    with pytest.raises(gorn.Error, match=message):
        probe.validate(make())


def test_validate_accepts_channel_coefficients():
    nc = value((2, 3), gorn.Layout("NC"))
    probe.validate(gorn.Add(nc, nc, [gorn.IntImm(1)] * 3, [gorn.FloatImm(0.5, gorn.HostMem.Init())]))
    probe.validate(gorn.Cast(nc, float_tensor([2, 3])))


# ---- reflection behind the bindings ---------------------------------------------------------


def test_reflection_by_key():
    cast = gorn.Cast(value(), float_tensor([2]))
    t = cast.target_dtype
    assert cast.hasAttr("target_dtype") and probe.has_attr_any(cast, "target_dtype", "tensor_type", t)
    assert not probe.has_attr_any(cast, "target_dtype", "tensor_type", float_tensor([2]))
    assert not probe.has_attr_any(cast, "target_dtype", "int64", 1)
    assert not cast.hasAttr("target_dtype", t)  # from Python a handle travels as a plain ObjectRef
    assert probe.attr_held(cast, "target_dtype") == ("norvik::gorn::TensorType", False)
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::ObjectRef", "norvik::gorn::TensorType")):
        cast.setAttr("target_dtype", t)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::TensorType&")):
        probe.set_attrs_any(cast, {"target_dtype": ("int64", 1)})
    other = float_tensor([4])
    probe.set_attr_any(cast, "target_dtype", "tensor_type", other)
    assert cast.target_dtype.same_as(other)
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        probe.set_attrs_any(cast, {})
    with pytest.raises(gorn.Error) as err:
        cast.setAttr("target", 1)
    assert str(err.value) == "Check failed: (visitor._exist) is false\nattr key: target does not exist!"


def test_add_reflection_by_key():
    add = gorn.Add.Init()
    scalars = [gorn.IntImm(4)]
    probe.set_attrs_any(add, {"alpha": ("scalars", scalars), "beta": ("scalars", []),
                              "cut_scale": ("qsa", gorn.QuantizedScaleArray())})
    assert add.alpha[0].same_as(scalars[0]) and add.beta == []
    with pytest.raises(IndexError):
        probe.set_attrs_any(add, {"alpha": ("scalars", []), "beta": ("scalars", [])})
    assert add.alpha == []  # set before the missing name
    with pytest.raises(gorn.Error, match=mismatch("int64_t", SCALARS + "&")):
        probe.set_attrs_any(add, {"alpha": ("int64", 1), "beta": ("scalars", []), "cut_scale": ("int64", 1)})
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::Array<int64_t>", SCALARS)):
        probe.set_attr_any(add, "beta", "int64s", [1])


def test_operators_without_attributes_by_key():
    op = gorn.Maximum.Init()
    assert not op.hasAttr("x") and op.attrs() == {} and probe.attr_held(op, "x") == ("", False)
    probe.set_attrs_any(op, {"x": ("int64", 1)})  # nothing to set, nothing checked
    with pytest.raises(gorn.Error, match="attr key: x does not exist!"):
        probe.set_attr_any(op, "x", "int64", 1)


def test_structural_comparison_and_hook():
    t = float_tensor([2])
    a, b = gorn.Cast.Init(), gorn.Cast.Init()
    a.target_dtype = t
    assert not probe.structural_equal(a, b)
    b.target_dtype = float_tensor([2])
    assert probe.structural_equal(a, b)  # equal structure, other node
    b.target_dtype = float_tensor([3])
    assert not probe.structural_equal(a, b)
    probe.register_overrive("norvik::gorn::CastNode", True)
    try:
        assert probe.structural_equal(a, b)  # the hook answers for the own fields
        b.setName("other")
        assert not probe.structural_equal(a, b)  # the base fields are still compared
    finally:
        probe.remove_overrive("norvik::gorn::CastNode")
    b.setName("")
    probe.register_overrive("norvik::gorn::OperationNode", True)
    try:
        c, d = gorn.Copy.Init(), gorn.Copy.Init()
        d.setName("other")
        assert probe.structural_equal(c, d)
    finally:
        probe.remove_overrive("norvik::gorn::OperationNode")
    assert not probe.structural_equal(gorn.Maximum.Init(), gorn.Minimum.Init())
