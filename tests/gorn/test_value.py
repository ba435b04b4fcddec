import pytest
from helpers import doc, docs

from norvik import gorn

INIT_DOCS = [
    "默认构造函数",
    "\n\t\t\t\t构造函数\n\t\t\t\t:param name:\t\t数据名字\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param mtype:\t\t存储类型\n\t\t\t\t",
    "\n\t\t\t\t构造函数\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t",
    "\n\t\t\t\t构造函数\n\t\t\t\t:param dtype:\t\t数据类型\n\t\t\t\t:param mtype:\t\t存储类型\n\t\t\t\t",
    "将父类强制转换为子类（该类型）",
]


@pytest.fixture
def tt():
    return gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout("NC"))


def test_class():
    assert gorn.Value.__bases__ == (gorn.Data,)
    assert gorn.Value.__doc__ == "表示算子输入输出的数据"
    assert gorn.Value.type_key == "norvik::gorn::ValueNode"
    assert docs(gorn.Value.__init__) == INIT_DOCS
    assert doc(gorn.Value.setName) == "设置数据的名字" and gorn.Value.v_id.__doc__ == "数据的ID"


def test_member_order():
    assert [n for n in vars(gorn.Value) if not n.startswith("_")] == [
        "tensorType", "isParams", "setId", "setName", "isBoundToOp", "op", "index", "isBoundToNetwork", "network",
        "getUsesOp", "getUsesNum", "v_id", "name", "type_key", "clone", "Init",
    ]


def test_default_and_init():
    assert not gorn.Value().defined()
    v = gorn.Value.Init()
    assert v.defined() and v.v_id == -1 and v.name == ""
    assert not v.tensorType().defined() and not v.isParams()


def test_constructors(tt):
    m = gorn.OnChipMem(64)
    named = gorn.Value("a", tt)
    assert named.name == "a" and named.tensorType().same_as(tt) and type(named.tensorType()) is gorn.TensorType
    assert gorn.Value(tt).name == "" and gorn.Value(tt, m).mtype.same_as(m)
    assert gorn.Value(dtype=tt).defined() and gorn.Value(name="b", dtype=tt).name == "b"
    assert gorn.Value(dtype=tt, mtype=m).mtype.same_as(m)


def test_default_memory_types(tt):
    assert gorn.Value("a", tt).mtype.same_as(gorn.Value("b", tt).mtype)
    assert not gorn.Value(tt).mtype.same_as(gorn.Value(tt).mtype)


def test_ids_are_unique(tt):
    ids = {gorn.Value(tt).v_id for _ in range(50)} | {gorn.Params(tt).v_id for _ in range(50)}
    assert len(ids) == 100 and min(ids) >= 0


def test_dtype_takes_only_tensor_types():
    with pytest.raises(TypeError):
        gorn.Value("a", gorn.FloatType.FP32())
    with pytest.raises(TypeError):
        gorn.Value("a", None)
    # Any other handle goes to the downcast.
    assert not gorn.Value(gorn.FloatType.FP32()).defined()


def test_setters_and_result_rule(tt):
    v = gorn.Value(tt)
    assert v.setId(3) is v and v.v_id == 3
    assert v.setName("x") is v and v.name == "x"
    assert v.setId(True).v_id == 1
    p = gorn.Params(tt)
    r = p.setName("w")
    assert type(r) is gorn.Value and r is not p and r.same_as(p) and p.name == "w"


@pytest.mark.parametrize("bad", [2**63, 1.5, "3", None])
def test_set_id_refusals(tt, bad):
    with pytest.raises(TypeError):
        gorn.Value(tt).setId(bad)


@pytest.mark.parametrize("v_id", [-2, -5, -(2**63), 2**31, 2**63 - 1])
def test_set_id_outside_the_range_is_refused(tt, v_id):
    v = gorn.Value(tt).setId(7)
    with pytest.raises(gorn.Error) as err:
        v.setId(v_id)
    assert str(err.value).splitlines()[-1] == f"Value::setId: v_id {v_id} is outside 0 to 2147483647 (or -1 for no id)"
    assert v.v_id == 7


@pytest.mark.parametrize("v_id", [-1, 0, 2**31 - 1])
def test_set_id_takes_the_ends_of_the_range(tt, v_id):
    assert gorn.Value(tt).setId(v_id).v_id == v_id


def test_unicode_name(tt):
    assert gorn.Value("权重", tt).name == "权重"


def test_downcast_shares_nodes(tt):
    p = gorn.Params(tt)
    v = gorn.Value(p)
    assert v.same_as(p) and v.isParams() and type(v) is gorn.Value
    assert not gorn.Params(gorn.Value(tt)).defined()
    assert type(gorn.Value(tt).clone()) is gorn.Value


def test_free_value_is_not_bound(tt):
    v = gorn.Value(tt)
    assert not v.isBoundToOp() and not v.isBoundToNetwork()
    assert v.index() == 0 and v.getUsesNum() == 0


def test_clone_copies_fields(tt):
    v = gorn.Value("a", tt)
    c = v.clone()
    assert not c.same_as(v) and c.name == "a" and c.v_id == v.v_id and c.tensorType().same_as(tt)
    assert not c.isBoundToOp() and not c.isBoundToNetwork()


def test_storage_size(tt):
    assert gorn.Value(tt).storageBits() == 6 * 32 and gorn.Value(tt).storageBytes() == 24


@pytest.mark.parametrize(
    "call",
    [lambda v: v.v_id, lambda v: v.name, lambda v: v.tensorType(), lambda v: v.setId(1), lambda v: v.getUsesNum(),
     lambda v: v.isBoundToOp()],
)
def test_undefined_and_never_constructed(call):
    with pytest.raises(gorn.Error, match="undefined handle"):
        call(gorn.Value())
    with pytest.raises(TypeError):
        call(gorn.Value.__new__(gorn.Value))
