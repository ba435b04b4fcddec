import _norvik_probe
import pytest
from helpers import doc, docs

from norvik import gorn

U64_MAX = 2**64 - 1
DEFAULT_INIT_DOC = "默认构造函数"
DOWNCAST_DOC = "将父类强制转换为子类（该类型）"
INIT_DOC = "创建一个初始化(非空)对象"
AXIS_INIT_DOC = "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t"
EQ_DOC = "检查该坐标轴和另一个是否相同"
BOUNDS_CHECK = "Check failed: (-(int64_t)size() <= index && index < (int64_t)size()) is false\n"

CHAR_ERRORS = [
    ("NC", "Expected a character, but multi-character string found"),
    ("", "Cannot convert empty string to a character"),
    (None, "Cannot convert None to a character"),
    ("中", "Character code point not in range(0x100)"),
    (b"\xe4\xb8\xad", "Character code point not in range(0x100)"),
    (b"NC", "Expected a character, but multi-character string found"),
]


# ---------------------------------------------------------------------------------------
# AxisName and AxisUnit


def test_axis_classes_registration():
    assert gorn.AxisName.__mro__[1] is gorn.ObjectRef
    assert gorn.AxisUnit.__mro__[1] is gorn.AxisName
    assert gorn.AxisName.__doc__ == "表示Layout中的一个大写坐标轴"
    assert gorn.AxisUnit.__doc__ == "表示Layout中的一个小写坐标轴"
    assert gorn.AxisName.type_key == "norvik::gorn::AxisNameNode"
    assert gorn.AxisUnit.type_key == "norvik::gorn::AxisUnitNode"


def test_axis_docstrings():
    assert docs(gorn.AxisName.__init__) == [DEFAULT_INIT_DOC, AXIS_INIT_DOC, DOWNCAST_DOC]
    assert docs(gorn.AxisUnit.__init__) == [
        DEFAULT_INIT_DOC,
        "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t:param unit:\t\t坐标轴的单位长度\n\t\t\t\t",
        "\n\t\t\t\t构造函数(默认单位长度为0)\n\t\t\t\t:param name:\t\t坐标轴的名字\n\t\t\t\t",
        DOWNCAST_DOC,
    ]
    assert doc(gorn.AxisName.__eq__) == EQ_DOC and doc(gorn.AxisUnit.__eq__) == EQ_DOC
    assert gorn.AxisName.name.__doc__ == "坐标轴的名字"
    assert gorn.AxisUnit.unit.__doc__ == "坐标轴的单位长度"
    assert doc(gorn.AxisName.Init) == INIT_DOC and doc(gorn.AxisUnit.Init) == INIT_DOC


def test_axis_default_and_init():
    assert not gorn.AxisName().defined() and not gorn.AxisUnit().defined()
    assert gorn.AxisName.Init().name == ""
    u = gorn.AxisUnit.Init()
    assert type(u) is gorn.AxisUnit and (u.name, u.unit) == ("", 0)


@pytest.mark.parametrize("arg", ["N", b"N", bytearray(b"N")])
def test_axis_name_character_kinds(arg):
    a = gorn.AxisName(arg)
    assert a.name == "N" and a == gorn.AxisName("N")
    assert gorn.AxisName(name=arg).name == "N"


@pytest.mark.parametrize("arg, message", CHAR_ERRORS)
def test_axis_name_character_errors(arg, message):
    with pytest.raises(ValueError) as err:
        gorn.AxisName(arg)
    assert str(err.value) == message


@pytest.mark.parametrize("arg", ["é", b"\xe9", bytearray(b"\xe9"), b"\xc3\xa9"])
def test_latin1_character_reads_back(arg):
    # The byte 0xE9 is kept as the character it stands for, so `name` stays readable.
    assert gorn.AxisName(arg).name == "é"
    assert gorn.AxisUnit(arg, 2).name == "é"


def test_every_byte_reads_back():
    for b in range(256):
        assert gorn.AxisName(bytes([b])).name == chr(b)


def test_axis_name_wrong_type():
    with pytest.raises(TypeError):
        gorn.AxisName(7)


def test_axis_unit_construction():
    assert gorn.AxisUnit("c").unit == 0
    u = gorn.AxisUnit(name="c", unit=4)
    assert (u.name, u.unit) == ("c", 4)
    assert gorn.AxisUnit(unit=8, name="c").unit == 8
    assert gorn.AxisUnit("c", U64_MAX).unit == U64_MAX


