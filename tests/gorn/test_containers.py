import struct

import _norvik_probe as probe
import pytest

from norvik import gorn

BOUNDS_CHECK = "Check failed: (-(int64_t)size() <= index && index < (int64_t)size()) is false\n"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class Indexable:
    def __index__(self):
        return 7


# ---------------------------------------------------------------------------------------
# Array arguments and results


@pytest.mark.parametrize(
    "arg, out",
    [
        ([1, 2, 3], [1, 2, 3]),
        ((4, 5), [4, 5]),
        ([True, False], [1, 0]),
        (bytearray(b"\x01\xff"), [1, 255]),
        ([Indexable()], [7]),
        ([-(2**63), 2**63 - 1], [-(2**63), 2**63 - 1]),
        ([], []),
    ],
)
def test_int_array_accepts_sequences(arg, out):
    result = probe.int_array(arg)
    assert result == out and all(type(v) is int for v in result)


@pytest.mark.parametrize("arg", ["123", b"123", [1.0], [2**63], [None], 5, None, {1: 2}])
def test_int_array_refuses(arg):
    with pytest.raises(TypeError):
        probe.int_array(arg)


def test_float_array_narrows_to_32_bits():
    result = probe.float_array([0.1, 2, 1.5])
    assert result == [f32(0.1), 2.0, 1.5] and all(type(v) is float for v in result)
    with pytest.raises(TypeError):
        probe.float_array(["x"])


def test_bool_array_conversion_passes():
    assert probe.bool_array([True, False]) == [True, False]
    # ints only pass in the converting pass, by their truth value
    assert probe.bool_array([1, 0]) == [True, False]
    assert probe.bool_array([None]) == [False]
    with pytest.raises(TypeError):
        probe.bool_array([[1]])


def test_handle_array():
    s = gorn.String("a")
    out = probe.handle_array([s, gorn.Layout.NHWC()])
    assert [type(v) for v in out] == [gorn.ObjectRef, gorn.ObjectRef]
    assert out[0].same_as(s)
    with pytest.raises(TypeError):
        probe.handle_array([s, None])
    with pytest.raises(TypeError):
        probe.handle_array([gorn.ObjectRef.__new__(gorn.ObjectRef)])


def test_sequence_without_length_ends_the_call():
    with pytest.raises(TypeError) as err:
        probe.int_array(gorn.Layout.NHWC())
    assert "len()" in str(err.value)


def test_results_are_new_lists():
    l = gorn.Layout.NHWC()
    first, second = l.axis_names, l.axis_names
    assert first is not second and [a.name for a in first] == [a.name for a in second]
    src = [1, 2]
    assert probe.int_array(src) is not src


@pytest.mark.parametrize("n, capacity", [(0, 2), (1, 2), (2, 2), (3, 3), (5, 5), (9, 9)])
def test_array_capacity(n, capacity):
    # up to two elements live in the node; more get a block of exactly their count
    assert probe.array_capacity(list(range(n))) == capacity


def model_edits(items, steps):
    out = list(items)
    for step in steps:
        if step[0] == "push":
            out.append(step[1])
        elif step[0] == "insert":
            out.insert(step[1], step[2])
        elif step[0] == "erase":
            del out[step[1]]
        elif step[0] == "set":
            out[step[1]] = step[2]
        else:
            out.clear()
    return out


# Edits that cross the two inline elements in either direction.
EDITS = [
    ([], [("push", 1), ("push", 2), ("push", 3)]),
    ([1, 2], [("insert", 0, 9)]),
    ([1, 2], [("insert", 1, 9)]),
    ([1, 2], [("insert", 2, 9)]),
    ([1, 2, 3], [("erase", 0)]),
    ([1, 2, 3], [("erase", 2), ("push", 4), ("insert", 0, 5)]),
    ([1, 2, 3, 4, 5], [("erase", 1), ("erase", 1), ("erase", 1), ("set", 1, 7)]),
    ([1, 2, 3], [("clear",), ("push", 4)]),
    ([1], [("insert", 0, 2), ("set", 1, 3), ("push", 4), ("push", 5), ("push", 6)]),
]


