"""Files the stages and the persistence code read and write: links planted at output names,
special files given as inputs or sitting at output names, declared sizes that the bytes
present cannot back, NUL bytes in paths, and what writers that fail or are killed leave."""

import contextlib
import errno
import os
import pathlib
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from norvik import adapt, gorn, parse, quantizer, scriba
from onnx_models import options, small_cnn
from stage_nets import parsed_cnn

HERE = pathlib.Path(__file__).parent
if str(HERE / "quantizer") not in sys.path:
    sys.path.append(str(HERE / "quantizer"))
from qtools import conv_net, make_options  # noqa: E402
import _norvik_probe  # noqa: E402
VICTIM = b"someone else's file\n"


def scriba_params(json, raw, jr, log):
    return scriba.NetParams(str(json), str(raw), str(jr), str(log), 4096, "", "", 4, 4, 1, 3, 3, 1, -1, "", False, -1)


def staged_leftovers(folder):
    """Staged files (".<name>.<tag>.<n>.tmp"), earlier files kept aside (".kept") and commit
    records (".commit")."""
    return sorted(p.name for p in pathlib.Path(folder).rglob(".*") if p.name.endswith((".tmp", ".kept", ".commit")))


# Each writer: (what it writes, a function of tmp_path giving the call and its output paths).
def parse_run(tmp_path, **fields):
    model = tmp_path / "cnn.onnx"
    onnx.save(small_cnn(), str(model))
    jr, log = tmp_path / "jr", tmp_path / "log"
    return (lambda: parse.parse(options(parse, model, jr, log, **fields)),
            [jr / "cnn.json", jr / "cnn.raw", log / "cnn_parse.log"])


def parse_swap_run(tmp_path):
    run, _ = parse_run(tmp_path, swap_threshold=64)
    jr = tmp_path / "jr"
    return run, [jr / "cnn.json", jr / "cnn.raw" / "params.index", jr / "cnn.raw" / "param_0.bin"]


def scriba_run(tmp_path):
    _, json, raw = parsed_cnn(tmp_path)
    gen, log = tmp_path / "gen", tmp_path / "slog"
    return (lambda: scriba.scriba(scriba_params(json, raw, gen, log)),
            [gen / "cnn_gen.json", gen / "cnn_gen.raw", log / "cnn_scriba.log"])


def adapt_run(tmp_path):
    net, _, _ = parsed_cnn(tmp_path)
    o = adapt.AdapterOptions()
    o.log_path = str(tmp_path / "alog")
    return lambda: adapt.excutePass(net, [], o, 0, 0), [tmp_path / "alog" / "cnn_adapt.log"]


def network_run(method):
    def make(tmp_path):
        net, _, _ = parsed_cnn(tmp_path)
        path = tmp_path / "out" / "saved"
        path.parent.mkdir()
        return lambda: getattr(net, method)(str(path)), [path]
    return make


