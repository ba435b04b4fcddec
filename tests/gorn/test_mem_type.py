import pytest
from helpers import doc, docs

from norvik import gorn

U64_MAX = 2**64 - 1
DEFAULT_INIT_DOC = "默认构造函数"
DOWNCAST_DOC = "将父类强制转换为子类（该类型）"
INIT_DOC = "创建一个初始化(非空)对象"

CONCRETE = [gorn.HostMem, gorn.OnChipMem, gorn.ExternalMem, gorn.ChunkMem]
ALL = [gorn.MemType] + CONCRETE


def test_registration_and_bases():
    assert gorn.MemType.__mro__[1] is gorn.ObjectRef
    for cls in CONCRETE:
        assert cls.__mro__[1] is gorn.MemType


@pytest.mark.parametrize(
    "cls, key, class_doc",
    [
        (gorn.MemType, "norvik::gorn::MemTypeNode", "表示存储类型的类型"),
        (gorn.HostMem, "norvik::gorn::HostMemNode", "表示Host存储类型"),
        (gorn.OnChipMem, "norvik::gorn::OnChipMemNode", "表示OCM存储类型"),
        (gorn.ExternalMem, "norvik::gorn::ExternalMemNode", None),
        (gorn.ChunkMem, "norvik::gorn::ChunkMemNode", None),
    ],
)
def test_type_key_and_class_doc(cls, key, class_doc):
    assert cls.type_key == key
    assert cls.__doc__ == class_doc


def test_init_only_on_concrete_classes():
    assert not hasattr(gorn.MemType, "Init")
    for cls in CONCRETE:
        assert doc(cls.Init) == INIT_DOC
        obj = cls.Init()
        assert type(obj) is cls and obj.defined() and obj.unique()
        assert obj.typeKey() == cls.type_key


@pytest.mark.parametrize("cls", ALL)
def test_default_handle_is_undefined(cls):
    assert not cls().defined()


@pytest.mark.parametrize(
    "cls, own",
    [
        (gorn.MemType, []),
        (gorn.HostMem, []),
        (gorn.OnChipMem, ["\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param addr:\tOCM上的地址\n\t\t\t\t"]),
        (gorn.ExternalMem, ["\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param addr:\tETM上的地址\n\t\t\t\t"]),
        (
            gorn.ChunkMem,
            ["\n\t\t\t\t构造函数，从地址构造\n\t\t\t\t:param chunk_id:\tChunk ID\n\t\t\t\t:param offset:\t\tChunk上的偏移\n\t\t\t\t"],
        ),
    ],
)
def test_constructor_overloads_in_order(cls, own):
    assert docs(cls.__init__) == [DEFAULT_INIT_DOC] + own + [DOWNCAST_DOC]


def test_init_factories_give_zero_fields():
    assert gorn.OnChipMem.Init().addr == 0
    assert gorn.ExternalMem.Init().addr == 0
    chunk = gorn.ChunkMem.Init()
    assert (chunk.chunk_id, chunk.offset) == (0, 0)
    assert gorn.HostMem.Init().defined()


@pytest.mark.parametrize("cls", [gorn.OnChipMem, gorn.ExternalMem])
def test_address_classes(cls):
    assert cls(4096).addr == 4096
    assert cls(addr=7).addr == 7
    assert cls(U64_MAX).addr == U64_MAX


@pytest.mark.parametrize("cls", [gorn.OnChipMem, gorn.ExternalMem])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.0, None, "1"])
def test_address_out_of_range_or_wrong_type(cls, bad):
    with pytest.raises(TypeError):
        cls(bad)
    with pytest.raises(TypeError):
        cls.Init().setAddr(bad)


def test_chunk_mem_arguments():
    c = gorn.ChunkMem(offset=2, chunk_id=1)
    assert (c.chunk_id, c.offset) == (1, 2)
    assert (gorn.ChunkMem(U64_MAX, 0).chunk_id) == U64_MAX
    with pytest.raises(TypeError):
        gorn.ChunkMem(1)
    with pytest.raises(TypeError):
        gorn.ChunkMem(1, -2)


