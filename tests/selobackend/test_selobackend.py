"""SeloBackend: the node the module builds, options, user segments, deployment and runs."""

import numpy as np
import pytest

from norvik import gorn, pask, selobackend as sb

import _norvik_probe as probe

from helpers import Ref, activations, check_members, docs

X = np.array([[-1.0, 0.5, 2.0], [-3.0, 0.0, 4.0]], np.float32)
B = "绑定到该后端的"
METHOD_DOCS = {
    "speedMode": "\n\t\t\t\t合并HardOp\n\t\t\t\t",
    "compressFtmp": "\n\t\t\t\t开启中间层压缩\n\t\t\t\t",
    "log": "\n\t\t\t\t输出逻辑地址和物理地址log\n\t\t\t\t",
    "getDeploySize": "\n\t\t\t\t初始化指定的算子.\n\t\t\t\t:return:\t\t\t部署的字节大小\n\t\t\t\t",
    "precheck": "\n\t\t\t\t预检功能\n\t\t\t\t:return:\t\t\t预检的结果\n\t\t\t\t",
    "setUserSegment": "\n\t\t\t\t用户配置网络数据段存放的memchunk\n\t\t\t\t\n"
                      "                :param  memchunk:\t\t用户申请的memchunk\n"
                      "                :param  segment_type\t网络数据段的type\n"
                      "                :param  offset          memchunk的偏移，数据会放到memchunk的首地址+偏移的位置\n\t\t\t\t",
}
PROPERTY_DOCS = [
    ("value_info", B + "value_info, 包含net_workview中所有ValueInfo <v_id, ValueInfo>"),
    ("forward_info", B + "forward_info, 包含net_workview中前向所需要的信息forward_info"),
    ("logic_segment_map", B + "logic_segment_map, 包含网络内存的逻辑分段 <segement_type, LogicSegment>"),
    ("phy_segment_map", B + "phy_segment_map, 包含网络内存的真实物理地址分段 <segement_type, PhySegment>"),
    ("value_list", B + "value_list, 包含network_view 真实分配物理地址的value_info"),
    ("is_compressftmp_", B + "is_compressftmp_, 判断是否开启中间层压缩"),
    ("is_applied_", B + "is_applied_, 判断是否完成部署"),
    ("selobackend_id", B + "selobackend_id, 返回当前SeloBackend id"),
]


@pytest.fixture
def selo(open_device):
    return open_device("selo://sim2")


def create(net, device):
    backend = pask.Backend.Create(sb.SeloBackend, net, device)
    return backend, sb.SeloBackend(backend)


def host_output(net):
    return np.asarray(pask.Session.Create([Ref], net, [pask.HostDevice.Default()]).forward([pask.Tensor(X)])[0])


def test_class_members_and_docstrings():
    cls = sb.SeloBackend
    assert cls.__doc__ == "表示后端的类型" and cls.type_key == "norvik::pask::SeloBackendNode"
    check_members(cls, PROPERTY_DOCS, METHOD_DOCS, leading=["Init"])
    assert docs(cls.__init__) == ["默认构造函数", "将父类强制转换为子类（该类型）"] and docs(cls.Init) == [""]


def test_init_builds_the_empty_node():
    a, b = sb.SeloBackend.Init(), sb.SeloBackend.Init()
    assert not a.same_as(b) and not a.forward_info.same_as(b.forward_info)
    assert a.forward_info.same_as(a.forward_info) and a.forward_info is not a.forward_info
    assert (a.value_info, a.logic_segment_map, a.phy_segment_map, a.value_list) == ({}, {}, {}, [])
    assert (a.is_compressftmp_, a.is_applied_, a.selobackend_id) == (False, False, 0)
    fi = a.forward_info
    assert (fi.value_map, fi.hardop_map, fi.idx_map) == ({}, {}, {})
    assert a.getDeploySize() == 0 and a.precheck() is False
    assert pask.Backend(a).same_as(a) and pask.Backend(a).type_key == "norvik::pask::BackendNode"
    assert not sb.SeloBackend(fi).defined() and not sb.SeloBackend().defined()
    with pytest.raises(gorn.Error, match="undefined handle"):
        sb.SeloBackend().value_info


def test_init_node_is_the_one_the_runtime_binds(selo):
    net, ops = activations("Neg", "Relu")
    node = sb.SeloBackend.Init()
    backend = pask.Backend(node)
    backend.init(net, selo)
    assert node.selobackend_id > 0 and list(node.value_info) == sorted(v.v_id for v in
                                                                       [ops[0][0], ops[1][0], ops[2][0]])
    assert [v.v_id for v in node.value_list] == list(node.value_info)
    s = pask.Session.CreateWithBackends(net, [backend])
    assert np.array_equal(np.asarray(s.forward([pask.Tensor(X)])[0]), host_output(net))
    assert node.is_applied_ and node.precheck()


