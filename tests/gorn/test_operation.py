import gc
import pathlib
import re

import pytest
from helpers import doc, docs, signatures

import norvik
from norvik import gorn

DOWNCAST_DOC = "将父类强制转换为子类（该类型）"


@pytest.fixture
def tt():
    return gorn.TensorType.Init()


@pytest.fixture
def values(tt):
    return [gorn.Value(tt) for _ in range(3)]


def test_classes():
    assert gorn.Operation.__bases__ == (gorn.ObjectRef,) and gorn.Operation.__doc__ == "表示算子的类型"
    assert gorn.Input.__bases__ == (gorn.Operation,) and gorn.Input.__doc__ == "表示输入算子"
    assert gorn.Output.__bases__ == (gorn.Operation,) and gorn.Output.__doc__ == "表示输出算子"
    assert gorn.Operation.type_key == "norvik::gorn::OperationNode"
    assert gorn.Input.type_key == "norvik::gorn::InputNode"
    assert gorn.Output.type_key == "norvik::gorn::OutputNode"
    assert not hasattr(gorn.Operation, "Init")
    assert docs(gorn.Operation.__init__) == [DOWNCAST_DOC]
    with pytest.raises(TypeError):
        gorn.Operation()


MEMBER_DOCS = [
    ("nonParamsInputs", ["获取算子非Params的输入列表"]),
    ("paramsInputs", ["获取算子Params的输入列表"]),
    ("__getitem__", ["获取算子索引指定的输出"]),
    ("setCompileTarget", ["设置算子的编译目标"]),
    ("setTag", ["\n\t\t\t\t设置算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:param value:\t\t标签的值\n\t\t\t\t"]),
    ("getTag", ["\n\t\t\t\t获取算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: 标签的值（可选项）\n\t\t\t\t"]),
    ("removeTag", ["\n\t\t\t\t删除算子的标签\n\t\t\t\t:param key:\t\t\t标签的键\n\t\t\t\t:return: 如果标签存在则返回true，否则返回false\n\t\t\t\t"]),
    ("removeInputById", ["\n\t\t\t\t移除算子指定ID的输入\n\t\t\t\t:param v_id:\t输入的ID\n\t\t\t\t"]),
    ("setInput", ["\n\t\t\t\t设置算子索引指定位置的值\n\t\t\t\t:param index:\t索引\n\t\t\t\t:param v:\t\t指定的输入值\n\t\t\t\t"]),
    ("insertInput", ["\n\t\t\t\t插入输入\n\t\t\t\tindex表示插入后的索引，比如输入为空时应指定index为0\n\t\t\t\t:param index:\t插入输入后的索引\n\t\t\t\t:param v:\t\t指定的输入值\n\t\t\t\t"]),
    ("replaceInput", ["\n\t\t\t\t替换输入\n\t\t\t\t:param old_input:\t老的输入\n\t\t\t\t:param new_input:\t新的输入\n\t\t\t\t"]),
    ("connectInput", ["\n\t\t\t\t连接输入, 将v作为Op的第index个输入\n\t\t\t\t:param index:\t\t输入的索引\n\t\t\t\t:param v:\t\t\t被连接的输入Value\n\t\t\t\t"]),
    ("setInputs", ["\n\t\t\t\t设置算子的输入序列\n\t\t\t\t:param inputs:\t\t指定的输入序列\n\t\t\t\t"]),
    ("clearInputs", ["清除算子所有的输入"]),
    ("getInputIndex", [
        "\n\t\t\t\t获取输入的索引，即是算子的第几个输入\n\t\t\t\t:param\tv\t\t指定的输入Value\n\t\t\t\t:raise:\t\t\t如果v不是Op的任何输入则抛出异常\n\t\t\t\t",
        "\n\t\t\t\t获取输入的索引，即是算子的第几个输入\n\t\t\t\t:param\tv_id\t指定的输入Value的ID\n\t\t\t\t:raise:\t\t\t如果v不是Op的任何输入则抛出异常\n\t\t\t\t"]),
    ("inferResults", [
        "\n\t\t\t\t推断算子的输出类型，并获取输出\n\t\t\t\t该方法调用算子注册的TypeInfer函数来推断输出的类型\n\t\t\t\t:param:\t\toverride\t是否覆盖已有输出，默认为否，如果已有输出则不再推断\n\t\t\t\t:raise:\t\t\t\t\t如果没有注册TypeInfer函数，则抛出异常\n\t\t\t\t",
        "\n\t\t\t\t根据指定的输出类型列表，获取算子的输出\n\t\t\t\t该方法调用算子注册的TypeInfer函数来推断输出的类型\n\t\t\t\t:param dtypes:\t\t\t输出的数据类型列表\n\t\t\t\t:param override:\t\t是否覆盖已有输出，默认为否，如果已有输出则不再推断\n\t\t\t\t"]),
    ("setOutputs", ["\n\t\t\t\t设置算子的输出序列\n\t\t\t\t:param outputs:\t\t指定的输出序列\n\t\t\t\t"]),
    ("setName", ["设置算子的名字"]),
    ("setId", ["设置算子的ID"]),
    ("isBoundToNetwork", ["检查算子是否绑定到了网络"]),
    ("network", ["获取算子绑定的网络"]),
    ("preOp", ["获取算子执行序的上一个算子"]),
    ("nextOp", ["获取算子执行序的下一个算子"]),
    ("producers", ["获取算子的生产者算子列表"]),
    ("consumers", ["获取算子的消费者算子列表"]),
    ("Create", ["\n\t\t\t\t根据名字创建算子\n\t\t\t\t:param name:\t\t\t算子的名字\n\t\t\t\t:param dll_file:\t\t算子所在DLL路径(可选)\n\t\t\t\t"]),
    ("setAttr", ["\n\t\t\t\t设置算子中某个属性的值\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t:param value:\t属性值\n\t\t\t\t"]),
    ("setAttrs", ["\n\t\t\t\t根据属性的字典设置属性值\n\t\t\t\t:param attrs:\t属性字典\n\t\t\t\t"]),
    ("hasAttr", ["\n\t\t\t\t检查算子中某个属性是否存在\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t",
                 "\n\t\t\t\t检查算子中某个属性是否存在并等于指定的值\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t:param value:\t属性的值\n\t\t\t\t"]),
    ("getAttr", ["\n\t\t\t\t获取算子中的某个属性\n\t\t\t\t:param key:\t\t属性的字符串名称\n\t\t\t\t"]),
    ("attrs", ["\n\t\t\t\t获取算子中所有属性的字典\n\t\t\t\t"]),
    ("paramsAttrs", ["\n\t\t\t\t获取算子中所有Params属性的列表\n\t\t\t\t"]),
    ("checkBound", ["检查算子的属性是否都满足边界条件. 不满足则抛出异常"]),
    ("checkNull", ["检查算子的属性是否都不为空. 为空则抛出异常"]),
    ("isActivate", ["检查该算子是否是激活算子"]),
]
PROPERTY_DOCS = [("op_id", "算子的ID"), ("name", "算子的名字"), ("inputs", "算子的输入列表"),
                 ("outputs", "算子的输出列表"), ("compile_target", "算子的编译目标"), ("tags", "一些标记")]


