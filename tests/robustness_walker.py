"""Calls every class, method, property and function of one module with hostile arguments.

Each class's own members are called on instances of that class with the full set of
arguments; the members it inherits are called on its instances too (a Value receives the
members of Data and ObjectRef, an operator those of Operation), with a shorter set, so that
an override or a down-cast that breaks a base member is found without multiplying the
walk's run time.

Every member is also called with None as its receiver (`Cls.method(None, ...)`), as a
caller reaching the unbound function may.

Run as `python robustness_walker.py MODULE TRACE_FILE`. Any Python exception is an
acceptable answer; a crash ends the process, and the parent reads the call that was
running from TRACE_FILE (a shared memory-mapped file).
"""

import importlib
import inspect
import itertools
import math
import mmap
import os
import random
import sys

TRACE_SIZE = 4096

# Names that change process-wide state or wait for outside events; none so far.
SKIP = set()


class Trace:
    def __init__(self, path):
        with open(path, "wb") as f:
            f.write(b"\0" * TRACE_SIZE)
        self._file = open(path, "r+b")
        self._map = mmap.mmap(self._file.fileno(), TRACE_SIZE)

    def set(self, text):
        data = text.encode("utf-8", "replace")[: TRACE_SIZE - 1]
        self._map.seek(0)
        self._map.write(data + b"\0" * (TRACE_SIZE - len(data)))


# A FIFO in the working directory (made by main), given wherever a path or a plug-in
# library may be taken: a call that opened it for reading would wait for a writer.
FIFO = "fifo.so"


def hostile_values():
    return [
        None, True, 0, -1, 1, 7, 2**62, -(2**63), 2**64, 2**70, -(2**70), 1.5, -0.0,
        math.nan, math.inf, -math.inf, "", "x", FIFO, "a" * 4096, "\u00e9\u4e2d", b"", b"\xff\x00",
        bytearray(b"ab"), [], [None], [1, 2, 3], [1.5, "x"], list(range(100000)), {}, {"k": None},
        (), (1, 2), object(), int, lambda *a, **k: None,
    ]


def short(value):
    try:
        text = repr(value) if not isinstance(value, list) or len(value) < 8 else f"<list of {len(value)}>"
    except Exception:  # e.g. a never-constructed enumeration value
        text = f"<{type(value).__name__} without repr>"
    return text if len(text) < 80 else text[:77] + "..."


def inherited_members(cls):
    """(name, raw attribute) of the members cls inherits from the module's classes, each
    with the definition that cls resolves to, without the static ones."""
    own = set(vars(cls))
    seen = set()
    out = []
    for base in cls.__mro__[1:]:
        if base.__module__ != cls.__module__:
            continue  # pybind11's base object and Python's object
        for attr, raw in sorted(vars(base).items()):
            if attr in own or attr in seen:
                continue
            seen.add(attr)
            if isinstance(raw, staticmethod) or type(raw).__name__ == "pybind11_static_property":
                continue
            out.append((attr, raw))
    return out


def classes_of(module):
    return [v for _, v in sorted(vars(module).items()) if inspect.isclass(v) and not issubclass(v, BaseException)]


def never_constructed(cls):
    try:
        return [cls.__new__(cls)]
    except Exception:
        return []


def constructed(cls):
    """A default instance and an Init() instance, where they can be made."""
    made = []
    for factory in (lambda: cls(), lambda: cls.Init()):
        try:
            made.append(factory())
        except Exception:
            pass
    return made


def receivers_of(cls, made):
    """The receivers each member is called on: the constructed instances, a fresh
    never-constructed one (one that an earlier member, __init__, constructed no longer
    shows the fault) and None."""
    return made + never_constructed(cls) + [None]


def get_member(raw, r, attr):
    return raw.fget(r) if r is None else getattr(r, attr)


def set_member(raw, r, attr, v):
    if r is None:
        raw.fset(r, v)
    else:
        setattr(r, attr, v)


def instances_of(cls):
    """Receivers: the constructed instances and one never constructed."""
    return constructed(cls) + never_constructed(cls)


