"""Module parse: the NetParams record, and parse reading ONNX models into network files."""

import os
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from helpers import doc
from norvik import gorn, parse
from onnx_models import exported_cnn, load, model, options, rand, small_cnn

FIELDS = [  # constructor order, a value, the property docstring
    ("net_name", "n", "网络名称."),
    ("framework", "onnx", "神经网络框架."),
    ("network", "m.onnx", "网络模型文件."),
    ("network_exdata", "m.data", "网络模型external_data文件."),
    ("quantized", True, "网络模型是否为量化后模型."),
    ("jr_path", "jr", "parse后网络存放路径."),
    ("log_path", "log", "parse网络log存放路."),
    ("image_channel_order", "BGR", "输入通道顺序."),
    ("pre_method", {0: "resize"}, "前处理pre_method."),
    ("pre_scale", {0: [0.5, 0.25]}, "前处理pre_scale"),
    ("pre_mean", {1: [1.5]}, "前处理pre_mean."),
    ("channel_swap", {0: [2, 1, 0]}, "前处理channel_swap"),
    ("input", {0: [1, 3, 8, 8]}, "网络输入尺寸."),
    ("input_layout", {0: "NCHW"}, "网络输入layout."),
    ("frame_version", "1.12", "神经网络框架版本."),
    ("swap_threshold", -(2**31), "开启内存交换的参数文件大小阈值."),
]

INIT_DOC = (
    "\n\t\t\t\t构造函数.\n\n\t\t\t\t:param\tnet_name:\t\t\t\t网络名称\n\t\t\t\t:param\tframework:\t\t\t\t神经网络框架\n"
    "\t\t\t\t:param\tnetwork:\t\t\t\t网络模型文件\n\t\t\t\t:param\tnetwork_exdata:\t\t\t网络模型external data文件\n"
    "\t\t\t\t:param  quantized:\t\t\t\t网络模型是否为量化后模型\n\t\t\t\t:param\tjr_path:\t\t\t\tparse后网络存放路径\n"
    "                :param\tlog_path:\t\t\t\tparse网络log存放路径\n\t\t\t\t:param\tpre_method:\t\t\t\t前处理pre_method\n"
    "\t\t\t\t:param\tpre_scale:\t\t\t\t前处理pre_scale\n\t\t\t\t:param\tpre_mean:\t\t\t\t前处理pre_mean\n"
    "\t\t\t\t:param\tchannel_swap:\t\t\t前处理channel_swap\n\t\t\t\t:param\tinput:\t\t\t\t\t网络输入尺寸\n"
    "\t\t\t\t:param\tinput_layout:\t\t\t网络输入layout\n\t\t\t\t:param\timage_channel_order:\t输入通道顺序\n"
    "\t\t\t\t:param\tframe_version:\t\t\t神经网络框架版本\n\t\t\t\t:param\tswap_threshold:\t\t\t开启内存交换的参数文件大小阈值\n\t\t\t\t")


def test_module():
    assert parse.__doc__ == "norvik parser python interface"
    assert doc(parse.parse) == "执行parse"
    assert doc(parse.NetParams.__init__) == INIT_DOC
    assert [n for n in vars(parse.NetParams) if not n.startswith("_")] == [f[0] for f in FIELDS]


def test_fresh_interpreter_bare_gorn_is_the_package_module():
    code = "import norvik.parse, gorn, norvik.gorn; assert gorn is norvik.gorn; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.stdout.strip() == "ok", out.stderr


def test_net_params_fields_round_trip():
    p = parse.NetParams(*[v for _, v, _ in FIELDS])
    for name, value, docstring in FIELDS:
        assert getattr(p, name) == value, name
        assert getattr(parse.NetParams, name).__doc__ == docstring
    p.pre_scale[0].append(9.0)  # a copy: nothing changes until assigned
    assert p.pre_scale == {0: [0.5, 0.25]}
    p.pre_scale = {3: [1e40]}
    assert p.pre_scale == {3: [float("inf")]}
    p.swap_threshold = 2**31 - 1
    assert p.swap_threshold == 2**31 - 1