@pytest.mark.parametrize("name, expected", MEMBER_DOCS)
def test_member_docstrings(name, expected):
    assert docs(getattr(gorn.Operation, name)) == expected


@pytest.mark.parametrize("name, expected", PROPERTY_DOCS)
def test_property_docstrings(name, expected):
    prop = getattr(gorn.Operation, name)
    assert prop.__doc__ == expected and prop.fset is None


def test_registration_order_of_members():
    names = [n for n in vars(gorn.Operation) if not n.startswith("_") or n == "__getitem__"]
    expected = [n for n, _ in MEMBER_DOCS] + [n for n, _ in PROPERTY_DOCS] + ["type_key", "clone"]
    expected.insert(expected.index("setOutputs") + 1, "setOutput")
    expected.insert(expected.index("removeInputById"), "addInput")
    assert names == expected


def test_signatures():
    assert signatures(gorn.Operation.inferResults) == [
        "inferResults(self: norvik.gorn.Operation, override: bool = False) -> list[norvik.gorn.Value]",
        "inferResults(self: norvik.gorn.Operation, dtypes: list[norvik.gorn.TensorType], override: bool = False) "
        "-> list[norvik.gorn.Value]"]
    assert signatures(gorn.Operation.Create) == ["Create(arg0: str, arg1: str) -> norvik.gorn.Operation"]
    assert "Dict[str, Union[norvik.gorn.ObjectRef, int, int, int, bool, float, str]]" in gorn.Operation.setAttrs.__doc__