@pytest.mark.parametrize("bad", [-1, 1.5, 2**64, None])
def test_axis_unit_bad_unit(bad):
    with pytest.raises(TypeError):
        gorn.AxisUnit("c", bad)
    with pytest.raises(TypeError):
        gorn.AxisUnit("c", 1).setUnit(bad)


def test_set_unit_chains_and_is_seen_by_every_handle():
    u = gorn.AxisUnit("h", 8)
    base = gorn.AxisName(u)
    v = u.setUnit(16)
    assert v is u and u.unit == 16
    assert base.same_as(u) and gorn.AxisUnit(base).unit == 16
    assert u.setUnit(unit=3).unit == 3


def test_axis_equality_and_hash():
    assert gorn.AxisName("N") == gorn.AxisName("N")
    assert not (gorn.AxisName("N") == gorn.AxisName("C"))
    assert gorn.AxisUnit("c", 4) == gorn.AxisUnit("c", 4)
    assert not (gorn.AxisUnit("c", 4) == gorn.AxisUnit("c", 8))
    for a in (gorn.AxisName("N"), gorn.AxisUnit("c", 4)):
        with pytest.raises(TypeError):
            hash(a)
    # __ne__ stays the inherited identity comparison of ObjectRef.
    assert gorn.AxisName("N") != gorn.AxisName("N")


@pytest.mark.parametrize(
    "lhs, rhs",
    [
        (gorn.AxisName("N"), "N"),
        (gorn.AxisName("N"), None),
        (gorn.AxisName("N"), gorn.AxisUnit("c", 1)),
        (gorn.AxisUnit("c", 1), gorn.AxisName("N")),
        (gorn.AxisUnit("c", 1), 1),
    ],
)
def test_axis_equality_with_other_class_is_type_error(lhs, rhs):
    with pytest.raises(TypeError):
        lhs == rhs


def test_axis_downcasts():
    u = gorn.AxisUnit("c", 4)
    assert u.name == "c"
    a = gorn.AxisName(u)
    assert type(a) is gorn.AxisName and a.same_as(u)
    assert not gorn.AxisUnit(gorn.AxisName("N")).defined()
    c = u.clone()
    assert type(c) is gorn.AxisUnit and not c.same_as(u) and c.unit == 4


@pytest.mark.parametrize(
    "call, where",
    [
        (lambda: gorn.AxisName().name, "AxisName::name"),
        (lambda: gorn.AxisUnit().unit, "AxisUnit::unit"),
        (lambda: gorn.AxisUnit().name, "AxisName::name"),
        (lambda: gorn.AxisUnit().setUnit(1), "AxisUnit::setUnit"),
        (lambda: gorn.AxisName() == gorn.AxisName("N"), "AxisName::operator=="),
        (lambda: gorn.AxisName("N") == gorn.AxisName(), "AxisName::operator=="),
        (lambda: gorn.AxisUnit() == gorn.AxisUnit("c"), "AxisUnit::operator=="),
    ],
)
def test_axis_undefined_handle(call, where):
    with pytest.raises(gorn.Error) as err:
        call()
    assert str(err.value) == f"{where}: undefined handle"


@pytest.mark.parametrize(
    "call",
    [lambda o: o.name, lambda o: o.unit, lambda o: o.setUnit(1), lambda o: o == gorn.AxisUnit("c")],
)
def test_axis_never_constructed_receiver(call):
    raw = gorn.AxisUnit.__new__(gorn.AxisUnit)
    with pytest.raises(TypeError):
        call(raw)


# ---------------------------------------------------------------------------------------
# Layout


def axis_texts(layout):
    return [a.name for a in layout.axis_names]


def test_layout_registration():
    assert gorn.Layout.__mro__[1] is gorn.ObjectRef
    assert gorn.Layout.__doc__ == "表示排布的类型"
    assert gorn.Layout.type_key == "norvik::gorn::LayoutNode"
    assert docs(gorn.Layout.__init__) == [
        DEFAULT_INIT_DOC,
        "\n\t\t\t\t构造函数\n\t\t\t\t:param axis:\t\t表示坐标轴的列表\n\t\t\t\t",
        "\n\t\t\t\t构造函数，从字符串构造\n\t\t\t\t:param layout:\t\t表示Layout的字符串\n\t\t\t\t",
        DOWNCAST_DOC,
    ]
    for name in ("__eq__", "__len__", "__iter__"):
        assert name not in gorn.Layout.__dict__


