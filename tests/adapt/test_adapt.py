"""Module adapt: AdapterOptions and excutePass running passes in place."""

import gc

import numpy as np
import pytest

from helpers import doc
from norvik import adapt, cpurun, gorn, pask
from stage_nets import parsed_cnn, type_keys

FIELDS = [  # name, default, another value, docstring
    ("json", "", "a.json", "网络名json文件"),
    ("raw", "", "a.raw", "网络名raw文件."),
    ("jr_path", "", "jr", "jr路径."),
    ("log_path", "", "log", "log路径."),
    ("function", "optimizer", "adapter", "组件功能（optimizer or adapter，默认为optimizer，可选）."),
    ("custom_config", "", "c.cfg", "用户参数文件，可选."),
    ("default_config", "", "d.cfg", "组件内置配置文件，可选."),
    ("pass_on", "", "a,b", "内置文件外额外需要打开的pass，可选."),
    ("pass_off", "", "c", "需要关闭的pass，可选."),
    ("debug_mode", False, True, "调试模式，默认为false，可选."),
    ("no_integral", False, True, "忽略内置pass，默认为false，可选."),
]


def test_module_and_options():
    assert adapt.__doc__ == "norvik selo adapt python interface"
    assert doc(adapt.excutePass) == "执行pass序列"
    assert [n for n in vars(adapt.AdapterOptions) if not n.startswith("_")] == [f[0] for f in FIELDS]
    o = adapt.AdapterOptions()
    for name, default, other, docstring in FIELDS:
        assert getattr(o, name) == default
        setattr(o, name, other)
        assert getattr(o, name) == other
        assert getattr(adapt.AdapterOptions, name).__doc__ == docstring
    with pytest.raises(TypeError):
        o.json = 1
    with pytest.raises(TypeError):
        o.debug_mode = "yes"
    assert o.json == "a.json" and o.debug_mode is True


@pytest.fixture
def cnn(tmp_path):
    return parsed_cnn(tmp_path)[0]


def with_copy(net):
    """The network with a Copy between the ReLU and the pooling."""
    relu = net[3]
    copy = gorn.Copy(relu[0])
    net.insertOp(4, copy)
    net[5].setInput(0, copy[0])
    return net


@pytest.mark.parametrize("call", [
    lambda net, o: adapt.excutePass(net, [], o, 2**31, 0),
    lambda net, o: adapt.excutePass(net, [], o, 0, -1),
    lambda net, o: adapt.excutePass(net, [], o, 0, 2**64),
    lambda net, o: adapt.excutePass(None, [], o, 0, 0),
    lambda net, o: adapt.excutePass(net, [], None, 0, 0),
    lambda net, o: adapt.excutePass(net, [], o, 0),
    lambda net, o: adapt.excutePass(net, [1], o, 0, 0),
    lambda net, o: adapt.excutePass(network=net, passes=[], options=o, a=0, b=0),
    lambda net, o: adapt.excutePass(net, [], adapt.AdapterOptions.__new__(adapt.AdapterOptions), 0, 0),
])
def test_bad_arguments_are_type_errors(cnn, call):
    with pytest.raises(TypeError):
        call(cnn, adapt.AdapterOptions())


def run_on_host(net, *inputs):
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return [np.array(t, copy=True) for t in session.forward([pask.Tensor(x) for x in inputs])]


X = np.random.default_rng(5).uniform(-2, 2, (1, 3, 8, 8)).astype(np.float32)


def test_builtin_passes_change_the_network_in_place(tmp_path, cnn):
    net = with_copy(cnn)
    before = run_on_host(net, X)
    o = adapt.AdapterOptions()
    o.log_path = str(tmp_path / "log")
    assert adapt.excutePass(net, [], o, 0, 0) is None
    np.testing.assert_allclose(run_on_host(net, X)[0], before[0], rtol=1e-5, atol=1e-6)
    assert type_keys(net) == ["InputNode", "Conv2dNode", "ReLUNode", "MaxPool2dNode", "ReshapeNode", "MatmulNode",
                              "AddNode", "SoftmaxNode", "OutputNode"]
    net.dumpJsonToFile(str(tmp_path / "adapted.json"))  # validates
    log = (tmp_path / "log" / "cnn_adapt.log").read_text()
    assert "norvik.adapter.RemoveCopy: 11 -> 10 operations" in log
    assert "norvik.adapter.FoldBatchNorm: 10 -> 9 operations" in log


