import datetime
import io
import threading
import time

import numpy as np
import pytest

from norvik import gorn, pask

import _norvik_probe as probe

from helpers import doc, docs

NO_DATA = "Check failed: (this->hasData()) is false\nThe tensor has no chunk allocated!"


def ttype(element=None, shape=(4,)):
    return gorn.TensorType(element or gorn.FloatType.FP32(), list(shape), gorn.Layout())


def host_tensor(element=None, shape=(4,)):
    return pask.Tensor(ttype(element, shape)).mallocOn(pask.HostDevice.MemRegion())


def test_init_gives_a_tensor_without_data():
    t = pask.Tensor.Init()
    assert t.defined() and t.type_key == "norvik::pask::TensorNode" and not t.hasData() and t.isReady()
    assert t.offset() == 0 and not t.dtype().defined() and not t.chunk().defined() and t.data().isNull()
    for call in (lambda: t.waitForReady(0.0), lambda: t.fill(lambda i: i)):
        with pytest.raises(gorn.Error) as err:
            call()
        assert str(err.value) == NO_DATA and probe.last_check_code() == 11012


def test_constructor_forms():
    dtype = ttype()
    chunk = pask.HostDevice.MemRegion().malloc(16)
    t = pask.Tensor(dtype, chunk)
    assert t.hasData() and t.offset() == 0 and t.chunk().same_as(chunk) and t.dtype().same_as(dtype)
    assert pask.Tensor(dtype, chunk, 8).offset() == 8
    assert not pask.Tensor(dtype).hasData()
    checked = pask.Tensor(dtype, check_func=lambda d: True)  # the form without data
    assert not checked.hasData()
    assert [d.split("\n")[1].strip() for d in docs(pask.Tensor.__init__)[1:7]] == [
        "构造函数.", "构造函数，构造一个没有数据的Tensor.", "构造函数，构造一个没有数据的Tensor.", "构造函数，从gorn.Value构造.",
        "构造函数, 构造一个HostMemRegion上的Tensor, 从buffer推断数据类型并复制数据.",
        "构造函数, 使用指定的数据类型, 构造一个HostMemRegion上的Tensor, 复制指定buffer的数据.",
    ]


def test_from_value_and_params():
    value = gorn.Input([ttype(shape=(2, 2))])[0]
    t = pask.Tensor(value)
    assert not t.hasData() and t.dtype().same_as(value.dtype)
    params = gorn.Params(np.arange(4, dtype=np.float32))
    p = pask.Tensor(params)
    assert p.hasData() and p.isOn(pask.HostDevice.MemRegion())
    np.asarray(params)[0] = 9  # a copy: the tensor keeps its bytes
    assert np.asarray(p).tolist() == [0, 1, 2, 3]
    with pytest.raises(gorn.Error, match="the value has no tensor type"):
        pask.Tensor(gorn.Value.Init())


def test_setters_chain_on_new_objects():
    t = pask.Tensor.Init()
    chunk = pask.HostDevice.MemRegion().malloc(32)
    out = t.setDType(ttype()).setData(chunk, 16).setReady(False).setCheckFunc(lambda d: True)
    assert out is not t and out.same_as(t)
    assert t.offset() == 16 and not t.isReady() and t.chunk().same_as(chunk)
    assert t.mallocOn(pask.HostDevice.MemRegion()).same_as(t) and not t.chunk().same_as(chunk) and t.offset() == 0


def test_read_write_copy_are_checked():
    t = host_tensor()
    t.write(4, np.float32([7.5]).tobytes(), 4)
    out = bytearray(16)
    t.read(out, 0, 16)
    assert np.frombuffer(out, np.float32).tolist() == [0, 7.5, 0, 0]
    t.read(dest=out, src_offset=4, byte_size=4)
    with pytest.raises(TypeError):
        t.write(dest_offset=0, src=b"1234", byte_size=4)
    with pytest.raises(BufferError):
        t.read(b"\0" * 16, 0, 16)  # the destination must be writable
    with pytest.raises(gorn.Error, match="the buffer holds 3 bytes, 4 asked"):
        t.write(0, b"123", 4)
    with pytest.raises(gorn.Error, match="the buffer holds 2 bytes, 4 asked"):
        t.read(bytearray(2), 0, 4)
    with pytest.raises(gorn.Error, match="lie outside the tensor's 16 bytes"):
        t.write(14, b"1234", 4)
    other = host_tensor()
    other.copyFrom(0, t, 4, 4)
    assert np.asarray(other).tolist() == [7.5, 0, 0, 0]
    with pytest.raises(gorn.Error, match="lie outside"):
        other.copyFrom(0, t, 0, 17)


