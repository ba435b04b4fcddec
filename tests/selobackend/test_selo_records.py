"""Module selobackend: entry, Segment and the segment records."""

import numpy as np
import pytest

from norvik import gorn, pask, selobackend as sb

from helpers import CLONE_DOC, activations, check_members, doc, docs

SEGMENTS = [("WEIGHT", 0, "权重层"), ("INSTR", 1, "指令层"), ("INPUT", 2, "输入层"), ("OUTPUT", 3, "输出层"),
            ("FTMP", 4, "中间层")]
B = "绑定到该后端的"

RECORDS = [
    ("ValueInfo", "和norvik::gorn::value对应, 保存SeloBackend的相关信息", [
        ("value", B + "value"),
        ("is_ocm", B + "is_ocm, 判断是否在ocm上"),
        ("is_host", B + "is_host, 判断是否在host上"),
        ("real_to", B + "real_to, 返回对应真实分配etm地址的valueInfo"),
        ("fake_from", B + "fake_from, 返回对应没有指令为了优化存储共用地址的value_info"),
        ("logic_addr", B + "logic_addr, 返回value在etm上的逻辑地址"),
        ("user_used", B + "user_used, 判断是否分配在用户申请的memchunk上"),
        ("phy_addr", B + "phy_addr, 返回value在etm上的实际物理地址"),
        ("byte_size", B + "byte_size, 返回value在etm上的字节大小"),
        ("segment", B + "segment, 返回value在etm属于网络的分段类型")]),
    ("HardOpInfo", "和norvik::gorn::hardop对应, 保存SeloBackend的相关信息", [
        ("weights_logic_addr", B + "weights_logic_addr, 返回hardop权重在etm上的逻辑地址"),
        ("weights_size", B + "weights_size, 返回hardop权重在etm上的字节大小"),
        ("instr_logic_addr", B + "instr_logic_addr, 返回hardop指令在etm上的逻辑地址"),
        ("instr_logic_size", B + "instr_logic_size, 返回hardop指令在etm上的字节大小"),
        ("user_used", B + "user_used, 判断是否分配在用户申请的memchunk上"),
        ("weight_phy_addr", B + "weight_phy_addr, 返回hardop权重在etm上的真实物理地址"),
        ("instr_phy_addr", B + "instr_phy_addr, 返回hardop指令在etm上的真实物理地址"),
        ("net_hardop", B + "net_hardop, 返回hardop对应的norvik::gorn::hardop"),
        ("instr_data", B + "instr_data, 返回hardop对应的修改后的指令数据"),
        ("merge_from", B + "merge_from, 返回hardop对应的合并前的算子op_id集合"),
        ("sync_idx", B + "sync_idx, 返回hardop对应的同步信号")]),
    ("LogicSegment", "网络内存分段的逻辑地址信息", [
        ("info_map", B + "info_map, 返回logic_segment对应的valueInfo map"),
        ("hardop_map", B + "hardop_map, 返回logic_segment对应的hardopInfo map"),
        ("logic_addr", B + "logic_addr, 返回logic_segment对应的逻辑地址"),
        ("byte_size", B + "byte_size, 返回logic_segment对应的字节大小"),
        ("segment_type", B + "segment_type, 返回logic_segment对应的网络分段属性")]),
    ("PhySegment", "网络内存分段的物理地址信息", [
        ("segment_type", B + "segment_type, 返回phy_segment对应的网络分段属性"),
        ("byte_size", B + "byte_size, 返回phy_segment对应的字节大小"),
        ("phy_addr", B + "phy_addr, 返回phy_segment真实物理地址"),
        ("memchunk", B + "memchunk, 返回phy_segment对应的etm上的memchunk"),
        ("info_map", B + "info_map, 返回phy_segment对应的valueInfo的map"),
        ("hardop_map", B + "hardop_map, 返回phy_segment对应的hardopInfo的map"),
        ("user_used", B + "user_used, 判断memchunk是否是用户申请的memchunk")]),
    ("ForwardInfo", "SeloBackend前向时所需的信息", [
        ("value_map", B + "value_map, 包含network_view中所有value_info的集合 <v_id, value_info>"),
        ("hardop_map", B + "hardop_map, 包含network_view中所有hardop_info的集合 <op_id, hardop_info>"),
        ("idx_map", B + "idx_map, 包含net_workview中所有hardop的同步信息集合 <op_id, sync_idx>")]),
]


@pytest.fixture
def deployed(open_device):
    """A Selo backend applied on a network of three activations, one with weights."""
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    net, ops = activations("Relu", "PReLU", "Neg", PReLU={"alpha": alpha})
    backend = pask.Backend.Create(sb.SeloBackend, net, open_device("selo://sim1"))
    backend.apply()
    return sb.SeloBackend(backend), ops


def test_module_entry_and_namespace():
    assert sb.__doc__ == "norvik selobackend python interface"
    names = {n for n in vars(sb) if not n.startswith("__")}
    assert names == {"Segment", "SeloBackend"} | {r[0] for r in RECORDS} | {n for n, _, _ in SEGMENTS}