def json_and_params_run(tmp_path):
    net, _, _ = parsed_cnn(tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    return lambda: net.dumpJsonAndParams(str(out / "n.json"), str(out / "n.raw")), [out / "n.json", out / "n.raw"]


WRITERS = {
    "parse": parse_run,
    "parse swap directory": parse_swap_run,
    "scriba": scriba_run,
    "adapt": adapt_run,
    "dumpJsonToFile": network_run("dumpJsonToFile"),
    "dumpFlatToFile": network_run("dumpFlatToFile"),
    "dumpParamsToFile": network_run("dumpParamsToFile"),
    "dumpJsonAndParams": json_and_params_run,
}
CASES = [(name, k) for name, make in WRITERS.items() for k in range(3) if name in ("parse", "scriba") or k == 0]
CASES += [("parse swap directory", 1), ("parse swap directory", 2)]


@pytest.mark.parametrize("writer, index", sorted(set(CASES)))
@pytest.mark.parametrize("dangling", [False, True], ids=["link", "dangling link"])
def test_links_planted_at_output_names_are_refused(tmp_path, writer, index, dangling):
    run, outputs = WRITERS[writer](tmp_path)
    victim = tmp_path / "elsewhere" / "victim"
    victim.parent.mkdir()
    if not dangling:
        victim.write_bytes(VICTIM)
    target = outputs[index]
    target.parent.mkdir(parents=True, exist_ok=True)
    target.symlink_to(victim)
    with pytest.raises(gorn.Error, match="symbolic link"):
        run()
    assert victim.read_bytes() == VICTIM if not dangling else not victim.exists()
    assert target.is_symlink()
    # The stage wrote none of its files, and left nothing staged behind.
    for other in outputs:
        if other != target:
            assert not other.exists(), other
    assert staged_leftovers(tmp_path) == []


def test_a_linked_swap_directory_is_refused(tmp_path):
    run, outputs = parse_swap_run(tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    outputs[0].parent.mkdir()
    (tmp_path / "jr" / "cnn.raw").symlink_to(elsewhere)
    with pytest.raises(gorn.Error, match="symbolic link"):
        run()
    assert list(elsewhere.iterdir()) == [] and not outputs[0].exists()


def test_a_failed_stage_replaces_no_earlier_file(tmp_path):
    run, (json, raw, log) = parse_run(tmp_path)
    run()
    before = {p: p.read_bytes() for p in (json, raw, log)}
    log.unlink()
    log.symlink_to(tmp_path / "nowhere")
    with pytest.raises(gorn.Error, match="symbolic link"):
        run()
    assert json.read_bytes() == before[json] and raw.read_bytes() == before[raw]
    assert staged_leftovers(tmp_path) == []
    # Once the link is gone the stage writes everything again.
    log.unlink()
    run()
    assert not log.is_symlink() and gorn.Network.CreateFromJsonFile(str(json)).name == "cnn"


def test_outputs_over_earlier_files_are_replaced_whole(tmp_path):
    run, outputs = parse_run(tmp_path)
    for p in outputs:
        p.parent.mkdir(exist_ok=True)
        p.write_bytes(b"x" * 100_000)
    hard = tmp_path / "hard"
    os.link(outputs[0], hard)  # a second name of the earlier file keeps the earlier data
    run()
    assert hard.read_bytes() == b"x" * 100_000
    assert gorn.Network.CreateFromJsonFile(str(outputs[0])).name == "cnn"
    assert staged_leftovers(tmp_path) == []


@pytest.mark.parametrize("json, raw", [
    ("n.out", "n.out"),
    ("n.out", "./n.out"),
    ("sub/../n.out", "n.out"),
    ("link/n.out", "n.out"),  # link: a symbolic link to the directory itself
    ("a.out", "b.out"),  # two names of one existing file
], ids=["same text", "dot", "dot-dot", "linked directory", "hard link"])
def test_one_file_named_twice_in_a_stage_is_refused(tmp_path, monkeypatch, json, raw):
    net, _, _ = parsed_cnn(tmp_path)
    out = tmp_path / "out"
    (out / "sub").mkdir(parents=True)
    (out / "link").symlink_to(".")
    (out / "a.out").write_bytes(VICTIM)
    os.link(out / "a.out", out / "b.out")
    monkeypatch.chdir(out)
    with pytest.raises(gorn.Error, match=re.escape(f"Network::dumpJsonAndParams: cannot write '{json}': the same "
                                                   f"file is also written as '{raw}'")):
        net.dumpJsonAndParams(json, raw)
    assert not (out / "n.out").exists() and (out / "a.out").read_bytes() == VICTIM
    assert staged_leftovers(tmp_path) == []


# ---- special files ----------------------------------------------------------------------------

# What a child interpreter runs first: tests/ and tests/quantizer on its path.
CHILD_PRELUDE = f"import sys\nsys.path[:0] = [{str(HERE)!r}, {str(HERE / 'quantizer')!r}]\n"


def run_isolated(code, cwd, timeout=60):
    """Runs code in a fresh interpreter (tests/ on its path) in cwd, so that a call that
    blocks or runs out of memory fails the test instead of stopping the suite; returns
    what it printed."""
    try:
        proc = subprocess.run([sys.executable, "-X", "faulthandler", "-c", CHILD_PRELUDE + textwrap.dedent(code)],
                              cwd=cwd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"blocked for {timeout} s:\n{code}")
    assert proc.returncode == 0, f"rc {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout


def refused_code(call):
    """Code that makes the call and prints whether gorn.Error refused it."""
    body = textwrap.indent(call, "    ")
    return f"from norvik import gorn\ntry:\n{body}\n    print('accepted')\nexcept gorn.Error as e:\n    print('refused:', e)\n"


# Calls that read a file named "input" in the working directory (set up beforehand).
READERS = {
    "model": "from norvik import parse\nfrom onnx_models import options\n"
             "parse.parse(options(parse, 'input', 'jr'))",
    "network_exdata": "from norvik import parse\nfrom onnx_models import options\n"
                      "parse.parse(options(parse, 'ext.onnx', 'jr', network_exdata='input'))",
    "external data": "from norvik import parse\nfrom onnx_models import options\n"
                     "parse.parse(options(parse, 'ext.onnx', 'jr'))",
    "saved network": "gorn.Network.CreateFromJsonFile('input')",
    "flat network": "gorn.Network.CreateFromFlatFile('input')",
    "parameters": "from qtools import conv_net\nconv_net().loadParamsFromFile('input', True)",
    "snapshot": "from norvik import pask, cpurun\n"
                "pask.Session.CreateWithSnapshot('input', [cpurun.Cpurun], [pask.HostDevice.Default()])",
    "image": "from norvik import cpurun\ncpurun.Image2Tensor('input', 8, 8)",
    "feature map": "from norvik import cpurun\nfrom qtools import conv_net\n"
                   "cpurun.Ftmp2Tensor('input', conv_net().inputs()[0])",
    "pass plug-in": "gorn.Pass.Create('x', 'input')",
    "operator plug-in": "gorn.Operation.Create('x', 'input')",
    "calibration sample": "from norvik import quantizer\nfrom qtools import conv_net, make_options\n"
                          "open('list.txt', 'w').write('input\\n')\n"
                          "quantizer.run(conv_net(), make_options('logs', forward_dir='.', "
                          "forward_list='list.txt', n=1))",
}


def external_model(folder):
    """A model whose one initializer lives in the file "input" beside it."""
    w = onnx.numpy_helper.from_array(np.ones(4, np.float32), "w")
    w.data_location = TensorProto.EXTERNAL
    for key, value in (("location", "input"), ("offset", "0"), ("length", "16")):
        w.external_data.add(key=key, value=value)
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "ext",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])], initializer=[w])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    (folder / "ext.onnx").write_bytes(m.SerializeToString())


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "directory"])
@pytest.mark.parametrize("reader", list(READERS))
def test_special_files_given_as_inputs_are_refused(tmp_path, reader, kind):
    external_model(tmp_path)
    if kind == "fifo":
        os.mkfifo(tmp_path / "input")
    elif kind == "directory":
        (tmp_path / "input").mkdir()
    else:
        (tmp_path / "input").symlink_to("/dev/zero")
    out = run_isolated(refused_code(READERS[reader]), tmp_path)
    assert out.startswith("refused:"), out
    expected = "is a directory" if kind == "directory" else "is not a regular file"
    if reader == "external data" and kind == "/dev/zero":
        expected = "leaves the model's directory"  # the link is resolved before anything is opened
    assert expected in out


