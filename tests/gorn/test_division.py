"""Division operators Div and DivideScalar, and the RoundingMode enumeration."""

import math

import _norvik_probe as probe
import pytest
from op_scheme import check_class, check_handles, check_init, lines, out_shape, value

from norvik import gorn

F01 = 0.10000000149011612  # 0.1 narrowed to 32 bits
V = "norvik.gorn.Value"
DIV_MODE = "norvik::gorn::DivNode::Mode"
MODE = "norvik::gorn::DivideScalarNode::RoundingMode"


def mismatch(source, target):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


def test_classes():
    check_class("Div", [lines("构造函数", ":param\tinput:\t\t输入")],
                [f"lhs: {V}, rhs: {V}, rounding_mode: norvik.gorn.RoundingMode"], [])
    check_class("DivideScalar",
                [lines("构造函数", ":param\tinput:\t\t\t输入", ":param\tdivisor:\t\t除数", ":param\trounding_mode:\t取整模式")],
                [f"input: {V}, divisor: float, rounding_mode: norvik.gorn.RoundingMode = <RoundingMode.NONE: 0>"],
                [("divisor", "除数", False), ("rounding_mode", "取整模式", False)])
    div = check_init("Div", [("rounding_mode", f"{DIV_MODE}, default=NONE")])
    assert probe.attr_held(div, "rounding_mode") == (DIV_MODE, False)
    scalar = check_init("DivideScalar", [("divisor", "float"), ("rounding_mode", f"{MODE}, default=NONE")])
    assert scalar.divisor == 0.0 and scalar.rounding_mode == gorn.RoundingMode.NONE
    check_handles("Div", [])
    check_handles("DivideScalar", ["divisor", "rounding_mode"])


def test_rounding_mode_enumeration():
    rm = gorn.RoundingMode
    assert rm.__doc__.startswith("取整模式")
    assert [(m.name, int(m), m.value) for m in rm.__members__.values()] == [("NONE", 0, 0), ("TRUNC", 1, 1),
                                                                           ("FLOOR", 2, 2)]
    assert gorn.NONE is rm.NONE and gorn.TRUNC is rm.TRUNC and gorn.FLOOR is rm.FLOOR
    assert rm.NONE is not gorn.DistrUnvalidValue.NONE  # the later registration took the module name
    assert rm.FLOOR == rm(2) and rm.FLOOR != 2 and rm.NONE != gorn.DistrUnvalidValue.NONE
    with pytest.raises(TypeError):
        rm.NONE < rm.FLOOR
    assert int(rm(3)) == 3  # any value converts, also one without a member
    docs = dict(line.strip().split(" : ", 1) for line in rm.__doc__.splitlines() if " : " in line)
    assert docs == {"NONE": "对应true divide", "TRUNC": "对应c语言风格的整除", "FLOOR": "对应python风格\"//\"符号，或floor divide"}


# ---- Div ------------------------------------------------------------------------------------


def test_div_takes_rounding_mode_members():
    a, b = value((2, 3)), value((3,))
    for mode, name in [(gorn.NONE, "NONE"), (gorn.TRUNC, "TRUNC"), (gorn.FLOOR, "FLOOR")]:
        op = gorn.Div(a, b, mode)
        assert op.inputs == [a, b] and ("rounding_mode", "string", name) in probe.visit_fields(op)
        assert probe.has_attr_any(op, "rounding_mode", "div_mode", int(mode))
    op = gorn.Div(rounding_mode=gorn.FLOOR, rhs=b, lhs=a)
    assert op.inputs == [a, b] and out_shape(op) == [2, 3]
    probe.validate(op)
    for bad in ((a, b), (a, b, 2), (a, b, None), (a, b, gorn.DistrUnvalidValue.NONE), (a, b, "FLOOR")):
        with pytest.raises(TypeError):
            gorn.Div(*bad)


def test_div_mode_by_key():
    op = gorn.Div(value(), value(), gorn.TRUNC)
    assert op.attrs() == {}  # its mode has no Python class
    got = op.getAttr("rounding_mode")
    assert type(got) is gorn.ObjectRef and got.typeKey() == "norvik::gorn::AnyNode"
    with pytest.raises(gorn.Error, match=mismatch(MODE, DIV_MODE)):
        op.setAttr("rounding_mode", gorn.FLOOR)
    probe.set_attr_any(op, "rounding_mode", "div_mode", 2)
    assert ("rounding_mode", "string", "FLOOR") in probe.visit_fields(op)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", DIV_MODE + "&")):
        probe.set_attrs_any(op, {"rounding_mode": ("int64", 0)})


# ---- DivideScalar -----------------------------------------------------------------------------