# ---- Input and Output --------------------------------------------------------------------------


def test_input_and_output_init():
    for cls, key in [(gorn.Input, "norvik::gorn::InputNode"), (gorn.Output, "norvik::gorn::OutputNode")]:
        op = cls.Init()
        assert type(op) is cls and op.typeKey() == key and op.unique()
        assert op.op_id == -1 and op.name == "" and op.inputs == [] and op.outputs == [] and op.tags == {}
        assert type(op.compile_target) is gorn.CompileTarget
        assert op.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
        assert not op.isActivate() and op.attrs() == {} and op.paramsAttrs() == []
        assert not cls().defined()
        assert docs(cls.__init__)[0] == "默认构造函数" and docs(cls.__init__)[2] == DOWNCAST_DOC
        assert doc(cls.Init) == "创建一个初始化(非空)对象"
    assert docs(gorn.Input.__init__)[1] == (
        "\n\t\t\t\t构造函数，根据数据类型列表构造Input\n\t\t\t\t该方法会根据指定的数据类型创建Input的输出\n\t\t\t\t"
        ":param dtypes:\t数据类型列表或可变参数\n\t\t\t\t")
    assert docs(gorn.Output.__init__)[1] == (
        "\n\t\t\t\t构造函数，根据Value列表构造Output\n\t\t\t\t该方法会将指定的Value列表作为Output的输入\n\t\t\t\t"
        ":param values:\tValue列表或可变参数\n\t\t\t\t")


def test_input_forms(tt):
    t2 = gorn.TensorType.Init()
    assert gorn.Input([]).defined() and gorn.Input([]).outputs == []
    one = gorn.Input(tt)
    assert len(one.outputs) == 1 and one.outputs[0].tensorType().same_as(tt)
    two, listed = gorn.Input(tt, t2), gorn.Input([tt, t2])
    assert [o.tensorType() for o in two.outputs] == [tt, t2] == [o.tensorType() for o in listed.outputs]
    # each output is produced by its Input, at its position
    assert two[1].op().same_as(two) and two[1].index() == 1


@pytest.mark.parametrize("args", [lambda tt: (gorn.Input.Init(),), lambda tt: ((tt, tt),),
                                  lambda tt: ([tt], tt), lambda tt: (1,), lambda tt: ([tt, "x"],)])
def test_input_cast_errors(tt, args):
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        gorn.Input(*args(tt))


@pytest.mark.parametrize("args", [lambda tt: (None,), lambda tt: ([None],), lambda tt: ([tt, None],)])
def test_input_none_is_type_error(tt, args):
    with pytest.raises(TypeError):
        gorn.Input(*args(tt))


def test_output_forms(values):
    a, b, _ = values
    out, listed = gorn.Output(a, b), gorn.Output([a, b])
    assert out.inputs == [a, b] == listed.inputs and out.outputs == []
    assert a.getUsesOp() == [out, listed]
    with pytest.raises(RuntimeError, match="Unable to cast"):
        gorn.Output(gorn.Output.Init())
    with pytest.raises(TypeError):
        gorn.Output(a, None)


