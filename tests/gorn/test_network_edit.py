"""Editing networks: names, flags, tags, targets, operations and connections."""

import gc
import random
import sys

import pytest
from helpers import chain, doc, ids, run_python, signatures, tensor

from norvik import gorn


def test_setters_return_the_receiver_and_chain():
    net = gorn.Network.Init()
    assert net.setName("x") is net and net.name == "x"
    assert net.setName("y").setLLMMode(True) is net and net.llm_mode and net.name == "y"


def test_set_ai_target_gives_a_network_base_on_the_same_node():
    net = chain(1)
    host = gorn.HostTarget.Init()
    r = net.setAITarget(host)
    assert type(r) is gorn.NetworkBase and r.same_as(net) and not hasattr(r, "setName")
    assert type(net) is gorn.Network and net.ai_target.same_as(host)
    base = gorn.NetworkBase.Init()
    assert base.setAITarget(host) is base


def test_tags():
    net = gorn.Network.Init()
    s = gorn.String("v")
    assert net.getTag("k") is None and net.removeTag("k") is False
    assert net.setTag("k", s) is net
    tag = net.getTag("k")
    assert type(tag) is gorn.ObjectRef and tag.same_as(s)
    tags = net.tags
    assert list(tags) == ["k"] and tags["k"].same_as(s)
    tags.clear()
    assert net.getTag("k") is not None  # the dict is a copy
    assert net.removeTag("k") is True and net.tags == {}


def test_add_assigns_ids_and_binds():
    net = chain(2)
    assert ids(net.ops) == [0, 1, 2, 3]
    assert all(op.isBoundToNetwork() and op.network().same_as(net) for op in net.ops)
    assert net[1].preOp().same_as(net[0]) and net[1].nextOp().same_as(net[2])


def test_insert_op_and_insert_by_id():
    net = chain(1)
    a = gorn.Relu(net[0][0])
    assert net.insertOp(1, a) is net and ids(net.ops) == [0, 3, 1, 2]
    b = gorn.Relu(net[0][0])
    net.insertOpById(1, b)
    assert ids(net.ops) == [0, 3, 4, 1, 2]
    with pytest.raises(gorn.Error):
        net.insertOpById(99, gorn.Relu(net[0][0]))


def make_case(case):
    """A network and the operation that the case inserts into it."""
    net = chain(1)
    x = net[0][0]
    if case == "input into non-empty":
        return net, gorn.Input(tensor())
    if case == "non-input into empty":
        return gorn.Network.Init(), gorn.Relu(x)
    if case == "undefined":
        return net, gorn.Operation(gorn.ObjectRef())
    if case == "in another network":
        return net, chain(1)[1]
    if case == "already here":
        return net, net[1]
    if case == "op_id taken":
        return net, gorn.Relu(x).setId(1)
    if case == "no inputs":
        return net, gorn.Relu.Init()
    if case == "v_id taken":
        op = gorn.Relu(x)
        op.setOutputs([gorn.Value(tensor()).setId(net[1][0].v_id)])
        return net, op
    if case == "input from elsewhere":
        return net, gorn.Relu(gorn.Value(tensor()))
    raise AssertionError(case)


@pytest.mark.parametrize(
    "case",
    ["input into non-empty", "non-input into empty", "undefined", "in another network", "already here",
     "op_id taken", "no inputs", "v_id taken", "input from elsewhere"],
)
def test_insert_refusals(case):
    net, op = make_case(case)
    before = ids(net.ops)
    with pytest.raises(gorn.Error):
        net.addOp(op)
    assert ids(net.ops) == before


ADD_OP_SIGNATURE = "addOp(self: norvik.gorn.Network, op: norvik.gorn.Operation) -> norvik.gorn.Network"
ADD_OP_ARGUMENT_ERROR = ("addOp(): incompatible function arguments. The following argument types are supported:\n"
                         "    1. (self: norvik.gorn.Network, op: norvik.gorn.Operation) -> norvik.gorn.Network\n\n"
                         "Invoked with: ")


class NetworkSub(gorn.Network):
    pass


