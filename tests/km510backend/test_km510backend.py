"""KM510Backend: configuration, planning, deployment and runs on the simulated KM510."""

import numpy as np
import pytest

from norvik import gorn, km510backend as km, pask

import _norvik_probe as probe

from helpers import Ref, activations, check_members, docs

X = np.array([[-1.0, 0.5, 2.0], [-3.0, 0.0, 4.0]], np.float32)
NOTE = "                :note\t在apply前调用\n\t\t\t\t"

METHOD_DOCS = {
    "log": "\n\t\t\t\t生成KM510Backend对应的log，log保存在 ${工作目录}/.norvik/logs/ 路径下\n\t\t\t\t",
    "precheck": "\n\t\t\t\t对KM510Backend进行预检，会检查内存中的指令以及权重数据是否正确上传至etm指定地址\n"
                "\t\t\t\t:return:\t\t\t预检结果\n\t\t\t\t",
    "userReuseSegment": "\n\t\t\t\t用户配置网络权重/指令/中间层数据段的memchunk，用于复用数据或内存空间，减少多网络部署对etm的使用量\n"
                        "\t\t\t\t\n                :param  memchunk:\t\t用户自行申请的 memchunk\n"
                        "                :param  segment_type:\t物理数据段phySegment的类型\n" + NOTE,
    "userConnectNetwork": "\n\t\t\t\t用户配置网络输入/输出数据段的memchunk，用于连接多网络在etm上的输入和输出\n\t\t\t\t\n"
                          "                :param  memchunk:\t\t用户自行申请的 memchunk\n"
                          "                :param  v_id:\t\t\t网络中指定的value id\n" + NOTE,
    "disableMergeHardOp": "\n\t\t\t\t关闭算子连贯执行模式\n" + NOTE,
    "disableEtmOptimize": "\n\t\t\t\t关闭etm内存回收\n" + NOTE,
    "ocmOptimize": "\n\t\t\t\t选择ocm优化方案，关闭ocm优化选择None\n \n                :param  option:\t\tocm优化方案\n" + NOTE,
}
PROPERTY_DOCS = [
    ("forward_info", "包含km510backend的所有前向所需要信息"),
    ("logic_segment_map", "包含km510backend的所有逻辑分段信息: <segment_type, logicSegment>"),
    ("phy_segment_map", "包含km510backend的所有物理分段信息: <segment_type, phySegment>"),
    ("value_info", "包含network_view所有valueInfo的信息: <v_id, ValueInfo>"),
    ("km510backend_id", "当前km510backend的id"),
    ("is_applied", "若为true, km510backend已完成部署"),
    ("is_mergeHardop", "若为true，km510backend开启算子连贯执行模式"),
    ("is_etmOptimize", "若为true, km510backend开启中间层内存回收"),
    ("ocmopt", "使用的ocm优化方案，如果是使用BEST_SCORE，apply后更新为最后选择的方案"),
]


def weighted(*names, shape=(2, 3)):
    """activations() with a PReLU of slope 0.25 wherever "PReLU" is named."""
    alpha = gorn.Params(np.full(shape, 0.25, np.float32))
    return activations(*names, shape=shape, PReLU={"alpha": alpha})


def host_outputs(net, x=X):
    return [np.asarray(t).copy() for t in pask.Session.Create([Ref], net, [pask.HostDevice.Default()]).forward(
        [pask.Tensor(x)])]


@pytest.fixture
def km510(open_device):
    return open_device("km510://sim2")


def create(net, device):
    backend = pask.Backend.Create(km.KM510Backend, net, device)
    return backend, km.KM510Backend(backend)


def test_class_members_and_docstrings():
    cls = km.KM510Backend
    assert cls.__doc__ == "表示执行在KM510芯片的后端" and cls.__bases__ == (gorn.ObjectRef,)
    assert cls.type_key == "norvik::pask::km510::KM510BackendNode"
    check_members(cls, PROPERTY_DOCS, METHOD_DOCS, leading=["Init"])
    assert docs(cls.__init__) == ["默认构造函数", "将父类强制转换为子类（该类型）"]
    assert docs(cls.Init) == [""] and not hasattr(cls, "apply")


