import array
import gc
import weakref

import numpy as np
import pytest

from norvik import gorn, pask

from helpers import doc, docs


def test_ptr_type_enumeration():
    T = pask.PtrType
    assert [T.CPTR.value, int(T.ADDR), int(T.BOTH)] == [0, 1, 2]
    assert T(1) == T.ADDR and not (T.CPTR == 0)
    assert pask.CPTR is T.CPTR and pask.ADDR is T.ADDR and pask.BOTH is T.BOTH
    with pytest.raises(TypeError):
        T.CPTR < T.ADDR
    assert T.__doc__.startswith("表示指针类型的枚举")
    for line in ("CPTR : C指针", "ADDR : 物理地址", "BOTH : 既包含C指针，又包含物理地址"):
        assert line in T.__doc__


@pytest.mark.parametrize(
    "args, kwargs, kind",
    [
        ((0x1000,), {}, pask.ADDR),
        ((bytearray(16),), {}, pask.CPTR),
        ((bytearray(16), 0x1000), {}, pask.BOTH),
        ((), {"cptr": bytes(2), "addr": 4096}, pask.BOTH),
        ((np.zeros(4),), {}, pask.CPTR),
        ((array.array("i", [1, 2]),), {}, pask.CPTR),
        ((memoryview(b"ab"),), {}, pask.CPTR),
    ],
)
def test_constructor_chosen_by_argument_types(args, kwargs, kind):
    p = pask.MemPtr(*args, **kwargs)
    assert p.ptype() == kind and type(p.ptype()) is pask.PtrType


@pytest.mark.parametrize("bad", [(-1,), (2**64,), (0.5,), ("x",), (bytearray(1), -1), (bytearray(1), 2**64)])
def test_constructor_refuses_values_outside_u64(bad):
    with pytest.raises(TypeError):
        pask.MemPtr(*bad)


def test_constructor_docstrings():
    assert docs(pask.MemPtr.__init__)[:4] == [
        "默认构造函数",
        "\n\t\t\t\t构造函数，构造一个PtrType::BOTH类型的MemPtr.\n\t\t\t\t:param cptr:\tC指针的值\n\t\t\t\t:param addr:\t物理地址的值\n\t\t\t\t",
        "\n\t\t\t\t构造函数，构造一个PtrType::CPTR类型的MemPtr.\n\t\t\t\t:param cptr:\tC指针的值\n\t\t\t\t",
        "\n\t\t\t\t构造函数，构造一个PtrType::ADDR类型的MemPtr.\n\t\t\t\t:param addr:\t物理地址的值\n\t\t\t\t",
    ]
    assert doc(pask.MemPtr.ptype) == "获取该MemPtr的类型"
    assert doc(pask.MemPtr.addr).split("\n")[1] == "\t\t\t\t\"获取该MemPtr的物理地址, 如果MemPtr为PtrType::CPTR类型时，抛出异常\""
    assert doc(pask.MemPtr.cptr).split("\n")[1].endswith("获取该MemPtr的C指针, 如果MemPtr为PtrType::ADDR类型时，抛出异常.")


def test_null_and_init_pointers():
    assert not pask.MemPtr().defined()
    assert pask.MemPtr.Init().defined() and pask.MemPtr.Init().isNull()
    null = pask.MemPtr.NullPtr()
    assert null.isNull() and null.cptr() is None
    assert not pask.MemPtr(bytearray(1)).isNull()


def test_cptr_is_the_address_in_hex_and_never_reads_the_memory():
    a = np.full(8, 0xFF, dtype=np.uint8)  # no zero byte anywhere
    p = pask.MemPtr(a)
    assert p.cptr() == hex(a.ctypes.data)
    with pytest.raises(gorn.Error, match=r"^MemPtr::cptr: the pointer is a physical address only \(ADDR\)$"):
        pask.MemPtr(5).cptr()
    with pytest.raises(gorn.Error, match=r"^MemPtr::addr: the pointer is a C pointer only \(CPTR\)$"):
        p.addr()
    assert pask.MemPtr(a, 0x80).addr() == 0x80


def test_arithmetic_moves_every_address():
    buf = bytearray(64)
    p = pask.MemPtr(buf, 0x1000)
    q = p + 16
    assert type(q) is pask.MemPtr and q.ptype() == pask.BOTH and q.addr() == 0x1010
    assert int(q.cptr(), 16) == int(p.cptr(), 16) + 16
    assert (16 + p).addr() == 0x1010 and (q - 16).addr() == 0x1000
    assert q - p == 16 and p - q == -16 and type(q - p) is int
    assert p < q and p <= p and q > p and q >= q and not (q < p)
    r = p
    r += 8
    assert r is not p and p.addr() == 0x1000 and r.addr() == 0x1008


@pytest.mark.parametrize("op", [
    lambda p: p + 1.5, lambda p: p + (-1), lambda p: p + 2**64, lambda p: p - 1.5,
    lambda p: p < None, lambda p: p < 5, lambda p: p >= "x", lambda p: p - None,
])
def test_operators_refuse_other_operands(op):
    with pytest.raises(TypeError):
        op(pask.MemPtr(0x10))


def test_arithmetic_and_comparison_refusals():
    with pytest.raises(gorn.Error, match="leaves the address space"):
        pask.MemPtr(0x10) - 0x11
    with pytest.raises(gorn.Error, match="leaves the address space"):
        pask.MemPtr(2**64 - 1) + 1
    with pytest.raises(gorn.Error, match="a CPTR pointer and a ADDR pointer share no kind of address"):
        pask.MemPtr(bytearray(1)) - pask.MemPtr(5)
    with pytest.raises(gorn.Error, match="does not fit a signed 64-bit integer"):
        pask.MemPtr(2**64 - 1) - pask.MemPtr(0)
    with pytest.raises(gorn.Error, match="undefined handle"):
        pask.MemPtr() + 1


def test_equality_is_handle_identity_not_address():
    p = pask.MemPtr(0x1000)
    assert p == pask.MemPtr(p) and p != p.clone() and p.clone().addr() == p.addr()


def test_pointer_keeps_its_buffer_exported_and_alive():
    buf = bytearray(b"abc")
    p = pask.MemPtr(buf)
    with pytest.raises(BufferError):
        buf.extend(b"d")  # the memory cannot move while the pointer lives
    del p
    gc.collect()
    buf.extend(b"d")
    a = np.arange(4)
    alive = weakref.ref(a)
    p = pask.MemPtr(a)
    del a
    gc.collect()
    assert alive() is not None
    del p
    gc.collect()
    assert alive() is None