def test_add_op_function_and_result():
    assert gorn.Network.addOp.__name__ == "addOp"
    assert signatures(gorn.Network.addOp) == [ADD_OP_SIGNATURE]
    assert doc(gorn.Network.addOp).startswith("\n\t\t\t\t向网络中添加算子\n\t\t\t\t:param op:\t\t\t被添加的算子\n")
    for cls in (gorn.Network, NetworkSub):
        net = cls("n", gorn.Framework.ONNX, "1")
        inp = gorn.Input(tensor())
        assert net.addOp(inp) is net and net.addOp(op=gorn.Relu(inp[0])) is net
        assert gorn.Network.addOp(net, gorn.Relu(inp[0])) is net
        assert type(net) is cls and ids(net.ops) == [0, 1, 2]
        # The network's own object comes back with one count for the caller, no more.
        count = sys.getrefcount(net)
        for _ in range(100):
            net.addOp(gorn.Relu(inp[0]))
        assert sys.getrefcount(net) == count


# Every call form that is not one constructed operation by position raises as it always did.
@pytest.mark.parametrize("call", [
    lambda net, op: net.addOp(),
    lambda net, op: net.addOp(op, op),
    lambda net, op: net.addOp(None),
    lambda net, op: net.addOp(1),
    lambda net, op: net.addOp(op[0]),
    lambda net, op: net.addOp(gorn.Relu.__new__(gorn.Relu)),
    lambda net, op: net.addOp(opp=op),
    lambda net, op: gorn.Network.addOp(gorn.Network.__new__(gorn.Network), op),
    lambda net, op: gorn.Network.addOp(gorn.NetworkBase.Init(), op),
])
def test_add_op_argument_errors(call):
    net = chain(1)
    op = gorn.Relu(net[0][0])
    with pytest.raises(TypeError) as err:
        call(net, op)
    assert str(err.value).startswith(ADD_OP_ARGUMENT_ERROR)
    assert ids(net.ops) == [0, 1, 2] and not op.isBoundToNetwork()


@pytest.mark.parametrize("case, message", [
    ("non-input into empty", "Network::insertOp: a network must start with an Input operation, not "
                             "norvik::gorn::ReLUNode"),
    ("already here", "Network::insertOp: the operation is already in this network"),
    ("op_id taken", "Network::insertOp: op_id 1 is already allocated in the network"),
])
def test_add_op_error_messages(case, message):
    net, op = make_case(case)
    with pytest.raises(gorn.Error) as err:
        net.addOp(op)
    assert str(err.value).endswith("\n" + message)


def test_the_largest_ids():
    net = chain(0)
    top = 2**63 - 1
    net.insertOp(1, gorn.Relu(net[0][0]).setId(top))
    with pytest.raises(gorn.Error, match="no free op_id"):
        net.insertOp(1, gorn.Relu(net[0][0]))
    assert ids(net.ops) == [0, top, 1]


def test_ids_at_the_top_of_the_range_do_not_use_up_the_ids():
    """An id given at or past 2**30 does not move the process's count: new values take ids
    below it, and skip it once the count gets there."""
    out = run_python("""
from norvik import gorn
from helpers import chain
net = chain(3)
net[1][0].setId(2**31 - 1)
print(0 <= gorn.Relu(net[1][0])[0].v_id < 2**30)
net.replaceOpKeepUses(net[3], gorn.Relu.Init())
print(0 <= net[3][0].v_id < 2**30)
print(len(net.ops), net[1][0].v_id == 2**31 - 1, net.getValueById(2**31 - 1).same_as(net[1][0]))
net[2][0].setId(2**30 - 1)  # below: the count moves past it
net[3][0].setId(2**30 + 1)  # set aside
print([gorn.Relu(net[3][0])[0].v_id - 2**30 for _ in range(3)])
""")
    assert out.splitlines() == ["True", "True", "5 True True", "[0, 2, 3]"]