@pytest.mark.parametrize("index", range(3))
@pytest.mark.parametrize("writer", ["parse", "scriba"])
def test_fifos_at_output_names_are_refused(tmp_path, writer, index):
    setup = f"""
import os, pathlib
from test_files import WRITERS
run, outputs = WRITERS[{writer!r}](pathlib.Path.cwd())
outputs[{index}].parent.mkdir(parents=True, exist_ok=True)
os.mkfifo(outputs[{index}])
"""
    out = run_isolated(setup + refused_code("run()") +
                       f"print('also written:', [p.name for p in outputs if p.exists() and p != outputs[{index}]])",
                       tmp_path)
    assert out.startswith("refused:") and "not a regular file" in out, out
    assert "also written: []" in out

def test_a_link_at_a_snapshot_name_is_refused(tmp_path):
    from norvik import cpurun, pask
    _, json, raw = parsed_cnn(tmp_path)
    net = gorn.Network.CreateFromJsonFile(str(json))
    net.autoLoadParams(str(raw))
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    snap = tmp_path / "snap"
    snap.symlink_to(tmp_path / "victim")
    with pytest.raises(gorn.Error, match="symbolic link"):
        session.dumpSnapshot(str(snap))
    assert not (tmp_path / "victim").exists()


# ---- declared sizes -----------------------------------------------------------------------------

def tiny_model(dims, data_type=TensorProto.FLOAT, raw=b"\0" * 16, floats=None):
    """A model whose initializer declares `dims` but carries 16 bytes (or the values given)."""
    w = TensorProto(name="w", data_type=data_type, dims=dims)
    if floats is None:
        w.raw_data = raw
    else:
        w.float_data.extend(floats)
    graph = helper.make_graph([helper.make_node("Identity", ["w"], ["y"])], "g", [],
                              [helper.make_tensor_value_info("y", data_type, dims)], initializer=[w])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m.SerializeToString()


@pytest.mark.parametrize("dims, data", [
    ([2**30], "raw"), ([2**40], "raw"), ([2**30], "values"), ([2**40], "values"),
    ([2**62], "raw"), ([2**31, 2**31], "values"),
])
def test_declared_sizes_are_checked_before_allocating(tmp_path, dims, data):
    model = tiny_model(dims, floats=[1.0] * 4 if data == "values" else None)
    (tmp_path / "m.onnx").write_bytes(model)
    # In a child process, whose peak memory shows whether the block was allocated first.
    out = run_isolated(refused_code("from norvik import parse\nfrom onnx_models import options\n"
                                    "parse.parse(options(parse, 'm.onnx', 'jr'))") +
                       # VmHWM, not ru_maxrss: the latter keeps the peak of the process that
                       # started the child (the test runner's) across exec.
                       "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
                       "print('peak KiB', hwm.split()[1])\n",
                       tmp_path)
    assert out.startswith("refused: parse: tensor 'w'"), out
    assert "too large" in out or "where its shape needs" in out
    assert int(out.split("peak KiB")[1]) < 1 << 20
    assert not (tmp_path / "jr").exists() or list((tmp_path / "jr").iterdir()) == []


