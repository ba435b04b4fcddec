import _norvik_probe
import pytest
from helpers import doc, docs

from norvik import gorn

DEFAULT_DOC = "默认构造函数."
DOWNCAST_DOC = "将父类强制转换为子类（该类型）"
INIT_DOC = "创建一个初始化(非空)对象"
F32_TENTH = 0.10000000149011612  # 0.1 narrowed to a 32-bit float


def as_object_ref(handle):
    """The same node, seen through a plain ObjectRef."""
    holder = _norvik_probe.Holder()
    holder.hold(handle)
    return holder.get(0)


# ---------------------------------------------------------------------------------------
# DistrUnvalidValue


def test_enum_members_and_conversions():
    E = gorn.DistrUnvalidValue
    assert E.__doc__ == "分布的无效值\n\nMembers:\n\n  ZERO : 无效值填充0\n\n  NONE : 无效值不存在"
    assert (int(E.ZERO), int(E.NONE)) == (0, 1)
    assert (E.ZERO.value, E.NONE.value) == (0, 1)
    assert E(0) == E.ZERO and E(1) == E.NONE
    assert [0, 1][E.NONE] == 1  # __index__
    assert E.ZERO != E.NONE


@pytest.mark.parametrize("other", [0, 0.0, False, "ZERO", None])
def test_enum_equals_only_its_own_members(other):
    assert not (gorn.DistrUnvalidValue.ZERO == other)
    assert gorn.DistrUnvalidValue.ZERO != other


def test_enum_member_docstrings():
    members = gorn.DistrUnvalidValue.__members__
    assert list(members) == ["ZERO", "NONE"]
    entries = gorn.DistrUnvalidValue.__entries
    assert entries["ZERO"][1] == "无效值填充0" and entries["NONE"][1] == "无效值不存在"


def test_enum_members_exported_to_module():
    assert gorn.ZERO is gorn.DistrUnvalidValue.ZERO
    if hasattr(gorn, "RoundingMode"):
        # A later enumeration exports its own NONE over this one.
        assert gorn.NONE is gorn.RoundingMode.NONE
    else:
        assert gorn.NONE is gorn.DistrUnvalidValue.NONE


# ---------------------------------------------------------------------------------------
# MergedAxisDistr


def test_merged_axis_distr_default_and_init():
    assert not gorn.MergedAxisDistr().defined()
    d = gorn.MergedAxisDistr.Init()
    assert d.defined() and d.unique()
    assert d.merged_axis == [] and d.valid_mask == [] and d.uvalue == gorn.DistrUnvalidValue.ZERO
    assert gorn.MergedAxisDistr.type_key == "norvik::gorn::MergedAxisDistrNode"
    assert d.typeKey() == "norvik::gorn::MergedAxisDistrNode"


@pytest.mark.parametrize(
    "args, kwargs, mask",
    [
        (([1, 2],), {}, []),
        (([1, 2], 3), {}, [True] * 3),
        (([1, 2], 4, False), {}, [False] * 4),
        ((), {"merged_axis": (1, 2), "element_num": 2, "init": False}, [False, False]),
    ],
)
def test_merged_axis_distr_constructor(args, kwargs, mask):
    d = gorn.MergedAxisDistr(*args, **kwargs)
    assert d.merged_axis == [1, 2] and d.valid_mask == mask and d.totalNum() == len(mask)


@pytest.mark.parametrize("args", [("12",), ([1.5],), ([1], 1.5), ([1], 2**63)])
def test_merged_axis_distr_constructor_type_errors(args):
    with pytest.raises(TypeError):
        gorn.MergedAxisDistr(*args)


def test_merged_axis_distr_negative_or_huge_count_refused():
    with pytest.raises(gorn.Error, match="negative"):
        gorn.MergedAxisDistr([0], -1)
    with pytest.raises(gorn.Error, match="exceeds the limit"):
        gorn.MergedAxisDistr([0], 2**62)
    with pytest.raises(gorn.Error, match="negative"):
        gorn.MergedAxisDistr([0], 2).append(-3, True)


def test_chaining_methods_return_receiver():
    d = gorn.MergedAxisDistr([0], 4)
    assert d.setUnvalid(1, 3) is d
    assert d.setValid(2, 3) is d
    assert d.append(2, False) is d
    assert d.setUValue(gorn.DistrUnvalidValue.NONE) is d
    assert d.valid_mask == [True, False, True, True, False, False]
    assert d.uvalue == gorn.DistrUnvalidValue.NONE