def test_to_and_regions(open_device):
    t = pask.Tensor(np.arange(4, dtype=np.float32))
    host = pask.HostDevice.MemRegion()
    assert t.to(host).same_as(t) and t.isOn(host) and t.memRegion().same_as(host)
    ddr = open_device("km510://sim2").getMemRegion("ddr")
    moved = t.to(ddr)
    assert moved.isOn(ddr) and not moved.same_as(t) and np.asarray(moved).tolist() == [0, 1, 2, 3]
    with pytest.raises(gorn.Error, match="the tensor has no data"):
        pask.Tensor(ttype()).memRegion()


def test_structural_comparison_ignores_offset():
    chunk = pask.HostDevice.MemRegion().malloc(32)
    dtype = ttype()
    assert probe.structural_equal(pask.Tensor(dtype, chunk, 0), pask.Tensor(dtype, chunk, 16))
    assert not probe.structural_equal(pask.Tensor(dtype, chunk), pask.Tensor(ttype(shape=(2,)), chunk))


@pytest.mark.parametrize("array, fmt, text", [
    (np.float32([1.5, -2]), "SFT", "1.5\n-2\n"),
    (np.int8([-3, 4]), "SFT", "-3\n4\n"),
    (np.uint64([2**64 - 1]), "SFT", "18446744073709551615\n"),
    (np.float64([0.1]), "", np.float64([0.1]).tobytes()),
    (np.int16([1, 2]), "SFB", np.int16([1, 2]).tobytes()),
])
def test_dump(array, fmt, text):
    buf = io.BytesIO()
    pask.Tensor(array).dump(buf, fmt)
    assert buf.getvalue() == (text.encode() if isinstance(text, str) else text)


@pytest.mark.parametrize("fmt, message", [
    ("HFB", "hardware arrangement"),
    ("SQB", "storage values of a quantized type; the element type is FP32"),
    ("sfb", "unknown format 'sfb'"),
    ("SFBX", "unknown format"),
])
def test_dump_refusals(fmt, message):
    with pytest.raises(gorn.Error, match=message):
        pask.Tensor(np.float32([1])).dump(io.BytesIO(), fmt)


def test_dump_of_quantized_storage():
    q = gorn.QuantizedType(gorn.QuantizedScaleArray([0.5]), gorn.IntegerType.SInt8())
    t = pask.Tensor(gorn.TensorType(q, [3], gorn.Layout()), pask.HostDevice.MemRegion().malloc(3))
    t.write(0, np.int8([-1, 0, 5]).tobytes(), 3)
    text, raw = io.BytesIO(), io.BytesIO()
    t.dump(text, "SQT")
    t.dump(raw, "SQB")
    assert text.getvalue() == b"-1\n0\n5\n" and raw.getvalue() == np.int8([-1, 0, 5]).tobytes()
    with pytest.raises(gorn.Error, match="dequantised values"):
        t.dump(io.BytesIO(), "SFT")


def test_fill_converts_by_element_type_at_the_own_offset():
    region = pask.HostDevice.MemRegion()
    chunk = region.malloc(32)
    ints = pask.Tensor(ttype(gorn.IntegerType.SInt32()), chunk, 16)
    assert ints.fill(lambda i: i * 3).same_as(ints)
    floats = pask.Tensor(ttype(), chunk, 0).fill(lambda i: i / 2)
    words = bytearray(32)
    chunk.read(words, 0, 32)
    assert np.frombuffer(words[:16], np.float32).tolist() == [0, 0.5, 1, 1.5]
    assert np.frombuffer(words[16:], np.int32).tolist() == [0, 3, 6, 9]  # never float bits
    assert docs(floats.fill) == ["\n\t\t\t\t填充数据\n\t\t\t\t:param f:\t\t\t根据元素下标计算元素值的函数\n\t\t\t\t"] * 2


