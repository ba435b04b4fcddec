import pytest
from helpers import doc, docs

from norvik import gorn

DOWNCAST_DOC = "将父类强制转换为子类（该类型）"
INIT_DOC = "创建一个初始化(非空)对象"
FLOAT_INIT_DOC = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param emax:\t\t指数的最大值\n\t\t\t\t:param emin:\t\t指数的最小值"
    "\n\t\t\t\t:param precision:\t尾数的精度(位数)\n\t\t\t\t:param bits:\t\t浮点数的位数\n\t\t\t\t"
)

# (factory, emax, emin, precision, bits, predicate)
FLOAT_FORMATS = [
    ("BF16", 127, -126, 8, 16, "isBF16"),
    ("FPE7M8", 63, -62, 9, 16, "isFPE7M8"),
    ("FPE6M9", 31, -30, 10, 16, "isFPE6M9"),
    ("FP16", 15, -14, 11, 16, "isFP16"),
    ("FP32", 127, -126, 24, 32, "isFP32"),
    ("FP64", 1023, -1022, 53, 64, "isFP64"),
    ("TF32", 127, -126, 11, 19, "isTF32"),
]
FLOAT_PREDICATES = [f[5] for f in FLOAT_FORMATS]
INT_FACTORIES = [
    ("SInt8", True, 8), ("UInt8", False, 8), ("SInt16", True, 16), ("UInt16", False, 16),
    ("SInt32", True, 32), ("UInt32", False, 32), ("SInt64", True, 64), ("UInt64", False, 64),
]
INT_PREDICATES = ["is" + name for name, _, _ in INT_FACTORIES]


# ---------------------------------------------------------------------------------------
# Classes


@pytest.mark.parametrize(
    "name, base, docstring, key",
    [
        ("DataType", "ObjectRef", "表示数据类型的类型", "norvik::gorn::DataTypeNode"),
        ("ScalarType", "DataType", "表示标量数据类型的类型", "norvik::gorn::ScalarTypeNode"),
        ("BoolType", "ScalarType", "表示布尔数据类型的类型", "norvik::gorn::BoolTypeNode"),
        ("IntegerType", "ScalarType", "表示整型数据类型的类型", "norvik::gorn::IntegerTypeNode"),
        ("FloatType", "ScalarType", "表示浮点数据类型的类型", "norvik::gorn::FloatTypeNode"),
    ],
)
def test_handle_classes(name, base, docstring, key):
    cls = getattr(gorn, name)
    assert cls.__bases__ == (getattr(gorn, base),)
    assert cls.__doc__ == docstring and cls.type_key == key


def test_semantics_is_a_plain_module_class():
    assert gorn.Semantics.__bases__ == (gorn.ObjectRef.__bases__[0],)  # the binding layer's object base
    assert gorn.Semantics.__doc__ == "表示浮点语义的结构体"
    assert not hasattr(gorn.FloatType, "Semantics")
    for member in ("type_key", "clone", "Init", "defined"):
        assert not hasattr(gorn.Semantics, member)


def test_abstract_classes_have_no_default_constructor_or_init():
    for cls in (gorn.DataType, gorn.ScalarType):
        with pytest.raises(TypeError):
            cls()
        assert not hasattr(cls, "Init")


@pytest.mark.parametrize("cls", [gorn.BoolType, gorn.IntegerType, gorn.FloatType])
def test_default_and_init(cls, live):
    assert not cls().defined()
    before = live()
    made = cls.Init()
    assert made.defined() and made.unique() and live() == before + 1
    assert made.typeKey() == cls.type_key


def test_init_nodes_are_zero():
    assert gorn.BoolType.Init().bits() == 0
    assert gorn.IntegerType.Init().bits() == 0 and not gorn.IntegerType.Init().isSigned()
    sem = gorn.FloatType.Init().semantics()
    assert (sem.emax, sem.emin, sem.precision, sem.bits) == (0, 0, 0, 0)


# ---------------------------------------------------------------------------------------
# Down-casts and results


def test_downcasts():
    s8 = gorn.IntegerType.SInt8()
    as_data = gorn.DataType(s8)
    assert type(as_data) is gorn.DataType and as_data.same_as(s8)
    assert as_data.type_key == "norvik::gorn::DataTypeNode" and as_data.typeKey() == "norvik::gorn::IntegerTypeNode"
    assert gorn.IntegerType(as_data).same_as(s8)
    assert not gorn.FloatType(as_data).defined()
    assert not gorn.ScalarType(gorn.TensorType.Init()).defined()
    assert not gorn.BoolType(gorn.ObjectRef()).defined()
    with pytest.raises(TypeError):
        gorn.DataType(None)
    with pytest.raises(TypeError):
        gorn.DataType(parent=s8)  # the down-cast argument has no keyword name


def test_clone_keeps_class_and_values():
    f = gorn.FloatType.FP16()
    c = f.clone()
    assert type(c) is gorn.FloatType and not c.same_as(f) and c.isFP16()
    i = gorn.DataType(gorn.IntegerType.UInt16()).clone(depth=2)
    assert type(i) is gorn.DataType and gorn.ScalarType(i).isUInt16()


def test_get_storage_type_of_plain_scalar_is_itself_as_scalar_type():
    i = gorn.IntegerType.SInt8()
    st = i.getStorageType()
    assert type(st) is gorn.ScalarType and st.same_as(i)
    assert gorn.IntegerType(st).isSInt8()


# ---------------------------------------------------------------------------------------
# Sizes


@pytest.mark.parametrize(
    "make, bits, nbytes",
    [
        (gorn.BoolType.Init, 0, 0),
        (gorn.IntegerType.SInt8, 8, 1),
        (lambda: gorn.IntegerType(False, 4), 4, 1),
        (lambda: gorn.IntegerType.UInt(12), 12, 2),
        (gorn.IntegerType.UInt64, 64, 8),
        (gorn.FloatType.FP16, 16, 2),
        (gorn.FloatType.TF32, 19, 3),
        (gorn.FloatType.FP64, 64, 8),
    ],
)
def test_bits_bytes_elements(make, bits, nbytes):
    t = make()
    assert (t.bits(), t.bytes(), t.numElements()) == (bits, nbytes, 1)


# ---------------------------------------------------------------------------------------
# Integer types and predicates


@pytest.mark.parametrize("name, sign, bits", INT_FACTORIES)
def test_integer_factories(name, sign, bits):
    t = getattr(gorn.IntegerType, name)()
    assert type(t) is gorn.IntegerType and t.bits() == bits and t.isSigned() == sign
    assert t.isSInt(bits) == sign and t.isUInt(bits) == (not sign)
    for pred in INT_PREDICATES + FLOAT_PREDICATES + ["isBool"]:
        assert getattr(t, pred)() == (pred == "is" + name), pred


def test_integer_constructor():
    t = gorn.IntegerType(sign=True, bits=8)
    assert t.isSInt8()
    assert gorn.IntegerType(1, 8).isSInt8()  # the bool rule of the second pass
    assert gorn.IntegerType(False, 3).isUInt(3)
    assert gorn.IntegerType.SInt(N=5).isSInt(5) and gorn.IntegerType.UInt(7).isUInt(N=7)


@pytest.mark.parametrize("args", [(True, 2**31), (True, -(2**31) - 1), (True, 1.5), (True, "8")])
def test_integer_constructor_type_errors(args):
    with pytest.raises(TypeError):
        gorn.IntegerType(*args)


def test_integer_negative_bits_refused():
    with pytest.raises(gorn.Error, match="bit count -1 is negative"):
        gorn.IntegerType(True, -1)


@pytest.mark.parametrize("call", [lambda: gorn.IntegerType.SInt(-1), lambda: gorn.IntegerType.UInt(2**64), lambda: gorn.IntegerType.SInt8().isSInt(-1), lambda: gorn.IntegerType.SInt8().isUInt(2**64)])
def test_unsigned_bit_counts_refuse_out_of_range(call):
    with pytest.raises(TypeError):
        call()


def test_bool_type_predicates():
    b = gorn.BoolType.Init()
    assert b.isBool() and not b.isSigned()
    assert not any(getattr(b, p)() for p in INT_PREDICATES + FLOAT_PREDICATES)


# ---------------------------------------------------------------------------------------
# Float types and semantics


@pytest.mark.parametrize("name, emax, emin, precision, bits, predicate", FLOAT_FORMATS)
def test_float_factories(name, emax, emin, precision, bits, predicate):
    f = getattr(gorn.FloatType, name)()
    assert type(f) is gorn.FloatType and f.bits() == bits
    sem = f.semantics()
    assert (sem.emax, sem.emin, sem.precision, sem.bits) == (emax, emin, precision, bits)
    assert sem == gorn.Semantics(emax, emin, precision, bits)
    for pred in FLOAT_PREDICATES + INT_PREDICATES + ["isBool", "isSigned"]:
        assert getattr(f, pred)() == (pred == predicate), pred
    same = gorn.FloatType(emax, emin, precision, bits)
    assert getattr(same, predicate)() and gorn.FloatType(sem=sem).semantics() == sem


def test_float_constructor_ranges():
    f = gorn.FloatType(emax=2**31 - 1, emin=-(2**31), precision=0, bits=2**31 - 1)
    assert f.semantics().emin == -(2**31)
    for args in ((2**31, 0, 1, 1), (0, 0, 1, 2**31), (0, 0, 1.5, 8)):
        with pytest.raises(TypeError):
            gorn.FloatType(*args)
    with pytest.raises(gorn.Error, match="precision -1 is negative"):
        gorn.FloatType(0, 0, -1, 8)
    with pytest.raises(gorn.Error, match="bit count -8 is negative"):
        gorn.FloatType(0, 0, 1, -8)


@pytest.mark.parametrize(
    "fields, name, value, low",
    [
        ((2**32 + 8, -14, 11, 16), "emax", 2**32 + 8, -(2**31)),
        ((15, -(2**31) - 1, 11, 16), "emin", -(2**31) - 1, -(2**31)),
        ((15, -14, 2**31, 16), "precision", 2**31, 0),
        ((15, -14, 11, 2**64 - 1), "bits", 2**64 - 1, 0),
    ],
)
def test_float_from_semantics_refuses_fields_beyond_32_bits(fields, name, value, low):
    # A wider field is not cut to its low 32 bits (2**32 + 8 would silently become 8).
    with pytest.raises(gorn.Error) as info:
        gorn.FloatType(gorn.Semantics(*fields))
    assert str(info.value).endswith(
        f"FloatType: semantics field {name} = {value} is outside the range [{low}, 2147483647]"
    )


def test_semantics_record():
    s = gorn.Semantics(emax=-3, emin=-10, precision=4, bits=2**64 - 1)
    assert (s.emax, s.emin, s.precision, s.bits) == (-3, -10, 4, 2**64 - 1)
    for args in ((1, 1, -1, 8), (1, 1, 1, 2**64), (2**63, 0, 1, 1)):
        with pytest.raises(TypeError):
            gorn.Semantics(*args)
    with pytest.raises(TypeError):
        gorn.Semantics()
    with pytest.raises(AttributeError):
        s.emax = 1


def test_semantics_equality_and_hash():
    a, b = gorn.Semantics(1, 2, 3, 4), gorn.Semantics(1, 2, 3, 4)
    assert a == b and a.__eq__(b) and not (a == gorn.Semantics(1, 2, 3, 5))
    assert gorn.Semantics.__hash__ is None
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a == 1  # noqa: B015
    with pytest.raises(TypeError):
        a.__eq__(other=b)


def test_semantics_is_a_copy():
    f = gorn.FloatType.FP32()
    s1, s2 = f.semantics(), f.semantics()
    assert s1 is not s2 and s1 == s2


# ---------------------------------------------------------------------------------------
# Quantisation accessors


@pytest.mark.parametrize("make", [gorn.BoolType.Init, gorn.IntegerType.SInt8, gorn.FloatType.FP32])
def test_plain_types_have_no_quantisation_attributes(make):
    t = make()
    assert t.getNormratio() is None and t.getScale() is None and t.getZeroPoints() is None
    assert t.setNormratio([]) is False and t.setNormratio([1, 2.5]) is False
    assert t.setScale(gorn.QuantizedScaleArray([0.5])) is False
    assert t.setZeroPoints([1, 2]) is False


def test_accessors_reach_quantized_types():
    n = gorn.NormalizedType([0.5], gorn.IntegerType.SInt8())
    ratio = n.getNormratio()
    assert type(ratio) is gorn.NormratioArray and ratio.data == [0.5]
    assert n.setNormratio([1, 2.5]) is True and n.getNormratio().data == [1.0, 2.5]
    assert n.setNormratio([]) is True and n.getNormratio().data == []
    q = gorn.QuantizedType(gorn.ExpQuantizedScaleArray([1], [2], [0.25]), [3], gorn.IntegerType.UInt8())
    scale = q.getScale()
    assert type(scale) is gorn.QuantizedScaleArray and scale.origin_scale == [0.25]
    assert q.getZeroPoints() == [3]
    assert q.setZeroPoints([7, -7]) is True and q.getZeroPoints() == [7, -7]
    assert q.setScale(gorn.QuantizedScaleArray([0.125])) is True and q.getScale().origin_scale == [0.125]
    zp = q.getZeroPoints()
    zp.append(1)
    assert q.getZeroPoints() == [7, -7]


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.setNormratio("ab"),
        lambda t: t.setNormratio([None]),
        lambda t: t.setZeroPoints([2**63]),
        lambda t: t.setZeroPoints([1.5]),
        lambda t: t.setScale(None),
        lambda t: t.setScale(gorn.QuantizedScale(0.5)),
        lambda t: t.setStorageType(None),
        lambda t: t.setStorageType(gorn.TensorType.Init()),
    ],
)
def test_accessor_argument_type_errors(call):
    with pytest.raises(TypeError):
        call(gorn.IntegerType.SInt8())


def test_set_storage_type_of_plain_scalar_replaces_the_handle():
    i = gorn.IntegerType.SInt8()
    other = i
    u8 = gorn.IntegerType.UInt8()
    assert i.setStorageType(u8) is None
    assert i.same_as(u8) and other.same_as(u8)  # the same Python object
    kept = gorn.IntegerType.SInt16()
    alias = gorn.DataType(kept)
    alias.setStorageType(gorn.FloatType.FP32())
    assert gorn.FloatType(alias).isFP32() and kept.isSInt16()
    scalar = gorn.ScalarType(gorn.IntegerType.SInt8())
    scalar.setStorageType(gorn.BoolType.Init())
    assert scalar.isBool()


def test_set_storage_type_keeps_the_class_of_concrete_objects():
    # An IntegerType object must never end up holding a float node.
    i = gorn.IntegerType.SInt8()
    with pytest.raises(gorn.Error, match="a norvik::gorn::IntegerTypeNode cannot be replaced by a norvik::gorn::FloatTypeNode"):
        i.setStorageType(gorn.FloatType.FP32())
    assert i.isSInt8()
    f = gorn.FloatType.FP16()
    with pytest.raises(gorn.Error):
        f.setStorageType(gorn.BoolType.Init())
    assert f.semantics().bits == 16


def test_set_storage_type_of_quantized_type_changes_its_node():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt8())
    node_before = gorn.DataType(q)
    q.setStorageType(gorn.IntegerType.SInt16())
    assert q.same_as(node_before) and q.getStorageType().isSInt16()


def test_set_storage_type_refuses_undefined_type():
    i = gorn.IntegerType.SInt8()
    with pytest.raises(gorn.Error, match="DataType::setStorageType: undefined handle"):
        i.setStorageType(gorn.IntegerType())
    assert i.isSInt8()


# ---------------------------------------------------------------------------------------
# Undefined and never-constructed receivers

UNDEFINED_CALLS = [
    ("DataType::bits", lambda t: t.bits()),
    ("DataType::bytes", lambda t: t.bytes()),
    ("DataType::numElements", lambda t: t.numElements()),
    ("DataType::getNormratio", lambda t: t.getNormratio()),
    ("DataType::setNormratio", lambda t: t.setNormratio([1.0])),
    ("DataType::getScale", lambda t: t.getScale()),
    ("DataType::setScale", lambda t: t.setScale(gorn.QuantizedScaleArray())),
    ("DataType::getZeroPoints", lambda t: t.getZeroPoints()),
    ("DataType::setZeroPoints", lambda t: t.setZeroPoints([1])),
    ("DataType::getStorageType", lambda t: t.getStorageType()),
    ("DataType::setStorageType", lambda t: t.setStorageType(gorn.IntegerType.SInt8())),
    ("ScalarType::isSigned", lambda t: t.isSigned()),
    ("ScalarType::isSInt", lambda t: t.isSInt(8)),
    ("ScalarType::isUInt8", lambda t: t.isUInt8()),
    ("ScalarType::isBool", lambda t: t.isBool()),
    ("ScalarType::isFP32", lambda t: t.isFP32()),
    ("ScalarType::isTF32", lambda t: t.isTF32()),
    ("FloatType::semantics", lambda t: t.semantics()),
    ("ObjectRef::clone", lambda t: t.clone()),
]


@pytest.mark.parametrize("where, call", UNDEFINED_CALLS, ids=[w for w, _ in UNDEFINED_CALLS])
def test_undefined_handles_raise_error(where, call):
    with pytest.raises(gorn.Error) as info:
        call(gorn.FloatType())
    assert str(info.value) == f"{where}: undefined handle"


@pytest.mark.parametrize("where, call", UNDEFINED_CALLS, ids=[w for w, _ in UNDEFINED_CALLS])
def test_never_constructed_receivers_raise_type_error(where, call):
    with pytest.raises(TypeError):
        call(gorn.FloatType.__new__(gorn.FloatType))


@pytest.mark.parametrize("prop", ["emax", "emin", "precision", "bits"])
def test_never_constructed_semantics_is_refused(prop):
    raw = gorn.Semantics.__new__(gorn.Semantics)
    with pytest.raises(TypeError):
        getattr(raw, prop)
    with pytest.raises(TypeError):
        raw.__eq__(gorn.Semantics(1, 1, 1, 1))
    with pytest.raises(TypeError):
        gorn.Semantics(1, 1, 1, 1).__eq__(raw)
    with pytest.raises(TypeError):
        gorn.FloatType(raw)


# ---------------------------------------------------------------------------------------
# Docstrings and keywords


def test_constructor_docstrings():
    assert docs(gorn.DataType.__init__) == [DOWNCAST_DOC]
    assert docs(gorn.BoolType.__init__) == ["默认构造函数", DOWNCAST_DOC]
    assert docs(gorn.IntegerType.__init__) == [
        "默认构造函数",
        "\n\t\t\t\t构造函数\n\t\t\t\t:param sign:\t整型的符号\n\t\t\t\t:param bits:\t整型的位数\n\t\t\t\t",
        DOWNCAST_DOC,
    ]
    assert docs(gorn.FloatType.__init__) == [
        "默认构造函数",
        FLOAT_INIT_DOC,
        "\n\t\t\t\t构造函数\n\t\t\t\t:param sem:\t\t浮点语义\n\t\t\t\t",
        DOWNCAST_DOC,
    ]
    assert doc(gorn.Semantics.__init__) == FLOAT_INIT_DOC
    assert doc(gorn.BoolType.Init) == INIT_DOC


QUANT_RETURN = "\n\t\t\t\t:return:  如果该DataType是 "
DATA_TYPE_DOCS = [
    ("bits", "获取该数据类型所占位数."),
    ("bytes", "获取该数据类型所占字节数."),
    ("numElements", "获取数据类型的元素个数."),
    (
        "getNormratio",
        "\n\t\t\t\t获取(可选的)归一化系数" + QUANT_RETURN + "NormalizedType 或 NormalizedQuantizedType,"
        "\n\t\t\t\t\t\t  则返回相应的归一化系数，否则返回None\n\t\t\t\t",
    ),
    (
        "setNormratio",
        "\n\t\t\t\t尝试设置归一化系数" + QUANT_RETURN + "NormalizedType 或 NormalizedQuantizedType,"
        "\n\t\t\t\t\t\t  则设置相应的归一化系数并返回True，否则返回False\n\t\t\t\t",
    ),
    (
        "getScale",
        "\n\t\t\t\t获取(可选的)量化缩放因子" + QUANT_RETURN + "QuantizedType,"
        "\n\t\t\t\t\t\t  则返回相应的量化缩放因子，否则返回std::nullopt\n\t\t\t\t",
    ),
    (
        "setScale",
        "\n\t\t\t\t尝试设置量化缩放因子" + QUANT_RETURN + "QuantizedType,"
        "\n\t\t\t\t\t\t  则设置相应的量化缩放因子并返回true，否则返回false\n\t\t\t\t",
    ),
    (
        "getZeroPoints",
        "\n\t\t\t\t获取(可选的)量化的零点" + QUANT_RETURN + "QuantizedType,"
        "\n\t\t\t\t\t\t\t则返回相应的量化的零点，否则返回std::nullopt\n\t\t\t\t",
    ),
    (
        "setZeroPoints",
        "\n\t\t\t\t尝试设置量化的零点" + QUANT_RETURN + "QuantizedType,"
        "\n\t\t\t\t\t\t\t则设置相应的量化的零点并返回true，否则返回false\n\t\t\t\t",
    ),
    (
        "getStorageType",
        "\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则返回本身；"
        "\n\t\t\t\t\t\t  如果该DataType是量化类型，则返回相应的storage_dtype；"
        "\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t",
    ),
    (
        "setStorageType",
        "\n\t\t\t\t获取存储类型\n\t\t\t\t:return:  如果该DataType是非量化类型，则设置本身；"
        "\n\t\t\t\t\t\t  如果该DataType是量化类型，则设置相应的storage_dtype；"
        "\n\t\t\t\t\t\t  如果该DataType是TensorType，对其element_dtype做以上处理\n\t\t\t\t",
    ),
]
SCALAR_DOCS = [
    ("isSigned", "检查是否是有符号的整数"), ("isSInt", "检查是否是N位的sint"), ("isUInt", "检查是否是N位的uint"),
    ("isSInt8", "检查是否是sint8"), ("isUInt8", "检查是否是uint8"), ("isSInt16", "检查是否是sint16"),
    ("isUInt16", "检查是否是uint16"), ("isSInt32", "检查是否是sint32"), ("isUInt32", "检查是否是uint32"),
    ("isSInt64", "检查是否是sint64"), ("isUInt64", "检查是否是uint64"), ("isBool", "检查是否是bool"),
    ("isBF16", "检查该浮点类型是否是bf16"), ("isFPE7M8", "检查该浮点类型是否是fpe7m8"),
    ("isFPE6M9", "检查该浮点类型是否是fpe6m9"), ("isFP16", "检查该浮点类型是否是fp16"),
    ("isFP32", "检查该浮点类型是否是fp32"), ("isFP64", "检查该浮点类型是否是fp64"), ("isTF32", "检查该浮点类型是否是tf32"),
]
INTEGER_DOCS = [("SInt", "创建一个指定位数的sint"), ("UInt", "创建一个指定位数的uint")] + [
    (name, "创建一个" + name.lower()) for name, _, _ in INT_FACTORIES
]
FLOAT_DOCS = [("semantics", "获取该浮点类型的浮点语义")] + [(f[0], "创建一个" + f[0].lower()) for f in FLOAT_FORMATS]


