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
# The classes of a module are shared out among this many walker processes running at once.
SHARDS = max(1, min(4, os.cpu_count() or 1))
# Seconds a walker may take; the sanitizer build runs many times slower.
TIMEOUT = 900 * (8 if os.environ.get("NORVIK_SANITIZE") == "1" else 1)


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_raise_python_exceptions(module, tmp_path):
    walkers = []
    for shard in range(SHARDS):
        work = tmp_path / str(shard)
        work.mkdir()
        with open(work / "stderr", "wb") as stderr:
            walker = subprocess.Popen(
                [sys.executable, "-X", "faulthandler", str(HERE / "robustness_walker.py"),
                 f"norvik.{module}", str(work / "trace"), f"{shard}/{SHARDS}"],
                cwd=work, stdout=subprocess.DEVNULL, stderr=stderr,
            )
        walkers.append((work, walker))
    try:
        for work, walker in walkers:
            walker.wait(timeout=TIMEOUT)
            trace = work / "trace"
            last = trace.read_bytes().split(b"\0", 1)[0].decode("utf-8", "replace") if trace.exists() else ""
            stderr = (work / "stderr").read_text("utf-8", "replace")
            assert walker.returncode == 0, f"crashed (rc {walker.returncode}) in: {last}\n{stderr[-3000:]}"
    finally:
        for _, walker in walkers:
            walker.kill()
            walker.wait()


def test_walk_reaches_inherited_members():
    import robustness_walker  # tests/ is on the path (conftest.py)

    from norvik import gorn

    names = {cls: {name for name, _ in robustness_walker.inherited_members(cls)}
             for cls in (gorn.Value, gorn.Params, gorn.ReLU)}
    assert {"setDType", "storageBytes", "same_as", "typeKey"} <= names[gorn.Value]  # from Data and ObjectRef
    assert {"tensorType", "setDType", "use_count"} <= names[gorn.Params]  # from Value, Data and ObjectRef
    assert {"addInput", "attrs", "setAttr", "defined"} <= names[gorn.ReLU]  # from Operation and ObjectRef
    assert not names[gorn.ReLU] & set(vars(gorn.ReLU))  # own members are walked as such
    assert "Init" not in names[gorn.Params] and "type_key" not in names[gorn.ReLU]  # static: receiver-free