def test_downcast_and_clone():
    inp = gorn.Input.Init()
    op = gorn.Operation(inp)
    assert type(op) is gorn.Operation and op.same_as(inp) and op.typeKey() == "norvik::gorn::InputNode"
    assert not gorn.Abs(op).defined()
    assert not gorn.Operation(gorn.HostTarget.Init()).defined()
    c = inp.clone()
    assert type(c) is gorn.Input and not c.same_as(inp) and c.typeKey() == inp.typeKey()
    assert type(op.clone()) is gorn.Operation


# ---- editing -----------------------------------------------------------------------------------


def test_reference_results():
    a = gorn.Abs.Init()
    r = a.setName("x")
    assert type(r) is gorn.Operation and r is not a and r.same_as(a) and a.name == "x" and r.name == "x"
    b = gorn.Operation(a)
    assert b.setName("y") is b and b.setId(7) is b and b.clearInputs() is b and a.op_id == 7
    assert b.setCompileTarget(gorn.SeloTarget.Init()) is b
    s = b.setInputs([])
    assert s is not b and s.same_as(b) and type(s) is gorn.Operation
    assert b.setOutputs([]) is not b


def test_input_editing(values):
    a, b, c = values
    op = gorn.Operation(gorn.Abs.Init())

    def inputs_are(expected):
        # and each value counts one use per position it takes
        return op.inputs == expected and all(
            v.getUsesNum() == sum(x.same_as(v) for x in expected) for v in values)

    op.addInput(a).addInput(b)
    assert inputs_are([a, b])
    op.insertInput(0, c)
    assert inputs_are([c, a, b])
    op.setInput(2, a)
    assert inputs_are([c, a, a]) and op.getInputIndex(a) == {1, 2} and op.getInputIndex(c.v_id) == {0}
    op.replaceInput(a, b)
    assert inputs_are([c, b, b])
    op.connectInput(3, a)
    op.connectInput(0, a)
    assert inputs_are([a, b, b, a])
    op.removeInputById(b.v_id)
    assert inputs_are([a, a])
    op.setInputs((c, b))  # any sequence
    assert inputs_are([c, b])
    op.clearInputs()
    assert inputs_are([])


@pytest.mark.parametrize("users, dropped", [(1, [0]), (2, [0]), (3, [1]), (9, [0, 4, 8]), (40, list(range(0, 40, 3)))])
def test_uses_of_a_value_follow_its_users(tt, users, dropped):
    # One use is held in the value itself, more spill to a block that grows; a use let go
    # anywhere in the list leaves the others, each once, on the right operation.
    v = gorn.Value(tt)
    ops = [gorn.Abs(v) for _ in range(users)]
    twice = gorn.Operation(gorn.Abs.Init()).addInput(v).addInput(v)
    assert v.getUsesNum() == users + 2
    for k in dropped:
        ops[k].clearInputs()
    twice.removeInputById(v.v_id)
    kept = [op for k, op in enumerate(ops) if k not in dropped]
    uses = v.getUsesOp()
    assert len(uses) == len(kept) and all(any(u.same_as(op) for u in uses) for op in kept)
    for op in kept:
        op.setInput(0, gorn.Value(tt))
    assert v.getUsesNum() == 0 and v.getUsesOp() == []


@pytest.mark.parametrize("call", [
    lambda op, v: op.getInputIndex(v),
    lambda op, v: op.getInputIndex(v.v_id),
    lambda op, v: op.replaceInput(v, v),
    lambda op, v: op.removeInputById(v.v_id),
    lambda op, v: op.setInput(0, v),
    lambda op, v: op.insertInput(2, v),
    lambda op, v: op.connectInput(5, v),
    lambda op, v: op[0],
    lambda op, v: op.setOutput(0, v),
])
def test_editing_errors(values, call):
    op = gorn.Abs.Init()
    with pytest.raises(gorn.Error):
        call(op, values[0])


