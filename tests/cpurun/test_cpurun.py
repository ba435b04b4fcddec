"""Module cpurun: the host backend class Cpurun and networks running on it."""

import os
import re
import threading

import numpy as np
import pytest

import _norvik_probe
from helpers import doc, run_python
from norvik import cpurun, gorn, pask
from cpurun_helpers import fp32, network

Cpurun = cpurun.Cpurun


class Reference:
    type_key = "norvik::pask::RefBackendNode"


@pytest.fixture(autouse=True)
def keep_threads():
    before = Cpurun.getThreadsNum()
    yield
    Cpurun.setThreadsNum(before)


def run(net, *arrays, backend=Cpurun, device=None):
    session = pask.Session.Create([backend], net, [device or pask.HostDevice.Default()])
    return [np.array(t, copy=True) for t in session.forward([pask.Tensor(a) for a in arrays])]


def test_module_and_class():
    assert cpurun.__doc__ == "norvik cpurun python interface"
    assert Cpurun.type_key == "norvik::pask::CpurunNode"
    assert Cpurun.__doc__ == "表示Host类型的后端"
    assert isinstance(Cpurun.Init(), pask.Backend)
    assert Cpurun.Init().type_key == "norvik::pask::CpurunNode"
    assert isinstance(Cpurun.Init().clone(), Cpurun) and Cpurun.Init().clone(depth=0).defined()
    assert doc(Cpurun.getFakeQf) == "获取fakeQF信息.\n\n\t\t\t\t:return bool:\t\t当前fakeQF状态"
    assert doc(Cpurun.getThreadsNum) == "查询CPU前向推理时算子库自动启用的线程数.\n\n\t\t\t\t:return int:\t\tCPU前向推理时将启用的线程数"


def test_fake_quantisation_flag():
    b = Cpurun.Init()
    assert b.getFakeQf() is False
    b.setFakeQf(True)
    assert b.getFakeQf() is True
    b.setFakeQf(fakeQF=False)
    assert b.getFakeQf() is False
    b.setFakeQf(1)
    assert b.getFakeQf() is True
    b.setFakeQf(None)
    assert b.getFakeQf() is False
    with pytest.raises(TypeError):
        b.setFakeQf("yes")


@pytest.mark.parametrize("member", [lambda b: b.getFakeQf(), lambda b: b.setFakeQf(True)])
def test_undefined_handle_is_refused(member):
    with pytest.raises(gorn.Error, match="undefined handle"):
        member(Cpurun())
    with pytest.raises(TypeError):
        member(Cpurun.__new__(Cpurun))  # never constructed


def test_thread_count():
    assert Cpurun.getThreadsNum() == 4  # the documented default
    Cpurun.setThreadsNum(num_threads=2)
    assert Cpurun.getThreadsNum() == 2
    for bad, why in ((0, "at least 1"), (-3, "at least 1"), (1 << 20, "at most"), (4 * os.cpu_count() + 1, "at most")):
        with pytest.raises(gorn.Error, match=why):
            Cpurun.setThreadsNum(bad)
        assert Cpurun.getThreadsNum() == 2
    Cpurun.setThreadsNum(4 * os.cpu_count())
    assert Cpurun.getThreadsNum() == 4 * os.cpu_count()
    Cpurun.setThreadsNum(2)
    with pytest.raises(TypeError):
        Cpurun.setThreadsNum(2**31)


# Windows of the host kernels' load watch: (wait share of the kernels' thread, cores free to
# the process, milliseconds), and the team sizes it picks from a configured team of four
# (0: docked).
@pytest.mark.parametrize("windows, sizes", [
    # A contended team shrinks to the free cores, not to one thread; by one at least, since
    # the other processes' use is what the team left them.
    ([(0.3, 3.0, 0)], [3]),
    ([(0.2, 3.56, 0), (0.0, 3.0, 100)], [3, 3]),
    ([(0.3, 3.9, 0)], [3]),
    ([(0.3, 0.4, 0)], [1]),
    # One thread that waits a little stays; one that waits most of its time docks.
    ([(0.3, 0.5, 0), (0.3, 0.9, 100), (0.7, 0.5, 200)], [1, 1, 0]),
    # Margins around whole cores keep the size; other processes taking cores shrink it.
    ([(0.3, 3.0, 0), (0.0, 3.7, 100), (0.0, 2.65, 200), (0.0, 2.55, 300), (0.0, 2.7, 400)], [3, 3, 3, 2, 2]),
    # The team grows to the free cores at once, to a size found contended only after a
    # second, doubled by each trial that is contended again, reset by one that is not.
    ([(0.3, 1.0, 0), (0.0, 3.1, 100), (0.0, 4.0, 200), (0.0, 4.0, 1000), (0.3, 3.0, 1100), (0.0, 4.0, 2000),
      (0.0, 4.0, 3100), (0.0, 4.0, 3200), (0.3, 3.0, 3300), (0.0, 4.0, 4300)], [1, 3, 3, 4, 3, 3, 4, 4, 3, 4]),
    # Never more than the configured team.
    ([(0.3, 1.0, 0), (0.0, 8.0, 100), (0.0, 8.0, 1100)], [1, 3, 4]),
])
def test_load_watch_sizes_the_team_to_the_free_cores(windows, sizes):
    assert _norvik_probe.team_sizes(4, windows) == sizes


