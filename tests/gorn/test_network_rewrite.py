"""Network search and rewrite with patterns, replaceGroup and the rewriter."""

import pytest
from helpers import doc, signatures, tensor

from norvik import gorn

ABS = "norvik::gorn::AbsNode"
RELU = "norvik::gorn::ReLUNode"


def pairs(n):
    """Input, n times Abs -> Relu, Output: Abs ops have odd ids, Relu ops even ids."""
    net = gorn.Network("pairs", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    x = inp[0]
    for _ in range(n):
        a = gorn.Abs(x)
        net.addOp(a)
        r = gorn.Relu(a[0])
        net.addOp(r)
        x = r[0]
    net.addOp(gorn.Output(x))
    return net


def kinds(net):
    return [op.typeKey().split("::")[-1] for op in net.ops]


def assert_chained(net):
    """Every operation takes the single output of the one before it."""
    ops = net.ops
    for before, op in zip(ops, ops[1:]):
        assert len(op.inputs) == 1 and op.inputs[0].same_as(before.outputs[0])


@pytest.fixture
def abs_relu():
    """abs_p: an Abs of anything; relu_p: a Relu of abs_p's output."""
    abs_p = gorn.IsOp(gorn.Abs, gorn.Wildcard())
    return abs_p, gorn.IsOp(gorn.Relu, abs_p[0])


# ---- registration ---------------------------------------------------------------------

DOCS = {
    "search": "\n\t\t\t\t搜索网络中符合模式的结构\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:return:\t\t\tlist[dict[OpPattern, Operation]]表示的搜索结果\n\t\t\t\t\t\t\t\t\t其中每个dict[OpPattern, Operation]表示一组匹配结果, 即MatchGroup\n\t\t\t\t",
    "searchOnce": "\n\t\t\t\t搜索网络中符合模式的结构一次\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:return:\t\t\tdict[OpPattern, Operation]表示的一组搜索结果\n\t\t\t\t",
    "rewrite": "\n\t\t\t\t根据指定的模式和回调重写网络\n\t\t\t\t:param\tpattern:\t指定的模式\n\t\t\t\t:param\tcallback:\t回调函数，实现了改变网络的逻辑\n\t\t\t\t:param\ttimes:\t\t搜索的最大次数\n\t\t\t\t",
    "replaceGroup": "\n\t\t\t\t将MatchGroup表达的子图替换为某个算子\n\t\t\t\t:param\tsrc:\t\tMatchGroup表达的子图\n\t\t\t\t:param\tdest:\t\t替换后的算子\n\t\t\t\t",
    "getUsesInfoExceptMatch": "\n\t\t\t\t获取某个Value的使用信息，排除匹配结果中的算子\n\t\t\t\t:param\tv:\t\t目标Value\n\t\t\t\t",
    "rewriter": "获取网络的NetworkRewriter",
}


@pytest.mark.parametrize("name, text", DOCS.items())
def test_docstrings(name, text):
    assert doc(getattr(gorn.Network, name)) == text


def test_signatures_and_order():
    g = "norvik.gorn."
    assert signatures(gorn.Network.search) == [
        f"search(self: {g}Network, pattern: {g}Pattern) -> List[Dict[{g}OpPattern, {g}Operation]]"]
    assert signatures(gorn.Network.searchOnce) == [
        f"searchOnce(self: {g}Network, pattern: {g}Pattern) -> Dict[{g}OpPattern, {g}Operation]"]
    assert signatures(gorn.Network.rewrite) == [
        f"rewrite(self: {g}Network, pattern: {g}Pattern, callback: Callable[[{g}Network, Dict[{g}OpPattern, "
        f"{g}Operation]], None], times: int = 10000) -> None"]
    assert signatures(gorn.Network.replaceGroup) == [
        f"replaceGroup(self: {g}Network, src: Dict[{g}OpPattern, {g}Operation], dest: {g}Operation) -> {g}Network"]
    assert signatures(gorn.Network.rewriter) == [f"rewriter(self: {g}Network) -> norvik::gorn::NetworkRewriter"]
    names = [n for n in vars(gorn.Network) if n in DOCS or n in ("getUsesInfo", "connect", "autoLoadParams")]
    assert names == ["autoLoadParams", "search", "searchOnce", "rewrite", "replaceGroup", "getUsesInfo",
                     "getUsesInfoExceptMatch", "connect", "rewriter"]
    module = list(vars(gorn))
    assert module.index("Network") < module.index("NetworkRewriter") < module.index("NetworkView")


def test_network_rewriter_class():
    assert not issubclass(gorn.NetworkRewriter, gorn.ObjectRef)
    assert gorn.NetworkRewriter.__doc__ == (
        "\n\t\t\t\t网络的重写器，提供continue和break方法控制重写过程\n\t\t\t\t默认的重写过程会重复从头匹配网络，而continue"
        "可以使其从上一个匹配位置继续，break会直接中断重写过程\n\t\t\t")
    assert doc(gorn.NetworkRewriter.Continue) == "从上次匹配的位置继续匹配和重写"
    assert doc(gorn.NetworkRewriter.Break) == "中断重写过程"
    with pytest.raises(TypeError):
        gorn.NetworkRewriter()
    never = gorn.NetworkRewriter.__new__(gorn.NetworkRewriter)
    for call in (never.Continue, never.Break):
        with pytest.raises(TypeError):
            call()
    net = pairs(1)
    rewriter = net.rewriter()
    assert type(rewriter) is gorn.NetworkRewriter
    del net
    rewriter.Break()  # keeps the network alive
    with pytest.raises(gorn.Error, match="undefined handle"):
        gorn.Network().rewriter()


# ---- search ---------------------------------------------------------------------------


def test_search_with_alternatives_returns_groups_keyed_by_the_pattern_objects():
    net = pairs(2)
    abs_p, relu_p = gorn.IsOp(gorn.Abs, gorn.Wildcard()), gorn.IsOp(gorn.Relu, gorn.Anycards())
    found = net.search(abs_p | relu_p)
    assert [list(g.values())[0].op_id for g in found] == [1, 2, 3, 4]
    assert [abs_p in g for g in found] == [True, False, True, False]
    first = found[0]
    (key, op), = first.items()
    assert type(key) is gorn.OpPattern and key is not abs_p and hash(key) == hash(abs_p)
    assert type(op) is gorn.Operation and first[abs_p].op_id == 1
    assert type(gorn.Abs(op)) is gorn.Abs and gorn.Abs(op).same_as(op)
    assert net.search(pattern=gorn.IsOp("T")) == []


def test_search_of_a_two_operator_pattern(abs_relu):
    abs_p, relu_p = abs_relu
    net = pairs(3)
    found = net.search(relu_p)
    assert [(g[abs_p].op_id, g[relu_p].op_id) for g in found] == [(1, 2), (3, 4), (5, 6)]
    assert list(found[0]) == [relu_p, abs_p]  # the order of matching
    once = net.searchOnce(relu_p)
    assert (once[abs_p].op_id, once[relu_p].op_id) == (1, 2)
    assert net.searchOnce(gorn.IsOp(gorn.Tanh)) == {}


@pytest.mark.parametrize(
    "root, error",
    [
        (gorn.Wildcard(), gorn.Error),
        (gorn.Anycards(), gorn.Error),
        (gorn.AttrPattern("k", 1), gorn.Error),
        (gorn.OpPattern(), gorn.Error),
        (gorn.OrPattern(gorn.OpPattern([ABS]), gorn.Wildcard()), gorn.Error),
        (None, TypeError),
        (gorn.Pattern.__new__(gorn.Pattern), TypeError),
    ],
)
def test_roots_that_match_no_operation(root, error):
    with pytest.raises(error):
        pairs(1).search(root)


def test_value_pattern_root_matches_the_producer():
    net = pairs(2)
    abs_p = gorn.IsOp(gorn.Abs)
    assert [g[abs_p].op_id for g in net.search(abs_p[0])] == [1, 3]
    assert net.search(abs_p[1]) == []


def ids_found(net, pattern, key):
    return [g[key].op_id for g in net.search(pattern)]


def test_inputs_by_position():
    net = pairs(1)
    relu = gorn.Relu  # Relu takes one input
    assert ids_found(net, (p := gorn.IsOp(relu, gorn.Wildcard())), p) == [2]
    assert ids_found(net, (p := gorn.IsOp(relu, gorn.Wildcard(), gorn.Wildcard())), p) == []
    assert ids_found(net, (p := gorn.IsOp(relu, gorn.Anycards())), p) == [2]
    assert ids_found(net, (p := gorn.IsOp(relu, gorn.Wildcard(), gorn.Anycards())), p) == [2]
    assert ids_found(net, (p := gorn.IsOp(relu)), p) == [2]
    assert ids_found(net, (p := gorn.IsOp(gorn.Input)), p) == [0]
    assert ids_found(net, (p := gorn.IsOp()), p) == [0, 1, 2, 3]
    assert ids_found(net, (p := gorn.IsOp([gorn.Abs, gorn.Relu])), p) == [1, 2]


def test_value_conditions():
    net = pairs(1)
    inp = net.ops[0]
    extra = gorn.Tanh(inp[0])  # a second use of the input value
    net.insertOp(1, extra)
    abs_p = gorn.IsOp(gorn.Abs)
    assert ids_found(net, gorn.IsOp(gorn.Relu, abs_p[0].hasUses(1)), abs_p) == [1]
    assert ids_found(net, gorn.IsOp(gorn.Relu, abs_p[0].hasUses(2)), abs_p) == []
    assert ids_found(net, (p := gorn.IsOp(gorn.Abs, gorn.Wildcard().hasUses(2))), p) == [1]
    assert ids_found(net, (p := gorn.IsOp(gorn.Abs, gorn.Wildcard().hasUses(1))), p) == []
    other = gorn.TensorType(gorn.FloatType.FP32(), [2, 2], gorn.Layout())
    assert ids_found(net, (p := gorn.IsOp(gorn.Abs, gorn.Wildcard().hasDtype(tensor()))), p) == [1]
    assert ids_found(net, (p := gorn.IsOp(gorn.Abs, gorn.Wildcard().hasDtype(other))), p) == []


def test_attributes_and_targets():
    net = gorn.Network("attrs", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    half = gorn.Elu(inp[0], 0.5)
    net.addOp(half)
    one = gorn.Elu(half[0])
    one.setCompileTarget(gorn.SeloTarget.Init())
    net.addOp(one)
    net.addOp(gorn.Output(one[0]))
    cases = [
        (gorn.IsOp(gorn.Elu).hasAttr("alpha"), [1, 2]),
        (gorn.IsOp(gorn.Elu).hasAttr("alpha", 0.5), [1]),
        (gorn.IsOp(gorn.Elu).hasAttr("alpha", 1.0), [2]),
        (gorn.IsOp(gorn.Elu).hasAttr("alpha", "x"), []),
        (gorn.IsOp(gorn.Elu).hasAttr("beta"), []),
        (gorn.IsOp(gorn.Elu).onTarget(gorn.SeloTarget), [2]),
        (gorn.IsOp(gorn.Elu).onTarget(gorn.HostTarget), [1]),
        (gorn.IsOp(gorn.Elu).onTarget(gorn.CompileTarget), [1, 2]),  # every target derives from it
        (gorn.IsOp(gorn.Elu).onTarget(gorn.FPGATarget), []),
    ]
    for pattern, expected in cases:
        assert [list(g.values())[0].op_id for g in net.search(pattern)] == expected


@pytest.mark.parametrize(
    "key, value, found",
    [("pool_width", 2, 1), ("pool_width", 3, 0), ("pool_width", 2.0, 0), ("pool_width", 2**63, 0),
     ("dilation_height", True, 1), ("dilation_height", False, 0), ("pad_top", False, 1)],
)
def test_integer_attributes_compare_across_widths(key, value, found):
    net = gorn.Network("pool", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 1, 4, 4], gorn.Layout()))
    net.addOp(inp)
    net.addOp(gorn.MaxPool2d(inp[0], 2, 2, 0, 0, 1))
    assert len(net.search(gorn.IsOp(gorn.MaxPool2d).hasAttr(key, value))) == found


