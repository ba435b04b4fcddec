"""Pass contexts, pass information, passes, pass sequences and the pass registry."""

import itertools
import pathlib
import shutil
import subprocess
import sys
import textwrap

import _norvik_probe
import pytest
from helpers import chain, doc, docs

from norvik import gorn

PLUGIN = pathlib.Path(_norvik_probe.__file__).parent / "libnorvik_test_passes.so"
_names = itertools.count()


@pytest.fixture
def name():
    """A pass name no other test registers (the registry is process-wide)."""
    return f"test.pass.{next(_names)}"


def S(*texts):
    return [gorn.String(t) for t in texts]


def identity(net, ctx):
    return net


# ---- registration ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, base, key, cls_doc",
    [
        (gorn.PassContext, gorn.ObjectRef, "norvik::gorn::PassContextNode", "表示Pass上下文的类型"),
        (gorn.PassInfo, gorn.ObjectRef, "norvik::gorn::PassInfoNode", "表示Pass信息的类"),
        (gorn.Pass, gorn.ObjectRef, "norvik::gorn::PassNode", "Pass抽象了对网络的增删查改等访问."),
        (
            gorn.NetworkPass,
            gorn.Pass,
            "norvik::gorn::NetworkPassNode",
            "\n\t表示网络Pass的类型\n\tNetworkPass会对输入的Network调用执行函数进行处理，然后返回处理后的Network\n\t",
        ),
        (
            gorn.SequentialPass,
            gorn.Pass,
            "norvik::gorn::SequentialPassNode",
            "\n\t表示Pass序列的类型\n\tPass序列即一系列Pass组成的一个Pass, 该Pass执行时会依次执行每一个Pass\n\t",
        ),
    ],
)
def test_classes(cls, base, key, cls_doc):
    assert cls.__bases__ == (base,) and cls.type_key == key and cls.__doc__ == cls_doc
    assert not cls().defined()
    assert hasattr(cls, "Init") == (cls is not gorn.Pass)


def test_registration_order():
    names = list(vars(gorn))
    order = ["PassContext", "PassInfo", "Pass", "NetworkPass", "SequentialPass", "NORVIK_REGISTER_PASS"]
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)
    assert names.index("NORVIK_REGISTER_PASS") < names.index("Pattern") < names.index("Network")


MEMBER_DOCS = [
    (gorn.PassContext.Current, "获取当前作用域下的上下文"),
    (gorn.PassContext.requirePass, "为上下文添加前置Pass"),
    (gorn.PassContext.removeRequiredPass, "为上下文移除前置Pass"),
    (gorn.PassContext.disablePass, "为上下文添加禁用Pass"),
    (gorn.PassContext.removeDisabledPass, "为上下文移除禁用Pass"),
    (gorn.PassContext.setConfig, "为上下文添加配置"),
    (gorn.PassContext.getConfig, "获取上下文的配置"),
    (gorn.PassContext.isPassEnabled, "检查指定的PassInfo表示的Pass是否可以在该上下文中执行"),
    (gorn.PassContext.__enter__, "实现python with上下文管理器的enter方法"),
    (gorn.PassContext.__exit__, "实现python with上下文管理器的exit方法"),
    (gorn.PassContext.top_level, "该上下文支持Pass的最高等级"),
    (gorn.PassContext.required_passes, "该上下文需要的前置Pass"),
    (gorn.PassContext.disabled_passes, "该上下文禁用的Pass"),
    (gorn.PassContext.config, "该上下文的配置"),
    (gorn.PassInfo.name, "Pass的名称"),
    (gorn.PassInfo.opt_level, "Pass的优化等级"),
    (gorn.PassInfo.required_passes, "Pass需要的前置Pass"),
    (gorn.Pass.__call__, "执行Pass"),
    (gorn.Pass.setName, "设置Pass的名字"),
    (gorn.Pass.setOptLevel, "设置Pass的优化等级"),
    (gorn.Pass.setRequiredPasses, "设置Pass的前置Pass."),
    (gorn.Pass.setPassInfo, "设置Pass的信息."),
    (gorn.Pass.pass_info, "Pass的信息"),
    (gorn.NetworkPass.pass_func, "Pass的执行函数"),
    (gorn.SequentialPass.passes, "Pass列表"),
    (gorn.NORVIK_REGISTER_PASS, "Pass注册辅助函数."),
]


