import os
import pathlib

import numpy as np
import pytest

from norvik import cpurun, gorn, km510backend, pask

import _norvik_probe as probe

from helpers import Ref, activations, doc, run_python

HOST = pask.HostDevice.Default
X = np.float32([[-2, -0.5, 0], [0.5, 1, 3]])


def run(net, x=X):
    (y,) = pask.Session.Create([Ref], net, [HOST()]).forward([pask.Tensor(x)])
    return np.asarray(y)


def test_neg_relu_network_runs_on_the_host():
    net, _ = activations("Neg", "Relu")
    s = pask.Session.Create([Ref], net, [HOST()])
    assert type(s) is pask.Session
    result = s.forward([pask.Tensor(X)])
    assert isinstance(result, list) and np.array_equal(np.asarray(result[0]), np.maximum(-X, 0))
    assert doc(pask.Session.totalTime) == "获取会话总时间（单位：ms）"


@pytest.mark.parametrize("name, attrs, expect", [
    ("Abs", {}, np.abs),
    ("Neg", {}, np.negative),
    ("Sigmoid", {}, lambda x: 1 / (1 + np.exp(-x))),
    ("Tanh", {}, np.tanh),
    ("Relu", {}, lambda x: np.maximum(x, 0)),
    ("Relu", {"alpha": 0.5, "max_value": 2.0, "threshold": 0.25},
     lambda x: np.where(x >= 2, 2, np.where(x >= 0.25, x, 0.5 * (x - 0.25)))),
])
def test_reference_activations(name, attrs, expect):
    net, _ = activations(name, **{name: attrs})
    assert np.allclose(run(net), expect(X), rtol=1e-6)


@pytest.mark.parametrize("slope, per_element", [
    (np.float32([0.25]), np.full(X.shape, 0.25)),
    (np.float32([0.1, 0.2]).reshape(1, 2), None),  # two values for three channels: refused
    (np.float32([0.1, 0.2, 0.3]), np.tile([0.1, 0.2, 0.3], (2, 1))),  # one per channel
    (np.full((2, 3), 0.5, np.float32), np.full(X.shape, 0.5)),
])
def test_reference_prelu(slope, per_element):
    net = gorn.Network("prelu", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])
    prelu = gorn.PReLU(inp[0], gorn.Params(slope))
    for op in (inp, prelu, gorn.Output(prelu[0])):
        net.addOp(op)
    if per_element is None:
        with pytest.raises(gorn.Error, match="PReLUNode: the slope has 2 values"):
            run(net)
    else:
        assert np.allclose(run(net), np.where(X >= 0, X, per_element * X))


def test_operations_bind_in_priority_order_and_unknown_ones_are_refused():
    net, ops = activations("Neg", "Abs")
    s = pask.Session.Create([Ref, Ref], net, [HOST(), HOST()])
    bindings = s.backendBindings()
    first = s.backends[0]
    assert list(bindings) == [op.op_id for op in ops] and all(b.same_as(first) for b in bindings.values())
    unknown = probe.unknown_op(ops[1][0])
    net.insertOp(2, unknown)
    with pytest.raises(gorn.Error, match=rf"^Session::CreateByOrder: no backend supports operation {unknown.op_id} "
                                         r"\(norvik_probe::UnknownOpNode\): norvik_probe::UnknownOpNode: no kernel"):
        pask.Session.Create([Ref], net, [HOST()])


@pytest.mark.parametrize("create", [
    lambda net: pask.Session.Create([Ref], net, []),
    lambda net: pask.Session.CreateByOrder(net, [], [HOST()]),
    lambda net: pask.Session.CreateWithSnapshot("unused", [Ref, Ref], [HOST()]),
])
def test_backends_and_devices_pair_one_to_one(create):
    net, _ = activations("Neg")
    with pytest.raises(gorn.Error, match="they pair one to one"):
        create(net)
    assert probe.last_check_code() == 11010


def test_class_lists_are_resolved():
    net, _ = activations("Neg")

    class NoKey:
        pass
    with pytest.raises(TypeError):
        pask.Session.Create([Ref()], net, [HOST()])
    with pytest.raises(AttributeError):
        pask.Session.Create([Ref, NoKey], net, [HOST(), HOST()])
    with pytest.raises(gorn.Error, match="type_key: norvik::gorn::NetworkNode is NOT a Backend Type"):
        pask.Session.Create([gorn.Network], net, [HOST()])


