"""The six comparison operators."""

import _norvik_probe as probe
import pytest
from op_scheme import check_class, check_handles, check_init, lines, out_shape, value

from norvik import gorn

NAMES = ["Equal", "Greater", "GreaterEqual", "Less", "LessEqual", "NotEqual"]
DOC = lines("构造函数", ":param\tlhs :\t左操作数", ":param\trhs :\t右操作数")


@pytest.mark.parametrize("name", NAMES)
def test_class(name):
    check_class(name, [DOC], ["lhs: norvik.gorn.Value, rhs: norvik.gorn.Value"], [])
    op = check_init(name, [])
    assert op.attrs() == {} and not op.hasAttr("lhs")
    probe.set_attrs_any(op, {"anything": ("int64", 1)})
    with pytest.raises(gorn.Error, match="attr key: lhs does not exist!"):
        op.setAttr("lhs", 1)
    check_handles(name, [], other=gorn.Equal if name == "NotEqual" else gorn.NotEqual)


@pytest.mark.parametrize("name", NAMES)
def test_operands_and_output(name):
    cls = getattr(gorn, name)
    a, b = value((2, 3)), value((3,))
    op = cls(a, b)
    assert op.inputs == [a, b] and cls(lhs=a, rhs=b).inputs == [a, b] and cls(b, a).inputs == [b, a]
    (out,) = op.outputs
    assert out.tensorType().shape == [2, 3] and out.tensorType().element_dtype.isBool()
    probe.validate(op)
    assert out_shape(cls(a, gorn.Value.Init())) is None
    with pytest.raises(gorn.Error, match="do not broadcast"):
        probe.validate(cls(a, value((2,))))
    # one value: no operator form takes one argument, so the down-cast finds no node
    assert not cls(a).defined()
    with pytest.raises(TypeError):
        cls(a, None)
    with pytest.raises(TypeError):
        cls(lhs=a, right=b)


def test_clone_keeps_the_class():
    op = gorn.NotEqual(value(), value())
    clone = op.clone()
    assert type(clone) is gorn.NotEqual and clone.inputs == op.inputs
    assert gorn.GreaterEqual.Init().type_key == gorn.GreaterEqual.type_key == "norvik::gorn::GreaterEqualNode"
