import numpy as np
import pytest

from norvik import gorn, pask

import _norvik_probe as probe

NOT_CONTIGUOUS = "The innermost dimension is not stored continuously in memory."


def short(need, have):
    return f"Check failed: (buffer_bytes >= data_bytes) is false\nParams need {need} bytes, but buffer has only {have}."


def refused(call, message, code):
    with pytest.raises(gorn.Error) as err:
        call()
    assert str(err.value) == message and probe.last_check_code() == code


def test_array_round_trips_without_a_copy():
    a = np.arange(12, dtype=np.float32).reshape(3, 4)
    t = pask.Tensor(a)
    assert t.dtype().shape == [3, 4] and t.dtype().element_dtype.isFP32() and t.isOn(pask.HostDevice.MemRegion())
    view = np.asarray(t)
    assert view.tolist() == a.tolist() and view.flags.writeable and view.flags.c_contiguous
    assert view.ctypes.data == int(t.data().cptr(), 16)
    view[2, 3] = -1
    assert np.asarray(t)[2, 3] == -1 and a[2, 3] == 11  # the array was copied once, the view is not
    m = memoryview(pask.Tensor(np.zeros((2, 3), np.float32)))
    assert (m.format, m.itemsize, m.shape, m.strides, m.readonly) == ("f", 4, (2, 3), (12, 4), False)


@pytest.mark.parametrize("dtype, check, fmt", [
    (np.int8, "isSInt8", "b"), (np.uint8, "isUInt8", "B"), (np.int16, "isSInt16", "h"), (np.uint16, "isUInt16", "H"),
    (np.int32, "isSInt32", "i"), (np.uint32, "isUInt32", "I"), (np.int64, "isSInt64", "q"),
    (np.uint64, "isUInt64", "Q"), (np.float32, "isFP32", "f"), (np.float64, "isFP64", "d"),
])
def test_formats_both_ways(dtype, check, fmt):
    t = pask.Tensor(np.arange(3, dtype=dtype))
    assert getattr(t.dtype().element_dtype, check)()
    assert memoryview(t).format == fmt and np.asarray(t).tolist() == [0, 1, 2]


@pytest.mark.parametrize("array, fmt", [(np.array([True]), "?"), (np.float32([1]).astype(">f4"), ">f")])
def test_unknown_formats(array, fmt):
    refused(lambda: pask.Tensor(array), f"Unknown scalar format {fmt}.", 11003)


@pytest.mark.parametrize("make", [
    lambda a: np.asfortranarray(a), lambda a: a.T, lambda a: a[::2],
], ids=["fortran", "transposed", "every-second-row"])
def test_non_contiguous_buffers(make):
    a = make(np.arange(24, dtype=np.float32).reshape(4, 6))
    dtype = gorn.TensorType(gorn.FloatType.FP32(), [2], gorn.Layout())
    for call in (lambda: pask.Tensor(a), lambda: pask.Tensor(a, dtype), lambda: pask.Tensor(dtype).mallocOn(
            pask.HostDevice.MemRegion()).copyData(a)):
        refused(call, NOT_CONTIGUOUS, 11010)


def test_given_type_and_copy_data_count_bytes():
    dtype = gorn.TensorType(gorn.IntegerType.SInt32(), [2], gorn.Layout())
    t = pask.Tensor(np.int32([5, 6, 7]), dtype)
    assert np.asarray(t).tolist() == [5, 6]
    refused(lambda: pask.Tensor(np.int32([5]), dtype), short(8, 4), 11010)
    t.copyData(np.int32([1, 2]))
    assert np.asarray(t).tolist() == [1, 2]
    refused(lambda: t.copyData(b"1234567"), short(8, 7), 11010)
    t.copyData(bytearray(range(12)))  # a longer buffer gives its first bytes
    assert bytes(memoryview(t)) == bytes(range(8))


def test_tensor_from_tensor_is_a_host_copy_with_the_default_layout():
    layout = gorn.Layout("NC")
    src = pask.Tensor(np.float32([[1, 2]]), layout)
    assert src.dtype().layout.same_as(layout)
    copy = pask.Tensor(src)
    assert not copy.same_as(src) and not copy.dtype().layout.same_as(layout)
    assert np.asarray(copy).tolist() == [[1, 2]]


def test_quantized_storage_type_is_offered():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt8())
    t = pask.Tensor(gorn.TensorType(q, [4], gorn.Layout())).mallocOn(pask.HostDevice.MemRegion())
    m = memoryview(t)
    assert (m.format, m.itemsize, m.shape) == ("b", 1, (4,))
    assert memoryview(pask.Tensor(t)).format == "b"


@pytest.mark.parametrize("element, message", [
    (gorn.FloatType.FP16(), "Unsupported FloatType, emax = 15, emin = -14, precision = 11, bits = 16."),
    (gorn.IntegerType(True, 4), "Unsupported IntegerType, signed = true, bits = 4."),
])
def test_unsupported_element_types(element, message):
    t = pask.Tensor(gorn.TensorType(element, [2], gorn.Layout())).mallocOn(pask.HostDevice.MemRegion())
    refused(lambda: memoryview(t), message, 11003)


def test_addr_memory_has_no_view(open_device):
    ocm = open_device("km510://sim5").getMemRegion("ocm")
    t = pask.Tensor(gorn.TensorType(gorn.FloatType.FP32(), [2], gorn.Layout())).mallocOn(ocm)
    refused(lambda: memoryview(t), "Check failed: (self.data().ptype() != PtrType::ADDR) is false\n"
            "The Tensor's memchunk is of ADDR type, can't be converted to buffer!", 11010)


def test_views_of_tensors_without_data_or_type_fail_cleanly():
    with pytest.raises(gorn.Error, match="no chunk allocated"):
        memoryview(pask.Tensor(gorn.TensorType(gorn.FloatType.FP32(), [2], gorn.Layout())))
    with pytest.raises(gorn.Error, match="no data type"):
        memoryview(pask.Tensor.Init())
    with pytest.raises(gorn.Error, match="undefined handle"):
        memoryview(pask.Tensor())
    with pytest.raises(BufferError, match="never constructed"):
        memoryview(pask.Tensor.__new__(pask.Tensor))


def test_empty_and_zero_dimensional_tensors():
    empty = pask.Tensor(np.zeros((2, 0), np.float32))
    assert empty.dtype().shape == [2, 0] and np.asarray(empty).shape == (2, 0)
    scalar = pask.Tensor(np.float32(2.5))
    m = memoryview(scalar)
    assert m.ndim == 0 and m.shape == () and m.nbytes == 4 and np.asarray(scalar) == 2.5


def test_a_live_view_keeps_its_chunk():
    t = pask.Tensor(np.float32([1, 2]))
    view = np.asarray(t)
    with pytest.raises(gorn.Error, match=r"MemChunk::free: 1 buffer view\(s\) of the chunk are alive"):
        t.chunk().free()
    del view
    t.chunk().free()
    with pytest.raises(gorn.Error, match="freed"):
        memoryview(t)


def test_a_view_outlives_closing_its_device(open_device):
    dev = open_device("selo://sim6")
    t = pask.Tensor(np.float32([1, 2])).to(dev.defaultMemRegion())
    view = np.asarray(t)
    pask.Device.Close(dev)
    assert view.tolist() == [1, 2]  # the memory stays until the view goes
