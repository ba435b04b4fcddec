"""Module km510backend: entry, enumerations and the segment records."""

import _norvik_probe as probe
import numpy as np
import pytest

from norvik import gorn, km510backend as km, pask

from helpers import CLONE_DOC, activations, check_members, doc, docs


SEGMENT_TYPES = [("WEIGHT", 0, "权重分段"), ("INSTR", 1, "指令分段"), ("FTMP", 2, "中间层分段"),
                 ("INPUT", 3, "输入分段"), ("OUTPUT", 4, "输出分段")]
OCM_OPTS = [("NONE", 0, "无"), ("OPTION1", 1, "方案一,全局评分法"), ("OPTION2", 2, "方案二,局部最优动态规划法"),
            ("OPTION3", 3, "方案三,顺序按评分踢出法"), ("BEST_SCORE", -1, "选取三个方案中评分最优的一个")]

# class, docstring, properties with their docstrings in registration order
RECORDS = [
    ("ValueInfo", "和norvik::gorn::value对应, 包含KM510Backend中一些补充信息", [
        ("value", "获得对应的norvik::gorn::value指针"),
        ("real", "若为true，表示对应的value在etm/ocm上真实分配了地址；若为false表示，其地址与fake_from的value地址共用"),
        ("is_ocm", "若为true，表示对应的value数据存放在ocm上"),
        ("is_host", "若为true，表示对应的value数据存放在host端"),
        ("real_to", "real若为true, 可能包含与其共用etm为false的value"),
        ("fake_from", "real若为false，必定存在预期共用etm地址且为true的value"),
        ("logic_addr", "value在etm/ocm分配的逻辑字节地址"),
        ("phy_addr", "value在etm/ocm分配的真实物理字节地址"),
        ("byte_size", "value占据的字节大小"),
        ("segment", "value对应的分段类型")]),
    ("HardOpInfo", "和norvik::gorn::hardop对应, 包含KM510Backend中一些补充信息", [
        ("weights_logic_addr", "对应HardOp的权重在etm上分配的逻辑字节地址"),
        ("weights_size", "对应HardOp的权重在etm上的字节大小"),
        ("instr_logic_addr", "对应HardOp的指令在etm上分配的逻辑字节地址"),
        ("instr_size", "对应HardOp的指令在etm上分配的逻辑字节大小"),
        ("weight_phy_addr", "对应HardOp的权重在etm上的真实物理字节地址"),
        ("instr_phy_addr", "对应HardOp的指令在etm上的真实物理字节地址"),
        ("net_hardop", "对应norvik::gorn::HardOp类的指针"),
        ("sync_idx", "对应HardOp的同步信息: <network_view_idx，layer_count>"),
        ("merge_from", "如果在算子连贯执行模式下，表示合并前的hardop op_id集合")]),
    ("LogicSegment", "在KM510Backend初始化时生成，表示对应network_view的各分段的逻辑地址相关数据", [
        ("info_map", "逻辑分段包含的valueInfo信息: <v_id, valueInfo>"),
        ("hardop_map", "逻辑分段包含的hardOp信息: <op_id, hardopInfo>"),
        ("logic_addr", "逻辑分段在etm的逻辑字节地址"),
        ("byte_size", "逻辑分段在etm的字节大小"),
        ("segment_type", "逻辑分段的分段类型")]),
    ("MemChunkInfo", "物理内存类，表示物理分段中分配的内存相关数据", [
        ("memChunk", "在etm/ocm上申请的memchunk"),
        ("user_used", "若为true，表示对应的memchunk是用户申请的"),
        ("staged_chunk", "用于输入/输出内存复用时无法直接复用同一块memchunk的情况")]),
    ("PhySegment", "在KM510Backend在apply部署后生成，表示对应network_view的各分段的真实物理地址相关数据", [
        ("segment_type", "物理分段的分段类型"),
        ("byte_size", "物理分段在etm上的字节大小"),
        ("phy_addr", "物理分段在etm上的真实物理字节地址"),
        ("info_map", "物理分段包含的valueInfo信息: <v_id, valueInfo>"),
        ("hardop_map", "物理分段包含的hardOp信息: <op_id, hardopInfo>"),
        ("multi_chunk", "输入、输出分段根据value在etm上申请的多段memchunk: <v_id, MemChunkInfo>"),
        ("single_chunk", "权重、指令、中间层段在etm/ocm上申请的一段memchunk")]),
    ("ForwardInfo", "KM510Backend前向所需要的信息", [
        ("value_map", "network_view包含的所有valueInfo的集合: <v_id, ValueInfo>"),
        ("hardop_map", "network_view包含的所有hardopInfo的集合: <op_id, HardOpInfo>"),
        ("idx_map", "network_view中所有op的同步信息集合: <op_id, <sync_idx,layer_count>>"),
        ("memchunk_map", "network_view中所有value对应的物理内存集合")]),
]


@pytest.fixture
def deployed(open_device):
    """A KM510 backend applied on a network of four activations, one with weights."""
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    net, ops = activations("Relu", "PReLU", "Tanh", "Neg", PReLU={"alpha": alpha})
    backend = pask.Backend.Create(km.KM510Backend, net, open_device("km510://sim1"))
    backend.apply()
    return km.KM510Backend(backend), ops


def test_module_entry_and_namespace():
    assert km.__doc__ == "norvik km510backend python interface"
    names = {n for n in vars(km) if not n.startswith("__")}
    members = {name for name, _, _ in SEGMENT_TYPES + OCM_OPTS}
    assert names == {"SegmentType", "OcmOpt", "KM510Backend"} | {r[0] for r in RECORDS} | members


@pytest.mark.parametrize("enum, doc_text, members", [
    ("SegmentType", "网络分段属性的枚举类", SEGMENT_TYPES), ("OcmOpt", "OCM优化方案", OCM_OPTS)])
