"""norvik: Python interface of the neural-network compiler and runtime."""

import importlib
import sys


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