def test_constraints():
    net = pairs(2)
    seen = []

    def even(op):
        seen.append(op)
        return gorn.PATTERN_REQUIRE(op.op_id % 4 == 2)

    p = gorn.IsOp(gorn.Relu).setConstraint(even)
    assert ids_found(net, p, p) == [2]
    assert [type(op) for op in seen] == [gorn.Operation] * 2  # called for the Relu operations only
    for result, expected in [(None, []), (1, [2, 4]), (0.0, [])]:
        q = gorn.IsOp(gorn.Relu).setConstraint(lambda op, r=result: r)
        assert ids_found(net, q, q) == expected
    with pytest.raises(RuntimeError):
        net.search(gorn.IsOp(gorn.Relu).setConstraint(lambda op: [1]))

    def refuse(op):
        raise ValueError("constraint")

    with pytest.raises(ValueError, match="constraint"):
        net.search(gorn.IsOp(gorn.Abs, gorn.Wildcard()) | gorn.IsOp(gorn.Relu, gorn.Anycards()).setConstraint(refuse))


def test_constraint_that_edits_the_network_during_a_search():
    net = pairs(3)

    def remove_the_last_pair(op):
        while len(net.ops) > 4:
            net.removeOpById(net.ops[-2].op_id)
        return True

    p = gorn.IsOp(gorn.Abs).setConstraint(remove_the_last_pair)
    assert ids_found(net, p, p) == [1]


