import gc
import sys

import numpy as np
import pytest

import _norvik_probe
from norvik import gorn, pask

from helpers import doc, docs

HOST = pask.HostDevice.MemRegion


def test_malloc_write_read_round_trip():
    chunk = HOST().malloc(16)
    assert type(chunk) is pask.MemChunk and chunk.byte_size == 16 and chunk.isOn(HOST())
    assert bytes(memoryview(bytearray(16))) == bytes(16)
    out = bytearray(16)
    chunk.read(out, 0, 16)
    assert out == bytes(16)  # new memory is zeroed
    chunk.write(0, b"0123456789abcdef", 16)
    chunk.read(out, 0, 16)
    assert out == b"0123456789abcdef"
    a = np.zeros(4, dtype=np.uint8)
    chunk.read(a, 4, 4)
    assert bytes(a) == b"4567"
    chunk.write(12, np.frombuffer(b"WXYZ", dtype=np.uint8), 4)
    chunk.read(out, 0, 16)
    assert out == b"0123456789abWXYZ"


def test_copy_between_chunks():
    a, b = HOST().malloc(8), HOST().malloc(8)
    a.write(0, b"abcdefgh", 8)
    b.copyFrom(2, a, 1, 4)
    out = bytearray(8)
    b.read(out, 0, 8)
    assert out == b"\0\0bcde\0\0"


@pytest.mark.parametrize("call", [
    lambda c: c.read(bytearray(32), 0, 17),
    lambda c: c.read(bytearray(32), 17, 0),
    lambda c: c.write(2**64 - 1, b"x", 1),
    lambda c: c.copyFrom(10, HOST().malloc(16), 0, 8),
    lambda c: c.copyFrom(0, HOST().malloc(4), 2, 4),
])
def test_offsets_and_sizes_are_checked_against_the_chunk(call):
    with pytest.raises(gorn.Error, match="lie outside the chunk of"):
        call(HOST().malloc(16))


def test_read_needs_a_writable_contiguous_buffer_of_enough_bytes():
    chunk = HOST().malloc(16)
    with pytest.raises(BufferError):
        chunk.read(b"x" * 16, 0, 16)
    with pytest.raises(gorn.Error, match=r"^Check failed: \(contiguous\) is false\nMemChunk.read: the buffer is not C-contiguous$"):
        chunk.read(np.zeros((4, 4), dtype=np.uint8)[:, ::2], 0, 8)
    assert _norvik_probe.last_check_code() == 11010
    with pytest.raises(gorn.Error, match=r"MemChunk.write: the buffer holds 4 bytes, 8 asked$"):
        chunk.write(0, b"1234", 8)
    assert _norvik_probe.last_check_code() == 11010
    with pytest.raises(gorn.Error, match="MemChunk.read: the buffer holds 2 bytes, 16 asked"):
        chunk.read(bytearray(2), 0, 16)


def test_chunk_docstrings():
    assert pask.MemChunk.__doc__ == "表示一块连续的内存块"
    assert doc(pask.MemChunk.read).split("\n")[1] == "\t\t\t\t读取指定偏移的数据."
    assert doc(pask.MemChunk.free) == "释放该MemChunk所占用的内存"
    assert pask.MemChunk.begin.__doc__ == "内存块开始的位置"
    assert pask.MemRegion.__doc__ == "\n\t表示内存区域的类\n\t内存区域表示一块受管理的内存空间，比如NPU的PLDDR或者PS上的UDMABuf区域\n\t"
    first = [d.split("\n")[1] for d in docs(pask.MemRegion.malloc)]
    assert first == ["\t\t\t\t申请分配指定大小的内存.", "\t\t\t\t申请分配指定位置开始的内存."]
    assert doc(pask.MemManager.getAllMemChunk) == '"获得当前已分配的所有MemChunk"'
    assert doc(pask.MemManager.getMemChunk).split("\n")[1] == '\t\t\t\t"获取指定的已分配内存"'


