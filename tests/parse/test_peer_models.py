"""The models of the onnx package's backend test data (pytorch-converted, pytorch-operator,
light) as a peer suite: each model older than opset 13 is brought there by the onnx
package's version converter, run on onnxruntime, parsed, run on Cpurun and compared with
the outputs shipped with it; the older files are also parsed as they are, through the
parser's own conversion. Skipped, saying why: a model with an operator gorn has no class
for, one the onnx package's converter cannot convert (or converts into a model onnxruntime
cannot run) and, run as it is, one of an opset older than the parser reads. The light
models are marked slow."""

import re
import sys
from pathlib import Path

import numpy as np
import onnx
import onnx.backend.test
import pytest
from onnx import numpy_helper, version_converter

from norvik import cpurun, gorn, parse, pask
from onnx_models import load, options
from onnx_peer import forward_twice, light_inputs, run_onnx

DATA = Path(onnx.backend.test.__file__).parent / "data"
TARGET_OPSET = 13

# ONNX operators that gorn has no operator class for, and what the model would need.
NO_CLASS = {
    "Exp": "an exponential",
    "Gather": "a gather of computed indices",
    "LRN": "local response normalisation",
    "Pow": "a power of two tensors",
}

# The onnx package's own tolerances for these models: (rtol, atol).
TOLERANCE = {"operator": (1e-3, 1e-7), "light": (1e-3, 1e-7), "light_densenet121": (2e-3, 1e-7)}


def opset(model):
    return next(i.version for i in model.opset_import if i.domain in ("", "ai.onnx"))


class Case:
    """One model of the data: its file, and its data sets as (inputs, outputs) lists."""

    def __init__(self, suite, path):
        self.suite, self.path = suite, path
        self.light = suite == "light"
        self.name = path.stem if self.light else path.parent.name
        self.id = f"{suite}/{self.name}"
        self.opset = opset(self.model())

    def model(self):
        return onnx.load(str(self.path))

    def data_sets(self, model):
        if self.light:
            return [self._light_data(model)]
        return [([read_tensor(p) for p in numbered(d, "input")], [read_tensor(p) for p in numbered(d, "output")])
                for d in sorted(self.path.parent.glob("test_data_set_*"))]

    def _light_data(self, model):
        """The light models ship their outputs only; their inputs are onnx_peer.light_inputs."""
        inputs = [a for _, a in light_inputs(model)]
        outputs = [read_tensor(self.path.with_name(f"{self.name}_output_{i}.pb"))
                   for i in range(len(model.graph.output))]
        return inputs, outputs

    def tolerance(self):
        return TOLERANCE.get(self.name, TOLERANCE["light" if self.light else "operator"])


def numbered(folder, kind):
    return sorted(folder.glob(f"{kind}_*.pb"), key=lambda p: int(p.stem.split("_")[1]))


def read_tensor(path):
    t = onnx.TensorProto()
    t.ParseFromString(path.read_bytes())
    return numpy_helper.to_array(t)


def cases():
    found = [Case(s, p) for s in ("pytorch-converted", "pytorch-operator")
             for p in sorted((DATA / s).glob("*/model.onnx"))]
    found += [Case("light", p) for p in sorted((DATA / "light").glob("light_*.onnx"))]
    return [pytest.param(c, id=c.id, marks=[pytest.mark.slow] if c.light else []) for c in found]


CASES = cases()


def graph_inputs(model):
    inits = {t.name for t in model.graph.initializer}
    return [x.name for x in model.graph.input if x.name not in inits]


def parse_or_skip(path, jr):
    """Parses the model file. A refusal that names an operator gorn has no class for skips,
    as does one of an opset older than the parser reads."""
    try:
        parse.parse(options(parse, path, jr, name="peer"))
    except gorn.Error as err:
        found = re.search(r"\((\w+)\): the ONNX operator \1 is", str(err))
        if found and found.group(1) in NO_CLASS:
            pytest.skip(f"gorn has no {found.group(1)} operator ({NO_CLASS[found.group(1)]})")
        found = re.search(r"uses ONNX opset \d+, older than the parser reads \(.*\)", str(err))
        if found:
            pytest.skip(f"the model {found.group(0)}")
        raise


def run_cpurun(jr, names, inputs):
    """The outputs of the parsed network on Cpurun, fed by input name."""
    net = load(jr, "peer")
    feeds = dict(zip(names, inputs))
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return forward_twice(session, [feeds[v.name] for v in net.inputs()])


def assert_outputs(got, want, tolerance):
    rtol, atol = tolerance
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert (g.dtype, g.shape) == (w.dtype, w.shape), f"output {i}"
        np.testing.assert_allclose(g, w, rtol=rtol, atol=atol, err_msg=f"output {i}")


def check(case, path, model, tmp_path):
    """Parses the file at `path` (whose model is `model`), runs it on Cpurun and compares
    each data set's outputs with the shipped ones."""
    parse_or_skip(path, tmp_path / "jr")
    names = graph_inputs(model)
    for inputs, outputs in case.data_sets(model):
        assert_outputs(run_cpurun(tmp_path / "jr", names, inputs), outputs, case.tolerance())


@pytest.mark.parametrize("case", CASES)
def test_converted_model_runs_to_the_shipped_outputs(tmp_path, case):
    model = case.model()
    converted = case.opset < TARGET_OPSET
    if converted:
        try:
            model = version_converter.convert_version(model, TARGET_OPSET)
        except Exception as err:  # the converter raises its own and builtin errors
            pytest.skip(f"the onnx package's converter cannot convert it: {err}")
    # The peer: onnxruntime computes the shipped outputs from the converted model. A model
    # the converter rewrote into one that onnxruntime cannot run was not converted either.
    names = graph_inputs(model)
    for inputs, outputs in case.data_sets(model):
        try:
            want = run_onnx(model, dict(zip(names, inputs)))
        except Exception as err:  # onnxruntime's errors derive from Exception only
            if not converted:
                raise
            pytest.skip(f"onnxruntime cannot run what the onnx package's converter made of it: {err}")
        assert_outputs(want, outputs, case.tolerance())
    path = tmp_path / "converted.onnx"
    onnx.save(model, str(path))
    check(case, path, model, tmp_path)


@pytest.mark.parametrize("case", [c for c in CASES if c.values[0].opset < TARGET_OPSET])
def test_older_model_runs_through_the_parsers_conversion(tmp_path, case):
    check(case, case.path, case.model(), tmp_path)


def test_operators_without_a_class_are_not_in_gorn():
    assert not [name for name in NO_CLASS if hasattr(gorn, name)]


@pytest.mark.slow
@pytest.mark.parametrize("name", ["squeezenet", "shufflenet", "inception_v2"])
def test_light_model_with_distinct_weights_runs_as_onnxruntime(tmp_path, name):
    """The shipped light models give every weight of a tensor one value, which hides a channel
    or pixel read from the wrong place (a memory format mixed up between two joined steps);
    with seeded random weights every channel differs."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    import light_models
    path = light_models.with_random_weights(name, tmp_path / "random.onnx")
    model = onnx.load(str(path))
    feeds = light_inputs(model)
    want = run_onnx(model, dict(feeds))
    parse_or_skip(path, tmp_path / "jr")
    got = run_cpurun(tmp_path / "jr", [n for n, _ in feeds], [a for _, a in feeds])
    assert_outputs(got, want, TOLERANCE["light"])
