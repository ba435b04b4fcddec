"""Shape and layout operators: classes, constructor forms, attributes and their reflection."""

import re

import _norvik_probe
import pytest
from helpers import doc, docs, signatures

from norvik import gorn

A = "norvik::gorn::Array<int64_t>"
I64 = "int64_t"
INT_IMM_0 = ("norvik::gorn::IntImmNode(value=0, dtype=norvik::gorn::IntegerTypeNode(sign=true, bits=64), "
             "mtype=norvik::gorn::HostMemNode())")
DOWNCAST = "将父类强制转换为子类（该类型）"


def d(tabs, *lines):
    """A docstring of tab-indented lines."""
    indent = "\n" + "\t" * tabs
    return "".join(indent + line for line in lines) + indent


def mismatch(source, target):
    return "^" + re.escape(f"cast type mismatch, source type is {source}, but target type is {target}") + "$"


def bound(key, attr, value, lower):
    return "^" + re.escape(f"Check failed: (begin <= _value) is false\nnorvik::gorn::{key}.{attr}: vaule {value} "
                           f"is smaller than the lower bound {lower}") + "$"


V = "input: norvik.gorn.Value"
L = "list[int]"

# name, constructor docstrings, constructor signatures (after "self: <cls>, "),
# properties as (name, value after Init, docstring), field information as (name, type_info)
CLASSES = [
    ("Concat",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\taxis:\t\t拼接的维度，默认为-1，表示最后一维")],
     ["inputs: list[norvik.gorn.Value], axis: int = -1"],
     [("axis", -1, "拼接的维度，默认为-1，表示最后一维")], [("axis", I64 + ", default=-1")]),
    ("Stack",
     [d(5, "构造函数", ":param\tinput:\t输入", ":param\tdim:\t进行堆叠运算的维度（支持负数索引），默认为0")],
     ["inputs: list[norvik.gorn.Value], dim: int = 0"],
     [("dim", 0, "进行堆叠运算的维度（支持负数索引），默认为0")], [("dim", I64 + ", default=0")]),
    ("Unstack",
     [d(5, "构造函数", ":param\tinput:\t输入", ":param\tdim:\t进行分隔运算的维度（支持负数索引），默认为0")],
     [f"{V}, dim: int = 0"],
     [("dim", 0, "进行分隔运算的维度（支持负数索引），默认为0")], [("dim", I64 + ", default=0")]),
    ("Split",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tsections:\t分割块", ":param\taxis:\t\t分割的维度")],
     [f"{V}, sections: {L}, axis: int = -1"],
     [("sections", [], "分割块"), ("axis", -1, "分割的维度，默认为-1，表示最后一维")],
     [("sections", A), ("axis", I64 + ", default=-1")]),
    ("Reshape",
     [d(5, "构造函数", ":param\tinput:\t\t\t输入", ":param\tshape:\t\t\t目标形状", ":param\tlayout:\t\t\t目标排布")],
     [f"{V}, shape: {L}, layout: norvik.gorn.Layout"],
     [("shape", [], "目标形状"), ("layout", None, "目标排布")],
     [("shape", A), ("layout", "norvik::gorn::Layout")]),
    ("Transpose",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望的排布维度索引", ":param\tlayout:\t\t期望的排布"),
      d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望的排布维度索引")],
     [f"{V}, dims: {L}, layout: norvik.gorn.Layout", f"{V}, dims: {L}"],
     [("dims", [], "期望的排布维度索引"), ("layout", None, "期望的排布")],
     [("dims", A), ("layout", "norvik::gorn::Layout")]),
    ("AlignAxis",
     [d(5, "构造函数", ":param\tinput:\t\t\t输入", ":param\taligned_units:\t对齐的维度和单位")],
     [f"{V}, aligned_units: list[norvik.gorn.AlignedUnit]"],
     [("aligned_units", [], "对齐的维度和单位")],
     [("aligned_units", "norvik::gorn::Array<norvik::gorn::AlignedUnit>")]),
    ("PruneAxis",
     [d(5, "构造函数.", ":param\tinput:\t\t输入", ":param\tinput:\t\t要执行去无效数据的merged_distr的下标们")],
     [f"arg0: norvik.gorn.Value, arg1: {L}"], [], [("index", A)]),
    ("Squeeze",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\taxis:\t\t压缩的维度")],
     [f"{V}, axis: {L}"], [("axis", [], "压缩的维度")], [("axis", A)]),
    ("Expand",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tdims:\t\t期望扩充到的维度")],
     [f"{V}, sizes: {L}"], [("sizes", [], "期望扩充到的维度")], [("sizes", A)]),
    ("ChannelShuffle",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tgroups:\t\t要把通道分成的组数")],
     [f"{V}, groups: int"], [("groups", 0, " 要把通道分成的组数")], [("groups", I64)]),
    ("Pad",
     [d(5, "构造函数", ":param\tinput:\t\t\t输入",
        ":param\tpadding:\t\tPad的数量，维度 = 输入维度*2，每个输入维度对应前后两个padding",
        ":param\tmode:\t\t\tPad的模式，默认为CONSTANT", ":param\tvalue:\t\t\tPad为CONSTANT模式时的值，默认为0")],
     [f"{V}, padding: {L}, mode: norvik.gorn.Mode = <Mode.CONSTANT: 0>, value: norvik.gorn.ScalarImm = {INT_IMM_0}"],
     [], [("padding", A), ("mode", "norvik::gorn::PadNode::Mode, default=CONSTANT"),
          ("value", "norvik::gorn::ScalarImm, default=" + INT_IMM_0)]),
    ("Roll",
     [d(4, "构造函数", ":param\tinput:\t\t\t输入", ":param\tshift:\t\t\t滚动位移", ":param\tdim:\t\t\t滚动轴"),
      d(4, "构造函数", ":param\tinput:\t\t\t输入", ":param\tshifts:\t\t\t滚动位移", ":param\tdims:\t\t\t滚动轴")],
     [f"{V}, shift: int, dim: Optional[int]", f"{V}, shifts: {L}, dims: Optional[list[int]]"],
     [("shifts", [], "滚动位移"), ("dims", None, "滚动轴")],
     [("shifts", A), ("dims", "norvik::gorn::Optional<norvik::gorn::Array<__int64>>")]),
    ("SwapOrder",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\torder:\t\t期望的排布顺序", ":param\taxis:\t\t期望交换顺序的维度")],
     [f"{V}, order: {L}, axis: int = -1"],
     [("order", [], "期望的排布顺序"), ("axis", -1, "期望交换顺序的维度")],
     [("order", A), ("axis", I64 + ", default=-1")]),
    ("Resize",
     [d(5, "构造函数", ":param\tinput:\t\t\t输入", ":param\tdsize:\t\t\t目标大小", ":param\tinterpolation:\t插值方式")],
     [f"{V}, dsize: {L}, interpolation: norvik.gorn.ResizeInterpolation = <ResizeInterpolation.INTER_LINEAR: 1>"],
     [("dsize", [], "目标大小"), ("interpolation", gorn.ResizeInterpolation.INTER_LINEAR, "插值方式")],
     [("dsize", A), ("interpolation", "norvik::gorn::ResizeInterpolation, default=INTER_LINEAR")]),
    ("Upsample",
     [d(5, "构造函数", ":param\tinput:\t\t\t\t输入", ":param\theight:\t\t\t\t上采样高度", ":param\twidth:\t\t\t\t上采样宽度",
        ":param\tinterpolation:\t\t插值方式", ":param\talign_corners:\t\t是否对齐四角")],
     [f"{V}, height: int, width: int, interpolation: norvik.gorn.Interpolation = <Interpolation.NEAREST: 0>, "
      "align_corners: bool = False"],
     [("height", 0, "上采样高度"), ("width", 0, "上采样宽度"), ("interpolation", gorn.Interpolation.NEAREST, "插值方式"),
      ("align_corners", False, "是否对齐四角")],
     [("height", I64), ("width", I64), ("interpolation", "norvik::gorn::UpsampleNode::Interpolation, default=NEAREST"),
      ("align_corners", "bool, default=0")]),
    ("PixelShuffle",
     [d(5, "构造函数", ":param\tinput:\t\t\t\t输入", ":param\tupscale_factor:\t\t扩充因子")],
     [f"{V}, upscale_factor: int"], [("upscale_factor", 1, "扩充因子")], [("upscale_factor", I64 + ", default=1")]),
    ("Slice",
     [d(5, "构造函数", ":param\tinput:\t\t输入", ":param\tbegin:\t\t切片的起始点，对应每个维度，从0开始",
        ":param\tend:\t\t切片的结束点，对应每个维度，开空间", ":param\tstride:\t\t切片的滑动步长，对应每个维度")],
     [f"arg0: norvik.gorn.Value, arg1: {L}, arg2: {L}, arg3: {L}"],
     [("begin", [], "切片的起始点，对应每个维度，从0开始"), ("end", [], "切片的结束点，对应每个维度，开空间"),
      ("stride", [], "切片的滑动步长，对应每个维度")],
     [("begin", A), ("end", A), ("stride", A)]),
]
NAMES = [row[0] for row in CLASSES]

