"""Mutated ONNX models, calibration samples, images and plug-in libraries: each loads (and
runs) or is refused with gorn.Error, never crashes, hangs or writes outside its directory.
The cases run in forked children with time and memory limits (tests/fuzz_inputs.py); a
failure names the seed that reproduces it."""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).parent
KINDS = ["onnx", "samples", "images", "plugins"]
CASES = 300


def test_mutated_inputs_load_or_are_refused(tmp_path):
    # The three kinds run side by side, each in its own driver process.
    drivers = {kind: subprocess.Popen([sys.executable, str(HERE / "fuzz_inputs.py"), kind, "0", str(CASES),
                                       str(tmp_path / kind)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for kind in KINDS}
    failed = []
    try:
        for kind, driver in drivers.items():
            out, err = driver.communicate(timeout=600)
            if driver.returncode != 0 or f"{kind}: {CASES} cases" not in out:
                failed.append(f"{kind} (rc {driver.returncode}):\n{out[-3000:]}\n{err[-3000:]}")
    finally:
        for driver in drivers.values():
            driver.kill()
            driver.wait()
    assert not failed, "\n".join(failed)
