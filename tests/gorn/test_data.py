import pytest
from helpers import doc, docs

from norvik import gorn

IMM_DOC_3 = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param dtype:\t\t立即数的数据类型\n\t\t\t\t"
    ":param mtype:\t\t立即数的存储类型\n\t\t\t\t"
)
IMM_DOC_2 = "\n\t\t\t\t构造函数\n\t\t\t\t:param value:\t\t立即数的值\n\t\t\t\t:param mtype:\t\t立即数的存储类型\n\t\t\t\t"
DOWNCAST_DOC = "将父类强制转换为子类（该类型）"

CLASSES = [
    (gorn.Data, gorn.ObjectRef, "表示数据的类型", "norvik::gorn::DataNode"),
    (gorn.ScalarImm, gorn.Data, "表示标量立即数", "norvik::gorn::ScalarImmNode"),
    (gorn.IntImm, gorn.ScalarImm, "表示整型立即数", "norvik::gorn::IntImmNode"),
    (gorn.Bool, gorn.ScalarImm, "表示布尔值立即数", "norvik::gorn::BoolNode"),
    (gorn.FloatImm, gorn.ScalarImm, "表示浮点立即数", "norvik::gorn::FloatImmNode"),
]


class Index:
    def __index__(self):
        return 11


@pytest.mark.parametrize("cls, base, text, key", CLASSES)
def test_classes(cls, base, text, key):
    assert cls.__bases__ == (base,) and cls.__doc__ == text and cls.type_key == key
    assert not cls().defined()
    assert hasattr(cls, "Init") == (cls not in (gorn.Data, gorn.ScalarImm))


def test_constructor_docstrings():
    assert docs(gorn.ScalarImm.__init__) == ["表示标量立即数", "构造函数，从int构造", "构造函数，从float构造", DOWNCAST_DOC]
    assert docs(gorn.IntImm.__init__) == ["默认构造函数", IMM_DOC_3, IMM_DOC_2, DOWNCAST_DOC]
    assert docs(gorn.FloatImm.__init__) == ["默认构造函数", IMM_DOC_3, IMM_DOC_2, DOWNCAST_DOC]
    assert doc(gorn.Data.setDType) == "设置数据类型" and gorn.Data.dtype.__doc__ == "数据类型"


@pytest.mark.parametrize("value", [7, -(2**63), 2**63 - 1, True, Index()])
def test_int_imm_values(value):
    imm = gorn.IntImm(value)
    assert imm.value == int(value) and int(imm) == int(value)
    assert gorn.IntegerType(imm.dtype).isSInt64()


@pytest.mark.parametrize("args", [(2**63,), (1.5,), (5, None), ("3",)])
def test_int_imm_refusals(args):
    with pytest.raises(TypeError):
        gorn.IntImm(*args)


def test_int_imm_default_memory_types():
    assert gorn.IntImm(1).mtype.same_as(gorn.IntImm(2).mtype)
    assert not gorn.IntImm(1, gorn.IntegerType.SInt8()).mtype.same_as(gorn.IntImm(2).mtype)
    assert gorn.IntImm(1, gorn.IntegerType.SInt8()).mtype.same_as(gorn.IntImm(3, gorn.IntegerType.SInt8()).mtype)
    m = gorn.IntImm(1).mtype
    assert type(m) is gorn.MemType and m.typeKey() == "norvik::gorn::HostMemNode"
    own = gorn.OnChipMem(16)
    assert gorn.IntImm(value=1, mtype=own).mtype.same_as(own)


def test_int_imm_typed():
    imm = gorn.IntImm(1, gorn.IntegerType.SInt8())
    assert type(imm.dtype) is gorn.DataType and gorn.IntegerType(imm.dtype).isSInt8()
    assert type(imm.scalarType()) is gorn.ScalarType and imm.scalarType().isSInt8()