@pytest.mark.parametrize("call", [
    lambda: parse.NetParams(),
    lambda: parse.NetParams(*[v for _, v, _ in FIELDS][:-1]),
    lambda: parse.NetParams(**{n: v for n, v, _ in FIELDS}),
    lambda: parse.NetParams(*[v for _, v, _ in FIELDS][:-1], 2**31),
    lambda: parse.NetParams(*[v for _, v, _ in FIELDS][:8], {2**31: "x"}, *[v for _, v, _ in FIELDS][9:]),
    lambda: parse.NetParams(*[v for _, v, _ in FIELDS][:12], {0: [1.5]}, *[v for _, v, _ in FIELDS][13:]),
    lambda: parse.parse(None),
    lambda: parse.parse(params=parse.NetParams(*[v for _, v, _ in FIELDS])),
    lambda: parse.parse(parse.NetParams.__new__(parse.NetParams)),
    lambda: parse.NetParams.__new__(parse.NetParams).net_name,
])
def test_bad_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_setter_of_another_type_is_refused_and_keeps_the_field():
    p = parse.NetParams(*[v for _, v, _ in FIELDS])
    for name, bad in [("net_name", 1), ("quantized", "yes"), ("input", {0: ["a"]}), ("swap_threshold", 2**31)]:
        with pytest.raises(TypeError):
            setattr(p, name, bad)
    assert p.net_name == "n" and p.quantized is True and p.input == {0: [1, 3, 8, 8]}


def save(m, path):
    onnx.save(m, str(path))
    return path


@pytest.fixture
def cnn(tmp_path):
    return save(small_cnn(), tmp_path / "cnn.onnx")


def type_keys(net):
    return [net[i].typeKey().split("::")[-1] for i in range(len(net.ops))]


def test_parse_writes_network_files_and_log(tmp_path, cnn):
    p = options(parse, cnn, tmp_path / "jr", tmp_path / "log", framework="OnNx", pre_method={0: "resize"},
                pre_scale={0: [0.5, 0.5, 0.5]}, pre_mean={0: [1.0, 2.0, 3.0]}, channel_swap={0: [2, 1, 0]},
                image_channel_order="BGR", input_layout={0: "NCHW"})
    assert parse.parse(p) is None
    net = load(tmp_path / "jr", "cnn")
    assert net.name == "cnn" and net.framework_kind == gorn.Framework.ONNX
    assert type_keys(net) == ["InputNode", "Conv2dNode", "BatchNorm2dNode", "ReLUNode", "MaxPool2dNode", "ReshapeNode",
                              "MatmulNode", "AddNode", "SoftmaxNode", "OutputNode"]
    x = net[0][0]
    assert x.name == "x" and x.tensorType().shape == [1, 3, 8, 8] and x.tensorType().layout.toString() == "NCHW"
    assert net.outputs()[0].tensorType().shape == [1, 5]
    assert str(net.getTag("image_channel_order")) == "BGR"
    assert str(net.getTag("pre_method")) == "{0: resize}"
    assert "value=3, dtype=norvik::gorn::FloatTypeNode" in str(net.getTag("pre_mean"))
    log = (tmp_path / "log" / "cnn_parse.log").read_text()
    assert "node 'conv' (Conv) -> norvik::gorn::Conv2dNode [1, 4, 8, 8]" in log


def test_net_name_names_the_files_and_input_shapes_replace_the_models(tmp_path):
    m = model([helper.make_node("Relu", ["x"], ["y"])], [("x", ["N", 3])], [("y", ["N", 3])])
    path = save(m, tmp_path / "m.onnx")
    with pytest.raises(gorn.Error, match=r"input 'x' has the unknown dimension 'N' \(position 0\): give its shape"):
        parse.parse(options(parse, path, tmp_path / "jr", name="relu"))
    parse.parse(options(parse, path, tmp_path / "jr", name="relu", input={0: [2, 3]}))
    assert load(tmp_path / "jr", "relu").outputs()[0].tensorType().shape == [2, 3]