def test_callbacks_see_every_operation_and_can_change_data():
    net, ops = activations("Neg", "Relu")
    s = pask.Session.Create([Ref], net, [HOST()])
    seen, sessions = [], []

    def pre(session, op, backend, tensors):
        seen.append(("pre", op.op_id, len(tensors)))
        sessions.append(session)
        assert type(op) is gorn.Operation and type(backend) is pask.Backend
        if op.op_id == ops[2].op_id:
            np.asarray(tensors[0])[:] = 7  # reaches the ReLU's input
        tensors.append(None)  # the library's list is unchanged
    s.setPreCallBack(pre)
    s.setPostCallBack(lambda session, op, backend, tensors: seen.append(("post", op.op_id, len(tensors))))
    (y,) = s.forward([pask.Tensor(X)])
    assert np.asarray(y).tolist() == [[7] * 3] * 2
    assert seen == [(kind, op.op_id, 1) for op in ops for kind in ("pre", "post")]
    assert sessions[0] is not sessions[1] and sessions[0].same_as(s)
    s.setPreCallBack(None)
    s.setPostCallBack(None)
    assert np.array_equal(np.asarray(s.forward([pask.Tensor(X)])[0]), np.maximum(-X, 0))


@pytest.mark.parametrize("keep", ["tensors", "arrays", "callback tensors"])
def test_what_a_forward_handed_out_is_never_overwritten_by_the_next(keep):
    net, _ = activations("Neg", "Relu")
    s = pask.Session.Create([Ref], net, [HOST()])
    kept = []
    if keep == "callback tensors":
        s.setPostCallBack(lambda session, op, backend, tensors: kept.extend(tensors))
    for x in (X, -X, 2 * X):
        results = s.forward([pask.Tensor(x)])
        if keep == "tensors":
            kept.extend(results)
        elif keep == "arrays":
            kept.extend(np.asarray(t) for t in results)
    expect = [np.maximum(-x, 0) for x in (X, -X, 2 * X)]
    if keep == "callback tensors":  # Input, Neg, Relu and Output of each forward
        expect = [a for x in (X, -X, 2 * X) for a in (x, -x, np.maximum(-x, 0), np.maximum(-x, 0))]
    assert [np.asarray(t).tolist() for t in kept] == [a.tolist() for a in expect]


@pytest.mark.parametrize("names", [
    ["a", "b", "c"],  # the values between them in the kernel's own layout
    ["a", "refuses", "c"],  # both of its values stay row-major: the first switch is undone
    ["refuses", "b", "c"],
    ["a", "b", "refuses"],
    ["a", "unsure", "c"],  # a step that fails to name its layouts stays row-major
    ["unsure", "refuses", "c"],
])
def test_a_refused_layout_switch_keeps_the_plan(names):
    """Copies whose kernel offers a layout of its own: a step that refuses the switch to it
    leaves its values row-major for every step, and the session still runs its plan."""
    net = gorn.Network("copies", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])]
    for name in names:
        ops.append(probe.layout_copy_op(ops[-1][0], name))
    ops.append(gorn.Output(ops[-1][0]))
    for op in ops:
        net.addOp(op)
    s = pask.Session.Create([Ref], net, [HOST()])
    for _ in range(2):
        (y,) = s.forward([pask.Tensor(X)])
        assert np.array_equal(np.asarray(y), X)
        assert probe.session_planned(s)


@pytest.mark.parametrize("observed", [False, True])
def test_kernels_get_aligned_tensors_from_memory_at_an_odd_offset(observed):
    """An input placed one byte into a chunk reaches the kernels (the probe's checks its
    alignment) as an aligned copy, in the planned forward and op by op."""
    net = gorn.Network("copies", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])]
    ops.append(probe.layout_copy_op(ops[-1][0], "a"))
    ops.append(gorn.Neg(ops[-1][0]))
    ops.append(gorn.Output(ops[-1][0]))
    for op in ops:
        net.addOp(op)
    s = pask.Session.Create([Ref], net, [HOST()])
    s.setLogTime(observed)
    chunk = pask.HostDevice.MemRegion().malloc(X.nbytes + 1, True, 64)
    x = pask.Tensor(gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout()), chunk, 1)
    x.copyData(X)
    for _ in range(2):
        (y,) = s.forward([x])
        assert np.array_equal(np.asarray(y), -X)
    assert probe.session_planned(s) is not observed