def test_float_imm():
    assert gorn.FloatImm(0.1).value == 0.10000000149011612
    assert float(gorn.FloatImm(0.5)) == 0.5
    assert gorn.FloatImm(2).value == 2.0
    assert gorn.FloatType(gorn.FloatImm(1.5).dtype).isFP64()
    assert gorn.FloatType(gorn.FloatImm(1.5, gorn.FloatType.FP32()).dtype).isFP32()
    assert gorn.FloatImm(1.0).mtype.same_as(gorn.FloatImm(2.0).mtype)


def test_scalar_imm_overloads():
    assert gorn.IntImm(gorn.ScalarImm(3)).value == 3
    assert gorn.IntImm(gorn.ScalarImm(True)).value == 1
    f = gorn.ScalarImm(3.0)
    assert type(f) is gorn.ScalarImm and gorn.FloatImm(f).value == 3.0
    assert not gorn.IntImm(f).defined()
    assert gorn.ScalarImm(gorn.IntImm(5)).same_as(gorn.ScalarImm(gorn.IntImm(5))) is False
    i = gorn.IntImm(5)
    assert gorn.ScalarImm(i).same_as(i) and gorn.Data(i).same_as(i)


def test_set_dtype_result_rule():
    t = gorn.IntegerType.SInt8()
    d = gorn.Data(gorn.IntImm(5))
    assert d.setDType(t) is d
    i = gorn.IntImm(5)
    r = i.setDType(t)
    assert type(r) is gorn.Data and r is not i and r.same_as(i)
    assert r.dtype.same_as(i.dtype) and i.dtype.same_as(t)
    m = gorn.OnChipMem(8)
    assert i.setMType(m).mtype.same_as(m)


def test_storage_size():
    imm = gorn.IntImm(1, gorn.IntegerType.SInt(4), gorn.OnChipMem(0))
    assert imm.storageBits() == 4 and imm.storageBytes() == 1
    assert gorn.IntImm(1).storageBits() == 64 and gorn.IntImm(1).storageBytes() == 8


def test_init_objects():
    assert gorn.IntImm.Init().value == 0 and not gorn.IntImm.Init().dtype.defined()
    assert gorn.FloatImm.Init().value == 0.0 and not gorn.FloatImm.Init().mtype.defined()
    assert not bool(gorn.Bool.Init())


@pytest.mark.parametrize("expr", [lambda: gorn.Data().dtype, lambda: gorn.IntImm().value, lambda: gorn.FloatImm().value,
                                  lambda: int(gorn.IntImm()), lambda: gorn.Data().storageBits(),
                                  lambda: gorn.Bool().__not__()])
def test_undefined_handles_raise(expr):
    with pytest.raises(gorn.Error, match="undefined handle"):
        expr()


def test_bool_operators():
    t, f = gorn.Bool(True), gorn.Bool(False)
    assert bool(t) and not bool(f)
    assert bool(t | False) and bool(f | gorn.Bool(True)) and bool(t & 1)
    assert not bool(t & f) and type(t | f) is gorn.Bool
    assert not bool(t.__not__()) and (not t) is False
    with pytest.raises(TypeError):
        True | f
    with pytest.raises(TypeError):
        t | "x"


def test_bool_equality():
    assert gorn.Bool(True) == gorn.Bool(True)
    assert gorn.Bool(False) == None  # noqa: E711  (None converts to false)
    assert not (gorn.Bool(True) == 0)
    with pytest.raises(TypeError):
        gorn.Bool(True) == "x"
    assert gorn.Bool(True) != gorn.Bool(True)  # the inherited handle comparison
    with pytest.raises(TypeError):
        hash(gorn.Bool(True))
    assert not bool(gorn.Bool(0)) and not bool(gorn.Bool(None))


def test_never_constructed_receivers():
    raw = gorn.IntImm.__new__(gorn.IntImm)
    for call in (lambda: raw.value, lambda: int(raw), lambda: raw.storageBits(), lambda: raw.setDType(gorn.BoolType.Init())):
        with pytest.raises(TypeError):
            call()
