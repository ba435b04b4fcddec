"""What the accelerator backend modules km510backend and selobackend share: the import of
pask in their module entries, and the host kernels their backends compute with."""

import pytest

from helpers import run_python

BACKENDS = [("km510backend", "KM510Backend", "km510://sim0"), ("selobackend", "SeloBackend", "selo://sim0")]


@pytest.mark.parametrize("module", [m for m, _, _ in BACKENDS])
@pytest.mark.parametrize("blocked, result", [
    (["norvik.pask"], "loaded"), (["norvik.pask", "pask"], "refused initialization failed | ModuleNotFoundError")])
def test_the_module_imports_the_bare_pask_when_norvik_pask_fails(module, blocked, result):
    code = ("import norvik, norvik.pask\n"
            + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
            + f"try:\n    import norvik.{module}\n    print('loaded')\n"
            "except ImportError as e:\n    print('refused', e, '|', type(e.__cause__).__name__)\n")
    assert run_python(code).strip() == result


@pytest.mark.parametrize("module, cls, url", BACKENDS)
def test_backends_compute_with_the_host_kernels_without_cpurun_imported(module, cls, url):
    # Sin has a host kernel only (none in the runtime's reference kernels).
    code = f"""
import numpy as np
from norvik import pask, {module} as m
from helpers import activations
net, _ = activations("Sin")
x = np.linspace(-3, 3, 6, dtype=np.float32).reshape(2, 3)
s = pask.Session.Create([m.{cls}], net, [pask.Device.Open("{url}")])
y = np.asarray(s.forward([pask.Tensor(x)])[0])
print("norvik.cpurun" in sys.modules, np.allclose(y, np.sin(x), atol=1e-6))
"""
    assert run_python(code).split() == ["False", "True"]