@pytest.mark.parametrize("member, summary", MEMBER_DOCS)
def test_docstring_summaries(member, summary):
    text = member.__doc__ if isinstance(member, property) else doc(member)
    assert text.strip("\n\t").split("\n")[0] == summary


def test_constructor_docstrings():
    assert [d.strip("\n\t").split("\n")[0] for d in docs(gorn.PassContext.__init__)] == [
        "默认构造函数", "构造函数", "将父类强制转换为子类（该类型）"]
    assert [d.strip("\n\t").split("\n")[0] for d in docs(gorn.NetworkPass.__init__)] == [
        "默认构造函数.", "构造函数", "构造函数", "将父类强制转换为子类（该类型）"]
    assert [d.strip("\n\t").split("\n")[0] for d in docs(gorn.SequentialPass.__init__)] == [
        "默认构造函数", "构造函数.", "构造函数", "将父类强制转换为子类（该类型）"]
    assert [d.strip("\n\t").split("\n")[0] for d in docs(gorn.Pass.Create)] == ["根据名字创建一个Pass"] * 2
    assert "1. Pass没有被禁用" in doc(gorn.PassContext.isPassEnabled)


# ---- PassContext ------------------------------------------------------------------------


def test_context_from_top_level_alone():
    ctx = gorn.PassContext(3)
    assert ctx.top_level == 3 and ctx.required_passes == [] and ctx.disabled_passes == [] and ctx.config == {}


def test_context_fields_and_config():
    value = gorn.String("v")
    ctx = gorn.PassContext(1, S("a", "b"), disabled_passes=S("c"), config={"k": value})
    assert ctx.required_passes == ["a", "b"] and ctx.disabled_passes == ["c"]
    # The configuration reads back with str keys (String keys are not hashable).
    (key, stored), = ctx.config.items()
    assert key == "k" and type(stored) is gorn.ObjectRef and stored.same_as(value)
    assert ctx.getConfig("k", None).same_as(value)


@pytest.mark.parametrize(
    "args",
    [
        (-1,),
        (1.5,),
        (1, ["a"]),  # a str where a String is expected
        (1, [None]),
        (1, [], [gorn.String.__new__(gorn.String)]),
        (1, [], [], []),  # config is not a dict
        (1, [], [], {"k": None}),
        (1, [], [], {1: gorn.String("v")}),
    ],
)
def test_context_refuses_bad_arguments(args):
    with pytest.raises(TypeError):
        gorn.PassContext(*args)


def test_get_config():
    stored, default = gorn.String("s"), gorn.String("d")
    ctx = gorn.PassContext(1).setConfig("k", stored)
    assert ctx.getConfig("missing", None) is None
    assert type(ctx.getConfig("missing", default)) is gorn.ObjectRef
    assert ctx.getConfig("missing", default).same_as(default)
    assert ctx.getConfig("k", default).same_as(stored) and ctx.getConfig(key="k", default_value=None).same_as(stored)
    assert ctx.getConfig("k", gorn.ObjectRef()) is not None
    with pytest.raises(TypeError):
        ctx.getConfig("k")


def test_mutators_chain_on_the_receiver_and_share_the_node():
    ctx = gorn.PassContext(1)
    assert ctx.requirePass("a").requirePass("b").requirePass("a") is ctx
    assert ctx.disablePass("x").disablePass(pass_name="y") is ctx
    assert ctx.required_passes == ["a", "b"] and ctx.disabled_passes == ["x", "y"]
    assert ctx.removeRequiredPass("a").removeDisabledPass("y").removeDisabledPass("absent") is ctx
    assert ctx.required_passes == ["b"] and ctx.disabled_passes == ["x"]
    view = gorn.PassContext(ctx)
    view.setConfig("k", gorn.String("v"))
    assert list(ctx.config) == ["k"]
    clone = ctx.clone()
    clone.requirePass("c")
    assert ctx.required_passes == ["b"] and clone.required_passes == ["b", "c"]


