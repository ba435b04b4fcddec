"""Plug-in libraries loaded by Pass.Create, Operation.Create and DecodeWithDecoder: the
library used is the file named, its dependencies are found beside it, and a file replaced
at a path already loaded is refused. Each case runs in a fresh interpreter, where no
plug-in is loaded yet."""

import os
import pathlib
import shutil
import textwrap

import _norvik_probe
import pytest
from helpers import run_python

LIBS = pathlib.Path(_norvik_probe.__file__).parent
FAULTS = LIBS / "libnorvik_test_fsfaults.so"  # tests/probe/fs_faults.cpp

# Code that loads the plug-in at `path` (its pass registers itself as it loads). Pass.Create
# makes a pass registered from Python; the test plug-ins have no decoder entry, so that
# error tells that the decoder's library loaded.
LOADERS = {
    "Pass.Create": "gorn.Pass.Create('test.loader', path)",
    "Operation.Create": "gorn.Operation.Create('Abs', path)",
    "DecodeWithDecoder": "decode(path)",
}

PRELUDE = """
import os
from norvik import cpurun, gorn
from helpers import chain

gorn.NORVIK_REGISTER_PASS(lambda: gorn.NetworkPass(lambda net, ctx: net, gorn.String('test.loader')))

def decode(path):
    try:
        cpurun.DecodeWithDecoder(path, 'data.bin', [])
    except gorn.Error as e:
        if 'has no entry norvik_decode' not in str(e):
            raise

def registered(name):
    try:
        return gorn.Pass.Create(name)(chain(1)).name
    except gorn.Error:
        return None
"""


def run(loader, code, **paths):
    """Runs code with load(path) calling the loader, and returns its printed lines."""
    assigns = "".join(f"{name} = {str(value)!r}\n" for name, value in paths.items())
    load = f"def load(path):\n    {LOADERS[loader]}\n"
    return run_python(PRELUDE + assigns + load + textwrap.dedent(code)).splitlines()


@pytest.mark.parametrize("loader", LOADERS)
def test_a_dependency_beside_the_plugin_is_found_through_origin(tmp_path, loader):
    for name in ("libnorvik_test_pass_origin.so", "libnorvik_test_dep.so"):
        shutil.copy(LIBS / name, tmp_path / name)
    out = run(loader, "load(plugin)\nprint(registered('test.plugin.Origin'))",
              plugin=tmp_path / "libnorvik_test_pass_origin.so")
    assert out == ["renamed through a dependency"]


@pytest.mark.parametrize("loader", LOADERS)
def test_each_plugin_file_runs_its_own_initializers(loader):
    # The second file is opened when the first one's descriptor number is free again.
    code = """
    load(a)
    for fd in os.listdir('/proc/self/fd'):
        try:
            if os.readlink(f'/proc/self/fd/{fd}') == a:
                os.close(int(fd))
        except OSError:
            pass
    load(b)
    print(registered('test.plugin.A'), registered('test.plugin.B'))
    """
    out = run(loader, code, a=LIBS / "libnorvik_test_pass_a.so", b=LIBS / "libnorvik_test_pass_b.so")
    assert out == ["renamed by plugin renamed by plugin"]


@pytest.mark.parametrize("loader", LOADERS)
def test_a_file_replaced_after_it_was_loaded_is_refused(tmp_path, loader):
    # The loader keeps a loaded library under its path for the life of the process, and
    # what it registered points into it: the new file there can neither take its place
    # nor be loaded beside it under the same name.
    shutil.copy(LIBS / "libnorvik_test_pass_a.so", tmp_path / "plugin.so")
    shutil.copy(LIBS / "libnorvik_test_pass_b.so", tmp_path / "new.so")
    code = """
    load(plugin)
    load(plugin)
    os.replace(new, plugin)
    try:
        load(plugin)
        print('loaded')
    except gorn.Error as e:
        print('refused:', e)
    print(registered('test.plugin.A'), registered('test.plugin.B'))
    """
    out = run(loader, code, plugin=tmp_path / "plugin.so", new=tmp_path / "new.so")
    assert out[0].startswith("refused:") and f"'{tmp_path / 'plugin.so'}'" in out[0], out
    assert "was replaced after a library was loaded from it" in out[0]
    assert out[1:] == ["renamed by plugin None"]


@pytest.mark.parametrize("loader", LOADERS)
@pytest.mark.parametrize("before", ["", "load(plugin)"], ids=["new", "loaded before"])
def test_without_proc_a_plugin_is_refused_before_it_runs(monkeypatch, loader, before):
    # Without /proc the loaded file cannot be checked to be the file named: a new plug-in is
    # refused before its initializers run, and one loaded before is refused too (its file
    # may have been replaced since) but stays as it was.
    monkeypatch.setenv("LD_PRELOAD", " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(FAULTS)])))
    code = f"""
    {before}
    os.environ['NORVIK_FAULT_NO_PROC'] = '1'
    try:
        load(plugin)
        print('loaded')
    except gorn.Error as e:
        print('refused:', e)
    print(registered('test.plugin.A'))
    """
    out = run(loader, code, plugin=LIBS / "libnorvik_test_pass_a.so")
    assert out[0].startswith("refused:") and f"'{LIBS / 'libnorvik_test_pass_a.so'}'" in out[0], out
    assert out[0].endswith(": cannot tell which file was loaded: No such file or directory"), out
    assert out[1:] == ["renamed by plugin" if before else "None"]