def test_python_subclass_receiver_is_returned_by_chaining():
    class Mine(gorn.MergedAxisDistr):
        pass

    d = Mine([0], 2)
    assert d.setUnvalid(0, 1) is d


def test_set_merged_axis_and_list_append_return_new_sharing_objects():
    d = gorn.MergedAxisDistr([0], 1)
    r = d.setMergedAxis([3, 4])
    assert r is not d and type(r) is gorn.MergedAxisDistr and r.same_as(d)
    assert d.merged_axis == [3, 4]
    r2 = d.append([False, True])
    assert r2 is not d and r2.same_as(d)
    assert d.valid_mask == [True, False, True]


def test_append_overloads():
    d = gorn.MergedAxisDistr([0])
    d.append(2, False)
    d.append((True, False))
    assert d.valid_mask == [False, False, True, False]
    with pytest.raises(TypeError):
        d.append(2)
    with pytest.raises(TypeError):
        d.append("ab")


def test_sections_and_counts():
    d = gorn.MergedAxisDistr([0, 1], 6).setUnvalid(0, 2).setUnvalid(4, 5)
    assert d.allSections() == [(0, 2, False), (2, 4, True), (4, 5, False), (5, 6, True)]
    assert d.validSections() == [(2, 4), (5, 6)]
    assert d.unvalidSections() == [(0, 2), (4, 5)]
    assert (d.totalValidNum(), d.totalUnvalidNum(), d.totalNum()) == (3, 3, 6)
    assert [d.isValid(i) for i in range(6)] == [False, False, True, True, False, True]
    assert all(type(x) is int for s in d.allSections() for x in s[:2]) and type(d.allSections()[0][2]) is bool
    assert gorn.MergedAxisDistr([0]).allSections() == []


@pytest.mark.parametrize("call", [lambda d: d.setValid(2, 5), lambda d: d.setUnvalid(-1, 1), lambda d: d.setValid(3, 2)])
def test_ranges_outside_mask_are_refused(call):
    d = gorn.MergedAxisDistr([0], 4)
    with pytest.raises(gorn.Error, match=r"outside the mask of 4 elements"):
        call(d)
    assert d.valid_mask == [True] * 4


@pytest.mark.parametrize("index", [2, -1, 2**62])
def test_is_valid_index_outside_mask(index):
    with pytest.raises(gorn.Error, match=f"MergedAxisDistr::isValid: index {index} is outside the mask of 2 elements"):
        gorn.MergedAxisDistr([0], 2).isValid(index)


def test_set_uvalue_takes_only_members():
    d = gorn.MergedAxisDistr.Init()
    raw = gorn.DistrUnvalidValue.__new__(gorn.DistrUnvalidValue)
    for bad in (1, None, "NONE", raw):
        with pytest.raises(TypeError):
            d.setUValue(bad)
    assert d.uvalue == gorn.DistrUnvalidValue.ZERO
    with pytest.raises(TypeError):
        int(raw)


def test_returned_lists_are_snapshots():
    d = gorn.MergedAxisDistr([1, 2], 2)
    mask, axes = d.valid_mask, d.merged_axis
    mask.append(False)
    axes[0] = 9
    assert d.valid_mask == [True, True] and d.merged_axis == [1, 2]
    assert d.valid_mask is not d.valid_mask


def test_mutation_is_seen_through_every_handle():
    d = gorn.MergedAxisDistr([0], 3)
    shared = gorn.MergedAxisDistr(d)
    shared.setUnvalid(0, 1)
    assert d.valid_mask == [False, True, True]
    shallow = d.clone()
    shallow.setValid(0, 1)
    assert d.valid_mask == [False, True, True] and shallow.valid_mask == [True] * 3


# ---------------------------------------------------------------------------------------
# NormratioArray


def test_normratio_array_defaults():
    for n in (gorn.NormratioArray(), gorn.NormratioArray.Init()):
        assert n.defined() and n.axis == -1 and n.data == []
    assert gorn.NormratioArray.type_key == "norvik::gorn::NormratioArrayNode"


