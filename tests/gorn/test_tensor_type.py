import pytest
from helpers import doc, docs

from norvik import gorn

INIT4_DOC = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param element_type:\t元素类型\n\t\t\t\t:param shape:\t\t\t张量的形状\n\t\t\t\t"
    ":param layout:\t\t\t张量的排布\n\t\t\t\t:param merged_distrs:\t维度的分布\n\t\t\t\t"
)
INIT3_DOC = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param element_type:\t元素类型\n\t\t\t\t:param shape:\t\t\t张量的形状\n\t\t\t\t"
    ":param layout:\t\t\t张量的排布\n\t\t\t\t"
)


@pytest.fixture
def blocked():
    """A 1x16x8x8 tensor in the blocked layout NCHW4c: C = 4 groups of 4 channels."""
    return gorn.TensorType(gorn.FloatType.FP32(), [1, 4, 8, 8, 4], gorn.Layout("NCHW4c"))


def test_class_and_docstrings():
    assert gorn.TensorType.__bases__ == (gorn.DataType,)
    assert gorn.TensorType.__doc__ == "表示张量数据类型"
    assert gorn.TensorType.type_key == "norvik::gorn::TensorTypeNode"
    assert docs(gorn.TensorType.__init__) == ["默认构造函数", INIT4_DOC, INIT3_DOC, "将父类强制转换为子类（该类型）"]
    assert doc(gorn.TensorType.dimSize) == "获取维度大小."
    assert doc(gorn.TensorType.setShape) == "设置形状"
    assert gorn.TensorType.shape.__doc__ == "张量的形状"
    assert gorn.TensorType.element_dtype.__doc__ == "张量元素的数据类型"


def test_construction_and_properties():
    t = gorn.TensorType(gorn.FloatType.FP32(), (2, 3), gorn.Layout("NC"))
    assert t.defined()
    assert type(t.element_dtype) is gorn.ScalarType and t.element_dtype.isFP32()
    assert t.shape == [2, 3] and t.layout.toString() == "NC" and t.merged_distrs == []
    assert t.numElements() == 6 and t.bits() == 192 and t.bytes() == 24
    four = gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout("NC"), [])
    assert gorn.ObjectRef.__str__(four) == gorn.ObjectRef.__str__(t)


def test_default_and_init():
    assert not gorn.TensorType().defined()
    t = gorn.TensorType.Init()
    assert t.shape == [] and t.merged_distrs == []
    assert type(t.element_dtype) is gorn.ScalarType and not t.element_dtype.defined()
    assert not t.layout.defined()


@pytest.mark.parametrize("prop", ["element_dtype", "shape", "layout", "merged_distrs"])
def test_properties_of_undefined_handle_raise(prop):
    with pytest.raises(gorn.Error, match=f"TensorType::{prop}: undefined handle"):
        getattr(gorn.TensorType(), prop)


@pytest.mark.parametrize(
    "args",
    [
        (None, [1], gorn.Layout("N")),
        (gorn.FloatType.FP32(), "ab", gorn.Layout("N")),
        (gorn.FloatType.FP32(), [1], None),
        (gorn.FloatType.FP32(), [1], gorn.Layout("N"), [None]),
        (gorn.FloatType.FP32(), [2**63], gorn.Layout("N")),
    ],
)
def test_bad_constructor_arguments(args):
    with pytest.raises(TypeError):
        gorn.TensorType(*args)


def test_dimensions(blocked):
    assert blocked.dimSize() == 5 and blocked.dimSize(combine=True) == 4
    assert [blocked.getDim(i) for i in range(5)] == [1, 4, 8, 8, 4]
    assert blocked.getDim(-1) == 4 and blocked.getDim(index=1, combine=True) == 16
    assert blocked.getDimByAxis("C") == 4 and blocked.getDimByAxis("C", True) == 16
    assert blocked.getDimByAxis(b"H") == 8
    assert blocked.getChannel() == 16 and blocked.isLayouted()
    assert not blocked.hasNegativeDim()


@pytest.mark.parametrize("index", [5, -6])
def test_get_dim_out_of_range(blocked, index):
    with pytest.raises(gorn.Error, match="out of bounds"):
        blocked.getDim(index)


@pytest.mark.parametrize("c, exc", [("*", gorn.Error), ("Z", gorn.Error), ("NC", ValueError), ("", ValueError), (7, TypeError)])
def test_get_dim_by_axis_refusals(blocked, c, exc):
    with pytest.raises(exc):
        blocked.getDimByAxis(c)