@pytest.mark.parametrize(
    "cls, name, expected",
    [("DataType", n, d) for n, d in DATA_TYPE_DOCS]
    + [("ScalarType", n, d) for n, d in SCALAR_DOCS]
    + [("IntegerType", n, d) for n, d in INTEGER_DOCS]
    + [("FloatType", n, d) for n, d in FLOAT_DOCS]
    + [("Semantics", "__eq__", "重载等于运算符")],
)
def test_member_docstrings(cls, name, expected):
    assert doc(getattr(getattr(gorn, cls), name)) == expected


def test_member_order():
    assert [n for n in vars(gorn.DataType) if not n.startswith("_")] == [n for n, _ in DATA_TYPE_DOCS] + ["type_key", "clone"]
    assert [n for n in vars(gorn.ScalarType) if not n.startswith("_")] == [n for n, _ in SCALAR_DOCS] + ["type_key", "clone"]
    assert [n for n in vars(gorn.IntegerType) if not n.startswith("_")] == [n for n, _ in INTEGER_DOCS] + ["type_key", "clone", "Init"]
    assert [n for n in vars(gorn.FloatType) if not n.startswith("_")] == [n for n, _ in FLOAT_DOCS] + ["type_key", "clone", "Init"]


@pytest.mark.parametrize(
    "prop, expected", [("emax", "指数的最大值"), ("emin", "指数的最小值"), ("precision", "尾数的精度(位数)"), ("bits", "浮点数的位数")]
)
def test_semantics_property_docstrings(prop, expected):
    assert vars(gorn.Semantics)[prop].__doc__ == expected


def test_keyword_names():
    assert "N: int" in gorn.ScalarType.isSInt.__doc__ and "N: int" in gorn.IntegerType.UInt.__doc__
    assert "normratio: list[float]" in gorn.DataType.setNormratio.__doc__
    assert "zero_points: list[int]" in gorn.DataType.setZeroPoints.__doc__
    # QuantizedScaleArray is registered after DataType: its signature shows the native name.
    assert gorn.IntegerType.SInt8().setScale(scale=gorn.QuantizedScaleArray()) is False
    i = gorn.IntegerType.SInt8()
    i.setStorageType(type=gorn.IntegerType.UInt8())
    assert i.isUInt8()
    assert "(self: norvik.gorn.Semantics, arg0: norvik.gorn.Semantics)" in gorn.Semantics.__eq__.__doc__


def test_registration_order():
    order = [
        "DataType", "ScalarType", "BoolType", "IntegerType", "Semantics", "FloatType", "TensorType",
        "BaseQuantizedType", "CalibratedType", "NormalizedType", "QuantizedType", "NormalizedQuantizedType",
        "DistrUnvalidValue",
    ]
    assert [n for n in vars(gorn) if n in order] == order
