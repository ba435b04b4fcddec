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
own) against its parameters plus 1 KiB per operator. Run on the development build:

    PYTHONPATH=build/dev/stage python3 bench/toolchain_scale.py [--small 1000] [--large 10000]
        [--only STAGE ...] [--repeats 3]

`parse` and `onnx.load` run for every choice of stages; `--only parse` runs nothing else.
"""

import argparse
import gc
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from norvik import adapt, cpurun, gorn, km510backend, parse, pask, scriba, selobackend

import pattern_rewrite  # the Abs/Relu chain (this folder is on the path when run)

GOAL = 1.5
C, H = 4, 4  # channels and spatial size: small, so that the per-operator overhead shows


def conv_chain(n):
    """n operators: Conv+Relu pairs."""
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
    graph = helper.make_graph(nodes, "scale", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, C, H, H])],
                              [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1, C, H, H])],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run_stages(model, work, only):
    """Seconds of each stage on one network, and the operator count it was divided by."""
    work.mkdir(parents=True, exist_ok=True)
    path = work / "m.onnx"
    onnx.save(model, str(path))
    jr, logs = work / "jr", work / "logs"
    params = parse.NetParams("scale", "onnx", str(path), "", False, str(jr), str(logs), "", {}, {}, {}, {},
                             {}, {}, "", 0)
    out = {}
    out["onnx.load"], _ = timed(lambda: onnx.load(str(path)))
    out["parse"], _ = timed(lambda: parse.parse(params))
    net = gorn.Network.CreateFromJsonFile(str(jr / "scale.json"))
    net.autoLoadParams(str(jr / "scale.raw"))
    count = len(net.ops)
    if "adapt" in only or "scriba" in only or "km510" in only:
        options = adapt.AdapterOptions()
        options.log_path = str(logs)
        out["adapt"], _ = timed(lambda: adapt.excutePass(net, [], options, 0, 0))
    if "scriba" in only:
        js, raw = work / "a.json", work / "a.raw"
        net.dumpJsonAndParams(str(js), str(raw))
        sp = scriba.NetParams(str(js), str(raw), str(work / "gen"), str(logs), 4096, "", "", 4, 4, 1, 3, 3, 1, -1,
                              "", False, -1)
        out["scriba"], _ = timed(lambda: scriba.scriba(sp))
    if "km510" in only:
        for label, cls, url in (("KM510", km510backend.KM510Backend, "km510://sim0"),
                                ("Selo", selobackend.SeloBackend, "selo://sim0")):
            device = pask.Device.Open(url)
            try:
                if label == "KM510":  # planned again with on-chip memory: every scheme, the best kept
                    ocm = km510backend.KM510Backend(pask.Backend.Create(cls, net, device))
                    out["KM510 plan with OCM"], _ = timed(lambda: ocm.ocmOptimize(km510backend.BEST_SCORE))
                    del ocm
                    gc.collect()
                out[f"{label} plan"], backend = timed(lambda: pask.Backend.Create(cls, net, device))
                out[f"{label} apply"], _ = timed(backend.apply)
                out[f"{label} Session.Create"], session = timed(
                    lambda: pask.Session.CreateWithBackends(net, [backend]))
                x = pask.Tensor(np.ones((1, C, H, H), np.float32))
                out[f"{label} first forward"], _ = timed(lambda: session.forward([x]))
                del session, backend
            finally:
                gc.collect()
                pask.Device.Close(device)
    return {k: v / count for k, v in out.items()}, count


def rewrite(n):
    """Network.rewrite of Abs -> Relu into one Relu (replaceGroup, Continue) on an n chain."""
    net = pattern_rewrite.build(n)
    abs_p = gorn.IsOp(gorn.Abs, gorn.Wildcard())
    relu_p = gorn.IsOp(gorn.Relu, abs_p[0])

    def callback(network, match):
        network.replaceGroup(match, gorn.Relu(match[abs_p].inputs[0]))
        network.rewriter().Continue()

    t, _ = timed(lambda: net.rewrite(relu_p, callback))
    return t / (n + 2)


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def session_memory_child(label, n, work):
    """In a fresh process: bytes of resident memory a session of the n chain adds on `label`
    (Session.Create and a first forward; for KM510 also the backend's plan), printed with
    the goal: the parameter bytes plus 1 KiB per operator (the live feature maps of a chain
    are a few hundred bytes)."""
    work = pathlib.Path(work)
    net = gorn.Network.CreateFromJsonFile(str(work / "mem.json"))
    net.autoLoadParams(str(work / "mem.raw"))
    goal = (work / "mem.raw").stat().st_size + 1024 * len(net.ops)
    x = pask.Tensor(np.ones((1, C, H, H), np.float32))
    device = pask.Device.Open("km510://sim0") if label == "KM510" else None
    gc.collect()
    before = resident()
    if label == "Cpurun":
        session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    else:
        session = pask.Session.CreateWithBackends(net, [pask.Backend.Create(km510backend.KM510Backend, net, device)])
    session.forward([x])
    print(resident() - before, goal)


def session_memory(n, tmp):
    """Per session kind, the bytes a session of the n chain adds, each measured in a process
    of its own (so that no kind measures memory another one freed), and the goal."""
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
        used, goal = (int(v) for v in run.stdout.split()[-2:])
        out[label] = used
    return out, goal


def measure(n, repeats, only, tmp):
    rows = {}
    for name, make in (("chain", conv_chain), ("resnet", resnet_like)):
        runs = [run_stages(make(n), pathlib.Path(tmp) / f"{name}{n}_{r}", only)[0] for r in range(repeats)]
        for k in runs[0]:
            rows[f"{k} ({name})"] = statistics.median(r[k] for r in runs)
    if "rewrite" in only:
        rows["Network.rewrite (chain)"] = statistics.median(rewrite(n) for _ in range(repeats))
    return rows


def main():
    if sys.argv[1:2] == ["--memory-child"]:
        return session_memory_child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    stages = ["parse", "adapt", "scriba", "km510", "rewrite"]
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", type=int, default=1_000)
    parser.add_argument("--large", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", nargs="*", choices=stages, default=stages)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        small = measure(args.small, args.repeats, args.only, tmp)
        large = measure(args.large, max(1, args.repeats - 2), args.only, tmp)
        # The session memory is of the km510 and cpurun stages: `--only parse` leaves it out.
        memory, memory_goal = session_memory(args.large, tmp) if set(args.only) - {"parse"} else ({}, 0)
    print(f"time per operator (us), median; growth from {args.small:,} to {args.large:,} operators")
    missed = 0
    for k in small:
        growth = large[k] / small[k]
        verdict = "met" if growth <= GOAL else f"missed by {growth / GOAL - 1:.0%}"
        missed += growth > GOAL
        print(f"  {k:<34} {small[k] * 1e6:9.2f} {large[k] * 1e6:9.2f}   {growth:5.2f}x   goal <= {GOAL}x   {verdict}")
    for name in ("chain", "resnet"):
        ratio = large[f"parse ({name})"] / large[f"onnx.load ({name})"]
        print(f"  parse against onnx.load ({name}, {args.large:,})   {ratio:5.2f}x   goal <= 5x   "
              f"{'met' if ratio <= 5 else f'missed by {ratio / 5 - 1:.0%}'}")
    for label, used in memory.items():
        print(f"  {label} session of the {args.large:,} chain: {used / 2**20:6.1f} MiB against "
              f"{memory_goal / 2**20:.1f} MiB (parameters + 1 KiB per operator)   "
              f"{'met' if used <= memory_goal else f'missed by {used / memory_goal - 1:.0%}'}")
    print(f"{len(small) - missed} of {len(small)} growth goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
