"""Saving and loading networks and their parameters: JSON, flat files, parameter blobs."""

import gc
import hashlib
import io
import json
import os

import numpy as np
import pytest
from helpers import doc, round_trip, run_python, signatures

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


def network_fields(doc_):
    """The fields of the network entry of a JSON document, by name."""
    (node,) = doc_["entries"][doc_["root"] // 4].values()
    f = node["fields"]
    return {
        "name": f["strings"][0], "framework_kind": f["ints"][0], "params_bytes": f["ints"][1],
        "params_md5": f["strings"][4], "tags": f["refs"][0],
    }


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
    loaded = round_trip(net, tmp_path, "flat")
    assert_same(net, loaded)
    assert json.loads(json_of(loaded))["format"] == "norvik.gorn.network"


def test_md5_of_the_parameters(tmp_path):
    net = make_net()
    data = b"".join(params_data(net))
    digest = hashlib.md5(data).hexdigest()
    fields = network_fields(json.loads(json_of(net)))
    assert fields["params_md5"] == digest and fields["params_bytes"] == len(data)
    assert net.params_md5 == EMPTY_MD5  # dumping does not change the network
    assert network_fields(json.loads(json_of(net, False)))["params_md5"] == EMPTY_MD5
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
    fields = network_fields(json.loads(json_of(net)))
    assert fields["params_md5"] == hashlib.md5(bytes(memoryview(w))).hexdigest()
    assert fields["params_bytes"] == 4 * count


# Test strings of the MD5 definition (RFC 1321): stored files carry these digests.
@pytest.mark.parametrize("data, digest", [
    (b"", "d41d8cd98f00b204e9800998ecf8427e"),
    (b"abc", "900150983cd24fb0d6963f7d28e17f72"),
    (b"message digest", "f96b697d7cb7938d525a2f31aaf161d0"),
    (b"1234567890" * 8, "57edf4a22be3c955ac49da2e2107b67a"),
])
def test_md5_of_known_bytes_is_unchanged(tmp_path, data, digest):
    net = gorn.Network("m", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.IntegerType(False, 8), [len(data)], gorn.Layout()))
    net.addOp(inp)
    net.addOp(gorn.Add(inp[0], gorn.Params(np.frombuffer(data, np.uint8).copy())))
    net.dumpJsonAndParams(str(tmp_path / "m.json"), str(tmp_path / "m.raw"))
    assert network_fields(json.loads((tmp_path / "m.json").read_bytes()))["params_md5"] == digest
    assert (tmp_path / "m.raw").read_bytes()[32:64] == digest.encode()  # the header's copy
    loaded = gorn.Network.CreateFromJsonFile(str(tmp_path / "m.json"))
    loaded.loadParamsFromFile(str(tmp_path / "m.raw"))
    assert loaded.params_md5 == digest


# The JSON is written while the data is fingerprinted, the digest then put into its head:
# the text is the one the JSON writer alone gives, whatever the name holds.
@pytest.mark.parametrize("name", ["0" * 32, 'q"\\\n\u00e9', "n" * 70_000], ids=["zeros", "escaped", "long"])
@pytest.mark.parametrize("count, removed", [(1, False), (1000, True)])
def test_the_json_beside_the_parameters_is_the_json_alone(tmp_path, name, count, removed):
    net = gorn.Network(name, gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor(count))
    net.addOp(inp)
    w = gorn.Params("w", gorn.TensorType(gorn.FloatType.FP32(), [count], gorn.Layout()))
    w.fill(lambda i: i * 0.5)
    net.addOp(gorn.PReLU(inp[0], w))
    if removed:  # a hole in the operation list, which both writing threads read
        relu = gorn.Relu(inp[0])
        net.addOp(relu)
        net.removeOpById(relu.op_id)
    net.dumpJsonAndParams(str(tmp_path / "m.json"), str(tmp_path / "m.raw"))
    net.dumpJsonToFile(str(tmp_path / "alone.json"))
    assert (tmp_path / "m.json").read_bytes() == (tmp_path / "alone.json").read_bytes()
    assert network_fields(json.loads((tmp_path / "m.json").read_bytes()))["name"] == name


