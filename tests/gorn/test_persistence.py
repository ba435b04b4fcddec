"""Saving and loading networks and their parameters: JSON, flat files, parameter blobs."""

import hashlib
import io
import json
import os

import pytest
from helpers import doc, signatures

from norvik import gorn

EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"


def tensor(n=4):
    return gorn.TensorType(gorn.FloatType.FP32(), [1, n], gorn.Layout())


def make_net(name="net", swap=False):
    """Input, three activations (one with a weight input), Output; tags and a target."""
    net = gorn.Network(name, gorn.Framework.ONNX, "1.2", swap, gorn.HostTarget.Init())
    inp = gorn.Input(tensor())
    net.addOp(inp)
    relu = gorn.Relu(inp[0])
    relu.setName("relu").setTag("note", gorn.String("first"))
    net.addOp(relu)
    w = gorn.Params("../escape/weight", tensor(), gorn.HostMem.Init(), swap)
    w.fill(lambda i: 0.5 * i)
    prelu = gorn.PReLU(relu[0], w)  # the weight is an attribute
    net.addOp(prelu)
    tanh = gorn.Tanh(prelu[0])
    net.addOp(tanh)
    net.addOp(gorn.Output(tanh[0]))
    net.setTag("author", gorn.String("me"))
    return net


def json_of(net, calc_md5=True):
    buf = io.BytesIO()
    net.dumpJson(buf, calc_md5)
    return buf.getvalue()


def weights(net):
    return [p for op in net.ops for p in op.paramsAttrs(True)]


def params_data(net):
    return [bytes(memoryview(p)) if p.hasData() else None for p in weights(net)]


def assert_same(a, b):
    """Structural equality: every field of every node, through the generic writer."""
    assert json_of(a) == json_of(b)
    assert params_data(a) == params_data(b)


# ---- main road ----------------------------------------------------------------------


def test_round_trip_through_a_directory(tmp_path):
    net = make_net()
    json_path, raw_path = str(tmp_path / "net.json"), str(tmp_path / "net.raw")
    net.dumpJsonAndParams(json_path, raw_path)
    loaded = gorn.Network.CreateFromJsonFile(json_path)
    assert type(loaded) is gorn.Network and not loaded.same_as(net)
    assert [p for p in params_data(loaded)] == [None]  # parameters come separately
    loaded.loadParamsFromFile(raw_path)
    assert_same(net, loaded)
    assert loaded.name == "net" and loaded.framework_kind == gorn.Framework.ONNX and loaded.framework_version == "1.2"
    assert loaded.ai_target.typeKey() == "norvik::gorn::HostTargetNode"
    assert [op.typeKey() for op in loaded.ops] == [op.typeKey() for op in net.ops]
    assert loaded[1].name == "relu" and str(loaded[1].getTag("note")) == "first" and str(loaded.getTag("author")) == "me"
    assert all(op.network().same_as(loaded) for op in loaded.ops)
    assert loaded.outputs()[0].network().same_as(loaded)


def test_round_trip_through_bytes_io(tmp_path):
    net = make_net()
    text, blob = io.BytesIO(), io.BytesIO()
    net.dumpJson(text)
    net.dumpParams(blob)
    (tmp_path / "n.json").write_bytes(text.getvalue())
    loaded = gorn.Network.CreateFromJsonFile(str(tmp_path / "n.json"))
    blob.seek(0)
    loaded.loadParams(blob)
    assert_same(net, loaded)
    assert blob.tell() == len(blob.getvalue())


def test_round_trip_through_a_flat_file(tmp_path):
    net = make_net()
    path = str(tmp_path / "n.flat")
    net.dumpFlatToFile(path)
    loaded = gorn.Network.CreateFromFlatFile(path)
    blob = io.BytesIO()
    net.dumpParams(blob)
    blob.seek(0)
    loaded.loadParams(blob)
    assert_same(net, loaded)
    assert json.loads(json_of(loaded))["format"] == "norvik.gorn.graph"


def test_md5_of_the_parameters(tmp_path):
    net = make_net()
    data = b"".join(params_data(net))
    digest = hashlib.md5(data).hexdigest()
    doc_ = json.loads(json_of(net))
    fields = dict((name, value) for name, value in doc_["nodes"][doc_["root"]]["fields"])
    assert fields["params_md5"] == digest and fields["params_bytes"] == len(data)
    assert net.params_md5 == EMPTY_MD5  # dumping does not change the network
    fields = dict((n, v) for n, v in json.loads(json_of(net, False))["nodes"][0]["fields"])
    assert fields["params_md5"] == EMPTY_MD5
    path = str(tmp_path / "n.json")
    net.dumpJsonToFile(path)
    assert gorn.Network.CreateFromJsonFile(path).params_md5 == digest


