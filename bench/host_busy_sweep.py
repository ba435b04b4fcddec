"""The host backend on a partly busy machine: torchvision's ResNet-18 and EfficientNet-B0
(`torch_cnns.py`'s export, classic exporter at opset 17) at 4 threads in cpurun.Cpurun and in
onnxruntime (CPU provider, 4 intra-op threads), with 0 to 8 CPU-burning processes. Each
runtime runs in a fresh process of its own, as a user runs one, the two alternating, three
processes a side; each process warms up, then times its forwards. Goal: at every count of
busy cores, at most 1.3x onnxruntime's time (the middle of each side's processes).

The burners are left to the scheduler, as host_busy.py's are (--pin keeps one on each of the
last cores of this process's set); the runtimes' processes are not pinned.

  PYTHONPATH=build/dev/stage python3 bench/host_busy_sweep.py [--busy 0,1,...,8] [--models resnet18,efficientnet_b0]
        [--processes 3] [--threads 4] [--warm 1.0] [--time 2.0] [--pin] [--cache build/torch_cnns]

The models must be in the cache: `torch_cnns.py --forms 17 --models resnet18,efficientnet_b0`
writes them (it needs PyTorch; see README.md).
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from host_busy import Burners  # noqa: E402

GOAL = 1.3
MODELS = ["efficientnet_b0", "resnet18"]


def child(side, path, parsed_dir, threads, warm, timed):
    """In a fresh process: seconds per forward of one runtime, after `warm` seconds of forwards."""
    import light_models as lm
    from timing import per_call

    feeds = lm.inputs(path)
    if side == "norvik":
        from norvik import cpurun, gorn
        cpurun.Cpurun.setThreadsNum(threads)
        net = gorn.Network.CreateFromJsonFile(str(pathlib.Path(parsed_dir) / "net.json"))
        net.autoLoadParams(str(pathlib.Path(parsed_dir) / "net.raw"))
        session, tensors = lm.cpurun_session(net), lm.tensors(feeds)
        run = lambda: session.forward(tensors)  # noqa: E731
    else:
        ort, ort_feeds = lm.ort_session(path, threads), dict(feeds)
        run = lambda: ort.run(None, ort_feeds)  # noqa: E731
    per_call(run, min_time=warm, min_calls=3)
    print(per_call(run, min_time=timed, min_calls=5))


def in_process(side, path, parsed_dir, args):
    out = subprocess.run([sys.executable, __file__, "--child", side, str(path), str(parsed_dir), str(args.threads),
                          str(args.warm), str(args.time)], capture_output=True, text=True, env=os.environ)
    if out.returncode != 0:
        sys.exit(f"{side} on {path.name} failed:\n{out.stderr}")
    return float(out.stdout.split()[-1])


def main():
    if sys.argv[1:2] == ["--child"]:
        side, path, parsed_dir, threads, warm, timed = sys.argv[2:8]
        return child(side, pathlib.Path(path), parsed_dir, int(threads), float(warm), float(timed))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--busy", default="0,1,2,3,4,5,6,7,8", help="counts of busy cores, comma-separated")
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--processes", type=int, default=3, help="processes per runtime and count")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--warm", type=float, default=1.0, help="seconds of forwards before timing")
    ap.add_argument("--time", type=float, default=2.0, help="seconds of timed forwards")
    ap.add_argument("--pin", action="store_true", help="pin each burner to a core of its own")
    ap.add_argument("--cache", default=str(HERE.parent / "build" / "torch_cnns"))
    args = ap.parse_args()

    import light_models as lm

    # A terminating signal goes through the `with` blocks' clean-up like an exception.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    cores = sorted(os.sched_getaffinity(0))
    models = args.models.split(",")
    paths = {m: pathlib.Path(args.cache) / f"{m}_17.onnx" for m in models}
    missing = [str(p) for p in paths.values() if not p.exists()]
    if missing:
        sys.exit(f"not exported: {', '.join(missing)} (see torch_cnns.py)")
    print(f"{args.threads} threads, {len(cores)} cores, burners {'pinned' if args.pin else 'free'}; load average "
          f"before: {', '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    worst = 0.0
    with tempfile.TemporaryDirectory() as work:
        parsed = {}
        for m, p in paths.items():
            parsed[m] = pathlib.Path(work) / m
            lm.parsed(p, parsed[m])
            parsed[m] = parsed[m] / "jr"
        for busy in map(int, args.busy.split(",")):
            pins = [{c} for c in cores[len(cores) - busy:]] if args.pin and busy else None
            with Burners(busy, pins):
                for m in models:
                    times = {"norvik": [], "onnxruntime": []}
                    for _ in range(args.processes):
                        for side in times:
                            times[side].append(in_process(side, paths[m], parsed[m], args))
                    ours, theirs = (statistics.median(t) for t in times.values())
                    worst = max(worst, ours / theirs)
                    spread = ", ".join(f"{side} {' / '.join(f'{x * 1e3:.1f}' for x in t)}"
                                       for side, t in times.items())
                    print(f"busy {busy}  {m:<16} norvik {ours * 1e3:7.2f} ms, onnxruntime {theirs * 1e3:7.2f} ms, "
                          f"ratio {ours / theirs:5.2f}  ({spread})", flush=True)
    print(f"largest ratio {worst:.2f} against the goal {GOAL:.1f}x: {'met' if worst <= GOAL else 'missed'}; "
          f"load average after: {', '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