REGISTRY_ORDER = ["AlignedUnit", "AlignAxis", "ChannelShuffle", "Concat", "Expand", "Mode", "Pad", "PixelShuffle",
                  "PruneAxis", "Reshape", "ResizeInterpolation", "Resize", "Roll", "Slice", "Split", "Squeeze",
                  "Stack", "SwapOrder", "Transpose", "Unstack", "Interpolation", "Upsample"]


@pytest.fixture
def v():
    return gorn.Value(gorn.TensorType(gorn.FloatType.FP32(), [2, 3, 4], gorn.Layout()), gorn.HostMem())


# ---- classes ---------------------------------------------------------------------------------


@pytest.mark.parametrize("name, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_class(name, ctor_docs, ctor_sigs, props, infos):
    cls = getattr(gorn, name)
    assert cls.__bases__ == (gorn.Operation,) and cls.__doc__ is None
    assert cls.type_key == f"norvik::gorn::{name}Node"
    default_doc = "默认构造函数." if name == "PruneAxis" else "默认构造函数"
    assert docs(cls.__init__) == [default_doc, *ctor_docs, DOWNCAST]
    sigs = signatures(cls.__init__)
    assert sigs[1:-1] == [f"__init__(self: norvik.gorn.{name}, {s}) -> None" for s in ctor_sigs]
    assert sigs[-1] == f"__init__(self: norvik.gorn.{name}, arg0: norvik.gorn.ObjectRef) -> None"
    assert [n for n in vars(cls) if not n.startswith("_")] == [p for p, _, _ in props] + ["type_key", "clone", "Init"]
    assert [getattr(cls, p).__doc__ for p, _, _ in props] == [pd for _, _, pd in props]
    assert doc(cls.clone) == d(4, "克隆一份该对象", ":param depth:\t克隆的深度，默认为1，即浅克隆", ":return:\t\t克隆得到的新对象")


@pytest.mark.parametrize("name, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_init(name, ctor_docs, ctor_sigs, props, infos):
    cls = getattr(gorn, name)
    op = cls.Init()
    assert type(op) is cls and op.op_id == -1 and op.inputs == [] == op.outputs and not op.isActivate()
    assert op.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    for p, init, _ in props:
        got = getattr(op, p)
        assert (not got.defined()) if p == "layout" else got == init
    assert _norvik_probe.attr_field_infos(op) == [(n, t, "") for n, t in infos]
    assert list(op.attrs()) == sorted(k for k, _ in infos if k in op.attrs())  # ordered by name
    assert gorn.Operation.Create(name, "").typeKey() == cls.type_key
    assert not cls().defined() and op.paramsAttrs() == []


def test_enumerations():
    for cls, doc_text, members in [
        (gorn.Mode, "填充模式", [("CONSTANT", 0, "常量"), ("REFLECTION", 1, "反射"), ("REPLICATION", 2, "复制"),
                              ("SYMMETRIC", 3, "对称")]),
        (gorn.ResizeInterpolation, "Resize的插值方式", [("INTER_NEAREST", 0, "最近邻插值"), ("INTER_LINEAR", 1, "双线性插值")]),
        (gorn.Interpolation, "Upsample插值方式", [("NEAREST", 0, "最近邻插值"), ("BILINEAR", 1, "双线性插值"),
                                              ("BICUBIC", 2, "双三次插值")]),
    ]:
        assert cls.__doc__.startswith(doc_text)
        assert list(cls.__members__) == [n for n, _, _ in members]
        for n, value, member_doc in members:
            member = getattr(cls, n)
            assert getattr(gorn, n) is member and int(member) == value == member.value and cls(value) == member
            assert member != value and f"{n} : {member_doc}" in cls.__doc__
    assert gorn.CONSTANT is gorn.Mode.CONSTANT and gorn.INTER_LINEAR is gorn.ResizeInterpolation.INTER_LINEAR
    assert gorn.NEAREST != gorn.INTER_NEAREST and gorn.ResizeInterpolation(1) != gorn.Interpolation(1)
    assert gorn.Mode(7).value == 7
    with pytest.raises(TypeError):
        gorn.Mode.CONSTANT < gorn.Mode.REFLECTION


def test_registration_order():
    names = list(vars(gorn))
    positions = [names.index(n) for n in REGISTRY_ORDER]
    assert positions == sorted(positions)
    # every member is exported right after its enumeration
    assert names.index("SYMMETRIC") < names.index("Pad") and names.index("BICUBIC") < names.index("Upsample")


# ---- constructors --------------------------------------------------------------------------


def test_constructor_arguments(v):
    w = gorn.Value(gorn.TensorType(gorn.FloatType.FP32(), [2, 3, 4], gorn.Layout()), gorn.HostMem())
    cases = [
        (gorn.Concat([v, w]), {"axis": -1}), (gorn.Concat((v, w), -3), {"axis": -3}),
        (gorn.Concat(inputs=[v], axis=-2), {"axis": -2}), (gorn.Stack([v, w]), {"dim": 0}),
        (gorn.Stack([v], dim=-1), {"dim": -1}), (gorn.Unstack(v), {"dim": 0}), (gorn.Unstack(v, dim=2), {"dim": 2}),
        (gorn.Split(v, [2, 2]), {"sections": [2, 2], "axis": -1}), (gorn.Split(v, (1, 2), 1), {"sections": [1, 2], "axis": 1}),
        (gorn.Squeeze(v, [0, -2]), {"axis": [0, -2]}), (gorn.Expand(v, sizes=[4, 8]), {"sizes": [4, 8]}),
        (gorn.ChannelShuffle(v, 0), {"groups": 0}), (gorn.ChannelShuffle(v, groups=-3), {"groups": -3}),
        (gorn.SwapOrder(v, [2, 0, 1]), {"order": [2, 0, 1], "axis": -1}),
        (gorn.SwapOrder(v, [0], axis=-100), {"order": [0], "axis": -100}),
        (gorn.Resize(v, [64, 64]), {"dsize": [64, 64], "interpolation": gorn.INTER_LINEAR}),
        (gorn.Resize(v, [8], gorn.ResizeInterpolation(1)), {"interpolation": gorn.INTER_LINEAR}),
        (gorn.Resize(v, [8], gorn.ResizeInterpolation(5)), {"interpolation": gorn.ResizeInterpolation(5)}),
        (gorn.Upsample(v, 2, 2), {"height": 2, "width": 2, "interpolation": gorn.NEAREST, "align_corners": False}),
        (gorn.Upsample(v, 0, 0, gorn.BICUBIC, True), {"height": 0, "interpolation": gorn.BICUBIC, "align_corners": True}),
        (gorn.PixelShuffle(v, upscale_factor=3), {"upscale_factor": 3}),
        (gorn.Slice(v, [0, 0], [2, 4], [1, 2]), {"begin": [0, 0], "end": [2, 4], "stride": [1, 2]}),
        (gorn.Roll(v, 2, None), {"shifts": [2], "dims": None}), (gorn.Roll(v, 2, 1), {"shifts": [2], "dims": [1]}),
        (gorn.Roll(v, shift=-1, dim=0), {"shifts": [-1], "dims": [0]}),
        (gorn.Roll(v, [1, 2], [0, 1]), {"shifts": [1, 2], "dims": [0, 1]}),
        (gorn.Roll(v, shifts=[1], dims=None), {"shifts": [1], "dims": None}),
        (gorn.Roll(v, [1], []), {"dims": []}), (gorn.Roll(v, [1], [2**40]), {"dims": [2**40]}),
    ]
    for op, expected in cases:
        assert {k: getattr(op, k) for k in expected} == expected, op.typeKey()
        assert op.inputs[0].same_as(v) and op.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    assert gorn.Concat([v, w]).inputs == [v, w] and gorn.Concat([]).inputs == []
    assert gorn.PruneAxis(v, [0, 1]).getAttr("index").typeKey() == "norvik::gorn::AnyNode"


def test_reshape_and_transpose_take_a_layout(v):
    nchw = gorn.Layout("NCHW")
    r = gorn.Reshape(v, (1, -1, 2, 2), nchw)
    assert r.shape == [1, -1, 2, 2] and r.layout.same_as(nchw)
    t3 = gorn.Transpose(v, [2, 0, 1], layout=gorn.Layout("CNH"))
    assert t3.layout.toString() == "CNH"
    t2 = gorn.Transpose(v, [2, 0, 1])  # the input names no axes: no layout
    assert t2.dims == [2, 0, 1] and not t2.layout.defined()
    named = gorn.Value(gorn.TensorType(gorn.FloatType.FP32(), [1, 3, 4, 5], gorn.Layout("NCHW")), gorn.HostMem())
    assert gorn.Transpose(named, [0, 2, 3, -3]).layout.toString() == "NHWC"
    assert gorn.Transpose(named, [0, 1]).layout.defined() is False  # not a permutation of the input
    undefined = gorn.Layout()
    assert not gorn.Reshape(v, [24], undefined).layout.defined()
    for bad in ("NCHW", None, [1]):
        with pytest.raises(TypeError):
            gorn.Reshape(v, [24], bad)
        with pytest.raises(TypeError):
            gorn.Transpose(v, [0], bad)


@pytest.mark.parametrize("make", [
    lambda v: gorn.Concat([v], 1.0), lambda v: gorn.Concat("ab"), lambda v: gorn.Concat([v, None]),
    lambda v: gorn.Concat([v, "x"]), lambda v: gorn.Stack(b"ab"), lambda v: gorn.Unstack(None),
    lambda v: gorn.Unstack(v, 0.5), lambda v: gorn.Split(v, [2**31]), lambda v: gorn.Split(v, [1.5]),
    lambda v: gorn.Split(v, "12"), lambda v: gorn.Split(None, [1]), lambda v: gorn.Reshape(v, [-2**31 - 1], gorn.Layout()),
    lambda v: gorn.Transpose(v, [2**31]), lambda v: gorn.Squeeze(v, [2**31]), lambda v: gorn.Expand(v, [2**31]),
    lambda v: gorn.Expand(v, dims=[1]), lambda v: gorn.ChannelShuffle(v, 2.0), lambda v: gorn.Pad(v, [2**31, 0]),
    lambda v: gorn.Pad(v, [1.5, 0]), lambda v: gorn.Pad(v, "11"), lambda v: gorn.Pad(v, [1, 1], mode=None),
    lambda v: gorn.Pad(v, [1, 1], gorn.Mode.CONSTANT, None), lambda v: gorn.Pad(v, [1, 1], 0),
    lambda v: gorn.Pad(v, [1, 1], gorn.INTER_NEAREST), lambda v: gorn.Pad(v, [1, 1], value=0),
    lambda v: gorn.Pad(v, [1, 1], value=gorn.Value.Init()), lambda v: gorn.Roll(v, 2),
    lambda v: gorn.Roll(v, 2.0, None), lambda v: gorn.Roll(v, [2**31], None), lambda v: gorn.Roll(v, [1], 1),
    lambda v: gorn.Roll(v, "1", None), lambda v: gorn.Roll(v, [1], [2**64]), lambda v: gorn.SwapOrder(v, [2**31]),
    lambda v: gorn.SwapOrder(v, [0], 1.0), lambda v: gorn.Resize(v, [64, 64], 1),
    lambda v: gorn.Resize(v, [64, 64], gorn.NEAREST), lambda v: gorn.Resize(v, [2**31]),
    lambda v: gorn.Upsample(v, 2.0, 2), lambda v: gorn.Upsample(v, 2, 2, 1), lambda v: gorn.Upsample(v, 2, 2, gorn.CONSTANT),
    lambda v: gorn.PixelShuffle(v, 1.0), lambda v: gorn.PruneAxis(v, index=[0]),
    lambda v: gorn.PruneAxis(input=v, index=[0]), lambda v: gorn.PruneAxis(v, [2**31]),
    lambda v: gorn.Slice(v, begin=[0], end=[1], stride=[1]), lambda v: gorn.Slice(v, [0], [2**31], [1]),
    lambda v: gorn.Slice(None, [0], [1], [1]), lambda v: gorn.AlignAxis(v, [None]),
    lambda v: gorn.AlignAxis(v, [gorn.Value.Init()]), lambda v: gorn.AlignAxis(v, gorn.AlignedUnit.Init()),
    lambda v: gorn.AlignedUnit([1.0], [1]), lambda v: gorn.AlignedUnit([2**63], [1]),
])
def test_bad_constructor_arguments(v, make):
    with pytest.raises(TypeError):
        make(v)


def test_one_value_is_a_downcast(v):
    # With its required attribute missing, the call reaches the down-cast constructor.
    assert not gorn.PixelShuffle(v).defined() and not gorn.Split(v).defined()


def test_never_constructed_arguments(v):
    for make in (lambda x: gorn.Concat([x]), lambda x: gorn.Unstack(x), lambda x: gorn.Slice(x, [], [], [])):
        with pytest.raises(TypeError):
            make(gorn.Value.__new__(gorn.Value))
    with pytest.raises(TypeError):
        gorn.Pad(v, [1, 1], gorn.Mode.__new__(gorn.Mode))
    with pytest.raises(TypeError):
        gorn.Pad(v, [1, 1], value=gorn.IntImm.__new__(gorn.IntImm))
    with pytest.raises(TypeError):
        gorn.AlignAxis(v, [gorn.AlignedUnit.__new__(gorn.AlignedUnit)])
    with pytest.raises(TypeError):
        gorn.Pad.Init().setAttr("mode", gorn.Mode.__new__(gorn.Mode))


@pytest.mark.parametrize("cls", [gorn.Concat, gorn.Stack])
def test_one_operator_object_is_a_downcast(cls, v):
    op = cls([v])
    assert cls(op).same_as(op) and cls(gorn.Operation(op)).same_as(op)
    assert not cls(gorn.Relu.Init()).defined() and not cls(gorn.Split.Init()).defined()


@pytest.mark.parametrize("name", NAMES)
def test_downcast_and_clone(name):
    cls = getattr(gorn, name)
    op = cls.Init()
    assert cls(gorn.Operation(op)).same_as(op)
    other = gorn.Slice if cls is not gorn.Slice else gorn.Roll
    assert not other(gorn.Operation(op)).defined()
    copy = op.clone()
    assert type(copy) is cls and not copy.same_as(op) and copy.attrs() == op.attrs()
    assert type(op.clone(2)) is cls


# ---- lists ---------------------------------------------------------------------------------


LIST_ATTRS = [("Split", "sections"), ("Reshape", "shape"), ("Transpose", "dims"), ("Squeeze", "axis"),
              ("Expand", "sizes"), ("Roll", "shifts"), ("Roll", "dims"), ("SwapOrder", "order"), ("Resize", "dsize"),
              ("Slice", "begin"), ("Slice", "end"), ("Slice", "stride")]


@pytest.mark.parametrize("name, attr", LIST_ATTRS)
def test_list_properties(name, attr):
    op = getattr(gorn, name).Init()
    setattr(op, attr, (1, -2, 2**31, 2**63 - 1))  # setters take 64-bit items, from any sequence
    got = getattr(op, attr)
    assert got == [1, -2, 2**31, 2**63 - 1] and got is not getattr(op, attr)
    got.append(5)  # a copy: the node changes only when it is set back
    assert getattr(op, attr) == [1, -2, 2**31, 2**63 - 1]
    setattr(op, attr, got)
    assert getattr(op, attr)[-1] == 5
    for bad in ("12", b"12", [1.0], [2**63], 3, [None]):
        with pytest.raises(TypeError):
            setattr(op, attr, bad)
    assert getattr(op, attr)[-1] == 5
    with pytest.raises(gorn.Error, match=f"^{name}::{attr}: undefined handle$"):
        getattr(getattr(gorn, name)(), attr)
    with pytest.raises(gorn.Error, match=f"^{name}::{attr}: undefined handle$"):
        setattr(getattr(gorn, name)(), attr, [1])


@pytest.mark.parametrize("name, attr", [("Split", "sections"), ("Reshape", "shape"), ("Squeeze", "axis"),
                                        ("Roll", "shifts"), ("Slice", "stride"), ("AlignAxis", "aligned_units")])
def test_undefined_arrays(name, attr):
    op = getattr(gorn, name).Init()
    _norvik_probe.visit_clear_handle(op, attr)  # as a file holding null there would
    with pytest.raises(gorn.Error, match=f"^{name}::{attr}: undefined array$"):
        getattr(op, attr)
    setattr(op, attr, [])
    assert getattr(op, attr) == []


def test_undefined_arrays_elsewhere():
    roll = gorn.Roll.Init()
    roll.dims = [1]
    _norvik_probe.visit_clear_handle(roll, "dims")
    assert roll.dims is None  # an optional without its array is absent
    unit = gorn.AlignedUnit.Init()
    _norvik_probe.visit_clear_handle(unit, "unit")
    with pytest.raises(gorn.Error, match="^AlignedUnit::unit: undefined array$"):
        unit.unit


def test_slice_lists_are_independent():
    op = gorn.Slice.Init()
    op.end = [2**31]
    assert (op.begin, op.end, op.stride) == ([], [2**31], [])


def test_roll_dims():
    op = gorn.Roll.Init()
    assert op.dims is None and op.shifts == []
    op.dims = []
    assert op.dims == []
    op.dims = None  # absent again (not a present empty list)
    assert op.dims is None
    op.dims = [1, 2]
    assert op.dims == [1, 2]


def test_aligned_unit():
    cls = gorn.AlignedUnit
    assert cls.__bases__ == (gorn.ObjectRef,) and cls.type_key == "norvik::gorn::AlignedUnitNode"
    assert docs(cls.__init__) == ["默认构造函数.", d(5, "构造函数", ":param\tindex:\t\t维度索引", ":param\tunit:\t\t对齐的单位"),
                                  DOWNCAST]
    assert signatures(cls.__init__)[1] == "__init__(self: norvik.gorn.AlignedUnit, index: list[int], unit: list[int]) -> None"
    assert [n for n in vars(cls) if not n.startswith("_")] == ["index", "unit", "type_key", "clone", "Init"]
    assert (cls.index.__doc__, cls.unit.__doc__) == ("维度索引", "对齐的单位")
    assert not cls().defined()
    init = cls.Init()
    assert init.index == [] and init.unit == [] and init.typeKey() == cls.type_key
    u = cls(index=(1, 2**40), unit=[4, 16])
    assert (u.index, u.unit) == ([1, 2**40], [4, 16])
    copy = u.clone()
    assert type(copy) is cls and not copy.same_as(u) and copy.unit == [4, 16]
    assert cls(u).same_as(u) and not cls(gorn.Relu.Init()).defined()
    with pytest.raises(AttributeError):
        u.index = [1]
    with pytest.raises(gorn.Error, match="^AlignedUnit::index: undefined handle$"):
        cls().index


def test_align_axis_units(v):
    a, b, undefined = gorn.AlignedUnit([1], [4]), gorn.AlignedUnit([2], [8]), gorn.AlignedUnit()
    op = gorn.AlignAxis(v, [a, undefined])
    got = op.aligned_units
    assert type(got[0]) is gorn.AlignedUnit and got[0].same_as(a) and not got[1].defined()
    op.aligned_units = (b,)
    assert [u.unit for u in op.aligned_units] == [[8]] and op.aligned_units[0].same_as(b)
    assert gorn.AlignAxis(v, []).aligned_units == []
    with pytest.raises(TypeError):
        op.aligned_units = [v]


# ---- defaults that are objects -----------------------------------------------------------------


def test_pad_value_default_is_fresh(v):
    def value_of(pad):
        return gorn.IntImm(_norvik_probe.visit_get_handle(pad, "value"))

    a, b = gorn.Pad(v, [1, 1, 2, 2, 0, 0]), gorn.Pad(v, [0] * 6, gorn.Mode.REFLECTION)
    assert a.getAttr("value").typeKey() == "norvik::gorn::AnyNode"  # typed handles stay in the library's Any
    assert a.getAttr("mode") == gorn.CONSTANT and b.getAttr("mode") == gorn.REFLECTION
    # no two operators share the fill value: the default is made anew for every call
    va, vb = value_of(a), value_of(b)
    assert va.defined() and not va.same_as(vb) and int(va) == 0 == int(vb)
    assert str(va.dtype) == str(vb.dtype) and va.mtype.typeKey() == "norvik::gorn::HostMemNode"
    mine = gorn.FloatImm(1.5, gorn.HostMem())
    assert _norvik_probe.visit_get_handle(gorn.Pad(v, [0] * 6, value=mine), "value").same_as(mine)
    i1, i2 = value_of(gorn.Pad.Init()), value_of(gorn.Pad.Init())
    assert not i1.same_as(i2) and not i1.same_as(va) and int(i1) == 0


# ---- reflection by key ---------------------------------------------------------------------------


def test_enumeration_members_by_key():
    pad = gorn.Pad.Init()
    assert pad.getAttr("mode") == gorn.CONSTANT and pad.attrs() == {"mode": gorn.CONSTANT}
    pad.setAttr("mode", gorn.REFLECTION)
    assert pad.getAttr("mode") == gorn.REFLECTION
    assert pad.hasAttr("mode", gorn.REFLECTION) and not pad.hasAttr("mode", 1) and not pad.hasAttr("mode", gorn.CONSTANT)
    assert not pad.hasAttr("mode", gorn.BILINEAR)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::PadNode::Mode")):
        pad.setAttr("mode", 2)
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::UpsampleNode::Interpolation", "norvik::gorn::PadNode::Mode")):
        pad.setAttr("mode", gorn.BILINEAR)
    pad.setAttrs({"mode": gorn.SYMMETRIC})
    assert pad.getAttr("mode") == gorn.SYMMETRIC
    resize = gorn.Resize.Init()
    assert resize.hasAttr("interpolation") and not resize.hasAttr("interpolation", 1)
    resize.setAttrs({"interpolation": gorn.INTER_NEAREST})
    assert resize.interpolation == gorn.INTER_NEAREST
    with pytest.raises(gorn.Error, match=mismatch("bool", "norvik::gorn::ResizeInterpolation")):
        resize.setAttr("interpolation", True)


def test_numbers_and_flags_by_key():
    up = gorn.Upsample.Init()
    up.setAttrs({"height": 2, "align_corners": True})
    assert (up.height, up.align_corners) == (2, True) and up.getAttr("align_corners") is True
    assert type(up.getAttr("interpolation")) is gorn.Interpolation
    assert up.hasAttr("align_corners", True) and not up.hasAttr("align_corners", 1)
    assert up.hasAttr("height", 2) and not up.hasAttr("height", True)
    with pytest.raises(gorn.Error, match=mismatch("bool", I64)):
        up.setAttr("width", True)
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "bool")):
        up.setAttr("align_corners", 1)
    swap = gorn.SwapOrder.Init()
    assert swap.hasAttr("axis", -1) and not swap.hasAttr("axis", False) and not swap.hasAttr("order", -1)
    with pytest.raises(gorn.Error, match="^Check failed: \\(visitor._exist\\) is false\nattr key: x does not exist!$"):
        swap.setAttr("x", 1)
    assert not swap.hasAttr("x") and type(swap.getAttr("x")) is gorn.ObjectRef


