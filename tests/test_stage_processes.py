"""The main job split across processes: each step loads what the step before wrote, in a
fresh interpreter, and everything it computes and writes is what the same steps compute
and write in one process. A fresh process hands out value ids from 0, which the loaded
networks already hold: every step that makes new values (adapt's folded blocks, a Python
edit and a pattern rewrite, the quantizer's casts and blocks, scriba and selo_scriba)
makes them in a loaded network."""

import io
import json
import pathlib
import re
import subprocess
import sys

import numpy as np
import onnx
import pytest

from onnx_models import options, small_cnn

NAME = "cnn"
X_SHAPE = (1, 3, 8, 8)
# The quantizer leaves the input FP32 (quantized on entry by a Cast), or stores it 8-bit.
QUANTIZE = {"fp32 input": "true", "8-bit input": "false"}


def load(folder):
    from norvik import gorn
    net = gorn.Network.CreateFromJsonFile(str(folder / f"{NAME}.json"))
    net.autoLoadParams(str(folder / f"{NAME}.raw"))
    return net


def dump(net, folder):
    folder.mkdir(parents=True, exist_ok=True)
    net.dumpJsonAndParams(str(folder / f"{NAME}.json"), str(folder / f"{NAME}.raw"))


def scriba_params(work, jr):
    from norvik import scriba
    return scriba.NetParams(str(work / "adapted" / f"{NAME}.json"), str(work / "adapted" / f"{NAME}.raw"), str(jr),
                            str(work / "logs"), 4096, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1)


# ---- the steps: each takes the network of the step before, or loads it when given None --


def parse_step(work, _):
    from norvik import parse
    onnx.save(small_cnn(NAME), str(work / f"{NAME}.onnx"))
    parse.parse(options(parse, work / f"{NAME}.onnx", work / "jr", work / "logs", name=NAME))
    samples = work / "samples"
    samples.mkdir()
    rng = np.random.default_rng(5)
    for i in range(4):
        rng.uniform(-1, 1, X_SHAPE).astype(np.float32).tofile(samples / f"s{i}.bin")


def adapt_step(work, net):
    from norvik import adapt
    net = net if net is not None else load(work / "jr")
    o = adapt.AdapterOptions()
    o.log_path = str(work / "logs")
    adapt.excutePass(net, [], o, 0, 0)
    dump(net, work / "adapted")
    return net


def edit_step(work, net):
    """A second ReLU after the ReLU and after the pooling (which changes nothing), then each
    pair of ReLUs rewritten into one new ReLU."""
    from norvik import gorn
    net = net if net is not None else load(work / "adapted")
    for kind in ("ReLUNode", "MaxPool2dNode"):
        op = next(op for op in net.ops if op.typeKey() == "norvik::gorn::" + kind)
        users = net.getUsesInfo(op[0])
        relu = gorn.Relu(op[0])
        net.insertOp(net.getOpIndexById(op.op_id) + 1, relu)
        net.connect(relu[0], users)
    inner = gorn.IsOp(gorn.Relu, gorn.Wildcard())
    pair = gorn.IsOp(gorn.Relu, inner[0])

    def fuse(network, match):
        network.replaceGroup(match, gorn.Relu(match[inner].inputs[0]))
        network.rewriter().Continue()

    net.rewrite(pair, fuse)
    dump(net, work / "edited")
    return net


def quantize_step(work, net):
    from norvik import gorn, quantizer
    net = net if net is not None else load(work / "edited")
    out = {}
    for case, no_transinput in QUANTIZE.items():
        o = quantizer.QuantizerOptions(
            forward_mode=quantizer.ftmp, forward_dir=str(work / "samples"), forward_list="", target=quantizer.selo,
            log_path=str(work / "logs" / case), jr_path=str(work / "logs" / case / "jr"),
            saturation=quantizer.kld, per=quantizer.channel, qdtype=gorn.IntegerType.SInt(8),
            no_transinput=no_transinput, no_imgmake="true", n=4)
        out[case] = quantizer.run(net, o)
        dump(out[case], work / "quantized" / case)
    return out


