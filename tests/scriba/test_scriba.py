"""Modules scriba and selo_scriba: the options record, code generation from files and in
memory."""

import os
import subprocess
import sys

import numpy as np
import pytest

from helpers import doc, run_python
from norvik import gorn, scriba, selo_scriba
from stage_nets import parsed_cnn, type_keys

FIELDS = [  # name, constructor value, docstring
    ("json", "a.json", "Adapted阶段的Json文件."),
    ("raw", "a.raw", "Adapted阶段的Raw文件."),
    ("jr_path", "out", "生成的json和raw存放的路径."),
    ("log_path", "logs", "生成的log存放的路径."),
    ("ddr_base", 4096, "表示预留的地址空间，默认预留64x64 bytes."),
    ("path", "", "路径，通常与network配合使用，表示网络路径."),
    ("network", "", "网络名称，通常与path配合使用，表示网络路径，json+raw、path+network的组合仅可存在一组."),
    ("rows", 4, "表示AI CORE采用的PE阵列数量（行），默认4."),
    ("cols", 4, "表示AI CORE采用的PE阵列数量（列），默认4."),
    ("cores", 1, " 表示AI CORE核的个数，默认1（SL、KM），可配4（PR）（可选）."),
    ("xlmopt", 3, "表示对ifm的优化，默认3，最高级优化"),
    ("klmopt", 3, "表示对kernenl的优化，默认3，最高级优化."),
    ("icropt", 1, "表示对指令的优化，默认1，打开优化."),
    ("ocmopt", -1, "表示选择ocm的优化方案，默认-1;-1表示遍历方案1和2选得分较高的方案."),
    ("device_info", "", "表示fpga硬算子所需的硬件信息，通常为一组寄存器信息，默认空."),
    ("no_mergeops", False, "表示选择是否打开合并硬算子功能，默认打开；不配置该参数表示打开，配置该参数表示关闭."),
    ("etmopt", -1, "表示选择etm的优化方案，默认为-1；-2表示只做回收浪费的内存;-1表示两种内存优化都做."),
]
NAMES = [f[0] for f in FIELDS]


def params(**fields):
    values = {n: v for n, v, _ in FIELDS}
    values["log_path"] = ""  # no log unless a test asks for one
    values.update(fields)
    return scriba.NetParams(*values.values())


def test_modules():
    assert scriba.__doc__ == "norvik scriba python interface"
    assert selo_scriba.__doc__ == "norvik selo scriba python interface"
    assert doc(scriba.scriba) == "执行scriba"
    assert doc(selo_scriba.MakeNetworkScriba).startswith("\n\t\t\t为网络模型生成指令.\n")
    assert scriba.scriba.__doc__.split("\n")[0] == "scriba(arg0: norvik.scriba.NetParams) -> None"
    assert [n for n in vars(scriba.NetParams) if not n.startswith("_")] == NAMES


def test_net_params_fields_round_trip():
    p = params(log_path="logs")
    for name, value, docstring in FIELDS:
        assert getattr(p, name) == value
        assert getattr(scriba.NetParams, name).__doc__ == docstring
    p.ddr_base = 2**32
    assert p.ddr_base == 2**32
    p.no_mergeops = True
    assert p.no_mergeops is True
    with pytest.raises(TypeError):
        p.rows = "4"
    assert p.rows == 4


@pytest.mark.parametrize("call", [
    lambda: scriba.NetParams(*[v for _, v, _ in FIELDS][:16]),
    lambda: scriba.NetParams(**{n: v for n, v, _ in FIELDS}),
    lambda: params(ddr_base=2**31),
    lambda: params(rows=2**31),
    lambda: scriba.scriba(None),
    lambda: scriba.scriba(p=params()),
    lambda: scriba.scriba(scriba.NetParams.__new__(scriba.NetParams)),
    lambda: setattr(params(), "ddr_base", -1),
    lambda: setattr(params(), "ddr_base", 2**64),
    lambda: selo_scriba.MakeNetworkScriba(None, params()),
    lambda: selo_scriba.MakeNetworkScriba(gorn.Network.Init(), None),
])
def test_bad_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.fixture
def adapted(tmp_path):
    return parsed_cnn(tmp_path)