@pytest.mark.parametrize(
    "info, enabled",
    [
        (gorn.PassInfo("p", 2), True),
        (gorn.PassInfo("p", 3), False),  # above the top level
        (gorn.PassInfo("off", 0), False),  # disabled
        (gorn.PassInfo("p"), True),
    ],
)
def test_is_pass_enabled(info, enabled):
    ctx = gorn.PassContext(2, disabled_passes=S("off"))
    assert ctx.isPassEnabled(info) is enabled


def test_with_statement_switches_the_current_context():
    outer = gorn.PassContext.Current()
    assert gorn.PassContext.Current().same_as(outer)
    ctx = gorn.PassContext(2, disabled_passes=[gorn.String("x")])
    with ctx as bound:
        assert bound is None
        assert gorn.PassContext.Current().same_as(ctx)
        with gorn.PassContext(7) as inner:
            assert gorn.PassContext.Current().top_level == 7
        assert gorn.PassContext.Current().same_as(ctx)
    assert gorn.PassContext.Current().same_as(outer)
    with pytest.raises(ValueError, match="inside"):
        with ctx:
            raise ValueError("inside")
    assert gorn.PassContext.Current().same_as(outer)


def test_exit_of_a_context_that_is_not_entered_is_refused():
    with pytest.raises(gorn.Error, match="not the innermost entered scope"):
        gorn.PassContext(1).__exit__(None, None, None)


# ---- PassInfo ---------------------------------------------------------------------------


def test_pass_info():
    info = gorn.PassInfo("p")
    assert type(info.name) is gorn.String and str(info.name) == "p"
    assert info.opt_level == 0 and info.required_passes == []
    info = gorn.PassInfo(name="q", opt_level=4, required_passes=["a", "b"])
    assert info.opt_level == 4 and info.required_passes == ["a", "b"]
    init = gorn.PassInfo.Init()
    assert str(init.name) == "" and init.opt_level == 0 and init.required_passes == []
    for bad in [(None,), ("p", -1), ("p", 0, [None]), ("p", 0, "ab")]:
        with pytest.raises(TypeError):
            gorn.PassInfo(*bad)


# ---- undefined handles ------------------------------------------------------------------

UNDEFINED = [
    lambda: gorn.PassContext().top_level,
    lambda: gorn.PassContext().required_passes,
    lambda: gorn.PassContext().config,
    lambda: gorn.PassContext().getConfig("k", None),
    lambda: gorn.PassContext().requirePass("a"),
    lambda: gorn.PassContext().__enter__(),
    lambda: gorn.PassContext(1).isPassEnabled(gorn.PassInfo()),
    lambda: gorn.PassInfo().name,
    lambda: gorn.PassInfo().required_passes,
    lambda: gorn.Pass().pass_info,
    lambda: gorn.Pass().setName(gorn.String("x")),
    lambda: gorn.Pass()(gorn.Network.Init()),
    lambda: gorn.NetworkPass().pass_func,
    lambda: gorn.SequentialPass().passes,
    lambda: gorn.NetworkPass(identity, gorn.String("p"))(gorn.Network.Init(), gorn.PassContext()),
]


@pytest.mark.parametrize("call", UNDEFINED)
def test_undefined_handles_raise(call):
    with pytest.raises(gorn.Error, match="undefined handle"):
        call()


# ---- passes -----------------------------------------------------------------------------