def test_a_raising_callback_raises_out_of_forward_and_step():
    net, ops = activations("Neg")
    s = pask.Session.Create([Ref], net, [HOST()])

    class Stop(Exception):
        pass

    def stop(*args):
        raise Stop()
    s.setPostCallBack(stop)
    with pytest.raises(Stop):
        s.forward([pask.Tensor(X)])
    with pytest.raises(Stop):
        s.stepTo(ops[1].op_id, [pask.Tensor(X)])


def test_step_to_sub_and_forward_into_outputs():
    net, ops = activations("Neg", "Abs", "Tanh")
    s = pask.Session.Create([Ref], net, [HOST()])
    (neg,) = s.stepTo(ops[1].op_id, [pask.Tensor(X)])
    assert np.array_equal(np.asarray(neg), -X)
    with pytest.raises(gorn.Error, match="no operation with op_id 99"):
        s.stepTo(99, [pask.Tensor(X)])
    with pytest.raises(gorn.Error, match="input 0 of the network"):
        s.stepTo(ops[1].op_id)
    tail = s.sub(2)
    assert [op.op_id for op in tail.network_view.ops] == [op.op_id for op in ops[2:]]
    assert all(a.same_as(b) for a, b in zip(tail.backends, s.backends))
    (y,) = tail.forward([neg])
    assert np.allclose(np.asarray(y), np.tanh(np.abs(X)))
    assert [op.op_id for op in s.sub(1, -1).network_view.ops] == [op.op_id for op in ops[1:-1]]
    out = pask.Tensor(np.zeros((2, 3), np.float32))
    assert s.forward([pask.Tensor(X)], [out]) is None and np.allclose(np.asarray(out), np.tanh(np.abs(X)))
    with pytest.raises(gorn.Error, match="takes 1 input"):
        s.forward([pask.Tensor(X), pask.Tensor(X)])


@pytest.mark.parametrize("wrong, message", [
    (np.zeros((6,), np.float32), r"output 0 is FP32 \[6\], the result FP32 \[2,3\]"),
    (np.zeros((3, 2), np.float32), r"output 0 is FP32 \[3,2\], the result FP32 \[2,3\]"),
    (np.zeros((2, 3), np.int32), r"output 0 is SInt32 \[2,3\], the result FP32 \[2,3\]"),
    (np.zeros((2, 2, 6), np.int8), r"output 0 is SInt8 \[2,2,6\], the result FP32 \[2,3\]"),
])
def test_forward_into_outputs_refuses_another_type_or_shape_of_the_same_size(wrong, message):
    net, _ = activations("Neg")
    s = pask.Session.Create([Ref], net, [HOST()])
    out = pask.Tensor(wrong)
    with pytest.raises(gorn.Error, match=message):
        s.forward([pask.Tensor(X)], [out])
    assert not np.asarray(out).any()  # left as it was


def on_chunk(chunk, offset=0):
    """An FP32 tensor of X's shape (24 bytes) at `offset` of `chunk`."""
    return pask.Tensor(gorn.TensorType(gorn.FloatType.FP32(), list(X.shape), gorn.Layout()), chunk, offset)


def freed():
    t = on_chunk(pask.HostDevice.MemRegion().malloc(24))
    t.chunk().free()
    return t


def shared(offset):
    chunk = pask.HostDevice.MemRegion().malloc(48)
    return on_chunk(chunk), on_chunk(chunk, offset)


def same_tensor():
    t = on_chunk(pask.HostDevice.MemRegion().malloc(24))
    return t, t


# Two outputs for a network of two results: each a pair, or one good output and a bad one.
@pytest.mark.parametrize("make, message", [
    (freed, r"^Session::forward: output 1: .*the chunk was freed$"),
    (lambda: on_chunk(pask.HostDevice.MemRegion().malloc(32), 16),
     r"^Session::forward: output 1: .*24 bytes at offset 16 lie outside the chunk of 32 bytes$"),
    (same_tensor, r"^Session::forward: outputs 0 and 1 are the same tensor$"),
    (lambda: shared(16), r"^Session::forward: outputs 0 and 1 overlap in memory$"),
    (lambda: shared(0), r"^Session::forward: outputs 0 and 1 overlap in memory$"),
], ids=["freed chunk", "past the chunk", "same tensor", "overlap", "same memory"])
def test_forward_into_outputs_checks_every_output_before_writing_any(make, message):
    net, _ = network_of(1, ("Neg", "x0"), ("Abs", "x0"), ["0", "1"])
    s = pask.Session.Create([Ref], net, [HOST()])
    made = make()
    outputs = list(made) if isinstance(made, tuple) else [pask.Tensor(np.zeros(X.shape, np.float32)), made]
    with pytest.raises(gorn.Error, match=message):
        s.forward([pask.Tensor(X)], outputs)
    assert not np.asarray(outputs[0]).any()  # output 0 left as it was
    # Outputs side by side in one chunk are two outputs.
    apart = shared(24)
    s.forward([pask.Tensor(X)], list(apart))
    assert [np.asarray(t).tolist() for t in apart] == [(-X).tolist(), np.abs(X).tolist()]