# ---- NUL bytes in paths ---------------------------------------------------------------------

@pytest.mark.parametrize("call", [quantizer.QuantizerLogger, quantizer.run], ids=["QuantizerLogger", "run"])
@pytest.mark.parametrize("field", ["log_path", "jr_path", "forward_dir"])
def test_nul_in_quantizer_paths_is_refused_before_anything_is_made(tmp_path, monkeypatch, field, call):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "fd").mkdir()
    paths = {"log_path": "lg", "jr_path": "qj", "forward_dir": "fd"}
    paths[field] += "\0../../elsewhere"
    with pytest.raises(gorn.Error, match=f"{field} holds a NUL byte"):
        call(conv_net(), make_options(paths.pop("log_path"), **paths))
    assert [p.name for p in tmp_path.iterdir()] == ["fd"]


@pytest.mark.parametrize("field", ["log_path", "jr_path"])
def test_nul_in_stage_paths_is_refused_before_anything_is_made(tmp_path, field):
    model = tmp_path / "cnn.onnx"
    onnx.save(small_cnn(), str(model))
    paths = {"log_path": str(tmp_path / "log"), "jr_path": str(tmp_path / "jr")}
    paths[field] += "\0x"
    with pytest.raises(gorn.Error, match=f"{field} holds a NUL byte"):
        parse.parse(options(parse, model, paths["jr_path"], paths["log_path"]))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cnn.onnx"]
    _, json, raw = parsed_cnn(tmp_path)
    with pytest.raises(gorn.Error, match=f"{field} holds a NUL byte"):
        scriba.scriba(scriba_params(json, raw, paths["jr_path"], paths["log_path"]))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cnn.onnx", "jr"]


def test_nul_in_adapt_log_path_is_refused(tmp_path):
    net, _, _ = parsed_cnn(tmp_path)
    o = adapt.AdapterOptions()
    o.log_path = str(tmp_path / "alog") + "\0x"
    with pytest.raises(gorn.Error, match="log_path holds a NUL byte"):
        adapt.excutePass(net, [], o, 0, 0)
    assert not (tmp_path / "alog").exists()


def nul_calls():
    from norvik import cpurun, pask
    net = conv_net()
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    return {
        "dumpJsonToFile": lambda p: net.dumpJsonToFile(p),
        "dumpParamsToFile": lambda p: net.dumpParamsToFile(p),
        "dumpSwapParamsToDir": lambda p: net.dumpSwapParamsToDir(p),
        "CreateFromJsonFile": lambda p: gorn.Network.CreateFromJsonFile(p),
        "Image2Tensor": lambda p: cpurun.Image2Tensor(p, 8, 8),
        "DecodeWithDecoder": lambda p: cpurun.DecodeWithDecoder("/bin/true", p, []),
        "setDumpOutputs": lambda p: session.setDumpOutputs(True, p, "SFB"),
        "dumpSnapshot": lambda p: session.dumpSnapshot(p),
    }


@pytest.mark.parametrize("call", ["dumpJsonToFile", "dumpParamsToFile", "dumpSwapParamsToDir", "CreateFromJsonFile",
                                  "Image2Tensor", "DecodeWithDecoder", "setDumpOutputs", "dumpSnapshot"])
def test_nul_in_file_paths_is_refused(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in").write_bytes(b"")
    with pytest.raises(gorn.Error, match="NUL byte"):
        nul_calls()[call]("in\0../../elsewhere")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in"]


# ---- failures part way: full disks, files that cannot be replaced, processes gone -------------

@contextlib.contextmanager
def tmpfs(folder, size):
    """A tmpfs of `size` mounted at folder (made), unmounted at the end."""
    folder.mkdir()
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)], capture_output=True,
                          text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.fixture
def small_disk(tmp_path):
    """A 16 MiB tmpfs at tmp_path/disk."""
    with tmpfs(tmp_path / "disk", "16m") as disk:
        yield disk


def fill(disk):
    """Writes a file until the disk is full."""
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError as err:
        assert err.errno == errno.ENOSPC
    finally:
        os.close(fd)


@pytest.fixture
def immutable():
    """Makes files immutable (chattr +i), and writable again at the end."""
    made = []

    def set_immutable(path):
        if not shutil.which("chattr"):
            pytest.skip("chattr(1) is missing")
        done = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot make a file immutable here: {done.stderr.strip()}")
        made.append(path)

    yield set_immutable
    for path in made:
        subprocess.run(["chattr", "-i", str(path)], check=True)


def outputs_state(outputs):
    return {p: (p.stat().st_ino, p.read_bytes()) for p in outputs}