def test_downcast_from_backends():
    net = network(gorn.Relu, (2, 3))
    backend = pask.Backend.Create(Cpurun, net, pask.HostDevice.Default())
    host = Cpurun(backend)
    assert host.defined() and host.same_as(backend)
    assert not Cpurun(pask.Backend.Create(Reference, net, pask.HostDevice.Default())).defined()
    assert not Cpurun(gorn.String("x")).defined()
    with pytest.raises(TypeError):
        Cpurun(None)


def test_network_runs_and_primitives_follow_the_thread_count():
    x = np.random.default_rng(1).normal(size=(2, 3, 16, 16)).astype(np.float32)
    w = gorn.Params(np.random.default_rng(2).normal(size=(4, 3, 3, 3)).astype(np.float32))
    net = network(lambda v: gorn.Conv2d(v, w, None, 1, 1, 1), x.shape)
    session = pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])
    results = []
    for threads in (1, 3, 1):
        Cpurun.setThreadsNum(threads)
        results.append(np.array(session.forward([pask.Tensor(x)])[0], copy=True))
    np.testing.assert_allclose(results[0], results[1], rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(results[0], results[2])



def test_reorders_run_on_any_calling_thread():
    # A convolution's row-major input and output go through reorders made once per thread:
    # a forward from a thread that has not run it before computes the same values.
    x = np.random.default_rng(4).normal(size=(1, 5, 9, 9)).astype(np.float32)
    w = gorn.Params(np.random.default_rng(5).normal(size=(6, 5, 3, 3)).astype(np.float32))
    session = pask.Session.Create([Cpurun], network(lambda v: gorn.Conv2d(v, w, None, 1, 1, 1), x.shape),
                                  [pask.HostDevice.Default()])
    first = np.array(session.forward([pask.Tensor(x)])[0], copy=True)
    got = []
    for _ in range(2):
        t = threading.Thread(target=lambda: got.append(np.array(session.forward([pask.Tensor(x)])[0], copy=True)))
        t.start()
        t.join()
    assert len(got) == 2
    for g in got:
        np.testing.assert_array_equal(g, first)

SHARED_TEAM = """
import os
import numpy as np
from norvik import cpurun, gorn, pask
from cpurun_helpers import fp32

cpurun.Cpurun.setThreadsNum(4)
x = np.random.default_rng(3).normal(size=(4, 12288)).astype(np.float32)
net = gorn.Network("n", gorn.Framework.ONNX, "1")
inp = gorn.Input([fp32(*x.shape)])
net.addOp(inp)
net.addOp(gorn.Transpose(inp[0], [1, 0]))
net.addOp(gorn.Relu(net.ops[1][0]))
net.addOp(gorn.Output([net.ops[2][0]]))
session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
session.forward([pask.Tensor(x)])
before = set(os.listdir("/proc/self/task"))
for _ in range(6):
    got = np.array(session.forward([pask.Tensor(x)])[0], copy=True)
print(sorted(set(os.listdir("/proc/self/task")) ^ before), np.array_equal(got, np.maximum(x.T, 0)))
"""


def test_operations_share_one_team_of_threads():
    # The transpose's 12,288 rows make three parts for a team of four and the ReLU takes
    # all four: each forward runs both on the same team, starting and ending no thread.
    # A fresh process, so that the host kernels' load watch has too few samples to change
    # its mode on a busy machine.
    here = os.path.dirname(__file__)
    out = run_python(f"import sys\nsys.path.insert(0, {here!r})\n" + SHARED_TEAM)
    assert out.split() == ["[]", "True"]


def test_operator_without_kernel_is_refused_by_name_at_creation():
    net = network(_norvik_probe.unknown_op, (2, 3))
    with pytest.raises(gorn.Error, match="norvik_probe::UnknownOpNode"):
        pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])