def test_normratio_array_values():
    n = gorn.NormratioArray([0.5, 0.25])
    assert n.axis == -1 and n.data == [0.5, 0.25]
    n = gorn.NormratioArray(data=[0.1, 1], axis=2)
    assert n.data == [F32_TENTH, 1.0] and n.axis == 2
    assert n.setAxis(0) is n and n.axis == 0
    data = n.data
    data.append(3.0)
    assert n.data == [F32_TENTH, 1.0]


def test_normratio_array_downcast():
    n = gorn.NormratioArray([1.0])
    assert gorn.NormratioArray(as_object_ref(n)).same_as(n)
    wrong = gorn.NormratioArray(gorn.MergedAxisDistr.Init())
    assert not wrong.defined()
    assert type(n.clone()) is gorn.NormratioArray and n.clone().data == [1.0]


def test_list_constructor_with_getitem_object_fails_at_length():
    with pytest.raises(TypeError):
        gorn.NormratioArray(gorn.QuantizedScaleArray([0.5]))


# ---------------------------------------------------------------------------------------
# Scales


@pytest.mark.parametrize(
    "cls, key",
    [
        (gorn.QuantizedScale, "norvik::gorn::QuantizedScaleNode"),
        (gorn.QuantizedScaleArray, "norvik::gorn::QuantizedScaleArrayNode"),
        (gorn.ExpQuantizedScale, "norvik::gorn::ExpQuantizedScaleNode"),
        (gorn.ExpQuantizedScaleArray, "norvik::gorn::ExpQuantizedScaleArrayNode"),
    ],
)
def test_scale_type_keys(cls, key):
    assert cls.type_key == key
    assert cls.Init().typeKey() == key


def test_scale_class_hierarchy():
    assert gorn.QuantizedScale.__bases__ == (gorn.ObjectRef,)
    assert gorn.QuantizedScaleArray.__bases__ == (gorn.ObjectRef,)
    assert gorn.ExpQuantizedScale.__bases__ == (gorn.QuantizedScale,)
    assert gorn.ExpQuantizedScaleArray.__bases__ == (gorn.QuantizedScaleArray,)


def test_quantized_scale_values():
    assert gorn.QuantizedScale(0.1).origin_scale == F32_TENTH
    assert gorn.QuantizedScale(1).origin_scale == 1.0
    assert gorn.QuantizedScale(origin_scale=0.5).origin_scale == 0.5
    assert gorn.QuantizedScale(1e300).origin_scale == float("inf")
    assert gorn.QuantizedScale.Init().origin_scale == 0.0
    assert not gorn.QuantizedScale().defined()


def test_exp_quantized_scale_values():
    e = gorn.ExpQuantizedScale(3, 7, 0.0234375)
    assert (e.m, e.exp, e.origin_scale) == (3, 7, 0.0234375)
    assert isinstance(e, gorn.QuantizedScale)
    i = gorn.ExpQuantizedScale.Init()
    assert (i.m, i.exp, i.origin_scale) == (0, 0, 0.0)
    assert not gorn.ExpQuantizedScale().defined()
    assert not gorn.ExpQuantizedScale(gorn.QuantizedScale(0.5)).defined()
    assert gorn.ExpQuantizedScale(gorn.QuantizedScale(e)).same_as(e)


def test_scale_array_inits():
    assert gorn.QuantizedScaleArray.Init().origin_scale == []
    e = gorn.ExpQuantizedScaleArray.Init()
    assert (e.m, e.exp, e.origin_scale) == ([], [], [])
    for a in (gorn.QuantizedScaleArray(), gorn.ExpQuantizedScaleArray()):
        assert a.defined() and a.size() == 0 and a.empty()


def test_scale_array_list_constructor():
    a = gorn.QuantizedScaleArray([0.5, 0.25])
    assert a.origin_scale == [0.5, 0.25] and a.size() == 2 and not a.empty()
    b = gorn.QuantizedScaleArray(origin_scale=[0.1], axis=1)
    assert b.origin_scale == [F32_TENTH]
    for bad in (["x"], "ab", [0.5, None]):
        with pytest.raises(TypeError):
            gorn.QuantizedScaleArray(bad)