@pytest.mark.parametrize("element, bits", [(gorn.IntegerType.SInt8(), 8), (gorn.FloatType.FP16(), 16)])
def test_fill_needs_32_bit_elements(element, bits):
    with pytest.raises(gorn.Error) as err:
        host_tensor(element).fill(lambda i: 0)
    assert str(err.value) == f"Check failed: (tbits == sbits) is false\nsizeof(T) not match element_dtype, 32 vs. {bits}"
    assert probe.last_check_code() == 11010


def test_fill_calls_and_failures():
    calls = []
    host_tensor(shape=(0,)).fill(calls.append)
    assert calls == []
    t = pask.Tensor(np.float32([1, 2, 3]))

    def failing(i):
        if i == 2:
            raise KeyError("stop")
        return 9.0
    with pytest.raises(KeyError):
        t.fill(failing)
    assert np.asarray(t).tolist() == [1, 2, 3]  # nothing written
    with pytest.raises(RuntimeError):
        t.fill(None)
    with pytest.raises(RuntimeError):  # a float for an integer element does not convert
        host_tensor(gorn.IntegerType.SInt32()).fill(lambda i: 0.5)
    with pytest.raises(gorn.Error, match="no data type"):
        pask.Tensor.Init().setData(pask.HostDevice.MemRegion().malloc(4)).fill(lambda i: 0)


def pending(check):
    return host_tensor().setReady(False).setCheckFunc(check)


def test_wait_for_ready_returns_at_once_when_ready():
    calls = []
    t = host_tensor().setCheckFunc(lambda d: calls.append(d) or False)
    assert t.waitForReady(datetime.timedelta(0)) and calls == []
    assert doc(t.waitForReady).startswith("\n\t\t\t\t等待Tensor的状态ready.")


def test_wait_for_ready_checks_at_least_once():
    calls = []
    t = pending(lambda d: calls.append(d) or True)
    assert t.waitForReady(datetime.timedelta(0)) and len(calls) == 1
    assert type(calls[0]) is pask.Device and calls[0].same_as(pask.HostDevice.Default())
    assert t.waitForReady(0.0) and len(calls) == 1  # ready since then
    never = []
    assert not pending(lambda d: never.append(1) or False).waitForReady(-5.0) and len(never) == 1
    with pytest.raises(TypeError):
        t.waitForReady(5)
    with pytest.raises(gorn.Error, match="no check function"):
        host_tensor().setReady(False).waitForReady(0.0)


def test_wait_for_ready_lets_other_threads_run():
    flag = threading.Event()
    threading.Timer(0.05, flag.set).start()
    start = time.monotonic()
    assert pending(lambda d: flag.is_set()).waitForReady(5.0, sleep=datetime.timedelta(milliseconds=1))
    assert time.monotonic() - start < 4
    flag.clear()
    threading.Timer(0.05, flag.set).start()
    assert pending(lambda d: flag.is_set()).waitForReady(5.0)  # a zero pause releases the lock too


def test_wait_for_ready_honours_timeout_sleep_and_huge_spans():
    calls = []
    start = time.monotonic()
    assert not pending(lambda d: calls.append(1) or False).waitForReady(0.05, datetime.timedelta(milliseconds=20))
    assert 0.05 <= time.monotonic() - start < 1 and 2 <= len(calls) <= 6
    count = []
    assert pending(lambda d: count.append(1) or len(count) == 3).waitForReady(datetime.timedelta.max)
    assert pending(lambda d: True).waitForReady(1e300)


def test_wait_uses_the_device_wait_time(open_device):
    dev = open_device("selo://sim4")
    dev.setWaitTime(60)
    t = pask.Tensor(ttype()).mallocOn(dev.defaultMemRegion()).setReady(False).setCheckFunc(lambda d: False)
    start = time.monotonic()
    assert not t.waitForReady(0.001)
    assert time.monotonic() - start >= 0.06


def test_undefined_and_untyped_tensors_are_refused():
    with pytest.raises(gorn.Error, match="Tensor::hasData: undefined handle"):
        pask.Tensor().hasData()
    with pytest.raises(gorn.Error, match="undefined handle"):
        pask.Tensor().dtype()
    with pytest.raises(gorn.Error, match="the tensor has no data type"):
        pask.Tensor.Init().mallocOn(pask.HostDevice.MemRegion())
