"""Every stage of the toolchain at scale: time per operator at 1,000 and 10,000 operators.

Two ONNX networks of the wanted size: a chain of Conv+Relu, and a ResNet-like network of
blocks Conv -> BatchNormalization -> Relu -> Conv -> BatchNormalization -> Add(residual) ->
Relu. Each is parsed, adapted with the built-in passes, written out by scriba, planned and
deployed on the simulated KM510 and Selo and run there (Session.Create and first forward),
and planned again for KM510 with on-chip memory (`ocmOptimize(BEST_SCORE)`: the three
schemes of choosing feature maps for the OCM, the best kept); the chain is also rewritten
with a two-operator pattern. Prints each stage's time per operator at both sizes and the
growth against the goal (1.5x), parse against onnx.load of the same file (goal 5x), and
the memory a Cpurun and a KM510 session of the large chain take (each in a process of its
own) against its parameters plus 1 KiB per operator.

How a stage is timed: each group of stages (parse, adapt, scriba, KM510 planning with
OCM, KM510, Selo, rewrite) runs on one network in a fresh process, which first runs the
same stages untimed on a network of WARM operators (one-time costs of a process are not
per operator), then the stages before the group untimed. Before each timed stage Python's
garbage is collected and the main arena's freed chunks consolidated, and gc is disabled
while it runs: a stage pays for what it makes and frees itself, not for the garbage of
the stages before it. A stage's time is the CPU time of the process (all its threads, in
user and system mode) while it runs: on an idle machine the wall time of a stage that
waits for nothing, on a busy one without the time spent waiting for a CPU, which made a
figure move by 2x between runs. Each figure is the best of --repeats such processes; the
sizes and groups alternate within a repeat, so that a change of the machine's load falls
on both sizes alike. Run on the development build:

    PYTHONPATH=build/dev/stage python3 bench/toolchain_scale.py [--small 1000] [--large 10000]
        [--only STAGE ...] [--repeats 5]

`parse` and `onnx.load` run for every choice of stages; `--only parse` runs nothing else.
Parse against onnx.load is a ratio of wall times (parse reads the model on one thread while
it checks it on another, and frees it beside the writing of its files): the time a caller
waits. The CPU time ratio is printed beside it.
"""

import argparse
import ctypes
import gc
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from norvik import adapt, cpurun, gorn, km510backend, parse, pask, scriba, selobackend

import pattern_rewrite  # the Abs/Relu chain (this folder is on the path when run)
from timing import LIBC, timed_step

GOAL = 1.5
C, H = 4, 4  # channels and spatial size: small, so that the per-operator overhead shows
WARM = 70  # operators of the network a measuring process first runs its stages on
DEVICES = {"KM510 OCM": (km510backend.KM510Backend, "km510://sim0"),
           "KM510": (km510backend.KM510Backend, "km510://sim0"),
           "Selo": (selobackend.SeloBackend, "selo://sim0")}