@pytest.mark.parametrize("divisor, stored", [(2.0, 2.0), (2, 2.0), (0.1, F01), (-1e300, -math.inf), (1e39, math.inf),
                                             (math.inf, math.inf)])
def test_divisor_narrowed(divisor, stored):
    op = gorn.DivideScalar(value(), divisor)
    assert op.divisor == stored and op.rounding_mode == gorn.NONE
    op.divisor = divisor
    assert op.divisor == stored


def test_divide_scalar_arguments():
    v = value((4, 5))
    op = gorn.DivideScalar(input=v, divisor=3.0, rounding_mode=gorn.RoundingMode.FLOOR)
    assert op.rounding_mode == gorn.RoundingMode.FLOOR and op.rounding_mode != 2 and int(op.rounding_mode) == 2
    assert op.inputs == [v] and out_shape(op) == [4, 5]
    assert math.isnan(gorn.DivideScalar(v, math.nan).divisor)
    assert not gorn.DivideScalar(v).defined()  # the down-cast takes a lone value
    for bad in ((v, "2"), (v, None), (v, 2.0, 2), (v, 2.0, None), (None, 2.0)):
        with pytest.raises(TypeError):
            gorn.DivideScalar(*bad)
    for prop, bad in (("divisor", "2"), ("divisor", None), ("rounding_mode", 1), ("rounding_mode", None)):
        with pytest.raises(TypeError):
            setattr(op, prop, bad)
    assert (op.divisor, op.rounding_mode) == (3.0, gorn.FLOOR)
    other = gorn.DivideScalar(gorn.Operation(op))  # the same node through another handle
    other.divisor = 0.5
    assert op.divisor == 0.5


def test_divide_scalar_by_key():
    op = gorn.DivideScalar(value(), 0.1)
    assert op.attrs() == {"divisor": F01, "rounding_mode": gorn.NONE}
    assert op.getAttr("rounding_mode") == gorn.NONE
    assert op.hasAttr("rounding_mode") and op.hasAttr("rounding_mode", gorn.NONE)
    assert not op.hasAttr("rounding_mode", 0) and not op.hasAttr("rounding_mode", gorn.FLOOR)
    assert op.hasAttr("divisor", 0.1) and not op.hasAttr("divisor", 0)
    op.setAttr("rounding_mode", gorn.TRUNC)
    assert op.rounding_mode == gorn.TRUNC
    op.setAttrs({"divisor": 4.0, "rounding_mode": gorn.FLOOR})
    assert (op.divisor, op.rounding_mode) == (4.0, gorn.FLOOR)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", MODE)):
        op.setAttr("rounding_mode", 2)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "float")):
        op.setAttr("divisor", 2)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", MODE)):
        op.setAttrs({"divisor": 1.0, "rounding_mode": 1})
    assert (op.divisor, op.rounding_mode) == (4.0, gorn.FLOOR)  # all or nothing
    with pytest.raises(IndexError):
        probe.set_attrs_any(op, {"divisor": ("float", 8.0)})
    assert op.divisor == 8.0  # set before the missing name
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "float&")):
        probe.set_attrs_any(op, {"divisor": ("int64", 1), "rounding_mode": ("rounding_mode", 0)})


def test_rounding_mode_by_name():
    op = gorn.DivideScalar(value(), 2.0)
    probe.write_enum_name(op, "rounding_mode", "TRUNC")
    assert op.rounding_mode == gorn.TRUNC
    probe.write_enum_name(op, "rounding_mode", "FLOOR\0ignored")  # the name ends at a NUL
    assert op.rounding_mode == gorn.FLOOR
    for text in ("floor", "FLOORS", ""):
        with pytest.raises(gorn.Error) as err:
            probe.write_enum_name(op, "rounding_mode", text)
        assert str(err.value) == f"Check failed: (v.has_value()) is false\ncan't cast {text}"
        assert op.rounding_mode == gorn.FLOOR
    op.rounding_mode = gorn.RoundingMode(3)  # stored as given
    assert int(op.rounding_mode) == 3
    with pytest.raises(gorn.Error, match="can't cast $"):
        probe.visit_fields(op)
    with pytest.raises(gorn.Error, match="rounding_mode holds 3, which is no member"):
        probe.validate(op)


def test_structural_comparison():
    a, b = gorn.DivideScalar.Init(), gorn.DivideScalar.Init()
    assert probe.structural_equal(a, b)
    b.divisor = 1.0
    assert not probe.structural_equal(a, b)
    b.divisor, b.rounding_mode = 0.0, gorn.FLOOR
    assert not probe.structural_equal(a, b)
    c, d = gorn.Div.Init(), gorn.Div.Init()
    assert probe.structural_equal(c, d)
    probe.set_attr_any(d, "rounding_mode", "div_mode", 1)
    assert not probe.structural_equal(c, d)