def test_speed_mode_and_compression_change_the_plan(selo):
    net, ops = activations("Relu", "Tanh", "Neg", "Abs")
    backend, b = create(net, selo)
    ftmp = [op[0].v_id for op in ops[1:-2]]
    before = b.logic_segment_map[sb.FTMP].byte_size
    assert len({b.value_info[v].logic_addr for v in ftmp}) == len(ftmp) and len(b.forward_info.hardop_map) == 4
    b.compressFtmp()
    assert b.is_compressftmp_ and b.logic_segment_map[sb.FTMP].byte_size < before
    assert len({b.value_info[v].logic_addr for v in ftmp}) == 2
    b.speedMode()
    (merged,) = b.forward_info.hardop_map.values()
    assert merged.merge_from == [op.op_id for op in ops[1:-1]]
    assert b.forward_info.idx_map == {op.op_id: (0, 1) for op in ops[1:-1]}
    layers = pask.SeloDevice(selo).layerCount()
    assert np.array_equal(np.asarray(pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(X)])[0]),
                          host_output(net))
    assert pask.SeloDevice(selo).layerCount() == layers + 1 and b.getDeploySize() == sum(
        p.byte_size for p in b.phy_segment_map.values())
    for name, call in [("speedMode", b.speedMode), ("compressFtmp", b.compressFtmp),
                       ("setUserSegment", lambda: b.setUserSegment(selo.malloc(4096), sb.FTMP))]:
        with pytest.raises(gorn.Error, match=rf"^SeloBackend::{name}: the backend is already deployed"):
            call()


def test_set_user_segment_places_or_refuses(selo, open_device):
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    net, ops = activations("PReLU", "Neg", PReLU={"alpha": alpha})
    backend, b = create(net, selo)
    need = b.logic_segment_map[sb.FTMP].byte_size
    chunk = selo.malloc(4096)
    with pytest.raises(gorn.Error, match=rf"^SeloBackend::setUserSegment: {need} bytes at offset {4097 - need} "
                                         r"do not fit in the memchunk of 4096 bytes$"):
        b.setUserSegment(chunk, sb.Segment.FTMP, 4097 - need)
    for bad in (open_device("selo://sim3").malloc(4096), pask.MemChunk()):
        with pytest.raises(gorn.Error, match="not memory of device|undefined"):
            b.setUserSegment(bad, sb.Segment.FTMP)
    with pytest.raises(gorn.Error, match=rf"^SeloBackend::setUserSegment: {need} bytes at offset {2**64 - 1} do not fit"):
        b.setUserSegment(chunk, sb.Segment.FTMP, 2**64 - 1)
    with pytest.raises(gorn.Error, match="9 is not a Segment"):
        b.setUserSegment(chunk, sb.Segment(9))
    b.setUserSegment(chunk, sb.Segment.FTMP, 4096 - need)
    b.setUserSegment(chunk, segment_type=sb.Segment.WEIGHT)
    backend.apply()
    ftmp = b.phy_segment_map[sb.FTMP]
    assert ftmp.user_used and ftmp.memchunk.same_as(chunk) and ftmp.phy_addr == chunk.begin.addr() + 4096 - need
    assert b.phy_segment_map[sb.WEIGHT].phy_addr == chunk.begin.addr() and b.precheck()
    assert b.value_info[ops[1][0].v_id].user_used and not b.value_info[ops[0][0].v_id].user_used
    assert all(h.user_used for h in b.forward_info.hardop_map.values() if h.weights_size)
    assert np.array_equal(np.asarray(pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(X)])[0]),
                          host_output(net))


def test_sessions_on_the_device_and_refusals(selo, open_device):
    net, ops = activations("Relu", "Tanh")
    s = pask.Session.Create([sb.SeloBackend], net, [selo])
    assert np.array_equal(np.asarray(s.forward([pask.Tensor(X)])[0]), host_output(net))
    assert sb.SeloBackend(s.backends[0]).is_applied_
    with pytest.raises(gorn.Error, match=r"^SeloBackend::init: device km510://sim2 is not a Selo device$"):
        create(net, open_device("km510://sim2"))
    net.insertOp(2, probe.unknown_op(ops[1][0]))
    with pytest.raises(gorn.Error, match=r"norvik_probe::UnknownOpNode: no kernel for this operator$"):
        create(net, selo)


@pytest.mark.parametrize("args", [
    (0,), (sb.Segment.WEIGHT, -1), (sb.Segment.WEIGHT, 1.0), (None,), (sb.Segment.WEIGHT, 2**64)])
def test_set_user_segment_argument_types(args):
    with pytest.raises(TypeError):
        sb.SeloBackend.Init().setUserSegment(pask.MemChunk.Init(), *args)
    with pytest.raises(TypeError):
        sb.SeloBackend.Init().setUserSegment(None, sb.Segment.WEIGHT)


def test_uninitialised_backend_refuses_user_segments_and_logs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    b = sb.SeloBackend.Init()
    b.speedMode()  # options may be set before initialisation
    with pytest.raises(gorn.Error, match="not initialised"):
        b.setUserSegment(pask.MemChunk.Init(), sb.Segment.WEIGHT)
    with pytest.raises(gorn.Error, match="not initialised"):
        b.log()
    assert not (tmp_path / ".norvik").exists()


def test_log_and_clone(selo, tmp_path, monkeypatch):
    net, _ = activations("Neg", "Relu")
    backend, b = create(net, selo)
    b.compressFtmp()
    backend.apply()
    monkeypatch.chdir(tmp_path)
    b.log()
    text = (tmp_path / ".norvik" / "logs" / f"selobackend_{b.selobackend_id}.log").read_text()
    assert f"SeloBackend {b.selobackend_id} on selo://sim2" in text and hex(b.phy_segment_map[sb.INSTR].phy_addr) in text
    copy = b.clone()
    assert copy.is_compressftmp_ and not copy.is_applied_ and copy.selobackend_id not in (0, b.selobackend_id)
    assert copy.value_info.keys() == b.value_info.keys() and not copy.same_as(b)