def hardops(net):
    return [gorn.HardOp(net[i]) for i in range(len(net.ops)) if net[i].typeKey() == "norvik::gorn::HardOpNode"]


def words(hard):
    return np.asarray(hard.instr[0]).view(np.uint32)


def test_scriba_writes_generated_files(tmp_path, adapted):
    _, json, raw = adapted
    p = params(json=str(json), raw=str(raw), jr_path=str(tmp_path / "gen"), log_path=str(tmp_path / "log"))
    assert scriba.scriba(p) is None
    assert p.json == str(json) and p.rows == 4  # the record given is unchanged
    gen = gorn.Network.CreateFromJsonFile(str(tmp_path / "gen" / "cnn_gen.json"))
    gen.autoLoadParams(str(tmp_path / "gen" / "cnn_gen.raw"))
    assert type_keys(gen) == ["InputNode", "HardOpNode", "OutputNode"]
    (hard,) = hardops(gen)
    w = words(hard)
    assert w[0] == int.from_bytes(b"NVK1", "little") and list(w[1:6]) == [1, 8, 4, 4, 1]
    assert hard.origin_ops_id == list(range(1, 9)) and hard.device_info["ddr_base"] == 4096
    assert "hardop0: 8 operation(s)" in (tmp_path / "log" / "cnn_scriba.log").read_text()
    # The same input gives the same instructions (by path and network this time).
    scriba.scriba(params(path=str(json.parent), network="cnn", json="", raw="", jr_path=str(tmp_path / "again")))
    again = gorn.Network.CreateFromJsonFile(str(tmp_path / "again" / "cnn_gen.json"))
    again.autoLoadParams(str(tmp_path / "again" / "cnn_gen.raw"))
    np.testing.assert_array_equal(words(hardops(again)[0]), w)


@pytest.mark.parametrize("fields, message", [
    (dict(path="p", network="n"), "both pairs are given"),
    (dict(json="", raw=""), "neither pair is given"),
    (dict(raw=""), "json and raw must both be given"),
    (dict(json="", raw="", path="p", network="../n"), "network '../n' must be a plain file name"),
    (dict(rows=0), "rows = 0 is outside 1 to 1024"),
    (dict(device_info="clk=fast"), "device_info item 'clk=fast' is not name=integer"),
])
def test_scriba_refusals(tmp_path, adapted, fields, message):
    _, json, raw = adapted
    fields = {"json": str(json), "raw": str(raw), "jr_path": str(tmp_path / "gen"), **fields}
    with pytest.raises(gorn.Error, match=message):
        scriba.scriba(params(**fields))
    assert not (tmp_path / "gen").exists()


def test_make_network_scriba_leaves_hardops_in_place(adapted):
    net = adapted[0]
    p = params(json="", raw="", ddr_base=0, no_mergeops=True, device_info="clk=400,mode=0x3")
    assert selo_scriba.MakeNetworkScriba(network=net, options=p) is None
    hard = hardops(net)
    assert len(hard) == 8 and type_keys(net)[0] == "InputNode" and type_keys(net)[-1] == "OutputNode"
    conv = words(hard[0])
    assert conv[0] == int.from_bytes(b"SEL1", "little") and conv[2] == 1
    assert len(hard[0].params) == 2  # the convolution's weights and bias
    assert hard[0].device_info["clk"] == 400 and hard[0].device_info["mode"] == 3
    # Each HardOp reads what the one before it wrote (a chained operand with icropt 1).
    assert 0xFFFFFFFF in words(hard[1]).tolist()


