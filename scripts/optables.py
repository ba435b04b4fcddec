#!/usr/bin/env python3
"""Writes the README's operator tables from the registries and the prose of optables_rows.py.

    scripts/optables.py           rewrite the marked regions of README.md
    scripts/optables.py --check   exit 1, with a diff, when README.md is not current

The registries are read from the build in build/dev (scripts/test builds it, with the test
probe): the operator classes of `gorn` in registration order, the facts each node class
declares, the type keys Cpurun has a kernel and an integer kernel for, and the ONNX operators
the parser converts.
A region lies between the lines `<!-- optable NAME -->` and `<!-- /optable NAME -->`.
"""

import difflib
import importlib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
sys.path.insert(0, str(ROOT / "scripts"))

import optables_rows as rows  # noqa: E402

class Registry:
    """What the built modules register."""

    def __init__(self):
        for sub in ("stage", "testprobe"):
            path = str(ROOT / "build" / "dev" / sub)
            if path not in sys.path:
                sys.path.append(path)
        gorn = importlib.import_module("norvik.gorn")
        importlib.import_module("norvik.cpurun")  # registers the kernels
        probe = importlib.import_module("_norvik_probe")
        classes = {}
        for obj in vars(gorn).values():
            if isinstance(obj, type) and issubclass(obj, gorn.Operation) and obj is not gorn.Operation:
                classes.setdefault(obj.__name__, obj)
        self.operators = list(classes)  # registration order
        self.facts = {name_of(key): f for key, f in probe.op_facts().items() if name_of(key)}
        self.kernels = {name_of(key) for key in probe.kernel_keys()} - {None}
        self.integer_kernels = {name_of(key) for key in probe.integer_kernel_keys()} - {None}
        self.converters = set(probe.onnx_converters())


def name_of(type_key):
    m = re.fullmatch(r"norvik::gorn::(\w+)Node", type_key)
    return m.group(1) if m else None


def entry_name(entry):
    """The operator an entry names: the entry, or the braced name within it."""
    m = re.search(r"\{(\w+)\}", entry)
    return m.group(1) if m else entry


def render_entry(entry):
    return re.sub(r"\{(\w+)\}", r"`\1`", entry) if "{" in entry else f"`{entry}`"


def listed_names(ops):
    """The operators a row's first cell names: its entries, or the backquoted names of a text."""
    return set(re.findall(r"`(\w+)`", ops)) if isinstance(ops, str) else {entry_name(e) for e in ops}


def render_ops(ops):
    return ops if isinstance(ops, str) else ", ".join(render_entry(e) for e in ops)


def names(items):
    return ", ".join(f"`{n}`" for n in items)


def table(header, body):
    cols = len(header)
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * cols]
    lines += ["|" + "|".join(f" {cell} " if cell else " " for cell in row) + "|" for row in body]
    return lines


def coverage(what, listed, registered):
    """Faults: a registered name not listed, a listed one not registered."""
    out = [f"{what}: {n} is not listed" for n in sorted(registered - listed)]
    out += [f"{what}: {n} is listed but not registered" for n in sorted(listed - registered)]
    return out


def regions(reg):
    """The text of each region and the faults found on the way."""
    faults = []
    order = {n: i for i, n in enumerate(reg.operators)}

    # gorn: the operator classes by header.
    listed = [n for _, _, ops in rows.GORN for n in ops]
    faults += coverage("gorn table", set(listed), set(reg.operators))
    faults += [f"gorn table: {n} is listed twice" for n in sorted({n for n in listed if listed.count(n) > 1})]
    body = [(what, f"`{header}`", names(sorted(ops, key=lambda n: order.get(n, len(order)))))
            for what, header, ops in rows.GORN]
    weighted = [n for n in reg.operators if reg.facts.get(n, {}).get("weight_input", -1) >= 0]
    gorn = table(["operators", "header", "classes"], body) + [
        "",
        f"Operators with weights (the quantizer scales them per output channel): {names(weighted)}.",
    ]

    # cpurun: the kernels, then the integer kernels and the operators without a kernel.
    listed = set().union(*(listed_names(ops) for ops, _, _ in rows.CPURUN))
    faults += coverage("cpurun table", listed, reg.kernels)
    body = [(render_ops(ops), kernel, meaning) for ops, kernel, meaning in rows.CPURUN]
    integer = [n for n in reg.operators if n in reg.integer_kernels]
    missing = [n for n in reg.operators if n not in reg.kernels]
    cpurun = table(["operators", "kernel", "meaning, where it differs from ONNX"], body) + [
        "",
        f"Integer kernels for quantized operands (`fixed_point.h`): {names(integer)}.",
        "",
        f"No kernel: {names(missing)}; {rows.CPURUN_NO_KERNEL_ALSO}.",
    ]

    # parse: the ONNX operators.
    listed = set().union(*(listed_names(ops) for ops, _, _ in rows.ONNX))
    faults += coverage("ONNX table", listed - rows.ONNX_NOT_CONVERTED, reg.converters)
    body = [(render_ops(ops), g, h) for ops, g, h in rows.ONNX]
    onnx = table(["ONNX", "gorn", "what must hold"], body)

    return {"gorn": gorn, "cpurun": cpurun, "onnx": onnx}, faults


def rewrite(text, texts):
    """README text with every marked region replaced; KeyError for a region not marked."""
    for name, lines in texts.items():
        pattern = re.compile(rf"(<!-- optable {name} -->\n).*?(<!-- /optable {name} -->)", re.S)
        if not pattern.search(text):
            raise KeyError(f"README.md has no region {name}")
        text = pattern.sub(lambda m: m.group(1) + "\n".join(lines) + "\n" + m.group(2), text)
    return text


def main(argv):
    reg = Registry()
    texts, faults = regions(reg)
    if faults:
        print("\n".join(faults), file=sys.stderr)
        return 1
    old = README.read_text()
    new = rewrite(old, texts)
    if "--check" in argv:
        if new != old:
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True), "README.md",
                                                       "generated"))
            return 1
        return 0
    if new != old:
        README.write_text(new)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
