"""Writers killed at every step of their commits, and what the next writes make of what they
left: the set loads whole as one version, read from its content, a finished write is never
undone, and once a write succeeds nothing hidden stays beside or above its files.

Every write runs in a fresh interpreter, as a user's script would. The preload probe
(tests/probe/fs_faults.cpp) counts the calls of a write that change a name under its root
and stops it just before or just after any one of them."""

import contextlib
import ctypes
import dataclasses
import os
import pathlib
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import onnx
import pytest
from onnx import helper, numpy_helper

from helpers import forks_from_threads
from norvik import gorn
from test_files import finish, refused_code, staged_leftovers, start_child, stopped, wait_stopped

# The network a pair writes: Input -> Conv2d -> Output, its weight and bias all `version`,
# which it also records as its framework version.
NET = """
import numpy as np
from norvik import gorn
def net(version, swap):
    n = gorn.Network("n", gorn.Framework.ONNX, f"v{version}", swap)
    x = gorn.Input(gorn.TensorType(gorn.FloatType.FP32(), [1, 3, 8, 8], gorn.Layout()))
    n.addOp(x)
    conv = gorn.Conv2d(x[0], gorn.Params(np.full((4, 3, 3, 3), version, np.float32)),
                       gorn.Params(np.full(4, version, np.float32)), 1, 1, 1)
    n.addOp(conv)
    n.addOp(gorn.Output(conv[0]))
    return n
"""


def pair_script(json, raw, swap=False):
    def script(root, version, stem):
        return refused_code(f"{NET}\nnet({version}, {swap}).dumpJsonAndParams("
                            f"{str(root / json.format(stem))!r}, {str(root / raw.format(stem))!r})")
    return script


def parse_script(models):
    def script(root, version, stem):
        return refused_code(f"from norvik import parse\nparse.parse(parse.NetParams({stem!r}, 'onnx', "
                            f"{str(models / f'm{version}.onnx')!r}, '', False, {str(root / 'jr')!r}, "
                            f"{str(root / 'log')!r}, '', {{}}, {{}}, {{}}, {{}}, {{}}, {{}}, 'v{version}', 0))")
    return script


@dataclasses.dataclass
class FileSet:
    """A set of files one write commits. `outputs` are relative to the write's root (the JSON
    file first, then the parameters, then the log); `script(root, version, stem)` writes
    version `version` of the set, or of another set named `stem`; `first` is the output the
    write puts in place first; with `earlier` version 1 is there before the killed write."""
    outputs: list
    script: object
    first: str
    earlier: bool = True
    faults: dict = dataclasses.field(default_factory=dict)
    command: tuple = ()

    def write(self, root, version, faults=None, stem="n", prelude="", **kw):
        faults = {k: v.format(root=root) for k, v in {**self.faults, **(faults or {})}.items()}
        return start_child(prelude + self.script(root, version, stem), faults, command=self.command, **kw)

    def prepare(self, root, template):
        if self.earlier:
            shutil.copytree(template, root, symlinks=True)
        else:
            root.mkdir()


def cnn_model(version):
    """Conv -> Relu whose weight and bias all hold `version`."""
    inits = [numpy_helper.from_array(np.full(shape, version, np.float32), name)
             for name, shape in (("w", (4, 3, 3, 3)), ("b", (4,)))]
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]),
                               helper.make_node("Relu", ["c"], ["y"])], "cnn",
                              [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 4, 8, 8])],
                              initializer=inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 8
    return m


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    for version in range(1, 6):
        onnx.save(cnn_model(version), str(folder / f"m{version}.onnx"))
    return folder


PARSED = ["jr/{}.json", "jr/{}.raw", "log/{}_parse.log"]
# Pid 2 in a pid namespace of its own, for every writer: pid 1 would ignore the probe's SIGKILL.
SAME_PID = ("unshare", "--pid", "--fork", "sh", "-c", '"$@"; exit $?', "sh")


def file_sets(models):
    return {
        "pair in two directories": FileSet(["a/{}.json", "b/{}.raw"], pair_script("a/{}.json", "b/{}.raw"), "b/n.raw"),
        "pair without unnamed files": FileSet(["a/{}.json", "b/{}.raw"], pair_script("a/{}.json", "b/{}.raw"),
                                              "b/n.raw", faults={"NORVIK_FAULT_NO_TMPFILE": "1"}),
        "pair without second names": FileSet(["a/{}.json", "b/{}.raw"], pair_script("a/{}.json", "b/{}.raw"),
                                             "b/n.raw", faults={"NORVIK_FAULT_NO_LINK": "{root}/b/n.raw"}),
        "swap-mode pair": FileSet(["d/{}.json", "d/{}.raw"], pair_script("d/{}.json", "d/{}.raw", True),
                                  "d/n.json"),
        "parse into existing directories": FileSet(PARSED, parse_script(models), "jr/n.raw"),
        "parse into missing directories": FileSet(PARSED, parse_script(models), "jr/n.raw", earlier=False),
        "parse without unnamed files": FileSet(PARSED, parse_script(models), "jr/n.raw", earlier=False,
                                               faults={"NORVIK_FAULT_NO_TMPFILE": "1"}),
        "pair, every writer the same pid": FileSet(["a/{}.json", "b/{}.raw"], pair_script("a/{}.json", "b/{}.raw"),
                                                   "b/n.raw", command=SAME_PID),
    }


def version_of(fs, root, stem="n"):
    """The version of the set at root, read from its content (None when none of its files is
    there); raises when its files are not one whole version."""
    paths = [root / p.format(stem) for p in fs.outputs]
    there = [p.exists() for p in paths]
    if not any(there):
        return None
    assert all(there), f"only {[p.name for p, t in zip(paths, there) if t]} of the set"
    net = gorn.Network.CreateFromJsonFile(str(paths[0]))
    version = int(net.framework_version[1:])
    if len(paths) == 1:
        return version
    net.autoLoadParams(str(paths[1]))
    blocks = [np.asarray(gorn.Params(v)) for op in net.ops for v in op.inputs if v.isParams()]
    assert len(blocks) == 2 and all((b == version).all() for b in blocks), \
        f"the JSON file of version {version} beside blocks {[sorted(set(b.flat)) for b in blocks]}"
    if len(paths) > 2:
        logged = re.findall(r"m(\d+)\.onnx", paths[2].read_text())
        assert logged == [str(version)], f"the log of {logged} beside version {version}"
    return version


