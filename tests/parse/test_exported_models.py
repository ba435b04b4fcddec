"""Small models as PyTorch's exporters write them (tests/parse/data, made by
export_models.py there): the default exporter at opset 18 and 20 with the weights as
external data beside the model, and dynamo=False at opset 13 (14) and 17. Each is parsed,
run on Cpurun and compared with onnxruntime."""

import sys
from collections import Counter
from pathlib import Path

import numpy as np
import onnx
import pytest

from norvik import cpurun, parse, pask, quantizer
from onnx_models import load, options
from onnx_peer import run_onnx
from stage_nets import type_keys

sys.path.append(str(Path(__file__).parents[1] / "quantizer"))
from qtools import make_options  # noqa: E402

DATA = Path(__file__).parent / "data"
FILES = sorted(DATA.glob("*.onnx"))
# How many of these operators each model's network holds whatever the exporter wrote: the
# exporter spellings of SiLU, hard-swish and GELU become one operator each, attention's
# Gather of q, k and v a Slice.
HOLDS = {"cnn": {"SiLUNode": 1, "HardswishNode": 1, "SigmoidNode": 0, "HardsigmoidNode": 0, "AvgPool2dNode": 2},
         "mlp": {"GELUNode": 2}, "transformer": {"SliceNode": 6}}


def test_every_form_of_every_model_is_here():
    forms = {p.stem.split("_", 1)[1] for p in FILES}
    assert {p.stem.split("_", 1)[0] for p in FILES} == {"cnn", "mlp", "transformer"}
    assert forms == {"dynamo18", "dynamo20", "script13", "script14", "script17"}
    for p in FILES:
        assert p.stat().st_size < 1 << 20
        model = onnx.load(str(p), load_external_data=False)
        external = any(t.data_location == onnx.TensorProto.EXTERNAL for t in model.graph.initializer)
        assert external == p.stem.endswith(("dynamo18", "dynamo20")), p.name


def parsed(path, tmp_path):
    """The model, its parsed network and fixed random inputs of its input's shape."""
    model = onnx.load(str(path))
    shape = [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(7)
    parse.parse(options(parse, path, tmp_path / "jr", name="net"))
    return model, load(tmp_path / "jr", "net"), [rng.uniform(-2, 2, shape).astype(np.float32) for _ in range(5)]


def run(net, x):
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return np.array(session.forward([pask.Tensor(x)])[0], copy=True)


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_exported_model_runs_as_onnxruntime(tmp_path, path):
    model, net, xs = parsed(path, tmp_path)
    holds = HOLDS[path.stem.split("_")[0]]
    count = Counter(type_keys(net))
    assert {k: count[k] for k in holds} == holds
    got = run(net, xs[0])
    want = run_onnx(model, {model.graph.input[0].name: xs[0]})[0]
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_exported_model_quantized_to_8_bits_stays_close(tmp_path, path):
    """Calibrated on four inputs, the 8-bit network's output keeps a cosine of at least
    0.995 with onnxruntime's float output on a fifth."""
    model, net, xs = parsed(path, tmp_path)
    (tmp_path / "data").mkdir()
    for i, x in enumerate(xs[:4]):
        x.tofile(tmp_path / "data" / f"s{i}.bin")
    q = quantizer.run(net, make_options(tmp_path / "logs", per=quantizer.channel, forward_dir=str(tmp_path / "data"),
                                        n=4))
    got = run(q, xs[4]).astype(np.float32).ravel()
    want = run_onnx(model, {model.graph.input[0].name: xs[4]})[0].ravel()
    assert float(got @ want / np.linalg.norm(got) / np.linalg.norm(want)) >= 0.995