@pytest.mark.parametrize(
    "name, text",
    [
        ("Default", "创建一个默认Layout"),
        ("NHWC", "创建一个NHWC"),
        ("NCHW", "创建一个NCHW"),
        ("HWIO", "创建一个HWIO"),
        ("OIHW", "创建一个OIHW"),
        ("has", "\n\t\t\t\t检查Layout中是否包含某一坐标轴\n\t\t\t\t:param c:\t\t字符表示的坐标轴\n\t\t\t\t"),
        (
            "get",
            "\n\t\t\t\t获取Layout中的某一坐标轴\n\t\t\t\t:param c:\t\t字符表示的坐标轴\n\t\t\t\t:return:\t\t若坐标轴不存在则返回None\n\t\t\t\t",
        ),
        ("X", "\n\t\t\t\t向Layout中添加坐标轴*, *表示无名坐标\n\t\t\t\t:param num:\t\t坐标轴*的个数\n\t\t\t\t"),
        ("isDefault", "检查该Layout是否是layout(default)"),
        ("numAxis", "获取Layout中的坐标轴数量"),
        ("getIndexOf", "\n\t\t\t\t获取指定坐标轴在Layout中的位置索引\n\t\t\t\t:param c:\t字符表示的坐标轴\n\t\t\t\t"),
        ("getAxisCharName", "\n\t\t\t\t获取指定索引位置的坐标轴字符名称\n\t\t\t\t:param index:\t索引位置\n\t\t\t\t"),
        ("__getitem__", "获取指定索引位置的坐标轴"),
        (
            "swapAxis",
            "\n\t\t\t\t交换两个坐标轴\n\t\t\t\t:param left_index:\t\t被交换的索引之一\n\t\t\t\t:param right_index:\t\t被交换的索引之二\n\t\t\t\t",
        ),
        (
            "insertAxis",
            "\n\t\t\t\t插入坐标轴\n\t\t\t\t:param index:\t\t\t被插入的位置索引\n\t\t\t\t:param axis_name:\t\t被插入的坐标轴\n\t\t\t\t",
        ),
        ("eraseAxis", "\n\t\t\t\t删除坐标轴\n\t\t\t\t:param index:\t\t\t被删除的位置索引\n\t\t\t\t"),
        ("CheckAxisNameUpper", "\n\t\t\t\t检查坐标轴的字符名是否是大写\n\t\t\t\t:param c:\t\t\t\t坐标轴的字符名\n\t\t\t\t"),
        ("toString", "获取字符串形式的Layout"),
        ("Init", INIT_DOC),
    ]
    + [(letter, f"向Layout中添加坐标轴{letter}") for letter in "NHWDCIO"],
)
def test_layout_member_docstrings(name, text):
    assert doc(getattr(gorn.Layout, name)) == text


@pytest.mark.parametrize("letter", "nhwdcio")
def test_lower_case_adder_and_getter_docstrings(letter):
    assert docs(getattr(gorn.Layout, letter)) == [
        f"\n\t\t\t\t向Layout中添加坐标轴{letter}\n\t\t\t\t:param unit:\t坐标轴的单位长度\n\t\t\t\t",
        f"获取坐标轴{letter}的单位长度",
    ]


def test_layout_default_handle_and_init():
    assert not gorn.Layout().defined()
    l = gorn.Layout.Init()
    assert l.axis_names == [] and l.numAxis() == 0 and l.toString() == ""
    assert gorn.Layout.axis_names.__doc__ == "坐标轴的序列"


def test_layout_from_axis_list_shares_axes():
    n, c = gorn.AxisName("N"), gorn.AxisUnit("c", 4)
    l = gorn.Layout([n, c])
    assert l.numAxis() == 2 and l.toString() == "N4c"
    assert l.axis_names[0].same_as(n) and l.axis_names[1].same_as(c)
    assert gorn.Layout(axis=(n,)).toString() == "N"
    with pytest.raises(gorn.Error) as err:
        gorn.Layout([n, gorn.AxisName()])
    assert str(err.value).endswith("Layout::Layout: axis 1 is an undefined handle")


@pytest.mark.parametrize("text", ["NHWC", b"NHWC", bytearray(b"NHWC")])
def test_layout_from_string(text):
    l = gorn.Layout(text)
    assert l.toString() == "NHWC" and axis_texts(l) == ["N", "H", "W", "C"]


@pytest.mark.parametrize("text", ["NCHW16c", "N*C", "", "NC4hw"])
def test_layout_string_round_trip(text):
    assert gorn.Layout(layout=text).toString() == text


def test_layout_string_units():
    l = gorn.Layout("NCHW16c")
    assert l.c() == 16 and type(l[4]) is gorn.AxisName and gorn.AxisUnit(l[4]).unit == 16


@pytest.mark.parametrize("text", ["N-C", "NC4", "N\u00e9", "4C"])
def test_layout_string_malformed(text):
    with pytest.raises(gorn.Error):
        gorn.Layout(text)