def killed_rc(fs):
    return 128 + signal.SIGKILL if fs.command else -signal.SIGKILL


def outcome(proc):
    """What a write printed: "accepted" or "refused: <message>"."""
    return finish(proc).strip()


def step_faults(root, step, when, sig="KILL"):
    return {"NORVIK_FAULT_STEPS_UNDER": str(root), "NORVIK_FAULT_STEP": str(step), "NORVIK_FAULT_STEP_WHEN": when,
            "NORVIK_FAULT_SIGNAL": sig}


def traced_steps(fs, root, version, log, faults=None, prelude="", accepted=True):
    """The calls that change a name under root as the write of `version` runs there."""
    faults = {**(faults or {}), "NORVIK_FAULT_STEPS_UNDER": str(root), "NORVIK_FAULT_STEPS_LOG": str(log)}
    assert (outcome(fs.write(root, version, faults=faults, prelude=prelude)) == "accepted") == accepted
    lines = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    return lines


def fail_write(fs, root, how, version):
    """A write of version 3 that fails early (a file-size limit as it stages its files) or
    late (the disk full as it puts its first file in place); then the set is `version`
    (None: none of its files)."""
    if how == "early":
        out, reason = outcome(fs.write(root, 3, fsize=100)), "File too large"
    else:
        out, reason = outcome(fs.write(root, 3, {"NORVIK_FAULT_FULL_AT": str(root / fs.first)})), "No space left"
    assert out.startswith("refused:") and reason in out, out
    found = version_of(fs, root)
    assert found == version, f"version {found} after a failed write, not {version}"


def good_write(fs, root, version=4):
    assert outcome(fs.write(root, version)) == "accepted"
    assert version_of(fs, root) == version
    assert staged_leftovers(root) == [], "left hidden after a good write"


def kill_at(fs, root, step, when, version=2):
    proc = fs.write(root, version, step_faults(root, step, when))
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == killed_rc(fs), f"not killed at step {step}: rc {proc.returncode}\n{out}\n{err[-2000:]}"


def commit_step(steps):
    """The commit point of a traced write: its first removal of a record it made."""
    made = set()
    for n, line in enumerate(steps, 1):
        call, *paths = line.split()[1:]
        if call in ("linkat", "rename", "renameat2") and paths[-1].endswith(".commit"):
            made.add(paths[-1])
        elif call == "unlink" and paths[0] in made:
            return n
    raise AssertionError(f"no commit point among {steps}")


# What follows a writer stopped at one step of its commit (fs the file set, mid the step after
# which a write of version 2 has put its first file in place, past whether the step is past
# the stopped write's commit point).
def then_fails(how):
    def follow(fs, root, step, when, mid, past):
        kill_at(fs, root, step, when)
        fail_write(fs, root, how, 2 if past else 1 if fs.earlier else None)
        good_write(fs, root)
    return follow


def then_superseded(fs, root, step, when, mid, past):
    # Stopped there while another write runs, which waits while the stopped one holds the
    # directories and goes on once it is killed; then a write of another set into the same
    # directories clears what it left: the finished set stands.
    stalled = fs.write(root, 2, step_faults(root, step, when, "STOP"))
    try:
        wait_stopped(stalled.pid)
        other = fs.write(root, 3)
        with contextlib.suppress(subprocess.TimeoutExpired):
            other.wait(timeout=1.5)
    finally:
        stalled.kill()
        stalled.communicate(timeout=120)
    assert outcome(other) == "accepted"
    assert version_of(fs, root) == 3
    assert outcome(fs.write(root, 5, stem="o")) == "accepted"
    assert version_of(fs, root) == 3 and version_of(fs, root, "o") == 5
    good_write(fs, root)


def then_moved(fs, root, step, when, mid, past):
    kill_at(fs, root, step, when)
    moved = root.with_name(root.name + "-moved")
    root.rename(moved)
    fail_write(fs, moved, "early", 2 if past else 1 if fs.earlier else None)
    good_write(fs, moved)


def then_recovery_killed(fs, root, step, when, mid, past):
    # The step is one of the write of version 3 that recovers from a writer killed mid-commit.
    kill_at(fs, root, mid, "after")
    kill_at(fs, root, step, when, version=3)
    fail_write(fs, root, "early", 3 if past else 1)
    good_write(fs, root)


def then_copied(fs, root, step, when, mid, past):
    # Copied with its times (a backup restored, a project moved to another disk): every inode
    # changes.
    kill_at(fs, root, step, when)
    copy = root.with_name(root.name + "-copy")
    subprocess.run(["cp", "-a", str(root), str(copy)], check=True)
    shutil.rmtree(root)
    fail_write(fs, copy, "early", 2 if past else 1 if fs.earlier else None)
    good_write(fs, copy)


FOLLOW = {"early failure": then_fails("early"), "late failure": then_fails("late"), "superseded": then_superseded,
          "tree moved": then_moved, "tree copied": then_copied, "recovery killed": then_recovery_killed}

# (file set, what follows the kill): every file set with the failures, the rest where they tell.
SWEEPS = [(fs, follow) for fs in ["pair in two directories", "pair without unnamed files",
                                  "pair without second names", "swap-mode pair",
                                  "parse into existing directories", "parse into missing directories",
                                  "parse without unnamed files"]
          for follow in ["early failure", "late failure"]]
SWEEPS += [("pair in two directories", "superseded"), ("parse into existing directories", "superseded"),
           ("swap-mode pair", "superseded"), ("pair in two directories", "tree moved"),
           ("pair in two directories", "tree copied"), ("pair without second names", "tree copied"),
           ("parse into existing directories", "tree copied"),
           ("parse into existing directories", "recovery killed"),
           ("pair, every writer the same pid", "early failure")]