@pytest.mark.parametrize("writer, index", [("parse", 0), ("parse", 1), ("parse", 2), ("scriba", 0), ("scriba", 2),
                                           ("parse swap directory", 0), ("parse swap directory", 2),
                                           ("dumpJsonAndParams", 0), ("dumpJsonAndParams", 1)])
def test_a_file_that_cannot_be_replaced_keeps_every_earlier_file(tmp_path, immutable, writer, index):
    run, outputs = WRITERS[writer](tmp_path)
    run()
    before = outputs_state(outputs)
    immutable(outputs[index])
    with pytest.raises(gorn.Error, match=f"cannot write '{outputs[index]}': Operation not permitted"):
        run()
    # The same files (not new ones with the same bytes), and nothing staged left.
    assert outputs_state(outputs) == before
    assert staged_leftovers(tmp_path) == []


def test_a_failed_swap_dump_keeps_the_parameters_in_memory(tmp_path, immutable):
    net, _, _ = parsed_cnn(tmp_path)
    net.dumpParamsToFile(str(tmp_path / "before.raw"))
    swap = tmp_path / "swap"
    net.dumpSwapParamsToDir(str(swap))
    immutable(swap / "param_3.bin")
    with pytest.raises(gorn.Error, match="param_3.bin': Operation not permitted"):
        net.dumpSwapParamsToDir(str(swap), True)
    net.dumpParamsToFile(str(tmp_path / "after.raw"))
    assert (tmp_path / "after.raw").read_bytes() == (tmp_path / "before.raw").read_bytes()


def session_run(dump):
    def make(tmp_path):
        from norvik import cpurun, pask
        net, _, _ = parsed_cnn(tmp_path)
        session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
        out = tmp_path / "out"
        if dump == "snapshot":
            return lambda: session.dumpSnapshot(str(out)), [out]
        session.setDumpOutputs(True, str(out), "SFB")
        x = pask.Tensor(np.zeros((1, 3, 8, 8), np.float32))
        return lambda: session.forward([x]), [out / "x"]
    return make


@pytest.mark.parametrize("writer", list(WRITERS) + ["dumpSnapshot", "output dumps"])
def test_a_full_disk_fails_with_the_reason_and_writes_nothing(small_disk, writer):
    make = {"dumpSnapshot": session_run("snapshot"), "output dumps": session_run("outputs")}.get(writer)
    run, outputs = (make or WRITERS[writer])(small_disk)
    fill(small_disk)
    with pytest.raises(gorn.Error, match="No space left on device"):
        run()
    assert [p for p in outputs if p.exists()] == []
    assert staged_leftovers(small_disk) == []
    if writer == "output dumps":
        assert list((small_disk / "out").iterdir()) == []


def test_a_quantizer_log_on_a_full_disk_fails_the_run(small_disk):
    (small_disk / "logs" / "small").mkdir(parents=True)
    (small_disk / "logs" / "jr").mkdir()
    fill(small_disk)
    with pytest.raises(gorn.Error, match=r"norvik.selo.QuantizePass: writing the log \".*small_quantize.log\" "
                                         "failed: No space left on device"):
        quantizer.run(conv_net(), make_options(small_disk / "logs"))


@pytest.mark.parametrize("stage", ["parse", "scriba"])
def test_a_refused_stage_makes_no_directories(tmp_path, monkeypatch, stage):
    _, json, raw = parsed_cnn(tmp_path)
    monkeypatch.chdir(tmp_path)
    log = pathlib.Path("logs") / f"cnn_{stage}.log"
    log.mkdir(parents=True)  # a directory where the log goes
    with pytest.raises(gorn.Error, match="is a directory"):
        if stage == "parse":
            parse.parse(options(parse, tmp_path / "cnn.onnx", "fresh/a/out", "logs"))
        else:
            scriba.scriba(scriba_params(json, raw, "fresh/a/out", "logs"))
    assert not pathlib.Path("fresh").exists()
    assert staged_leftovers(tmp_path) == []


