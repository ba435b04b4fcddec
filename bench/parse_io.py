"""Parsing and loading a large model at file speed: the light VGG-19 (548 MiB of weights).

In one process, interleaved, each step repeated:

- `parse` of VGG-19 with seeded random weights (an opset-13 file of 548 MiB of initializers)
  against its peer, `onnx.load` of the same file plus writing every initializer's bytes
  with numpy (`arr.tofile`) into one file and their MD5 (which parse computes for its
  parameter file) (goal: parse within 2x of the peer);
- `parse` of the light file itself, whose weights are ConstantOfShape nodes that the parser
  folds into the same 548 MiB, against the same peer;
- loading the parsed network (`CreateFromJsonFile` and `autoLoadParams` with its MD5
  check) against creating an onnxruntime session of the model file.

Run on the development build:

    PYTHONPATH=build/dev/stage python3 bench/parse_io.py [--repeats 3]
"""

import argparse
import gc
import hashlib
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

import onnx  # noqa: E402
from onnx import numpy_helper  # noqa: E402

import light_models  # noqa: E402
from norvik import gorn, parse  # noqa: E402

PARSE_GOAL = 2.0


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def parse_to(model, jr):
    parse.parse(parse.NetParams("net", "onnx", str(model), "", False, str(jr), "", "", {}, {}, {}, {}, {}, {}, "", 0))


def peer_write(model, out):
    """onnx.load, then each initializer's bytes written with numpy and hashed with MD5."""
    m = onnx.load(str(model))
    md5 = hashlib.md5()
    with open(out, "wb") as f:
        for t in m.graph.initializer:
            a = numpy_helper.to_array(t)
            a.tofile(f)
            md5.update(memoryview(a).cast("B"))
    return md5.hexdigest()


def load(jr):
    net = gorn.Network.CreateFromJsonFile(str(jr / "net.json"))
    net.autoLoadParams(str(jr / "net.raw"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        model = light_models.with_random_weights("vgg19", tmp / "vgg19.onnx")
        light = light_models.path("vgg19")
        steps = {
            "parse (random weights)": lambda: parse_to(model, tmp / "jr"),
            "parse (folded weights)": lambda: parse_to(light, tmp / "jr_light"),
            "onnx.load + write + MD5": lambda: peer_write(model, tmp / "peer.bin"),
            "load (JSON + parameters, MD5)": lambda: load(tmp / "jr"),
            "onnxruntime session": lambda: light_models.ort_session(model, os.cpu_count()),
        }
        runs = {k: [] for k in steps}
        for _ in range(args.repeats):
            for k, fn in steps.items():
                runs[k].append(timed(fn))
        raw = (tmp / "jr" / "net.raw").stat().st_size
    t = {k: statistics.median(v) for k, v in runs.items()}
    print(f"VGG-19, {raw / 2**20:.0f} MiB of parameters; median of {args.repeats}, load average "
          f"{os.getloadavg()[0]:.1f}")
    for k, v in t.items():
        print(f"  {k:<32} {v:6.2f} s   (runs: {', '.join(f'{x:.2f}' for x in runs[k])})")
    # Ratios within each round (the two sides ran back to back), then their median.
    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(runs[a], runs[b]))

    for k in ("parse (random weights)", "parse (folded weights)"):
        r = ratio(k, "onnx.load + write + MD5")
        print(f"  {k} against onnx.load + write + MD5   {r:5.2f}x   goal <= {PARSE_GOAL}x   "
              f"{'met' if r <= PARSE_GOAL else f'missed by {r / PARSE_GOAL - 1:.0%}'}")
    print(f"  load against the onnxruntime session   {ratio('load (JSON + parameters, MD5)', 'onnxruntime session'):5.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
