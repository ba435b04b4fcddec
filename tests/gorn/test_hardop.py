"""The hardware operator HardOp."""

import _norvik_probe as probe
import pytest
from helpers import docs, signatures
from op_scheme import check_class, check_handles, check_init, value

from norvik import gorn

V, P = "norvik.gorn.Value", "norvik.gorn.Params"
PARAMS = "norvik::gorn::Array<norvik::gorn::Params>"
MAP = "norvik::gorn::Map<norvik::gorn::String,norvik::gorn::IntImm>"
INFOS = [("instr", PARAMS), ("params", PARAMS), ("origin_ops_id", "norvik::gorn::Array<int64_t>"), ("device_info", MAP),
         ("layer_count", "int64_t, default=0"), ("sub_hard_ops", "norvik::gorn::Array<norvik::gorn::HardOp>")]


def mismatch(source, target):
    return f"^cast type mismatch, source type is {source}, but target type is {target}$"


def blocks(n):
    return [gorn.Params(gorn.TensorType(gorn.FloatType.FP32(), [i + 1], gorn.Layout()), False) for i in range(n)]


def full_map(op, **overrides):
    """Every attribute for the node's bulk setter, as (kind, value)."""
    attrs = {"instr": ("params_list", []), "params": ("params_list", []), "origin_ops_id": ("int64s", []),
             "device_info": ("device_map", {}), "layer_count": ("int64", 0), "sub_hard_ops": ("hardops", [])}
    attrs.update(overrides)
    return attrs


def test_class():
    check_class("HardOp", None,
                [f"arg0: list[{V}], arg1: list[{P}], arg2: list[{P}], arg3: list[int], arg4: dict[str, int]",
                 f"arg0: list[{V}], arg1: {P}, arg2: {P}, arg3: list[int], arg4: dict[str, int]"],
                [("instr", "指令", True), ("params", "参数", True), ("origin_ops_id", "原始的Op ID列表", False),
                 ("device_info", "设备信息", False)])
    # the two forms have no docstring: each signature line is followed by the next one
    assert "-> None\n\n3. __init__" in gorn.HardOp.__init__.__doc__
    assert "-> None\n\n4. __init__" in gorn.HardOp.__init__.__doc__
    op = check_init("HardOp", INFOS)
    assert op.instr == [] == op.params == op.origin_ops_id and op.device_info == {}
    assert op.getAttr("layer_count") == 0 and op.attrs() == {"layer_count": 0}
    assert probe.attr_held(op, "sub_hard_ops") == ("norvik::gorn::Array<norvik::gorn::HardOp>", False)
    assert op.paramsAttrs() == []
    check_handles("HardOp", ["instr", "params", "origin_ops_id", "device_info"])


def test_forms_build_the_same_node():
    v = value()
    i, p = blocks(2)
    single = gorn.HardOp([v], i, p, [3, -1], {"x": 5})
    listed = gorn.HardOp((v,), [i], [p], (3, -1), {"x": 5})
    for op in (single, listed):
        assert op.inputs == [v] and op.outputs == []  # a HardOp's outputs come from its backend
        (got_i,), (got_p,) = op.instr, op.params
        assert got_i.same_as(i) and got_p.same_as(p) and type(got_i) is gorn.Params
        assert op.origin_ops_id == [3, -1] and op.device_info == {"x": 5} and op.getAttr("layer_count") == 0
    assert probe.structural_equal(single, listed)
    assert gorn.HardOp([], [], [], [], {}).instr == []


