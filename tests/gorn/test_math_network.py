"""Networks of arithmetic, comparison, division, reduction and matrix operators and HardOp:
inferred output shapes, saving and loading."""

import io

import pytest
from helpers import round_trip
from op_scheme import float_tensor

from norvik import gorn


def filled(n, name):
    p = gorn.Params(name, float_tensor([n]), gorn.HostMem.Init(), False)
    p.fill(lambda i: 0.5 * i)
    return p


def math_net():
    """Input -> one operator of each class (every kind of attribute) -> Output."""
    net = gorn.Network("math", gorn.Framework.ONNX, "1")
    inp = gorn.Input([float_tensor([2, 3], gorn.Layout("NC")), float_tensor([3, 4]), float_tensor([4])])
    net.addOp(inp)
    x, w, bias = inp[0], inp[1], inp[2]

    def add(op):
        net.addOp(op)
        return op[0]

    c = add(gorn.Copy(x))
    a = add(gorn.Add(c, x, gorn.FloatImm(0.5, gorn.HostMem.Init()), gorn.IntImm(2)))
    mul = gorn.Multiply(a, x)
    mul.cut_scale = gorn.QuantizedScaleArray([0.25])
    m = add(mul)
    d = add(gorn.Div(m, x, gorn.TRUNC))
    ds = add(gorn.DivideScalar(d, 0.1, gorn.FLOOR))
    mn = add(gorn.Minimum(add(gorn.Maximum(ds, x)), x))
    cond = add(gorn.Less(mn, x))
    wh = add(gorn.Where(mn, x, cond))
    cast = add(gorn.Cast(wh, float_tensor([2, 3])))
    mm = add(gorn.Matmul(cast, w, bias))
    es = add(gorn.Einsum([mm], "ij->ji"))
    outs = [add(gorn.Argmax(es, 1, True)), add(gorn.Min(es, -1)), add(gorn.Sum(es, [0, 1])), add(gorn.Mean(es))]
    hard = gorn.HardOp([es], filled(2, "instr"), filled(3, "weights"), [5, 6], {"cores": 2})
    net.addOp(hard)
    net.addOp(gorn.Output(outs))
    return net


def json_of(net):
    buf = io.BytesIO()
    net.dumpJson(buf)
    return buf.getvalue()


def shapes(net):
    return {op.typeKey().split("::")[-1]: [v.tensorType().shape for v in op.outputs] for op in net.ops}


EXPECTED = {"CopyNode": [[2, 3]], "AddNode": [[2, 3]], "DivNode": [[2, 3]], "LessNode": [[2, 3]],
            "CastNode": [[2, 3]], "MatmulNode": [[2, 4]], "EinsumNode": [[4, 2]], "ArgmaxNode": [[4, 1]],
            "MinNode": [[4]], "SumNode": [[]], "MeanNode": [[]], "HardOpNode": []}


@pytest.mark.parametrize("form", ["json", "flat"])
def test_round_trip(tmp_path, form):
    net = math_net()
    got = shapes(net)
    assert {k: got[k] for k in EXPECTED} == EXPECTED
    loaded = round_trip(net, tmp_path, form)
    assert json_of(loaded) == json_of(net)
    assert shapes(loaded) == shapes(net)
    ops = {op.typeKey().split("::")[-1]: op for op in loaded.ops}
    add = gorn.Add(ops["AddNode"])
    assert gorn.FloatImm(add.alpha[0]).value == 0.5 and gorn.IntImm(add.beta[0]).value == 2
    assert gorn.Multiply(ops["MultiplyNode"]).cut_scale.origin_scale == [0.25]
    scalar = gorn.DivideScalar(ops["DivideScalarNode"])
    assert scalar.divisor == 0.10000000149011612 and scalar.rounding_mode == gorn.FLOOR
    assert gorn.Argmax(ops["ArgmaxNode"]).dim.value == 1 and gorn.Min(ops["MinNode"]).dim.value == -1
    assert gorn.Sum(ops["SumNode"]).dim == [0, 1] and gorn.Mean(ops["MeanNode"]).dim == []
    assert gorn.Einsum(ops["EinsumNode"]).equation == "ij->ji"
    hard = gorn.HardOp(ops["HardOpNode"])
    assert hard.origin_ops_id == [5, 6] and hard.device_info == {"cores": 2}
    assert [p.name for p in hard.paramsAttrs()] == ["instr", "weights"]
    assert bytes(memoryview(hard.params[0])) == bytes(memoryview(gorn.HardOp(net.ops[-2]).params[0]))


def test_rounding_modes_are_saved_by_name(tmp_path):
    net = math_net()
    text = json_of(net)
    # Enumeration attributes are saved as the member's name, among the string fields.
    assert b'"TRUNC"' in text and b'"FLOOR"' in text
    path = tmp_path / "renamed.json"
    path.write_bytes(text.replace(b'"TRUNC"', b'"trunc"'))
    with pytest.raises(gorn.Error, match="^Check failed: \\(v.has_value\\(\\)\\) is false\ncan't cast trunc$"):
        gorn.Network.CreateFromJsonFile(str(path))


def test_dump_validates(tmp_path):
    net = gorn.Network("bad", gorn.Framework.ONNX, "1")
    inp = gorn.Input([float_tensor([2, 3]), float_tensor([4, 5])])
    net.addOp(inp)
    mm = gorn.Matmul(inp[0], inp[1], None)
    net.addOp(mm)
    net.addOp(gorn.Output([mm[0]]))
    with pytest.raises(gorn.Error, match=r"MatmulNode: factors \[2,3\] and \[4,5\] do not multiply"):
        net.dumpJsonToFile(str(tmp_path / "bad.json"))
