"""Every binding of every built module answers hostile arguments with a Python exception."""

import os
import pathlib
import subprocess
import sys

import pytest

import norvik

HERE = pathlib.Path(__file__).parent
PACKAGE = pathlib.Path(norvik.__file__).parent
MODULES = sorted(p.name.split(".")[0] for p in PACKAGE.glob("*.so") if not p.name.startswith("lib"))


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_raise_python_exceptions(module, tmp_path):
    trace = tmp_path / "trace"
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", str(HERE / "robustness_walker.py"), f"norvik.{module}", str(trace)],
        cwd=tmp_path,
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=900,
    )
    last = trace.read_bytes().split(b"\0", 1)[0].decode("utf-8", "replace") if trace.exists() else ""
    assert proc.returncode == 0, f"crashed (rc {proc.returncode}) in: {last}\n{proc.stderr[-3000:]}"