@pytest.mark.parametrize("dims", [["N", 3, 4], ["N", "C", 4], ["N", 3, "W"]])
def test_input_shapes_given_hold_while_older_opsets_convert(tmp_path, dims):
    """Softmax's conversion from opset 11 reshapes to the input's shape: the given one."""
    m = model([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Softmax", ["r"], ["y"], axis=1)],
              [("x", dims)], [("y", dims)], opset=11)
    parse.parse(options(parse, save(m, tmp_path / "m.onnx"), tmp_path / "jr", input={0: [2, 3, 4]}))
    assert load(tmp_path / "jr", "net").outputs()[0].tensorType().shape == [2, 3, 4]


def test_swap_threshold_makes_the_raw_a_swap_directory(tmp_path, cnn):
    parse.parse(options(parse, cnn, tmp_path / "jr", swap_threshold=64))
    assert (tmp_path / "jr" / "cnn.raw").is_dir()
    assert load(tmp_path / "jr", "cnn").swap_mode


def unsupported_op(tmp_path):
    return model([helper.make_node("Erf", ["x"], ["y"], name="erf1")], [("x", [2])], [("y", [2])])


def negative_dimension(opset):
    m = model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2, 3])], [("y", [2, 3])], opset=opset)
    for vi in (m.graph.input[0], m.graph.output[0]):
        vi.type.tensor_type.shape.dim[0].dim_value = -2**63
    return m


