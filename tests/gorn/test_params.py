import numpy as np
import pytest
from helpers import doc, docs

from norvik import gorn

BUFFER_INIT_DOC = (
    "\n\t\t\t\t构造函数, 从buffer构造\n\t\t\t\t:param b:\t\t\tpython buffer\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t"
    ":param layout:\t\t数据排布\n\t\t\t\t:param mtype:\t\t存储类型\n\t\t\t\t:param swap:\t\t是否开启惰性加载\n\t\t\t\t"
)
NAMED_INIT_DOC = (
    "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t"
    ":param mtype:\t\t存储类型\n\t\t\t\t:param swap:\t\t是否开启惰性加载\n\t\t\t\t"
)
TYPE_INIT_DOC = "\n\t\t\t\t构造函数(默认数据和名字为空)\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param swap:\t\t是否开启惰性加载\n\t\t\t\t"
NOT_DENSE = "The innermost dimension is not stored continuously in memory"


def tensor(element, shape, layout=None):
    return gorn.TensorType(element, shape, layout or gorn.Layout.Default(0))


@pytest.fixture
def a34():
    return np.arange(12, dtype=np.float32).reshape(3, 4)


def test_class():
    assert gorn.Params.__bases__ == (gorn.Value,)
    assert gorn.Params.__doc__ == "表示参数的类型" and gorn.Params.type_key == "norvik::gorn::ParamsNode"
    assert docs(gorn.Params.__init__) == ["默认构造函数", BUFFER_INIT_DOC, NAMED_INIT_DOC, TYPE_INIT_DOC, "将父类强制转换为子类（该类型）"]
    assert docs(gorn.Params.fill) == ["填充数据", "填充数据"]
    assert doc(gorn.Params.copyData) == "复制别的数据作为参数数据" and doc(gorn.Params.hasData) == "检查参数是否包含数据"


def test_from_numpy_and_back_without_copy(a34):
    p = gorn.Params(a34)
    t = p.tensorType()
    assert t.element_dtype.isFP32() and t.shape == [3, 4] and t.layout.isDefault() and t.layout.numAxis() == 0
    assert p.name == "" and not p.isSwap() and p.hasData() and p.v_id >= 0
    view = np.asarray(p)
    assert view.dtype == np.float32 and view.shape == (3, 4) and view.strides == (16, 4)
    assert view.flags.writeable and not view.flags.owndata
    np.testing.assert_array_equal(view, a34)
    m = memoryview(p)
    assert m.format == "f" and m.itemsize == 4 and m.shape == (3, 4) and m.strides == (16, 4) and not m.readonly
    # Every export points at the same bytes: the parameter's own block.
    again = np.asarray(p)
    assert again.__array_interface__["data"][0] == view.__array_interface__["data"][0]
    view[1, 2] = 42.0
    assert np.asarray(p)[1, 2] == 42.0
    a34[0, 0] = -1.0  # the source was copied once, at construction
    assert np.asarray(p)[0, 0] == 0.0


def test_buffer_constructor_defaults_and_keywords(a34):
    first, second = gorn.Params(a34), gorn.Params(a34)
    assert first.mtype.same_as(second.mtype)
    # The default layout is copied per parameter: editing one never changes another.
    first_layout, second_layout = first.tensorType().layout, second.tensorType().layout
    assert not first_layout.same_as(second_layout) and first_layout.toString() == second_layout.toString()
    first_layout.insertAxis(0, gorn.AxisName("N"))
    assert second_layout.toString() == gorn.Params(a34).tensorType().layout.toString() != first_layout.toString()
    assert not first.mtype.same_as(gorn.Params("w", tensor(gorn.FloatType.FP32(), [1])).mtype)
    m = gorn.OnChipMem(32)
    p = gorn.Params(b=a34, name="w", layout=gorn.Layout("NC"), mtype=m, swap=True)
    assert p.name == "w" and p.tensorType().layout.toString() == "NC" and p.mtype.same_as(m) and p.isSwap()


