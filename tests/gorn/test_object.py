import os
import subprocess
import sys
import threading

import _norvik_probe
import pytest
from helpers import doc, signatures

from norvik import gorn

CLONE_DOC = "\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t"


def test_default_handle_is_undefined():
    ref = gorn.ObjectRef()
    assert not ref.defined() and not ref.unique() and ref.use_count() == 0
    assert ref == gorn.ObjectRef() and not (ref != gorn.ObjectRef())


def test_type_keys():
    assert gorn.ObjectRef.type_key == "Object"
    assert gorn.String.type_key == "Object"
    assert gorn.String("x").typeKey() == "Object"


@pytest.mark.parametrize("arg, text", [((), ""), (("héllo",), "héllo"), ((b"\xe4\xb8\xad",), "中"), ((bytearray(b"ab"),), "ab")])
def test_string_construction(arg, text):
    s = gorn.String(*arg)
    assert s.defined()
    assert str(s) == text and getattr(s, "toString ")() == text
    assert s.empty() == (text == "")


def test_string_has_one_constructor_for_str_bytes_and_bytearray():
    assert signatures(gorn.String.__init__) == [
        "__init__(self: norvik.gorn.String) -> None",
        "__init__(self: norvik.gorn.String, arg0: str) -> None",
    ]


def test_use_count_follows_native_copies():
    s = gorn.String("abc")
    assert s.unique() and s.use_count() == 1
    holder = _norvik_probe.Holder()
    holder.hold(s)  # a native copy of the handle
    holder.hold(s)
    assert s.use_count() == 3 and not s.unique()
    assert holder.get(0).same_as(s) and holder.get(0) == s
    holder.clear()
    assert s.use_count() == 1


def test_clone_depth_and_class():
    s = gorn.String("abc")
    shallow = s.clone()
    assert type(shallow) is gorn.ObjectRef and not shallow.same_as(s) and str(shallow) == "abc"
    assert str(s.clone(depth=3)) == "abc"
    assert doc(gorn.ObjectRef.clone) == CLONE_DOC


def test_type_is_compares_exact_type_key():
    s = gorn.String("x")
    assert s.type_is(gorn.String) and s.type_is(gorn.ObjectRef)

    class BytesKey:
        type_key = b"Object"

    class OtherKey:
        type_key = "norvik::gorn::Other"

    assert s.type_is(BytesKey) and not s.type_is(OtherKey)
    with pytest.raises(AttributeError):
        s.type_is(int)
    with pytest.raises(TypeError):
        s.type_is("Object")


def test_handles_are_unhashable_and_unordered():
    a, b = gorn.String("a"), gorn.String("b")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert getattr(a, "__lt__ ")(b) != getattr(b, "__lt__ ")(a)


def test_comparison_with_non_handle_raises_type_error():
    with pytest.raises(TypeError):
        gorn.ObjectRef() == 1  # noqa: B015


UNDEFINED_MEMBERS = [
    ("typeKey", "ObjectRef::typeKey: undefined handle"),
    ("__str__", "ObjectRef::toString: undefined handle"),
    ("clone", "ObjectRef::clone: undefined handle"),
]


@pytest.mark.parametrize("member, message", UNDEFINED_MEMBERS)
def test_undefined_handle_is_refused_with_gorn_error(member, message):
    with pytest.raises(gorn.Error) as info:
        getattr(gorn.ObjectRef(), member)()
    assert str(info.value) == message


NEVER_CONSTRUCTED_CALLS = [
    lambda r: r.defined(),
    lambda r: r.use_count(),
    lambda r: r.clone(),
    lambda r: str(r),
    lambda r: r.typeKey(),
    lambda r: r == gorn.ObjectRef(),
    lambda r: gorn.ObjectRef().same_as(r),
    lambda r: gorn.String(r),
    lambda r: _norvik_probe.Holder().hold(r),
    lambda r: r.type_is(gorn.String),
]


@pytest.mark.parametrize("call", NEVER_CONSTRUCTED_CALLS)
@pytest.mark.parametrize("cls", [gorn.ObjectRef, gorn.String])
def test_never_constructed_instance_gives_type_error(cls, call):
    with pytest.raises(TypeError):
        call(cls.__new__(cls))


def test_never_constructed_string_empty():
    with pytest.raises(TypeError):
        gorn.String.__new__(gorn.String).empty()


def test_nodes_are_freed_with_their_last_handle(live):
    start = live()
    s = gorn.String("x")
    holder = _norvik_probe.Holder()
    holder.hold(s)
    assert live() == start + 1
    del s  # the native copy keeps the node alive
    assert live() == start + 1 and str(holder.get(0)) == "x"
    holder.clear()  # the last handle deletes it, once
    assert live() == start


def test_nodes_made_and_freed_across_threads_are_counted(live):
    """Nodes made in threads that have ended, freed in another, count exactly."""
    start = live()
    kept = []

    def make(n):
        kept.extend(gorn.String(str(k)) for k in range(n))
        for k in range(n):
            gorn.String(str(k))  # made and freed in the thread

    threads = [threading.Thread(target=make, args=(n,)) for n in (5, 7, 11)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert live() == start + 23
    half = kept[::2]
    kept.clear()
    assert live() == start + len(half)
    worker = threading.Thread(target=half.clear)  # freed in a thread of its own
    worker.start()
    worker.join()
    assert live() == start


def test_nodes_handed_between_threads_in_bulk(live):
    """Operations built in threads and freed in others, more of them than a thread keeps
    for reuse, leave the count where it was and the nodes made afterwards intact."""
    tt = gorn.TensorType(gorn.FloatType.FP32(), [1, 8], gorn.Layout())
    start = live()
    built = [None] * 4

    def build(k):
        x = gorn.Input(tt)[0]
        built[k] = [gorn.Relu(x) for _ in range(6000)]

    def free(k):
        built[k] = None

    for stage in (build, free):
        threads = [threading.Thread(target=stage, args=(k,)) for k in range(4)][::-1]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert live() == start
    x = gorn.Input(tt)[0]
    ops = [gorn.Relu(x, float(k)) for k in range(9000)]
    assert [op.getAttr("alpha") for op in ops[::1000]] == [float(k) for k in range(0, 9000, 1000)]
    assert all(op.inputs[0].same_as(x) and op[0].tensorType().shape == [1, 8] for op in ops)


def test_freeing_nodes_takes_no_heap_memory():
    """Freeing runs inside operator delete, where an allocation that fails cannot be
    reported: handing whole lists on (more nodes than a thread keeps) allocates nothing. In
    a fresh process without the allocator's per-thread cache, which would hide small
    allocations from the count."""
    script = "import _norvik_probe; print(_norvik_probe.heap_taken_while_freeing(4096 * 64))"
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "0\n"


def test_docstrings():
    assert gorn.ObjectRef.__doc__ == "表示GORN中的对象引用，可以认为是一个侵入式地智能指针，GORN中的所有类型都派生自此类"
    assert doc(gorn.ObjectRef.use_count) == "获取引用计数"
    assert doc(gorn.String.empty) == "检查字符串是否为空"
