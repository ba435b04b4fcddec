"""Python file objects as native streams, seen through the network's stream methods."""

import io
import warnings

import pytest

from helpers import run_python
from norvik import gorn


class Recorder(io.BytesIO):
    """A BytesIO that records every call the native stream makes on it."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.calls = []

    def write(self, b):
        self.calls.append(("write", len(b)))
        return super().write(b)

    def read(self, n=-1):
        self.calls.append(("read", n))
        return super().read(n)

    def seek(self, off, whence=0):
        self.calls.append(("seek", off, whence))
        return super().seek(off, whence)

    def tell(self):
        self.calls.append(("tell",))
        return super().tell()


class WriteOnly:
    def __init__(self):
        self.chunks = []

    def write(self, b):
        self.chunks.append(bytes(b))


class ReadOnly:
    """Sequential input: read only, no seek or tell."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.requests = []

    def read(self, n):
        self.requests.append(n)
        out = self.data[self.pos : self.pos + n]
        self.pos += len(out)
        return out


class TellRaises(io.BytesIO):
    def __init__(self, exc, data=b""):
        super().__init__(data)
        self.exc = exc

    def tell(self):
        raise self.exc


def make_net():
    """A network with one 1500-byte parameter block, so its blob is longer than a chunk."""
    tt = gorn.TensorType(gorn.FloatType.FP32(), [375], gorn.Layout())
    n = gorn.Network("s", gorn.Framework.ONNX, "1")
    inp = gorn.Input(tt)
    n.addOp(inp)
    w = gorn.Params("w", tt)
    w.fill(lambda i: float(i))
    op = gorn.Relu(inp[0])
    op.addInput(w)
    n.addOp(op)
    n.addOp(gorn.Output(op[0]))
    return n


def blob_of(net):
    b = io.BytesIO()
    net.dumpParams(b)
    return b.getvalue()


def test_json_reaches_the_object_before_the_call_returns():
    net = make_net()
    buf = io.BytesIO()
    assert net.dumpJson(buf) is None
    text = buf.getvalue()
    assert text.startswith(b'{"format":"norvik.gorn.network"') and text.endswith(b"}\n")


def test_output_is_written_in_chunks_of_1024_plus_the_overflowing_byte():
    net = make_net()
    rec = Recorder()
    net.dumpParams(rec)
    writes = [c[1] for c in rec.calls if c[0] == "write"]
    total = len(rec.getvalue())
    assert 1025 < total < 2050
    assert writes == [1024, 1, total - 1025]
    assert rec.calls[-1] == ("seek", 0, 1)  # the final flush restores the position


def test_nothing_written_means_no_write_call():
    rec = Recorder()
    with pytest.raises(gorn.Error, match="undefined handle"):
        gorn.Network().dumpJson(rec)  # fails before any output
    assert [c for c in rec.calls if c[0] != "tell"] == []


def test_an_object_with_only_write_works_sequentially():
    out = WriteOnly()
    gorn.Network.Init().dumpJson(out)
    assert b"".join(out.chunks).startswith(b'{"format"')


def test_output_starts_at_the_objects_position():
    buf = io.BytesIO()
    buf.write(b"HEAD")
    gorn.Network.Init().dumpJson(buf)
    assert buf.getvalue().startswith(b'HEAD{"format"')


def test_a_failing_final_flush_reaches_the_caller(tmp_path):
    # A text-mode file refuses bytes; the JSON is short, so only the final flush writes.
    with open(tmp_path / "t.json", "w") as f:
        with pytest.raises(TypeError):
            gorn.Network.Init().dumpJson(f)


def test_write_raising_is_that_exception():
    class Boom(Exception):
        pass

    class Bad:
        def write(self, b):
            raise Boom("no space")

    with pytest.raises(Boom, match="no space"):
        gorn.Network.Init().dumpJson(Bad())


FAILING_WRITER = """
from norvik import gorn
from test_stream import make_net


class Boom(Exception):
    pass


class FailsAfter:
    def __init__(self, limit):
        self.limit, self.written = limit, 0

    def write(self, b):
        self.written += len(b)
        if self.written > self.limit:
            raise Boom("no space")


net = make_net()
net.ops[1].setName("r" * 3000)  # the JSON passes several chunks
try:
    net.{method}(FailsAfter({limit}))
    print("written")
except Boom as e:
    print("Boom", e)
"""


@pytest.mark.parametrize("method", ["dumpJson", "dumpParams"])
@pytest.mark.parametrize("limit", [0, 1024, 1100])
def test_a_writer_raising_part_way_is_that_exception(method, limit):
    # In a child process: a stream that throws again while the first exception unwinds
    # ends the process.
    out = run_python("import sys, os\nsys.path.insert(0, os.path.join(sys.path[0], 'gorn'))\n"
                     + FAILING_WRITER.format(method=method, limit=limit))
    assert out == "Boom no space\n"


@pytest.mark.parametrize("obj", [None, object(), "path", b"bytes", 3])
def test_objects_without_write_or_read_do_not_convert(obj):
    net = make_net()
    with pytest.raises(TypeError):
        net.dumpJson(obj)
    with pytest.raises(TypeError):
        net.loadParams(obj)


def test_load_leaves_a_seekable_object_right_after_the_blob():
    net = make_net()
    blob = blob_of(net)
    rec = Recorder(b"PRE" + blob + b"TAIL" * 400)
    rec.seek(3)
    net.loadParams(rec)
    assert rec.tell() == 3 + len(blob)
    assert rec.read() == b"TAIL" * 400


def test_load_from_a_read_only_object_consumes_no_byte_beyond_the_blob():
    net = make_net()
    blob = blob_of(net)
    src = ReadOnly(blob + b"REST")
    net.loadParams(src)
    assert src.pos == len(blob)
    assert max(src.requests) <= 1024


def test_tell_raising_oserror_makes_the_stream_sequential():
    net = make_net()
    blob = blob_of(net)
    src = TellRaises(OSError("unsupported"), blob)
    net.loadParams(src)  # read sequentially, no seek
    out = TellRaises(io.UnsupportedOperation("no tell"))
    net.dumpJson(out)
    assert out.getvalue().startswith(b'{"format"')


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, ValueError, ZeroDivisionError])
def test_tell_raising_anything_else_propagates(exc_type):
    net = make_net()
    with pytest.raises(exc_type):
        net.dumpJson(TellRaises(exc_type()))


def test_read_answering_str_is_a_type_error():
    net = make_net()
    class TextRead:
        def read(self, n):
            return "text"

    with pytest.raises(TypeError, match="^Object of type 'str' is not an instance of 'bytes'$"):
        net.loadParams(TextRead())


def test_short_reads_are_served_and_empty_read_ends_the_input():
    net = make_net()
    blob = blob_of(net)

    class Dribble:
        def __init__(self):
            self.pos = 0

        def read(self, n):
            out = blob[self.pos : self.pos + 7]
            self.pos += len(out)
            return out

    net.loadParams(Dribble())
    with pytest.raises(gorn.Error, match="truncated"):
        net.loadParams(ReadOnly(blob[:-1]))


def test_unread_bytes_that_cannot_be_given_back_are_reported():
    net = make_net()
    blob = blob_of(net)

    class Greedy(ReadOnly):
        """Answers more than asked, so bytes beyond the blob end up in the stream."""

        def read(self, n):
            out = self.data[self.pos : self.pos + 4096]
            self.pos += len(out)
            return out

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        net.loadParams(Greedy(blob + b"X" * 10))
    assert any("could not be given back" in str(w.message) for w in caught)
