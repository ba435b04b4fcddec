"""Network classes, their registration and the read-only queries and views."""

import pytest
from helpers import chain, doc, docs, ids, signatures, tensor

from norvik import gorn

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


# ---- registration ---------------------------------------------------------------------


def test_classes_and_bases():
    assert gorn.NetworkBase.__bases__ == (gorn.ObjectRef,) and gorn.NetworkBase.__doc__ == "表示网络的基类."
    assert gorn.Network.__bases__ == (gorn.NetworkBase,) and gorn.Network.__doc__ == "表示网络的类"
    assert gorn.NetworkView.__bases__ == (gorn.NetworkBase,)
    assert gorn.NetworkBase.type_key == "norvik::gorn::NetworkBaseNode"
    assert gorn.Network.type_key == "norvik::gorn::NetworkNode"
    assert gorn.NetworkView.type_key == "norvik::gorn::NetworkViewNode"
    assert gorn.ValueUsesInfo.__doc__ == (
        "\n\t\t\tlist[tuple(Operation, uint64_t)]表示的使用信息,\n\t\t\t每个tuple(Operation, uint64_t)表示使用的Op, 以及在该Op输入中的index\n\t\t"
    )


def test_framework_enum():
    assert gorn.Framework.__doc__.startswith("表示前端框架的枚举")
    members = [(m, int(v)) for m, v in gorn.Framework.__members__.items()]
    assert members == [("PYTORCH", 0), ("CAFFE", 1), ("TENSORFLOW", 2), ("DARKNET", 3), ("ONNX", 4)]
    assert gorn.Framework(4) == gorn.Framework.ONNX and gorn.ONNX is gorn.Framework.ONNX


@pytest.mark.parametrize("cls", [gorn.NetworkBase, gorn.ValueUsesInfo])
def test_classes_without_default_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_default_constructors_give_undefined_handles():
    assert not gorn.Network().defined() and not gorn.NetworkView().defined()
    for fn in (lambda: gorn.Network().name, lambda: gorn.Network().ops, lambda: gorn.Network().inputs()):
        with pytest.raises(gorn.Error, match="undefined handle"):
            fn()


def test_init_defaults():
    net = gorn.Network.Init()
    assert net.name == "" and net.framework_kind == gorn.Framework.PYTORCH and net.framework_version == ""
    assert net.norvik_gorn_version == "" and net.norvik_version == ""
    assert net.swap_mode is False and net.llm_mode is False
    assert net.params_bytes == 0 and net.params_md5 == EMPTY_MD5
    assert net.tags == {} and net.ops == [] and net.inputs() == [] and net.outputs() == []
    assert type(net.ai_target) is gorn.CompileTarget and net.ai_target.typeKey() == "norvik::gorn::SeloTargetNode"
    assert gorn.NetworkBase.Init().ops == [] and gorn.NetworkView.Init().inputs() == []


def test_constructor_overloads_and_shared_default_target():
    a = gorn.Network("a", gorn.Framework.ONNX, "1")
    b = gorn.Network("b", gorn.Framework.ONNX, "1")
    assert a.ai_target.same_as(b.ai_target)  # the overload's one default object
    assert not gorn.Network.Init().ai_target.same_as(a.ai_target)
    swap = gorn.Network("a", gorn.Framework.ONNX, "1", True)
    assert swap.swap_mode and not swap.llm_mode
    llm = gorn.Network("a", gorn.Framework.CAFFE, "2", False, True)
    assert llm.llm_mode and llm.framework_kind == gorn.Framework.CAFFE and llm.framework_version == "2"
    host = gorn.HostTarget.Init()
    targeted = gorn.Network("a", gorn.Framework.ONNX, "1", host)
    assert targeted.ai_target.same_as(host) and not targeted.swap_mode
    assert gorn.Network(name="名", framework_kind=gorn.Framework.ONNX, framework_version="v").name == "名"


def test_downcast_constructor():
    net = chain(1)
    assert gorn.Network(net).same_as(net)
    view = net.view(0)
    assert not gorn.Network(view).defined()
    assert gorn.NetworkBase(net).same_as(net) and type(gorn.NetworkBase(net)) is gorn.NetworkBase