@pytest.mark.parametrize("file_set, follow", SWEEPS)
def test_a_write_stopped_at_any_step_of_its_commit(tmp_path, models, file_set, follow):
    fs = file_sets(models)[file_set]
    if fs.command:
        tried = subprocess.run([*fs.command, "true"], capture_output=True, text=True)
        if os.geteuid() != 0 or tried.returncode != 0:
            pytest.skip(f"cannot make a pid namespace here: {tried.stderr.strip()}")
    template = set_template(fs, tmp_path)
    # The steps swept: those of the write of version 2 over version 1, or those of the write
    # that recovers from it killed mid-commit.
    probe = tmp_path / "probe"
    fs.prepare(probe, template)
    steps = traced_steps(fs, probe, 2, tmp_path / "steps.log")
    first = str(probe / fs.first)
    mid = next(n for n, line in enumerate(steps, 1) if line.split()[1] in ("rename", "renameat2", "linkat")
               and line.split()[-1] == first)
    if follow == "recovery killed":
        shutil.rmtree(probe)
        fs.prepare(probe, template)
        kill_at(fs, probe, mid, "after")
        steps = traced_steps(fs, probe, 3, tmp_path / "steps.log")

    commit = commit_step(steps)
    sweep(fs, tmp_path, template, steps, ("before", "after"),
          lambda root, step, when: FOLLOW[follow](fs, root, step, when, mid,
                                                  step > commit or (step == commit and when == "after")))


def sweep(fs, tmp_path, template, steps, whens, run):
    """Runs run(root, step, when) for every step of `steps` and each of `whens` (sweep_points)."""
    sweep_points(fs.prepare, tmp_path, template, {f"{when} {steps[step - 1]}": (step, when)
                                                  for step in range(1, len(steps) + 1) for when in whens}, run)


def sweep_points(prepare, tmp_path, template, points, run):
    """Runs run(root, *args) for every point (its name: args), each at a root of its own made
    by prepare(root, template), 4 at a time; fails naming every point that failed."""
    def point(item):
        name, args = item
        root = tmp_path / "-".join(map(str, args))
        prepare(root, template)
        try:
            run(root, *args)
        except (AssertionError, gorn.Error, subprocess.TimeoutExpired) as err:
            return f"{name}: {(str(err).splitlines() or [repr(err)])[0]}"
        return None

    with ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        failed = [f for f in pool.map(point, points.items()) if f]
    assert not failed, f"{len(failed)} of {len(points)} points:\n" + "\n".join(failed)


def set_template(fs, tmp_path):
    return sets_template({"": fs}, tmp_path)


def sets_template(sets, tmp_path):
    """A folder holding version 1 of each set of {name: set}."""
    template = tmp_path / "template"
    template.mkdir()
    for fs in sets.values():
        assert outcome(fs.write(template, 1)) == "accepted"
    return template


