"""norvik: Python interface of the neural-network compiler and runtime."""

import importlib
import importlib.abc
import importlib.machinery
import os
import re
import sys

# The OpenMP runtime of the host kernels reads its wait policy once, when it loads with the
# first native module. Its default keeps idle team threads spinning for milliseconds after
# each parallel region, which takes the cores of other processes and, when the machine is
# full, the time slices the team's own working threads need. Unless the user chose a policy,
# team threads spin for about a third of a millisecond (enough to bridge the gaps between
# one operation's parallel region and the next) and then sleep.
if not any(name in os.environ for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")):
    os.environ["GOMP_SPINCOUNT"] = "30000"

# The loader's text for a shared library that the system cannot find.
_MISSING_LIBRARY = re.compile(r"^(?P<library>[^:\s]+): cannot open shared object file")


class _Loader(importlib.abc.Loader):
    """Loads a module of the package; a shared library it needs that is absent is named."""

    def __init__(self, inner):
        self._inner = inner

    def create_module(self, spec):
        try:
            return self._inner.create_module(spec)
        except ImportError as err:
            found = _MISSING_LIBRARY.match(str(err))
            if found is None:
                raise
            raise ImportError(
                f"{spec.name} cannot be loaded: the shared library {found['library']} is missing. "
                "Reinstall norvik, or install the system packages it needs with scripts/deps.",
                name=spec.name, path=spec.origin) from err

    def exec_module(self, module):
        self._inner.exec_module(module)


class _Finder(importlib.abc.MetaPathFinder):
    """Finds the package's extension modules as usual and gives them the loader above."""

    def find_spec(self, fullname, path, target=None):
        if path is None or not fullname.startswith(__name__ + "."):
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            spec.loader = _Loader(spec.loader)
        return spec


if not any(isinstance(finder, _Finder) for finder in sys.meta_path):
    sys.meta_path.insert(0, _Finder())


def _alias_bare_names():
    # Some modules import gorn and pask by their bare names. Loading one shared object
    # twice under two names would register its classes twice, so the bare names are made
    # to resolve to the modules already loaded here.
    for name in ("gorn", "pask"):
        try:
            module = importlib.import_module(f"{__name__}.{name}")
        except ModuleNotFoundError as err:
            if err.name != f"{__name__}.{name}":
                raise
            continue
        sys.modules.setdefault(name, module)


_alias_bare_names()