def test_layout_argument_overloads():
    with pytest.raises(TypeError):
        gorn.Layout(["N"])
    with pytest.raises(TypeError):
        gorn.Layout([gorn.AxisName("N"), None])
    with pytest.raises(TypeError):
        gorn.Layout(gorn.Layout.NHWC())  # taken for a sequence without length
    l = gorn.Layout.NHWC()
    clone = gorn.ObjectRef.clone(l)
    down = gorn.Layout(clone)
    assert down.same_as(clone) and down.toString() == "NHWC"
    assert not gorn.Layout(gorn.AxisName("N")).defined()


@pytest.mark.parametrize(
    "factory, text",
    [
        (gorn.Layout.NHWC, "NHWC"),
        (gorn.Layout.NCHW, "NCHW"),
        (gorn.Layout.HWIO, "HWIO"),
        (gorn.Layout.OIHW, "OIHW"),
    ],
)
def test_factories_make_fresh_nodes(factory, text):
    a, b = factory(), factory()
    assert a.toString() == text and not a.same_as(b) and a.unique()


def test_default_layouts():
    assert gorn.Layout.Default().toString() == ""
    d = gorn.Layout.Default(size=3)
    assert d.toString() == "***" and d.isDefault() and d.numAxis() == 3
    assert gorn.Layout.Init().isDefault()
    assert not gorn.Layout.NHWC().isDefault()
    for bad in (-1, 2**40):
        with pytest.raises(gorn.Error):
            gorn.Layout.Default(bad)


def test_adders_chain_on_receiver():
    l = gorn.Layout.Init()
    assert l.N().C().H().W() is l
    assert l.toString() == "NCHW"
    holder = _norvik_probe.Holder()
    holder.hold(l)
    alias = gorn.Layout(holder.get(0))  # another handle of the same node
    assert l.D().I().O() is l and alias.toString() == "NCHWDIO"


def test_unnamed_axes():
    l = gorn.Layout.Init()
    assert l.X() is l and l.X(num=2) is l
    assert l.toString() == "***" and l.getAxisCharName(0) == "*"
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            l.X(bad)
    with pytest.raises(gorn.Error):
        l.X(2**32 - 1)  # far more axes than a layout may hold
    assert l.numAxis() == 3


@pytest.mark.parametrize("letter", "nhwdcio")
def test_lower_case_adders_and_getters(letter):
    l = gorn.Layout.Init()
    getter = getattr(l, letter)
    assert getter() == 0  # absent axis
    assert getter(4) is l
    assert getter(unit=2) is l
    assert getter() == 4  # the first axis of that letter
    assert l.toString() == f"4{letter}2{letter}"
    assert type(l[0]) is gorn.AxisName and gorn.AxisUnit(l[0]).unit == 4


def test_negative_unit_is_refused_by_the_library():
    with pytest.raises(gorn.Error):
        gorn.Layout.Init().n(-4)


def test_queries():
    l = gorn.Layout("NCHW8c")
    assert l.has("N") and l.has(b"c") and not l.has("D")
    assert l.getIndexOf("H") == 2 and l.getIndexOf(c="c") == 4
    with pytest.raises(gorn.Error):
        l.getIndexOf("D")
    assert [l.getAxisCharName(i) for i in range(5)] == list("NCHWc")
    assert l.getAxisCharName(index=-1) == "c"
    assert gorn.Layout.CheckAxisNameUpper("N") and not gorn.Layout.CheckAxisNameUpper(c="n")
    assert not gorn.Layout.CheckAxisNameUpper("*")


def test_get_returns_axis_or_none():
    l = gorn.Layout("NC4c")
    n = l.get("N")
    assert type(n) is gorn.AxisName and n.same_as(l[0])
    c = l.get("c")
    assert type(c) is gorn.AxisName and gorn.AxisUnit(c).unit == 4
    assert l.get("W") is None


@pytest.mark.parametrize("method", ["has", "get", "getIndexOf"])
@pytest.mark.parametrize("arg, message", CHAR_ERRORS)
def test_character_errors_in_queries(method, arg, message):
    with pytest.raises(ValueError) as err:
        getattr(gorn.Layout.NHWC(), method)(arg)
    assert str(err.value) == message


def test_latin1_axis_in_layout():
    l = gorn.Layout([gorn.AxisName("é")])
    assert l.has("é") and l.getAxisCharName(0) == "é" and l.toString() == "é"


