"""Builds a chain of activation operators from Python, saves it and loads it back.

Prints the time per operator of each step and the sizes of the files written.
Run with the built package on PYTHONPATH:  python bench/network_chain.py [operators]
"""

import os
import sys
import tempfile
import time

from norvik import gorn


def main(count=10_000):
    tt = gorn.TensorType(gorn.FloatType.FP32(), [1, 64], gorn.Layout())
    wt = gorn.TensorType(gorn.FloatType.FP32(), [64], gorn.Layout())

    def prelu(x):
        alpha = gorn.Params("alpha", wt)
        alpha.fill(lambda i: 0.25)
        return gorn.PReLU(x, alpha)

    # Every fourth operator carries a 256-byte weight, so the parameter file has content.
    kinds = [gorn.Relu, gorn.Sigmoid, gorn.Tanh, prelu]
    steps = []

    def step(label, fn):
        start = time.perf_counter()
        result = fn()
        steps.append((label, time.perf_counter() - start))
        return result

    def build():
        net = gorn.Network("chain", gorn.Framework.ONNX, "1")
        inp = gorn.Input(tt)
        net.addOp(inp)
        x = inp[0]
        for i in range(count):
            op = kinds[i % len(kinds)](x)
            net.addOp(op)
            x = op[0]
        net.addOp(gorn.Output(x))
        return net

    net = step("build (create + addOp)", build)
    with tempfile.TemporaryDirectory() as tmp:
        json_path = os.path.join(tmp, "chain.json")
        raw_path = os.path.join(tmp, "chain.raw")
        flat_path = os.path.join(tmp, "chain.flat")
        step("dumpJsonAndParams", lambda: net.dumpJsonAndParams(json_path, raw_path))
        step("dumpFlatToFile", lambda: net.dumpFlatToFile(flat_path))
        loaded = step("CreateFromJsonFile", lambda: gorn.Network.CreateFromJsonFile(json_path))
        step("loadParamsFromFile", lambda: loaded.loadParamsFromFile(raw_path))
        flat = step("CreateFromFlatFile", lambda: gorn.Network.CreateFromFlatFile(flat_path))
        sizes = {p: os.path.getsize(p) for p in (json_path, raw_path, flat_path)}

    assert len(loaded.ops) == len(net.ops) == len(flat.ops) == count + 2
    ops = count + 2
    print(f"network of {ops} operators ({count} activations in a chain)")
    for label, seconds in steps:
        print(f"  {label:<26} {seconds * 1e6 / ops:9.2f} us/op   ({seconds:.3f} s)")
    for path, size in sizes.items():
        print(f"  {os.path.basename(path):<26} {size:>11,} bytes  ({size / ops:.0f} bytes/op)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10_000)