def test_init_node_is_empty_and_undefined_handles_raise():
    b = km.KM510Backend.Init()
    assert b.value_info == {} and b.logic_segment_map == {} and b.phy_segment_map == {}
    assert b.forward_info.value_map == {} and b.forward_info.idx_map == {} and b.forward_info.memchunk_map == {}
    assert (b.km510backend_id, b.is_applied, b.is_mergeHardop, b.is_etmOptimize, b.ocmopt) == (
        0, False, True, True, km.OcmOpt.NONE)
    assert b.precheck() is False
    with pytest.raises(gorn.Error, match="not initialised"):
        b.log()
    undefined = km.KM510Backend()
    for call in (lambda: undefined.forward_info, lambda: undefined.is_applied, undefined.precheck,
                 undefined.disableMergeHardOp, lambda: undefined.ocmOptimize(km.NONE)):
        with pytest.raises(gorn.Error, match="undefined handle"):
            call()


def test_backend_create_plans_every_value_in_its_segment(km510):
    net, ops = weighted("Relu", "PReLU", "Tanh")
    backend, b = create(net, km510)
    assert b.same_as(backend) and km.KM510Backend(pask.Backend.Create(Ref, net, km510)).defined() is False
    assert b.km510backend_id > 0 and not b.is_applied and b.phy_segment_map == {}
    alpha = ops[2].alpha
    expect = {ops[0][0].v_id: km.INPUT, ops[1][0].v_id: km.FTMP, ops[2][0].v_id: km.FTMP,
              ops[3][0].v_id: km.OUTPUT, alpha.v_id: km.WEIGHT}
    info = b.value_info
    assert {k: v.segment for k, v in info.items()} == expect
    segments = b.logic_segment_map
    assert set(segments) == set(km.SegmentType.__members__.values())
    for seg, logic in segments.items():
        assert logic.segment_type == seg and logic.logic_addr % 4096 == 0
        for v_id, v in logic.info_map.items():
            assert v.segment == seg and logic.logic_addr <= v.logic_addr
            assert v.logic_addr + v.byte_size <= logic.logic_addr + logic.byte_size
            assert v.byte_size == (24 if v_id != alpha.v_id else alpha.storageBytes()) and v.phy_addr == 0
    assert b.forward_info.value_map.keys() == info.keys()


def test_a_view_with_an_operator_no_kernel_computes_is_refused(km510):
    net, ops = activations("Neg")
    unknown = probe.unknown_op(ops[1][0])
    net.insertOp(2, unknown)
    with pytest.raises(gorn.Error, match=r"norvik_probe::UnknownOpNode: no kernel for this operator$"):
        create(net, km510)


def test_an_operation_changed_after_planning_is_checked_again_by_the_session(km510):
    net, ops = weighted("PReLU")
    backend, _ = create(net, km510)
    pask.Session.CreateWithBackends(net, [backend])
    ops[1].alpha = gorn.Params(np.float32([[0.1, 0.2]]))  # two values for three channels
    why = r"norvik::gorn::PReLUNode: the slope has 2 values; 1, one per element or one per channel are supported$"
    with pytest.raises(gorn.Error, match=rf"^Session::CreateWithBackends: no backend supports operation "
                                         rf"{ops[1].op_id} \(norvik::gorn::PReLUNode\): {why}"):
        pask.Session.CreateWithBackends(net, [backend])
    with pytest.raises(gorn.Error, match=rf"^Backend::init: operation {ops[1].op_id} is not supported: {why}"):
        create(net, km510)


def test_only_a_km510_device_is_taken(open_device):
    net, _ = activations("Neg")
    with pytest.raises(gorn.Error, match=r"^KM510Backend::init: device selo://sim2 is not a KM510 device$"):
        create(net, open_device("selo://sim2"))


def test_memory_recycling_and_merging_options(km510):
    net, ops = activations("Relu", "Tanh", "Neg", "Abs", "Sigmoid")
    backend, b = create(net, km510)
    ftmp = [b.value_info[op[0].v_id] for op in ops[1:-2]]
    assert len({v.logic_addr for v in ftmp}) == 2  # values whose lifetimes do not overlap share
    (merged,) = b.forward_info.hardop_map.values()
    assert merged.merge_from == [op.op_id for op in ops[1:-1]]
    b.disableEtmOptimize()
    b.disableMergeHardOp()
    assert not b.is_etmOptimize and not b.is_mergeHardop
    ftmp = [b.value_info[op[0].v_id] for op in ops[1:-2]]
    assert len({v.logic_addr for v in ftmp}) == len(ftmp)
    hardops = b.forward_info.hardop_map
    assert sorted(hardops) == [op.op_id for op in ops[1:-1]]
    assert sorted(h.sync_idx for h in hardops.values()) == [(i, i + 1) for i in range(5)]
    assert all(h.merge_from == [] for h in hardops.values())