def test_profiles_and_forward_entries():
    net, ops = activations("Neg")
    s = pask.Session.Create([Ref], net, [HOST()])
    s.enableTimeProfile(True)
    s.forward([pask.Tensor(X)])
    profile = s.timeProfileResults()
    assert sorted(profile) == [op.op_id for op in ops]
    for total, copy, hard, other in profile.values():
        assert total > 0 and copy >= 0 and hard >= 0 and other >= 0 and copy + hard <= total + 1e-9
    assert s.totalTime() >= sum(p[0] for p in profile.values()) * 0.5
    entries = s.getForwards()
    assert [e[0].op_id for e in entries] == [op.op_id for op in ops]
    op, backend, forward, ins, outs = entries[1]
    assert ins == [ops[0][0].v_id] and outs == [ops[1][0].v_id]
    assert np.array_equal(np.asarray(forward(op, [pask.Tensor(X)], [], backend)[0]), -X)
    backends = s.backends
    backends.append(None)
    assert len(s.backends) == 1


@pytest.mark.parametrize("make, first", [
    (lambda net: pask.Session.Create([Ref], net, [HOST()]), 0),
    (lambda net: pask.Session.CreateWithBackends(net, [pask.Backend.Create(Ref, net, HOST())]), 0),
    (lambda net: pask.Session.Create([Ref], net, [HOST()]).sub(1), 1),
])
def test_forward_entries_of_a_session_that_never_ran(make, first):
    net, ops = activations("Neg", "Abs")
    s = make(net)
    entries = s.getForwards()
    assert [e[0].op_id for e in entries] == [op.op_id for op in ops[first:]]
    bindings = s.backendBindings()
    for (op, backend, _, ins, outs), want in zip(entries, ops[first:]):
        assert backend.same_as(bindings[want.op_id])
        assert ins == [v.v_id for v in want.inputs] and outs == [v.v_id for v in want.outputs]
    assert [e[0].op_id for e in s.getForwards()] == [e[0].op_id for e in entries]
    assert np.array_equal(np.asarray(s.forward([pask.Tensor(X)])[0]), np.abs(-X))


def test_forward_entries_listed_once_for_threads_asking_at_once():
    net, ops = activations(*["Neg", "Abs"] * 100)
    for _ in range(5):
        s = pask.Session.Create([Ref], net, [HOST()])
        assert probe.forwards_from_threads(s, 8) == [len(ops)] * 8
        assert [e[0].op_id for e in s.getForwards()] == [op.op_id for op in ops]


def test_logs_go_to_stdout(capsys):
    net, ops = activations("Neg")
    s = pask.Session.Create([Ref], net, [HOST()])
    s.setLogIO(True)
    s.setLogTime(True)
    s.forward([pask.Tensor(X)])
    out = capsys.readouterr().out
    assert f"[{ops[1].op_id} norvik::gorn::NegNode] inputs:" in out and " ms\n" in out


def test_a_failing_stdout_is_reported_as_unraisable_and_the_forward_completes(monkeypatch):
    class Closed:
        def write(self, text):
            raise ValueError("closed")

    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    monkeypatch.setattr("sys.stdout", Closed())
    net, _ = activations("Neg")
    s = pask.Session.Create([Ref], net, [HOST()])
    s.setLogTime(True)
    (y,) = s.forward([pask.Tensor(X)])
    assert np.array_equal(np.asarray(y), -X)
    assert len(reported) == 3 and all(str(e) == "closed" for e in reported)


