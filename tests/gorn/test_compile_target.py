import pytest
from helpers import doc, docs, signatures

from norvik import gorn

PLAIN = [
    (gorn.HostTarget, "norvik::gorn::HostTargetNode", "表示Host编译目标的类型"),
    (gorn.FPGATarget, "norvik::gorn::FPGATargetNode", "表示FPGA编译目标的类型"),
    (gorn.CustomTarget, "norvik::gorn::CustomTargetNode", "表示Custom编译目标的类型"),
    (gorn.SeloTarget, "norvik::gorn::SeloTargetNode", "表示Selo编译目标的类型"),
]
CHIPS = [
    (gorn.KavraTarget, gorn.KavraTarget_Chips, "norvik::gorn::KavraTargetNode", "表示Kavra编译目标的类型",
     "表示细分的的Kavra后端芯片", [("KM510", 0), ("KM520", 1), ("KM51L", 2)]),
    (gorn.SolmetTarget, gorn.SolmetTarget_Chips, "norvik::gorn::SolmetTargetNode", "表示Solmet编译目标的类型",
     "表示细分的的Solmet后端芯片", [("PR620", 0), ("PR61L", 1)]),
]


def test_compile_target_base():
    assert gorn.CompileTarget.__bases__ == (gorn.ObjectRef,)
    assert gorn.CompileTarget.__doc__ == "表示算子的编译目标的类型"
    assert gorn.CompileTarget.type_key == "norvik::gorn::CompileTargetNode"
    assert not hasattr(gorn.CompileTarget, "Init")
    with pytest.raises(TypeError):
        gorn.CompileTarget()


@pytest.mark.parametrize("cls, key, cls_doc", PLAIN)
def test_plain_targets(cls, key, cls_doc):
    assert cls.__bases__ == (gorn.CompileTarget,) and cls.__doc__ == cls_doc
    assert cls.type_key == key
    t = cls.Init()
    assert t.defined() and t.typeKey() == key and t.unique()
    assert doc(cls.Init) == "创建一个初始化(非空)对象"
    with pytest.raises(TypeError):
        cls()  # the down-cast is the only constructor
    assert docs(cls.__init__) == ["将父类强制转换为子类（该类型）"]
    # Down-casts: through the base class and back; another class gives an undefined handle.
    base = gorn.CompileTarget(t)
    assert base.defined() and base.same_as(t) and type(base) is gorn.CompileTarget
    assert cls(base).same_as(t)
    other = gorn.HostTarget if cls is not gorn.HostTarget else gorn.SeloTarget
    assert not other(t).defined()
    assert type(t.clone()) is cls and not t.clone().same_as(t)
    with pytest.raises(TypeError):
        cls(None)


@pytest.mark.parametrize("cls, chips, key, cls_doc, chips_doc, members", CHIPS)
def test_chip_targets(cls, chips, key, cls_doc, chips_doc, members):
    assert cls.__doc__ == cls_doc and cls.type_key == key and chips.__doc__.startswith(chips_doc)
    assert [(n, int(v)) for n, v in chips.__members__.items()] == members
    for name, value in members:
        member = getattr(chips, name)
        assert getattr(gorn, name) is member and int(member) == value and member.value == value
        t = cls(member)
        assert t.defined() and t.Core == member
        assert cls(core=member).Core == member
    first = getattr(chips, members[0][0])
    assert cls.Init().Core == first
    t = cls.Init()
    assert t.Core is not t.Core  # a new enumeration object on each read
    assert not cls().defined()
    with pytest.raises(TypeError):
        cls(1)  # an int is not a chip
    with pytest.raises(TypeError):
        cls(None)
    assert docs(cls.__init__) == ["默认构造函数", "构造函数", "将父类强制转换为子类（该类型）"]
    assert signatures(cls.__init__)[1].endswith(f"core: norvik.gorn.{chips.__name__}) -> None")
    assert cls.Core.__doc__ == chips_doc
    assert cls(gorn.CompileTarget(t)).Core == first


def test_chip_of_undefined_target_is_an_error():
    with pytest.raises(gorn.Error, match="^KavraTarget::Core: undefined handle$"):
        gorn.KavraTarget().Core
    with pytest.raises(gorn.Error, match="^SolmetTarget::Core: undefined handle$"):
        gorn.SolmetTarget().Core


def test_chip_enumerations_by_value():
    assert int(gorn.KavraTarget_Chips.KM51L) == 2 and int(gorn.SolmetTarget_Chips.PR61L) == 1
    assert gorn.KM520 is gorn.KavraTarget_Chips.KM520
    assert gorn.KavraTarget_Chips(1) == gorn.KM520


def test_downcast_of_plain_targets():
    host = gorn.HostTarget.Init()
    assert gorn.HostTarget(gorn.CompileTarget(host)).defined()
    assert not gorn.FPGATarget(host).defined()
    assert not gorn.HostTarget(gorn.SeloTarget.Init()).defined()