def test_typed_handles_by_key(v):
    reshape = gorn.Reshape(v, [24], gorn.Layout("C"))
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::Layout")):
        reshape.setAttr("layout", 1)
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::ObjectRef", A)):
        reshape.setAttr("shape", gorn.Layout("C"))
    assert reshape.layout.toString() == "C" and reshape.shape == [24]
    assert list(reshape.attrs()) == []  # arrays and layouts have no Python form by key
    roll = gorn.Roll.Init()
    with pytest.raises(gorn.Error, match=mismatch("int64_t", "norvik::gorn::Optional<norvik::gorn::Array<__int64>>")):
        roll.setAttr("dims", 0)


def test_node_bulk_setter(v):
    # The node's own setter, fed typed values taken from other operators.
    src = gorn.Reshape(v, [4, 6], gorn.Layout("NC"))
    dst = gorn.Reshape.Init()
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        _norvik_probe.set_attrs_from(dst, [("shape", src, "shape")])
    assert dst.shape == [4, 6] and not dst.layout.defined()  # set before the missing name
    with pytest.raises(gorn.Error, match=mismatch(A, "norvik::gorn::Layout&")):
        _norvik_probe.set_attrs_from(dst, [("shape", src, "shape"), ("layout", src, "shape")])
    pad, up = gorn.Pad.Init(), gorn.Upsample(v, 3, 4, gorn.BICUBIC, True)
    with pytest.raises(gorn.Error, match=mismatch(I64, "norvik::gorn::PadNode::Mode&")):
        _norvik_probe.set_attrs_from(pad, [("padding", src, "shape"), ("mode", up, "height")])
    assert pad.getAttr("mode") == gorn.CONSTANT
    copy = gorn.Upsample.Init()
    _norvik_probe.set_attrs_from(copy, [(k, up, k) for k in ("height", "width", "interpolation", "align_corners")])
    assert (copy.height, copy.width, copy.interpolation, copy.align_corners) == (3, 4, gorn.BICUBIC, True)