def test_optional_operators():
    net = pairs(1)  # Input, Abs, Relu, Output
    tanh = gorn.IsOptionalOp(gorn.Tanh, gorn.Wildcard())
    absent = gorn.IsOp(gorn.Relu, tanh[0])
    (group,) = net.search(absent)
    assert list(group) == [absent]  # the optional Tanh is skipped
    present = gorn.IsOptionalOp(gorn.Abs, gorn.IsOp(gorn.Input)[0])
    relu = gorn.IsOp(gorn.Relu, present[0])
    (group,) = net.search(relu)
    assert group[present].op_id == 1
    skipped_to = gorn.IsOp(gorn.Relu, gorn.IsOptionalOp(gorn.Tanh, (abs_p := gorn.IsOp(gorn.Abs))[0])[0])
    (group,) = net.search(skipped_to)
    assert group[abs_p].op_id == 1


def test_a_pattern_met_twice_matches_one_operation():
    net = gorn.Network("diamond", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    a = gorn.Abs(inp[0])
    net.addOp(a)
    b = gorn.Relu(a[0])
    b.addInput(a[0])  # Relu takes Abs's output twice
    net.addOp(b)
    abs_p = gorn.IsOp(gorn.Abs)
    (group,) = net.search(p := gorn.IsOp(gorn.Relu, abs_p[0], abs_p[0]))
    assert group[abs_p].op_id == 1 and group[p].op_id == 2
    assert net.search(gorn.IsOp(gorn.Relu, abs_p[0], gorn.IsOp(gorn.Input)[0])) == []


# ---- rewrite --------------------------------------------------------------------------


def test_rewrite_replaces_each_pair_by_one_operator(abs_relu):
    abs_p, relu_p = abs_relu
    net = pairs(3)
    calls = []

    def fuse(network, match):
        calls.append(network)
        dest = gorn.Relu(match[abs_p].inputs[0])
        assert network.replaceGroup(match, dest) is network

    assert net.rewrite(relu_p, fuse) is None
    assert all(n is net for n in calls) and len(calls) == 3
    assert kinds(net) == ["InputNode", "ReLUNode", "ReLUNode", "ReLUNode", "OutputNode"]
    assert_chained(net)
    assert net.search(relu_p) == []


def test_rewrite_times_and_the_rewriter_flags(abs_relu):
    abs_p, relu_p = abs_relu
    seen = []

    def record(flag=None):
        def callback(network, match):
            seen.append(match[relu_p].op_id)
            if flag:
                getattr(network.rewriter(), flag)()
        return callback

    net = pairs(3)
    net.rewrite(relu_p, record(), times=4)  # nothing changes: the search starts over each time
    assert seen == [2, 2, 2, 2]
    seen.clear()
    net.rewrite(relu_p, record("Continue"))  # after each match: once per match
    assert seen == [2, 4, 6]
    seen.clear()
    net.rewrite(relu_p, record("Break"))
    assert seen == [2]
    seen.clear()
    net.rewrite(pattern=relu_p, callback=record(), times=0)
    assert seen == []

    # The flags are cleared before each call: Continue on the first call only.
    def first_continues(network, match):
        seen.append(match[relu_p].op_id)
        if len(seen) == 1:
            network.rewriter().Continue()

    net.rewrite(relu_p, first_continues, times=3)
    assert seen == [2, 4, 2]


def test_continue_after_the_matched_operations_were_replaced(abs_relu):
    abs_p, relu_p = abs_relu
    net = pairs(3)
    calls = []

    def fuse(network, match):
        calls.append(match[relu_p].op_id)
        network.replaceGroup(match, gorn.Abs(match[abs_p].inputs[0]))  # makes a new Abs -> Relu pair
        network.rewriter().Continue()

    net.rewrite(relu_p, fuse)
    assert calls == [2, 4, 6]
    assert kinds(net) == ["InputNode", "AbsNode", "AbsNode", "AbsNode", "OutputNode"]
    assert_chained(net)


def test_rewrite_errors():
    net = pairs(2)
    p = gorn.IsOp(gorn.Relu)
    with pytest.raises(gorn.Error, match="the callback is empty"):
        net.rewrite(p, None)
    for bad in ({"times": -1}, {"times": 1.5}, {"callback": 5}):
        kwargs = {"pattern": p, "callback": lambda n, m: None, **bad}
        with pytest.raises(TypeError):
            net.rewrite(**kwargs)

    def remove_then_raise(network, match):
        network.removeOpById(network.ops[-1].op_id)
        raise ValueError("callback")

    with pytest.raises(ValueError, match="callback"):
        net.rewrite(p, remove_then_raise)
    assert kinds(net)[-1] == "ReLUNode"  # the change made before the exception stays


# ---- replaceGroup and getUsesInfoExceptMatch ---------------------------------------------


def test_replace_group_of_one_operation(abs_relu):
    abs_p, relu_p = abs_relu
    net = pairs(1)
    abs_op = net.ops[1]
    dest = gorn.Tanh(abs_op.inputs[0])
    assert net.replaceGroup(src={abs_p: abs_op}, dest=dest) is net
    assert kinds(net) == ["InputNode", "TanhNode", "ReLUNode", "OutputNode"]
    assert_chained(net)


def test_replace_group_fills_in_a_bare_operator(abs_relu):
    abs_p, relu_p = abs_relu
    net = pairs(2)
    match = net.search(relu_p)[0]
    net.replaceGroup(match, gorn.Tanh.Init())  # takes the group's input, infers its output
    assert kinds(net) == ["InputNode", "TanhNode", "AbsNode", "ReLUNode", "OutputNode"]
    assert_chained(net)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda net: ({}, gorn.Tanh(net.ops[0][0])), "the match group is empty"),
        (lambda net: ({gorn.IsOp(): net.ops[1]}, gorn.Tanh()), "the new operation is undefined"),
        (lambda net: ({gorn.IsOp(): net.ops[1]}, net.ops[2]), "already in a network"),
        (lambda net: ({gorn.IsOp(): gorn.Abs(net.ops[0][0])}, gorn.Tanh(net.ops[0][0])), "not in the network"),
        (lambda net: ({gorn.IsOp(): net.ops[1]}, gorn.Tanh(net.ops[1][0])), "made inside the group"),
        (lambda net: ({gorn.IsOp(): net.ops[1]}, gorn.Tanh(net.ops[2][0])), "made after the group"),
        (lambda net: ({gorn.IsOp(): net.ops[1], gorn.IsOp(): net.ops[3]}, gorn.Tanh(net.ops[0][0])),
         "between the group's operations"),
    ],
)
def test_replace_group_refusals(make, message):
    net = pairs(1)
    before = kinds(net)
    src, dest = make(net)
    with pytest.raises(gorn.Error, match=message):
        net.replaceGroup(src, dest)
    assert kinds(net) == before


@pytest.mark.parametrize("src", [[], None, {None: None}, {"k": 1}, {gorn.IsOp(): 1}, {gorn.IsOp(): None}])
def test_replace_group_refuses_what_is_no_match_dict(src):
    net = pairs(1)
    with pytest.raises(TypeError):
        net.replaceGroup(src, gorn.Tanh.Init())


def test_get_uses_info_except_match():
    net = pairs(1)
    inp, abs_op = net.ops[0], net.ops[1]
    extra = gorn.Tanh(inp[0])
    net.insertOp(2, extra)
    uses = net.getUsesInfoExceptMatch(inp[0], {gorn.IsOp(): abs_op})
    assert [(op.op_id, slots) for op, slots in uses] == [(extra.op_id, {0})]
    assert len(net.getUsesInfoExceptMatch(v=inp[0], match={})) == 2
    with pytest.raises(TypeError):
        net.getUsesInfoExceptMatch(inp[0], [])