@pytest.mark.parametrize("c, shown", [("Z", "Z"), ("é", "\\xe9"), (b"\xff", "\\xff"), ("\x00", "\\x00")])
@pytest.mark.parametrize("name, call", [("getDimByAxis", lambda t, c: t.getDimByAxis(c)), ("setDimByAxis", lambda t, c: t.setDimByAxis(c, 2))])
def test_missing_axis_is_a_library_error_for_any_byte(blocked, c, shown, name, call):
    # A byte that is no printable ASCII character still gives gorn.Error with a readable message.
    with pytest.raises(gorn.Error) as info:
        call(blocked, c)
    assert str(info.value).endswith(f"TensorType::{name}: the layout has no axis '{shown}'")


def test_axis_lookup_needs_one_axis_per_dimension():
    t = gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout("NHWC"))
    with pytest.raises(gorn.Error, match="the layout has 4 axes but the shape has 2 dimensions"):
        t.getDimByAxis("N")


def test_chained_setters_return_receiver(blocked):
    assert blocked.setDimByAxis("H", 16) is blocked
    assert blocked.shape == [1, 4, 16, 8, 4]
    assert blocked.setLayout(gorn.Layout("NCHWc")) is blocked
    assert blocked.setElementDtype(gorn.IntegerType.SInt8()) is blocked
    assert blocked.element_dtype.isSInt8()


def test_list_setters_return_new_objects_sharing_the_node(blocked):
    r = blocked.setShape([2, 3])
    assert r is not blocked and r.same_as(blocked) and blocked.shape == [2, 3]
    with pytest.raises(TypeError):
        blocked.setShape(shape=[2, 3])
    r = blocked.setMergedDistrs([gorn.MergedAxisDistr([0], 2)])
    assert r is not blocked and r.same_as(blocked) and len(blocked.merged_distrs) == 1


def test_returned_lists_are_copies(blocked):
    shape = blocked.shape
    shape.append(9)
    assert blocked.shape == [1, 4, 8, 8, 4]


def test_merged_distributions(blocked):
    assert blocked.getMergedDistr([1, 4]) is None
    d = blocked.createAddMergedDistr([1, 4])
    assert type(d) is gorn.MergedAxisDistr and d.totalNum() == 16 and d.totalValidNum() == 16
    found = blocked.getMergedDistr([1, 4])
    assert found.same_as(d)
    r = blocked.mutateMergedDistr([1, 4], 14, 16, False)
    assert r is not blocked and r.same_as(blocked)
    assert d.totalValidNum() == 14 and d.unvalidSections() == [(14, 16)]
    with pytest.raises(gorn.Error, match="exists already"):
        blocked.createAddMergedDistr([1, 4])
    with pytest.raises(gorn.Error, match="no distribution"):
        blocked.mutateMergedDistr([0], 0, 1, True)
    assert [x.same_as(d) for x in blocked.merged_distrs] == [True]


def test_negative_dimension():
    t = gorn.TensorType(gorn.FloatType.FP32(), [-1, 3], gorn.Layout("NC"))
    assert t.hasNegativeDim()
    with pytest.raises(gorn.Error, match="dimension -1 is negative"):
        t.numElements()


def test_channel_needs_a_channel_axis():
    assert gorn.TensorType(gorn.FloatType.FP32(), [2, 5], gorn.Layout("NC")).getChannel() == 5
    assert not gorn.TensorType(gorn.FloatType.FP32(), [2, 5], gorn.Layout("NC")).isLayouted()
    with pytest.raises(gorn.Error, match="no channel axis"):
        gorn.TensorType(gorn.FloatType.FP32(), [2, 5], gorn.Layout("NH")).getChannel()


def test_storage_type_is_the_element_storage_type():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt8())
    t = gorn.TensorType(q, [4], gorn.Layout("C"))
    assert t.getStorageType().isSInt8()
    assert t.bits() == 32


def test_downcast_and_clone():
    t = gorn.TensorType(gorn.FloatType.FP32(), [2], gorn.Layout("C"))
    assert gorn.TensorType(gorn.DataType(t)).same_as(t)
    assert not gorn.ScalarType(t).defined()
    c = t.clone()
    assert type(c) is gorn.TensorType and not c.same_as(t) and c.shape == [2]


def test_never_constructed_receiver_is_refused():
    raw = gorn.TensorType.__new__(gorn.TensorType)
    for call in (lambda: raw.dimSize(), lambda: raw.shape, lambda: raw.setShape([1]), lambda: raw.getChannel()):
        with pytest.raises(TypeError):
            call()