@pytest.mark.parametrize("option", [km.OPTION1, km.OPTION2, km.OPTION3, km.BEST_SCORE])
def test_ocm_schemes_keep_feature_maps_on_chip(km510, option):
    net, ops = activations("Relu", "Tanh", "Neg", "Abs")
    backend, b = create(net, km510)
    b.ocmOptimize(option)
    assert b.ocmopt == option
    ftmp = [b.value_info[op[0].v_id] for op in ops[1:-2]]
    assert all(v.is_ocm for v in ftmp) and b.logic_segment_map[km.FTMP].byte_size == 0
    backend.apply()
    assert b.ocmopt == (km.OPTION1 if option == km.BEST_SCORE else option)
    for v in b.forward_info.value_map.values():  # the simulated OCM lies at 0x10000000
        assert (0x10000000 <= v.phy_addr < 0x10200000) == v.is_ocm
    assert np.array_equal(np.asarray(pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(X)])[0]),
                          host_outputs(net)[0])


def test_ocm_scheme_outside_the_table_and_calls_after_apply_are_refused(km510):
    net, _ = activations("Neg")
    backend, b = create(net, km510)
    with pytest.raises(gorn.Error, match=r"^KM510Backend::ocmOptimize: 7 is not an OcmOpt"):
        b.ocmOptimize(km.OcmOpt(7))
    backend.apply()
    chunk = km510.malloc(4096)
    for call in (b.disableMergeHardOp, b.disableEtmOptimize, lambda: b.ocmOptimize(km.NONE),
                 lambda: b.userReuseSegment(chunk, km.WEIGHT), lambda: b.userConnectNetwork(chunk, 0)):
        with pytest.raises(gorn.Error, match="already deployed"):
            call()
    assert b.is_mergeHardop and b.ocmopt == km.NONE


@pytest.mark.parametrize("call", [
    lambda b, c: b.ocmOptimize(0), lambda b, c: b.ocmOptimize(None), lambda b, c: b.userReuseSegment(c, 0),
    lambda b, c: b.userReuseSegment(None, km.WEIGHT), lambda b, c: b.userConnectNetwork(c, 2**63),
    lambda b, c: b.userConnectNetwork(c, 1.0), lambda b, c: b.userConnectNetwork(None, 0)])
def test_bad_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call(km.KM510Backend.Init(), pask.MemChunk.Init())


def test_apply_deploys_weights_and_instructions(km510):
    net, ops = weighted("Relu", "PReLU")
    backend, b = create(net, km510)
    b.ocmOptimize(km.BEST_SCORE)
    logic_info = b.value_info  # records read before apply see the addresses apply gives
    backend.apply()
    assert b.is_applied and b.precheck() is True
    phy = b.phy_segment_map
    assert set(phy) == set(km.SegmentType.__members__.values())
    weights = phy[km.WEIGHT].single_chunk
    assert not weights.user_used and weights.memChunk.isOn(km510.getMemRegion("ddr"))
    alpha = ops[2].alpha
    got = np.empty(6, np.float32)
    weights.memChunk.read(got, logic_info[alpha.v_id].phy_addr - phy[km.WEIGHT].phy_addr, got.nbytes)
    assert np.array_equal(got, np.asarray(alpha).ravel())
    for v_id in (ops[0][0].v_id, ops[-2][0].v_id):  # inputs and outputs have a chunk each
        chunk = phy[logic_info[v_id].segment].multi_chunk[v_id].memChunk
        assert chunk.begin.addr() == logic_info[v_id].phy_addr
    (hardop,) = b.forward_info.hardop_map.values()
    assert hardop.instr_phy_addr == phy[km.INSTR].phy_addr and hardop.weight_phy_addr == phy[km.WEIGHT].phy_addr
    # Corrupted device memory fails the precheck.
    weights.memChunk.write(0, np.zeros(4, np.uint8), 4)
    assert b.precheck() is False


