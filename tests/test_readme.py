"""The README's Python blocks run as shown: the guide to the main job, twice in one
directory, then every other block, each in a fresh interpreter in that directory (as a user
runs one script after another)."""

import gc
import pathlib
import re

import numpy as np
import pytest

from norvik import pask

from helpers import run_python

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
# The step that runs the quantized network; the steps before it prepare the network.
RUN_STEP = "# run the quantized network as returned"


def python_blocks():
    """Every Python block of the README, in order, with the line it starts on."""
    text = README.read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1)) for m in re.finditer(r"```python\n(.*?)```", text, re.S)]


def guide_code():
    """The first Python block, split before the run step."""
    prepare, run = python_blocks()[0][1].split(RUN_STEP)
    return prepare, RUN_STEP + run


# What each block after the guide prints, by a text of its first lines.
PRINTS = {
    "selobackend": "Selo and Cpurun agree bit for bit: True",
    "RefBackendNode": "[[0.",
    "km510backend": "device memory as planned: True",
}


@pytest.fixture(scope="module")
def guide_dir(tmp_path_factory):
    """A directory where the guide ran twice in this process; the second run goes over
    the first one's files."""
    pytest.importorskip("onnxruntime")
    return tmp_path_factory.mktemp("guide")


def test_guide_runs_as_shown_and_again(guide_dir, monkeypatch, capsys):
    monkeypatch.chdir(guide_dir)
    prepare, run = guide_code()
    for _ in range(2):
        ns = {"__name__": "readme_guide"}
        try:
            exec(compile(prepare, "README.md (prepare)", "exec"), ns)
            log = (guide_dir / "logs/shufflenet/shufflenet_quantize.log").read_text()
            assert "calibration pass 1 of 1 (ranges): batch 8 of 8, 8 of 8 samples" in log
            assert {"jr/shufflenet.json", "jr/shufflenet.raw", "logs/shufflenet_parse.log",
                    "logs/shufflenet_adapt.log"} <= {p.relative_to(guide_dir).as_posix() for p in guide_dir.rglob("*")}
            exec(compile(run, "README.md (run)", "exec"), ns)
            out = capsys.readouterr().out
            assert "KM510 and Cpurun agree bit for bit: True" in out
            # The 8-bit network picks the class onnxruntime's float model picks.
            assert ns["on_host"].argmax() == ns["want"].argmax()
        finally:
            ns.clear()
            pask.Device.Close(pask.Device.Open("km510://sim0"))
            gc.collect()


@pytest.mark.parametrize("line, code", python_blocks()[1:], ids=[f"line {line}" for line, _ in python_blocks()[1:]])
def test_every_other_block_runs_in_a_fresh_process(guide_dir, line, code):
    if not (guide_dir / "jr/shufflenet_q.json").exists():
        pytest.skip("the guide did not run")
    out = run_python(code, cwd=guide_dir, timeout=300)
    expected = [text for key, text in PRINTS.items() if key in code]
    assert all(text in out for text in expected), out