def test_temporaries_of_writers_that_are_gone_are_removed(tmp_path):
    run, (json, raw, log) = parse_run(tmp_path)
    run()
    tag, other = writer_tag(), writer_tag()
    # name -> whether the next write of cnn.json and cnn.raw keeps it
    names = {
        f".cnn.raw.{tag}.0.tmp": False,
        f".cnn.json.{tag}.17.tmp": False,
        f".cnn.raw.{other}.0.tmp": False,
        f".other.raw.{tag}.0.tmp": True,  # another destination
        f".cnn.raw.{tag}.x.tmp": True,  # not a staged name
        f".cnn.raw.{tag[1:]}.0.tmp": True,
        f".cnn.raw.{tag.upper()}.0.tmp": True,
        f".cnn.raw.{os.getpid()}.0.tmp": True,  # a process id where the tag goes
        f".cnn.raw.{tag}.0.tmp.keep": True,
        f"cnn.raw.{tag}.0.tmp": True,
        f".cnn.raw.{tag}..tmp": True,
    }
    for name in names:
        (json.parent / name).write_bytes(b"x" * 1000)
    # A directory is read for leftovers once per process: the next write is a fresh one.
    assert finish(start_child(refused_code(
        f"from norvik import parse\nfrom onnx_models import options\n"
        f"parse.parse(options(parse, {str(tmp_path / 'cnn.onnx')!r}, {str(json.parent)!r}, {str(log.parent)!r}))"
    ))) == "accepted\n"
    assert {n for n in names if (json.parent / n).exists()} == {n for n, kept in names.items() if kept}


# ---- writers killed or stopped part way, and what a clean-up may remove ---------------------

FAULTS = pathlib.Path(_norvik_probe.__file__).parent / "libnorvik_test_fsfaults.so"


def start_child(code, faults=None, fsize=None, command=()):
    """Starts a fresh interpreter (tests/ on its path) that runs code. `faults`
    (tests/probe/fs_faults.cpp) preloads the fault library, `fsize` limits the size of the
    files it writes, `command` runs it under another."""
    prelude = CHILD_PRELUDE
    if fsize is not None:
        prelude += f"import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, ({fsize}, resource.RLIM_INFINITY))\n"
    env = dict(os.environ)
    if faults is not None:
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(FAULTS)]))
        env.update(faults)
    return subprocess.Popen([*command, sys.executable, "-c", prelude + code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def start_writer(dest, faults=None, fsize=None, command=()):
    """Starts a process that writes a small network's JSON file to dest and prints "accepted"
    or gorn.Error's message."""
    return start_child(refused_code(f"from qtools import conv_net\nconv_net().dumpJsonToFile({str(dest)!r})"), faults,
                       fsize, command)


def finish(proc, returncode=0):
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == returncode, f"rc {proc.returncode}\n{out}\n{err[-3000:]}"
    return out


def writer_tag():
    """A tag like the one a writer puts in the names of its files, drawn at random per process."""
    return secrets.token_hex(8)


@pytest.fixture
def lock_elsewhere():
    """Locks files (flock, shared) from another process, which lives until the end."""
    holders = []

    def lock(path):
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1], 'rb')\n"
                                   "fcntl.flock(f, fcntl.LOCK_SH)\nprint('locked', flush=True)\nsys.stdin.read()",
                                   str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holders.append(holder)
        assert holder.stdout.readline() == "locked\n"

    yield lock
    for holder in holders:
        holder.stdin.close()
        holder.wait()


def load_pair(json, raw):
    net = gorn.Network.CreateFromJsonFile(str(json))
    net.autoLoadParams(str(raw))
    return net


def pair_stage(tmp_path, name="n"):
    """dumpJsonAndParams of a network whose weights all hold `version`: (the code writing a
    version, the outputs, a check that they load)."""
    out = tmp_path / "out"
    out.mkdir()
    json, raw = out / f"{name}.json", out / f"{name}.raw"

    def code(version):
        return refused_code(f"import numpy as np\nfrom qtools import conv_net\n"
                            f"conv_net(weights=np.full((4, 3, 3, 3), {version}, np.float32))"
                            f".dumpJsonAndParams({str(json)!r}, {str(raw)!r})")
    return code, [json, raw], lambda: load_pair(json, raw)


def parse_stage(tmp_path):
    """parse of one of two models of the same name into jr/ and log/ (the version picks it)."""
    for version in (1, 2, 3):
        onnx.save(small_cnn(), str(tmp_path / f"m{version}.onnx"))
    jr, log = tmp_path / "jr", tmp_path / "log"

    def code(version):
        return refused_code(f"from norvik import parse\nfrom onnx_models import options\n"
                            f"parse.parse(options(parse, {str(tmp_path / f'm{version}.onnx')!r}, {str(jr)!r}, "
                            f"{str(log)!r}, name='cnn'))")
    return code, [jr / "cnn.json", jr / "cnn.raw", log / "cnn_parse.log"], lambda: load_pair(jr / "cnn.json",
                                                                                          jr / "cnn.raw")


def give_kept_files_away(folder):
    nobody = pwd.getpwnam("nobody")
    for name in staged_leftovers(folder):
        if name.endswith(".kept"):
            os.chown(folder / name, nobody.pw_uid, nobody.pw_gid)


# Stages of several files, each killed as it puts its last file in place (its outputs by index):
# (the stage, the output it dies at, the output that refuses a second name, what happens to the
# leftovers before the next write).
KILLED = {
    "pair": (pair_stage, 0, None, None),
    "parse into two directories": (parse_stage, 2, None, None),
    "200-byte names without links": (lambda tmp_path: pair_stage(tmp_path, "n" * 195), 0, 0, None),
    "kept files another user's": (pair_stage, 0, 0, give_kept_files_away),
}