@pytest.mark.parametrize("count", [0, 13, 16, 1000])  # MD5 blocks: none, partial, one, many
def test_md5_matches_a_reference_implementation(count):
    net = gorn.Network("m", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    w = gorn.Params("w", gorn.TensorType(gorn.FloatType.FP32(), [count], gorn.Layout()))
    w.fill(lambda i: i * 0.37 - 5)
    net.addOp(gorn.PReLU(inp[0], w))
    fields = dict((n, v) for n, v in json.loads(json_of(net))["nodes"][0]["fields"])
    assert fields["params_md5"] == hashlib.md5(bytes(memoryview(w))).hexdigest()
    assert fields["params_bytes"] == 4 * count


def test_parameters_that_do_not_match_the_network_are_refused(tmp_path):
    net = make_net()
    path = str(tmp_path / "n.json")
    net.dumpJsonToFile(path)
    weights(net)[0].fill(lambda i: 9.0)  # the data changes after the JSON was written
    blob = io.BytesIO()
    net.dumpParams(blob)
    loaded = gorn.Network.CreateFromJsonFile(path)
    blob.seek(0)
    with pytest.raises(gorn.Error, match="does not match the network"):
        loaded.loadParams(blob)
    assert params_data(loaded) == [None]  # nothing was taken over
    blob.seek(0)
    loaded.loadParams(blob, calc_md5=False)
    assert params_data(loaded) == params_data(net)


def test_corrupt_parameter_data_is_refused():
    net = make_net()
    blob = io.BytesIO()
    net.dumpParams(blob)
    data = bytearray(blob.getvalue())
    data[-3] ^= 0xFF
    with pytest.raises(gorn.Error, match="corrupt"):
        net.loadParams(io.BytesIO(bytes(data)))


@pytest.mark.parametrize("cut", [0, 5, 8, 40, 70, 90, -1])
def test_truncated_parameter_data_is_refused(cut):
    net = make_net()
    blob = io.BytesIO()
    net.dumpParams(blob)
    data = blob.getvalue()
    with pytest.raises(gorn.Error):
        net.loadParams(io.BytesIO(data[:cut] if cut >= 0 else data[:-1]))


def test_parameters_of_another_network_are_refused():
    blob = io.BytesIO()
    make_net().dumpParams(blob)
    other = gorn.Network.Init()
    blob.seek(0)
    with pytest.raises(gorn.Error, match="holds 1 blocks, the network has 0"):
        other.loadParams(blob)
    with pytest.raises(gorn.Error, match="not a parameter file"):
        other.loadParams(io.BytesIO(b'{"format": "x"}'))


# ---- refusing bad files -------------------------------------------------------------


def test_truncated_json_is_refused_at_every_length(tmp_path):
    text = json_of(make_net())
    path = tmp_path / "t.json"
    for cut in range(0, len(text), max(1, len(text) // 300)):
        path.write_bytes(text[:cut])
        with pytest.raises(gorn.Error):
            gorn.Network.CreateFromJsonFile(str(path))


def test_truncated_or_damaged_flat_files_never_crash(tmp_path):
    net = make_net()
    path = tmp_path / "n.flat"
    net.dumpFlatToFile(str(path))
    data = path.read_bytes()
    for cut in range(0, len(data), max(1, len(data) // 300)):
        path.write_bytes(data[:cut])
        with pytest.raises(gorn.Error):
            gorn.Network.CreateFromFlatFile(str(path))
    for pos in range(0, len(data), max(1, len(data) // 200)):
        damaged = bytearray(data)
        damaged[pos] ^= 0x5A
        path.write_bytes(bytes(damaged))
        try:
            gorn.Network.CreateFromFlatFile(str(path))
        except gorn.Error:
            pass


@pytest.mark.parametrize(
    "content",
    [b"", b"not json", b"{}", b"[1, 2]", b'{"format": "other", "version": 1, "root": 0, "nodes": []}',
     b'{"format": "norvik.gorn.graph", "version": 99, "root": 0, "nodes": []}',
     b'{"format": "norvik.gorn.graph", "version": 1, "root": 5, "nodes": []}',
     b"NVKGFLAT" + b"\x00" * 3],
)
def test_files_of_another_format_are_refused(tmp_path, content):
    path = tmp_path / "x"
    path.write_bytes(content)
    with pytest.raises(gorn.Error):
        gorn.Network.CreateFromJsonFile(str(path))
    with pytest.raises(gorn.Error):
        gorn.Network.CreateFromFlatFile(str(path))


def edited(net, edit):
    doc_ = json.loads(json_of(net))
    edit(doc_)
    return json.dumps(doc_).encode()


def node_index(doc_, type_key):
    return next(i for i, n in enumerate(doc_["nodes"]) if n["type"] == type_key)


def retype(type_key, new_key):
    def edit(doc_):
        doc_["nodes"][node_index(doc_, type_key)]["type"] = new_key

    return edit


@pytest.mark.parametrize(
    "edit, message",
    [
        # A value where an operation is expected (same fields, wrong class).
        (retype("norvik::gorn::TanhNode", "norvik::gorn::ValueNode"), "expected"),
        (retype("norvik::gorn::TanhNode", "norvik::gorn::NoSuchNode"), "unknown node type"),
        # The root must be a network.
        (retype("norvik::gorn::NetworkNode", "norvik::gorn::NetworkBaseNode"), "expected"),
        (lambda d: d["nodes"][0]["fields"].pop(), "lacks the field"),
        (lambda d: d["nodes"][0]["fields"][0].__setitem__(1, 5), "field 'name' found"),
        (lambda d: d["nodes"][0]["fields"].append(["extra", 1]), "fields"),
        (lambda d: d.__setitem__("root", -1), "root"),
        (lambda d: d.__setitem__("root", 10**6), "reference"),
        (lambda d: d["nodes"][0]["fields"][1].__setitem__(1, 77), "framework kind"),
    ],
)
def test_nodes_of_the_wrong_type_or_shape_are_refused(tmp_path, edit, message):
    path = tmp_path / "e.json"
    path.write_bytes(edited(make_net(), edit))
    with pytest.raises(gorn.Error, match=message):
        gorn.Network.CreateFromJsonFile(str(path))


def test_messages_about_bad_bytes_stay_readable(tmp_path):
    path = tmp_path / "b.json"
    path.write_bytes(json_of(make_net()).replace(b'"norvik::gorn::TanhNode"', b'"\xff\xfeTanh"'))
    with pytest.raises(gorn.Error, match=r"unknown node type '\\xff\\xfeTanh'"):
        gorn.Network.CreateFromJsonFile(str(path))
    net = make_net()
    blob = io.BytesIO()
    net.dumpParams(blob)
    data = bytearray(blob.getvalue())
    data[32:64] = b"\xb7" * 32  # the recorded MD5
    with pytest.raises(gorn.Error, match="corrupt"):
        net.loadParams(io.BytesIO(bytes(data)))


def test_a_node_that_contains_itself_is_refused(tmp_path):
    def edit(doc_):
        net = doc_["nodes"][0]
        tags = dict(net["fields"])["tags"]["ref"]
        doc_["nodes"][tags]["size"] = 1
        doc_["nodes"][tags]["fields"] = [["key", {"ref": tags}], ["value", {"ref": tags}]]

    path = tmp_path / "c.json"
    path.write_bytes(edited(make_net(), edit))
    with pytest.raises(gorn.Error):
        gorn.Network.CreateFromJsonFile(str(path))


# ---- swap directories and loading modes ---------------------------------------------


def test_swap_directory_round_trip(tmp_path):
    net = make_net(swap=True)
    json_path, raw_dir = str(tmp_path / "n.json"), tmp_path / "raw"
    net.dumpJsonAndParams(json_path, str(raw_dir))
    assert sorted(os.listdir(raw_dir)) == ["param_0.bin", "params.index"]
    # The value's name "../escape/weight" never became a path.
    assert sorted(os.listdir(tmp_path)) == ["n.json", "raw"]
    loaded = gorn.Network.CreateFromJsonFile(json_path)
    loaded.autoLoadParams(str(raw_dir))
    assert all(p.isLazyLoaded() for p in weights(loaded))
    for p in weights(loaded):
        p.setLazy(False)
    assert_same(net, loaded)


def test_swap_dump_with_move_gives_up_the_data(tmp_path):
    net = make_net(swap=True)
    before = params_data(net)
    net.dumpSwapParamsToDir(str(tmp_path / "d"), move=True)
    assert params_data(net) == [None]
    net.lazyLoadParamsFromDir(str(tmp_path / "d"))
    assert params_data(net) == before


def test_damaged_swap_directory_is_refused(tmp_path):
    net = make_net(swap=True)
    net.dumpSwapParamsToDir(str(tmp_path / "d"))
    (tmp_path / "d" / "param_0.bin").write_bytes(b"\x00" * 16)
    with pytest.raises(gorn.Error, match="corrupt"):
        net.lazyLoadParamsFromDir(str(tmp_path / "d"))
    (tmp_path / "d" / "param_0.bin").write_bytes(b"\x00" * 3)
    with pytest.raises(gorn.Error, match="truncated"):
        net.lazyLoadParamsFromDir(str(tmp_path / "d"))


@pytest.mark.parametrize("method", ["loadParamsFromFile", "lazyLoadParamsFromFile", "autoLoadParams"])
def test_file_loading_modes(tmp_path, method):
    net = make_net()
    path = str(tmp_path / "p.raw")
    net.dumpParamsToFile(path)
    data = params_data(net)
    weights(net)[0].fill(lambda i: 0.0)
    getattr(net, method)(path)
    assert params_data(net) == data
    (tmp_path / "p.raw").write_bytes((tmp_path / "p.raw").read_bytes() + b"tail")
    with pytest.raises(gorn.Error, match="unexpected data"):
        getattr(net, method)(path)


# ---- arguments ----------------------------------------------------------------------


def test_validate_flag(tmp_path):
    net = make_net()
    net.removeOpById(2)  # the Tanh now reads a value made nowhere
    path = str(tmp_path / "v.json")
    with pytest.raises(gorn.Error, match="not made before"):
        net.dumpJsonToFile(path)
    net.dumpJsonToFile(path, validate=False)
    with pytest.raises(gorn.Error):
        net.dumpJsonAndParams(path, str(tmp_path / "v.raw"))
    assert not (tmp_path / "v.raw").exists()


@pytest.mark.parametrize("bad", ["", "a\0b"])
def test_unusable_paths_are_refused(tmp_path, bad):
    net = make_net()
    with pytest.raises(gorn.Error):
        net.dumpJsonToFile(bad)
    with pytest.raises(gorn.Error):
        gorn.Network.CreateFromJsonFile(bad)


def test_paths_as_bytes_and_missing_files(tmp_path):
    net = make_net()
    path = os.fsencode(tmp_path / "b.json")
    net.dumpJsonToFile(path)
    assert gorn.Network.CreateFromJsonFile(bytearray(path)).name == "net"
    assert net.CreateFromJsonFile(path).name == "net"  # static, also through an instance
    with pytest.raises(gorn.Error, match="cannot open"):
        gorn.Network.CreateFromJsonFile(str(tmp_path / "missing.json"))
    with pytest.raises(gorn.Error, match="is a directory"):
        gorn.Network.CreateFromJsonFile(str(tmp_path))


def test_undefined_network():
    with pytest.raises(gorn.Error, match="undefined handle"):
        gorn.Network().dumpParams(io.BytesIO())
    with pytest.raises(gorn.Error, match="undefined handle"):
        gorn.Network().loadParams(io.BytesIO(b""))


def test_signatures_and_docstrings():
    assert signatures(gorn.Network.dumpJsonAndParams)[0].endswith(
        "(self: norvik.gorn.Network, json_path: str, raw_path: str, move: bool = False, calc_md5: bool = True, "
        "validate: bool = True) -> None"
    )
    assert "file_path: str" in signatures(gorn.Network.CreateFromJsonFile)[0]
    assert doc(gorn.Network.CreateFromJsonFile) == "从Json文件创建一个网络"
    assert doc(gorn.Network.loadParams) == (
        "\n\t\t\t\t从输入流中加载网络的参数\n\t\t\t\t:param\tstream:\t\t指定的输入流\n\t\t\t\t:param\tcalc_md5:\t反序列化时是否计算参数的MD5\n\t\t\t\t:raise:\t\t\t\t如果参数的MD5和网络不匹配则抛出异常\n\t\t\t\t"
    )
