import gc
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # for helpers.py

import norvik.gorn  # noqa: F401  (loads the native libraries before the first count)

try:
    import _norvik_probe
except ImportError as err:  # the probe is built with the tests (scripts/test)
    raise ImportError("the test helper _norvik_probe is missing: run the tests with scripts/test") from err


def live_objects():
    gc.collect()
    return _norvik_probe.live_objects()


@pytest.fixture(scope="module", autouse=True)
def no_native_leaks():
    """Every test module ends with as many live native nodes as it started with."""
    before = live_objects()
    yield
    after = live_objects()
    assert after == before, f"{after - before} native nodes leaked by this test module"


@pytest.fixture
def live():
    """The count of live native nodes, after a garbage collection."""
    return live_objects