@pytest.mark.parametrize("then", ["next write fails", "next write succeeds"])
@pytest.mark.parametrize("stage", list(KILLED))
def test_a_stage_killed_between_its_files_is_undone_by_the_next_write(tmp_path, stage, then):
    make, dies_at, no_link, meddle = KILLED[stage]
    if meddle is not None and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    code, outputs, load = make(tmp_path)
    assert finish(start_child(code(1))) == "accepted\n"
    earlier = {p: p.read_bytes() for p in outputs}
    faults = {"NORVIK_FAULT_SIGNAL_AT": str(outputs[dies_at])}
    if no_link is not None:
        # Where the file refuses a second name (another user's under protected_hardlinks, a
        # file system without links), the commit moves the earlier file aside.
        faults["NORVIK_FAULT_NO_LINK"] = str(outputs[no_link])
    finish(start_child(code(2), faults), -signal.SIGKILL)
    assert staged_leftovers(tmp_path) != []
    if meddle is not None:
        meddle(outputs[0].parent)
    if then == "next write fails":
        # The file-size limit fails it once the earlier set is back.
        out = finish(start_child(code(3), fsize=100))
        assert out.startswith("refused:") and "File too large" in out, out
        assert {p: p.read_bytes() for p in outputs} == earlier
    else:
        assert finish(start_child(code(3))) == "accepted\n"
        assert staged_leftovers(tmp_path) == []
    load()


def test_a_kept_file_without_a_record_is_not_put_back(tmp_path):
    # What a finished commit left aside, after which the user removed the file.
    dest = tmp_path / "n.json"
    (tmp_path / f".n.json.{writer_tag()}.0.kept").write_bytes(b"older\n")
    out = finish(start_writer(dest, fsize=100))
    assert out.startswith("refused:") and "File too large" in out, out
    assert not dest.exists() and staged_leftovers(tmp_path) == []