@pytest.mark.parametrize("args, kwargs", [
    (([], [gorn.Params.Init()], gorn.Params.Init(), [], {}), {}),  # a list and a single block
    (([], gorn.Params.Init(), [gorn.Params.Init()], [], {}), {}),
    (([], [], [], [], {}), {"extra": 1}),
    (([],), {"arg1": [], "arg2": [], "arg3": [], "arg4": {}}),
    (([], [], [], [2**31], {}), {}),  # origin ids are 32-bit in a constructor
    (([], [], [], [1.0], {}), {}),
    (([], [], [], [], {"a": 1.5}), {}),
    (([], [], [], [], {"a": 2**63}), {}),
    (([], [], [], [], {1: 1}), {}),
    (([], [], [], [], [("a", 1)]), {}),
    (([], None, None, [], {}), {}),
    (([None], [], [], [], {}), {}),
    (([], [None], [], [], {}), {}),
    (("v", [], [], [], {}), {}),
    (([], [], [], "12", {}), {}),
])
def test_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        gorn.HardOp(*args, **kwargs)


def test_operator_argument_reaches_the_down_cast():
    op = gorn.HardOp.Init()
    assert gorn.HardOp(op).same_as(op) and not gorn.HardOp(gorn.Copy(value())).defined()


def test_origin_ops_id():
    op = gorn.HardOp([], [], [], [-2**31, 2**31 - 1], {})
    assert op.origin_ops_id == [-2**31, 2**31 - 1]
    op.origin_ops_id = [2**31, -2**63]  # the setter takes 64-bit items
    assert op.origin_ops_id == [2**31, -2**63]
    ids = op.origin_ops_id
    ids.append(1)
    assert len(op.origin_ops_id) == 2
    for bad in ([2**63], [1.0], "12", None):
        with pytest.raises(TypeError):
            op.origin_ops_id = bad


class Dict(dict):
    pass


def test_device_info():
    op = gorn.HardOp([], [], [], [], Dict(a=1))
    assert op.device_info == {"a": 1}
    op.device_info = {"x": 1, "y": -2, b"z": 2**63 - 1, "w": 0}
    assert op.device_info == {"x": 1, "y": -2, "z": 2**63 - 1, "w": 0}
    entries = dict(probe.device_entries(op))
    assert sorted(entries) == [b"w", b"x", b"y", b"z"]
    for imm in entries.values():
        assert type(imm) is gorn.IntImm and imm.scalarType().typeKey() == "norvik::gorn::IntegerTypeNode"
        assert gorn.IntegerType(imm.scalarType()).bits() == 64 and imm.mtype.typeKey() == "norvik::gorn::HostMemNode"
    assert not entries[b"x"].mtype.same_as(entries[b"y"].mtype)  # a memory type of its own each
    got = op.device_info
    got["q"] = 1
    assert "q" not in op.device_info
    for bad in ({"a": 1.5}, {"a": None}, {"a": "1"}, [("a", 1)], None):
        with pytest.raises(TypeError):
            op.device_info = bad
    assert op.device_info == {"x": 1, "y": -2, "z": 2**63 - 1, "w": 0}


@pytest.mark.parametrize("mapping", [{"a": 1, b"a": 2}, {"\u00e9": 1, "\u00e9".encode(): 1}])
def test_device_info_keys_that_collide(mapping):
    # Two keys of the same bytes would lose an entry: refused, the node is unchanged.
    op = gorn.HardOp([], [], [], [], {"old": 1})
    with pytest.raises(ValueError, match="names the same text as another key"):
        op.device_info = mapping
    with pytest.raises(ValueError):
        gorn.HardOp([], [], [], [], mapping)
    assert op.device_info == {"old": 1}


def test_device_info_bytes_that_are_not_text():
    op = gorn.HardOp([], [], [], [], {b"\xff": 1})
    with pytest.raises(UnicodeDecodeError):
        op.device_info
    op.device_info = {"ok": 2}
    probe.corrupt_device_info(op)  # a value that is no IntImm, as only native code can store
    with pytest.raises(gorn.Error, match="not a String key with an IntImm value"):
        op.device_info


