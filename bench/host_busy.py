"""The host backend on a busy machine: the light ShuffleNet at 4 threads in cpurun.Cpurun and
in onnxruntime (CPU provider, 4 intra-op threads), interleaved in one process, first with the
machine as it is, then with eight CPU-burning processes running (stopped on the way out, also
on failure). Goal: on the busy machine, at most 2x onnxruntime's time.

Run against the development build:  PYTHONPATH=build/dev/stage python3 bench/host_busy.py
Options: --rounds N (interleaved rounds per condition, default 3), --burners N (default 8),
--threads N (default 4).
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

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import light_models  # noqa: E402
from timing import per_call  # noqa: E402

GOAL = 2.0


class Burners:
    """`n` processes spinning on a core each, for as long as the `with` block runs; with
    `pins` (a set of cores for each), each kept to its set."""

    def __init__(self, n, pins=None):
        self.n, self.pins, self.procs = n, pins, []

    def __enter__(self):
        # Each spins until this process is gone, also when it is killed outright.
        code = f"import os\nwhile os.getppid() == {os.getpid()}: pass"
        self.procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(self.n)]
        for p, cores in zip(self.procs, self.pins or []):
            os.sched_setaffinity(p.pid, cores)
        time.sleep(0.5)  # let the scheduler spread them
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
        self.procs = []


def measure(label, runs, rounds):
    """Interleaves the runners `rounds` times; prints the middle per-call time of each."""
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            times[name].append(per_call(fn, min_time=0.5, min_calls=3))
    mid = {name: statistics.median(t) for name, t in times.items()}
    ours, theirs = mid["norvik"], mid["onnxruntime"]
    spread = ", ".join(f"{name} {' / '.join(f'{x * 1e3:.1f}' for x in t)}" for name, t in times.items())
    print(f"{label:<5} norvik {ours * 1e3:8.2f} ms, onnxruntime {theirs * 1e3:8.2f} ms, ratio {ours / theirs:5.2f}"
          f"  (rounds: {spread})", flush=True)
    return ours, theirs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--burners", type=int, default=8)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    import numpy as np
    from norvik import cpurun

    # A terminating signal goes through the `with` blocks' clean-up like an exception.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    cpurun.Cpurun.setThreadsNum(args.threads)
    with tempfile.TemporaryDirectory() as work:
        model = light_models.path("shufflenet")
        feeds = light_models.inputs(model)
        session = light_models.cpurun_session(light_models.parsed(model, work))
        ort = light_models.ort_session(model, args.threads)
        tensors = light_models.tensors(feeds)
        got = [np.asarray(t) for t in session.forward(tensors)]
        want = ort.run(None, dict(feeds))
        np.testing.assert_allclose(got[0], want[0], rtol=1e-3, atol=1e-4)
        runs = {"norvik": lambda: session.forward(tensors), "onnxruntime": lambda: ort.run(None, dict(feeds))}

        print(f"light ShuffleNet, {args.threads} threads, {os.cpu_count()} cores; load average before: "
              f"{', '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
        measure("idle", runs, args.rounds)
        with Burners(args.burners):
            ours, theirs = measure("busy", runs, args.rounds)
        ratio = ours / theirs
        verdict = "met" if ratio <= GOAL else "missed"
        print(f"busy ratio {ratio:.2f} against the goal {GOAL:.1f}x: {verdict} "
              f"({args.burners} burning processes)")


if __name__ == "__main__":
    main()