def test_network_pass_fields():
    p = gorn.NetworkPass(identity, gorn.String("p"))
    assert str(p.pass_info.name) == "p" and p.pass_info.opt_level == 0 and p.pass_info.required_passes == []
    p = gorn.NetworkPass(pass_func=identity, name=gorn.String("p"), opt_level=2, required_passes=S("r"))
    assert p.pass_info.opt_level == 2 and p.pass_info.required_passes == ["r"]
    info = gorn.PassInfo("i")
    assert gorn.NetworkPass(identity, info).pass_info.same_as(info)
    with pytest.raises(TypeError):
        gorn.NetworkPass(identity, "p")  # a str is not a String
    with pytest.raises(TypeError):
        gorn.NetworkPass(3, gorn.String("p"))
    assert gorn.NetworkPass(None, gorn.String("p")).pass_func is None
    init = gorn.NetworkPass.Init()
    assert init.pass_func is None and not init.pass_info.defined() and type(init.pass_info) is gorn.PassInfo


def test_pass_func_calls_the_python_function():
    seen = []

    def f(net, ctx):
        seen.append((net, ctx))
        return net

    p = gorn.NetworkPass(f, gorn.String("p"))
    func = p.pass_func
    assert func is not f and callable(func)
    net, ctx = chain(1), gorn.PassContext(1)
    out = func(net, ctx)
    (got_net, got_ctx), = seen
    assert type(got_net) is gorn.Network and got_net.same_as(net) and got_net is not net
    assert got_ctx is ctx and type(out) is gorn.Network and out.same_as(net)


def test_pass_runs_with_the_call_time_context():
    contexts = []
    p = gorn.NetworkPass(lambda net, ctx: contexts.append(ctx) or net, gorn.String("p"))
    net = chain(1)
    assert p(net).same_as(net)
    entered = gorn.PassContext(5)
    with entered:
        p(net)  # without pass_ctx: the context of the scope
        p(net, gorn.PassContext.Current())
    given = gorn.PassContext(4)
    p(network=net, pass_ctx=given)
    assert contexts[0].same_as(gorn.PassContext.Current())
    assert contexts[1].same_as(entered) and contexts[2].same_as(entered)
    assert contexts[3] is given
    with pytest.raises(TypeError):
        p(net, None)


def test_a_pass_may_enter_and_leave_scopes_while_it_runs():
    def nest(net, ctx):
        contexts = [gorn.PassContext(i) for i in range(64)]
        for c in contexts:
            c.__enter__()
        for c in reversed(contexts):
            c.__exit__(None, None, None)
        return net

    seen = []
    last = gorn.NetworkPass(lambda net, ctx: seen.append(ctx) or net, gorn.String("last"))
    seq = gorn.SequentialPass([gorn.NetworkPass(nest, gorn.String("nest")), last], gorn.String("seq"))
    outer = gorn.PassContext(3)
    with outer:
        seq(chain(1))
    assert seen[0].same_as(outer)


def test_pass_that_is_not_enabled_returns_its_input():
    calls = []
    p = gorn.NetworkPass(lambda net, ctx: calls.append(1) or chain(1), gorn.String("skip"), opt_level=3)
    net = chain(1)
    assert p(net, gorn.PassContext(2)).same_as(net)
    assert p(net, gorn.PassContext(9, disabled_passes=S("skip"))).same_as(net)
    assert calls == []
    assert not p(net, gorn.PassContext(3)).same_as(net) and calls == [1]


@pytest.mark.parametrize(
    "result, error",
    [(lambda net: 5, RuntimeError), (lambda net: None, TypeError), (lambda net: gorn.Network.__new__(gorn.Network), TypeError)],
)
def test_pass_function_results_that_are_not_networks(result, error):
    p = gorn.NetworkPass(lambda net, ctx: result(net), gorn.String("p"))
    with pytest.raises(error):
        p(chain(1))


def test_exceptions_of_pass_functions_pass_through():
    def f(net, ctx):
        raise KeyError("from the pass")

    with pytest.raises(KeyError, match="from the pass"):
        gorn.NetworkPass(f, gorn.String("p"))(chain(1))