@pytest.mark.parametrize("items, steps", EDITS)
def test_array_edits_across_inline_room(items, steps):
    edited, source, capacity = probe.int_array_edits(items, steps)
    assert edited == model_edits(items, steps)
    assert source == items  # the shared node was copied before the first edit
    assert capacity >= max(len(edited), 2)


@pytest.mark.parametrize("items, steps", EDITS)
def test_handle_array_edits_across_inline_room(items, steps, live):
    # handles moved between the node and its heap block keep their identity and counts
    s = [gorn.String(str(i)) for i in range(10)]

    def handles(step):
        # the value of a push, insert or set is its last entry
        return step[:-1] + (s[step[-1]],) if step[0] in ("push", "insert", "set") else step

    before = live()
    edited, source, _ = probe.handle_array_edits([s[i] for i in items], [handles(st) for st in steps])
    expected = model_edits(items, steps)
    assert len(edited) == len(expected)
    assert all(e.same_as(s[i]) for e, i in zip(edited, expected))
    assert len(source) == len(items) and all(e.same_as(s[i]) for e, i in zip(source, items))
    del edited, source
    assert live() == before


@pytest.mark.parametrize("index, value", [(0, 10), (2, 30), (-1, 30), (-3, 10)])
def test_array_index(index, value):
    assert probe.array_item([10, 20, 30], index) == value


@pytest.mark.parametrize("items, index", [([10, 20, 30], 3), ([10, 20, 30], 5), ([10, 20, 30], -4), ([], 0), ([], -1)])
def test_array_index_out_of_bounds(items, index):
    with pytest.raises(gorn.Error) as err:
        probe.array_item(items, index)
    assert str(err.value) == BOUNDS_CHECK + f"Index {index} out of bounds {len(items)}"


def test_negative_array_size():
    with pytest.raises(gorn.Error) as err:
        probe.negative_array(-1)
    assert str(err.value) == "Check failed: cap >= 0\nValueError: cannot construct an Array of negative size"
    assert probe.negative_array(2) == 2


# ---------------------------------------------------------------------------------------
# Optional


def test_optional_results():
    s = gorn.String("x")
    assert probe.optional_handle(None) is None
    out = probe.optional_handle(s)
    assert type(out) is gorn.ObjectRef and out.same_as(s)
    # an empty handle is an empty optional
    assert probe.optional_handle(gorn.ObjectRef()) is None
    assert gorn.Layout.NHWC().get("D") is None


@pytest.mark.parametrize("empty", [None, gorn.ObjectRef()], ids=["none", "undefined-handle"])
def test_optional_value_of_empty(empty):
    # an optional handle is one slot: an undefined handle leaves it empty
    with pytest.raises(gorn.Error) as err:
        probe.optional_value(empty)
    assert str(err.value) == "Check failed: (data_ != nullptr) is false\n"
    assert probe.optional_value(gorn.String("y")).defined()


# ---------------------------------------------------------------------------------------
# Map


def test_map_round_trip():
    a, b = gorn.String("va"), gorn.Layout.NHWC()
    out = probe.map_roundtrip({"a": a, b"b": b})
    assert list(out) == ["a", "b"]
    assert all(type(v) is gorn.ObjectRef for v in out.values())
    assert out["a"].same_as(a) and out["b"].same_as(b)
    assert probe.map_roundtrip({}) == {}


@pytest.mark.parametrize("arg", [[("a", gorn.String("x"))], {1: gorn.String("x")}, {"a": None}, {"a": 1}, None])
def test_map_refuses(arg):
    with pytest.raises(TypeError):
        probe.map_roundtrip(arg)


def test_map_key_that_is_not_a_string():
    with pytest.raises(TypeError):
        probe.map_with_handle_key(gorn.Layout.NHWC(), gorn.String("v"))