@pytest.mark.parametrize("make, attr, member, value", [
    (gorn.Pad.Init, "mode", "SYMMETRIC", gorn.SYMMETRIC),
    (gorn.Resize.Init, "interpolation", "INTER_NEAREST", gorn.INTER_NEAREST),
    (gorn.Upsample.Init, "interpolation", "BICUBIC", gorn.BICUBIC),
])
def test_enumerations_visited_by_name(make, attr, member, value):
    op = make()
    _norvik_probe.visit_set_text(op, attr, member)
    assert op.getAttr(attr) == value
    for text in (member.lower(), ""):
        with pytest.raises(gorn.Error, match="^" + re.escape(f"Check failed: (v.has_value()) is false\ncan't cast {text}") + "$"):
            _norvik_probe.visit_set_text(op, attr, text)
        assert op.getAttr(attr) == value


def test_member_without_a_name_is_stored_but_cannot_be_visited(v):
    resize = gorn.Resize(v, [4], gorn.ResizeInterpolation(5))
    assert resize.interpolation.value == 5
    with pytest.raises(gorn.Error, match="can't cast $"):
        resize.clone(2)  # a deep clone visits the attributes
    pad = gorn.Pad(v, [0] * 6, gorn.Mode(7))
    assert pad.getAttr("mode").value == 7
    with pytest.raises(gorn.Error, match="can't cast $"):
        _norvik_probe.visit_set_text(pad, "other", "")