REFUSALS = {  # model (or None for the CNN), option overrides, message
    "framework": (None, dict(framework="caffe"), "the framework 'caffe' is not supported"),
    "quantized": (None, dict(quantized=True), "quantized models are not read"),
    "operator": (model([helper.make_node("Erf", ["x"], ["y"], name="erf1")], [("x", [2])], [("y", [2])]), {},
                 r"node 'erf1' \(Erf\): the ONNX operator Erf is not supported"),
    "attribute value": (model([helper.make_node("DepthToSpace", ["x"], ["y"], blocksize=2, name="d2s")],
                              [("x", [1, 4, 2, 2])], [("y", [1, 1, 4, 4])]), {},
                        r"node 'd2s' \(DepthToSpace\): attribute 'mode' = DCR is not supported"),
    "attribute": (model([helper.make_node("Gelu", ["x"], ["y"], approximate="tanh", name="g")],
                        [("x", [1, 1, 5])], [("y", [1, 1, 5])], opset=20, ir_version=10), {},
                  r"node 'g' \(Gelu\): attribute 'approximate' = tanh is not supported"),
    "constant of strings": (model([helper.make_node("Constant", [], ["k"], value_strings=[b"a"], name="k"),
                                   helper.make_node("Identity", ["x"], ["y"])], [("x", [2])], [("y", [2])]), {},
                            r"node 'k' \(Constant\): attribute 'value_strings' is not supported: only numeric"),
    "dropout mask as output": (model([helper.make_node("Dropout", ["x"], ["y", "mask"], name="drop")], [("x", [2])],
                                     [("y", [2]), ("mask", [2])]), {},
                               r"output 'mask': the constant 'mask' holds BOOL values, which the network takes only "
                               "where they fold"),
    "large fold": (model([helper.make_node("ConstantOfShape", ["s"], ["k"], name="fill"),
                          helper.make_node("Mod", ["k", "i"], ["g"], fmod=1, name="pick"),
                          helper.make_node("Add", ["x", "g"], ["y"])], [("x", [4, 1024, 512])], [("y", [4, 1024, 512])],
                         {"s": np.int64([4, 1024, 512]), "i": np.float32([3])}), {},
                   r"node 'pick' \(Mod\): the ONNX operator Mod is computed only while parsing: its inputs must "
                   "be constants and its result at most 1048576 bytes"),
    "GatherND index out of range": (model([helper.make_node("GatherND", ["d", "i"], ["g"], name="gnd"),
                                           helper.make_node("Add", ["x", "g"], ["y"])], [("x", [2])], [("y", [2])],
                                          {"d": rand(3, 2), "i": np.int64([[3]])}), {},
                                    r"node 'gnd' \(GatherND\): index 3 is outside dimension 0 of size 3"),
    "tile by 0": (model([helper.make_node("Tile", ["x", "r"], ["y"], name="t")], [("x", [2, 3])], [("y", [2, 0])],
                        {"r": np.int64([1, 0])}), {}, r"node 't' \(Tile\): repeat 0 of dimension 1 is below 1"),
    "gemm of rank 3": (model([helper.make_node("Gemm", ["x", "w"], ["y"], name="g")], [("x", [2, 3])], [("y", [2, 4])],
                             {"w": rand(1, 3, 4)}), {}, r"node 'g' \(Gemm\): A and B must be matrices"),
    "opset conversion": (model([helper.make_node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], spatial=0,
                                                 name="bn")], [("x", [1, 2, 3])], [("y", [1, 2, 3])],
                               {k: rand(2, 3) for k in "sbmv"}, opset=7), {},
                         r"node 'bn' \(BatchNormalization\) cannot be brought from opset 7 to 13: .*spatial"),
    "opset conversion after a computed input": (
        model([helper.make_node("Relu", ["x"], ["r"], name="relu"),
               helper.make_node("BatchNormalization", ["r", "s", "b", "m", "v"], ["y"], spatial=0, name="bn")],
              [("x", [1, 2, 3])], [("y", [1, 2, 3])], {k: rand(2, 3) for k in "sbmv"}, opset=7), {},
        r"node 'bn' \(BatchNormalization\) cannot be brought from opset 7 to 13: .*spatial"),
    "opset 29": (model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])], opset=29), {},
                 "uses ONNX opset 29, newer than the parser reads \\(opset 6 to 28\\)"),
    "opset 5": (model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])], opset=5), {},
                "uses ONNX opset 5, older than the parser reads \\(opset 6 to 28\\)"),
    "IR version 15": (model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2])], ir_version=15), {},
                      "has IR version 15, newer than the parser reads \\(at most 14\\)"),
    **{f"output without producer at opset {k}": (
        model([helper.make_node("Relu", ["x"], ["y"])], [("x", [2])], [("y", [2]), ("z", [2])], opset=k), {},
        "output 'z': no node produces it") for k in (12, 13)},
    **{f"input without producer at opset {k}": (
        model([helper.make_node("Add", ["x", "q"], ["y"], name="add")], [("x", [2])], [("y", [2])], opset=k), {},
        r"node 'add' \(Add\): input 'q' is not produced by any node, initializer or graph input") for k in (9, 13)},
    "nodes out of order": (model([helper.make_node("Relu", ["h"], ["y"], name="late"),
                                  helper.make_node("Neg", ["x"], ["h"], name="early")], [("x", [2])], [("y", [2])],
                                 opset=9), {},
                           r"node 'late' \(Relu\): input 'h' is produced only after it, by node 'early' \(Neg\)"),
    "cycle": (model([helper.make_node("Add", ["x", "b"], ["a"], name="one"),
                     helper.make_node("Relu", ["a"], ["b"], name="two")], [("x", [2])], [("a", [2])], opset=11), {},
              r"node 'one' \(Add\): input 'b' is produced only after it, by node 'two' \(Relu\) \(the nodes are out "
              "of order or form a cycle\\)"),
    "output produced twice": (model([helper.make_node("Relu", ["x"], ["y"], name="one"),
                                     helper.make_node("Neg", ["x"], ["y"], name="two")], [("x", [2])], [("y", [2])],
                                    opset=12), {}, r"node 'two' \(Neg\): output 'y' is produced twice"),
    **{f"dimension -2^63 at opset {k}": (negative_dimension(k), {},
                                         "input 'x' has the unknown dimension '' \\(position 0\\)") for k in (9, 13)},
    "missing file": (None, dict(network="nowhere.onnx"), "nowhere.onnx"),
    "input key": (None, dict(input={1: [1]}), "input names input 1, but the model has 1 input"),
    "layout rank": (None, dict(input_layout={0: "NC"}), "the layout 'NC' of 2 axes for its 4 dimensions"),
}


