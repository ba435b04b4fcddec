"""Matrix operators: Einsum and Matmul."""

import _norvik_probe as probe
import pytest
from op_scheme import check_class, check_handles, check_init, lines, out_shape, value

from norvik import gorn

V = "norvik.gorn.Value"
STRING_REF = "std::basic_string<char,structstd::char_traits<char>,std::allocator<char>>&"


def mismatch(source, target):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


def test_classes():
    check_class("Einsum", [lines("构造函数", ":param\tinputs:\t\t输入", ":param \tequation:\t求和标记")],
                [f"inputs: list[{V}], equation: str"], [("equation", "求和标记", False)])
    check_class("Matmul", [lines("构造函数，y = x * k + b", ":param\tx:\t\t因数之一", ":param\tk:\t\t因数之二",
                                 ":param\tb:\t\t偏置，可选")],
                [f"x: {V}, k: {V}, b: Optional[{V}]"], [("cut_scale", "硬件截位时的系数", False)])
    assert check_init("Einsum", [("equation", "std::string")]).equation == ""
    matmul = check_init("Matmul", [("cut_scale", "norvik::gorn::QuantizedScaleArray")])
    assert type(matmul.cut_scale) is gorn.QuantizedScaleArray and matmul.cut_scale.defined()
    check_handles("Einsum", ["equation"])
    check_handles("Matmul", ["cut_scale"])


# ---- Einsum ---------------------------------------------------------------------------------


def test_einsum_arguments():
    a, b = value((2, 3)), value((3, 4))
    for inputs in ([a, b], (a, b)):
        op = gorn.Einsum(inputs, "ij,jk->ik")
        assert op.inputs == [a, b] and op.equation == "ij,jk->ik" and out_shape(op) == [2, 4]
    assert gorn.Einsum(inputs=[a], equation=b"ij->ji").equation == "ij->ji"
    assert gorn.Einsum([a], bytearray(b"ij")).equation == "ij"
    assert gorn.Einsum([], "").inputs == []
    for bad in (("ab", "ij"), (b"ab", "ij"), ([a, None], "ij"), ([a, 1], "ij"), ([a], 5), ([a], None), (a, "ij")):
        with pytest.raises(TypeError):
            gorn.Einsum(*bad)
    op = gorn.Einsum([a], "ij")  # an operator object, which has no length, reaches the down-cast
    assert gorn.Einsum(op).same_as(op) and not gorn.Einsum(gorn.Copy(a)).defined()


def test_equation_text():
    op = gorn.Einsum([value()], "ij->j")
    op.equation = b"\xe5\x92\x8c"
    assert op.equation == "和" and op.hasAttr("equation", "和") and op.hasAttr("equation", "和".encode())
    op.equation = "ij"
    assert op.getAttr("equation") == "ij" and op.attrs() == {"equation": "ij"}
    op.equation = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        op.equation
    with pytest.raises(UnicodeDecodeError):
        op.getAttr("equation")
    with pytest.raises(TypeError):
        op.equation = None
    op.setAttr("equation", "i")
    assert op.equation == "i" and not op.hasAttr("equation", 1)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "std::string")):
        op.setAttr("equation", 1)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", STRING_REF)):
        probe.set_attrs_any(op, {"equation": ("int64", 1)})
    with pytest.raises(IndexError):
        probe.set_attrs_any(op, {})


@pytest.mark.parametrize("shapes, equation, out", [
    ([(2, 3), (3, 4)], "ij,jk->ik", [2, 4]),
    ([(2, 3), (3, 4)], "ij,jk", [2, 4]),  # implicit: the letters that occur once, in order
    ([(2, 3)], "ij->ji", [3, 2]),
    ([(2, 3)], "ij->", []),
    ([(3, 3)], "ii->i", [3]),
    ([(5, 2, 3), (5, 3, 4)], "bij,bjk->bik", [5, 2, 4]),
    ([(7, 5, 2, 3), (5, 3, 4)], "...ij,...jk->...ik", [7, 5, 2, 4]),
    ([(7, 2, 3), (1, 3, 4)], "...ij,...jk", [7, 2, 4]),
    ([(2, 3)], " i j -> j i ", [3, 2]),
    ([(2, 3)], "Ab->bA", [3, 2]),
])
def test_einsum_output(shapes, equation, out):
    op = gorn.Einsum([value(s) for s in shapes], equation)
    assert out_shape(op) == out
    probe.validate(op)