def test_clone():
    net = chain(1)
    c = net.clone()
    assert type(c) is gorn.Network and not c.same_as(net) and ids(c.ops) == ids(net.ops)
    base = gorn.NetworkBase.clone(net)
    assert type(base) is gorn.NetworkBase and base.defined()
    assert doc(gorn.Network.clone) == doc(gorn.ObjectRef.clone)


def test_deep_clone_binds_its_own_operations():
    net = chain(1)
    deep = net.clone(depth=3)
    assert all(not a.same_as(b) for a, b in zip(deep.ops, net.ops))
    assert all(op.network().same_as(deep) for op in deep.ops)
    del deep
    assert all(op.network().same_as(net) for op in net.ops)
    assert all(v.network().same_as(net) for op in net.ops for v in op.outputs)


def test_docstrings_and_signatures():
    assert doc(gorn.NetworkBase.__getitem__) == "获取网络的第index个算子."
    assert doc(gorn.NetworkBase.getOpById) == (
        "\n\t\t\t\t根据指定ID获取网络中的Op\n\t\t\t\t:param\top_id:\t\t指定的ID\n\t\t\t\t:raise:\t\t\t\t如果op_id指定的Op不存在则抛出异常\n\t\t\t\t"
    )
    assert doc(gorn.NetworkBase.getPreOpById) == "获取网络Op列表中(即执行序)某个Op的前一个Op"
    assert len(docs(gorn.NetworkBase.view)) == 5
    assert gorn.NetworkBase.ops.__doc__ == "Op列表" and gorn.Network.params_md5.__doc__ == "参数的MD5"
    assert doc(gorn.NetworkView.network) == "获取该网络视图对应的Network."
    assert doc(gorn.Value.network) == "获取该数据绑定的网络"
    sig = signatures(gorn.Network.dumpJson)[0]
    assert "stream: io.BytesIO" in sig and "calc_md5: bool = True" in sig


# ---- queries ----------------------------------------------------------------------------


def test_ops_inputs_outputs_and_indexing():
    net = chain(2)
    assert ids(net.ops) == [0, 1, 2, 3]
    assert all(type(op) is gorn.Operation for op in net.ops)
    assert net[1].typeKey() == "norvik::gorn::ReLUNode" and net[-1].typeKey() == "norvik::gorn::OutputNode"
    (x,) = net.inputs()
    (y,) = net.outputs()
    assert x.same_as(net[0][0]) and y.same_as(net[2][0])
    lst = net.inputs()
    lst.append(None)
    assert len(net.inputs()) == 1 and net.inputs() is not net.inputs()
    with pytest.raises(gorn.Error):
        net[4]


class ReluSub(gorn.Relu):
    pass


# Operator instances are taken where Operation is: a registered class is recognised once
# seen, a Python subclass is checked each time, a never-constructed instance is refused.
def test_operator_classes_as_operation_arguments():
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    for cls in (gorn.Relu, gorn.Relu, ReluSub, ReluSub, gorn.Sigmoid):
        net.addOp(cls(inp[0]))
        with pytest.raises(TypeError, match="incompatible function arguments"):
            net.addOp(cls.__new__(cls))
    assert [op.typeKey() for op in net.ops][1:] == ["norvik::gorn::ReLUNode"] * 4 + ["norvik::gorn::SigmoidNode"]


def test_lookup_by_id():
    net = chain(2)
    assert net.getOpById(2).same_as(net[2]) and ids(net.getOpsById([2, 0])) == [2, 0]
    v = net[1][0]
    assert net.getValueById(v.v_id).same_as(v) and net.containsValueById(v.v_id)
    assert [x.v_id for x in net.getValuesById([v.v_id])] == [v.v_id]
    assert not net.containsValueById(-5)
    assert net.getOpIndexById(3) == 3
    for fn in (lambda: net.getOpById(99), lambda: net.getValueById(-5), lambda: net.getOpIndexById(99)):
        with pytest.raises(gorn.Error):
            fn()