@pytest.mark.parametrize("case", sorted(REFUSALS))
def test_refusals_name_the_cause_and_write_nothing(tmp_path, cnn, case):
    m, fields, message = REFUSALS[case]
    path = cnn if m is None else save(m, tmp_path / "m.onnx")
    fields = {"network": str(path), **fields}
    with pytest.raises(gorn.Error, match=message):
        parse.parse(options(parse, jr=tmp_path / "jr", log=tmp_path / "log", **fields))
    assert not (tmp_path / "jr").exists() and not (tmp_path / "log").exists()


def faulty_model(opset, wiring=False, schema=False, name="a/b", short=True, erf=False):
    """An Add whose initializer holds less data than its shape needs (unless not short),
    under a graph name that cannot name the files; on request also an input that nothing
    produces, a node that its schema refuses (Relu of two inputs) and a node that only the
    conversion refuses (Erf)."""
    nodes = [helper.make_node("Add", ["x", "q" if wiring else "w"], ["y"], name="add")]
    if schema:
        nodes.append(helper.make_node("Relu", ["y", "x"], ["z"], name="bad"))
    if erf:
        nodes.append(helper.make_node("Erf", ["y"], ["e"], name="erf"))
    m = model(nodes, [("x", [4])], [("y", [4])], {"w": rand(4)}, opset=opset, name=name)
    if short:
        m.graph.initializer[0].raw_data = m.graph.initializer[0].raw_data[:-4]
    return m


@pytest.mark.parametrize("opset", [13, 11])
@pytest.mark.parametrize("faults, message", [
    (dict(wiring=True, schema=True), r"node 'add' \(Add\): input 'q' is not produced by any node"),
    (dict(schema=True), r"is not a valid ONNX model: .*bad"),
    (dict(schema=True, short=False, erf=True), r"is not a valid ONNX model: .*bad"),
    ({}, "the model's graph name"),
    (dict(short=False, erf=True), "the model's graph name"),
    (dict(name="net"), "tensor 'w' holds 12 bytes of data where its shape needs 16"),
    (dict(name="net", erf=True), "tensor 'w' holds 12 bytes of data where its shape needs 16"),
    (dict(name="net", short=False, erf=True), r"node 'erf' \(Erf\): the ONNX operator Erf is not supported"),
])
def test_the_model_checks_come_first_though_the_model_is_converted_beside_them(tmp_path, opset, faults, message):
    """The wiring check and the ONNX checker run on a thread of their own while the
    initializers are read and the nodes converted: their errors still reach the caller
    ahead of the others, and the conversion's own in the order it meets them."""
    path = save(faulty_model(opset, **faults), tmp_path / "m.onnx")
    with pytest.raises(gorn.Error, match=message):
        parse.parse(options(parse, path, tmp_path / "jr", log=tmp_path / "log"))
    assert not (tmp_path / "jr").exists() and not (tmp_path / "log").exists()


@pytest.mark.parametrize("nodes, inits", [
    ([helper.make_node("Pad", ["x"], ["y"], pads=[1, 0], mode="constant", value=0.5)], {}),  # the converter adds one
    ([helper.make_node("Add", ["x", "w"], ["y"])], {"w": np.float32([2.0])}),
])
def test_ir_version_3_models_with_initializers_that_are_not_inputs(tmp_path, nodes, inits):
    """IR version 3 lists every initializer among the inputs; such a model that does not
    (or whose conversion adds one) is read as version 4."""
    m = model(nodes, [("x", [2])], [("y", [3] if nodes[0].op_type == "Pad" else [2])], inits, opset=9, ir_version=3)
    parse.parse(options(parse, save(m, tmp_path / "m.onnx"), tmp_path / "jr"))
    assert [v.name for v in load(tmp_path / "jr", "net").inputs()] == ["x"]