def test_params_inputs(tt, values):
    p = gorn.Params(tt)
    op = gorn.Abs.Init()
    op.setInputs([values[0], p])
    assert op.nonParamsInputs() == [values[0]]
    (got,) = op.paramsInputs()
    assert type(got) is gorn.Value and got.same_as(p)


def test_outputs_and_producers(tt, values):
    a, b, _ = values
    op = gorn.Abs.Init()
    op.setOutputs([a, b])
    assert op[0].same_as(a) and op[1].same_as(b) and a.op().same_as(op) and b.index() == 1
    assert type(a.op()) is gorn.Operation
    op.setOutput(1, values[2])
    assert op.outputs == [a, values[2]] and not b.isBoundToOp()
    # inference from types: kept unless overridden
    assert op.inferResults([tt]) == [a, values[2]]
    made = op.inferResults([tt], True)
    assert len(made) == 1 and made[0].tensorType().same_as(tt) and not a.isBoundToOp()


def test_infer_results(tt):
    x = gorn.Input(tt)[0]
    op = gorn.Abs.Init()
    op.setInputs([x])
    (y,) = op.inferResults()
    assert y.op().same_as(op) and y.tensorType().defined() and not y.tensorType().same_as(tt)
    assert op.inferResults() == [y] and not op.inferResults(True)[0].same_as(y)
    with pytest.raises(gorn.Error, match="no TypeInfer function is registered for norvik::gorn::OutputNode"):
        gorn.Output.Init().inferResults()


def test_graph_links(tt):
    inp = gorn.Input(tt)
    act = gorn.Abs(inp[0])
    out = gorn.Output(act[0])
    assert act.producers() == [inp] and act.consumers() == [out]
    assert inp.consumers() == [act] and out.producers() == [act] and inp.producers() == []
    assert inp[0].getUsesOp() == [act] and type(inp[0].getUsesOp()[0]) is gorn.Operation
    value = act[0]
    del act, out
    gc.collect()
    # the producer let go: the value no longer names it
    assert not value.isBoundToOp() and not value.op().defined() and value.getUsesOp() == []
    assert inp[0].getUsesOp() == []


def test_clone_shares_inputs_but_not_outputs(tt):
    x = gorn.Input(tt)[0]
    act = gorn.Abs(x)
    c = act.clone()
    assert c.inputs == [x] and c.outputs == act.outputs
    assert act[0].op().same_as(act)  # the clone does not take the output over
    assert len(x.getUsesOp()) == 2
    del c
    gc.collect()
    assert x.getUsesOp() == [act]
    deep = act.clone(3)  # copies the values too: the copy links to its own
    assert not deep.inputs[0].same_as(x) and deep[0].op().same_as(deep) and x.getUsesOp() == [act]
    assert deep.inputs[0].getUsesOp() == [deep] and act[0].op().same_as(act)


def test_tags_and_target():
    op = gorn.Abs.Init()
    assert op.tags == {} and op.getTag("k") is None and op.removeTag("k") is False
    t = gorn.HostTarget.Init()
    op.setTag("k", t)
    got = op.getTag("k")
    assert type(got) is gorn.ObjectRef and got.same_as(t)
    # Keys come out as str, so the dict can be built and indexed by name.
    (key, value), = op.tags.items()
    assert key == "k" and type(value) is gorn.ObjectRef and value.same_as(t)
    assert op.removeTag("k") is True and op.getTag("k") is None
    target = gorn.KavraTarget.Init()
    op.setCompileTarget(target)
    assert type(op.compile_target) is gorn.CompileTarget and op.compile_target.same_as(target)


def test_new_operations_keep_tag_and_target_edits_to_themselves(tt):
    x = gorn.Value(tt)
    a, b = gorn.Relu(x), gorn.Relu(x)
    a.setTag("k", gorn.String("v"))
    assert list(a.tags) == ["k"] and b.tags == {} and gorn.Abs.Init().tags == {}
    copy = a.clone()
    assert a.removeTag("k") is True and a.tags == {} and list(copy.tags) == ["k"]
    b.setCompileTarget(gorn.SeloTarget.Init())
    assert a.compile_target.typeKey() == "norvik::gorn::HostTargetNode"
    assert b.compile_target.typeKey() == "norvik::gorn::SeloTargetNode"


