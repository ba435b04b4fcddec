"""The toolchain example runs to its end with the results it prints."""

import pathlib
import runpy
import types

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def load(name):
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / f"{name}.py"), run_name=f"example_{name}"))


def test_toolchain_example(tmp_path, capsys):
    pytest.importorskip("onnxruntime")
    toolchain = load("toolchain")
    results = toolchain.main(tmp_path)
    name = toolchain.NAME
    assert results["FP32 on Cpurun"] < 1e-5
    # 8-bit fixed point moves the probabilities a little; the device and the host agree bit
    # for bit.
    assert 0 < results["8-bit on Cpurun"] < 0.05 and results["km510_vs_cpurun"] == 0
    assert len(set(results["classes"])) == 1
    km510 = results["km510"]
    assert km510["hardware operators"] > 0 and km510["layers run"] == km510["hardware operators"]
    assert km510["modelled ms"] > 0
    written = {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*") if p.is_file()}
    assert {f"jr/{name}.json", f"jr/{name}.raw", f"logs/{name}_parse.log", f"logs/{name}_adapt.log",
            f"gen/{name}_gen.json", f"gen/{name}_gen.raw", f"logs/{name}/{name}_quantize.log"} <= written
    out = capsys.readouterr().out
    assert "adapted: Input Conv2d ReLU MaxPool2d Conv2d ReLU" in out and "BatchNorm2d" in out.split("adapted:")[0]