@pytest.mark.parametrize("pattern", [
    lambda k: 1000 + k,  # in sequence
    lambda k: 5000 - 3 * k,  # descending, a few apart
    lambda k: k << 13,  # apart by powers of two
    lambda k: k << 40,
    lambda k: 2**62 + (k << 27),
    lambda k: random.Random(k).randrange(2**63),
])
def test_ids_of_any_spread_are_found_through_removals(pattern):
    """Operations with ids given by the caller, then half of them removed in a random
    order: every id left is found, every removed one is not."""
    net = chain(0)
    x = net[0][0]
    given = sorted({pattern(k) for k in range(1, 301)})  # the Input and Output have 0 and 1
    for op_id in given:
        net.insertOp(len(net.ops) - 1, gorn.Relu(x).setId(op_id))
    rng = random.Random(3)
    removed = set(rng.sample(given, len(given) // 2))
    for op_id in rng.sample(sorted(removed), len(removed)):
        net.removeOpById(op_id)
    for op_id in given:
        if op_id in removed:
            with pytest.raises(gorn.Error):
                net.getOpById(op_id)
        else:
            assert net.getOpById(op_id).op_id == op_id


def test_remove_op_by_id():
    net = chain(2)
    op = net[1]
    assert net.removeOpById(1) is net and ids(net.ops) == [0, 2, 3]
    assert not op.isBoundToNetwork() and not op[0].isBoundToNetwork()
    with pytest.raises(gorn.Error):
        net.removeOpById(1)


def test_remove_op_calls_f_once_per_operation_in_order():
    net = chain(3)
    seen = []

    def f(op):
        seen.append(op.op_id)
        return op.op_id in (1, 2)

    r = net.removeOp(f)
    assert r is not net and r.same_as(net) and type(r) is gorn.Network
    assert seen == [0, 1, 2, 3, 4] and ids(net.ops) == [0, 3, 4]


def test_remove_op_removing_every_operation():
    net = chain(3)
    net.removeOp(lambda op: True)
    assert net.ops == []


def test_remove_op_tolerates_f_editing_the_network():
    net = chain(3)
    seen = []

    def f(op):
        seen.append(op.op_id)
        if op.op_id == 1:
            net.removeOpById(2)  # a later operation goes away during the walk
        return op.op_id == 3

    net.removeOp(f)
    assert seen == [0, 1, 2, 3, 4] and ids(net.ops) == [0, 1, 4]


def test_remove_op_failures():
    net = chain(2)

    def f(op):
        if op.op_id == 2:
            raise LookupError("stop")
        return op.op_id == 1

    with pytest.raises(LookupError):
        net.removeOp(f)
    assert ids(net.ops) == [0, 2, 3]  # removals before the failure stay
    with pytest.raises(RuntimeError):
        net.removeOp(lambda op: object())
    with pytest.raises(RuntimeError):
        net.removeOp(None)
    assert ids(net.ops) == [0, 2, 3]
    empty = gorn.Network.Init()
    assert empty.removeOp(None).same_as(empty)


def test_replace_op_by_id_keep_uses(tmp_path):
    net = chain(2)
    new = gorn.Sigmoid(net[0][0])
    assert net.replaceOpByIdKeepUses(1, new) is net
    assert net[1].same_as(new) and net[2].inputs[0].same_as(new[0]) and new.op_id == 1
    net.dumpJsonToFile(str(tmp_path / "n.json"))  # validates
    with pytest.raises(gorn.Error):
        net.replaceOpByIdKeepUses(99, gorn.Sigmoid(net[0][0]))


def test_replace_op_keep_uses_takes_over_inputs():
    net = chain(2)
    old = net[2]
    new = gorn.Tanh.Init()
    net.replaceOpKeepUses(old, new)
    assert net[2].same_as(new) and new.inputs[0].same_as(net[1][0])
    assert len(new.outputs) == 1 and net[3].inputs[0].same_as(new[0])  # results inferred, use kept
    assert not old.isBoundToNetwork()
    # Only the operation in the network counts as a use; the two input lists part on a write.
    taken = net[1][0]
    assert taken.getUsesOp() == [new]
    new.setInput(0, net[0][0])
    assert old.inputs[0].same_as(taken) and new.inputs[0].same_as(net[0][0]) and taken.getUsesOp() == []
    old.setInput(0, net[0][0])
    assert new.inputs[0].same_as(net[0][0]) and len(old.inputs) == len(new.inputs) == 1


def test_replace_op_without_keeping_uses():
    net = chain(2)
    new = gorn.Sigmoid(net[0][0])
    assert net.replaceOp(net[1], new) is net
    assert net[1].same_as(new)
    # The consumer still reads the replaced operation's output: it is no longer made here.
    assert not net[2].inputs[0].isBoundToNetwork()
    new2 = gorn.Sigmoid(net[0][0])
    net.replaceOpById(1, new2)
    assert net[1].same_as(new2)


def test_replace_refusal_keeps_the_network():
    net = chain(2)
    old = net[1]
    with pytest.raises(gorn.Error):
        net.replaceOpById(1, chain(1)[1])  # bound elsewhere
    assert net[1].same_as(old) and old.network().same_as(net)


@pytest.mark.parametrize("size, rounds, burst", [(30, 40, 6), (400, 12, 150)])
def test_indexes_follow_runs_of_edits(size, rounds, burst):
    """Look-ups by id and position stay true through runs of edits made without reading
    the operation list in between (removals leave holes that a later read or enough
    holes close)."""
    rng = random.Random(10)
    net = chain(size)
    x = net[0][0]
    order = ids(net.ops)  # the expected op ids in execution order
    next_id = max(order) + 1
    gone = set()  # ids of operations taken out, and of their outputs
    for _ in range(rounds):
        for _ in range(rng.randint(1, burst)):
            middle = order[1:-1]
            kind = rng.choice(["remove", "insert", "replace", "setid"] if middle else ["insert"])
            if kind == "insert":
                at = rng.choice(order[1:])
                op = gorn.Relu(x)
                net.insertOpById(at, op)
                order.insert(order.index(at), op.op_id)
            elif kind == "remove":
                victim = rng.choice(middle)
                gone.add(("op", victim))
                gone.update(("value", v.v_id) for v in net.getOpById(victim).outputs)
                net.removeOpById(victim)
                order.remove(victim)
            elif kind == "replace":
                victim = rng.choice(middle)
                net.replaceOpByIdKeepUses(victim, gorn.Sigmoid(x))
            else:
                victim = rng.choice(middle)
                net.getOpById(victim).setId(next_id)
                order[order.index(victim)] = next_id
                gone.add(("op", victim))
            next_id = max(next_id, max(order) + 1)
        # Queries first (they must not depend on a read of the list), then the list.
        for index, op_id in enumerate(order):
            assert net.getOpIndexById(op_id) == index and net[index].op_id == op_id
            assert net.getOpById(op_id).op_id == op_id
            pre, nxt = net.getPreOpById(op_id), net.getNextOpById(op_id)
            assert (pre.op_id if pre.defined() else None) == (order[index - 1] if index else None)
            assert (nxt.op_id if nxt.defined() else None) == (order[index + 1] if index + 1 < len(order) else None)
        assert ids(net.ops) == order
        ops = net.ops
        for op in ops[1:]:
            for v in op.outputs:
                assert net.getValueById(v.v_id).same_as(v) and net.containsValueById(v.v_id)
        users = [(op.op_id, {k for k, v in enumerate(op.inputs) if v.same_as(x)}) for op in ops]
        users = [(i, s) for i, s in users if s]
        assert [(op.op_id, s) for op, s in net.getUsesInfo(x)] == users
        assert ids(net.getUsesOpByValueId(x.v_id)) == [i for i, _ in users]
        assert net.getUsesNumByValueId(x.v_id) == len(users)
        for kind, gone_id in gone:
            if kind == "value":
                assert not net.containsValueById(gone_id)
            else:
                with pytest.raises(gorn.Error):
                    net.getOpById(gone_id)
    with pytest.raises(gorn.Error):
        net.getOpById(next_id + 1)


@pytest.mark.parametrize("step", [2, 3, 7])
def test_positions_through_a_long_run_of_removals(step):
    """Removing most operations one by one, reading positions and neighbours after each
    removal (the holes pass the point where the list closes them on its own)."""
    net = chain(400)
    order = ids(net.ops)
    victims = order[1:-1:step] + order[2:-1:step]
    for n, victim in enumerate(victims):
        net.removeOpById(victim)
        order.remove(victim)
        if n % 25 == 0 or n == len(victims) - 1:
            assert [net.getOpIndexById(i) for i in order] == list(range(len(order)))
            assert [net[i].op_id for i in range(-len(order), 0)] == order
            nxt = [net.getOpById(i).nextOp() for i in order]
            assert [op.op_id if op.defined() else None for op in nxt] == order[1:] + [None]
    assert ids(net.ops) == order


# The spare Neg reads the first ReLU's output; the replacing operations read the input.
REMOVALS = [
    pytest.param(lambda net, op: net.removeOpById(op.op_id), id="removeOpById"),
    pytest.param(lambda net, op: net.removeOp(lambda o: o.same_as(op)), id="removeOp"),
    pytest.param(lambda net, op: net.replaceOp(op, gorn.Neg(net[0][0])), id="replaceOp"),
    pytest.param(lambda net, op: net.replaceOpById(op.op_id, gorn.Neg(net[0][0])), id="replaceOpById"),
    pytest.param(lambda net, op: net.replaceOpKeepUses(op, gorn.Neg(net[0][0])), id="replaceOpKeepUses"),
    pytest.param(lambda net, op: net.replaceGroup({gorn.IsOp(gorn.Neg, gorn.Wildcard()): op}, gorn.Neg(net[0][0])),
                 id="replaceGroup"),
]


@pytest.mark.parametrize("remove", REMOVALS)
def test_a_removed_operation_still_held_is_no_use_of_its_inputs(remove):
    net = chain(3)
    v = net[1][0]
    spare = gorn.Neg(v)
    net.insertOp(2, spare)
    assert v.getUsesNum() == 2
    remove(net, spare)
    assert not spare.isBoundToNetwork() and spare.inputs[0].same_as(v)
    assert v.getUsesNum() == 1 and v.getUsesOp()[0].same_as(net.getOpById(2))
    view = net.view([1, 2])  # the first two ReLUs: only the second's output leaves it
    assert [x.v_id for x in view.outputs()] == [net.getOpById(2)[0].v_id]


def test_a_removed_operation_is_a_use_again_once_added_back():
    net = chain(2)
    v = net[1][0]
    spare = gorn.Neg(v)
    net.insertOp(2, spare).removeOpById(spare.op_id)
    # Printing and editing the removed operation keep it out of the use lists.
    repr(spare)
    spare.setInput(0, v)
    assert v.getUsesNum() == 1
    net.insertOp(2, spare)
    assert v.getUsesNum() == 2 and any(u.same_as(spare) for u in v.getUsesOp())


def test_get_uses_info():
    net = chain(2)
    v = net[1][0]
    uses = net.getUsesInfo(v)
    assert isinstance(uses, list) and len(uses) == 1
    op, slots = uses[0]
    assert type(op) is gorn.Operation and op.same_as(net[2]) and slots == {0}
    assert net.getUsesInfo(net[2][0].__class__(tensor())) == []


def test_connect_overloads():
    net = chain(2)
    x, relu2 = net[0][0], net[2]
    assert net.connect(x, relu2, 0) is net and relu2.inputs[0].same_as(x)
    net.connect(x, relu2)
    assert len(relu2.inputs) == 2 and relu2.inputs[1].same_as(x)
    net.connect(net[1][0], [(relu2, {0, 1})])
    assert all(v.same_as(net[1][0]) for v in relu2.inputs)
    assert net.getUsesInfo(net[1][0])[0][1] == {0, 1}


@pytest.mark.parametrize(
    "args",
    [
        lambda net: (net[0][0], net[2], -1),
        lambda net: (net[0][0], [(net[2], [0])]),
        lambda net: (net[0][0], [(net[2], {0}, 1)]),
        lambda net: (None, net[2]),
    ],
)
def test_connect_argument_mismatches(args):
    net = chain(2)
    with pytest.raises(TypeError):
        net.connect(*args(net))


def test_connect_refusals():
    net = chain(2)
    with pytest.raises(gorn.Error):
        net.connect(gorn.Value(tensor()), net[2], 0)  # not a value of this network
    with pytest.raises(gorn.Error):
        net.connect(net[0][0], net[2], 5)
    with pytest.raises(gorn.Error):
        net.connect(net[0][0], gorn.Relu(net[0][0]), 0)  # not an operation of this network


def block(v_id):
    return gorn.Params(gorn.Params("w", tensor()).setId(v_id))


@pytest.mark.parametrize("edit", [
    lambda net: net.addOp(gorn.Add(net[1][0], block(net[2][0].v_id))),  # a value's id
    lambda net: net.addOp(gorn.Add(net[1][0], block(net[0][0].v_id))),  # the Input's value's
    lambda net: net.addOp((lambda op: (op.inputs[1].setId(op[0].v_id), op)[1])(gorn.Add(net[1][0], block(1000)))),
    lambda net: net.addOp(gorn.Add(block(1000), block(1000))),  # two new blocks, one id
    lambda net: net.connect(block(net[1][0].v_id), net[2]),
    lambda net: net.connect(block(net[1][0].v_id), net[2], 0),
    lambda net: net[1][0].setId(net[2][0].v_id),
    lambda net: net[1].setId(net[2].op_id),
], ids=["value id", "input id", "own output id", "repeated", "connect", "connect at", "Value.setId",
        "Operation.setId"])
def test_a_taken_id_is_refused_and_every_look_up_kept(edit):
    net = chain(2)
    ops = list(net.ops)
    values = [v for op in ops for v in op.outputs]
    with pytest.raises(gorn.Error, match="is already allocated in the network"):
        edit(net)
    assert ids(net.ops) == ids(ops) and all(net.getOpById(op.op_id).same_as(op) for op in ops)
    assert all(net.getValueById(v.v_id).same_as(v) for v in values)
    assert [len(op.inputs) for op in net.ops] == [len(op.inputs) for op in ops]


def test_a_connected_parameter_is_let_go_with_the_network():
    net = chain(1)
    w = gorn.Params("w", tensor())
    net.connect(w, net[1])
    assert w.isBoundToNetwork() and w.network().same_as(net)
    del net
    gc.collect()
    assert not w.isBoundToNetwork() and not w.network().defined()
    other = chain(1)
    other.connect(w, other[1])  # free again: another network may take it
    assert w.network().same_as(other)


def test_editing_methods_need_a_network_receiver():
    view = chain(1).view(0)
    with pytest.raises(TypeError):
        gorn.Network.setName(view, "x")
    with pytest.raises(TypeError):
        gorn.Network.addOp(view, gorn.Relu.Init())


# ---- ids in a network loaded by a fresh process ----------------------------------------

SAVES = {
    "json": ("net.dumpJsonAndParams({json!r}, {raw!r})",
             "net = gorn.Network.CreateFromJsonFile({json!r}); net.autoLoadParams({raw!r})"),
    "flat": ("net.dumpFlatToFile({json!r}); net.dumpParamsToFile({raw!r})",
             "net = gorn.Network.CreateFromFlatFile({json!r}); net.loadParamsFromFile({raw!r})"),
    "swap directory": ("net.dumpJsonAndParams({json!r}, {raw!r})",
                       "net = gorn.Network.CreateFromJsonFile({json!r}); net.autoLoadParams({raw!r})"),
}

EDIT_LOADED = """
from norvik import gorn
{load}
values = {{v.v_id: v for op in net.ops for v in op.outputs}}
held = max(list(values) + [p.v_id for op in net.ops for p in op.paramsAttrs(True)])
relu = gorn.Relu(net[1][0])
net.insertOp(2, relu)
w = gorn.Params("w", gorn.TensorType(gorn.FloatType.FP32(), [1, 4], gorn.Layout()), gorn.HostMem.Init(), False)
net.insertOp(3, gorn.Add(relu[0], w))
made = [relu[0].v_id, w.v_id, net[3][0].v_id]
assert min(made) > held and len(set(made)) == 3, (made, held)
assert all(net.getValueById(v.v_id).same_as(v) for v in [relu[0], w, net[3][0]])
taken = net[1][0].v_id


def colliding_output():
    op = gorn.Relu(net[1][0])
    op[0].setId(taken)
    net.insertOp(2, op)


for edit in (colliding_output, lambda: net[2][0].setId(taken)):
    try:
        edit()
        print("not refused")
    except gorn.Error as e:
        print(str(e).splitlines()[-1].replace(str(taken), "ID"))
print(all(net.getValueById(k).same_as(v) for k, v in values.items()))
"""


@pytest.mark.parametrize("form", list(SAVES))
def test_a_network_loaded_in_a_fresh_process_takes_new_values(tmp_path, form):
    """A fresh process hands out ids from 0, which the loaded network holds (values and a
    block held as an attribute with the highest id): new values and blocks take ids past
    every one of them, while an id the caller sets and the network holds is refused."""
    swap = form == "swap directory"
    net = gorn.Network("loaded", gorn.Framework.ONNX, "1", swap, gorn.HostTarget.Init())
    net.addOp(gorn.Input(tensor()))
    alpha = gorn.Params("alpha", tensor(), gorn.HostMem.Init(), swap)
    alpha.setId(alpha.v_id + 1000)  # the highest id of the network
    alpha.fill(lambda i: 0.25)
    net.addOp(gorn.PReLU(net[0][0], alpha))
    net.addOp(gorn.Output(net[1][0]))
    paths = dict(json=str(tmp_path / "net.model"), raw=str(tmp_path / "net.raw"))
    save, load = SAVES[form]
    exec(save.format(**paths))
    assert run_python(EDIT_LOADED.format(load=load.format(**paths))).splitlines() == [
        "Network::insertOp: v_id ID of an output is already allocated in the network",
        "Value::setId: v_id ID is already allocated in the network",
        "True",
    ]