def test_scale_array_from_initial_value():
    a = gorn.QuantizedScaleArray(3, gorn.QuantizedScale(0.5))
    assert a.origin_scale == [0.5] * 3
    e = gorn.ExpQuantizedScaleArray(2, gorn.ExpQuantizedScale(3, 7, 0.0234375))
    assert (e.m, e.exp, e.origin_scale) == ([3, 3], [7, 7], [0.0234375] * 2)
    for args in ((-1, gorn.QuantizedScale(1.0)), (2, None), (2, gorn.QuantizedScale.__new__(gorn.QuantizedScale))):
        with pytest.raises(TypeError):
            gorn.QuantizedScaleArray(*args)
    with pytest.raises(gorn.Error, match="exponent form"):
        gorn.ExpQuantizedScaleArray(2, gorn.QuantizedScale(0.5))
    with pytest.raises(gorn.Error, match="undefined handle"):
        gorn.QuantizedScaleArray(2, gorn.QuantizedScale())
    with pytest.raises(gorn.Error, match="exceeds the limit"):
        gorn.QuantizedScaleArray(2**62, gorn.QuantizedScale(0.5))


def test_exp_scale_array_lists_must_agree():
    with pytest.raises(gorn.Error, match="must be equal"):
        gorn.ExpQuantizedScaleArray([1, 2], [3], [0.5, 0.25])


def test_concatenation():
    x = gorn.QuantizedScaleArray([0.5])
    y = gorn.QuantizedScaleArray([0.25, 0.125])
    e = gorn.ExpQuantizedScaleArray([1], [2], [0.25])
    assert gorn.QuantizedScaleArray(lhs=x, rhs=y).origin_scale == [0.5, 0.25, 0.125]
    assert gorn.QuantizedScaleArray(lhs=e, rhs=x).origin_scale == [0.25, 0.5]
    joined = gorn.ExpQuantizedScaleArray(e, gorn.ExpQuantizedScaleArray([5], [6], [0.078125]))
    assert (joined.m, joined.exp, joined.origin_scale) == ([1, 5], [2, 6], [0.25, 0.078125])
    with pytest.raises(gorn.Error, match="exponent form"):
        gorn.ExpQuantizedScaleArray(lhs=e, rhs=x)
    with pytest.raises(gorn.Error, match="cannot join scales of axis -1 and axis 1"):
        gorn.QuantizedScaleArray(lhs=x, rhs=gorn.QuantizedScaleArray([1.0], 1))


def test_positional_array_arguments_stop_at_list_overload():
    x = gorn.QuantizedScaleArray([0.5])
    with pytest.raises(TypeError):
        gorn.QuantizedScaleArray(x)
    with pytest.raises(TypeError):
        gorn.QuantizedScaleArray(x, x)
    assert not gorn.ExpQuantizedScaleArray(x).defined()
    assert not gorn.QuantizedScaleArray(gorn.ObjectRef()).defined()
    assert gorn.QuantizedScaleArray(as_object_ref(x)).same_as(x)


def test_element_access_and_result_classes():
    a = gorn.ExpQuantizedScaleArray([1, 2, 3], [4, 5, 6], [0.5, 0.25, 0.125])
    assert type(a[0]) is gorn.QuantizedScale and a[1].origin_scale == 0.25
    assert type(a.front()) is gorn.QuantizedScale and type(a.back()) is gorn.QuantizedScale
    assert gorn.ExpQuantizedScale(a[2]).m == 3 and gorn.ExpQuantizedScale(a.back()).exp == 6
    part = a.split(0, 3, 2)
    assert type(part) is gorn.QuantizedScaleArray
    assert gorn.ExpQuantizedScaleArray(part).m == [1, 3]
    p = gorn.QuantizedScaleArray([0.5, 0.25])
    assert not gorn.ExpQuantizedScale(p[0]).defined()
    assert p.split(0, 2).origin_scale == [0.5, 0.25]
    assert p.split(begin=0, end=2, stride=2).origin_scale == [0.5]
    assert p.split(1, 2, 2**63 - 1).origin_scale == [0.25]
    assert p.split(1, 1).origin_scale == []
    with pytest.raises(TypeError):
        p.__getitem__(index=0)
    with pytest.raises(TypeError):
        len(p)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: a[2], "Index 2 out of bounds 2"),
        (lambda a: a[-1], "Index -1 out of bounds 2"),
        (lambda a: a.split(1, 3), "outside the array"),
        (lambda a: a.split(0, 2, 0), "stride 0 must be positive"),
        (lambda a: a.split(-1, 1), "outside the array"),
        (lambda a: gorn.QuantizedScaleArray().front(), "empty"),
        (lambda a: gorn.ExpQuantizedScaleArray().back(), "empty"),
    ],
)
def test_element_access_errors(call, message):
    a = gorn.QuantizedScaleArray([0.5, 0.25])
    with pytest.raises(gorn.Error, match=message):
        call(a)