def test_an_inode_freed_and_used_again_passes_for_no_staged_file(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    json, raw = a / "n.json", b / "n.raw"
    raw.write_bytes(b"earlier\n")
    # Stopped as it stages n.raw (the first of the pair), its key taken.
    writer = start_child(refused_code(f"from qtools import conv_net\n"
                                      f"conv_net().dumpJsonAndParams({str(json)!r}, {str(raw)!r})"),
                         {"NORVIK_FAULT_SIGNAL_AT": str(b), "NORVIK_FAULT_SIGNAL": "STOP"})
    try:
        wait_stopped(writer.pid)
        # Another writer's commit frees n.raw's inode, and the file system gives it to a new
        # n.json where it can.
        freed = raw.stat().st_ino
        raw.unlink()
        for k in range(64):
            made = a / f"made{k}"
            made.write_bytes(b"x")
            if made.stat().st_ino == freed:
                break
        made.rename(json)
    finally:
        os.kill(writer.pid, signal.SIGCONT)
    assert finish(writer) == "accepted\n"
    load_pair(json, raw)


def test_descriptors_the_process_has_open_leave_staged_files_named(tmp_path):
    # 600 descriptors open under a limit of 1,024, and a swap directory of 450 blocks.
    code = f"""
import os, resource
import numpy as np
from norvik import gorn
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = [os.open(os.devnull, os.O_RDONLY) for _ in range(600)]
t = gorn.TensorType(gorn.FloatType.FP32(), [1, 1, 4, 4], gorn.Layout())
net = gorn.Network("many", gorn.Framework.ONNX, "1")
x = gorn.Input(t)
net.addOp(x)
x = x[0]
for k in range(225):
    conv = gorn.Conv2d(x, gorn.Params(np.full((1, 1, 3, 3), k, np.float32)), gorn.Params(np.ones(1, np.float32)), 1, 1, 1)
    net.addOp(conv)
    x = conv[0]
net.addOp(gorn.Output(x))
"""
    out = finish(start_child(code + refused_code(f"net.dumpSwapParamsToDir({str(tmp_path / 'swap')!r})")))
    assert out == "accepted\n"
    assert len(os.listdir(tmp_path / "swap")) == 451 and staged_leftovers(tmp_path) == []


def make_leftover(path, how, dest, lock):
    if how == "second name of the destination":
        os.link(dest, path)
        return
    path.write_bytes(b"x" * 1000)
    if how == "locked by a live process":
        lock(path)
    elif how == "with a second link":
        os.link(path, path.parent / "another name")


# (tail, how the file is made, whether the next write of n.json keeps it)
LEFTOVERS = [
    ("tmp", "own", False),
    ("tmp", "locked by a live process", True),
    ("tmp", "with a second link", True),
    ("kept", "own", False),  # an earlier file whose destination was replaced since
    ("kept", "second name of the destination", False),
    ("kept", "locked by a live process", True),
]


def test_a_clean_up_removes_no_file_that_is_locked_or_linked(tmp_path, lock_elsewhere):
    dest = tmp_path / "n.json"
    net = conv_net()
    net.dumpJsonToFile(str(dest))
    gone = writer_tag()  # of no live writer: only the locks tell
    files = {}
    for n, (tail, how, kept) in enumerate(LEFTOVERS):
        path = tmp_path / f".n.json.{gone}.{n}.{tail}"
        make_leftover(path, how, dest, lock_elsewhere)
        files[path.name] = kept
    assert finish(start_writer(dest)) == "accepted\n"
    assert {n for n in files if (tmp_path / n).exists()} == {n for n, kept in files.items() if kept}
    assert gorn.Network.CreateFromJsonFile(str(dest)).name == "small"


def test_a_clean_up_leaves_other_users_files(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    nobody = pwd.getpwnam("nobody")
    dest = shared / "n.json"
    net = conv_net()
    net.dumpJsonToFile(str(dest))
    gone = writer_tag()
    # A staged file, and an earlier file kept aside whose destination was written since.
    theirs = [shared / f".n.json.{gone}.7.tmp", shared / f".n.json.{gone}.8.kept"]
    for path in theirs:
        path.write_bytes(VICTIM)
        os.chown(path, nobody.pw_uid, nobody.pw_gid)
    assert finish(start_writer(dest)) == "accepted\n"
    assert [p.read_bytes() for p in theirs] == [VICTIM, VICTIM]


def stopped(pid):
    """Whether the process is stopped (False once it is gone)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def wait_stopped(pid, timeout=60):
    deadline = time.monotonic() + timeout
    while not stopped(pid):
        assert time.monotonic() < deadline, "the writer did not stop"
        time.sleep(0.01)


@pytest.mark.parametrize("faults", [{}, {"NORVIK_FAULT_NO_TMPFILE": "1"}],
                         ids=["unnamed temporary", "no unnamed temporaries"])
def test_a_writer_in_another_pid_namespace_leaves_a_live_writers_files(tmp_path, faults):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a pid namespace needs root and unshare(1)")
    tried = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, text=True)
    if tried.returncode != 0:
        pytest.skip(f"cannot make a pid namespace here: {tried.stderr.strip()}")
    dest = tmp_path / "n.json"
    dest.write_bytes(b"earlier\n")
    # Stopped as it puts its file in place: its staged file and the earlier one are named.
    stopped = start_writer(dest, {**faults, "NORVIK_FAULT_SIGNAL_AT": str(dest), "NORVIK_FAULT_SIGNAL": "STOP"})
    try:
        wait_stopped(stopped.pid)
        assert staged_leftovers(tmp_path) != []
        # A writer of the same file in a pid namespace of its own, where the stopped writer's
        # id names no process: it clears nothing of the stopped one's, and waits for its turn
        # until the stopped one goes on.
        other = start_writer(dest, command=["unshare", "--pid", "--fork"])
        with contextlib.suppress(subprocess.TimeoutExpired):
            other.wait(timeout=2)
    finally:
        os.kill(stopped.pid, signal.SIGCONT)
    assert finish(stopped) == "accepted\n"
    assert finish(other) == "accepted\n"
    assert staged_leftovers(tmp_path) == [] and gorn.Network.CreateFromJsonFile(str(dest)).name == "small"


@pytest.fixture(params=["this file system", "tmpfs"])
def output_folder(request, tmp_path):
    if request.param == "tmpfs":
        with tmpfs(tmp_path / "disk", "256m") as disk:
            yield disk
    else:
        yield tmp_path


def open_in(pid, folder):
    """Whether the process has a file in folder open."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(f"{folder}/"):
                return True
    return False


def test_a_writer_killed_while_writing_leaves_no_temporary(output_folder):
    # A writer of 38 MiB of parameters again and again (nothing earlier in the way), killed
    # as soon as it has a file open in the folder.
    dest = output_folder / "p.raw"
    code = f"""
import os, numpy as np
from qtools import conv_net
net = conv_net(weights=np.ones((1024, 1024, 3, 3), np.float32), channels=1024)
print('ready', flush=True)
while True:
    if os.path.exists({str(dest)!r}):
        os.unlink({str(dest)!r})
    net.dumpParamsToFile({str(dest)!r})
"""
    writer = subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + code], stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 60
        while not open_in(writer.pid, output_folder):
            assert time.monotonic() < deadline and writer.poll() is None
    finally:
        writer.kill()
        writer.wait()
    assert [p.name for p in output_folder.iterdir() if p.name != "p.raw"] == []