@pytest.mark.parametrize("name", ["../escape", "a/b", "..", ".", "a\\b", "a\0b"])
def test_names_never_leave_their_directory(tmp_path, cnn, name):
    with pytest.raises(gorn.Error, match="net_name"):
        parse.parse(options(parse, cnn, tmp_path / "jr", name=name))
    # The same rule for a name that comes from the model file.
    m = small_cnn(name=name if name != "a\0b" else "a/b")
    path = save(m, tmp_path / "named.onnx")
    with pytest.raises(gorn.Error, match="the model's graph name"):
        parse.parse(options(parse, path, tmp_path / "jr"))
    assert not (tmp_path / "jr").exists() and not (tmp_path / "escape.json").exists()


def external_model(tmp_path, location, opset=13):
    w = rand(3)
    t = numpy_helper.from_array(w, "w")
    t.data_location = onnx.TensorProto.EXTERNAL
    for k, v in {"location": location, "offset": "0", "length": str(w.nbytes)}.items():
        entry = t.external_data.add()
        entry.key, entry.value = k, v
    t.ClearField("raw_data")
    m = model([helper.make_node("Add", ["x", "w"], ["y"])], [("x", [3])], [("y", [3])], opset=opset)
    m.graph.initializer.append(t)
    return m, w


@pytest.mark.parametrize("opset", [13, 11])  # 11: kept through the version converter
def test_external_data_beside_the_model(tmp_path, opset):
    m, w = external_model(tmp_path, "weights.bin", opset)
    (tmp_path / "weights.bin").write_bytes(w.tobytes())
    parse.parse(options(parse, save(m, tmp_path / "m.onnx"), tmp_path / "jr"))
    params = gorn.Params(load(tmp_path / "jr", "net")[1].inputs[1])
    np.testing.assert_array_equal(np.asarray(params), w)
    # network_exdata names the file itself.
    other = tmp_path / "elsewhere.bin"
    other.write_bytes((w * 2).tobytes())
    parse.parse(options(parse, tmp_path / "m.onnx", tmp_path / "jr2", network_exdata=str(other)))
    np.testing.assert_array_equal(np.asarray(gorn.Params(load(tmp_path / "jr2", "net")[1].inputs[1])), w * 2)


@pytest.mark.parametrize("location, why", [
    ("/etc/passwd", "is an absolute path"),
    ("../outside.bin", "leaves the model's directory"),
    ("sub/../../outside.bin", "leaves the model's directory"),
    ("link.bin", "leaves the model's directory"),
])
def test_external_data_never_leaves_the_models_directory(tmp_path, location, why):
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    (tmp_path / "outside.bin").write_bytes(b"\0" * 12)
    (model_dir / "link.bin").symlink_to(tmp_path / "outside.bin")
    m, _ = external_model(tmp_path, location)
    with pytest.raises(gorn.Error, match=f"names its external data '{location}', which {why}"):
        parse.parse(options(parse, save(m, model_dir / "m.onnx"), tmp_path / "jr"))


@pytest.mark.parametrize("make", [small_cnn, exported_cnn])
def test_corrupt_models_never_crash(tmp_path, make):
    """Truncated and bit-flipped models (also of opset 9, which the version converter
    reads first): each is parsed or refused with gorn.Error."""
    data = make().SerializeToString()
    rng = np.random.default_rng(5)
    cases = [data[:n] for n in sorted(set(rng.integers(0, len(data), 60).tolist()))]
    for _ in range(150):
        b = bytearray(data)
        for pos in rng.integers(0, len(b), rng.integers(1, 4)):
            b[pos] ^= 1 << int(rng.integers(0, 8))
        cases.append(bytes(b))
    outcomes = {"parsed": 0, "refused": 0}
    for k, blob in enumerate(cases):
        path = tmp_path / f"c{k}.onnx"
        path.write_bytes(blob)
        try:
            parse.parse(options(parse, path, tmp_path / "jr", name=f"c{k}"))
            outcomes["parsed"] += 1
        except gorn.Error:
            outcomes["refused"] += 1
    assert outcomes["refused"] > 0 and sum(outcomes.values()) == len(cases)