def wait_paused(proc, timeout=60):
    """Until proc has stopped itself or ended."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None and not stopped(proc.pid):
        assert time.monotonic() < deadline, "the writer neither stopped nor ended"
        time.sleep(0.01)


def two_writers(fs, root, first_faults, prelude="", second_faults=None):
    """W1 writes version 2 and stops at a step; W2 writes version 3 meanwhile. W1 goes on once
    W2 is done or has waited a while (for W1's turn); W2, where it stops itself too, goes on
    once W1 is done. Returns what each printed."""
    w1 = fs.write(root, 2, first_faults, prelude=prelude)
    w2 = None
    try:
        wait_paused(w1)
        w2 = fs.write(root, 3, second_faults)
        with contextlib.suppress(subprocess.TimeoutExpired):
            w2.wait(timeout=1.5)
        if w1.poll() is None:
            os.kill(w1.pid, signal.SIGCONT)
        first = outcome(w1)
        deadline = time.monotonic() + 120
        while w2.poll() is None:
            if stopped(w2.pid):
                os.kill(w2.pid, signal.SIGCONT)
            assert time.monotonic() < deadline, "the second writer did not end"
            time.sleep(0.01)
        return first, outcome(w2)
    finally:
        for w in (w1, w2):
            if w is not None and w.poll() is None:
                w.kill()
                w.communicate()


HOLD_DESCRIPTORS = ("import os, resource\n"
                    "resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
                    "held = [os.open(os.devnull, os.O_RDONLY) for _ in range(600)]\n")

# How W1 runs, as a function of (root, file set): its faults (the step is filled in), its
# prelude, W2's faults, and whether W1 must say written (None: must be refused).
FIRST_GOOD = lambda root, fs: ({}, "", None, True)  # noqa: E731
TWO_WRITERS = {
    "pair, first good": ("pair in two directories", "after", FIRST_GOOD),
    "parse, first good": ("parse into existing directories", "after", FIRST_GOOD),
    "pair, first failing at the step": ("pair in two directories", "before",
                                        lambda root, fs: ({"NORVIK_FAULT_FAIL_STEP": "{step}"}, "", None, False)),
    "pair, first failing as it places its last file": (
        "pair in two directories", "after",
        lambda root, fs: ({"NORVIK_FAULT_FULL_AT": str(root / "a" / "n.json")}, "", None, None)),
    "pair, first holding most of its descriptors": ("pair in two directories", "after",
                                                    lambda root, fs: ({}, HOLD_DESCRIPTORS, None, True)),
    "parse into missing directories, both stopped": (
        "parse into missing directories", "after",
        lambda root, fs: ({"NORVIK_FAULT_FULL_AT": str(root / fs.first)}, "",
                          {"NORVIK_FAULT_SIGNAL_AT": str(root / "jr"), "NORVIK_FAULT_SIGNAL": "STOP"}, None)),
}


@pytest.mark.parametrize("case", list(TWO_WRITERS))
def test_two_live_writers_of_one_set(tmp_path, models, case):
    # W1 is stopped at each of its steps in turn while W2 writes the same set. Every writer that
    # should says written, the set is whole and of a writer that said so, and the next write
    # is clean.
    file_set, when, first = TWO_WRITERS[case]
    fs = file_sets(models)[file_set]
    template = set_template(fs, tmp_path)
    probe = tmp_path / "probe"
    fs.prepare(probe, template)
    faults, prelude, _, must = first(probe, fs)
    faults = {k: v for k, v in faults.items() if "{step}" not in v}
    steps = traced_steps(fs, probe, 2, tmp_path / "steps.log", faults, prelude, accepted=must is not None)

    def run(root, step, when):
        faults, prelude, second, must = first(root, fs)
        faults = {**{k: v.format(step=step) for k, v in faults.items()}, **step_faults(root, step, when, "STOP")}
        out1, out2 = two_writers(fs, root, faults, prelude, second)
        assert out2 == "accepted", f"the second writer: {out2}"
        if must is not None:
            assert not must or out1 == "accepted", f"the first writer: {out1}"
        else:
            assert out1.startswith("refused:"), f"the first writer: {out1}"
        written = [v for v, out in ((2, out1), (3, out2)) if out == "accepted"]
        found = version_of(fs, root)
        assert found in written, f"version {found}, though {written} said written"
        good_write(fs, root)

    sweep(fs, tmp_path, template, steps, (when,), run)


# Code a long-lived writer runs to wait, stopped, until the test lets it go on (SIGCONT).
STOP_SELF = "import os, signal\nos.kill(os.getpid(), signal.SIGSTOP)\n"


def kill_after_put(k):
    """Code that has the probe kill the process once it has put its k-th file in place."""
    return f"os.environ['NORVIK_FAULT_KILL_AFTER_PUT'] = '{k}'\n"


def killed(proc, who):
    """What proc printed, once it is dead of SIGKILL."""
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == -signal.SIGKILL, f"{who} not killed: rc {proc.returncode}, {out!r} {err[-2000:]}"
    return out


def paused(proc, who):
    wait_paused(proc)
    if proc.poll() is not None:
        out, err = proc.communicate()
        raise AssertionError(f"{who} ended instead of waiting: rc {proc.returncode}, {out!r} {err[-2000:]}")


def file_version(path):
    """The version one file of a pair holds, read from it alone (None: no file there)."""
    if not path.exists():
        return None
    if path.suffix == ".json":
        return int(gorn.Network.CreateFromJsonFile(str(path)).framework_version[1:])
    data = path.read_bytes()
    return next((v for v in range(1, 6) if np.full(4, v, np.float32).tobytes() in data), "unknown")


def set_versions(sets, root):
    """Each set's version at root or, where its files are not one whole version, each file's."""
    found = {}
    for name, fs in sets.items():
        try:
            found[name] = version_of(fs, root)
        except (AssertionError, gorn.Error):
            found[name] = {p.format("n"): file_version(root / p.format("n")) for p in fs.outputs}
    return found


# Two sets, or one, written over one another: {name: set}, the set W writes, the set P writes,
# and the directories a later write settles them through.
OVERLAPPING = {
    "one pair": (lambda models: {"pair": file_sets(models)["pair in two directories"]}, "pair", "pair", "ab"),
    "sharing a file across directories": (
        lambda models: {name: FileSet([f"{d}/{{}}.json", "s/{}.raw"], pair_script(f"{d}/{{}}.json", "s/{}.raw"),
                                      "s/n.raw") for name, d in (("A", "a"), ("C", "c"))}, "A", "C", "acs"),
}


@pytest.mark.parametrize("p_read", [True, False], ids=["P has read the directories", "P's write is its first there"])
@pytest.mark.parametrize("shape", list(OVERLAPPING))
def test_two_writers_killed_over_one_another(tmp_path, models, shape, p_read):
    # Over version 1 of every set, W writes version 2 of its set and is killed with k1 of its
    # files in place; P, a process started before W, then writes version 3 of its set over
    # W's files and is killed once it has put k2 files in place (those its first write there
    # puts back for W count too), neither past its commit point. One file written later into a
    # directory holding their records settles both: every set is version 1, whole.
    make, w_set, p_set, dirs = OVERLAPPING[shape]
    sets = make(models)
    template, p_fs = sets_template(sets, tmp_path), sets[p_set]

    def run(root, k1, k2, settle):
        # P reads its directories (a pair of its own there) or not, waits until W is dead,
        # then writes.
        first = p_fs.script(root, 1, "p") if p_read else ""
        p = p_fs.write(root, 3, {}, prelude=first + STOP_SELF + kill_after_put(k2))
        try:
            paused(p, "P")
            w = sets[w_set].write(root, 2, {"NORVIK_FAULT_KILL_AFTER_PUT": str(k1)})
            assert killed(w, "W") == "", "W printed"
            os.kill(p.pid, signal.SIGCONT)
            out = killed(p, "P")
            assert out == ("accepted\n" if p_read else ""), f"P printed {out!r}"
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        before = set_versions(sets, root)
        holding = {d for d in dirs if any((root / d).glob(".*.commit"))}
        assert holding, f"no record left to settle {before} by"
        assert outcome(start_child(json_script(f"{settle}/{{}}.json")(root, 5, "o"))) == "accepted"
        found = set_versions(sets, root)
        if settle not in holding:
            # No record is left there: P's first write settled W's, and P was killed before it
            # wrote its own or its set has none there. A write there changes nothing.
            assert found == before, f"{found} after a write beside no record, {before} before"
            return
        assert all(v == 1 for v in found.values()), f"not every set version 1, whole: {found}"
        for fs in sets.values():
            good_write(fs, root)

    sweep_points(lambda root, template: shutil.copytree(template, root, symlinks=True), tmp_path, template,
                 {f"W killed after {k1}, P after {k2}, settled through {d}/": (k1, k2, d)
                  for k1 in (1, 2) for k2 in (1, 2) for d in dirs}, run)


def made_again(folder, tries=1000):
    """Removes folder and makes it again, under its inode number where the file system gives
    that back: the directories made meanwhile keep lower free numbers taken, then go."""
    inode = folder.stat().st_ino
    shutil.rmtree(folder)
    spares = []
    folder.mkdir()
    while folder.stat().st_ino != inode and len(spares) < tries:
        spares.append(folder.rename(folder.with_name(f"{folder.name}.{len(spares)}")))
        folder.mkdir()
    for spare in spares:
        spare.rmdir()


def test_a_directory_made_again_under_a_long_lived_writer(tmp_path, models):
    # P has read b/ when b/ is removed and made again (most often under the same inode number),
    # and a writer is killed with the first file of its pair in place there. P's first write
    # into the new b/ reads it afresh and settles that set.
    sets = {"pair": file_sets(models)["pair in two directories"]}
    fs, template, root = sets["pair"], set_template(sets["pair"], tmp_path), tmp_path / "root"
    fs.prepare(root, template)
    b = root / "b"
    p = start_child(fs.script(root, 1, "p") + STOP_SELF + json_script("b/{}.json")(root, 5, "o"))
    try:
        paused(p, "P")
        made_again(b)
        shutil.copy2(template / "b" / "n.raw", b / "n.raw")
        killed(fs.write(root, 2, {"NORVIK_FAULT_KILL_AFTER_PUT": "1"}), "W")
        assert set_versions(sets, root) == {"pair": {"a/n.json": 1, "b/n.raw": 2}}
        os.kill(p.pid, signal.SIGCONT)
        assert finish(p) == "accepted\naccepted\n"
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    assert set_versions(sets, root) == {"pair": 1}
    good_write(fs, root)


def record(name, files, end="E\n"):
    """A commit record as a writer words it: its own name, then per file its destination,
    the earlier file kept aside for it and the new file's inode, size and time."""
    def line(tag, *items):
        return f"{tag} " + "".join(f"{len(i.encode())}:{i} " for i in items) + "\n"
    return ("norvik commit record 1\n" + line("N", name) +
            "".join(line("F", dest, kept, str(st.st_ino), str(st.st_size), str(st.st_mtime_ns))
                    for dest, kept, st in files) + end)


# Files named like records in a/ (name, text), and whether the next write into a/ follows them:
# mine.txt beside them, elsewhere/victim.txt outside, both as a record would name a new file.
LOOK_ALIKES = {
    "a record": (".n.json.{tag}.0.commit", lambda name, mine, victim: record(name, [("mine.txt", "", mine)]), True),
    "naming a file outside its directory": (
        ".n.json.{tag}.0.commit", lambda name, mine, victim: record(name, [("../elsewhere/victim.txt", "", victim)]),
        False),
    "naming a primary that is no record": (
        ".n.json.{tag}.0.commit",
        lambda name, mine, victim: record(name, [("mine.txt", "", mine)]).replace(
            "\nF ", "\nP 23:../elsewhere/victim.txt \nF ", 1), False),
    "under another name than its own": (
        ".n.json.{tag}.0.commit",
        lambda name, mine, victim: record(name.replace(".0.", ".1."), [("mine.txt", "", mine)]), False),
    "cut short": (".n.json.{tag}.0.commit",
                  lambda name, mine, victim: record(name, [("mine.txt", "", mine)], end=""), False),
    "a user's notes": (".todo.1.1.commit", lambda name, mine, victim: "todo: everything\n", False),
    "a record under a short name": (
        ".todo.1.1.commit", lambda name, mine, victim: record(name, [("mine.txt", "", mine)]), False),
    "a record under a process id": (
        ".n.json.4242.0.commit", lambda name, mine, victim: record(name, [("mine.txt", "", mine)]), False),
}


@pytest.mark.parametrize("look_alike", list(LOOK_ALIKES))
def test_a_write_follows_only_whole_records_it_wrote(tmp_path, models, look_alike):
    fs = file_sets(models)["pair in two directories"]
    assert outcome(fs.write(tmp_path, 1)) == "accepted"
    (tmp_path / "elsewhere").mkdir()
    mine, victim = tmp_path / "a" / "mine.txt", tmp_path / "elsewhere" / "victim.txt"
    mine.write_bytes(b"mine\n")
    victim.write_bytes(b"victim\n")
    name, text, followed = LOOK_ALIKES[look_alike]
    name = name.format(tag=secrets.token_hex(8))
    planted = tmp_path / "a" / name
    planted.write_text(text(name, mine.stat(), victim.stat()))
    assert outcome(fs.write(tmp_path, 2)) == "accepted"
    assert version_of(fs, tmp_path) == 2 and victim.read_bytes() == b"victim\n"
    # A record followed undoes its dead writer's file, here mine.txt, and goes.
    assert (mine.exists(), planted.exists()) == (not followed, not followed)


def traced_commit(fs, root, template):
    """The steps of a write of version 2 over `template`, traced in a copy at root."""
    fs.prepare(root, template)
    steps = traced_steps(fs, root, 2, root.with_name(root.name + ".log"))
    shutil.rmtree(root)
    return steps


def test_a_directory_of_the_set_moved_away_and_back(tmp_path, models):
    # Killed with both files in place, just before its commit point; then the directory of its
    # primary record is away while another file is written beside the other record: that
    # record's set is told from nothing, so the earlier file it keeps stays.
    fs = file_sets(models)["pair in two directories"]
    template, root = tmp_path / "template", tmp_path / "root"
    template.mkdir()
    assert outcome(fs.write(template, 1)) == "accepted"
    commit = commit_step(traced_commit(fs, root, template))
    fs.prepare(root, template)
    kill_at(fs, root, commit, "before")
    (root / "b").rename(tmp_path / "away")
    other = start_child(refused_code(f"{NET}\nnet(5, False).dumpJsonToFile({str(root / 'a' / 'n.json.txt')!r})"))
    assert outcome(other) == "accepted"
    (tmp_path / "away").rename(root / "b")
    fail_write(fs, root, "early", 1)
    good_write(fs, root)


def test_a_file_put_where_a_set_found_none_is_not_replaced(tmp_path, models):
    # A write of the pair finds no a/n.json, and is stopped once its records are written; a
    # program that takes no turns (a plain rename) then puts an a/n.json there. The pair must
    # not replace that file, which its records hold no earlier copy of: it is refused, and
    # puts its other file back.
    fs = file_sets(models)["pair in two directories"]
    template, root = tmp_path / "template", tmp_path / "root"
    template.mkdir()
    assert outcome(fs.write(template, 1)) == "accepted"
    (template / "a" / "n.json").unlink()
    steps = traced_commit(fs, root, template)
    primary = steps[commit_step(steps) - 1].split()[-1]
    recorded = next(n for n, line in enumerate(steps, 1) if line.split()[-1] == primary)
    fs.prepare(root, template)
    earlier_raw = (root / "b" / "n.raw").read_bytes()
    stalled = fs.write(root, 2, step_faults(root, recorded, "after", "STOP"))
    try:
        wait_stopped(stalled.pid)
        made = {}
        exec(NET, made)
        made["net"](3, False).dumpJsonToFile(str(tmp_path / "v3.json"))
        os.rename(tmp_path / "v3.json", root / "a" / "n.json")
    finally:
        os.kill(stalled.pid, signal.SIGCONT)
    out = outcome(stalled)
    assert out.startswith("refused:") and "n.json': File exists" in out, out
    assert gorn.Network.CreateFromJsonFile(str(root / "a" / "n.json")).framework_version == "v3"
    assert (root / "b" / "n.raw").read_bytes() == earlier_raw


def json_script(json):
    def script(root, version, stem):
        return refused_code(f"{NET}\nnet({version}, False).dumpJsonToFile({str(root / json.format(stem))!r})")
    return script


# How a directory sync fails once a file is put in its directory: (the fault, the reason said).
SYNC_FAILURES = {
    "fsync fails": ("NORVIK_FAULT_SYNC_EIO", "Input/output error"),
    "directory cannot be opened": ("NORVIK_FAULT_OPEN_EMFILE", "Too many open files"),
}


@pytest.mark.parametrize("how", list(SYNC_FAILURES))
@pytest.mark.parametrize("second_name", [True, False], ids=["second name", "no second name"])
@pytest.mark.parametrize("files", ["one file", "pair"])
def test_a_directory_sync_that_fails_after_the_rename(tmp_path, models, files, second_name, how):
    # One file's rename is its commit point: the new file stays, the failure is said. A pair's
    # commit point is later: the set is put back whole. Neither says written.
    fs = (FileSet(["a/{}.json"], json_script("a/{}.json"), "a/n.json") if files == "one file"
          else file_sets(models)["pair in two directories"])
    assert outcome(fs.write(tmp_path, 1)) == "accepted"
    fault, reason = SYNC_FAILURES[how]
    faults = {fault: str(tmp_path / fs.first)}
    if not second_name:
        faults["NORVIK_FAULT_NO_LINK"] = str(tmp_path / fs.first)
    out = outcome(fs.write(tmp_path, 2, faults))
    assert out.startswith("refused:") and reason in out, out
    assert version_of(fs, tmp_path) == (2 if files == "one file" else 1)
    good_write(fs, tmp_path)


def test_a_link_at_a_kept_name_is_left_alone_and_settled_once(tmp_path, models):
    # Killed with both files in place, before its commit point; a link then stands where the
    # earlier parameters were kept. The next write settles the set as far as it can and leaves
    # the link; no record stays to be retried.
    fs = file_sets(models)["pair in two directories"]
    template, root = set_template(fs, tmp_path), tmp_path / "root"
    commit = commit_step(traced_commit(fs, root, template))
    fs.prepare(root, template)
    kill_at(fs, root, commit, "before")
    kept = next((root / "b").glob(".n.raw.*.kept"))
    kept.unlink()
    kept.symlink_to(root / "a" / "n.json")
    for version in (4, 5):
        assert outcome(fs.write(root, version)) == "accepted"
        assert version_of(fs, root) == version
        assert staged_leftovers(root) == [kept.name] and kept.is_symlink()


# A pair that fails as it puts its last file in place, and the step of its roll-back at b/n.raw
# that fails too: removing its new file (into empty directories) or putting the earlier one
# back (over version 1). The case names whether version 1 stands there first.
ROLL_BACK_FAILURES = {"the new file cannot be removed": False, "the earlier file cannot be put back": True}


@pytest.mark.parametrize("case", list(ROLL_BACK_FAILURES))
def test_a_roll_back_step_that_fails_keeps_the_records(tmp_path, models, case):
    # The write refuses and leaves its records; the next write into one of the directories
    # finishes the roll-back, and nothing of the refused set stays.
    fs = file_sets(models)["pair in two directories"]
    earlier = ROLL_BACK_FAILURES[case]
    if earlier:
        assert outcome(fs.write(tmp_path, 1)) == "accepted"
    else:
        (tmp_path / "a").mkdir()
        (tmp_path / "b").mkdir()
    out = outcome(fs.write(tmp_path, 2, {"NORVIK_FAULT_FULL_AT": str(tmp_path / "a" / "n.json"),
                                         "NORVIK_FAULT_EIO_AT": str(tmp_path / "b" / "n.raw")}))
    assert out.startswith("refused:") and "No space left" in out, out
    assert [n for n in staged_leftovers(tmp_path) if n.endswith(".commit")], "the records went"
    assert outcome(FileSet(["b/{}.json"], json_script("b/{}.json"), "b/o.json").write(tmp_path, 5, stem="o")) \
        == "accepted"
    assert version_of(fs, tmp_path) == (1 if earlier else None)
    assert staged_leftovers(tmp_path) == []
    good_write(fs, tmp_path)


WAITER = """
import threading, time
ticks = 0
def tick():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.01)
threading.Thread(target=tick, daemon=True).start()
try:
    net(3, False).dumpJsonAndParams({json!r}, {raw!r})
    print("written")
except KeyboardInterrupt:
    print("interrupted after", ticks, "ticks")
"""


def test_a_waiting_writer_can_be_stopped_and_lets_other_threads_run(tmp_path, models):
    # A writer stopped as it puts its first file in place holds the set's directories. Another
    # waits for them while a thread of its process ticks; Ctrl-C ends that wait, and the set is
    # as it was.
    fs = file_sets(models)["pair in two directories"]
    assert outcome(fs.write(tmp_path, 1)) == "accepted"
    holder = fs.write(tmp_path, 2, {"NORVIK_FAULT_SIGNAL_AT": str(tmp_path / fs.first), "NORVIK_FAULT_SIGNAL": "STOP"})
    try:
        wait_stopped(holder.pid)
        waiter = start_child(NET + WAITER.format(json=str(tmp_path / "a" / "n.json"),
                                                 raw=str(tmp_path / "b" / "n.raw")))
        said = waiter.stderr.readline()
        assert "waiting for another write" in said, said
        waiter.send_signal(signal.SIGINT)
        out = finish(waiter)
    finally:
        holder.kill()
        holder.communicate()
    assert out.startswith("interrupted after") and int(out.split()[2]) >= 20, out
    assert version_of(fs, tmp_path) == 1
    good_write(fs, tmp_path)


TWO_THREADS = """
import threading, time
def write(name, delay):
    time.sleep(delay)
    net(7, False).dumpJsonToFile({folder!r} + "/" + name)
threads = [threading.Thread(target=write, args=(name, delay)) for name, delay in (("o1.json", 0), ("o2.json", 0.5))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("both written")
"""


def test_two_threads_wait_for_one_settling(tmp_path, models):
    # A dead writer's records lie in a/ and b/. Another program holds the turn of the one of
    # them taken first; two threads of a process write into the other, the first settling
    # there and waiting. Both write once the turn is free, and the set is version 1.
    fs = file_sets(models)["pair in two directories"]
    assert outcome(fs.write(tmp_path, 1)) == "accepted"
    killed(fs.write(tmp_path, 2, {"NORVIK_FAULT_KILL_AFTER_PUT": "1"}), "the writer")
    first, second = sorted([tmp_path / "a", tmp_path / "b"], key=lambda p: (p.stat().st_dev, p.stat().st_ino))
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys, time\n"
                               "fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\n"
                               "print('held', flush=True)\ntime.sleep(2)\n", str(first)],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert outcome(start_child(NET + TWO_THREADS.format(folder=str(second)))) == "both written"
    finally:
        holder.kill()
        holder.communicate()
    assert version_of(fs, tmp_path) == 1
    good_write(fs, tmp_path)


