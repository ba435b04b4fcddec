"""What the toolchain writes for a fixed network stays byte for byte the same: the parsed and
adapted network files, scriba's files, the KM510 plan and the instructions it deploys, the
result of a run there, and a network edited by removals and a pattern rewrite. The digests
were taken from a build known to be right; a change to any of them is a change of output.
They are computed in a fresh process: parameter blocks take ids from a count kept per
process."""

import hashlib
import io
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from norvik import adapt, gorn, km510backend as km, parse, pask, scriba

EXPECTED = {
    "parsed": "1fedff7dc5263c78",
    "adapted": "93e98956f757abaf",
    "scriba": "36332a669874cb19",
    "km510 plan": "32fd19658394332f",
    "km510 instructions": "3ea8f290b37e8350",
    "km510 output": "78216732c54dbe2f",
    "edited": "282180d65d35b228",
}


def digest(*chunks):
    h = hashlib.sha256()
    for c in chunks:
        h.update(c if isinstance(c, bytes) else str(c).encode())
    return h.hexdigest()[:16]


def model(path):
    """Conv+Relu, then two residual blocks with batch normalisations, on 1x4x4x4."""
    rng = np.random.default_rng(3)
    inits, nodes = [], []

    def arr(name, *shape, low=-0.3, high=0.3):
        inits.append(numpy_helper.from_array(rng.uniform(low, high, shape).astype(np.float32), name))
        return name

    nodes.append(helper.make_node("Conv", ["x", arr("w0", 4, 4, 3, 3), arr("b0", 4)], ["c0"], pads=[1, 1, 1, 1]))
    nodes.append(helper.make_node("Relu", ["c0"], ["y0"]))
    x = "y0"
    for i in range(2):
        a = f"{i}"
        nodes += [
            helper.make_node("Conv", [x, arr("wa" + a, 4, 4, 3, 3)], ["ca" + a], pads=[1, 1, 1, 1]),
            helper.make_node("BatchNormalization", ["ca" + a, arr("g" + a, 4, low=.5, high=1.5), arr("be" + a, 4),
                                                    arr("m" + a, 4), arr("v" + a, 4, low=.5, high=1.5)], ["na" + a]),
            helper.make_node("Relu", ["na" + a], ["ra" + a]),
            helper.make_node("Conv", ["ra" + a, arr("wb" + a, 4, 4, 3, 3), arr("bb" + a, 4)], ["cb" + a],
                             pads=[1, 1, 1, 1]),
            helper.make_node("Add", ["cb" + a, x], ["s" + a]),
            helper.make_node("Relu", ["s" + a], ["y" + a + "r"]),
        ]
        x = "y" + a + "r"
    graph = helper.make_graph(nodes, "fixed", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 4, 4])],
                              [helper.make_tensor_value_info(x, TensorProto.FLOAT, [1, 4, 4, 4])], initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, str(path))


def files_digest(*paths):
    return digest(*(p.name.encode() + p.read_bytes() for p in sorted(paths)))


def compute(work):
    model(work / "fixed.onnx")
    jr, logs = work / "jr", work / "logs"
    parse.parse(parse.NetParams("fixed", "onnx", str(work / "fixed.onnx"), "", False, str(jr), str(logs), "", {}, {},
                                {}, {}, {}, {}, "", 0))
    out = {"parsed": files_digest(jr / "fixed.json", jr / "fixed.raw")}
    net = gorn.Network.CreateFromJsonFile(str(jr / "fixed.json"))
    net.autoLoadParams(str(jr / "fixed.raw"))
    options = adapt.AdapterOptions()
    options.log_path = str(logs)
    adapt.excutePass(net, [], options, 0, 0)
    adapted = work / "adapted"
    adapted.mkdir()
    net.dumpJsonAndParams(str(adapted / "fixed.json"), str(adapted / "fixed.raw"))
    out["adapted"] = files_digest(adapted / "fixed.json", adapted / "fixed.raw")
    scriba.scriba(scriba.NetParams(str(adapted / "fixed.json"), str(adapted / "fixed.raw"), str(work / "gen"),
                                   str(logs), 4096, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1))
    out["scriba"] = files_digest(*(work / "gen").iterdir())

    device = pask.Device.Open("km510://sim3")
    try:
        backend = pask.Backend.Create(km.KM510Backend, net, device)
        b = km.KM510Backend(backend)
        b.ocmOptimize(km.BEST_SCORE)
        backend.apply()
        assert b.precheck()
        # The plan as logged after deployment names every address, size and operator.
        log_dir = work / "cwd"
        log_dir.mkdir()
        here = os.getcwd()
        os.chdir(log_dir)
        try:
            b.log()
        finally:
            os.chdir(here)
        text = (log_dir / ".norvik" / "logs" / f"km510backend_{b.km510backend_id}.log").read_text()
        out["km510 plan"] = digest(text.split("\n", 1)[1])
        instr = b.phy_segment_map[km.INSTR].single_chunk.memChunk
        words = np.zeros(b.logic_segment_map[km.INSTR].byte_size, np.uint8)
        instr.read(words, 0, words.nbytes)
        out["km510 instructions"] = digest(words.tobytes())
        x = np.linspace(-1, 1, 64, dtype=np.float32).reshape(1, 4, 4, 4)
        (y,) = pask.Session.CreateWithBackends(net, [backend]).forward([pask.Tensor(x)])
        # To 5 decimals: the host's float kernels sum in an order that depends on the
        # processor's vector width, which moves the last bits.
        out["km510 output"] = digest(np.round(np.array(y, copy=True), 5).tobytes())
        del backend, b, instr
    finally:
        pask.Device.Close(device)

    # Removals, then a pattern rewrite that resumes after each match, then one more use read.
    chain = gorn.Network("edited", gorn.Framework.ONNX, "1")
    inp = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 8], gorn.Layout()))
    chain.addOp(inp)
    v = inp[0]
    for i in range(40):
        op = (gorn.Abs, gorn.Relu, gorn.Neg)[i % 3](v)
        chain.addOp(op)
        v = op[0]
    chain.addOp(gorn.Output(v))
    for op in list(chain.ops)[3:30:6]:
        chain.replaceOpKeepUses(op, gorn.Relu.Init())
    abs_p = gorn.IsOp(gorn.Abs, gorn.Wildcard())
    relu_p = gorn.IsOp(gorn.Relu, abs_p[0])

    def fuse(network, match):
        network.replaceGroup(match, gorn.Relu(match[abs_p].inputs[0]))
        network.rewriter().Continue()

    chain.rewrite(relu_p, fuse)
    order = [(op.op_id, [u.op_id for u, _ in chain.getUsesInfo(op[0])]) for op in chain.ops[:-1]]
    saved = io.BytesIO()
    chain.dumpJson(saved)
    out["edited"] = digest(saved.getvalue(), order)
    return out


@pytest.fixture(scope="module")
def outputs(tmp_path_factory):
    work = tmp_path_factory.mktemp("fixed")
    done = subprocess.run([sys.executable, __file__, str(work)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("what", list(EXPECTED))
def test_output_is_unchanged(outputs, what):
    assert outputs[what] == EXPECTED[what]


if __name__ == "__main__":
    print(json.dumps(compute(pathlib.Path(sys.argv[1]))))