def test_structural_comparison():
    def made(cls, **attrs):  # free operators (no inputs or outputs to tell them apart)
        op = cls.Init()
        for k, val in attrs.items():
            setattr(op, k, val) if hasattr(cls, k) else op.setAttr(k, val)
        return op

    same = _norvik_probe.structural_equal
    assert same(made(gorn.Slice, begin=[0], stride=[1]), made(gorn.Slice, begin=[0], stride=[1]))
    assert not same(made(gorn.Slice, begin=[0], stride=[1]), made(gorn.Slice, begin=[0], stride=[2]))
    assert same(gorn.Pad.Init(), gorn.Pad.Init())  # fresh fill values, equal in content
    assert not same(gorn.Pad.Init(), made(gorn.Pad, mode=gorn.SYMMETRIC))
    assert not same(gorn.Roll.Init(), made(gorn.Roll, dims=[]))  # absent is not empty
    assert same(made(gorn.Roll, dims=[0]), made(gorn.Roll, dims=[0]))
    assert not same(made(gorn.AlignAxis, aligned_units=[gorn.AlignedUnit([0], [4])]),
                    made(gorn.AlignAxis, aligned_units=[gorn.AlignedUnit([0], [8])]))
    assert same(made(gorn.Transpose, layout=gorn.Layout("NC")), made(gorn.Transpose, layout=gorn.Layout("NC")))
    assert not same(made(gorn.Upsample, height=2), made(gorn.Upsample, height=2, align_corners=True))


