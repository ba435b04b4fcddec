import numpy as np
import pytest

from norvik import gorn, pask

import _norvik_probe as probe

from helpers import Ref, activations, doc, docs

HOST = pask.HostDevice.Default


def test_create_resolves_the_class_by_type_key():
    net, ops = activations("Neg")
    b = pask.Backend.Create(Ref, net, HOST())
    assert type(b) is pask.Backend and b.type_key == "norvik::pask::BackendNode"
    assert b.network_view.network().same_as(net) and b.device.same_as(HOST())
    assert not b.time_profile and not b.snapshot

    class Sub(Ref):
        pass
    assert type(pask.Backend.Create(Sub, net, HOST())) is pask.Backend
    assert doc(pask.Backend.Create).split("\n")[1].strip() == "创建指定类型的Backend."


def test_create_refusals():
    net, _ = activations("Neg")

    class NoKey:
        pass

    class IntKey:
        type_key = 5
    with pytest.raises(TypeError):
        pask.Backend.Create(Ref(), net, HOST())
    with pytest.raises(AttributeError):
        pask.Backend.Create(NoKey, net, HOST())
    with pytest.raises(RuntimeError) as err:
        pask.Backend.Create(IntKey, net, HOST())
    assert not isinstance(err.value, gorn.Error)
    for cls, key in [(gorn.Network, "norvik::gorn::NetworkNode"), (IntKey, None)]:
        if key is None:
            cls.type_key = key = "no::such::Node"
        with pytest.raises(gorn.Error) as err:
            pask.Backend.Create(cls, net, HOST())
        assert str(err.value) == (
            f"Check failed: (ptr->isInstance<BackendNode>()) is false\ntype_key: {key} is NOT a Backend Type")
        assert probe.last_check_code() == 11010


def test_init_refuses_an_operator_without_kernel_by_name():
    net, ops = activations("Neg")
    unknown = probe.unknown_op(ops[1][0])
    net.insertOp(2, unknown)
    with pytest.raises(gorn.Error, match=rf"^Backend::init: operation {unknown.op_id} is not supported: "
                                         r"norvik_probe::UnknownOpNode: no kernel for this operator$"):
        pask.Backend.Create(Ref, net, HOST())


def test_forward_op_allocates_or_fills_outputs(open_device):
    net, ops = activations("Abs")
    dev = open_device("km510://sim7")
    b = pask.Backend.Create(Ref, net, dev)
    x = pask.Tensor(np.float32([[-1, 2, -3], [4, -5, 6]]))
    first, second = b.forwardOp(ops[1], [x]), b.forwardOp(ops[1], [x])  # two calls, two empty output lists
    assert len(first) == 1 and not first[0].same_as(second[0])
    assert first[0].isOn(dev.defaultMemRegion()) and np.asarray(first[0]).tolist() == [[1, 2, 3], [4, 5, 6]]
    out = pask.Tensor(np.zeros((2, 3), np.float32))
    assert b.forwardOp(ops[1], [x], [out])[0].same_as(out) and np.asarray(out)[1, 1] == 5
    with pytest.raises(TypeError):
        b.forwardOp(ops[1], [x, None])
    with pytest.raises(gorn.Error, match="only FP32 is supported"):
        b.forwardOp(ops[1], [pask.Tensor(np.int32([[1, 2, 3], [4, 5, 6]]))])


def test_native_functions_as_callables():
    net, ops = activations("Neg", "Tanh")
    b = pask.Backend.Create(Ref, net, HOST())
    x = pask.Tensor(np.float32([[1, 2, 3], [4, 5, 6]]))
    assert b.isOpSupported(ops[1]) and not b.isOpSupported(probe.unknown_op(ops[1][0]))
    forward = b.getForwardFunc(ops[1])
    assert np.asarray(forward(ops[1], [x], [], b)[0])[0].tolist() == [-1, -2, -3]
    b.getInitFunc(ops[2])(ops[2], b)
    assert b.getForwardFunc(probe.unknown_op(ops[1][0])) is None and b.getInitFunc(probe.unknown_op(ops[1][0])) is None
    whole = b.getForwardFunc()
    (y,) = whole(net, [x], {}, b, HOST(), 0, 0)
    assert np.allclose(np.asarray(y), np.tanh(-np.asarray(x)))
    (neg,) = whole(net, [x], {}, b, HOST(), 0, 2)  # the first two operations
    assert np.asarray(neg)[1].tolist() == [-4, -5, -6]
    with pytest.raises(TypeError):
        whole(net, [x], {}, b, HOST(), 256, 0)
    assert [d.split("\n")[1].strip() for d in docs(b.getForwardFunc)] == ["获取指定算子的前向函数.", "获取后端的前向函数."]


def test_device_fork_and_profile():
    net, ops = activations("Neg")
    b = pask.Backend.Create(Ref, net, HOST())
    assert b.setDevice(HOST()) is b
    forked = b.fork()
    assert forked is not b and not forked.same_as(b) and forked.network_view.same_as(b.network_view)
    x = pask.Tensor(np.float32([[1, 2, 3], [4, 5, 6]]))
    assert np.asarray(forked.forwardOp(ops[1], [x])[0])[0, 0] == -1
    b.enableTimeProfile(True)
    assert b.time_profile
    b.setTimeElapses(op_id=3, memcpy_time=0.5, hard_time=1.5)
    b.deinit()
    assert not b.network_view.defined() and not b.device.defined()


def test_undefined_backend_is_refused():
    b = pask.Backend()
    for read in (lambda: b.device, lambda: b.network_view, lambda: b.time_profile, lambda: b.snapshot,
                 lambda: b.fork(), lambda: b.apply()):
        with pytest.raises(gorn.Error, match="undefined handle"):
            read()
    assert not pask.Backend(gorn.Network("n", gorn.Framework.ONNX, "1")).defined()