@forks_from_threads
def test_children_forked_in_every_phase_of_a_write_hold_nothing_of_it(tmp_path):
    # A thread writes pairs, rolls one back and settles dead writers' sets while the process
    # forks 1,000 times: no child holds a descriptor of those writes, none waits for a lock
    # the thread held at the fork, each writes a pair into the thread's directories, and the
    # thread's own writes go on unharmed. Under /dev/shm where there is one, where writes are
    # quick and forks fall in every phase.
    shm = pathlib.Path("/dev/shm")
    root = pathlib.Path(tempfile.mkdtemp(dir=shm)) if shm.is_dir() and os.access(shm, os.W_OK) else tmp_path
    root = root.resolve()
    try:
        proc = start_child(f"import _norvik_probe\nprint(_norvik_probe.forks_while_writing({str(root)!r}, 1000, 10.0))",
                           {"NORVIK_FAULT_FULL_AT": f"{root}/w/a/full"})
        out, err = proc.communicate(timeout=600)
        assert (proc.returncode, out) == (0, "(0, 0, 0, 0)\n"), \
            f"rc {proc.returncode}, (holding, failed, stuck, thread failed) {out.strip()}\n{err[-3000:]}"
        assert staged_leftovers(root) == []
        assert all((root / f"w{k % 4}" / "a" / f"c{k}.json").read_bytes() == b"second" and
                   (root / f"w{k % 4}" / "b" / f"c{k}.raw").read_bytes() == b"first" for k in range(1000))
    finally:
        if root != tmp_path:
            shutil.rmtree(root)