def test_properties_are_read_only_and_share_nodes():
    chunk = HOST().malloc(8)
    b1, b2 = chunk.begin, chunk.begin
    assert b1 is not b2 and b1.same_as(b2) and type(chunk.region) is pask.MemRegion
    for name in ("begin", "byte_size", "region"):
        with pytest.raises(AttributeError):
            setattr(chunk, name, None)


def test_isOn_takes_its_region_positionally():
    chunk = HOST().malloc(8)
    with pytest.raises(TypeError):
        chunk.isOn(region=HOST())
    assert not chunk.isOn(pask.MemRegion())


@pytest.mark.parametrize("call", [
    lambda: pask.MemChunk().byte_size,
    lambda: pask.MemChunk().begin,
    lambda: pask.MemChunk().read(bytearray(1), 0, 1),
    lambda: pask.MemRegion().malloc(8),
    lambda: pask.MemRegion().device(),
    lambda: pask.MemManager(pask.MemChunk()).getAllMemChunk(),
    lambda: pask.RegRegion().read(0),
    lambda: pask.MemChunk.Init().read(bytearray(1), 0, 1),
    lambda: HOST().malloc(pask.MemPtr(), 8),
])
def test_undefined_handles_raise_gorn_error(call):
    with pytest.raises(gorn.Error):
        call()


def test_alignment_and_size_limits():
    for alignment in (1, 64, 4096):
        assert int(HOST().malloc(10, True, alignment).begin.cptr(), 16) % alignment == 0
    with pytest.raises(gorn.Error, match="alignment 3 is not a power of two"):
        HOST().malloc(8, alignment=3)
    with pytest.raises(gorn.Error, match="exceed the host's"):
        HOST().malloc(2**62)
    with pytest.raises(gorn.Error, match="exceed the host's"):
        HOST().malloc(8, True, 2**62)
    assert HOST().malloc(0).byte_size == 0


def test_manager_lists_live_chunks():
    manager = HOST().memManager()
    assert type(manager) is pask.MemManager
    gc.collect()
    before = len(manager.getAllMemChunk())
    a, b = HOST().malloc(8), HOST().malloc(24)
    listed = manager.getAllMemChunk()
    assert len(listed) == before + 2 and listed[-2].same_as(a) and listed[-1].same_as(b)
    assert manager.getMemChunk(b.begin, 24).same_as(b)
    assert manager.getMemChunk(b.begin, 23) is None
    del a, b, listed
    gc.collect()
    assert len(manager.getAllMemChunk()) == before  # auto_free chunks go with their handles


def test_region_information():
    info = HOST().memManager().getMemRegionInfo()
    assert list(info) == sorted(info) == ["base", "chunks", "device", "kind", "name", "size", "used_bytes"]
    assert all(type(v) is gorn.ObjectRef for v in info.values())
    assert str(info["name"]) == "host" and str(info["device"]) == "host://" and str(info["kind"]) == "CPTR"
    used = gorn.IntImm(info["used_bytes"]).value
    chunk = HOST().malloc(100)
    info2 = HOST().memManager().getMemRegionInfo()
    assert gorn.IntImm(info2["used_bytes"]).value == used + 100 and info2 is not info
    info2.clear()
    assert len(HOST().memManager().getMemRegionInfo()) == 7
    del chunk


def test_chunk_without_auto_free_lives_until_freed(live):
    manager = HOST().memManager()
    before = live()
    chunk = HOST().malloc(32, False)
    start = chunk.begin
    del chunk
    gc.collect()
    kept = manager.getMemChunk(start, 32)
    assert kept is not None  # still allocated, found again through the manager
    kept.free()
    assert manager.getMemChunk(start, 32) is None
    del kept, start
    assert live() == before


def test_wrapped_buffer_deleter_runs_once(live):
    calls = []
    buf = bytearray(b"python memory")
    chunk = HOST().malloc(pask.MemPtr(buf), len(buf), lambda p: calls.append(p))
    out = bytearray(6)
    chunk.read(out, 0, 6)
    assert out == b"python"
    chunk.write(0, b"PYTHON", 6)
    assert buf == b"PYTHON memory"  # the chunk is the buffer's own memory
    chunk.free()
    chunk.free()
    del chunk
    gc.collect()
    assert len(calls) == 1 and type(calls[0]) is pask.MemPtr and calls[0].ptype() == pask.CPTR


