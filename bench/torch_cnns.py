"""torchvision's classification CNNs (seeded random weights) exported to ONNX, on the host
backend (cpurun.Cpurun) against onnxruntime:

- each model in three forms: `torch.onnx.export(..., dynamo=False)` at opset 13 and 17, and
  the default exporter (its own opset, weights as external data);
- seconds per forward at 1 and 4 threads, timed interleaved with onnxruntime in one process
  (goal: geometric mean of the ratios at most 1.2x at each thread count, none above 1.5x);
- peak resident memory of SqueezeNet 1.1 and DenseNet-121 in each form, measured as
  host_backend.py measures the light CNNs' (goal: at most 1.25x onnxruntime's for SqueezeNet,
  onnxruntime's for DenseNet-121).

A form the parser refuses is named with the parser's message and left out of the figures.
PyTorch is needed only to export, which a child process does once into the cache directory
(default build/torch_cnns); the timing process never imports it.

  PYTHONPATH=build/dev/stage venv-torch/bin/python bench/torch_cnns.py   # a venv with torch, torchvision,
                                                                     # onnxscript, onnx, onnxruntime
  ... bench/torch_cnns.py --threads 1 --models resnet18,mobilenet_v2 --forms 13,dynamo
"""

import argparse
import math
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MODELS = ["resnet18", "mobilenet_v2", "mobilenet_v3_small", "mobilenet_v3_large", "efficientnet_b0",
          "squeezenet1_1", "shufflenet_v2_x1_0", "regnet_x_400mf", "googlenet", "densenet121"]
FORMS = ["13", "17", "dynamo"]
MEMORY_MODELS = ["squeezenet1_1", "densenet121"]


def model_path(cache, name, form):
    return pathlib.Path(cache) / f"{name}_{form}.onnx"


def export(cache, names, forms):
    """Writes each model in each form into `cache` (in this process: it imports torch). The
    batch normalisations get the statistics of a few seeded random batches, so that the
    activations keep a sane range through the depth of the network (no denormals)."""
    import torch
    import torchvision

    torch.set_num_threads(2)
    for name in names:
        missing = [f for f in forms if not model_path(cache, name, f).exists()]
        if not missing:
            continue
        torch.manual_seed(0)
        kwargs = {"aux_logits": False, "init_weights": True} if name == "googlenet" else {}
        model = getattr(torchvision.models, name)(weights=None, **kwargs)
        for m in model.modules():
            if isinstance(m, torch.nn.modules.batchnorm._BatchNorm):
                m.momentum = None  # a plain average over the batches
        model.train()
        with torch.no_grad():
            for _ in range(4):
                model(torch.randn(4, 3, 224, 224))
        model.eval()
        x = torch.randn(1, 3, 224, 224)
        for form in missing:
            out = model_path(cache, name, form)
            if form == "dynamo":
                torch.onnx.export(model, (x,), str(out), input_names=["input"], output_names=["logits"])
            else:
                torch.onnx.export(model, (x,), str(out), input_names=["input"], output_names=["logits"],
                                  opset_version=int(form), dynamo=False)
            print(f"exported {out.name}", flush=True)


def ensure_exported(cache, names, forms):
    cache.mkdir(parents=True, exist_ok=True)
    if all(model_path(cache, n, f).exists() for n in names for f in forms):
        return
    run = subprocess.run([sys.executable, __file__, "--export", str(cache), "--models", ",".join(names), "--forms",
                          ",".join(forms)])
    if run.returncode != 0:
        sys.exit("the export failed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", default=str(HERE.parent / "build" / "torch_cnns"))
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--forms", default=",".join(FORMS))
    ap.add_argument("--threads", type=int, nargs="*", default=[1, 4])
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--export", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args()
    names, forms = args.models.split(","), args.forms.split(",")
    if args.export:
        return export(pathlib.Path(args.export), names, forms)
    cache = pathlib.Path(args.cache)
    ensure_exported(cache, names, forms)

    import host_backend as hb
    paths = {f"{n}/{f}": model_path(cache, n, f) for f in forms for n in names}
    with tempfile.TemporaryDirectory() as work:
        parsed = hb.parseable(paths, work)
        for threads in args.threads:
            ratios = hb.light_times(parsed, threads, title="torchvision CNNs")
            for form in forms:
                of = [math.log(r) for k, r in ratios.items() if k.endswith("/" + form)]
                if of:
                    print(f"  form {form}: geometric mean {math.exp(sum(of) / len(of)):.2f}, {len(of)} models")
    if not args.no_memory:
        hb.light_memory({k: p for k, p in parsed.items() if k.split("/")[0] in MEMORY_MODELS})


if __name__ == "__main__":
    main()
