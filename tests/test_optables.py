"""The README's operator tables are what scripts/optables.py makes from the registries."""

import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def optables():
    found = importlib.util.spec_from_file_location("optables", ROOT / "scripts" / "optables.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def registry(optables):
    return optables.Registry()


def test_readme_tables_are_current(optables, registry):
    texts, faults = optables.regions(registry)
    assert faults == []
    text = optables.README.read_text()
    assert optables.rewrite(text, texts) == text, "README.md is stale: run scripts/optables.py"


def test_registries_are_read(registry):
    assert {"Conv2d", "Input", "HardOp"} <= set(registry.operators)
    assert {"Conv2d", "HardOp"} <= set(registry.facts) <= set(registry.operators)
    assert "Conv2d" in registry.kernels and "HardOp" not in registry.kernels
    assert {"Conv", "Gemm"} <= registry.converters


def test_an_unlisted_or_unknown_operator_is_a_fault(optables, registry, monkeypatch):
    gorn = [(what, header, [n for n in ops if n != "Softsign"] + (["Nonesuch"] if header == "io.h" else []))
            for what, header, ops in optables.rows.GORN]
    monkeypatch.setattr(optables.rows, "GORN", gorn)
    onnx = [(ops, g, h) for ops, g, h in optables.rows.ONNX if "Gemm" not in ops]
    monkeypatch.setattr(optables.rows, "ONNX", onnx)
    _, faults = optables.regions(registry)
    assert faults == ["gorn table: Softsign is not listed", "gorn table: Nonesuch is listed but not registered",
                      "ONNX table: Gemm is not listed"]


def test_regions_are_replaced_between_their_markers(optables):
    text = "a\n<!-- optable x -->\nold\n<!-- /optable x -->\nb\n"
    assert optables.rewrite(text, {"x": ["1", "2"]}) == "a\n<!-- optable x -->\n1\n2\n<!-- /optable x -->\nb\n"
    with pytest.raises(KeyError):
        optables.rewrite(text, {"y": []})