def main():
    module = importlib.import_module(sys.argv[1])
    trace = Trace(sys.argv[2])
    os.mkfifo(FIFO)
    rng = random.Random(1234)
    classes = classes_of(module)
    # "k/n" walks the module functions (k == 0) and every n-th class from k, so that a
    # large module can be walked by n processes at once; the pool of instances stays whole.
    shard, shards = map(int, (sys.argv[3] if len(sys.argv) > 3 else "0/1").split("/"))
    pool = hostile_values()
    for cls in classes:
        pool.extend(instances_of(cls))
    base = hostile_values()

    def arg_sets():
        yield ()
        sample = base + rng.sample(pool, min(24, len(pool)))
        for v in sample:
            yield (v,)
            yield (v, v)
        for _ in range(40):
            yield tuple(rng.choice(sample) for _ in range(2))
        for _ in range(30):
            yield tuple(rng.choice(sample) for _ in range(3))

    # The shorter set for inherited members: no arguments, then single values, pairs and
    # triples drawn from the hostile values (without the costly huge list) and instances.
    light = [v for v in base if not (isinstance(v, list) and len(v) > 1000)]

    def inherited_arg_sets():
        yield ()
        sample = rng.sample(light, 10) + rng.sample(pool, min(6, len(pool)))
        for v in sample:
            yield (v,)
        for _ in range(6):
            yield tuple(rng.choice(sample) for _ in range(2))
        for _ in range(3):
            yield tuple(rng.choice(sample) for _ in range(3))

    calls = 0

    def attempt(label, fn, args):
        nonlocal calls
        trace.set(f"{label}({', '.join(short(a) for a in args)})")
        calls += 1
        try:
            fn(*args)
        except Exception:
            pass

    for name, obj in sorted(vars(module).items()) if shard == 0 else ():
        if callable(obj) and not inspect.isclass(obj) and f"{sys.argv[1]}.{name}" not in SKIP:
            for args in arg_sets():
                attempt(name, obj, args)

    for cls in classes[shard::shards]:
        cname = cls.__name__
        for args in arg_sets():
            attempt(cname, cls, args)
        made = constructed(cls)
        for attr, raw in sorted(vars(cls).items()):
            receivers = receivers_of(cls, made)
            label = f"{cname}.{attr}"
            if label in SKIP or attr in ("__new__", "__init_subclass__", "__subclasshook__", "__class__"):
                continue
            if type(raw).__name__ == "pybind11_static_property":
                receivers = receivers[:-1]  # bound to the class, not to a receiver
            if isinstance(raw, property) or type(raw).__name__ == "pybind11_static_property":
                for r in receivers:
                    attempt(label + " get", lambda r=r: get_member(raw, r, attr), ())
                    for v in base:
                        attempt(label + " set", lambda v, r=r: set_member(raw, r, attr, v), (v,))
                continue
            bound_static = inspect.isbuiltin(getattr(cls, attr, None)) and isinstance(raw, staticmethod)
            if bound_static or isinstance(raw, staticmethod):
                for args in arg_sets():
                    attempt(label, getattr(cls, attr), args)
                continue
            if not callable(raw):
                continue
            for r in receivers:
                # With None as receiver a call is refused at once or crashes, whatever
                # the arguments: the shorter set reaches the arities the full one does.
                for args in arg_sets() if r is not None else inherited_arg_sets():
                    attempt(label, lambda *a, r=r: raw(r, *a), args)
        for attr, raw in inherited_members(cls):
            receivers = receivers_of(cls, made)
            label = f"{cname}.{attr} (inherited)"
            if f"{cname}.{attr}" in SKIP or attr in ("__new__", "__init_subclass__", "__subclasshook__", "__class__"):
                continue
            if isinstance(raw, property):
                for r in receivers:
                    attempt(label + " get", lambda r=r: get_member(raw, r, attr), ())
                    for v in light[::4]:
                        attempt(label + " set", lambda v, r=r: set_member(raw, r, attr, v), (v,))
                continue
            if not callable(raw):
                continue
            for r in receivers:
                for args in inherited_arg_sets():
                    attempt(label, lambda *a, r=r: raw(r, *a), args)
        for r in made + never_constructed(cls):
            attempt(f"{cname} buffer", lambda r=r: memoryview(r), ())
            attempt(f"{cname} str", lambda r=r: (str(r), repr(r)), ())
            attempt(f"{cname} hash", lambda r=r: hash(r), ())
            for other in itertools.islice(pool, 0, None, max(1, len(pool) // 40)):
                attempt(f"{cname} ==", lambda o, r=r: (r == o, r != o), (other,))
    trace.set("")
    print(f"{sys.argv[1]}: {calls} calls survived")


if __name__ == "__main__":
    main()