def test_iteration_ends_with_error_instead_of_running_forever():
    seen = []
    with pytest.raises(gorn.Error, match="Index 2 out of bounds 2"):
        for s in gorn.QuantizedScaleArray([0.5, 0.25]):
            seen.append(s.origin_scale)
    assert seen == [0.5, 0.25]


def test_set_axis_chaining_rule():
    a = gorn.QuantizedScaleArray([0.5])
    assert a.setAxis(1) is a
    e = gorn.ExpQuantizedScaleArray([1], [2], [0.25])
    r = e.setAxis(0)
    assert r is e and type(r) is gorn.ExpQuantizedScaleArray
    through_base = gorn.QuantizedScaleArray.setAxis(e, 3)
    assert through_base is not e and type(through_base) is gorn.QuantizedScaleArray and through_base.same_as(e)
    assert gorn.ExpQuantizedScaleArray(e.split(0, 1)).m == [1]
    assert type(e.clone()) is gorn.ExpQuantizedScaleArray and e.clone().m == [1]


# ---------------------------------------------------------------------------------------
# Undefined and never-constructed receivers


UNDEFINED_CALLS = [
    ("MergedAxisDistr::merged_axis", lambda: gorn.MergedAxisDistr().merged_axis),
    ("MergedAxisDistr::valid_mask", lambda: gorn.MergedAxisDistr().valid_mask),
    ("MergedAxisDistr::uvalue", lambda: gorn.MergedAxisDistr().uvalue),
    ("MergedAxisDistr::setMergedAxis", lambda: gorn.MergedAxisDistr().setMergedAxis([1])),
    ("MergedAxisDistr::append", lambda: gorn.MergedAxisDistr().append(1, True)),
    ("MergedAxisDistr::append", lambda: gorn.MergedAxisDistr().append([True])),
    ("MergedAxisDistr::setValid", lambda: gorn.MergedAxisDistr().setValid(0, 0)),
    ("MergedAxisDistr::setUValue", lambda: gorn.MergedAxisDistr().setUValue(gorn.DistrUnvalidValue.NONE)),
    ("MergedAxisDistr::allSections", lambda: gorn.MergedAxisDistr().allSections()),
    ("MergedAxisDistr::validSections", lambda: gorn.MergedAxisDistr().validSections()),
    ("MergedAxisDistr::totalNum", lambda: gorn.MergedAxisDistr().totalNum()),
    ("MergedAxisDistr::isValid", lambda: gorn.MergedAxisDistr().isValid(0)),
    ("NormratioArray::data", lambda: gorn.NormratioArray(gorn.ObjectRef()).data),
    ("NormratioArray::setAxis", lambda: gorn.NormratioArray(gorn.ObjectRef()).setAxis(1)),
    ("QuantizedScale::origin_scale", lambda: gorn.QuantizedScale().origin_scale),
    ("ExpQuantizedScale::m", lambda: gorn.ExpQuantizedScale().m),
    ("QuantizedScaleArray::size", lambda: gorn.QuantizedScaleArray(gorn.ObjectRef()).size()),
    ("QuantizedScaleArray::operator[]", lambda: gorn.QuantizedScaleArray(gorn.ObjectRef())[0]),
    ("QuantizedScaleArray::split", lambda: gorn.QuantizedScaleArray(gorn.ObjectRef()).split(0, 0)),
    ("QuantizedScaleArray::origin_scale", lambda: gorn.QuantizedScaleArray(gorn.ObjectRef()).origin_scale),
    ("ExpQuantizedScaleArray::exp", lambda: gorn.ExpQuantizedScaleArray(gorn.ObjectRef()).exp),
    ("ExpQuantizedScaleArray::setAxis", lambda: gorn.ExpQuantizedScaleArray(gorn.ObjectRef()).setAxis(0)),
    ("QuantizedScaleArray: lhs", lambda: gorn.QuantizedScaleArray(lhs=gorn.QuantizedScaleArray(gorn.ObjectRef()), rhs=gorn.QuantizedScaleArray())),
]