@pytest.mark.parametrize(
    "dtype, predicate, code",
    [
        (np.int8, "isSInt8", "b"),
        (np.uint8, "isUInt8", "B"),
        (np.int16, "isSInt16", "h"),
        (np.uint16, "isUInt16", "H"),
        (np.int32, "isSInt32", "i"),
        (np.uint32, "isUInt32", "I"),
        (np.int64, "isSInt64", "q"),
        (np.uint64, "isUInt64", "Q"),
        (np.float32, "isFP32", "f"),
        (np.float64, "isFP64", "d"),
    ],
)
def test_format_table(dtype, predicate, code):
    a = np.array([1, 2, 3], dtype=dtype)
    p = gorn.Params(a)
    assert getattr(p.tensorType().element_dtype, predicate)()
    assert memoryview(p).format == code
    np.testing.assert_array_equal(np.asarray(p), a)


def test_long_formats_from_other_exporters():
    import array

    assert memoryview(gorn.Params(array.array("l", [1, -2]))).format == "q"
    assert memoryview(gorn.Params(array.array("L", [1, 2]))).format == "Q"
    assert gorn.Params(bytes([1, 2, 3])).tensorType().element_dtype.isUInt8()


@pytest.mark.parametrize("a, code", [(np.array([True]), "?"), (np.zeros(3, dtype=">i4"), ">i"), (np.zeros(2, dtype=np.float16), "e")])
def test_unknown_formats(a, code):
    with pytest.raises(gorn.Error) as err:
        gorn.Params(a)
    assert str(err.value) == f"Unknown scalar format {code}"


@pytest.mark.parametrize("make", [lambda a: a.T, lambda a: a[:, ::2], lambda a: a[::2]])
def test_non_dense_buffers_are_refused(a34, make):
    with pytest.raises(gorn.Error) as err:
        gorn.Params(make(a34))
    assert str(err.value) == NOT_DENSE


def test_dense_slices_pass(a34):
    assert gorn.Params(a34[1:2]).tensorType().shape == [1, 4]


def test_zero_extent():
    p = gorn.Params(np.zeros((0, 3), dtype=np.float32))
    assert p.tensorType().shape == [0, 3] and p.hasData()
    m = memoryview(p)
    assert m.nbytes == 0 and m.shape == (0, 3)


def test_zero_dimensional_export():
    # A tensor type without dimensions exports a 0-dimensional view of one element.
    p = gorn.Params(np.float32(3.5))
    assert p.tensorType().shape == []
    m = memoryview(p)
    assert m.ndim == 0 and m.shape == () and m.strides == () and m.nbytes == 4
    v = np.asarray(p)
    assert v.shape == () and v == 3.5
    v[()] = 1.25
    assert np.asarray(p) == 1.25


def test_params_from_params_copies(a34):
    p = gorn.Params(a34, name="w")
    q = gorn.Params(p)
    assert not q.same_as(p) and q.name == "" and q.tensorType().shape == [3, 4] and not q.isSwap()
    np.asarray(q)[0, 0] = 100.0
    assert np.asarray(p)[0, 0] == 0.0


def test_constructors_without_data():
    tt = tensor(gorn.FloatType.FP32(), [4])
    assert not gorn.Params(tt).hasData() and not gorn.Params("w", tt).hasData()
    assert gorn.Params("w", tt).name == "w" and gorn.Params(tt, True).isSwap()
    assert not gorn.Params(tt).mtype.same_as(gorn.Params(tt).mtype)
    assert gorn.Params("a", tt).mtype.same_as(gorn.Params("b", tt).mtype)
    init = gorn.Params.Init()
    assert init.v_id == -1 and init.name == "" and not init.hasData() and not init.isSwap()
    assert not gorn.Params().defined()


def test_flags():
    p = gorn.Params(tensor(gorn.FloatType.FP32(), [4]))
    assert not p.isLazyLoaded() and not p.isAllowNoData()
    assert p.setLazy(True) is p and p.isLazyLoaded()
    assert p.setAllowNoData(allow_no_data=True) is p and p.isAllowNoData()

    class Mine(gorn.Params):
        pass

    mine = Mine(tensor(gorn.FloatType.FP32(), [1]))
    assert mine.setLazy(lazy=False) is mine


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: gorn.Params(tensor(gorn.FloatType.FP32(), [4])), "the parameter has no data"),
        (lambda: gorn.Params.Init(), "the parameter has no tensor type"),
        (lambda: gorn.Params(gorn.TensorType.Init(), False), "the tensor type has no element type"),
        (lambda: gorn.Params.__new__(gorn.Params), "the object was never constructed"),
    ],
)
def test_export_refusals(make, text):
    with pytest.raises(BufferError, match=text):
        memoryview(make())