OVERLAPPING_FORWARDS = """
import threading
import numpy as np
from norvik import pask
from helpers import Ref, activations

entered, first_done, both_in = threading.Event(), threading.Event(), threading.Barrier(2)


def once(f):
    calls = []
    return lambda *_: None if calls else (calls.append(1), f())


def session(pre, post):
    net, _ = activations("Neg")
    s = pask.Session.Create([Ref], net, [pask.HostDevice.Default()])
    s.setLogIO(True)
    s.setPreCallBack(once(pre))
    s.setPostCallBack(once(post))
    return s


# The first forward lets the second one in, then ends while the second is still running.
first = session(lambda: (entered.set(), both_in.wait(10)), lambda: None)
second = session(lambda: both_in.wait(10), lambda: first_done.wait(10))
x = pask.Tensor(np.ones((2, 3), np.float32))


def run_first():
    first.forward([x])
    first_done.set()


threads = [threading.Thread(target=run_first), threading.Thread(target=lambda: second.forward([x]))]
threads[0].start()
entered.wait(10)
threads[1].start()
for t in threads:
    t.join()
"""


def test_logs_of_overlapping_forwards_on_two_threads_stay_whole():
    # In a child process: a crash at its exit fails the test.
    lines = run_python(OVERLAPPING_FORWARDS).splitlines()
    heads = sorted(line.split(" norvik::gorn::TensorTypeNode")[0] for line in lines)
    expect = [f"[{i} norvik::gorn::{op}Node] {side}:" for i, op in enumerate(["Input", "Neg", "Output"])
              for side in ("inputs", "outputs")]
    assert heads == sorted(expect * 2)
    assert all(line.endswith("merged_distrs=[])") for line in lines)


def test_dumps_are_named_by_op_id_and_index(tmp_path):
    net, ops = activations("Neg")
    for op in ops:
        op.setName("../../escape")
    s = pask.Session.Create([Ref], net, [HOST()])
    s.setDumpOutputs(True, str(tmp_path / "dump"), "SFT")
    s.forward([pask.Tensor(X)])
    names = sorted(os.listdir(tmp_path / "dump"))
    assert names == sorted(f"{op.op_id}_0.txt" for op in ops) and os.listdir(tmp_path) == ["dump"]
    text = (tmp_path / "dump" / f"{ops[1].op_id}_0.txt").read_text().split()
    assert [float(v) for v in text] == (-X).ravel().tolist()
    s.setDumpOutputs(True, str(tmp_path / "raw"), "SFB")
    s.forward([pask.Tensor(X)])
    assert (tmp_path / "raw" / f"{ops[1].op_id}_0.bin").read_bytes() == (-X).tobytes()
    with pytest.raises(gorn.Error, match="hardware arrangement"):
        s.setDumpOutputs(True, str(tmp_path), "HFB")
    s.setDumpOutputs(False, "", "")


def test_snapshot_round_trip(tmp_path):
    net, ops = activations("Neg", "Relu")
    s = pask.Session.Create([Ref], net, [HOST()])
    path = str(tmp_path / "session.snap")
    s.dumpSnapshot(path)
    restored = pask.Session.CreateWithSnapshot(filePath=path, backends=[Ref], devices=[HOST()])
    assert [op.op_id for op in restored.network_view.ops] == [op.op_id for op in ops]
    assert restored.backends[0].snapshot and not s.backends[0].snapshot
    assert np.array_equal(np.asarray(restored.forward([pask.Tensor(X)])[0]), np.maximum(-X, 0))
    sub_path = str(tmp_path / "sub.snap")
    s.sub(1, 3).dumpSnapshot(sub_path)
    part = pask.Session.CreateWithSnapshot(sub_path, [Ref], [HOST()])
    assert [op.op_id for op in part.network_view.ops] == [ops[1].op_id, ops[2].op_id]


def test_a_network_restored_in_a_fresh_process_takes_new_values(tmp_path):
    """The restored network holds ids that a fresh process would hand out first."""
    net, ops = activations("Neg", "Relu")
    path = str(tmp_path / "session.snap")
    pask.Session.Create([Ref], net, [HOST()]).dumpSnapshot(path)
    held = max(v.v_id for op in ops for v in op.outputs)
    out = run_python(f"""
from norvik import gorn, pask
from helpers import Ref
net = pask.Session.CreateWithSnapshot({path!r}, [Ref], [pask.HostDevice.Default()]).network_view.network()
relu = gorn.Relu(net[2][0])
net.insertOp(3, relu)
print(relu[0].v_id)
""")
    assert int(out) > held