@pytest.mark.parametrize("where, call", UNDEFINED_CALLS, ids=[w for w, _ in UNDEFINED_CALLS])
def test_undefined_handles_raise_error(where, call):
    with pytest.raises(gorn.Error) as info:
        call()
    assert str(info.value) == f"{where}: undefined handle"


@pytest.mark.parametrize(
    "cls, member, args",
    [
        (gorn.MergedAxisDistr, "setValid", (0, 0)),
        (gorn.MergedAxisDistr, "totalNum", ()),
        (gorn.NormratioArray, "setAxis", (0,)),
        (gorn.QuantizedScaleArray, "size", ()),
        (gorn.QuantizedScaleArray, "__getitem__", (0,)),
        (gorn.ExpQuantizedScaleArray, "setAxis", (0,)),
        (gorn.QuantizedScale, "clone", ()),
    ],
)
def test_never_constructed_receivers_raise_type_error(cls, member, args):
    raw = cls.__new__(cls)
    with pytest.raises(TypeError):
        getattr(cls, member)(raw, *args)


@pytest.mark.parametrize("cls, prop", [(gorn.MergedAxisDistr, "valid_mask"), (gorn.NormratioArray, "axis"), (gorn.ExpQuantizedScale, "exp")])
def test_never_constructed_property_receivers_raise_type_error(cls, prop):
    with pytest.raises(TypeError):
        getattr(cls.__new__(cls), prop)


# ---------------------------------------------------------------------------------------
# Docstrings


def test_class_docstrings():
    assert gorn.MergedAxisDistr.__doc__ == (
        "\n\t\t\t\t表示通道分布的类.\n\t\t\t\tMergedAxisDistr使用掩码来表示多个维度融合后元素是否有效，掩码的数量和融合后元素数相同。"
        "\n\t\t\t\t当掩码为1时表示该通道有效，为0表示无效。\n\t\t\t"
    )
    assert gorn.NormratioArray.__doc__ == "表示归一化系数列表."
    assert gorn.QuantizedScale.__doc__ == "表示量化缩放系数."
    assert gorn.QuantizedScaleArray.__doc__ == "表示量化缩放系数列表."


SCALE_INIT_DOC = "\n\t\t\t\t构造函数.\n\t\t\t\t:param origin_scale:\t\t未适配硬件的原始浮点缩放系数\n\t\t\t\t"
ARRAY_LIST_DOC = (
    "\n\t\t\t\t构造函数.\n\t\t\t\t:param origin_scale:\t\t未适配硬件的原始浮点缩放系数列表"
    "\n\t\t\t\t:param axis:\t\t\t\torigin_scale系数对应的维度，默认为-1，表示最后一维\n\t\t\t\t"
)
JOIN_DOC = "\n\t\t\t\t构造函数.\n\t\t\t\t:param lhs:\t\t待拼接输入1\n\t\t\t\t:param rhs:\t\t待拼接输入2\n\t\t\t\t"
FILL_DOC = "\n\t\t\t\t构造函数，从初始值构造.\n\t\t\t\t:param n:\t\t元素数量\n\t\t\t\t:param val:\t\t初始值\n\t\t\t\t"
EXP_SCALE_DOC = (
    "\n\t\t\t\t构造函数.\n\t\t\t\t:param m:\t\t\t\tm*2^(-exp)中的m\n\t\t\t\t:param exp:\t\t\t\tm*2^(-exp)中的exp"
    "\n\t\t\t\t:param origin_scale:\t未适配硬件的原始浮点缩放系数\n\t\t\t\t"
)
EXP_ARRAY_DOC = (
    "\n\t\t\t\t构造函数.\n\t\t\t\t:param m:\t\t\t\tm*2^(-exp)中的m\n\t\t\t\t:param exp:\t\t\t\tm*2^(-exp)中的exp"
    "\n\t\t\t\t:param origin_scale:\t未适配硬件的原始浮点缩放系数"
    "\n\t\t\t\t:param axis:\t\t\t三种系数对应的维度，默认为-1，表示最后一维\n\t\t\t\t"
)
DISTR_INIT_DOC = (
    "\n\t\t\t\t构造函数.\n\t\t\t\t:param merged_axis:\t\t坐标轴索引\n\t\t\t\t:param element_num:\t\t元素的数量"
    "\n\t\t\t\t:param init:\t\t\tvalid_mask的初始值，默认为true\n\t\t\t\t"
)