def test_segment_is_strict_and_exported():
    assert sb.Segment.__doc__.startswith("表示网络内存分段的类型")
    assert [(n, int(m)) for n, m in sb.Segment.__members__.items()] == [(n, v) for n, v, _ in SEGMENTS]
    for name, value, text in SEGMENTS:
        member = getattr(sb.Segment, name)
        assert getattr(sb, name) is member and sb.Segment(value) == member and member.value == value
        assert member != value and f"{name} : {text}" in sb.Segment.__doc__
    stray = sb.Segment(9)
    assert int(stray) == 9 and stray not in sb.Segment.__members__.values()


@pytest.mark.parametrize("name, class_doc, props", RECORDS)
def test_record_class_members(name, class_doc, props):
    cls = getattr(sb, name)
    assert cls.__doc__ == class_doc and cls.__bases__ == (gorn.ObjectRef,)
    assert cls.type_key == f"norvik::pask::{name}Node"
    check_members(cls, props)
    assert doc(cls.clone) == CLONE_DOC and docs(cls.__init__) == ["将父类强制转换为子类（该类型）"]
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("user_offset", [None, 3])
@pytest.mark.parametrize("deploy", ["apply", "first forward"])
def test_deployed_instructions_are_those_in_device_memory(open_device, deploy, user_offset):
    """The records show each operator's instructions as the deployment wrote them, in the
    library's chunk or in a user's chunk at an unaligned offset."""
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    net, _ = activations("Relu", "PReLU", "Neg", PReLU={"alpha": alpha})
    device = open_device("selo://sim1")
    backend = pask.Backend.Create(sb.SeloBackend, net, device)
    b = sb.SeloBackend(backend)
    if user_offset is not None:
        user = device.malloc(4096)
        b.setUserSegment(user, sb.INSTR, user_offset)
    logical = {i: list(h.instr_data) for i, h in b.forward_info.hardop_map.items()}
    if deploy == "apply":
        backend.apply()
    else:
        pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(np.ones((2, 3), np.float32))])
    segment = b.phy_segment_map[sb.INSTR]
    assert segment.user_used == (user_offset is not None) and b.precheck()
    for i, h in b.forward_info.hardop_map.items():
        held = bytearray(8 * len(h.instr_data))
        segment.memchunk.read(held, h.instr_phy_addr - segment.memchunk.begin.addr(), len(held))
        assert list(np.frombuffer(bytes(held), np.uint64)) == h.instr_data and len(h.instr_data) == len(logical[i])
        # Operand words take physical tags; the others stay as planned.
        for word, plan_word in zip(h.instr_data, logical[i]):
            assert word == plan_word or (word >> 56, plan_word >> 56) in [(0xB2, 0xA2), (0xB3, 0xA3)]


def test_records_of_a_deployment(deployed):
    backend, ops = deployed
    info = backend.value_info
    hardops = backend.forward_info.hardop_map
    assert list(info) == sorted(info) and list(backend.forward_info.idx_map) == sorted(backend.forward_info.idx_map)
    v = info[ops[1][0].v_id]
    assert v.segment == sb.FTMP and v.segment is not v.segment and not v.user_used and v.is_ocm is False
    assert not sb.ValueInfo(next(iter(hardops.values()))).defined()
    with pytest.raises(gorn.Error, match=r"^ValueInfo::segment: undefined handle$"):
        sb.ValueInfo(next(iter(hardops.values()))).segment
    phy = backend.phy_segment_map[sb.FTMP]
    assert phy.memchunk.begin.addr() == phy.phy_addr and type(phy.memchunk) is pask.MemChunk
    for h in hardops.values():
        assert type(h.net_hardop) is gorn.HardOp and h.instr_data != list(np.asarray(h.net_hardop.instr[0]))
        assert all(type(w) is int and w >= 0 for w in h.instr_data) and len(h.instr_data) * 8 == h.instr_logic_size
        assert h.instr_data[-1] >> 56 == 0xAF and h.sync_idx == backend.forward_info.idx_map[h.net_hardop.op_id]
    # Records share nodes with the backend: one read before deployment sees its addresses.
    assert info[ops[-2][0].v_id].phy_addr == backend.phy_segment_map[sb.OUTPUT].phy_addr


def test_every_value_record_takes_its_place(deployed):
    """Each value's record gets the physical address of its place: at its logical offset in
    its segment's memory."""
    backend, _ = deployed
    logic, phy = backend.logic_segment_map, backend.phy_segment_map
    placed = [v for v in backend.value_info.values() if not v.is_ocm]
    assert {v.segment for v in placed} >= {sb.WEIGHT, sb.INPUT, sb.OUTPUT, sb.FTMP}
    for v in placed:
        assert v.phy_addr - phy[v.segment].phy_addr == v.logic_addr - logic[v.segment].logic_addr