@pytest.mark.parametrize("shapes, equation, message", [
    ([(2, 3)], "ij,jk->ik", "the equation has 2 input terms for 1 inputs"),
    ([(2, 3), (4, 5)], "ij,jk->ik", "'j' has the sizes 3 and 4"),
    ([(2, 3)], "ijk->i", "input 0 has 2 dimensions where the equation names 3"),
    ([(2, 3)], "ij->ii", "'i' is twice in the output"),
    ([(2, 3)], "ij->k", "'k' of the output is in no input"),
    ([(2, 3)], "i2->i", "unexpected character '2' in the equation"),
    ([(2, 3)], "ij->i->j", "the equation has \"->\" twice"),
    ([(2, 3)], "......", "a term has \"...\" twice"),
    ([(4, 2, 3)], "...ij->ij", "the dimensions under \"...\" are missing from the output"),
    ([(2, 3, 4), (5, 4, 6)], "...ij,...jk", "shapes [2] and [5] do not broadcast"),
])
def test_einsum_validate_refuses(shapes, equation, message):
    op = gorn.Einsum([value(s) for s in shapes], equation)  # the constructor never checks
    assert out_shape(op) is None
    with pytest.raises(gorn.Error, match="norvik::gorn::EinsumNode: " + message.replace("[", r"\[").replace("]", r"\]")):
        probe.validate(op)


def test_einsum_validate_without_types():
    probe.validate(gorn.Einsum([gorn.Value.Init(), gorn.Value.Init()], "ij,jk"))
    for equation, message in (("ij,jk", "2 input terms for 1 inputs"), ("i?", "unexpected character '\\?'")):
        with pytest.raises(gorn.Error, match=message):
            probe.validate(gorn.Einsum([gorn.Value.Init()], equation))
    with pytest.raises(gorn.Error, match="takes at least 1 input, got 0"):
        probe.validate(gorn.Einsum.Init())


# ---- Matmul ---------------------------------------------------------------------------------


def test_matmul_arguments():
    x, k, b = value((2, 3)), value((3, 4)), value((4,))
    op = gorn.Matmul(x, k, None)
    assert op.inputs == [x, k] and gorn.Matmul(x=x, k=k, b=None).inputs == [x, k]
    assert gorn.Matmul(x, k, b).inputs == [x, k, b]
    for bad in ((x, k), (x, None, b), (None, k, None), (x, k, 1), (x, k, [b])):
        with pytest.raises(TypeError):
            gorn.Matmul(*bad)
    scales = gorn.QuantizedScaleArray([0.5])
    op.cut_scale = scales
    assert op.cut_scale.same_as(scales) and probe.attr_held(op, "cut_scale") == ("norvik::gorn::QuantizedScaleArray",
                                                                                  False)
    with pytest.raises(TypeError):
        op.cut_scale = None
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::QuantizedScaleArray&")):
        probe.set_attrs_any(op, {"cut_scale": ("int64", 1)})


@pytest.mark.parametrize("x, k, b, out", [
    ((2, 3), (3, 4), None, [2, 4]), ((2, 3), (3, 4), (4,), [2, 4]), ((2, 3), (3, 4), (2, 1), [2, 4]),
    ((3,), (3, 4), None, [4]), ((2, 3), (3,), None, [2]), ((3,), (3,), None, []),
    ((5, 2, 3), (3, 4), None, [5, 2, 4]), ((5, 1, 2, 3), (6, 3, 4), None, [5, 6, 2, 4]),
    ((2, 3), (4, 5), None, None), ((2, 3), (3, 4), (3,), None), ((2, 3), (3, 4), (3, 2, 4), None),
    ((), (3,), None, None),
])
def test_matmul_output(x, k, b, out):
    op = gorn.Matmul(value(x), value(k), value(b) if b is not None else None)
    assert out_shape(op) == out
    if out is None:
        with pytest.raises(gorn.Error, match="norvik::gorn::MatmulNode: "):
            probe.validate(op)
    else:
        probe.validate(op)
        assert op.outputs[0].tensorType().element_dtype.isFP32()


def test_matmul_validate_counts():
    with pytest.raises(gorn.Error, match="takes 2 or 3 inputs, got 0"):
        probe.validate(gorn.Matmul.Init())
    assert out_shape(gorn.Matmul(gorn.Value.Init(), value(), None)) is None
