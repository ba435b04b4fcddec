"""The operator registry follows its list: every row registers its class, in list order."""

import pathlib
import re

from norvik import gorn

OP_LIST = pathlib.Path(__file__).parents[2] / "gorn" / "python" / "ops" / "op_list.h"
ROWS = re.findall(r"^\s*OP\((\w+)\)", OP_LIST.read_text(), flags=re.M)


def operator_classes():
    """Row name -> Python name of every operator class bound under its own name."""
    return {name.lower(): name for name, cls in vars(gorn).items()
            if isinstance(cls, type) and issubclass(cls, gorn.Operation) and cls.__name__ == name
            and cls not in (gorn.Operation, gorn.Input, gorn.Output)}


def test_the_list_names_97_operators_once():
    assert len(ROWS) == 97 and len(set(ROWS)) == 97


def test_rows_register_their_classes_in_list_order():
    classes = operator_classes()
    assert sorted(classes) == sorted(ROWS)
    module_names = list(vars(gorn))
    positions = [module_names.index(classes[name]) for name in ROWS]
    assert positions == sorted(positions)
