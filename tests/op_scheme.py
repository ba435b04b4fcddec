"""Checks every operator class shares: its members, Init, down-cast, clone and undefined handles."""

import re

import _norvik_probe as probe
import pytest
from helpers import doc, docs, signatures

from norvik import gorn

DOWNCAST_DOC = "将父类强制转换为子类（该类型）"


def lines(*texts, indent=5):
    """A docstring given as lines: each after a newline and `indent` tabs, then a last indent."""
    tabs = "\t" * indent
    return "".join(f"\n{tabs}{t}" for t in texts) + f"\n{tabs}"


def float_tensor(shape, layout=None):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), layout if layout is not None else gorn.Layout())


def value(shape=(2, 3), layout=None):
    return gorn.Value("x", float_tensor(shape, layout), gorn.HostMem.Init())


def out_shape(op):
    """The shape of the operator's one output, or None when its type is undefined."""
    (out,) = op.outputs
    assert out.op().same_as(op)
    t = out.tensorType()
    return t.shape if t.defined() else None


def check_class(name, ctor_docs, ctor_sigs, props):
    """Members in registration order; props are (name, docstring, read_only). ctor_docs is
    None for constructor forms without docstrings."""
    cls = getattr(gorn, name)
    assert cls.__name__ == name and cls.__bases__ == (gorn.Operation,) and cls.__doc__ is None
    assert cls.type_key == f"norvik::gorn::{name}Node"
    if ctor_docs is not None:
        assert docs(cls.__init__) == ["默认构造函数", *ctor_docs, DOWNCAST_DOC]
    sigs = signatures(cls.__init__)
    assert sigs[0] == f"__init__(self: norvik.gorn.{name}) -> None"
    assert sigs[1:-1] == [f"__init__(self: norvik.gorn.{name}, {s}) -> None" for s in ctor_sigs]
    assert sigs[-1] == f"__init__(self: norvik.gorn.{name}, arg0: norvik.gorn.ObjectRef) -> None"
    assert signatures(cls.clone) == [f"clone(self: norvik.gorn.{name}, depth: int = 1) -> norvik.gorn.{name}"]
    assert doc(cls.clone) == lines("克隆一份该对象", ":param depth:\t克隆的深度，默认为1，即浅克隆",
                                   ":return:\t\t克隆得到的新对象", indent=4)
    assert doc(cls.Init) == "创建一个初始化(非空)对象"
    assert [n for n in vars(cls) if not n.startswith("_")] == [p for p, _, _ in props] + ["type_key", "clone", "Init"]
    for prop, prop_doc, read_only in props:
        assert getattr(cls, prop).__doc__ == prop_doc
        assert (getattr(cls, prop).fset is None) is read_only


def check_init(name, infos):
    """Init: a new node with the host target, op_id -1, no inputs; its field information."""
    cls = getattr(gorn, name)
    op = cls.Init()
    assert type(op) is cls and op.defined() and op.unique() and not op.same_as(cls.Init())
    assert op.typeKey() == cls.type_key and not op.isActivate() and op.op_id == -1
    assert op.inputs == [] == op.outputs and op.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    op.checkBound()
    op.checkNull()
    assert probe.attr_field_infos(op) == [(n, t, "") for n, t in infos]
    assert probe.attr_names(op) == sorted(n for n, _ in infos)
    assert op.paramsAttrs() == [] or name == "HardOp"
    assert gorn.Operation.Create(name, "").typeKey() == cls.type_key
    return op


def check_handles(name, props, other=gorn.Copy):
    """Down-cast, clone, and gorn.Error (never a crash) on an undefined handle."""
    cls = getattr(gorn, name)
    op = cls.Init()
    assert cls(gorn.Operation(op)).same_as(op) and type(cls(gorn.Operation(op))) is cls
    assert not other(op).defined() or cls is other
    assert not cls(gorn.HostTarget.Init()).defined()
    for depth in (1, 2):
        clone = op.clone(depth)
        assert type(clone) is cls and not clone.same_as(op) and probe.structural_equal(clone, op)
    undefined = cls()
    assert not undefined.defined()
    with pytest.raises(gorn.Error, match="undefined handle"):
        undefined.clone()
    for prop in props:
        with pytest.raises(gorn.Error, match="^" + re.escape(f"{name}::{prop}: undefined handle") + "$"):
            getattr(undefined, prop)
        if getattr(cls, prop).fset is not None:
            with pytest.raises(gorn.Error, match="undefined handle"):
                setattr(undefined, prop, getattr(op, prop))
    for member in (lambda o: o.attrs(), lambda o: o.paramsAttrs(), lambda o: o.getAttr("x"),
                   lambda o: o.hasAttr("x"), lambda o: o.setAttr("x", 1), lambda o: o.checkBound(),
                   lambda o: o.inputs, lambda o: o.op_id, lambda o: o.typeKey()):
        with pytest.raises(gorn.Error, match="undefined handle"):
            member(undefined)