def test_network_queries_of_an_unbound_operation():
    op = gorn.Abs.Init()
    assert not op.isBoundToNetwork()
    if hasattr(gorn, "Network"):
        assert type(op.network()) is gorn.Network and not op.network().defined()
    for call in (op.preOp, op.nextOp):
        with pytest.raises(gorn.Error, match="not bound to a network"):
            call()


def test_name_is_copied():
    op = gorn.Abs.Init()
    op.setName("算子")
    assert op.name == "算子" and op.setName("b").name == "b"


# ---- Create -----------------------------------------------------------------------------------


def test_create_by_name():
    op = gorn.Operation.Create("Abs", "")
    assert type(op) is gorn.Operation and op.typeKey() == "norvik::gorn::AbsNode" and op.isActivate()
    assert gorn.Operation.Create("norvik::gorn::ReLUNode", "").getAttr("max_value") == float("inf")
    with pytest.raises(gorn.Error, match="unknown operator 'NoSuchOp'"):
        gorn.Operation.Create("NoSuchOp", "")
    with pytest.raises(gorn.Error, match="is not an operator"):
        gorn.Operation.Create("norvik::gorn::HostTargetNode", "")
    with pytest.raises(TypeError):
        gorn.Operation.Create("Abs")
    with pytest.raises(TypeError):
        gorn.Operation.Create(name="Abs", dll_file="")
    with pytest.raises(RuntimeError, match="not valid text"):
        gorn.Operation.Create("Abs", "\udc80")


@pytest.mark.parametrize("kind", [str, bytes, bytearray])
@pytest.mark.parametrize("full", [False, True])
def test_create_takes_the_path_as_str_or_bytes(kind, full):
    # bytes and bytearray are the path's raw bytes, as a str is its UTF-8 text
    path = str(pathlib.Path(norvik.__file__).parent / "libnorvik_gorn.so") if full else ""
    path = path if kind is str else kind(path.encode())
    assert gorn.Operation.Create("Abs", path).typeKey() == "norvik::gorn::AbsNode"


def test_create_refuses_a_path_with_a_nul_byte(tmp_path):
    with pytest.raises(gorn.Error, match="the library path contains a NUL byte"):
        gorn.Operation.Create("Abs", str(tmp_path / "a") + "\0b")


def test_create_loads_exactly_the_named_library(tmp_path):
    lib = pathlib.Path(norvik.__file__).parent / "libnorvik_gorn.so"
    assert gorn.Operation.Create("Abs", str(lib)).defined()
    with pytest.raises(gorn.Error, match="cannot load library"):
        gorn.Operation.Create("Abs", str(tmp_path / "missing.so"))
    bad = tmp_path / "bad.so"
    bad.write_text("not a library")
    with pytest.raises(gorn.Error, match="cannot load library"):
        gorn.Operation.Create("Abs", str(bad))
    # a bare name is a file in the working directory, not a search of the loader's path
    with pytest.raises(gorn.Error, match="cannot load library 'libc.so.6'"):
        gorn.Operation.Create("Abs", "libc.so.6")


# ---- undefined handles ------------------------------------------------------------------------