@pytest.mark.parametrize(
    "fn, expected",
    [
        (gorn.MergedAxisDistr.__init__, [DEFAULT_DOC, DISTR_INIT_DOC, DOWNCAST_DOC]),
        (gorn.QuantizedScale.__init__, [DEFAULT_DOC, SCALE_INIT_DOC, DOWNCAST_DOC]),
        (gorn.QuantizedScaleArray.__init__, [DEFAULT_DOC, ARRAY_LIST_DOC, JOIN_DOC, FILL_DOC, DOWNCAST_DOC]),
        (gorn.ExpQuantizedScale.__init__, [DEFAULT_DOC, EXP_SCALE_DOC, DOWNCAST_DOC]),
        (gorn.ExpQuantizedScaleArray.__init__, [DEFAULT_DOC, EXP_ARRAY_DOC, JOIN_DOC, FILL_DOC, DOWNCAST_DOC]),
    ],
)
def test_overloaded_docstrings(fn, expected):
    assert docs(fn) == expected


def test_overloads_without_docstring():
    # An overload without a docstring is followed directly by the next overload.
    assert gorn.MergedAxisDistr.append.__doc__ == (
        "append(*args, **kwargs)\nOverloaded function.\n\n"
        "1. append(self: norvik.gorn.MergedAxisDistr, element_num: int, valid: bool) -> norvik.gorn.MergedAxisDistr\n\n"
        "2. append(self: norvik.gorn.MergedAxisDistr, other_valid_mask: list[bool]) -> norvik.gorn.MergedAxisDistr\n\n"
        "\n\t\t\t\t合并另一个valid_mask.\n\t\t\t\t:param other_valid_mask:\t数组表示的有效掩码\n\t\t\t\t\n"
    )
    assert gorn.NormratioArray.__init__.__doc__ == (
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        "1. __init__(self: norvik.gorn.NormratioArray) -> None\n\n默认构造函数.\n\n"
        "2. __init__(self: norvik.gorn.NormratioArray, data: list[float], axis: int = -1) -> None\n\n"
        "3. __init__(self: norvik.gorn.NormratioArray, arg0: norvik.gorn.ObjectRef) -> None\n\n"
        "将父类强制转换为子类（该类型）\n"
    )


@pytest.mark.parametrize(
    "fn, expected",
    [
        (gorn.MergedAxisDistr.setMergedAxis, "\n\t\t\t\t设置融合坐标.\n\t\t\t\t:param merged_axis:\t\t坐标轴索引\n\t\t\t\t"),
        (gorn.MergedAxisDistr.setValid, "标记[start, end)范围有效."),
        (gorn.MergedAxisDistr.setUnvalid, "标记[start, end)范围无效."),
        (gorn.MergedAxisDistr.setUValue, "设置无效元素的值"),
        (
            gorn.MergedAxisDistr.allSections,
            "\n\t\t\t\t获取所有的片段.\n\t\t\t\t:return: 表示片段的list，其中每个元素为一个tuple."
            "\n\t\t\t\t\t\t tuple的三个元素分别表示该片段的[开始, 结束)以及是否有效.\n\t\t\t\t",
        ),
        (gorn.MergedAxisDistr.validSections, ""),
        (gorn.MergedAxisDistr.unvalidSections, ""),
        (gorn.MergedAxisDistr.totalValidNum, "获取总的有效元素数."),
        (gorn.MergedAxisDistr.totalUnvalidNum, "获取总的无效元素数."),
        (gorn.MergedAxisDistr.totalNum, "获取总的元素数."),
        (gorn.MergedAxisDistr.isValid, "\n\t\t\t\t检查指定的元素是否有效.\n\t\t\t\t:param index:\t通道索引\n\t\t\t\t:return: 如果有效则返回true\n\t\t\t\t"),
        (gorn.MergedAxisDistr.Init, INIT_DOC),
        (gorn.NormratioArray.setAxis, ""),
        (gorn.QuantizedScaleArray.size, "获取Array的大小."),
        (gorn.QuantizedScaleArray.empty, "检查Array是否为空."),
        (gorn.QuantizedScaleArray.__getitem__, "通过索引访问元素."),
        (gorn.QuantizedScaleArray.front, "获取存储的第一个元素."),
        (gorn.QuantizedScaleArray.back, "获取存储的最后一个元素."),
        (gorn.QuantizedScaleArray.split, "通过索引访问子列表."),
        (gorn.QuantizedScaleArray.setAxis, ""),
        (gorn.ExpQuantizedScaleArray.setAxis, ""),
    ],
)
def test_method_docstrings(fn, expected):
    assert doc(fn) == expected