def test_enumerations_are_strict_and_exported(enum, doc_text, members):
    cls = getattr(km, enum)
    assert cls.__doc__.startswith(doc_text)
    assert [(n, int(m)) for n, m in cls.__members__.items()] == [(n, v) for n, v, _ in members]
    for name, value, text in members:
        member = getattr(cls, name)
        assert getattr(km, name) is member and cls(value) == member and member.__index__() == value
        assert member != value and f"{name} : {text}" in cls.__doc__
    with pytest.raises(TypeError):
        cls.WEIGHT + 1 if enum == "SegmentType" else cls.NONE + 1


@pytest.mark.parametrize("name, class_doc, props", RECORDS)
def test_record_class_members(name, class_doc, props):
    cls = getattr(km, name)
    assert cls.__doc__ == class_doc and cls.__bases__ == (gorn.ObjectRef,)
    assert cls.type_key == f"norvik::pask::km510::{name}Node"
    check_members(cls, props)
    assert doc(cls.clone) == CLONE_DOC and docs(cls.__init__) == ["将父类强制转换为子类（该类型）"]
    assert not hasattr(cls, "Init")
    with pytest.raises(TypeError):
        cls()


def test_downcasts_and_undefined_records(deployed):
    backend, _ = deployed
    hardop = next(iter(backend.forward_info.hardop_map.values()))
    wrong = km.ValueInfo(hardop)
    assert not wrong.defined() and km.HardOpInfo(hardop).same_as(hardop)
    with pytest.raises(gorn.Error, match=r"^ValueInfo::value: undefined handle$"):
        wrong.value
    with pytest.raises(TypeError):
        km.ValueInfo(None)
    clone = hardop.clone()
    assert type(clone) is km.HardOpInfo and not clone.same_as(hardop) and clone.sync_idx == hardop.sync_idx
    with pytest.raises(AttributeError):
        hardop.sync_idx = (1, 1)


def test_records_are_copied_out_on_each_read(deployed):
    backend, ops = deployed
    fi = backend.forward_info
    first, second = fi.value_map, fi.value_map
    assert first is not second and first.keys() == second.keys()
    del first[next(iter(first))]
    assert fi.value_map.keys() == second.keys()
    info = second[ops[1][0].v_id]
    assert info.segment == km.SegmentType.FTMP and info.segment is not info.segment
    assert km.SegmentType.WEIGHT in backend.logic_segment_map
    with pytest.raises(KeyError):
        backend.logic_segment_map[0]
    value = info.value
    assert type(value) is gorn.Value and value.same_as(ops[1][0])
    assert type(info.fake_from) is gorn.Value and not info.fake_from.defined() and info.real_to == []
    assert all(type(k) is int and type(v) is tuple and len(v) == 2 for k, v in fi.idx_map.items())
    assert fi.memchunk_map[value.v_id].memChunk.same_as(backend.phy_segment_map[km.FTMP].single_chunk.memChunk)


def test_hard_op_records_hold_real_hard_ops(deployed):
    backend, ops = deployed
    backend_ops = [op.op_id for op in ops[1:-1]]
    (hardop,) = backend.forward_info.hardop_map.values()  # merged: the chain runs as one
    h = hardop.net_hardop
    assert type(h) is gorn.HardOp and h.origin_ops_id == backend_ops
    assert hardop.merge_from == backend_ops and hardop.sync_idx == (0, 1)
    words = np.asarray(h.instr[0])
    assert words.dtype == np.uint64 and words.nbytes == hardop.instr_size and words[-1] >> np.uint64(56) == 0xAF
    (alpha,) = h.params
    assert alpha.same_as(ops[2].alpha) and hardop.weights_size == alpha.storageBytes()
    # The hard op reads copies of the network's values: the network keeps its uses.
    assert [v.v_id for v in h.inputs] == [ops[0][0].v_id] and ops[0][0].getUsesNum() == 1
    assert [v.v_id for v in h.outputs] == [ops[-2][0].v_id]
    assert backend.forward_info.idx_map == {op_id: (0, 1) for op_id in backend_ops}


def test_records_read_before_deployment_are_completed_by_it(open_device):
    net, ops = activations("Relu", "Tanh", "Neg", "Abs")
    backend = pask.Backend.Create(km.KM510Backend, net, open_device("km510://sim1"))
    b = km.KM510Backend(backend)
    v_id = ops[1][0].v_id
    info = b.value_info[v_id]
    (merged,) = b.forward_info.hardop_map.values()
    h = merged.net_hardop
    assert info.phy_addr == 0 and merged.instr_phy_addr == 0 and not b.is_applied
    # A merged operator nests one HardOp per operator it was merged from.
    ids = [op.op_id for op in ops[1:-1]]
    subs = probe.sub_hard_ops(h)
    assert merged.merge_from == ids and [s.origin_ops_id for s in subs] == [[i] for i in ids]
    assert [s.device_info["instr_bytes"] for s in subs] == [8 * 5] * 4 and h.origin_ops_id == ids  # 4 words, end
    b.disableMergeHardOp()  # a new plan: the record read before keeps its operator
    assert merged.net_hardop.same_as(h) and len(b.forward_info.hardop_map) == 4
    info = b.value_info[v_id]
    backend.apply()
    assert b.is_applied and info.phy_addr != 0 and info.phy_addr == b.value_info[v_id].phy_addr
    assert b.forward_info.memchunk_map[v_id].memChunk.same_as(b.phy_segment_map[km.FTMP].single_chunk.memChunk)
    assert all(i.instr_phy_addr != 0 and i.net_hardop.same_as(i.net_hardop) for i in b.forward_info.hardop_map.values())