UNDEFINED_CALLS = [
    ("nonParamsInputs", lambda op, v: op.nonParamsInputs()),
    ("paramsInputs", lambda op, v: op.paramsInputs()),
    ("operator[]", lambda op, v: op[0]),
    ("setCompileTarget", lambda op, v: op.setCompileTarget(gorn.HostTarget.Init())),
    ("setTag", lambda op, v: op.setTag("k", v)),
    ("getTag", lambda op, v: op.getTag("k")),
    ("removeTag", lambda op, v: op.removeTag("k")),
    ("addInput", lambda op, v: op.addInput(v)),
    ("removeInputById", lambda op, v: op.removeInputById(1)),
    ("setInput", lambda op, v: op.setInput(0, v)),
    ("insertInput", lambda op, v: op.insertInput(0, v)),
    ("replaceInput", lambda op, v: op.replaceInput(v, v)),
    ("connectInput", lambda op, v: op.connectInput(0, v)),
    ("setInputs", lambda op, v: op.setInputs([v])),
    ("clearInputs", lambda op, v: op.clearInputs()),
    ("getInputIndex", lambda op, v: op.getInputIndex(v)),
    ("inferResults", lambda op, v: op.inferResults()),
    ("inferResults", lambda op, v: op.inferResults([], True)),
    ("setOutputs", lambda op, v: op.setOutputs([v])),
    ("setOutput", lambda op, v: op.setOutput(0, v)),
    ("setName", lambda op, v: op.setName("n")),
    ("setId", lambda op, v: op.setId(1)),
    ("isBoundToNetwork", lambda op, v: op.isBoundToNetwork()),
    ("network", lambda op, v: op.network()),
    ("preOp", lambda op, v: op.preOp()),
    ("nextOp", lambda op, v: op.nextOp()),
    ("producers", lambda op, v: op.producers()),
    ("consumers", lambda op, v: op.consumers()),
    ("setAttr", lambda op, v: op.setAttr("k", 1)),
    ("setAttrs", lambda op, v: op.setAttrs({"k": 1})),
    ("hasAttr", lambda op, v: op.hasAttr("k")),
    ("hasAttr", lambda op, v: op.hasAttr("k", 1)),
    ("getAttr", lambda op, v: op.getAttr("k")),
    ("attrs", lambda op, v: op.attrs()),
    ("paramsAttrs", lambda op, v: op.paramsAttrs()),
    ("checkBound", lambda op, v: op.checkBound()),
    ("checkNull", lambda op, v: op.checkNull()),
    ("isActivate", lambda op, v: op.isActivate()),
    ("op_id", lambda op, v: op.op_id),
    ("name", lambda op, v: op.name),
    ("inputs", lambda op, v: op.inputs),
    ("outputs", lambda op, v: op.outputs),
    ("compile_target", lambda op, v: op.compile_target),
    ("tags", lambda op, v: op.tags),
]


@pytest.mark.parametrize("member, call", UNDEFINED_CALLS)
@pytest.mark.parametrize("make", [gorn.Input, gorn.Abs, lambda: gorn.Operation(gorn.HostTarget.Init())])
def test_undefined_handle(tt, make, member, call):
    with pytest.raises(gorn.Error, match="^" + re.escape(f"Operation::{member}: undefined handle") + "$"):
        call(make(), gorn.Value(tt))


def test_value_members_on_undefined_value():
    for call in (lambda v: v.op(), lambda v: v.getUsesOp()):
        with pytest.raises(gorn.Error, match="undefined handle"):
            call(gorn.Value())
    assert gorn.Value.op.__doc__.endswith("获取产生该数据的Op\n")
    assert doc(gorn.Value.getUsesOp) == "获取使用该数据作为输入的Op列表"


def test_network_neighbours(tt):
    net = gorn.Network("n", gorn.Framework.ONNX, "1.0", False, gorn.HostTarget.Init())
    inp = gorn.Input(tt)
    act = gorn.Abs(inp[0])
    net.addOp(inp)
    net.addOp(act)
    assert act.isBoundToNetwork() and act.network().same_as(net) and type(act.network()) is gorn.Network
    assert act.preOp().same_as(inp) and type(act.preOp()) is gorn.Operation
    assert inp.nextOp().same_as(act)
    assert not inp.preOp().defined() and not act.nextOp().defined()
    assert not act.clone().isBoundToNetwork()


# Last in the module: it takes no fixture, so nothing of a test is alive at the leak check.
def test_create_refuses_non_text_paths():
    with pytest.raises(TypeError):
        gorn.Operation.Create("Abs", None)