@forks_from_threads
@pytest.mark.parametrize("begun", ["a pair staged", "a directory made"])
@pytest.mark.parametrize("then", ["commits", "adds", "drops"])
def test_a_set_begun_before_a_fork_goes_on_in_the_parent_alone(tmp_path, begun, then):
    # The child of a fork between a set's beginning and its commit cannot go on with it, and
    # ending it there touches nothing of the parent's: its staged files (named here) and the
    # directories it made stay, and the parent's commit goes through.
    proc = start_child(f"import _norvik_probe\nprint(*_norvik_probe.forked_mid_set({str(tmp_path)!r}, "
                       f"{begun == 'a pair staged'}, {then!r}), sep='\\n')", {"NORVIK_FAULT_NO_TMPFILE": "1"})
    child, committed = finish(proc).splitlines()
    assert committed == "True"
    if then == "drops":
        assert child == "done"
    else:
        assert child == "probe: the write began before this process was forked: it goes on in the parent alone"
    if begun == "a pair staged":
        assert [(tmp_path / f).read_text() for f in ("a/p.json", "b/p.raw")] == ["parent", "parent"]
    else:
        assert (tmp_path / "d").is_dir()
    assert not (tmp_path / "a" / "q.json").exists() and staged_leftovers(tmp_path) == []


