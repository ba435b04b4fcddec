"""Networks at scale: module gorn against a bare pybind11 binding and the onnx package.

Runs, in one process and on the same work, gorn, the yardstick module _norvik_baseline
(bench/baseline/baseline.cpp: a class with a constructor taking an object, one property
and one method, built with the test helpers) and onnx (a chain of the same operators with
typed values), and prints each ratio next to its goal. Resident memory is measured in
fresh processes. Run on the development build:

    PYTHONPATH=build/dev/stage:build/dev/benchprobe python3 bench/network_scale.py

Options: --quick (smaller networks, fewer repeats) and --only SECTION (calls, files,
memory, scaling).

Scaling runs each size in fresh processes (the sizes alternating), each after an untimed
pass of every step on a chain of 1,000, and keeps each step's best time; before each step Python's garbage is collected and the main arena's freed chunks
consolidated, and gc is off while it runs, so that a step pays for what it makes and frees
itself, not for the garbage of the step before it.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import onnx
from onnx import TensorProto, helper

from norvik import gorn
from timing import timed_step

try:
    import _norvik_baseline as baseline
except ImportError:  # pragma: no cover - explained to the user
    sys.exit("bench/network_scale.py needs build/dev/benchprobe on PYTHONPATH (scripts/test builds it)")

SHAPE = [1, 64]
WARM = 1_000  # operators of the chain a scaling process first runs every step on, untimed
RESULTS = []  # (what, ratio, goal)


def report(what, ratio, goal):
    RESULTS.append((what, ratio, goal))
    verdict = "met" if ratio <= goal else f"missed by {ratio / goal - 1:.0%}"
    print(f"  {what:<44} {ratio:6.2f}x   goal <= {goal:.1f}x   {verdict}")


def best_of(fn, repeats):
    """The shortest of `repeats` runs of fn, in seconds."""
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def tensor():
    return gorn.TensorType(gorn.FloatType.FP32(), SHAPE, gorn.Layout())


def gorn_chain(n):
    net = gorn.Network("chain", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tensor())
    net.addOp(inp)
    x = inp[0]
    for _ in range(n):
        op = gorn.Relu(x)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output(x))
    return net


def onnx_chain(n):
    """The same chain in ONNX: n Relu nodes, every value typed (float, 1x64)."""
    nodes = [helper.make_node("Relu", [f"v{i}"], [f"v{i + 1}"], name=f"n{i}") for i in range(n)]
    info = [helper.make_tensor_value_info(f"v{i}", TensorProto.FLOAT, SHAPE) for i in range(1, n)]
    graph = helper.make_graph(
        nodes, "chain", [helper.make_tensor_value_info("v0", TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info(f"v{n}", TensorProto.FLOAT, SHAPE)], value_info=info)
    return helper.make_model(graph)


# ---- single calls against the bare binding --------------------------------------------


def calls(quick):
    print("binding calls, time per call against the bare pybind11 class")
    n = 20_000 if quick else 100_000
    repeats = 3 if quick else 7
    x = gorn.Input(tensor())[0]
    obj = object()
    relu = gorn.Relu(x)
    node = baseline.Node(obj)

    def loop(fn):
        def run():
            for _ in range(n):
                fn()
        return best_of(run, repeats) / n

    construct = loop(lambda: gorn.Relu(x)) / loop(lambda: baseline.Node(obj))
    report("construction: gorn.Relu(x)", construct, 1.5)
    get = loop(lambda: relu.getAttr("alpha")) / loop(lambda: node.value)
    report("getAttr('alpha') vs a property read", get, 1.3)

    def set_attr():
        relu.setAttr("alpha", 0.5)

    def set_prop():
        node.value = 0.5

    report("setAttr('alpha', 0.5) vs a property write", loop(set_attr) / loop(set_prop), 1.3)

    # addOp: appending n new operations to a network against n calls of the method.
    def add_ops():
        net = gorn.Network("a", gorn.Framework.ONNX, "1")
        inp = gorn.Input(tensor())
        net.addOp(inp)
        ops = [gorn.Relu(inp[0]) for _ in range(n)]
        start = time.perf_counter()
        for op in ops:
            net.addOp(op)
        return time.perf_counter() - start

    def add_nodes():
        holder = baseline.Node(obj)
        others = [baseline.Node(obj) for _ in range(n)]
        start = time.perf_counter()
        for o in others:
            holder.add(o)
        return time.perf_counter() - start

    add = min(add_ops() for _ in range(repeats)) / min(add_nodes() for _ in range(repeats))
    report("addOp(op) vs a method call", add, 1.5)


# ---- saved forms against onnx ---------------------------------------------------------


def files(quick):
    n = 2_000 if quick else 10_000
    repeats = 3 if quick else 5
    print(f"saved forms, save plus load of a chain of {n} operators against onnx")
    net = gorn_chain(n)
    model = onnx_chain(n)
    with tempfile.TemporaryDirectory() as tmp:
        flat, js, ox = (os.path.join(tmp, name) for name in ("n.flat", "n.json", "n.onnx"))

        def onnx_round():
            onnx.save_model(model, ox)
            onnx.load_model(ox)

        def flat_round():
            net.dumpFlatToFile(flat, calc_md5=False, validate=False)
            gorn.Network.CreateFromFlatFile(flat)

        def json_round():
            net.dumpJsonToFile(js, calc_md5=False, validate=False)
            gorn.Network.CreateFromJsonFile(js)

        t_onnx = best_of(onnx_round, repeats)
        report("flat save + load per operator", best_of(flat_round, repeats) / t_onnx, 1.0)
        report("JSON save + load per operator", best_of(json_round, repeats) / t_onnx, 2.0)
        sizes = {p: os.path.getsize(p) / n for p in (flat, js, ox)}
        report("flat file size per operator", sizes[flat] / sizes[ox], 1.2)
        print(f"    bytes per operator: flat {sizes[flat]:.0f}, JSON {sizes[js]:.0f}, onnx {sizes[ox]:.0f}")


# ---- resident memory ------------------------------------------------------------------

MEMORY_PROBE = """
import gc, sys
sys.path[:0] = {path!r}
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
import network_scale as b
n = {n}
b.gorn_chain(10); b.onnx_chain(10)  # load everything first
gc.collect()
before = rss()
held = b.{build}(n)
gc.collect()
print((rss() - before) / n)
"""


def memory(quick):
    n = 20_000 if quick else 100_000
    print(f"resident memory per operator of a chain of {n}, each built in a fresh process")
    here = os.path.dirname(os.path.abspath(__file__))
    per_op = {}
    for build in ("gorn_chain", "onnx_chain"):
        code = MEMORY_PROBE.format(path=[here] + sys.path, n=n, build=build)
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
        per_op[build] = float(out.stdout.split()[-1])
    report("resident memory per operator", per_op["gorn_chain"] / per_op["onnx_chain"], 1.0)
    print(f"    bytes per operator: gorn {per_op['gorn_chain']:.0f}, onnx {per_op['onnx_chain']:.0f}")


# ---- scaling --------------------------------------------------------------------------


class Clock:
    """Times steps (gc disabled inside, the heap settled before each), in seconds per operator."""

    def __init__(self, n):
        self.n, self.out = n, {}

    def __call__(self, label, fn):
        _, wall, result = timed_step(fn)
        self.out[label] = wall / self.n
        return result


def steps(n):
    """Seconds per operator of each whole-network step on a chain of n operators."""
    clock = Clock(n)
    net = clock("build", lambda: gorn_chain(n))
    ids = [op.op_id for op in net.ops]

    def look_up():
        for i in ids:
            net.getOpById(i)

    clock("look up every id", look_up)

    def replace():  # the replaced operations are freed with the list, inside the step
        for op in net.ops[1:-1]:
            net.replaceOpKeepUses(op, gorn.Relu.Init())

    clock("replaceOpKeepUses on every op", replace)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "n.flat")
        clock("save (flat)", lambda: net.dumpFlatToFile(path, calc_md5=False, validate=False))
        # The loaded network is freed inside the step, as a load that is not kept.
        clock("load (flat)", lambda: gorn.Network.CreateFromFlatFile(path) and None)
    every_other = ids[1:-1:2]

    def remove():
        for i in every_other:
            net.removeOpById(i)

    clock("remove every other op", remove)
    return clock.out


def scaling(quick):
    small, large = (1_000, 20_000) if quick else (1_000, 100_000)
    repeats = 3 if quick else 5
    print(f"scaling: time per operator at {large:,} operators against {small:,}, best of {repeats} processes")
    # Each size runs in fresh processes, the sizes alternating, so that one network's heap
    # and a change of the machine's load fall on neither size alone.
    best = {small: {}, large: {}}
    for _ in range(repeats):
        for n in (small, large):
            run = subprocess.run([sys.executable, __file__, "--steps-child", str(n)], capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"steps({n}) failed:\n{run.stderr}")
            for k, v in json.loads(run.stdout.splitlines()[-1]).items():
                best[n][k] = min(v, best[n].get(k, v))
    for k, v in best[large].items():
        report(k, v / best[small][k], 1.5)


def main():
    if sys.argv[1:2] == ["--steps-child"]:
        steps(WARM)  # untimed: one-time costs of a process (first calls, pool chunks) are not per operator
        print(json.dumps(steps(int(sys.argv[2]))))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", choices=["calls", "files", "memory", "scaling"])
    args = parser.parse_args()
    for name, section in (("calls", calls), ("files", files), ("memory", memory), ("scaling", scaling)):
        if args.only in (None, name):
            section(args.quick)
    missed = [r for r in RESULTS if r[1] > r[2]]
    print(f"{len(RESULTS) - len(missed)} of {len(RESULTS)} goals met")


if __name__ == "__main__":
    main()