def test_export_of_undefined_handle():
    with pytest.raises(gorn.Error, match="Params::export: undefined handle"):
        memoryview(gorn.Params())


def test_export_never_exceeds_the_block(a34):
    p = gorn.Params(a34)
    p.tensorType().setShape([4, 4])
    with pytest.raises(BufferError, match="describes 64 bytes, the data holds 48"):
        memoryview(p)


@pytest.mark.parametrize(
    "element, text",
    [
        (gorn.IntegerType.SInt(4), "Unsupported IntegerType, signed = true, bits = 4"),
        (gorn.FloatType.FP16(), "Unsupported FloatType, emax = 15, emin = -14, precision = 11, bits = 16"),
    ],
)
def test_export_of_types_without_code(element, text):
    p = gorn.Params(tensor(element, [2]))
    p.copyData(bytes(p.tensorType().bytes()))
    with pytest.raises(gorn.Error) as err:
        memoryview(p)
    assert str(err.value) == text


def test_export_of_quantized_and_bool_elements():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt8())
    p = gorn.Params(tensor(q, [4]))
    p.copyData(bytes([1, 2, 3, 255]))
    assert memoryview(p).format == "b"
    np.testing.assert_array_equal(np.asarray(p), [1, 2, 3, -1])
    b = gorn.Params(tensor(gorn.BoolType.Init(), [4]))
    b.copyData(b"")
    assert memoryview(b).format == ""


def test_python_subclass_inherits_the_export(a34):
    class Weights(gorn.Params):
        pass

    w = Weights(a34)
    np.testing.assert_array_equal(np.asarray(w), a34)


# ---- copy-in ---------------------------------------------------------------------------
@pytest.fixture
def four():
    return gorn.Params(np.zeros(4, dtype=np.float32))


def test_copy_in(four):
    assert four.copyData(np.array([1, 2, 3, 4], dtype=np.float32)) == 16
    np.testing.assert_array_equal(np.asarray(four), [1, 2, 3, 4])
    src = np.array([0.5, 2.0], dtype=np.float64)
    assert four.setData(src) is None
    assert np.asarray(four).tobytes() == src.tobytes()
    assert four.copyData(bytes(range(16))) == 16
    assert bytes(memoryview(four)) == bytes(range(16))


def test_copy_in_from_its_own_view(four):
    four.copyData(np.array([1, 2, 3, 4], dtype=np.float32))
    assert four.copyData(four) == 16
    np.testing.assert_array_equal(np.asarray(four), [1, 2, 3, 4])


def test_copy_in_updates_views_in_place(four):
    view = np.asarray(four)
    four.copyData(np.full(4, 7, dtype=np.float32))
    np.testing.assert_array_equal(view, [7, 7, 7, 7])


@pytest.mark.parametrize("method", ["setData", "copyData"])
def test_copy_in_refusals(four, method):
    with pytest.raises(gorn.Error) as err:
        getattr(four, method)(np.zeros(3, dtype=np.float32))
    assert str(err.value) == "Check failed: (buffer_bytes == data_bytes) is false\nParams need 16 bytes, but buffer has 12"
    with pytest.raises(gorn.Error) as err:
        getattr(four, method)(np.zeros((2, 4), dtype=np.float32)[:, ::2])
    assert str(err.value) == "Check failed: (is_buffer_continuous(b)) is false\n" + NOT_DENSE
    np.testing.assert_array_equal(np.asarray(four), [0, 0, 0, 0])
    with pytest.raises(TypeError):
        getattr(four, method)(3)


def test_copy_in_gives_data_to_params_without_data():
    p = gorn.Params(tensor(gorn.IntegerType.SInt16(), [2]))
    assert not p.hasData()
    p.copyData(np.array([5, -6], dtype=np.int16))
    assert p.hasData() and np.asarray(p).tolist() == [5, -6]


# ---- views keep their block -------------------------------------------------------------
def test_view_outlives_a_replaced_block():
    p = gorn.Params(np.arange(4, dtype=np.float32))
    before = np.asarray(p)
    p.fill(lambda i: 10.0 + i)
    np.testing.assert_array_equal(before, [0, 1, 2, 3])
    np.testing.assert_array_equal(np.asarray(p), [10, 11, 12, 13])
    p.tensorType().setShape([2])
    p.copyData(np.array([7, 8], dtype=np.float32))  # another size: a new block
    np.testing.assert_array_equal(before, [0, 1, 2, 3])
    del p
    np.testing.assert_array_equal(before, [0, 1, 2, 3])