@pytest.mark.parametrize("cls", [gorn.OnChipMem, gorn.ExternalMem])
def test_set_addr_chains_and_mutates_in_place(cls):
    m = cls(16)
    alias = gorn.MemType(m)
    n = m.setAddr(32)
    assert n is m and m.addr == 32
    assert cls(alias).addr == 32  # every handle of the node sees the change
    assert m.setAddr(addr=48).addr == 48


def test_chunk_set_addr_chains():
    c = gorn.ChunkMem(1, 2)
    assert c.setAddr(offset=9, chunk_id=8) is c
    assert (c.chunk_id, c.offset) == (8, 9)


def test_set_addr_docstrings():
    assert doc(gorn.OnChipMem.setAddr) == "\n\t\t\t\t设置地址\n\t\t\t\t:param addr:\tOCM上的地址\n\t\t\t\t"
    assert doc(gorn.ExternalMem.setAddr) == "\n\t\t\t\t设置地址\n\t\t\t\t:param addr:\tETM上的地址\n\t\t\t\t"
    assert (
        doc(gorn.ChunkMem.setAddr)
        == "\n\t\t\t\t设置地址\n\t\t\t\t:param chunk_id:\tChunk ID\n\t\t\t\t:param offset:\t\tChunk上的偏移\n\t\t\t\t"
    )
    assert gorn.OnChipMem.addr.__doc__ == "OCM上的地址"
    assert gorn.ExternalMem.addr.__doc__ == "ETM上的地址"
    assert gorn.ChunkMem.chunk_id.__doc__ == "Chunk ID"
    assert gorn.ChunkMem.offset.__doc__ == "Chunk上的偏移"


def test_set_addr_on_python_subclass_returns_receiver():
    class MyOcm(gorn.OnChipMem):
        pass

    m = MyOcm(1)
    assert m.setAddr(2) is m


def test_downcast():
    ocm = gorn.OnChipMem(8)
    base = gorn.MemType(ocm)
    assert type(base) is gorn.MemType and base.same_as(ocm)
    assert gorn.MemType.type_key == "norvik::gorn::MemTypeNode"
    assert base.typeKey() == "norvik::gorn::OnChipMemNode"
    assert gorn.OnChipMem(base).addr == 8
    assert not gorn.OnChipMem(gorn.HostMem.Init()).defined()
    assert not gorn.ChunkMem(gorn.ObjectRef()).defined()


def test_clone_is_a_new_node_of_the_class():
    m = gorn.OnChipMem(5)
    c = m.clone()
    assert type(c) is gorn.OnChipMem and not c.same_as(m) and c.addr == 5
    c.setAddr(6)
    assert m.addr == 5


@pytest.mark.parametrize(
    "read, where",
    [
        (lambda: gorn.OnChipMem().addr, "OnChipMem::addr"),
        (lambda: gorn.ExternalMem().addr, "ExternalMem::addr"),
        (lambda: gorn.ChunkMem().chunk_id, "ChunkMem::chunk_id"),
        (lambda: gorn.ChunkMem().offset, "ChunkMem::offset"),
        (lambda: gorn.OnChipMem().setAddr(1), "OnChipMem::setAddr"),
        (lambda: gorn.ExternalMem().setAddr(1), "ExternalMem::setAddr"),
        (lambda: gorn.ChunkMem().setAddr(1, 2), "ChunkMem::setAddr"),
    ],
)
def test_undefined_handle_raises_error(read, where):
    with pytest.raises(gorn.Error) as err:
        read()
    assert str(err.value) == f"{where}: undefined handle"


@pytest.mark.parametrize(
    "call",
    [
        lambda o: o.addr,
        lambda o: o.setAddr(1),
    ],
)
def test_never_constructed_receiver_is_type_error(call):
    raw = gorn.OnChipMem.__new__(gorn.OnChipMem)
    with pytest.raises(TypeError):
        call(raw)