def test_blocks_are_read_only_and_shared():
    i1, i2, p1 = blocks(3)
    op = gorn.HardOp([], [i1, i2], [p1], [], {})
    for prop in ("instr", "params"):
        with pytest.raises(AttributeError):
            setattr(op, prop, [])
    listed = op.instr
    listed.pop()
    assert len(op.instr) == 2 and op.instr[1].same_as(i2)
    # paramsAttrs: the instruction blocks, then the parameter blocks
    got = op.paramsAttrs()
    assert [b.same_as(x) for b, x in zip(got, (i1, i2, p1))] == [True] * 3 and len(got) == 3
    undefined = gorn.HardOp([], [gorn.Params()], [p1], [], {})
    assert len(undefined.paramsAttrs(False)) == 2 and not undefined.paramsAttrs(False)[0].defined()
    (only,) = undefined.paramsAttrs(True)
    assert only.same_as(p1)


def test_reflection_by_key():
    op = gorn.HardOp.Init()
    assert op.hasAttr("layer_count", 0) and not op.hasAttr("layer_count", 1) and op.hasAttr("sub_hard_ops")
    op.setAttr("layer_count", 3)
    assert op.getAttr("layer_count") == 3
    with pytest.raises(gorn.Error, match=mismatch("float", "int64_t")):
        op.setAttr("layer_count", 1.0)
    with pytest.raises(gorn.Error, match=mismatch("norvik::gorn::ObjectRef", MAP)):
        op.setAttr("device_info", gorn.HostMem.Init())
    nested = gorn.HardOp.Init()
    probe.set_attrs_any(op, full_map(op, sub_hard_ops=("hardops", [nested]), device_info=("device_map", {"k": 4}),
                                     instr=("params_list", blocks(1))))
    assert op.device_info == {"k": 4} and len(op.instr) == 1 and op.getAttr("layer_count") == 0
    assert probe.has_attr_any(op, "sub_hard_ops", "empty", None)
    for key, kind, target in [("layer_count", "float", "__int64&"), ("device_info", "int64", MAP + "&"),
                              ("sub_hard_ops", "params_list", "norvik::gorn::Array<norvik::gorn::HardOp>&"),
                              ("origin_ops_id", "hardops", "norvik::gorn::Array<__int64>&")]:
        source = {"float": "float", "int64": "int64_t", "params_list": PARAMS,
                  "hardops": "norvik::gorn::Array<norvik::gorn::HardOp>"}[kind]
        with pytest.raises(gorn.Error, match=mismatch(source, target)):
            probe.set_attrs_any(op, full_map(op, **{key: (kind, [] if "s" in kind else 1.0 if kind == "float" else 1)}))
    attrs = full_map(op)
    del attrs["sub_hard_ops"]
    with pytest.raises(IndexError):
        probe.set_attrs_any(op, attrs)


def test_hardop_made_by_a_library():
    # The probe is another module: a HardOp handle it returns becomes a gorn.HardOp.
    inner = gorn.HardOp.Init()
    op = probe.native_hardop([inner], 4)
    assert type(op) is gorn.HardOp and op.type_key == "norvik::gorn::HardOpNode" == op.typeKey()
    assert op.origin_ops_id == [7] and op.getAttr("layer_count") == 4
    probe.validate(op)
    other = probe.native_hardop([gorn.HardOp.Init()], 4)
    assert probe.structural_equal(op, other)
    assert not probe.structural_equal(op, probe.native_hardop([inner], 5))
    assert not probe.structural_equal(op, probe.native_hardop([], 4))
    with pytest.raises(gorn.Error, match="layer_count -1 is negative"):
        probe.validate(probe.native_hardop([], -1))
    assert probe.visit_fields(op)[:6] == [
        ("instr", "handle", PARAMS), ("params", "handle", PARAMS),
        ("origin_ops_id", "handle", "norvik::gorn::Array<int64_t>"), ("device_info", "handle", MAP),
        ("layer_count", "int64", ""), ("sub_hard_ops", "handle", "norvik::gorn::Array<norvik::gorn::HardOp>")]