# ---- bounds ---------------------------------------------------------------------------------------


def test_lower_bounds(v):
    concat = gorn.Concat([v], axis=-2)  # passed on unchecked
    with pytest.raises(gorn.Error, match=bound("ConcatNode", "axis", -2, -1)):
        concat.checkBound()
    concat.axis = -1
    concat.checkBound()
    shuffle = gorn.ChannelShuffle.Init()
    with pytest.raises(gorn.Error, match=bound("ChannelShuffleNode", "groups", 0, 1)):
        shuffle.checkBound()
    shuffle.groups = 1
    shuffle.checkBound()
    up = gorn.Upsample.Init()
    with pytest.raises(gorn.Error, match=bound("UpsampleNode", "height", 0, 1)):
        up.checkBound()
    up.height = 2
    with pytest.raises(gorn.Error, match=bound("UpsampleNode", "width", 0, 1)):
        up.checkBound()
    up.width = 1
    up.checkBound()
    ps = gorn.PixelShuffle.Init()
    ps.checkBound()
    ps.upscale_factor = 0
    with pytest.raises(gorn.Error, match=bound("PixelShuffleNode", "upscale_factor", 0, 1)):
        ps.checkBound()
    for op in (gorn.Split.Init(), gorn.SwapOrder(v, [0], -100), gorn.Slice.Init(), gorn.Resize(v, [-1])):
        op.checkBound()
        op.checkNull()


# ---- undefined handles -----------------------------------------------------------------------------


@pytest.mark.parametrize("name, ctor_docs, ctor_sigs, props, infos", CLASSES, ids=NAMES)
def test_undefined_handles(name, ctor_docs, ctor_sigs, props, infos):
    op = getattr(gorn, name)()
    for p, _, _ in props:
        with pytest.raises(gorn.Error, match=f"^{name}::{p}: undefined handle$"):
            getattr(op, p)
    for method, args in (("getAttr", ("x",)), ("attrs", ()), ("checkBound", ()), ("setAttr", ("x", 1))):
        with pytest.raises(gorn.Error, match="undefined handle"):
            getattr(op, method)(*args)
    with pytest.raises(gorn.Error, match="undefined handle"):
        op.clone()