class Ref:
    """The runtime's host reference backend, named by its type key."""
    type_key = "norvik::pask::RefBackendNode"


@pytest.mark.parametrize("onnx_type, attrs, slope", [
    ("Relu", {}, None), ("Sigmoid", {}, None), ("Tanh", {}, None), ("Abs", {}, None), ("Neg", {}, None),
    ("PRelu", {}, rand(3, 1, 1, low=0.0, high=0.5)), ("PRelu", {}, rand(1, low=0.0, high=0.5)),
])
def test_parsed_network_runs_to_onnxruntimes_outputs(tmp_path, onnx_type, attrs, slope):
    onnxruntime = pytest.importorskip("onnxruntime")
    from norvik import pask
    inits = {} if slope is None else {"slope": slope}
    m = model([helper.make_node(onnx_type, ["x"] + list(inits), ["h"], **attrs),
               helper.make_node("Relu", ["h"], ["y"]) if onnx_type != "Relu" else helper.make_node("Neg", ["h"], ["y"])],
              [("x", [2, 3, 4, 5])], [("y", [2, 3, 4, 5])], inits)
    parse.parse(options(parse, save(m, tmp_path / "m.onnx"), tmp_path / "jr"))
    x = rand(2, 3, 4, 5, low=-3, high=3)
    session = pask.Session.Create([Ref], load(tmp_path / "jr", "net"), [pask.HostDevice.Default()])
    (got,) = session.forward([pask.Tensor(x)])
    (want,) = onnxruntime.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"]).run(None, {"x": x})
    np.testing.assert_allclose(np.array(got, copy=True), want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("ir_version, opset", [(10, 18), (10, 20), (14, 28)])
def test_newer_versions_are_read_and_still_checked(tmp_path, ir_version, opset):
    """The ONNX library knows opset 17: a node whose schema changed since (ReduceMean's axes
    input) is left to its converter, the others are checked against their schemas."""
    def make(relu_inputs):
        return model([helper.make_node("Relu", relu_inputs, ["r"]),
                      helper.make_node("ReduceMean", ["r", "axes"], ["y"], keepdims=0)],
                     [("x", [2, 3])], [("y", [2])], {"axes": np.int64([1])}, opset=opset, ir_version=ir_version)
    parse.parse(options(parse, save(make(["x"]), tmp_path / "m.onnx"), tmp_path / "jr"))
    assert type_keys(load(tmp_path / "jr", "net")) == ["InputNode", "ReLUNode", "MeanNode", "OutputNode"]
    with pytest.raises(gorn.Error, match="is not a valid ONNX model"):
        parse.parse(options(parse, save(make(["x", "x"]), tmp_path / "bad.onnx"), tmp_path / "jr2"))


def test_a_long_chain_of_products_is_read_without_deep_searches(tmp_path):
    """The search for exporter spellings of activations looks at a few factors of a product
    only: a chain of 100,000 Mul nodes (each read once) neither exhausts the stack nor takes
    a search per node through the whole chain."""
    n = 100_000
    nodes = [helper.make_node("Mul", ["x" if k == 0 else f"v{k}", "w"], [f"v{k + 1}"]) for k in range(n)]
    m = model(nodes, [("x", [2])], [(f"v{n}", [2])], {"w": np.float32([1.0, 1.0])})
    parse.parse(options(parse, save(m, tmp_path / "m.onnx"), tmp_path / "jr", tmp_path / "log"))
    assert (tmp_path / "log" / "net_parse.log").read_text().count("(Mul) -> norvik::gorn::MultiplyNode") == n
