import gc
import importlib
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # for helpers.py

import norvik

# Every built module is loaded, and with it its native libraries and their process-wide
# objects (the host device), before the first count.
MODULES = sorted(p.name.split(".")[0] for p in pathlib.Path(norvik.__file__).parent.glob("*.so")
                 if not p.name.startswith("lib"))
for _name in MODULES:
    importlib.import_module(f"norvik.{_name}")

try:
    import _norvik_probe
except ImportError as err:  # the probe is built with the tests (scripts/test)
    raise ImportError("the test helper _norvik_probe is missing: run the tests with scripts/test") from err


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long test (large peer models); -m 'not slow' leaves it out")


def live_objects():
    gc.collect()
    return _norvik_probe.live_objects()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    # The module's leak check runs in the teardown of its last test, where the test's own
    # fixture values are still referenced from item.funcargs: drop those references first
    # so that a fixture holding a native handle does not count as a leak.
    if isinstance(getattr(item, "funcargs", None), dict):
        item.funcargs.clear()
    yield


@pytest.fixture(scope="module", autouse=True)
def no_native_leaks():
    """Every test module ends with as many live native nodes as it started with."""
    before = live_objects()
    yield
    after = live_objects()
    assert after == before, f"{after - before} native nodes leaked by this test module"


@pytest.fixture
def open_device():
    """Opens devices by URL and closes them when the test ends."""
    from norvik import pask

    opened = []

    def open_(url):
        device = pask.Device.Open(url)
        opened.append(device)
        return device

    yield open_
    for device in opened:
        try:
            pask.Device.Close(device)
        except Exception:  # closed by the test itself
            pass
    opened.clear()


@pytest.fixture
def live():
    """The count of live native nodes, after a garbage collection."""
    return live_objects