def test_uses_producers_consumers_and_neighbours():
    net = chain(2)
    v = net[1][0]
    assert ids(net.getUsesOpByValueId(v.v_id)) == [2] and net.getUsesNumByValueId(v.v_id) == 1
    assert ids(net.getProducersByOpId(2, True)) == [1] and ids(net.getConsumersByOpId(1, False)) == [2]
    assert net.getPreOpById(2).same_as(net[1]) and net.getNextOpById(2).same_as(net[3])
    assert not net.getPreOpById(0).defined() and not net.getNextOpById(3).defined()
    with pytest.raises(TypeError):
        net.getProducersByOpId(5)


def test_list_queries_need_a_network_receiver():
    view = chain(2).view(0)
    assert view.getOpById(1).op_id == 1
    for name, args in [("getOpsById", ([1],)), ("getValuesById", ([0],)), ("getProducersByOpId", (1, True)),
                       ("getConsumersByOpId", (1, True))]:
        with pytest.raises(TypeError):
            getattr(view, name)(*args)


# ---- views ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (([3, 1],), [1, 3]),  # op ids, kept in execution order
        (([2, 3, 1],), [1, 2, 3]),  # consecutive operations given out of order
        (([3, 4],), [3, 4]),  # a run reaching the last operation
        ((3,), [3, 4]),  # from a start index
        ((-2,), [3, 4]),
        ((1, 3), [1, 2]),  # start, end
        ((-3, -1), [2, 3]),
        ((lambda op: op.op_id % 2 == 0,), [0, 2, 4]),
        (([],), []),
    ],
)
def test_view_overloads(args, expected):
    net = chain(3)
    assert ids(net.view(*args).ops) == expected


def test_view_of_operations_is_reachable():
    net = chain(3)
    view = net.view(net.ops[1:3])
    assert ids(view.ops) == [1, 2]
    ops = net.ops
    assert ids(net.view([ops[3], ops[1], ops[3], ops[1]]).ops) == [1, 3]  # in execution order, each once
    with pytest.raises(gorn.Error):
        net.view([gorn.Relu(net[1][0])])  # not in the network


def test_view_except_and_by_op_id():
    net = chain(3)
    assert ids(net.viewExcept([0, 4]).ops) == [1, 2, 3]
    assert ids(net.viewByOpId(1, 3).ops) == [1, 2, 3]
    with pytest.raises(gorn.Error):
        net.viewByOpId(3, 1)
    with pytest.raises(gorn.Error):
        net.view(1, 9)


def test_view_inputs_outputs_and_network():
    net = chain(3)
    view = net.view(1, 3)
    assert [v.v_id for v in view.inputs()] == [net[0][0].v_id]
    assert [v.v_id for v in view.outputs()] == [net[2][0].v_id]
    assert view.network().same_as(net) and type(view.network()) is gorn.Network
    assert view.ai_target.same_as(net.ai_target)


def test_view_judge_errors():
    net = chain(1)

    def boom(op):
        raise KeyError("judge")

    with pytest.raises(KeyError):
        net.view(boom)
    with pytest.raises(RuntimeError):
        net.view(lambda op: "not a bool" if False else object())
    with pytest.raises(RuntimeError):
        net.view(None)  # an empty function called for the first operation


def test_set_outputs_order_by_value_ids():
    net = chain(1)
    a, b = gorn.Relu(net[1][0]), gorn.Relu(net[1][0])
    net.insertOp(2, a).insertOp(3, b)
    view = net.view(1, 4)
    order = [v.v_id for v in view.outputs()]
    assert order == [net[1][0].v_id, a[0].v_id, b[0].v_id]  # used outside, or by nothing
    assert view.setOutputsOrderByValueIds(order[::-1]) is view
    assert [v.v_id for v in view.outputs()] == order[::-1]
    with pytest.raises(gorn.Error):
        view.setOutputsOrderByValueIds([order[0]])


