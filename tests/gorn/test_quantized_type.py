import pytest
from helpers import docs

from norvik import gorn

CLASSES = [
    (gorn.BaseQuantizedType, gorn.ScalarType, "表示基本的量化类型", "norvik::gorn::BaseQuantizedTypeNode"),
    (gorn.CalibratedType, gorn.BaseQuantizedType, "表示校准后的数据类型", "norvik::gorn::CalibratedTypeNode"),
    (gorn.NormalizedType, gorn.BaseQuantizedType, "表示归一化后的数据类型", "norvik::gorn::NormalizedTypeNode"),
    (gorn.QuantizedType, gorn.BaseQuantizedType, "表示量化后的数据类型", "norvik::gorn::QuantizedTypeNode"),
    (
        gorn.NormalizedQuantizedType,
        gorn.QuantizedType,
        "表示采用归一化的量化类型",
        "norvik::gorn::NormalizedQuantizedTypeNode",
    ),
]
NQT_FROM_NORMALIZED_DOC = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param nomalized:\t\t\t归一化类型的对象\n\t\t\t\t:param scale:\t\t\t\t量化的缩放因子\n\t\t\t\t"
)


@pytest.fixture
def scale():
    return gorn.QuantizedScaleArray([0.5, 0.25])


@pytest.mark.parametrize("cls, base, text, key", CLASSES)
def test_classes(cls, base, text, key):
    assert cls.__bases__ == (base,) and cls.__doc__ == text and cls.type_key == key


@pytest.mark.parametrize("cls", [c[0] for c in CLASSES[1:]])
def test_default_and_init(cls):
    assert not cls().defined()
    made = cls.Init()
    assert made.defined()
    assert type(made.storage_dtype) is gorn.ScalarType and not made.storage_dtype.defined()
    assert not made.expressed_dtype.defined()


def test_base_class_has_only_the_downcast_constructor():
    with pytest.raises(TypeError):
        gorn.BaseQuantizedType()
    assert not hasattr(gorn.BaseQuantizedType, "Init")


def test_calibrated_type():
    st = gorn.IntegerType.SInt8()
    c = gorn.CalibratedType(-1.0, 1.0, 0.1, st)
    assert c.min == [-1.0] and c.max == [1.0] and c.sat == [pytest.approx(0.1)]
    assert c.sat[0] == 0.10000000149011612  # held as a 32-bit float
    assert c.storage_dtype.same_as(st) and c.expressed_dtype.isFP32()
    lists = gorn.CalibratedType([0.0, 1.0], [2.0, 3.0], [1.5, 2.5], st, gorn.FloatType.FP16())
    assert lists.min == [0.0, 1.0] and lists.expressed_dtype.isFP16()
    first = lists.min
    first.append(7.0)
    assert lists.min == [0.0, 1.0]
    assert gorn.CalibratedType.Init().min == []
    assert c.bits() == 8 and c.getStorageType().same_as(st)


def test_normalized_type():
    n = gorn.NormalizedType([1, 2.5], gorn.IntegerType.SInt8())
    assert type(n.normratio) is gorn.NormratioArray
    assert n.normratio.data == [1.0, 2.5] and n.normratio.axis == -1
    assert n.getNormratio().same_as(n.normratio)
    assert n.setNormratio([3.0]) and n.normratio.data == [3.0]


def test_quantized_type(scale):
    st = gorn.IntegerType.SInt8()
    q = gorn.QuantizedType(scale, st)
    assert type(q.scale) is gorn.QuantizedScaleArray and q.scale.same_as(scale)
    assert q.zero_points == [] and q.getZeroPoints() == []
    zp = gorn.QuantizedType(scale, [1, -2], st, gorn.FloatType.FP64())
    assert zp.zero_points == [1, -2] and zp.expressed_dtype.isFP64()
    assert zp.setZeroPoints([4]) and zp.zero_points == [4]
    assert zp.getScale().same_as(scale)
    assert gorn.QuantizedType.Init().zero_points == [] and type(gorn.QuantizedType.Init().scale) is gorn.QuantizedScaleArray


def test_expressed_dtype_defaults_are_shared_per_overload(scale):
    st = gorn.IntegerType.SInt8()
    a = gorn.QuantizedType(scale, st)
    b = gorn.QuantizedType(scale, st)
    c = gorn.QuantizedType(scale, [0, 0], st)
    assert a.expressed_dtype.same_as(b.expressed_dtype)
    assert not a.expressed_dtype.same_as(c.expressed_dtype)


def test_normalized_quantized_type(scale):
    st = gorn.IntegerType.SInt8()
    nq = gorn.NormalizedQuantizedType([0.5], scale, st)
    assert isinstance(nq, gorn.QuantizedType) and not isinstance(nq, gorn.NormalizedType)
    assert nq.getNormratio().data == [0.5] and nq.scale.same_as(scale)
    assert docs(gorn.NormalizedQuantizedType.__init__)[2] == NQT_FROM_NORMALIZED_DOC


def test_normalized_quantized_from_normalized(scale):
    n = gorn.NormalizedType([2.0], gorn.IntegerType.SInt8(), gorn.FloatType.FP16())
    nq = gorn.NormalizedQuantizedType(nomalized=n, scale=scale)
    assert nq.storage_dtype.same_as(n.storage_dtype) and nq.expressed_dtype.same_as(n.expressed_dtype)
    assert nq.getNormratio().same_as(n.normratio)
    with pytest.raises(TypeError):
        gorn.NormalizedQuantizedType(normalized=n, scale=scale)


def test_normalized_quantized_converts_to_its_normalized_type(scale):
    # Given where a NormalizedType is taken, it stands for the normalized type it was
    # quantized from, never for an undefined handle.
    source = gorn.NormalizedQuantizedType([0.25], scale, gorn.IntegerType.SInt16())
    nq = gorn.NormalizedQuantizedType(source, scale)
    assert nq.defined() and nq.storage_dtype.isSInt16() and nq.getNormratio().data == [0.25]


@pytest.mark.parametrize("nomalized", [gorn.NormalizedType(), gorn.NormalizedQuantizedType()])
def test_undefined_normalized_type_is_refused(scale, nomalized):
    with pytest.raises((gorn.Error, TypeError)):
        gorn.NormalizedQuantizedType(nomalized, scale)


def test_downcasts(scale):
    q = gorn.QuantizedType(scale, gorn.IntegerType.SInt8())
    assert gorn.BaseQuantizedType(q).same_as(q)
    assert not gorn.NormalizedType(q).defined()
    assert type(q.clone()) is gorn.QuantizedType


@pytest.mark.parametrize(
    "make",
    [
        lambda s: gorn.QuantizedType(s, None),
        lambda s: gorn.QuantizedType(None, gorn.IntegerType.SInt8()),
        lambda s: gorn.CalibratedType([0.0], [1.0], "x", gorn.IntegerType.SInt8()),
        lambda s: gorn.NormalizedType([1.0], gorn.ScalarType.__new__(gorn.ScalarType)),
    ],
)
def test_bad_arguments(scale, make):
    with pytest.raises(TypeError):
        make(scale)


@pytest.mark.parametrize("prop", ["storage_dtype", "expressed_dtype"])
def test_properties_of_undefined_handle_raise(prop):
    with pytest.raises(gorn.Error, match="undefined handle"):
        getattr(gorn.QuantizedType(), prop)
    with pytest.raises(TypeError):
        getattr(gorn.QuantizedType.__new__(gorn.QuantizedType), prop)
