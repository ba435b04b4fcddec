"""Reductions: Argmax, Argmin, Max and Min over one optional dimension; Mean and Sum over a list."""

import _norvik_probe as probe
import pytest
from op_scheme import check_class, check_handles, check_init, lines, out_shape, value

from norvik import gorn

V = "input: norvik.gorn.Value"
MAX_TEXT = "进行求最大值索引的维度（支持负数索引）"
MIN_TEXT = "进行求最小值索引的维度（支持负数索引）"
KEEP_DOC = "是否保持维度不变"
OPT = "norvik::gorn::Optional<norvik::gorn::IntImm>"
INDEX = [("Argmax", MAX_TEXT), ("Argmin", MIN_TEXT), ("Max", MAX_TEXT), ("Min", MAX_TEXT)]
SUM_TEXT = "进行求和的维度（支持负数索引）"
LIST_DOC = lines("构造函数", ":param\tinput:\t\t输入", ":param\tdim:\t\t进行求和的维度", ":param\tkeepdim:\t是否保持维度不变")


def mismatch(source, target):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


@pytest.mark.parametrize("name, text", INDEX)
def test_index_reduction_class(name, text):
    check_class(name, [lines("构造函数", ":param\tinput:\t\t输入", f":param\tdim:\t\t{text}", ":param\tkeepdim:\t是否保持维度不变")],
                [f"{V}, dim: Optional[norvik.gorn.IntImm] = None, keepdim: bool = False"],
                [("dim", text, False), ("keepdim", KEEP_DOC, False)])
    op = check_init(name, [("dim", OPT), ("keepdim", "bool, default=0")])
    assert op.dim is None and op.keepdim is False
    assert probe.attr_held(op, "dim") == (OPT, False)  # an empty Optional, never an empty Any
    check_handles(name, ["dim", "keepdim"])


@pytest.mark.parametrize("name", ["Mean", "Sum"])
def test_list_reduction_class(name):
    check_class(name, [lines("构造函数", ":param\tinput:\t\t输入"), LIST_DOC, LIST_DOC],
                [V, f"{V}, dim: int, keepdim: bool = False", f"{V}, dim: list[int], keepdim: bool = False"],
                [("dim", SUM_TEXT, False), ("keepdim", KEEP_DOC, False)])
    op = check_init(name, [("dim", "norvik::gorn::Array<int64_t>"), ("keepdim", "bool, default=0")])
    assert op.dim == [] and op.keepdim is False
    check_handles(name, ["dim", "keepdim"])


# ---- dim as an optional IntImm -------------------------------------------------------------


@pytest.mark.parametrize("name", ["Argmax", "Argmin", "Max", "Min"])
def test_optional_dim(name):
    cls = getattr(gorn, name)
    v = value((2, 3, 4))
    op = cls(v)
    assert op.inputs == [v] and op.dim is None and op.keepdim is False
    one = cls(v, 1)
    assert type(one.dim) is gorn.IntImm and one.dim.value == 1
    i = gorn.IntImm(-1)
    assert cls(v, dim=i).dim.same_as(i)
    assert cls(v, keepdim=True).dim is None and cls(v, keepdim=True).keepdim is True
    assert cls(v, None, True).dim is None
    assert cls(v, gorn.IntImm()).dim is None  # an undefined IntImm is no dimension
    for bad in ((v, 1.0), (v, "1"), (v, 2**63), (v, gorn.FloatImm(1.0, gorn.HostMem.Init())), (v, 1, "no")):
        with pytest.raises(TypeError):
            cls(*bad)
    op.dim = 2
    assert op.dim.value == 2
    op.dim = i
    assert op.dim.same_as(i)
    op.dim = None
    assert op.dim is None
    for bad in (1.5, "x", 2**64):
        with pytest.raises(TypeError):
            op.dim = bad
    op.keepdim = True
    assert op.keepdim is True


@pytest.mark.parametrize("dim, keepdim, index_shape", [
    (None, False, []), (None, True, [1, 1, 1]), (1, False, [2, 4]), (-1, True, [2, 3, 1]), (3, False, None),
    (-4, False, None),
])
def test_index_reduction_outputs(dim, keepdim, index_shape):
    v = value((2, 3, 4), gorn.Layout("NCH"))
    arg, mx = gorn.Argmax(v, dim, keepdim), gorn.Max(v, dim, keepdim)
    assert out_shape(arg) == index_shape == out_shape(mx)
    if index_shape is None:
        with pytest.raises(gorn.Error, match="out of range for 3 dimensions"):
            probe.validate(arg)
        return
    probe.validate(arg)
    assert arg.outputs[0].tensorType().element_dtype.typeKey() == "norvik::gorn::IntegerTypeNode"
    assert gorn.IntegerType(arg.outputs[0].tensorType().element_dtype).bits() == 64
    assert mx.outputs[0].tensorType().element_dtype.isFP32()
    layout = mx.outputs[0].tensorType().layout.toString()
    assert layout == {(1, False): "NH", (-1, True): "NCH", (None, True): "NCH", (None, False): ""}[(dim, keepdim)]