@pytest.mark.parametrize("make, why", [
    (lambda v: gorn.Upsample(v, 2, 2, gorn.Interpolation(7)), "no known mode"),
    (lambda v: gorn.Softmax(v, 5), "axis 5"),
    (lambda v: gorn.Cast(v, gorn.TensorType(gorn.FloatType.FP16(), [1, 2, 3, 4], gorn.Layout())), "FP16"),
])
def test_attribute_values_without_kernel_are_refused_at_creation(make, why):
    net = network(make, (1, 2, 3, 4))
    with pytest.raises(gorn.Error) as err:
        pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])
    assert f"{net.ops[1].typeKey()}: " in str(err.value) and why in str(err.value)


def test_integer_tensors_are_refused_by_arithmetic_kernels():
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.IntegerType.SInt8(), [2], gorn.Layout())])
    net.addOp(inp)
    net.addOp(gorn.Abs(inp[0]))
    net.addOp(gorn.Output([net.ops[1][0]]))
    with pytest.raises(gorn.Error, match="AbsNode: .*SInt8"):
        pask.Session.Create([Cpurun], net, [pask.HostDevice.Default()])


def test_shape_kernels_move_any_element_type():
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.IntegerType.SInt64(), [2, 3], gorn.Layout())])
    net.addOp(inp)
    t = gorn.Transpose(inp[0], [1, 0])
    net.addOp(t)
    net.addOp(gorn.Output([t[0]]))
    x = np.arange(6, dtype=np.int64).reshape(2, 3) * 10**12
    (y,) = run(net, x)
    np.testing.assert_array_equal(y, x.T)


@pytest.mark.parametrize("shape, perm, dtype", [
    ((2, 4, 6, 33, 35), (0, 2, 1, 3, 4), np.float32),  # a channel shuffle, its rows split among threads
    ((3, 1, 4, 1, 5), (3, 2, 0, 1, 4), np.float32),    # size-1 dimensions between moved ones
    ((2, 3, 1, 4), (2, 3, 0, 1), np.float32),          # dimensions 0 and 1 stay adjacent across a size-1 one
    ((3, 1, 4), (1, 0, 2), np.float32),                # only a size-1 dimension moves: a plain copy
    ((2, 3, 5), (2, 0, 1), np.int8),                   # one-byte elements, no contiguous run
    ((5, 3, 7), (1, 0, 2), np.int8),
])
def test_transpose_matches_numpy(shape, perm, dtype):
    Cpurun.setThreadsNum(4)
    elem = gorn.FloatType.FP32() if dtype == np.float32 else gorn.IntegerType.SInt8()
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(elem, list(shape), gorn.Layout())])
    net.addOp(inp)
    t = gorn.Transpose(inp[0], list(perm))
    net.addOp(t)
    net.addOp(gorn.Output([t[0]]))
    x = (np.arange(np.prod(shape)) % 251 - 125).astype(dtype).reshape(shape)
    (y,) = run(net, x)
    np.testing.assert_array_equal(y, x.transpose(perm))


def test_layernorm_over_inner_dimensions_and_normalize():
    x = np.random.default_rng(3).normal(size=(2, 3, 4)).astype(np.float32)
    (y,) = run(network(lambda v: gorn.LayerNorm(v, [1], 1e-5), x.shape), x)
    m, var = x.mean(axis=1, keepdims=True), x.var(axis=1, keepdims=True)
    np.testing.assert_allclose(y, (x - m) / np.sqrt(var + 1e-5), rtol=1e-4, atol=1e-5)
    (z,) = run(network(lambda v: gorn.Normalize(v, [0, 2], 3.0, 1e-12), x.shape), x)
    norm = (np.abs(x.astype(np.float64)) ** 3).sum(axis=(0, 2), keepdims=True) ** (1 / 3)
    np.testing.assert_allclose(z, x / norm, rtol=1e-5)


def test_relu_threshold_and_roll():
    x = np.float32([[-2, -0.5, 0.2, 1, 3, 7]])
    (y,) = run(network(lambda v: gorn.ReLU(v, 0.1, 5.0, 0.5), x.shape), x)
    np.testing.assert_allclose(y, np.where(x >= 5, 5, np.where(x >= 0.5, x, 0.1 * (x - 0.5))), rtol=1e-6)
    (r,) = run(network(lambda v: gorn.Roll(v, [2, -1], [1, 0]), (2, 3)), x.reshape(2, 3))
    np.testing.assert_array_equal(r, np.roll(x.reshape(2, 3), (2, -1), (1, 0)))


X = np.arange(24, dtype=np.float32).reshape(2, 3, 4) - 10