def run_step(work, nets):
    """Each quantized network on Cpurun and on the simulated KM510."""
    from norvik import cpurun, gorn, km510backend, pask
    x = np.random.default_rng(9).uniform(-1, 1, X_SHAPE).astype(np.float32)
    outputs = work / "outputs"
    outputs.mkdir()
    for case in QUANTIZE:
        net = nets[case] if nets is not None else load(work / "quantized" / case)
        t = net.inputs()[0].tensorType()
        given = x
        if not t.element_dtype.isFP32():
            scale = gorn.QuantizedType(t.element_dtype).scale.origin_scale[0]
            given = np.clip(np.rint(x / scale), -128, 127).astype(np.int8)
        for backend, url in ((cpurun.Cpurun, None), (km510backend.KM510Backend, "km510://sim0")):
            device = pask.Device.Open(url) if url else pask.HostDevice.Default()
            try:
                session = pask.Session.Create([backend], net, [device])
                (y,) = session.forward([pask.Tensor(np.ascontiguousarray(given), t)])
                np.save(outputs / f"{case} on {backend.__name__}.npy", np.array(y, copy=True))
                del session
            finally:
                if url:
                    pask.Device.Close(device)


def scriba_step(work, _):
    from norvik import scriba
    scriba.scriba(scriba_params(work, work / "gen"))


def selo_scriba_step(work, _):
    from norvik import scriba, selo_scriba  # scriba registers the options class
    net = load(work / "adapted")
    selo_scriba.MakeNetworkScriba(net, scriba_params(work, work / "selo"))
    dump(net, work / "selo")


STEPS = [parse_step, adapt_step, edit_step, quantize_step, run_step, scriba_step, selo_scriba_step]


def run_steps(work, names):
    """The named steps in this process, each handed the network of the one before."""
    net = None
    for step in STEPS:
        if step.__name__ in names:
            net = step(work, net)


def with_ranked_ids(json_path):
    """A saved network and its parameters, loaded and saved again with each value id
    replaced by its rank: the ids a step hands out come from a count kept per process, which
    stands further on in a process that ran earlier steps."""
    from norvik import gorn
    net = gorn.Network.CreateFromJsonFile(str(json_path))
    net.autoLoadParams(str(json_path.with_suffix(".raw")))
    values = {}
    for op in net.ops:
        for v in list(op.inputs) + list(op.outputs) + list(op.paramsAttrs(True)):
            assert values.setdefault(v.v_id, v).same_as(v), f"{json_path}: two values have the id {v.v_id}"
    for rank, v_id in enumerate(sorted(values)):  # in rising order no id is taken twice on the way
        values[v_id].setId(rank)
    saved, params = io.BytesIO(), io.BytesIO()
    net.dumpJson(saved)
    net.dumpParams(params)
    return saved.getvalue() + params.getvalue()


def log_lines(path, work):
    """A log without its times and with the work directory named WORK."""
    text = path.read_text().replace(str(work), "WORK")
    text = re.sub(r"^\d{4}-\d\d-\d\d [\d:.]+ ", "", text, flags=re.M)
    return re.sub(r"\d+\.\d+ s\b", "N s", text).splitlines()


def written(work):
    """What the steps wrote, by path under work: networks as with_ranked_ids gives them,
    logs as log_lines does, other files as bytes."""
    out = {}
    for path in sorted(p for p in work.rglob("*") if p.is_file()):
        name = str(path.relative_to(work))
        if path.suffix == ".json":
            out[name] = with_ranked_ids(path)
        elif path.suffix == ".log":
            out[name] = log_lines(path, work)
        elif path.suffix != ".raw":  # read with its network
            out[name] = path.read_bytes()
    return out


# ---- the runs ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The files of the whole job run in one process, and of each step run in its own."""
    whole, split = tmp_path_factory.mktemp("whole"), tmp_path_factory.mktemp("split")
    for work, groups in ((whole, [[s.__name__ for s in STEPS]]), (split, [[s.__name__] for s in STEPS])):
        for names in groups:
            done = subprocess.run([sys.executable, __file__, str(work), json.dumps(names)], capture_output=True,
                                  text=True, timeout=300)
            assert done.returncode == 0, f"{names}: {done.stderr[-3000:]}"
    return written(whole), written(split)


def test_the_steps_write_the_same_files(runs):
    whole, split = runs
    assert sorted(whole) == sorted(split)
    assert [p for p in whole if whole[p] != split[p]] == []


@pytest.mark.parametrize("case", list(QUANTIZE))
def test_the_devices_agree_bit_for_bit(runs, case):
    """The KM510 and Cpurun compute the quantized network alike, in either run."""
    whole, _ = runs
    host, km510 = (np.load(io.BytesIO(whole[f"outputs/{case} on {b}.npy"])) for b in ("Cpurun", "KM510Backend"))
    assert np.array_equal(host, km510) and np.isfinite(host).all()


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    run_steps(pathlib.Path(sys.argv[1]), json.loads(sys.argv[2]))