def test_setters():
    p = gorn.NetworkPass.Init()
    base = gorn.Pass(p)
    assert type(base) is gorn.Pass
    assert base.setName(gorn.String("n")) is base and base.setOptLevel(2) is base
    req = base.setRequiredPasses(S("a"))
    assert type(req) is gorn.Pass and req is not base and req.same_as(p)
    info = p.pass_info
    assert str(info.name) == "n" and info.opt_level == 2 and info.required_passes == ["a"]
    # A NetworkPass receiver gets a new Pass object on its node.
    named = p.setName(gorn.String("m"))
    assert type(named) is gorn.Pass and named.same_as(p)
    shared = gorn.PassInfo("shared")
    a, b = gorn.NetworkPass(identity, shared), gorn.NetworkPass(identity, shared)
    a.setName(gorn.String("a"))  # the setters never change an info another pass holds
    assert str(b.pass_info.name) == "shared" and str(shared.name) == "shared"
    assert gorn.Pass(b).setPassInfo(info).pass_info.same_as(info)
    with pytest.raises(TypeError):
        base.setName("n")
    with pytest.raises(TypeError):
        base.setOptLevel(-1)


def test_sequential_pass_feeds_each_result_to_the_next():
    order = []

    def step(tag):
        def f(net, ctx):
            order.append((tag, net.name))
            return chain(1, name=tag)
        return gorn.NetworkPass(f, gorn.String(tag))

    first, second = step("first"), step("second")
    seq = gorn.SequentialPass([first, second], gorn.String("seq"))
    assert [p.same_as(q) for p, q in zip(seq.passes, [first, second])] == [True, True]
    assert [type(p) for p in seq.passes] == [gorn.Pass, gorn.Pass]
    out = seq(chain(1, name="start"))
    assert order == [("first", "start"), ("second", "first")] and out.name == "second"
    info = gorn.PassInfo("i")
    assert gorn.SequentialPass(passes=[first], pass_info=info).pass_info.same_as(info)
    assert gorn.SequentialPass.Init().passes == [] and not gorn.SequentialPass.Init().pass_info.defined()
    with pytest.raises(TypeError):
        gorn.SequentialPass([first])
    with pytest.raises(TypeError):
        gorn.SequentialPass([first, None], gorn.String("s"))
    with pytest.raises(gorn.Error, match="pass 1 of the list is undefined"):
        gorn.SequentialPass([first, gorn.Pass()], gorn.String("s"))(chain(1))


# ---- the registry -----------------------------------------------------------------------


def test_registered_factory_makes_passes_by_name(name):
    made = []

    def factory():
        p = gorn.NetworkPass(lambda net, ctx: chain(2, name="by name"), gorn.String(name))
        made.append(p)
        return p

    assert gorn.NORVIK_REGISTER_PASS(factory) is None
    p = gorn.Pass.Create(name)
    assert type(p) is gorn.Pass and p.same_as(made[-1]) and len(made) == 2  # once at registration
    assert gorn.Pass.Create(name=name).typeKey() == "norvik::gorn::NetworkPassNode"
    assert p(chain(1)).name == "by name"
    with pytest.raises(gorn.Error, match=f"a pass named '{name}' is already registered"):
        gorn.NORVIK_REGISTER_PASS(factory)
    made.clear()


def test_required_passes_run_first(name):
    order = []
    gorn.NORVIK_REGISTER_PASS(
        lambda: gorn.NetworkPass(lambda net, ctx: order.append("required") or net, gorn.String(name)))
    p = gorn.NetworkPass(lambda net, ctx: order.append("own") or net, gorn.String("p"), required_passes=S(name))
    p(chain(1))
    assert order == ["required", "own"]
    missing = gorn.NetworkPass(identity, gorn.String("p"), required_passes=S(name + ".missing"))
    with pytest.raises(gorn.Error, match="no pass named"):
        missing(chain(1))


def test_a_pass_that_requires_itself_is_refused(name):
    gorn.NORVIK_REGISTER_PASS(lambda: gorn.NetworkPass(identity, gorn.String(name), required_passes=S(name)))
    with pytest.raises(gorn.Error, match="requires itself"):
        gorn.Pass.Create(name)(chain(1))