@pytest.mark.parametrize("setup, kept", [
    (dict(no_integral=True), ["CopyNode", "BatchNorm2dNode"]),
    (dict(pass_off="norvik.adapter.FoldBatchNorm"), ["BatchNorm2dNode"]),
    (dict(no_integral=True, pass_on="norvik.adapter.RemoveCopy"), ["BatchNorm2dNode"]),
])
def test_pass_on_pass_off_and_no_integral(cnn, setup, kept):
    net = with_copy(cnn)
    o = adapt.AdapterOptions()
    for k, v in setup.items():
        setattr(o, k, v)
    adapt.excutePass(net, [], o, 0, 0)
    keys = type_keys(net)
    assert [k for k in ("CopyNode", "BatchNorm2dNode") if k in keys] == kept


def fp32(shape):
    return gorn.TensorType(gorn.FloatType.FP32(), list(shape), gorn.Layout())


def params(name, array):
    p = gorn.Params(np.ascontiguousarray(array, dtype=np.float32))
    p.setName(name)
    return p


def conv_bn_net(bias=True, groups=1, conv_also_feeds=None, copies=0):
    """Input (1, 4, 6, 6) -> [Copy]*copies -> Conv2d 3x3 (4 outputs, groups) -> BatchNorm2d ->
    Output; conv_also_feeds: an operator made from the convolution's output that the
    output also reads (so that the convolution has a second user)."""
    rng = np.random.default_rng(groups + 2 * bias)
    net = gorn.Network("conv_bn", gorn.Framework.ONNX, "1")
    inp = gorn.Input(fp32([1, 4, 6, 6]))
    net.addOp(inp)
    x = inp[0]
    for _ in range(copies):
        copy = gorn.Copy(x)
        net.addOp(copy)
        x = copy[0]
    b = params("b", rng.uniform(-1, 1, 4)) if bias else None
    conv = gorn.Conv2d(x, params("w", rng.uniform(-1, 1, (4, 4 // groups, 3, 3))), b, 1, 1, 1, groups)
    net.addOp(conv)
    bn = gorn.BatchNorm2d(conv[0], params("m", rng.uniform(0.5, 1.5, 4)), params("a", rng.uniform(-1, 1, 4)))
    net.addOp(bn)
    outs = [bn[0]]
    if conv_also_feeds:
        other = conv_also_feeds(conv[0])
        net.addOp(other)
        outs.append(other[0])
    net.addOp(gorn.Output(outs))
    return net


@pytest.mark.parametrize("setup, make, removed", [
    (dict(), lambda: conv_bn_net(), ["BatchNorm2dNode"]),
    (dict(), lambda: conv_bn_net(bias=False), ["BatchNorm2dNode"]),
    (dict(), lambda: conv_bn_net(groups=2), ["BatchNorm2dNode"]),
    (dict(), lambda: conv_bn_net(groups=4, copies=2), ["BatchNorm2dNode", "CopyNode"]),
    (dict(), lambda: conv_bn_net(conv_also_feeds=gorn.Relu), []),  # the convolution's output is read twice
    (dict(no_integral=True, pass_on="norvik.adapter.RemoveCopy"), lambda: conv_bn_net(copies=1), ["CopyNode"]),
    (dict(no_integral=True, pass_on="norvik.adapter.FoldBatchNorm"), lambda: conv_bn_net(copies=1),
     ["BatchNorm2dNode"]),
])
def test_passes_keep_what_the_network_computes_on_the_host(setup, make, removed):
    net = make()
    x = np.random.default_rng(9).uniform(-2, 2, (1, 4, 6, 6)).astype(np.float32)
    before, keys = run_on_host(net, x), type_keys(net)
    o = adapt.AdapterOptions()
    for k, v in setup.items():
        setattr(o, k, v)
    adapt.excutePass(net, [], o, 0, 0)
    assert type_keys(net) == [k for k in keys if k not in removed]
    after = run_on_host(net, x)
    assert len(after) == len(before)
    for got, want in zip(after, before):
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)


def conv_bn_chain(rng, pairs):
    """Input (1, 16, 4, 4) -> (Conv2d 3x3 without bias -> BatchNorm2d) * pairs -> Output, and
    per pair the folded weights and bias: w * m and a."""
    net = gorn.Network("deep", gorn.Framework.ONNX, "1")
    inp = gorn.Input(fp32([1, 16, 4, 4]))
    net.addOp(inp)
    x, folded = inp[0], []
    for i in range(pairs):
        w = rng.uniform(-.1, .1, (16, 16, 3, 3)).astype(np.float32)
        m, a = rng.uniform(.5, 1.5, 16).astype(np.float32), rng.uniform(-.1, .1, 16).astype(np.float32)
        conv = gorn.Conv2d(x, params(f"w{i}", w), None, 1, 1, 1, 1)
        net.addOp(conv)
        bn = gorn.BatchNorm2d(conv[0], params(f"m{i}", m), params(f"a{i}", a))
        net.addOp(bn)
        folded.append((w * m[:, None, None, None], a))
        x = bn[0]
    net.addOp(gorn.Output(x))
    return net, folded


def test_many_folds_each_keep_their_own_weights():
    """Enough folds that their blocks fill several shared allocations: the network computes
    what it did, and every folded weight and bias holds its own values, also after the
    network is gone."""
    rng = np.random.default_rng(4)
    net, want = conv_bn_chain(rng, 24)
    x = rng.uniform(-1, 1, (1, 16, 4, 4)).astype(np.float32)
    (before,) = run_on_host(net, x)
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
    assert "BatchNorm2dNode" not in type_keys(net)
    (after,) = run_on_host(net, x)
    np.testing.assert_allclose(after, before, rtol=1e-4, atol=1e-5)
    views = [(memoryview(gorn.Params(op.inputs[1])), memoryview(gorn.Params(op.inputs[2])))
             for op in net.ops if len(op.inputs) == 3]
    del net
    gc.collect()
    assert len(views) == len(want)
    for (w, b), (want_w, want_b) in zip(views, want):
        np.testing.assert_array_equal(np.frombuffer(w, np.float32).reshape(want_w.shape), want_w)
        np.testing.assert_array_equal(np.frombuffer(b, np.float32), want_b)


def value_ids(net):
    """The ids of the values the operations make, then of the parameter blocks they read."""
    return ([v.v_id for op in net.ops for v in op.outputs] +
            [v.v_id for op in net.ops for v in op.inputs if v.isParams()])


def loaded_after_the_process_drew_ids(tmp_path):
    net = parsed_cnn(tmp_path)[0]
    return net, gorn.Relu(net[0][0])


def input_numbered_as_the_process_next(tmp_path):
    net = conv_bn_net()
    early = gorn.Relu(net[0][0])
    net[0][0].setId(early[0].v_id + 1)
    return net, early


@pytest.mark.parametrize("make", [loaded_after_the_process_drew_ids, input_numbered_as_the_process_next])
def test_folded_blocks_take_ids_no_value_of_the_process_holds(tmp_path, make):
    """The new blocks take ids from the process's count: they repeat none of the network's,
    not even the id the process would hand out next, nor that of a value made before the
    pass, which can still join the network."""
    net, early = make(tmp_path)
    before = value_ids(net) + [early[0].v_id]
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)
    conv = net[1]
    folded = [conv.inputs[1].v_id, conv.inputs[2].v_id]
    assert min(folded) > max(before)
    assert len(set(value_ids(net))) == len(value_ids(net))
    assert net.getValueById(folded[0]).name == conv.inputs[1].name
    net.insertOp(1, early)
    assert net.getValueById(early[0].v_id).same_as(early[0])


def test_passes_while_a_session_on_the_network_lives():
    net = conv_bn_net(copies=2)
    x = np.random.default_rng(3).uniform(-2, 2, (1, 4, 6, 6)).astype(np.float32)
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    (before,) = [np.array(t, copy=True) for t in session.forward([pask.Tensor(x)])]
    adapt.excutePass(net, [], adapt.AdapterOptions(), 0, 0)  # the session still holds the removed operations
    assert type_keys(net) == [k for k in type_keys(conv_bn_net()) if k != "BatchNorm2dNode"]
    assert net[0][0].getUsesNum() == 1  # only the convolution reads the input now
    (after,) = run_on_host(net, x)
    np.testing.assert_allclose(after, before, rtol=1e-5, atol=1e-5)
    del session


def test_named_passes_run_after_the_builtin_ones(cnn):
    seen = []

    def rename(net, ctx):
        seen.append(type_keys(net))
        net.setName("renamed")
        return net
    gorn.NORVIK_REGISTER_PASS(lambda: gorn.NetworkPass(rename, gorn.String("test.adapt.Rename")))
    net = with_copy(cnn)
    adapt.excutePass(net, ["test.adapt.Rename"], adapt.AdapterOptions(), 0, 0)
    assert net.name == "renamed" and "CopyNode" not in seen[0]


@pytest.mark.parametrize("setup, message", [
    (dict(passes=["no.such.Pass"]), "no pass is registered under the name 'no.such.Pass'"),
    (dict(pass_on="norvik.adapter.RemoveCopy, nope"), "no pass is registered under the name 'nope'"),
    (dict(function="compiler"), "function 'compiler' is neither optimizer nor adapter"),
    (dict(custom_config="user.cfg"), "configuration files"),
    (dict(level=1), "the fourth and fifth arguments are reserved and must be 0"),
])
def test_refusals_leave_the_network_unchanged(cnn, setup, message):
    net = with_copy(cnn)
    o = adapt.AdapterOptions()
    for k, v in setup.items():
        if hasattr(o, k):
            setattr(o, k, v)
    with pytest.raises(gorn.Error, match=message):
        adapt.excutePass(net, setup.get("passes", []), o, setup.get("level", 0), 0)
    assert "CopyNode" in type_keys(net) and "BatchNorm2dNode" in type_keys(net)


@pytest.mark.parametrize("plant, message", [
    (lambda log: log.write_text("x"), "' is not a directory$"),
    (lambda log: (log / "cnn_adapt.log").mkdir(parents=True), "_adapt.log': it is a directory$"),
    (lambda log: (log.mkdir(), (log / "cnn_adapt.log").symlink_to(log.parent)),
     "_adapt.log': it is a symbolic link$"),
], ids=["log_path is a file", "directory at the log", "link at the log"])
def test_a_log_with_no_place_is_refused_before_any_pass(tmp_path, cnn, plant, message):
    net = with_copy(cnn)
    plant(tmp_path / "log")
    o = adapt.AdapterOptions()
    o.log_path = str(tmp_path / "log")
    with pytest.raises(gorn.Error, match="^excutePass: .*" + message):
        adapt.excutePass(net, [], o, 0, 0)
    assert "CopyNode" in type_keys(net) and "BatchNorm2dNode" in type_keys(net)


def test_log_name_stays_inside_log_path(tmp_path, cnn):
    cnn.setName("../escape")
    o = adapt.AdapterOptions()
    o.log_path = str(tmp_path / "log")
    with pytest.raises(gorn.Error, match="the network's name"):
        adapt.excutePass(cnn, [], o, 0, 0)
    assert not (tmp_path / "escape_adapt.log").exists()