# Small blocks are fingerprinted on the reading thread, large ones beside the read: the
# digest covers every block in order either way.
@pytest.mark.parametrize("counts", [[3, 100_000, 5], [100_000, 7, 100_000], [1, 2]])
def test_a_loaded_file_is_fingerprinted_in_block_order(tmp_path, counts):
    net = gorn.Network("m", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    for k, count in enumerate(counts):
        w = gorn.Params(f"w{k}", gorn.TensorType(gorn.FloatType.FP32(), [count], gorn.Layout()))
        w.fill(lambda i, k=k: i * 0.37 - k)
        net.addOp(gorn.PReLU(inp[0], w))
    digest = hashlib.md5(b"".join(params_data(net))).hexdigest()
    net.dumpJsonAndParams(str(tmp_path / "m.json"), str(tmp_path / "m.raw"))
    loaded = gorn.Network.CreateFromJsonFile(str(tmp_path / "m.json"))
    loaded.loadParamsFromFile(str(tmp_path / "m.raw"))
    assert loaded.params_md5 == digest
    assert params_data(loaded) == params_data(net)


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
    text = json_of(make_net()).rstrip()  # the text without its closing line feed is whole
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
    "content, message",
    [(b"", "document is empty|not a network file"), (b"not json", "Invalid value|not a network file"),
     (b"{}", "not a network file"), (b"[1, 2]", "not a network file"), (b'{"format": "other", "version": 2}', "not a network file"),
     # The forms of version 1 (never released) are refused as such.
     (b'{"format": "norvik.gorn.graph", "version": 1, "root": 0, "nodes": []}', "earlier"),
     (b"NVKGFLAT" + b"\x01" + b"\x00" * 7, "earlier"),
     (b'{"format": "norvik.gorn.network", "version": 1, "entries": [], "types": [], "root": 0}', "earlier"),
     (b'{"format": "norvik.gorn.network", "version": 3, "entries": [], "types": [], "root": 0}', "unknown format version"),
     (b'{"format": "norvik.gorn.network", "version": 2, "entries": [], "types": [], "root": 0}', "reference to node 0 of 0")],
)
def test_files_of_another_format_or_version_are_refused(tmp_path, content, message):
    path = tmp_path / "x"
    path.write_bytes(content)
    loaders = [gorn.Network.CreateFromJsonFile, gorn.Network.CreateFromFlatFile]
    if content.startswith(b"NVKGFLAT"):
        loaders = loaders[1:]
    elif content.startswith(b"{") and "not a network file" not in message:
        loaders = loaders[:1]
    for load in loaders:
        with pytest.raises(gorn.Error, match=message):
            load(str(path))


def test_a_flat_file_of_another_version_is_refused(tmp_path):
    net = make_net()
    path = tmp_path / "n.flat"
    net.dumpFlatToFile(str(path))
    data = path.read_bytes()
    import struct

    (root,) = struct.unpack_from("<I", data, 0)
    (vtable_back,) = struct.unpack_from("<i", data, root)
    (version_at,) = struct.unpack_from("<H", data, root - vtable_back + 4)
    assert struct.unpack_from("<I", data, root + version_at) == (2,)
    for version, message in ((1, "format version 1 is an earlier one"), (7, "unknown format version 7")):
        path.write_bytes(data[: root + version_at] + struct.pack("<I", version) + data[root + version_at + 4 :])
        with pytest.raises(gorn.Error, match=message):
            gorn.Network.CreateFromFlatFile(str(path))


def edited(net, edit):
    doc_ = json.loads(json_of(net))
    edit(doc_)
    return json.dumps(doc_).encode()


def entry(doc_, kind, type_key):
    """The body of the first entry of a kind whose type is type_key."""
    t = doc_["types"].index(type_key)
    return next(e[kind] for e in doc_["entries"] if kind in e and e[kind]["type"] == t)