# A writer whose write waits for the second directory's turn (another process holds it); on
# SIGUSR1 it forks a child that lives on until a file appears, then writes a pair of its own
# into the same directories and exits: from the handler, or once its handler has returned and
# (forked by the waiting thread) its copy of the waiting write has refused to go on. {arm}
# runs in the parent once it has forked.
FORKING_WRITER = """
import os, signal, sys, threading, time
in_child = False
def write():
    try:
        net(2, False).dumpJsonAndParams({json!r}, {raw!r})
        print("written", flush=True)
    except gorn.Error as e:
        print("refused:", e, flush=True)
def child():
    while not os.path.exists({go!r}):
        time.sleep(0.01)
    net(4, False).dumpJsonAndParams({child_json!r}, {child_raw!r})
    print("child written", flush=True)
    {exit}(0)
def fork(signum, frame):
    global in_child
    if os.fork() == 0:
        os.environ.pop("NORVIK_FAULT_SIGNAL_AT")
        out = os.open({log!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(out, 1)
        os.dup2(out, 2)
        os.close(out)
        print("child", os.getpid(), flush=True)
        in_child = True
        if {in_handler}:
            child()
        return
    {arm}
    open({marker!r}, "w").close()
signal.signal(signal.SIGUSR1, fork)
if {in_thread}:
    writer = threading.Thread(target=write)
    writer.start()
    while writer.is_alive():
        writer.join(0.05)
else:
    write()
if in_child:
    child()
"""