@pytest.mark.parametrize(
    "cls, prop, expected",
    [
        (gorn.MergedAxisDistr, "merged_axis", "融合的维度索引列表"),
        (gorn.MergedAxisDistr, "valid_mask", "元素掩码列表"),
        (gorn.MergedAxisDistr, "uvalue", "无效元素的值"),
        (gorn.NormratioArray, "data", "归一化系数"),
        (gorn.NormratioArray, "axis", "系数对应的维度"),
        (gorn.QuantizedScale, "origin_scale", "未适配硬件的原始浮点缩放系数"),
        (gorn.QuantizedScaleArray, "origin_scale", "未适配硬件的原始浮点缩放系数列表"),
        (gorn.ExpQuantizedScale, "m", "m*2^(-exp)中的m"),
        (gorn.ExpQuantizedScale, "exp", "m*2^(-exp)中的exp"),
        (gorn.ExpQuantizedScaleArray, "m", "m*2^(-exp)中的m"),
        (gorn.ExpQuantizedScaleArray, "exp", "m*2^(-exp)中的exp"),
    ],
)
def test_property_docstrings(cls, prop, expected):
    assert vars(cls)[prop].__doc__ == expected


def test_keyword_names():
    assert "(self: norvik.gorn.QuantizedScaleArray, arg0: int)" in gorn.QuantizedScaleArray.__getitem__.__doc__
    assert "merged_axis: list[int], element_num: int = 0, init: bool = True" in gorn.MergedAxisDistr.__init__.__doc__
    assert "begin: int, end: int, stride: int = 1" in gorn.QuantizedScaleArray.split.__doc__
    assert "data: list[float], axis: int = -1" in gorn.NormratioArray.__init__.__doc__


def test_registration_order():
    names = [n for n in vars(gorn) if n in QUANT_ATTR_NAMES or n in ("NormalizedQuantizedType", "Layout")]
    assert names == ["NormalizedQuantizedType"] + QUANT_ATTR_NAMES + ["Layout"]


QUANT_ATTR_NAMES = [
    "DistrUnvalidValue", "ZERO", "NONE", "MergedAxisDistr", "NormratioArray",
    "QuantizedScale", "QuantizedScaleArray", "ExpQuantizedScale", "ExpQuantizedScaleArray",
]


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            gorn.MergedAxisDistr,
            ["setMergedAxis", "append", "setValid", "setUnvalid", "setUValue", "allSections", "validSections",
             "unvalidSections", "totalValidNum", "totalUnvalidNum", "totalNum", "isValid", "merged_axis",
             "valid_mask", "uvalue", "type_key", "clone", "Init"],
        ),
        (gorn.NormratioArray, ["setAxis", "data", "axis", "type_key", "clone", "Init"]),
        (gorn.QuantizedScale, ["origin_scale", "type_key", "clone", "Init"]),
        (
            gorn.QuantizedScaleArray,
            ["size", "empty", "__getitem__", "front", "back", "split", "setAxis", "origin_scale", "type_key", "clone", "Init"],
        ),
        (gorn.ExpQuantizedScale, ["m", "exp", "type_key", "clone", "Init"]),
        (gorn.ExpQuantizedScaleArray, ["setAxis", "m", "exp", "type_key", "clone", "Init"]),
    ],
)
def test_member_order(cls, members):
    own = [n for n in vars(cls) if n not in ("__init__", "__doc__", "__module__") and not n.startswith("_pybind11")]
    assert own == members