def test_bad_snapshots_are_refused(tmp_path):
    net, _ = activations("Neg")
    path = tmp_path / "good.snap"
    pask.Session.Create([Ref], net, [HOST()]).dumpSnapshot(str(path))
    good = path.read_bytes()
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0xFF
    cases = {
        "truncated": good[: len(good) // 2],
        "corrupt": bytes(flipped),
        "foreign": b"{\"not\": \"a snapshot\"}" * 4,
        "empty": b"",
    }
    for name, data in cases.items():
        bad = tmp_path / name
        bad.write_bytes(data)
        with pytest.raises(gorn.Error, match=r"Session::CreateWithSnapshot: .*(not a session snapshot|checksum)"):
            pask.Session.CreateWithSnapshot(str(bad), [Ref], [HOST()])
    with pytest.raises(gorn.Error, match="taken with 1 backend"):
        pask.Session.CreateWithSnapshot(str(path), [Ref, Ref], [HOST(), HOST()])
    with pytest.raises(gorn.Error, match="cannot open"):
        pask.Session.CreateWithSnapshot(str(tmp_path / "missing"), [Ref], [HOST()])


def test_undefined_and_empty_sessions():
    s = pask.Session()
    assert not s.defined()
    for call in (s.totalTime, lambda: s.backends, lambda: s.network_view, lambda: s.forward([])):
        with pytest.raises(gorn.Error, match="undefined handle"):
            call()
    init = pask.Session.Init()
    assert init.defined() and init.totalTime() == 0.0 and init.backends == [] and init.backendBindings() == {}
    with pytest.raises(gorn.Error):
        init.forward([])
    assert not pask.Session(gorn.Network("n", gorn.Framework.ONNX, "1")).defined()


# ---- what forward returns ----------------------------------------------------------------

# Backend class and device URL (None: the host device).
BACKENDS = [
    pytest.param(cpurun.Cpurun, None, id="cpurun"),
    pytest.param(Ref, None, id="reference"),
    pytest.param(km510backend.KM510Backend, "km510://sim0", id="km510"),
]


def network_of(input_count, *chain):
    """Input of `input_count` values, then (operator, input) pairs where input names an
    earlier value ("x0", "x1", ... for the network inputs, "0", "1", ... for operator k's
    output), then an Output of the values listed last: the network and its operations."""
    *steps, outputs = chain
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), list(X.shape), gorn.Layout())] * input_count)
    values = {f"x{i}": inp[i] for i in range(input_count)}
    ops = [inp]
    for k, (name, source) in enumerate(steps):
        ops.append(getattr(gorn, name)(values[source]))
        values[str(k)] = ops[-1][0]
    ops.append(gorn.Output([values[k] for k in outputs]))
    for op in ops:
        net.addOp(op)
    return net, ops


@pytest.mark.parametrize("backend, url", BACKENDS)
@pytest.mark.parametrize("declared, expect", [
    (["1", "0"], [np.abs(X), -X]),  # the second operation's result first
    (["0", "1"], [-X, np.abs(X)]),
])
def test_forward_returns_the_outputs_in_the_declared_order(backend, url, declared, expect, open_device):
    net, _ = network_of(1, ("Neg", "x0"), ("Abs", "x0"), declared)
    session = pask.Session.Create([backend], net, [open_device(url) if url else HOST()])
    results = session.forward([pask.Tensor(X)])
    assert [np.asarray(t).tolist() for t in results] == [e.tolist() for e in expect]


def test_a_network_input_nothing_reads_is_not_returned():
    net, _ = network_of(2, ("Neg", "x0"), ["0"])
    results = pask.Session.Create([Ref], net, [HOST()]).forward([pask.Tensor(X), pask.Tensor(2 * X)])
    assert len(results) == 1 and np.array_equal(np.asarray(results[0]), -X)


def test_a_removed_operation_held_from_python_adds_no_result():
    net, ops = network_of(1, ("Neg", "x0"), ("Abs", "0"), ("Relu", "0"), ["2"])
    spare = ops[2]
    net.removeOpById(spare.op_id)
    results = pask.Session.Create([Ref], net, [HOST()]).forward([pask.Tensor(X)])
    assert len(results) == 1 and np.array_equal(np.asarray(results[0]), np.maximum(-X, 0))
    assert not spare.isBoundToNetwork()
