"""Native failures become gorn.Error / gorn.InternalError, in every module."""

import _norvik_probe as probe
import pytest

from norvik import gorn


@pytest.mark.parametrize(
    "call, cls, message",
    [
        (lambda: probe.throw_error("bad thing"), gorn.Error, "bad thing"),
        (lambda: probe.throw_internal("broken"), gorn.InternalError, "broken"),
        (lambda: probe.throw_std("plain"), RuntimeError, "plain"),
        (lambda: probe.throw_error_bytes(b"bad \xff byte"), gorn.Error, "bad \\xff byte"),
        (lambda: probe.check_positive(-3), gorn.Error, "Check failed: (n > 0) is false\nvalue -3 is not positive"),
        (
            lambda: probe.negative_array(-1),
            gorn.Error,
            "Check failed: cap >= 0\nValueError: cannot construct an Array of negative size",
        ),
    ],
)
def test_translation(call, cls, message):
    with pytest.raises(cls) as info:
        call()
    assert type(info.value) is cls and str(info.value) == message


def test_internal_error_is_caught_as_error_and_runtime_error():
    for base in (gorn.Error, RuntimeError):
        with pytest.raises(base):
            probe.throw_internal("x")


def test_check_passes_through_on_success_and_thread_entries_are_fresh():
    assert probe.check_positive(5) == 5
    with pytest.raises(gorn.Error, match="value 0 is not positive$"):
        probe.check_positive(0)
    # A second failure starts a new message instead of appending to the first.
    with pytest.raises(gorn.Error) as info:
        probe.check_positive(-1)
    assert str(info.value) == "Check failed: (n > 0) is false\nvalue -1 is not positive"


def test_checks_in_threads_use_their_own_entries():
    import threading

    messages = []

    def worker(n):
        try:
            probe.check_positive(-n)
        except gorn.Error as err:
            messages.append(str(err))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(messages) == sorted(f"Check failed: (n > 0) is false\nvalue {-n} is not positive" for n in range(1, 9))


def past_the_end_cases():
    from helpers import chain

    net = chain(2)
    layout = gorn.Layout.NHWC()
    return [
        (net, lambda: net[len(net.ops)], list(net.ops)),
        (net[1], lambda: net[1][len(net[1].outputs)], list(net[1].outputs)),
        (layout, lambda: layout[layout.numAxis()], [layout[i] for i in range(layout.numAxis())]),
    ]


@pytest.mark.parametrize("case", range(3), ids=["network", "operation", "layout"])
def test_an_index_past_the_end_is_both_gorn_error_and_index_error(case):
    seq, past, items = past_the_end_cases()[case]
    with pytest.raises(gorn.Error) as info:
        past()
    assert isinstance(info.value, IndexError) and type(info.value).__name__ == "IndexError"
    assert "out of" in str(info.value)
    # Iteration by index ends cleanly.
    assert [x.same_as(y) for x, y in zip(list(seq), items)] == [True] * len(items) and len(list(seq)) == len(items)
    assert sum(1 for _ in seq) == len(items)
