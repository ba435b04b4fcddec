"""Searches and rewrites a two-operator pattern (Abs -> Relu) over a chain of operators.

The chain alternates Abs and Relu, so every Relu ends a match. The rewrite replaces each
pair by one Relu through replaceGroup, once resuming after each match (Continue) and once
starting the search over after each match (the default). Prints the time per operator.
Run with the built package on PYTHONPATH:  python bench/pattern_rewrite.py [operators]
"""

import sys
import time

from norvik import gorn


def build(count):
    tt = gorn.TensorType(gorn.FloatType.FP32(), [1, 64], gorn.Layout())
    net = gorn.Network("chain", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tt)
    net.addOp(inp)
    x = inp[0]
    for i in range(count):
        op = (gorn.Abs if i % 2 == 0 else gorn.Relu)(x)
        net.addOp(op)
        x = op[0]
    net.addOp(gorn.Output(x))
    return net


def main(count=10_000):
    abs_p = gorn.IsOp(gorn.Abs, gorn.Wildcard())
    relu_p = gorn.IsOp(gorn.Relu, abs_p[0])
    ops = count + 2
    rows = []

    def timed(label, fn):
        start = time.perf_counter()
        result = fn()
        rows.append((label, time.perf_counter() - start))
        return result

    net = build(count)
    found = timed("search", lambda: net.search(relu_p))
    assert len(found) == count // 2
    timed("search (alternatives)", lambda: net.search(abs_p | gorn.IsOp(gorn.Relu, gorn.Anycards())))

    def fuse(resume):
        def callback(network, match):
            network.replaceGroup(match, gorn.Relu(match[abs_p].inputs[0]))
            if resume:
                network.rewriter().Continue()
        return callback

    for label, resume in (("rewrite, Continue", True), ("rewrite, start over", False)):
        net = build(count)
        timed(label, lambda: net.rewrite(relu_p, fuse(resume)))
        assert len(net.ops) == ops - count // 2 and net.search(relu_p) == []

    print(f"chain of {ops} operators ({count // 2} Abs -> Relu pairs)")
    for label, seconds in rows:
        print(f"  {label:<24} {seconds * 1e6 / ops:9.2f} us/op   ({seconds:.3f} s)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000)