def conv_chain(n):
    """n operators: Conv+Relu pairs."""
    from onnx import helper, numpy_helper  # onnx only where needed: importing it takes seconds
    rng = np.random.default_rng(0)
    inits, nodes, x = [], [], "x"
    for i in range(n // 2):
        inits += [numpy_helper.from_array(rng.uniform(-.3, .3, (C, C, 3, 3)).astype(np.float32), f"w{i}"),
                  numpy_helper.from_array(rng.uniform(-.1, .1, C).astype(np.float32), f"b{i}")]
        nodes += [helper.make_node("Conv", [x, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"])]
        x = f"r{i}"
    return graph_model(nodes, inits, x)


def resnet_like(n):
    """About n operators: blocks of seven (two Conv+BN, a residual Add and two Relu)."""
    from onnx import helper, numpy_helper
    rng = np.random.default_rng(1)
    inits, nodes, x = [], [], "x"

    def conv_bn(i, k, src):
        p = f"{k}_{i}"
        inits.extend([numpy_helper.from_array(rng.uniform(-.3, .3, (C, C, 3, 3)).astype(np.float32), "w" + p),
                      numpy_helper.from_array(rng.uniform(.5, 1.5, C).astype(np.float32), "g" + p),
                      numpy_helper.from_array(rng.uniform(-.1, .1, C).astype(np.float32), "be" + p),
                      numpy_helper.from_array(rng.uniform(-.1, .1, C).astype(np.float32), "m" + p),
                      numpy_helper.from_array(rng.uniform(.5, 1.5, C).astype(np.float32), "v" + p)])
        nodes.extend([helper.make_node("Conv", [src, "w" + p], ["c" + p], pads=[1, 1, 1, 1]),
                      helper.make_node("BatchNormalization", ["c" + p, "g" + p, "be" + p, "m" + p, "v" + p],
                                       ["n" + p])])
        return "n" + p

    for i in range(max(1, n // 7)):
        a = conv_bn(i, "a", x)
        nodes.append(helper.make_node("Relu", [a], [f"ra{i}"]))
        b = conv_bn(i, "b", f"ra{i}")
        nodes += [helper.make_node("Add", [b, x], [f"s{i}"]), helper.make_node("Relu", [f"s{i}"], [f"y{i}"])]
        x = f"y{i}"
    return graph_model(nodes, inits, x)


def graph_model(nodes, inits, out):
    from onnx import TensorProto, helper
    graph = helper.make_graph(nodes, "scale", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, C, H, H])],
                              [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, C, H, H])],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


class Clock:
    """Times the stages given to it in CPU time of the process (gc disabled inside, the
    heap settled before each), or, for the warm-up pass, only runs them."""

    def __init__(self, timing):
        self.timing, self.seconds, self.wall = timing, {}, {}

    def __call__(self, label, fn):
        if not self.timing:
            return fn()
        cpu, wall, result = timed_step(fn)
        # A stage timed again in one process keeps its best time.
        self.seconds[label] = min(cpu, self.seconds.get(label, cpu))
        self.wall[label] = min(wall, self.wall.get(label, wall))
        return result


def parse_into(path, work, clock):
    """Parses the ONNX file at path into work/jr (timed as "parse"); returns that folder."""
    jr, logs = work / "jr", work / "logs"
    params = parse.NetParams("scale", "onnx", str(path), "", False, str(jr), str(logs), "", {}, {}, {}, {},
                             {}, {}, "", 0)
    clock("parse", lambda: parse.parse(params))
    return jr


def parsed(path, work, clock):
    """The network of the ONNX file at path, parsed (timed as "parse") and loaded."""
    jr = parse_into(path, work, clock)
    net = gorn.Network.CreateFromJsonFile(str(jr / "scale.json"))
    net.autoLoadParams(str(jr / "scale.raw"))
    return net


def adapted(net, work, clock):
    options = adapt.AdapterOptions()
    options.log_path = str(work / "logs")
    clock("adapt", lambda: adapt.excutePass(net, [], options, 0, 0))
    return net


def run_group(group, path, work, clock):
    """One group of stages on the network at path (untimed: the stages before it); returns
    the operator count the times are divided by."""
    work.mkdir(parents=True, exist_ok=True)
    if group == "parse":
        import onnx  # only here: importing it takes seconds on a busy machine
        # onnx.load and parse alternate, three times each, each keeping its best: the first
        # large load of a process pays for growing its heap, whichever of the two comes first.
        for k in range(2):
            clock("onnx.load", lambda: onnx.load(str(path)) and None)
            parse_into(path, work / f"first{k}", clock)
        clock("onnx.load", lambda: onnx.load(str(path)) and None)
    net = parsed(path, work, clock if group == "parse" else Clock(False))
    count = len(net.ops)
    if group == "parse":
        return count
    adapted(net, work, clock if group == "adapt" else Clock(False))
    if group == "scriba":
        js, raw = work / "a.json", work / "a.raw"
        net.dumpJsonAndParams(str(js), str(raw))
        sp = scriba.NetParams(str(js), str(raw), str(work / "gen"), str(work / "logs"), 4096, "", "", 4, 4, 1, 3, 3,
                              1, -1, "", False, -1)
        clock("scriba", lambda: scriba.scriba(sp))
    elif group in DEVICES:
        cls, url = DEVICES[group]
        device = pask.Device.Open(url)
        try:
            if group == "KM510 OCM":  # planned with on-chip memory: every scheme, the best kept
                ocm = km510backend.KM510Backend(pask.Backend.Create(cls, net, device))
                clock("KM510 plan with OCM", lambda: ocm.ocmOptimize(km510backend.BEST_SCORE))
                del ocm
            else:
                backend = clock(f"{group} plan", lambda: pask.Backend.Create(cls, net, device))
                clock(f"{group} apply", backend.apply)
                session = clock(f"{group} Session.Create", lambda: pask.Session.CreateWithBackends(net, [backend]))
                x = pask.Tensor(np.ones((1, C, H, H), np.float32))
                clock(f"{group} first forward", lambda: session.forward([x]))
                del session, backend
        finally:
            gc.collect()
            pask.Device.Close(device)
    return count


def rewrite(n, clock):
    """Network.rewrite of Abs -> Relu into one Relu (replaceGroup, Continue) on an n chain."""
    net = pattern_rewrite.build(n)
    abs_p = gorn.IsOp(gorn.Abs, gorn.Wildcard())
    relu_p = gorn.IsOp(gorn.Relu, abs_p[0])

    def callback(network, match):
        network.replaceGroup(match, gorn.Relu(match[abs_p].inputs[0]))
        network.rewriter().Continue()

    clock("Network.rewrite", lambda: net.rewrite(relu_p, callback))
    return n + 2


def stage_child(group, kind, n, tmp):
    """In a fresh process: one group of stages on the kind's network of n operators, after a
    pass of the same stages over its WARM-operator network (untimed: one-time costs of a
    process, such as oneDNN generating its kernels and the first calls into each library,
    are not per operator); prints each stage's seconds per operator as JSON."""
    tmp = pathlib.Path(tmp)

    def run(size, clock):
        if group == "rewrite":
            return rewrite(size, clock)
        return run_group(group, tmp / f"{kind}{size}" / "m.onnx", tmp / f"{kind}{size}" / group, clock)

    run(WARM, Clock(False))
    clock = Clock(True)
    count = run(n, clock)
    print(json.dumps({k: (v / count, clock.wall[k] / count) for k, v in clock.seconds.items()}))


def measure(sizes, repeats, only, tmp):
    """Per size, each row's best CPU time per operator over `repeats` fresh processes, and
    its best wall time; the sizes and groups alternate within a repeat, so that a change of
    the machine's load falls on both sizes alike."""
    import onnx
    tmp = pathlib.Path(tmp)
    groups = [g for g, (option, _) in GROUPS.items() if option is None or option in only]
    for kind, make in NETWORKS.items():
        for n in (WARM, *sizes):
            (tmp / f"{kind}{n}").mkdir(parents=True, exist_ok=True)
            onnx.save(make(n), str(tmp / f"{kind}{n}" / "m.onnx"))
    best, wall = {n: {} for n in sizes}, {n: {} for n in sizes}
    for _ in range(repeats):
        for group in groups:
            for kind in GROUPS[group][1]:
                for n in sizes:
                    run = subprocess.run([sys.executable, __file__, "--stage-child", group, kind, str(n), str(tmp)],
                                         capture_output=True, text=True, env=os.environ)
                    if run.returncode != 0:
                        sys.exit(f"{group} ({kind}, {n}) failed:\n{run.stderr}")
                    for label, (cpu, elapsed) in json.loads(run.stdout.splitlines()[-1]).items():
                        row = f"{label} ({kind})"
                        best[n][row] = min(cpu, best[n].get(row, cpu))
                        wall[n][row] = min(elapsed, wall[n].get(row, elapsed))
    # Rows of the chain, then of the ResNet-like network, each in the order of the stages.
    order = {kind: k for k, kind in enumerate(NETWORKS)}

    def place(row):
        return row.startswith("Network.rewrite"), order[row.rsplit("(", 1)[1][:-1]]

    return [dict(sorted(best[n].items(), key=lambda kv: place(kv[0]))) for n in sizes], wall


NETWORKS = {"chain": conv_chain, "resnet": resnet_like}
# Each group of stages is timed in processes of its own: (the --only choice that selects
# it, or None for always; the networks it runs on).
GROUPS = {"parse": (None, tuple(NETWORKS)), "adapt": ("adapt", tuple(NETWORKS)),
          "scriba": ("scriba", tuple(NETWORKS)), "KM510 OCM": ("km510", tuple(NETWORKS)),
          "KM510": ("km510", tuple(NETWORKS)), "Selo": ("km510", tuple(NETWORKS)),
          "rewrite": ("rewrite", ("chain",))}


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                      "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_held():
    """Bytes the allocator has handed out and not taken back (small and mapped blocks)."""
    mallinfo2 = LIBC.mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def session_memory_child(label, n, work):
    """In a fresh process: bytes a session of the n chain adds on `label` (Session.Create and
    a first forward; for KM510 also the backend's plan), as resident memory and as heap held
    (resident memory misses heap that reuses what the load freed; heap held misses pages
    touched and given back), printed with the goal: the parameter bytes plus 1 KiB per
    operator (the live feature maps of a chain are a few hundred bytes)."""
    work = pathlib.Path(work)
    net = gorn.Network.CreateFromJsonFile(str(work / "mem.json"))
    net.autoLoadParams(str(work / "mem.raw"))
    goal = (work / "mem.raw").stat().st_size + 1024 * len(net.ops)
    x = pask.Tensor(np.ones((1, C, H, H), np.float32))
    device = pask.Device.Open("km510://sim0") if label == "KM510" else None
    gc.collect()
    before, heap_before = resident(), heap_held()
    if label == "Cpurun":
        session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    else:
        session = pask.Session.CreateWithBackends(net, [pask.Backend.Create(km510backend.KM510Backend, net, device)])
    session.forward([x])
    gc.collect()
    print(resident() - before, heap_held() - heap_before, goal)


def session_memory(n, tmp):
    """Per session kind, the bytes a session of the n chain adds, each measured in a process
    of its own (so that no kind measures memory another one freed), and the goal."""
    import onnx
    work = pathlib.Path(tmp) / f"memory{n}"
    work.mkdir(parents=True, exist_ok=True)
    onnx.save(conv_chain(n), str(work / "m.onnx"))
    parse.parse(parse.NetParams("mem", "onnx", str(work / "m.onnx"), "", False, str(work), "", "", {}, {}, {}, {},
                                {}, {}, "", 0))
    out, goal = {}, 0
    for label in ("Cpurun", "KM510"):
        run = subprocess.run([sys.executable, __file__, "--memory-child", label, str(n), str(work)],
                             capture_output=True, text=True, env=os.environ)
        if run.returncode != 0:
            sys.exit(f"session memory ({label}) failed:\n{run.stderr}")
        used, heap, goal = (int(v) for v in run.stdout.split()[-3:])
        out[label] = (used, heap)
    return out, goal


def main():
    if sys.argv[1:2] == ["--memory-child"]:
        return session_memory_child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    if sys.argv[1:2] == ["--stage-child"]:
        return stage_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    stages = ["parse", "adapt", "scriba", "km510", "rewrite"]
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", type=int, default=1_000)
    parser.add_argument("--large", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", nargs="*", choices=stages, default=stages)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        (small, large), wall = measure((args.small, args.large), args.repeats, args.only, tmp)
        # The session memory goes with the device stages.
        memory, memory_goal = session_memory(args.large, tmp) if "km510" in args.only else ({}, 0)
    print(f"CPU time per operator (us), best of {args.repeats} processes; growth from {args.small:,} to {args.large:,} operators")
    missed = stages_timed = 0
    for k in small:
        growth = large[k] / small[k]
        line = f"  {k:<34} {small[k] * 1e6:9.2f} {large[k] * 1e6:9.2f}   {growth:5.2f}x"
        if k.startswith("onnx.load"):  # the peer, for the parse ratio: no goal of its own
            print(f"{line}   (reference)")
            continue
        stages_timed += 1
        missed += growth > GOAL
        print(f"{line}   goal <= {GOAL}x   {'met' if growth <= GOAL else f'missed by {growth / GOAL - 1:.0%}'}")
    for name in ("chain", "resnet"):
        ratio = wall[args.large][f"parse ({name})"] / wall[args.large][f"onnx.load ({name})"]
        cpu = large[f"parse ({name})"] / large[f"onnx.load ({name})"]
        print(f"  parse against onnx.load ({name}, {args.large:,}), wall   {ratio:5.2f}x   goal <= 5x   "
              f"{'met' if ratio <= 5 else f'missed by {ratio / 5 - 1:.0%}'}   (CPU time {cpu:.2f}x)")
    for label, (used, heap) in memory.items():
        # The goal counts the larger of the two measures.
        worst = max(used, heap)
        print(f"  {label} session of the {args.large:,} chain: resident {used / 2**20:.1f} MiB, heap held "
              f"{heap / 2**20:.1f} MiB, against {memory_goal / 2**20:.1f} MiB (parameters + 1 KiB per operator)   "
              f"{'met' if worst <= memory_goal else f'missed by {worst / memory_goal - 1:.0%}'}")
    print(f"{stages_timed - missed} of {stages_timed} growth goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