def test_optional_dim_by_key():
    op = gorn.Argmin(value(), 1)
    assert op.attrs() == {"keepdim": False}  # the Optional is no attribute-value kind
    got = op.getAttr("dim")
    assert type(got) is gorn.ObjectRef and got.typeKey() == "norvik::gorn::AnyNode"
    assert op.hasAttr("dim") and not op.hasAttr("dim", op.dim)
    assert op.hasAttr("keepdim", False) and not op.hasAttr("keepdim", 0)
    op.setAttr("keepdim", True)  # a bool travels as a bool
    assert op.keepdim is True
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "bool")):
        op.setAttr("keepdim", 1)
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::ObjectRef", OPT)):
        op.setAttr("dim", gorn.IntImm(1))


def test_optional_dim_native_reflection():
    op = gorn.Max.Init()
    i = gorn.IntImm(2)
    assert probe.has_attr_any(op, "dim", "empty", None) and probe.has_attr_any(op, "dim", "optional_intimm", None)
    assert not probe.has_attr_any(op, "dim", "optional_intimm", i)
    assert not probe.has_attr_any(op, "dim", "intimm", i)  # a bare IntImm never matches
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::IntImm", OPT)):
        probe.set_attr_any(op, "dim", "intimm", i)
    probe.set_attr_any(op, "dim", "optional_intimm", i)
    assert op.dim.same_as(i) and probe.has_attr_any(op, "dim", "optional_intimm", i)
    assert not probe.has_attr_any(op, "dim", "optional_intimm", gorn.IntImm(2))  # handle equality
    assert not probe.has_attr_any(op, "keepdim", "int64", 0)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "bool")):
        probe.set_attr_any(op, "keepdim", "int64", 1)
    assert op.keepdim is False
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::IntImm", OPT + "&")):
        probe.set_attrs_any(op, {"dim": ("intimm", i), "keepdim": ("bool", True)})
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "bool&")):
        probe.set_attrs_any(op, {"dim": ("optional_intimm", None), "keepdim": ("int64", 1)})
    assert op.dim is None and op.keepdim is False  # dim was replaced before keepdim failed
    assert ("dim", "handle", OPT) in probe.visit_fields(op)


def test_index_reduction_comparison():
    a, b = gorn.Argmax.Init(), gorn.Argmax.Init()
    assert probe.structural_equal(a, b)
    a.dim = 1
    assert not probe.structural_equal(a, b)
    b.dim = 1  # another IntImm node of equal structure
    assert probe.structural_equal(a, b)
    b.keepdim = True
    assert not probe.structural_equal(a, b)


# ---- dim as a list ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["Mean", "Sum"])
def test_list_dim_forms(name):
    cls = getattr(gorn, name)
    v = value((2, 3, 4))
    assert cls(v).dim == [] and cls(v).inputs == [v]
    assert cls(v, 1).dim == [1] and cls(v, 1).keepdim is False
    for dims in ([0, 1], (0, 1)):
        op = cls(v, dims, True)
        assert op.dim == [0, 1] and op.keepdim is True
    assert cls(input=v, dim=[1]).dim == [1] and cls(input=v, dim=-1).dim == [-1]
    assert cls(v, []).dim == [] and cls(v, [2**40]).dim == [2**40]  # 64-bit items
    for bad in (dict(keepdim=True), dict(dim=1.5), dict(dim=[1.5]), dict(dim="01"), dict(dim=[2**63])):
        with pytest.raises(TypeError):
            cls(v, **bad)
    with pytest.raises(TypeError):
        cls(inputs=v, dim=[1])
    op = cls(v)
    d = op.dim
    d.append(5)
    assert op.dim == [] and op.dim is not op.dim
    op.dim = (2, 3)
    assert op.dim == [2, 3]
    op.dim = [2**62]
    assert op.dim == [2**62]
    for bad in ([1.0], "12", 3, None):
        with pytest.raises(TypeError):
            op.dim = bad


@pytest.mark.parametrize("dim, keepdim, shape", [
    ([], False, []), ([], True, [1, 1, 1]), ([0, 2], False, [3]), ([-1], True, [2, 3, 1]), ([1, -2], False, None),
    ([3], False, None),
])
def test_list_reduction_outputs(dim, keepdim, shape):
    v = value((2, 3, 4))
    op = gorn.Sum(v, dim, keepdim)
    assert out_shape(op) == shape
    if shape is None:
        with pytest.raises(gorn.Error, match="given twice|out of range"):
            probe.validate(op)
    else:
        probe.validate(op)
    assert out_shape(gorn.Mean(gorn.Value.Init(), dim, keepdim)) is None


def test_list_dim_by_key():
    op = gorn.Mean(value(), [1])
    assert op.attrs() == {"keepdim": False}
    assert probe.has_attr_any(op, "dim", "empty", None) and not probe.has_attr_any(op, "dim", "int64s", [1])
    probe.set_attr_any(op, "dim", "int64s", [0])
    assert op.dim == [0]
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::Array<int64_t>")):
        probe.set_attr_any(op, "dim", "int64", 0)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::Array<__int64>&")):
        probe.set_attrs_any(op, {"dim": ("int64", 0), "keepdim": ("bool", True)})
    with pytest.raises(IndexError):
        probe.set_attrs_any(op, {"dim": ("int64s", [2])})
    assert op.dim == [2] and not op.keepdim