# ---- fill ------------------------------------------------------------------------------
def test_fill_float():
    p = gorn.Params(tensor(gorn.FloatType.FP32(), [8]))
    seen = []

    def element(i):
        seen.append(i)
        return i * 0.1

    r = p.fill(element)
    assert seen == list(range(8))
    assert type(r) is gorn.Params and r is not p and r.same_as(p)
    np.testing.assert_array_equal(np.asarray(p), (np.arange(8) * 0.1).astype(np.float32))


@pytest.mark.parametrize("element, dtype", [(gorn.IntegerType.SInt32(), np.int32), (gorn.IntegerType.UInt32(), np.uint32)])
def test_fill_integers_as_integers(element, dtype):
    p = gorn.Params(tensor(element, [2, 3]))
    p.fill(lambda i: 3 * i)
    out = np.asarray(p)
    assert out.dtype == dtype and out.tolist() == [[0, 3, 6], [9, 12, 15]]
    with pytest.raises(RuntimeError):
        p.fill(lambda i: 1.5)  # a float is no integer element
    assert np.asarray(p).tolist() == [[0, 3, 6], [9, 12, 15]]


def test_fill_takes_any_number_for_floats():
    p = gorn.Params(tensor(gorn.FloatType.FP32(), [3]))
    p.fill(lambda i: [1, True, 2.5][i])
    assert np.asarray(p).tolist() == [1.0, 1.0, 2.5]


@pytest.mark.parametrize(
    "element, bits", [(gorn.FloatType.FP16(), 16), (gorn.IntegerType.SInt64(), 64), (gorn.BoolType.Init(), 0)]
)
def test_fill_needs_32_bit_storage(element, bits):
    p = gorn.Params(tensor(element, [2]))
    calls = []
    with pytest.raises(gorn.Error) as err:
        p.fill(lambda i: calls.append(i) or 0)
    assert str(err.value) == f"Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. {bits}"
    assert calls == [] and not p.hasData()


def test_fill_failure_keeps_the_old_block():
    p = gorn.Params(np.arange(4, dtype=np.float32))

    def element(i):
        if i == 2:
            raise KeyError("stop")
        return 9.0

    with pytest.raises(KeyError):
        p.fill(element)
    np.testing.assert_array_equal(np.asarray(p), [0, 1, 2, 3])


def test_fill_with_none():
    p = gorn.Params(tensor(gorn.FloatType.FP32(), [2]))
    with pytest.raises(RuntimeError, match="bad_function_call"):
        p.fill(None)
    empty = gorn.Params(tensor(gorn.FloatType.FP32(), [0]))
    assert empty.fill(None).same_as(empty) and empty.hasData()
    with pytest.raises(TypeError):
        p.fill(3)


def test_fill_swapped():
    p = gorn.Params(tensor(gorn.FloatType.FP32(), [5]), True)
    p.fill(lambda i: i + 0.5)
    view = np.asarray(p)
    assert view.tolist() == [0.5, 1.5, 2.5, 3.5, 4.5]
    p.fill(lambda i: -1.0)
    assert view.tolist() == [0.5, 1.5, 2.5, 3.5, 4.5] and np.asarray(p).tolist() == [-1.0] * 5


def test_fill_quantized_32_bit_storage():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt32())
    p = gorn.Params(tensor(q, [3]))
    p.fill(lambda i: -i)
    assert np.asarray(p).tolist() == [0, -1, -2]


def test_clone_owns_a_copy_of_the_data(a34):
    p = gorn.Params(a34)
    c = p.clone()
    assert type(c) is gorn.Params and not c.same_as(p)
    np.asarray(c)[0, 0] = 5.0
    assert np.asarray(p)[0, 0] == 0.0 and np.asarray(c)[0, 0] == 5.0


@pytest.mark.parametrize(
    "call",
    [lambda p: p.isSwap(), lambda p: p.hasData(), lambda p: p.setLazy(True), lambda p: p.fill(lambda i: 0.0),
     lambda p: p.copyData(b"")],
)
def test_undefined_and_never_constructed(call):
    with pytest.raises(gorn.Error, match="undefined handle"):
        call(gorn.Params())
    with pytest.raises(TypeError):
        call(gorn.Params.__new__(gorn.Params))