def test_user_chunks_are_checked_and_used(km510, open_device):
    net, ops = weighted("PReLU", "Neg")
    backend, b = create(net, km510)
    weight_bytes = b.logic_segment_map[km.WEIGHT].byte_size
    small, other = km510.malloc(weight_bytes - 1), open_device("km510://sim3").malloc(4096)
    freed = km510.malloc(4096)
    freed.free()
    cases = [(small, "do not fit"), (other, "not memory of device km510://sim2"), (freed, "freed"),
             (pask.MemChunk(), "undefined"), (pask.HostDevice.Default().malloc(4096), "not memory of device")]
    for chunk, message in cases:
        with pytest.raises(gorn.Error, match=message):
            b.userReuseSegment(chunk, km.WEIGHT)
    with pytest.raises(gorn.Error, match="userConnectNetwork"):
        b.userReuseSegment(km510.malloc(4096), km.INPUT)
    with pytest.raises(gorn.Error, match=f"value {ops[1][0].v_id} is no input or output"):
        b.userConnectNetwork(km510.malloc(4096), ops[1][0].v_id)
    with pytest.raises(gorn.Error, match=r"^KM510Backend::userConnectNetwork: 24 bytes at offset 0 do not fit in the "
                                         r"memchunk of 23 bytes$"):
        b.userConnectNetwork(km510.malloc(23), ops[-2][0].v_id)
    mine, out = km510.malloc(weight_bytes), km510.malloc(24)
    b.userReuseSegment(mine, km.WEIGHT)
    b.userConnectNetwork(out, ops[-2][0].v_id)
    backend.apply()
    weights = b.phy_segment_map[km.WEIGHT].single_chunk
    assert weights.user_used and weights.memChunk.same_as(mine) and b.precheck()
    assert b.phy_segment_map[km.OUTPUT].multi_chunk[ops[-2][0].v_id].memChunk.same_as(out)
    result = pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(X)])[0]
    on_device = np.empty((2, 3), np.float32)
    out.read(on_device, 0, on_device.nbytes)
    assert np.array_equal(on_device, np.asarray(result)) and np.array_equal(on_device, host_outputs(net)[0])


def test_session_runs_on_the_device_and_counts_modelled_cycles(km510, capsys):
    net, ops = weighted("Relu", "PReLU", "Tanh", "Neg")
    device = pask.KM510Device(km510)
    layers = device.layerCount()
    s = pask.Session.Create([km.KM510Backend], net, [km510])
    s.enableTimeProfile(True)
    for _ in range(2):
        out = s.forward([pask.Tensor(X)])
        assert np.array_equal(np.asarray(out[0]), host_outputs(net)[0])
        assert out[0].memRegion().same_as(pask.HostDevice.MemRegion())
    b = km.KM510Backend(s.backends[0])
    (hardop,) = b.forward_info.hardop_map.values()
    assert device.layerCount() == layers + 2 and device.calcTime() > 0
    device.showLayerTime(layers, 2)
    ns = [float(line.split()[-2]) * 1e3 for line in capsys.readouterr().out.splitlines()]
    cycles = hardop.net_hardop.device_info  # the modelled time is cycles at the 1 GHz compute clock
    assert ns[0] == ns[1] > 0 and "index" in cycles
    profile = s.timeProfileResults()
    assert sum(p[2] for p in profile.values()) == pytest.approx(ns[0] / 1e6)


@pytest.mark.parametrize("observed", [False, True])
def test_a_forward_keeps_each_value_until_its_last_reader_and_the_view_outputs(km510, observed):
    # `a` is read by three operations, the last of them an output after the other one; the
    # slope's parameter block by two.
    net = gorn.Network("runtime", gorn.Framework.ONNX, "1")
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    x = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])
    a = gorn.Neg(x[0])
    b = gorn.PReLU(a[0], alpha=alpha)
    tanh = gorn.Tanh(a[0])
    c = gorn.PReLU(tanh[0], alpha=alpha)
    d = gorn.Add(b[0], c[0])
    ops = [x, a, b, tanh, c, d, gorn.Output(d[0]), gorn.Output(a[0])]
    for op in ops:
        net.addOp(op)
    s = pask.Session.Create([km.KM510Backend], net, [km510])
    seen = []
    if observed:
        s.setPostCallBack(lambda session, op, backend, tensors: seen.append(op.op_id))
    expect = host_outputs(net)
    for _ in range(2):
        got = [np.asarray(t) for t in s.forward([pask.Tensor(X)])]
        assert len(got) == 2 and all(np.array_equal(g, e) for g, e in zip(got, expect))
    assert seen == ([op.op_id for op in ops] * 2 if observed else [])