@pytest.mark.parametrize("make, expect", [
    (lambda v: gorn.SwapOrder(v, [2, 0, 1], 1), X[:, [2, 0, 1]]),
    (lambda v: gorn.ChannelShuffle(v, 3), X),
    (lambda v: gorn.Stack([v, v], 1), np.stack([X, X], 1)),
    (lambda v: gorn.Copy(v), X),
    (lambda v: gorn.DivideScalar(v, 3.0, gorn.RoundingMode.FLOOR), np.floor(X / 3)),
    (lambda v: gorn.DivideScalar(v, 3.0, gorn.RoundingMode.TRUNC), np.trunc(X / 3)),
    (lambda v: gorn.Add(v, v, gorn.FloatImm(0.5, gorn.HostMem.Init()), gorn.IntImm(2)), 2.5 * X),
    (lambda v: gorn.AlignAxis(v, [gorn.AlignedUnit([1, 2], [4, 3])]), np.pad(X, [(0, 0), (0, 1), (0, 2)])),
    (lambda v: gorn.Pad(v, [0, 0, 1, 1, 2, -1], gorn.Mode.SYMMETRIC),
     np.pad(X, [(0, 0), (1, 1), (2, 0)], mode="symmetric")[:, :, :5]),
    (lambda v: gorn.Unstack(v, 1), None),
])
def test_kernels_without_an_onnx_peer(make, expect):
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([fp32(*X.shape)])
    net.addOp(inp)
    op = make(inp[0])
    net.addOp(op)
    net.addOp(gorn.Output(list(op.outputs)))
    got = run(net, X)
    if expect is None:  # Unstack
        assert len(got) == 3 and all(np.array_equal(g, X[:, i]) for i, g in enumerate(got))
    else:
        np.testing.assert_array_equal(got[0], expect)


def test_prune_axis_keeps_the_valid_merged_elements():
    t = fp32(2, 3, 2)
    t.createAddMergedDistr([1, 2])
    t.mutateMergedDistr([1, 2], 1, 3, False)
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([t])
    net.addOp(inp)
    op = gorn.PruneAxis(inp[0], [0])
    net.addOp(op)
    net.addOp(gorn.Output([op[0]]))
    x = np.arange(12, dtype=np.float32).reshape(2, 3, 2)
    (y,) = run(net, x)
    np.testing.assert_array_equal(y, x.reshape(2, 6)[:, [0, 3, 4, 5]])


@pytest.mark.parametrize("blocked, loads", [(["norvik.pask"], True), (["norvik.pask", "pask"], False)])
def test_import_falls_back_to_the_bare_pask(blocked, loads):
    import subprocess
    import sys
    code = ("import sys, norvik, norvik.pask\n"
            + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
            + "try:\n    import norvik.cpurun as c\n    print('loaded', c.Cpurun.type_key)\n"
            "except ImportError as e:\n    print('refused', e, '|', type(e.__cause__).__name__)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    if loads:
        assert out.strip() == "loaded norvik::pask::CpurunNode"
    else:
        assert out.startswith("refused initialization failed")


# Each case runs in a child process: oneDNN given a tensor it cannot index may die of a
# signal, which must fail the case, not end the suite.
SIZE_CASE = """
import re

import numpy as np
from norvik import cpurun, gorn, pask
net = gorn.Network("n", gorn.Framework.ONNX, "1")
inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), {shape}, gorn.Layout())])
net.addOp(inp)
v, w = inp[0], gorn.Params(np.ones((4, 3, 3, 3), np.float32))
op = {make}
net.addOp(op)
net.addOp(gorn.Output(list(op.outputs)))
try:
    pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    print("created")
except gorn.Error as e:
    print(e)
"""

CONV = "gorn.Conv2d(v, w, None, 1, 1, 1)"


@pytest.mark.parametrize("shape, make, message", [
    ([1, 3, 65536, 65536], CONV,
     r"Conv2dNode: input 0 of shape \(1, 3, 65536, 65536\) has an element count above 2147483647"),
    ([1, 3, 32768, 32768], CONV, r"Conv2dNode: input 0 of shape \(1, 3, 32768, 32768\) has an element count above"),
    ([0, 2**31], "gorn.Relu(v)", r"ReLUNode: input 0 of shape \(0, 2147483648\) has a dimension above 2147483647"),
    ([1, 3, 8, 8], "gorn.Conv2d(v, w, None, 2**31, 1, 1, 1, 1, 1, 1, 1)", r"Conv2dNode: oneDNN: could not create"),
    ([1] * 13, "gorn.Softmax(v, 1)", r"SoftmaxNode: oneDNN: "),
])
def test_sizes_and_failures_of_the_kernel_library_are_refused_by_operation(shape, make, message):
    out = run_python(SIZE_CASE.format(shape=shape, make=make))
    assert re.search(message, out), out