def test_getitem_and_bounds():
    l = gorn.Layout.NHWC()
    assert [l[i].name for i in range(4)] == ["N", "H", "W", "C"]
    assert l[-1].name == "C" and l[-4].name == "N"
    assert all(type(l[i]) is gorn.AxisName for i in range(4))
    for index in (4, -5):
        with pytest.raises(gorn.Error) as err:
            l[index]
        assert str(err.value) == BOUNDS_CHECK + f"Index {index} out of bounds 4"
    with pytest.raises(TypeError):
        l[2**63]


def test_iteration_ends_after_the_last_axis():
    # The index past the last axis raises an error that is gorn.Error and IndexError.
    assert [axis.name for axis in gorn.Layout.NHWC()] == ["N", "H", "W", "C"]
    assert list(gorn.Layout.Init()) == []


def test_axis_names_is_a_fresh_list_sharing_nodes():
    l = gorn.Layout("N8c")
    first, second = l.axis_names, l.axis_names
    assert first is not second and [a.name for a in first] == [a.name for a in second]
    assert all(type(a) is gorn.AxisName for a in first)
    first.clear()
    assert l.numAxis() == 2
    gorn.AxisUnit(l.axis_names[1]).setUnit(16)
    assert l.c() == 16 and l.toString() == "N16c"


def test_swap_axis():
    l = gorn.Layout.NHWC()
    assert l.swapAxis(right_index=0, left_index=3) is l
    assert l.toString() == "CHWN"
    assert l.swapAxis(0, -1).toString() == "NHWC"
    with pytest.raises(gorn.Error):
        l.swapAxis(0, 4)
    assert l.toString() == "NHWC"


def test_insert_and_erase_axis():
    l = gorn.Layout("NHW")
    assert l.insertAxis(1, gorn.AxisUnit("c", 8)) is l
    assert l.toString() == "N8cHW"
    assert l.insertAxis(index=l.numAxis(), axis_name=gorn.AxisName("C")).toString() == "N8cHWC"
    assert l.eraseAxis(1) is l and l.toString() == "NHWC"
    assert l.eraseAxis(index=-1).toString() == "NHW"
    for bad in (None, "c", gorn.ObjectRef()):
        with pytest.raises(TypeError):
            l.insertAxis(0, bad)
    with pytest.raises(gorn.Error):
        l.insertAxis(0, gorn.AxisName())
    for index in (4, -5):
        with pytest.raises(gorn.Error):
            l.insertAxis(index, gorn.AxisName("D"))
    with pytest.raises(gorn.Error):
        l.eraseAxis(3)
    assert l.toString() == "NHW"


def test_shallow_clone_does_not_see_later_edits():
    l = gorn.Layout.NHWC()
    c = l.clone()
    assert type(c) is gorn.Layout and not c.same_as(l)
    l.eraseAxis(0)
    assert c.toString() == "NHWC" and l.toString() == "HWC"


def test_str_and_len():
    l = gorn.Layout.NHWC()
    assert str(l) == gorn.ObjectRef.__str__(l)
    with pytest.raises(TypeError):
        len(l)


@pytest.mark.parametrize(
    "call, where",
    [
        (lambda l: l.axis_names, "Layout::axis_names"),
        (lambda l: l.N(), "Layout::N"),
        (lambda l: l.X(), "Layout::X"),
        (lambda l: l.n(1), "Layout::n"),
        (lambda l: l.c(), "Layout::c"),
        (lambda l: l.has("N"), "Layout::has"),
        (lambda l: l.get("N"), "Layout::get"),
        (lambda l: l.isDefault(), "Layout::isDefault"),
        (lambda l: l.numAxis(), "Layout::numAxis"),
        (lambda l: l.getIndexOf("N"), "Layout::getIndexOf"),
        (lambda l: l.getAxisCharName(0), "Layout::getAxisCharName"),
        (lambda l: l[0], "Layout::operator[]"),
        (lambda l: l.swapAxis(0, 1), "Layout::swapAxis"),
        (lambda l: l.insertAxis(0, gorn.AxisName("N")), "Layout::insertAxis"),
        (lambda l: l.eraseAxis(0), "Layout::eraseAxis"),
        (lambda l: l.toString(), "Layout::toString"),
    ],
)
def test_layout_undefined_handle(call, where):
    with pytest.raises(gorn.Error) as err:
        call(gorn.Layout())
    assert str(err.value) == f"{where}: undefined handle"


@pytest.mark.parametrize(
    "call",
    [lambda l: l.axis_names, lambda l: l.N(), lambda l: l.n(), lambda l: l[0], lambda l: l.toString()],
)
def test_layout_never_constructed_receiver(call):
    raw = gorn.Layout.__new__(gorn.Layout)
    with pytest.raises(TypeError):
        call(raw)