def test_disabling_recycling_keeps_every_feature_map_in_device_memory(km510):
    net, ops = activations("Relu", "Tanh", "Neg", "Abs")
    backend, b = create(net, km510)
    b.disableEtmOptimize()
    s = pask.Session.CreateWithBackends(net, [backend])
    s.forward([pask.Tensor(X)])
    ftmp = b.phy_segment_map[km.FTMP]
    expect = X
    for op, fn in zip(ops[1:-2], (lambda a: np.maximum(a, 0), np.tanh, np.negative)):
        expect = fn(expect).astype(np.float32)
        got = np.empty((2, 3), np.float32)
        ftmp.single_chunk.memChunk.read(got, b.value_info[op[0].v_id].phy_addr - ftmp.phy_addr, got.nbytes)
        assert np.allclose(got, expect)


def test_log_is_written_below_the_working_directory(km510, tmp_path, monkeypatch):
    net, _ = activations("Neg")
    backend, b = create(net, km510)
    monkeypatch.chdir(tmp_path)
    b.log()
    path = tmp_path / ".norvik" / "logs" / f"km510backend_{b.km510backend_id}.log"
    text = path.read_text()
    assert "FTMP" in text and "0x80" not in text  # no physical address before deployment
    backend.apply()
    b.log()
    assert hex(b.phy_segment_map[km.INSTR].phy_addr) in path.read_text()


def test_clone_and_fork_give_a_fresh_backend_with_the_same_options(km510):
    net, _ = activations("Neg", "Relu")
    backend, b = create(net, km510)
    b.disableMergeHardOp()
    backend.apply()
    for copy in (b.clone(), km.KM510Backend(backend.fork())):
        assert type(copy) is km.KM510Backend and not copy.same_as(b)
        assert not copy.is_applied and not copy.is_mergeHardop and copy.value_info.keys() == b.value_info.keys()


def residual_blocks(blocks, shape):
    """Blocks Relu -> Neg -> Tanh -> Add(Relu, Tanh): feature maps of differing lifetimes.
    Returns the network, its operations in order and each feature map's (producer, last reader)."""
    net = gorn.Network("runtime", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())])]
    for _ in range(blocks):
        a = gorn.Relu(ops[-1][0])
        b = gorn.Neg(a[0])
        c = gorn.Tanh(b[0])
        ops += [a, b, c, gorn.Add(a[0], c[0])]
    ops.append(gorn.Output(ops[-1][0]))
    for op in ops:
        net.addOp(op)
    spans = {op[0].v_id: [i, i] for i, op in enumerate(ops[1:-2], 1)}
    for i, op in enumerate(ops):
        for v in op.inputs:
            if v.v_id in spans:
                spans[v.v_id][1] = i
    return net, ops, spans


@pytest.mark.parametrize("option", [km.OPTION1, km.OPTION2, km.OPTION3, km.BEST_SCORE])
def test_ocm_schemes_keep_what_fits_when_not_all_does(km510, option):
    # Three maps of 720,000 bytes are alive at each Tanh: the 2 MiB OCM holds two of them.
    net, ops, spans = residual_blocks(4, (300, 600))
    x = np.random.default_rng(0).uniform(-2, 2, (300, 600)).astype(np.float32)
    backend, b = create(net, km510)
    b.ocmOptimize(option)
    backend.apply()
    values = b.forward_info.value_map
    on_chip = [v for v in spans if b.value_info[v].is_ocm]
    assert 0 < len(on_chip) < len(spans)
    for v in on_chip:
        assert 0x10000000 <= values[v].phy_addr and values[v].phy_addr + 720000 <= 0x10200000
    for v in on_chip:  # maps alive at the same time never share on-chip bytes
        for w in on_chip:
            alive_together = spans[v][0] <= spans[w][1] and spans[w][0] <= spans[v][1]
            if v < w and alive_together:
                assert abs(values[v].phy_addr - values[w].phy_addr) >= 720000
    out = pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(x)])[0]
    np.testing.assert_allclose(np.asarray(out), host_outputs(net, x)[0], rtol=1e-5, atol=1e-6)
