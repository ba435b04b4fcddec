"""The README's guide to the main job runs as shown."""

import gc
import pathlib
import re

import numpy as np
import pytest

from norvik import pask

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
# The step that runs the quantized network; the steps before it prepare the network.
RUN_STEP = "# run the quantized network as returned"


def guide_code():
    """The first Python block of the README's first section, split before the run step."""
    text = README.read_text()
    section = text.split("\n## ")[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    prepare, run = code.split(RUN_STEP)
    return prepare, RUN_STEP + run


def test_guide_runs_as_shown(tmp_path, monkeypatch, capsys):
    pytest.importorskip("onnxruntime")
    monkeypatch.chdir(tmp_path)
    prepare, run = guide_code()
    ns = {"__name__": "readme_guide"}
    try:
        exec(compile(prepare, "README.md (prepare)", "exec"), ns)
        log = (tmp_path / "logs/shufflenet/shufflenet_quantize.log").read_text()
        assert "calibration pass 1 of 1 (ranges): batch 8 of 8, 8 of 8 samples" in log
        assert {"jr/shufflenet.json", "jr/shufflenet.raw", "logs/shufflenet_parse.log",
                "logs/shufflenet_adapt.log"} <= {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")}
        exec(compile(run, "README.md (run)", "exec"), ns)
        out = capsys.readouterr().out
        assert "KM510 and Cpurun agree bit for bit: True" in out
        # The 8-bit network picks the class onnxruntime's float model picks.
        assert ns["on_host"].argmax() == ns["want"].argmax()
    finally:
        ns.clear()
        pask.Device.Close(pask.Device.Open("km510://sim0"))
        gc.collect()