@pytest.mark.parametrize("use", [
    lambda c: c.read(bytearray(1), 0, 1), lambda c: c.write(0, b"x", 1), lambda c: c.copyFrom(0, HOST().malloc(1), 0, 1),
])
def test_freed_chunk_refuses_access(use):
    chunk = HOST().malloc(4)
    chunk.free()
    with pytest.raises(gorn.Error, match="the chunk was freed"):
        use(chunk)


@pytest.mark.parametrize("auto_free", [True, False])
def test_deleter_runs_once_on_the_release_path(auto_free):
    calls = []
    buf = bytearray(8)
    chunk = HOST().malloc(pask.MemPtr(buf), 8, lambda p: calls.append(1), auto_free)
    if auto_free:
        del chunk
        gc.collect()
    else:
        chunk.free()
        del chunk
        gc.collect()
    assert calls == [1]


@pytest.mark.parametrize("deleter", [{}, {"deleter": None}])
def test_default_and_empty_deleters_free_quietly(deleter):
    HOST().malloc(pask.MemPtr(bytearray(8)), 8, **deleter).free()


def test_chunk_over_a_buffer_keeps_it_alive_and_refuses_read_only_memory():
    a = np.arange(8, dtype=np.uint8)
    chunk = HOST().malloc(pask.MemPtr(a), 8)
    del a
    gc.collect()
    out = bytearray(8)
    chunk.read(out, 0, 8)
    assert out == bytes(range(8))
    with pytest.raises(gorn.Error, match="the start is in read-only memory"):
        HOST().malloc(pask.MemPtr(b"immutable"), 4)
    ro = np.zeros(8)
    ro.flags.writeable = False
    with pytest.raises(gorn.Error, match="read-only"):
        HOST().malloc(pask.MemPtr(ro), 8)
    with pytest.raises(gorn.Error, match="16 bytes asked, but only 8 bytes of memory follow the start"):
        HOST().malloc(pask.MemPtr(bytearray(8)), 16)
    with pytest.raises(gorn.Error, match="not in host memory known to the host region"):
        HOST().malloc(pask.MemPtr(0x1000), 8)
    with pytest.raises(gorn.Error, match="only 0 bytes"):
        HOST().malloc(pask.MemPtr(np.zeros((4, 4))[:, ::2]), 8)  # not contiguous


def test_sub_chunk_of_another_chunk():
    whole = HOST().malloc(16)
    part = HOST().malloc(whole.begin + 8, 8)
    part.write(0, b"tailtail", 8)
    whole.free()
    out = bytearray(8)
    part.read(out, 0, 8)  # the memory stays while a chunk over it lives
    assert out == b"tailtail"
    with pytest.raises(gorn.Error, match="only 8 bytes"):
        HOST().malloc(part.begin, 9)


def test_raising_deleter_in_free_propagates_once():
    def fail(p):
        raise ValueError("deleter failed")

    chunk = HOST().malloc(pask.MemPtr(bytearray(4)), 4, fail)
    with pytest.raises(ValueError, match="deleter failed"):
        chunk.free()
    chunk.free()  # freed: the deleter is not called again


def test_raising_deleter_on_release_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value), u.object)))

    def fail(p):
        raise ValueError("deleter failed")

    chunk = HOST().malloc(pask.MemPtr(bytearray(4)), 4, fail)
    del chunk
    gc.collect()
    assert seen == [(ValueError, "deleter failed", "the deleter of a MemChunk")]


def test_clone_of_a_chunk_copies_its_bytes():
    chunk = HOST().malloc(4)
    chunk.write(0, b"abcd", 4)
    copy = chunk.clone()
    assert type(copy) is pask.MemChunk and not copy.begin.same_as(chunk.begin) and copy.isOn(HOST())
    chunk.write(0, b"zzzz", 4)
    out = bytearray(4)
    copy.read(out, 0, 4)
    assert out == b"abcd"
    assert pask.MemChunk.Init().clone().byte_size == 0