def test_new_values_take_ids_above_the_networks_in_a_fresh_process(tmp_path, adapted):
    """A fresh process hands out value ids from 0, which a network read from files already
    holds: the generated values follow the network's own."""
    _, json, raw = adapted
    fields = [v for _, v, _ in FIELDS]
    fields[:4] = [str(json), str(raw), str(tmp_path / "gen"), ""]
    code = f"""
from norvik import gorn, scriba, selo_scriba
p = scriba.NetParams(*{fields!r})
scriba.scriba(p)
net = gorn.Network.CreateFromJsonFile({str(json)!r})
net.autoLoadParams({str(raw)!r})
before = max(v.v_id for op in net.ops for v in list(op.inputs) + list(op.outputs))
selo_scriba.MakeNetworkScriba(net, p)
values = {{v.v_id: v for op in net.ops for v in list(op.inputs) + list(op.outputs)}}
made = [v for op in net.ops if op.typeKey() == "norvik::gorn::HardOpNode" for v in gorn.HardOp(op).instr]
made += [v for op in net.ops[1:-1] for v in op.outputs]
assert all(net.getValueById(k).same_as(v) for k, v in values.items())
assert all(v.v_id > before for v in made), [v.v_id for v in made]
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr[-2000:]


def test_make_network_scriba_needs_the_scriba_module():
    code = ("import norvik.selo_scriba as s, norvik.gorn as g\n"
            "try:\n    s.MakeNetworkScriba(g.Network.Init(), object())\nexcept TypeError:\n    print('refused')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.stdout.strip() == "refused", out.stderr


def output_addresses(hard_ops):
    """Per single-operation HardOp (icropt 0): the DDR address of its input 0 and of its output."""
    out = []
    for hard in hard_ops:
        w = words(hard).tolist()
        inputs = w[12]
        address = lambda at: (w[at], w[at + 1] | w[at + 2] << 32)  # (memory, address)
        out.append((address(14), address(14 + 5 * inputs)))
    return out


@pytest.mark.parametrize("etmopt, places", [
    # x, then a b c d f g. A region is reused once its last reader has run: c takes a's;
    # d (512 bytes) does not fit the 256 that b left below the top and goes on top.
    (-1, [0, 256, 512, 256, 768, 1280, 0]),
    (0, [0, 256, 512, 768, 1024, 1536, 2048]),  # every value keeps its own region
])
def test_memory_plan_reuses_regions_below_the_top(etmopt, places):
    t = gorn.TensorType(gorn.FloatType.FP32(), [1, 4, 4, 4], gorn.Layout())  # 256 bytes
    x = gorn.Input([t])
    a = gorn.Relu(x[0])
    b = gorn.Relu(a[0])
    c = gorn.Relu(b[0])
    d = gorn.Concat([c[0], c[0]], 1)
    f = gorn.Concat([x[0], c[0]], 1)
    g = gorn.Add(d[0], f[0])
    net = gorn.Network("plan", gorn.Framework.ONNX, "1")
    for op in (x, a, b, c, d, f, g, gorn.Output(g[0])):
        net.addOp(op)
    p = params(json="", raw="", ddr_base=0, no_mergeops=True, icropt=0, ocmopt=0, etmopt=etmopt)
    selo_scriba.MakeNetworkScriba(network=net, options=p)
    operands = output_addresses(hardops(net))
    assert [m for pair in operands for m, _ in pair] == [0] * 12  # all in DDR
    assert [operands[0][0][1]] + [o[1][1] for o in operands] == places


def test_scriba_in_a_fresh_process_numbers_the_hardops_outputs_anew(tmp_path, adapted):
    """A network loaded from files holds the ids a new process gives its first values."""
    _, json, raw = adapted
    code = ("from norvik import gorn, scriba\n"
            f"p = scriba.NetParams({str(json)!r}, {str(raw)!r}, {str(tmp_path / 'gen')!r}, '', 4096, '', '', 4, 4, 1,"
            " 3, 3, 1, -1, '', True, -1)\n"
            "scriba.scriba(p)\n"
            f"net = gorn.Network.CreateFromJsonFile({str(tmp_path / 'gen' / 'cnn_gen.json')!r})\n"
            "ids = [v.v_id for i in range(len(net.ops)) for v in net[i].outputs]\n"
            "print(len(net.ops), len(ids) == len(set(ids)))\n")
    assert run_python(code).split() == ["10", "True"]