# How the forking writer ends: the code it runs once it has forked, and whether it is killed
# while its write still waits.
FATES = {"killed while it waits": ("", True),
         "killed after its first placement": ("os.environ.update(NORVIK_FAULT_SIGNAL='KILL', "
                                              "NORVIK_FAULT_KILL_AFTER_PUT='1')", False),
         "lives": ("", False)}
# (fate, who forks: "another thread" while the write waits, or the waiting thread itself from
# a signal handler that runs during the wait, how the child ends)
FORKED = [(fate, "another thread", end) for fate in FATES for end in ("sys.exit", "os._exit")]
FORKED += [(fate, "the waiting thread", end) for fate in FATES for end in ("sys.exit", "sys.exit in the handler")]


@pytest.fixture
def subreaper():
    """Makes this process the parent of the orphans of its children (a child whose parent was
    killed), so that their exit status can be read."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        pytest.skip(f"cannot become a subreaper: {os.strerror(ctypes.get_errno())}")
    yield
    libc.prctl(36, 0, 0, 0, 0)


def held_under(pid, root):
    """The files and directories under root that process pid holds open."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
            if target == str(root) or target.startswith(f"{root}/"):
                found.append(target)
    return found


def read_line(stream, timeout=60):
    """A line from stream; fails after timeout."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    assert got, f"nothing said in {timeout} s"
    return got[0]


def wait_for(what, ready, timeout=60):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline, f"no {what} after {timeout} s"
        time.sleep(0.01)


def wait_exit(pid, timeout=60):
    """The exit status of pid, a child of this process; killed after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError(f"process {pid} did not end in {timeout} s")
        time.sleep(0.01)


@forks_from_threads
@pytest.mark.parametrize("fate, forker, end", FORKED)
def test_a_child_forked_while_a_write_waits_holds_nothing_of_it(tmp_path, models, subreaper, fate, forker, end):
    # W's write of the pair holds the first directory's turn and waits for the second's (another
    # process holds it), when W forks a child that lives on. The child holds no descriptor
    # under the root; once W has ended (killed, or done), the next write into the first
    # directory goes through at once and settles what W left, the pair is as its last writer
    # that said written left it, and no record stays. Then the child writes a pair of its own
    # there and exits 0.
    root = (tmp_path / "root").resolve()
    for d in ("d1", "d2"):
        (root / d).mkdir(parents=True)
    first, second = sorted(["d1", "d2"], key=lambda d: (root / d).stat().st_ino)
    fs = FileSet([f"{first}/{{}}.json", f"{second}/{{}}.raw"],
                 pair_script(f"{first}/{{}}.json", f"{second}/{{}}.raw"), f"{second}/n.raw")
    assert outcome(fs.write(root, 1)) == "accepted"
    arm, killed_waiting = FATES[fate]
    log, go, marker = tmp_path / "child.log", tmp_path / "child.go", tmp_path / "forked"
    # W stops as it stages its file in the first directory, having marked the second; another
    # process then takes the second's turn, so that W's commit takes the first's and waits.
    w = start_child(NET + FORKING_WRITER.format(
        json=str(root / first / "n.json"), raw=str(root / second / "n.raw"), log=str(log), go=str(go),
        child_json=str(root / first / "c.json"), child_raw=str(root / second / "c.raw"), marker=str(marker),
        exit="os._exit" if end == "os._exit" else "sys.exit", in_handler=end.endswith("handler"), arm=arm,
        in_thread=forker == "another thread"),
        {"NORVIK_FAULT_SIGNAL_AT": str(root / first), "NORVIK_FAULT_SIGNAL": "STOP"})
    holder = child = None
    try:
        wait_stopped(w.pid)
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys\n"
                                   "fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\n"
                                   "print('held', flush=True)\nsys.stdin.read()\n", str(root / second)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert read_line(holder.stdout) == "held\n"
        os.kill(w.pid, signal.SIGCONT)
        said = read_line(w.stderr)
        assert f"waiting for another write in '{root / second}'" in said, said
        w.send_signal(signal.SIGUSR1)
        wait_for("fork", lambda: marker.exists() and log.exists() and log.read_text().startswith("child "))
        child = int(log.read_text().split()[1])
        assert held_under(child, root) == []
        if killed_waiting:
            w.kill()
        holder.stdin.close()
        holder.wait(timeout=60)
        out, err = w.communicate(timeout=60)
        if fate == "lives":
            assert (w.returncode, out) == (0, "written\n"), f"rc {w.returncode}, {out!r}\n{err[-2000:]}"
        else:
            assert w.returncode == -signal.SIGKILL, f"rc {w.returncode}, {out!r}\n{err[-2000:]}"
        assert held_under(child, root) == []
        # No process holds a turn now: the next writer never waits.
        nxt = start_child(json_script(f"{first}/{{}}.json")(root, 5, "o"))
        try:
            out, err = nxt.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            nxt.kill()
            out, err = nxt.communicate()
        assert (out, "waiting for another write" in err) == ("accepted\n", False), err[-2000:]
        assert version_of(fs, root) == (2 if fate == "lives" else 1)
        assert staged_leftovers(root) == []
        go.touch()
        assert wait_exit(child) == 0, log.read_text()
        child = None
    finally:
        go.touch()  # a child not yet known ends too
        for proc in (holder, w):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()
        if child is not None:
            with contextlib.suppress(OSError):
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
    refused = [] if forker == "another thread" or end.endswith("handler") else [
        f"refused: Network::dumpJsonAndParams: forked while the write waited in '{root / second}': "
        "it goes on in the parent alone"]
    assert log.read_text().splitlines()[1:] == [*refused, "child written"]
    assert version_of(fs, root, "c") == 4 and version_of(fs, root) == (2 if fate == "lives" else 1)
    good_write(fs, root)