def test_a_pass_may_run_itself_from_its_function():
    depth, held = [], []

    def recurse(net, ctx):
        depth.append(len(depth))
        return held[0](net) if len(depth) < 3 else net

    held.append(gorn.NetworkPass(recurse, gorn.String("recursive")))
    held[0](chain(1))
    held.clear()  # the pass holds the function that holds the pass
    assert depth == [0, 1, 2]


@pytest.mark.parametrize(
    "factory, error",
    [
        (lambda: 5, RuntimeError),
        (lambda: gorn.PassContext(1), RuntimeError),
        (lambda: gorn.NetworkPass(), gorn.Error),  # undefined
        (lambda: gorn.NetworkPass.Init(), gorn.Error),  # without a name
        (lambda: gorn.NetworkPass(identity, gorn.String("")), gorn.Error),
    ],
)
def test_factories_that_make_no_named_pass_are_refused(factory, error):
    with pytest.raises(error):
        gorn.NORVIK_REGISTER_PASS(factory)


def test_register_refuses_what_is_not_callable_and_passes_factory_errors():
    for bad in (5, None, "f"):
        with pytest.raises(TypeError):
            gorn.NORVIK_REGISTER_PASS(bad)
    with pytest.raises(TypeError):
        gorn.NORVIK_REGISTER_PASS(func=identity)

    def factory():
        raise ZeroDivisionError("factory")

    with pytest.raises(ZeroDivisionError, match="factory"):
        gorn.NORVIK_REGISTER_PASS(factory)


def test_create_of_an_unknown_name():
    with pytest.raises(gorn.Error, match="no pass named 'test.never.registered' is registered"):
        gorn.Pass.Create("test.never.registered")


def test_create_loads_exactly_the_named_plugin(tmp_path, monkeypatch):
    with pytest.raises(gorn.Error, match="cannot load library"):
        gorn.Pass.Create("test.plugin.Rename", str(tmp_path / "missing.so"))
    bad = tmp_path / "bad.so"
    bad.write_text("not a library")
    with pytest.raises(gorn.Error, match="cannot load library"):
        gorn.Pass.Create("test.plugin.Rename", str(bad))
    with pytest.raises(gorn.Error, match="NUL byte"):
        gorn.Pass.Create("test.plugin.Rename", str(PLUGIN) + "\0x")
    with pytest.raises(RuntimeError, match="the path is not valid text"):
        gorn.Pass.Create("test.plugin.Rename", "\udc80")
    # A bare name is a file of the working directory, never a search of the loader's path.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(gorn.Error, match=f"cannot load library '{PLUGIN.name}'"):
        gorn.Pass.Create("test.plugin.Rename", PLUGIN.name)
    with pytest.raises(gorn.Error, match="no pass named 'test.plugin.Rename'"):
        gorn.Pass.Create("test.plugin.Rename")
    shutil.copy(PLUGIN, tmp_path / "plugin.so")
    p = gorn.Pass.Create("test.plugin.Rename", "plugin.so")
    assert type(p) is gorn.Pass and p(chain(1)).name == "renamed by plugin"
    assert gorn.Pass.Create(name="test.plugin.Rename", dll_path=str(PLUGIN)).defined()


def test_python_references_are_released_while_the_interpreter_lives(tmp_path):
    script = textwrap.dedent(
        """
        from norvik import gorn

        class Released:
            def __init__(self, what):
                self.what = what
            def __del__(self):
                print(self.what, "released", flush=True)

        class Factory(Released):
            def __call__(self):
                return gorn.NetworkPass(lambda net, ctx: net, gorn.String("exit.factory"))

        class Func(Released):
            def __call__(self, net, ctx):
                return net

        gorn.NORVIK_REGISTER_PASS(Factory("factory"))
        gorn.PassContext.Current().setConfig("pass", gorn.NetworkPass(Func("default"), gorn.String("p")))
        entered = gorn.PassContext(1).setConfig("pass", gorn.NetworkPass(Func("entered"), gorn.String("q")))
        entered.__enter__()
        del entered
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert sorted(proc.stdout.split("\n")[:-1]) == ["default released", "entered released", "factory released"]