def two_outputs(declared):
    """Input x, a = Neg(x), b = Abs(x), Output of the values named by `declared` ("ab" or
    "ba"): the network and its values by name."""
    net = gorn.Network("two", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    a, b = gorn.Neg(inp[0]), gorn.Abs(inp[0])
    values = {"x": inp[0], "a": a[0], "b": b[0]}
    for op in (inp, a, b, gorn.Output([values[k] for k in declared])):
        net.addOp(op)
    return net, values


@pytest.mark.parametrize("declared", ["ab", "ba"])
@pytest.mark.parametrize("whole", [
    pytest.param(lambda net: net.view(0).outputs(), id="view-from-0"),
    pytest.param(lambda net: net.viewExcept([]).outputs(), id="viewExcept"),
    pytest.param(lambda net: net.view(lambda op: True).view(0, 4).outputs(), id="view-of-view"),
])
def test_a_view_of_the_whole_network_lists_its_outputs_in_declared_order(declared, whole):
    net, values = two_outputs(declared)
    expected = [values[k].v_id for k in declared]
    assert [v.v_id for v in net.outputs()] == expected
    assert [v.v_id for v in whole(net)] == expected


def test_a_view_of_part_of_the_network_lists_outputs_in_execution_order():
    net, values = two_outputs("ba")
    assert [v.v_id for v in net.view(0, 3).outputs()] == [values["a"].v_id, values["b"].v_id]
    view = net.view(0)
    assert [v.v_id for v in view.setOutputsOrderByValueIds([values["a"].v_id, values["b"].v_id]).outputs()] == [
        values["a"].v_id, values["b"].v_id]


@pytest.mark.parametrize("with_output", [True, False])
def test_a_network_input_nothing_reads_is_no_output(with_output):
    net = gorn.Network("n", gorn.Framework.ONNX, "1")
    inp = gorn.Input([tensor(), tensor()])
    neg = gorn.Neg(inp[0])
    for op in (inp, neg) + ((gorn.Output(neg[0]),) if with_output else ()):
        net.addOp(op)
    view = net.view(0)
    assert [v.v_id for v in view.inputs()] == [inp[0].v_id, inp[1].v_id]
    assert [v.v_id for v in view.outputs()] == [neg[0].v_id]
    assert [v.v_id for v in net.view(0, 1).outputs()] == [inp[0].v_id]  # the Input alone


def test_an_operation_outside_the_network_is_no_use_for_a_view():
    net = chain(2)
    stray = gorn.Neg(net[1][0])  # made, never added
    assert net[1][0].getUsesNum() == 2
    assert [v.v_id for v in net.view([1, 2]).outputs()] == [net[2][0].v_id]
    del stray


def test_to_network_completes_inputs_and_outputs():
    net = chain(3)
    standalone = net.view(2, 4).toNetwork()
    keys = [op.typeKey() for op in standalone.ops]
    assert keys == ["norvik::gorn::InputNode", "norvik::gorn::ReLUNode", "norvik::gorn::ReLUNode", "norvik::gorn::OutputNode"]
    assert not standalone[1].same_as(net[2])  # copies, bound to the new network
    assert standalone[1].network().same_as(standalone) and net[2].network().same_as(net)
    assert standalone.name == net.name and len(net.ops) == 5


def test_network_converts_implicitly_to_a_view_of_itself():
    net = chain(2)
    # A Network where a NetworkView is expected stands for a view of the whole network.
    assert gorn.NetworkView.network(net).same_as(net)
    whole = gorn.NetworkView.toNetwork(net)
    assert [op.typeKey() for op in whole.ops] == [op.typeKey() for op in net.ops]
    assert not gorn.NetworkView(net).defined()  # the explicit call stays the down-cast


def test_values_and_operations_know_their_network():
    net = chain(1)
    v = net[1][0]
    assert v.isBoundToNetwork() and v.network().same_as(net) and type(v.network()) is gorn.Network
    free = gorn.Value(tensor())
    assert not free.isBoundToNetwork() and not free.network().defined()


def test_dropping_the_network_unbinds_values():
    net = chain(1)
    v = net[1][0]
    op = net[1]
    del net
    assert not v.isBoundToNetwork() and not op.isBoundToNetwork()


def test_a_value_detached_by_hand_forgets_the_network_with_it():
    net = chain(1)
    op = net[1]
    old = op[0]
    op.setOutputs([gorn.Value(tensor())])  # the network is not told
    del net
    assert not old.isBoundToNetwork() and not old.network().defined()