def value_entry(doc_, k):
    """The body of the k-th value entry."""
    return [e["value"] for e in doc_["entries"] if "value" in e][k]


def retype(type_key, new_key):
    def edit(doc_):
        doc_["types"][doc_["types"].index(type_key)] = new_key

    return edit


def nest_tags(depth):
    """The network's tags become a map whose value is a map ... depth maps deep."""

    def edit(doc_):
        map_type = doc_["types"].index("norvik::gorn::MapNode")
        key_type = len(doc_["types"])
        doc_["types"].append("norvik::gorn::StringNode")
        at = sum("node" in e for e in doc_["entries"])  # index among the nodes
        doc_["entries"].append({"node": {"type": key_type, "fields": {"strings": ["k"]}}})
        first = at + 1
        for k in range(depth):
            value = (first + k + 1) * 4 if k + 1 < depth else -1
            doc_["entries"].append({"node": {"type": map_type, "size": 1, "fields": {"refs": [at * 4, value]}}})
        (net,) = doc_["entries"][0].values()
        (tags,) = doc_["entries"][net["fields"]["refs"][0] // 4].values()  # the first entries are nodes
        tags["size"] += 1
        tags["fields"]["refs"] += [at * 4, first * 4]

    return edit


def relu_op(doc_):
    return entry(doc_, "op", "norvik::gorn::ReLUNode")


def tanh_op(doc_):
    return entry(doc_, "op", "norvik::gorn::TanhNode")


@pytest.mark.parametrize(
    "edit, message",
    [
        # A value's class for an operation, an unknown class, a base class for the root.
        (retype("norvik::gorn::TanhNode", "norvik::gorn::ValueNode"), "is not an operation class"),
        (retype("norvik::gorn::TanhNode", "norvik::gorn::NoSuchNode"), "unknown node type"),
        (retype("norvik::gorn::NetworkNode", "norvik::gorn::NetworkBaseNode"), "expected"),
        (lambda d: d["entries"][0]["node"]["fields"]["strings"].pop(), "lacks the field"),
        (lambda d: d["entries"][0]["node"]["fields"]["ints"].append(1), "more fields"),
        (lambda d: d["entries"][0]["node"]["fields"]["ints"].__setitem__(0, 77), "framework kind"),
        (lambda d: d.__setitem__("root", -1), "root"),
        (lambda d: d.__setitem__("root", 10**6), "reference"),
        (lambda d: d.__setitem__("root", 7), "bad reference"),
        (lambda d: relu_op(d).__setitem__("inputs", [999]), "reference to value 999"),
        (lambda d: relu_op(d).__setitem__("type", 999), "type 999 of"),
        (lambda d: relu_op(d).__setitem__("op_id", 0), "op_id 0 is given twice"),
        (lambda d: relu_op(d).__setitem__("outputs", relu_op(d)["inputs"]), "output of two operations"),
        (lambda d: value_entry(d, -1).__setitem__("v_id", value_entry(d, 1)["v_id"]), r"v_id \d+ is given twice"),
        # After an id out of order, a repeat further on is still named, and a fault before it
        # is met first.
        (lambda d: relu_op(d).__setitem__("op_id", 9) or tanh_op(d).__setitem__("op_id", 9), "op_id 9 is given twice"),
        (lambda d: relu_op(d).__setitem__("op_id", 9) or tanh_op(d).__setitem__("outputs", tanh_op(d)["inputs"])
         or entry(d, "op", "norvik::gorn::OutputNode").__setitem__("op_id", 9), "output of two operations"),
        # Ids out of order but each once load.
        (lambda d: entry(d, "op", "norvik::gorn::TanhNode").__setitem__("op_id", 9), None),
        (lambda d: value_entry(d, 1).__setitem__("v_id", 70), None),
        (lambda d: relu_op(d).__setitem__("surprise", 1), "unexpected key 'surprise'"),
        (lambda d: d["entries"].append({"value": {"type": 0}}), "is not reached from the network"),
        (lambda d: relu_op(d).__setitem__("inputs", [sum("value" in e for e in d["entries"])])
         or d["entries"].append({"value": {"type": d["types"].index("norvik::gorn::NetworkNode")}}),
         "is not a value class"),
        (lambda d: d["entries"].append({"node": {"clone_of": 0, "size": 1}}), "clone entry with fields"),
        (nest_tags(100), None),
        (nest_tags(300), "nested too deeply"),
    ],
)
def test_files_that_do_not_hold_a_sound_network_are_refused(tmp_path, edit, message):
    path = tmp_path / "e.json"
    path.write_bytes(edited(make_net(), edit))
    if message is None:
        gorn.Network.CreateFromJsonFile(str(path))
        return
    with pytest.raises(gorn.Error, match=message):
        gorn.Network.CreateFromJsonFile(str(path))
    # The flat form is held to the same checks: the loaded JSON is what the flat reader got.


def with_value_id(net, old, new):
    """The JSON of net with the value of id `old` saved under id `new`."""

    def edit(doc_):
        (body,) = [e["value"] for e in doc_["entries"] if "value" in e and e["value"].get("v_id") == old]
        body["v_id"] = new

    return edited(net, edit)


def dangling():
    net = make_net()
    net.removeOpById(2)  # the Tanh reads a value made nowhere
    return net


# A network and one of its values, by where the network holds it.
HELD = {
    "an output": (make_net, lambda net: net[1][0]),
    "a block held as an attribute": (make_net, lambda net: weights(net)[0]),
    "a value made nowhere": (dangling, lambda net: net[2].inputs[0]),
}


@pytest.mark.parametrize("v_id", [-2, -5, -(2**63)])
@pytest.mark.parametrize("held", list(HELD))
def test_negative_value_ids_in_a_file_are_refused(tmp_path, held, v_id):
    make, pick = HELD[held]
    net = make()
    path = tmp_path / "ids.json"
    path.write_bytes(with_value_id(net, pick(net).v_id, v_id))
    with pytest.raises(gorn.Error) as err:
        gorn.Network.CreateFromJsonFile(str(path))
    assert str(err.value).splitlines()[-1] == (
        f"Network::CreateFromJsonFile: value id {v_id} in '{path}' is outside 0 to 2147483647")


LOAD_AND_MAKE = """
from norvik import gorn
from helpers import tensor
net = gorn.Network.{load}({path!r})
held = [v.v_id for op in net.ops for v in list(op.outputs) + list(op.paramsAttrs(True))]
made = [gorn.Value(tensor()).v_id, gorn.Params(tensor()).v_id, gorn.Relu(net[1][0])[0].v_id]
ordinary = max(i for i in held if i < 2**30)
print(net.getValueById(2**31 - 1).same_as(net[1][0]), ordinary < made[0] < made[1] < made[2] < 2**30)
"""


def test_ids_from_files_never_use_up_the_ids_of_the_process(tmp_path):
    """Ids past the range are refused; one at its top loads (from JSON and from a flat
    file, each in a fresh process) and is set aside: new values still take ids from the
    process's count, past the file's other ids."""
    net = make_net()
    for name, v_id in [("huge.json", 2**63 - 1), ("past.json", 2**31), ("top.json", 2**31 - 1)]:
        (tmp_path / name).write_bytes(with_value_id(net, net[1][0].v_id, v_id))
    out = run_python("""
from norvik import gorn
for name in ("huge.json", "past.json"):
    try:
        gorn.Network.CreateFromJsonFile(name)
        print("loaded")
    except gorn.Error as e:
        print(str(e).splitlines()[-1])
gorn.Network.CreateFromJsonFile("top.json").dumpFlatToFile("top.flat", validate=False)
""" + LOAD_AND_MAKE.format(load="CreateFromJsonFile", path="top.json"), cwd=tmp_path)
    assert out.splitlines() == [
        "Network::CreateFromJsonFile: value id 9223372036854775807 in 'huge.json' is outside 0 to 2147483647",
        "Network::CreateFromJsonFile: value id 2147483648 in 'past.json' is outside 0 to 2147483647",
        "True True",
    ]
    assert run_python(LOAD_AND_MAKE.format(load="CreateFromFlatFile", path="top.flat"), cwd=tmp_path) == "True True\n"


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
        net = doc_["entries"][0]["node"]
        tags = net["fields"]["refs"][0]
        (body,) = doc_["entries"][tags // 4].values()
        body["size"] = 1
        body["fields"] = {"refs": [tags, tags]}

    path = tmp_path / "c.json"
    path.write_bytes(edited(make_net(), edit))
    with pytest.raises(gorn.Error, match="contains itself"):
        gorn.Network.CreateFromJsonFile(str(path))


def test_type_keys_are_stable_names():
    keys = json.loads(json_of(make_net()))["types"]
    assert "norvik::gorn::ValueNode" in keys and "norvik::gorn::ParamsNode" in keys
    assert "Array<int64>" in keys and "Array<norvik::gorn::OperationNode>" in keys
    assert not any("long" in k or "ArrayNode" in k for k in keys)


# ---- fuzzing ------------------------------------------------------------------------


def mutations(data, rng, count):
    """Seeded damage: truncations, flipped bytes, swapped and deleted spans."""
    for _ in range(count):
        kind = rng.randrange(4)
        d = bytearray(data)
        if kind == 0:
            d = d[: rng.randrange(len(d))]
        elif kind == 1:
            for _ in range(rng.randint(1, 4)):
                d[rng.randrange(len(d))] ^= 1 << rng.randrange(8)
        elif kind == 2:
            a, b = sorted(rng.sample(range(len(d)), 2))
            n = rng.randint(1, min(8, len(d) - b))
            d[a : a + n], d[b : b + n] = d[b : b + n], d[a : a + n]
        else:
            a = rng.randrange(len(d))
            del d[a : a + rng.randint(1, 16)]
        yield bytes(d)


def json_mutations(text, rng, count):
    """Structural damage to the JSON form: swapped ids and references, deleted entries."""
    doc_ = json.loads(text)
    for _ in range(count):
        d = json.loads(text)
        entries = d["entries"]
        kind = rng.randrange(4)
        if kind == 0:
            del entries[rng.randrange(1, len(entries))]
        elif kind == 1:
            ops = [e["op"] for e in entries if "op" in e]
            a, b = rng.sample(ops, 2)
            a["op_id"], b["op_id"] = b.get("op_id", -1), a.get("op_id", -1)
        elif kind == 2:
            ops = [e["op"] for e in entries if "op" in e and e["op"].get("inputs")]
            op = rng.choice(ops)
            op["inputs"][0] = rng.randrange(-3, len(entries))
        else:
            nodes = [e["node"] for e in entries if "node" in e and e["node"].get("fields", {}).get("refs")]
            node = rng.choice(nodes)
            refs = node["fields"]["refs"]
            refs[rng.randrange(len(refs))] = rng.randrange(-2, 4 * len(entries))
        yield json.dumps(d).encode()
    assert doc_


@pytest.mark.parametrize("form", ["json", "flat"])
def test_fuzzed_files_load_soundly_or_raise(tmp_path, form):
    """Every damaged file either raises gorn.Error or loads a network whose saved form is
    a fixed point: saving it, loading that and saving again gives the same bytes."""
    import random

    rng = random.Random(2024 + len(form))
    path, again = tmp_path / ("n." + form), tmp_path / ("again." + form)
    load = gorn.Network.CreateFromJsonFile if form == "json" else gorn.Network.CreateFromFlatFile

    def save(net, where):  # parameters are saved apart: no MD5 of them here
        dump = net.dumpJsonToFile if form == "json" else net.dumpFlatToFile
        dump(str(where), calc_md5=False, validate=False)
        return where.read_bytes()

    original = save(make_net(), path)
    assert save(load(str(path)), again) == original  # an untouched file saves back byte for byte
    cases = list(mutations(original, rng, 300))
    if form == "json":
        cases += list(json_mutations(original, rng, 150))
    loaded_count = 0
    for case in cases:
        path.write_bytes(case)
        try:
            got = load(str(path))
        except gorn.Error:
            continue
        loaded_count += 1
        first = save(got, again)
        assert save(load(str(again)), again) == first
    assert 0 < loaded_count < len(cases)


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


def prelu_chain(count, swap=False):
    """Input, `count` PReLUs each with a weight block of its own, Output."""
    net = gorn.Network("chain", gorn.Framework.ONNX, "1.2", swap, gorn.HostTarget.Init())
    inp = gorn.Input(tensor())
    net.addOp(inp)
    x = inp[0]
    for k in range(count):
        w = gorn.Params(f"w{k}", tensor(), gorn.HostMem.Init(), swap)
        w.fill(lambda i, k=k: k + 0.25 * i)
        op = gorn.PReLU(x, w)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output(x))
    return net


def load_stream(net, path):
    with open(path, "rb") as f:
        net.loadParams(io.BytesIO(f.read()))


@pytest.mark.parametrize("swap, load", [
    (False, load_stream),
    (False, lambda net, path: net.loadParamsFromFile(path)),
    (True, lambda net, path: net.autoLoadParams(path)),  # a swap directory
])
def test_loaded_blocks_stay_independent(tmp_path, swap, load):
    net = prelu_chain(40, swap)
    json_path, raw = str(tmp_path / "n.json"), str(tmp_path / "raw")
    net.dumpJsonAndParams(json_path, raw)
    loaded = gorn.Network.CreateFromJsonFile(json_path)
    load(loaded, raw)
    blocks = weights(loaded)
    before = [bytes(memoryview(p)) for p in blocks]
    assert before == params_data(net)
    # Writing one block leaves its neighbours, the saved bytes and the digest as they were.
    blocks[7].copyData(np.full(4, -1, dtype=np.float32))
    after = [bytes(memoryview(p)) for p in blocks]
    assert after[:7] + after[8:] == before[:7] + before[8:]
    blocks[7].copyData(np.frombuffer(before[7], dtype=np.float32))
    saved, original = io.BytesIO(), io.BytesIO()
    loaded.dumpParams(saved)
    net.dumpParams(original)
    assert saved.getvalue() == original.getvalue()
    assert network_fields(json.loads(json_of(loaded)))["params_md5"] == hashlib.md5(b"".join(before)).hexdigest()
    # A block held by Python outlives its network and every other block loaded with it.
    kept, view = blocks[20], np.asarray(blocks[20])
    del loaded, blocks
    gc.collect()
    filler = [gorn.Params(np.full(4, 9, dtype=np.float32)) for _ in range(200)]
    assert bytes(memoryview(kept)) == before[20] and view.tobytes() == before[20]
    del filler, kept
    assert view.tobytes() == before[20]


def damaged(data, how):
    if how == "flipped payload byte":
        return data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
    if how == "flipped digest":
        return data[:32] + (b"0" if data[32:33] != b"0" else b"1") + data[33:]
    return data[:how]


@pytest.mark.parametrize("method", ["loadParamsFromFile", "lazyLoadParamsFromFile", "autoLoadParams"])
@pytest.mark.parametrize("how, message", [
    (0, "not a parameter file"),
    (5, "not a parameter file"),
    (40, "truncated"),  # inside the digest
    (70, "truncated"),  # inside the entries
    (-1, "truncated"),  # inside the data
    ("flipped payload byte", "corrupt"),
    ("flipped digest", "corrupt"),
])
def test_damaged_parameter_files_are_refused(tmp_path, method, how, message):
    net = make_net()
    path = tmp_path / "p.raw"
    net.dumpParamsToFile(str(path))
    before = params_data(net)
    path.write_bytes(damaged(path.read_bytes(), how))
    with pytest.raises(gorn.Error, match=rf"^Network::\w+: .*{message}"):
        getattr(net, method)(str(path))
    assert params_data(net) == before  # nothing was taken over


# ---- arguments ----------------------------------------------------------------------


def test_validate_flag(tmp_path):
    net = make_net()
    net.removeOpById(2)  # the Tanh now reads a value made nowhere
    path = str(tmp_path / "v.json")
    with pytest.raises(gorn.Error, match="not made before"):
        net.dumpJsonToFile(path)
    net.dumpJsonToFile(path, validate=False)
    with pytest.raises(gorn.Error, match="not made before"):
        net.dumpJsonAndParams(path, str(tmp_path / "v.raw"))
    assert not (tmp_path / "v.raw").exists()
    # The network is validated while its files are written: its error still comes before
    # the writing's own.
    (tmp_path / "dir.json").mkdir()
    with pytest.raises(gorn.Error, match="not made before"):
        net.dumpJsonAndParams(str(tmp_path / "dir.json"), str(tmp_path / "v.raw"))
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


def test_equal_nodes_are_saved_once_and_load_as_nodes_of_their_own(tmp_path):
    from helpers import chain

    net = chain(3)  # every value has a tensor type of its own, all equal
    t = gorn.TensorType(gorn.FloatType.FP32(), [2], gorn.Layout())
    inp = gorn.Input([t, t])
    shared = gorn.Network("s", gorn.Framework.ONNX, "1").addOp(inp)
    assert inp[0].dtype.same_as(inp[1].dtype)
    for n in (net, shared):
        doc_ = json.loads(json_of(n))
        assert any("clone_of" in e.get("node", {}) for e in doc_["entries"]) == (n is net)
        for form in ("json", "flat"):
            path = str(tmp_path / ("n." + form))
            (n.dumpJsonToFile if form == "json" else n.dumpFlatToFile)(path)
            loaded = (gorn.Network.CreateFromJsonFile if form == "json" else gorn.Network.CreateFromFlatFile)(path)
            dtypes = [v.dtype for op in loaded.ops for v in op.outputs]
            before = [v.dtype for op in n.ops for v in op.outputs]
            assert [a.same_as(b) for a in dtypes for b in dtypes] == [a.same_as(b) for a in before for b in before]
            assert json_of(loaded) == json_of(n)


@pytest.mark.parametrize("form", ["json", "flat"])
def test_many_nodes_keep_their_own_contents(tmp_path, form):
    # Enough nodes that the walk's indexes grow several times; shapes that repeat and shapes
    # that differ only in the last dimension or in their length: each value loads with its own.
    shapes = [[1 + i % 37] if i % 3 else [2, 1 + i % 37] for i in range(600)]
    net = gorn.Network("many", gorn.Framework.ONNX, "1")
    inp = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), s, gorn.Layout()) for s in shapes])
    net.addOp(inp)
    doc_ = json.loads(json_of(net))
    shape_type = doc_["types"].index("Array<int64>")
    saved_whole = [e["node"] for e in doc_["entries"] if e.get("node", {}).get("type") == shape_type]
    assert sorted(tuple(n["fields"]["ints"]) for n in saved_whole) == sorted({tuple(s) for s in shapes})
    path = str(tmp_path / ("n." + form))
    (net.dumpJsonToFile if form == "json" else net.dumpFlatToFile)(path)
    loaded = (gorn.Network.CreateFromJsonFile if form == "json" else gorn.Network.CreateFromFlatFile)(path)
    assert [list(v.tensorType().shape) for v in loaded.ops[0].outputs] == shapes
    assert json_of(loaded) == json_of(net)


@pytest.mark.parametrize("target, message", [(10**6, "is a clone of node 1000000"), ("clone", "clone of a clone")])
def test_bad_clones_are_refused(tmp_path, target, message):
    from helpers import chain

    doc_ = json.loads(json_of(chain(3)))
    clones = [e["node"] for e in doc_["entries"] if "clone_of" in e.get("node", {})]
    nodes = [e["node"] for e in doc_["entries"] if "node" in e]
    clones[0]["clone_of"] = nodes.index(clones[1]) if target == "clone" else target
    path = tmp_path / "c.json"
    path.write_bytes(json.dumps(doc_).encode())
    with pytest.raises(gorn.Error, match=message):
        gorn.Network.CreateFromJsonFile(str(path))
