"""Helpers shared by the benchmarks."""

import ctypes
import gc
import time
import tracemalloc

LIBC = ctypes.CDLL("libc.so.6")
M_MXFAST, DEFAULT_MXFAST = 1, 128  # mallopt's parameter and glibc's default on 64-bit systems


def settled():
    """Collects Python's garbage and consolidates the main arena's free chunks, so that a timed
    step does not pay for the garbage of the untimed work before it (glibc merges freed
    small chunks only when a later allocation asks for it; changing M_MXFAST merges them at
    once, and it is set back to its default)."""
    gc.collect()
    LIBC.mallopt(M_MXFAST, DEFAULT_MXFAST)


def timed_step(fn):
    """Runs fn once on a settled heap with gc off; returns (CPU seconds of the process, wall
    seconds, fn's result)."""
    settled()
    gc.disable()
    try:
        cpu, wall = time.process_time(), time.perf_counter()
        result = fn()
        return time.process_time() - cpu, time.perf_counter() - wall, result
    finally:
        gc.enable()


def per_call(fn, min_time=0.2, min_calls=5):
    """Seconds per call of fn, averaged over at least min_time seconds."""
    calls = 0
    start = time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
        if calls >= min_calls and elapsed >= min_time:
            return elapsed / calls


def label(nbytes):
    """A byte count as KiB or MiB."""
    return f"{nbytes >> 20} MiB" if nbytes >= 1 << 20 else f"{nbytes >> 10} KiB"


def traced_peak(fn):
    """Bytes that Python and numpy allocate at most while fn runs once."""
    tracemalloc.start()
    tracemalloc.reset_peak()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak
