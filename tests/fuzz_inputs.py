"""Seeded mutations of the files the system reads from outside (ONNX models, calibration
samples, images, plug-in libraries), each run in a forked child with a time and a memory limit.

    fuzz_inputs.py KIND FIRST COUNT WORKDIR

KIND is onnx, samples, images or plugins; cases FIRST .. FIRST+COUNT-1 run. A case passes when the
input loads (and, for samples and images, runs) or is refused with gorn.Error, and nothing
appears outside the case's own directory. Each failing case prints one line naming its
seed; the exit status is 1 when any failed.
"""

import os
import pathlib
import random
import resource
import shutil
import signal
import struct
import sys
import traceback
import zlib

HERE = pathlib.Path(__file__).parent
sys.path[:0] = [str(HERE), str(HERE / "quantizer")]

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto  # noqa: E402

from norvik import cpurun, gorn, parse, quantizer  # noqa: E402
from onnx_models import options, small_cnn  # noqa: E402
from qtools import make_options  # noqa: E402
from test_feature_maps import act_net  # noqa: E402

SECONDS = 20
MEMORY = 4 << 30
REFUSED = 4
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


# ---- ONNX models ----------------------------------------------------------------------------

def flip_bytes(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        data[rng.randrange(len(data))] ^= rng.randint(1, 255)
    return bytes(data)


def external(rng, m, folder):
    t = rng.choice(m.graph.initializer)
    raw = onnx.numpy_helper.to_array(t).tobytes()
    (folder / "data.bin").write_bytes(raw[: rng.choice([len(raw), len(raw) // 2])])
    (folder / "link.bin").symlink_to(folder.parent.parent / "outside" / "secret.bin")
    os.mkfifo(folder / "fifo.bin")
    location = rng.choice(["data.bin", "../data.bin", "/etc/hostname", "link.bin", "fifo.bin", "data.bin\0x", ""])
    t.ClearField("raw_data")
    t.ClearField("float_data")
    t.data_location = TensorProto.EXTERNAL
    del t.external_data[:]
    t.external_data.add(key="location", value=location)
    if rng.random() < 0.5:
        t.external_data.add(key="offset", value=rng.choice(["0", "8", "-1", "99999999999999999999", "x"]))


def structural(rng, m, folder):
    g = m.graph
    edit = rng.choice(["dims", "input dims", "type", "dangling", "cycle", "short", "external"])
    if edit == "dims":
        t = rng.choice(g.initializer)
        t.dims[rng.randrange(len(t.dims))] = rng.choice([-1, 0, 2**31, 2**40, 2**62, -2**63])
    elif edit == "input dims":
        dim = g.input[0].type.tensor_type.shape.dim[rng.randrange(4)]
        dim.dim_value = rng.choice([0, 2**31, 2**40, 65536])
    elif edit == "type":
        rng.choice(g.initializer).data_type = rng.choice(list(TensorProto.DataType.values()) + [99, -1])
    elif edit == "dangling":
        node = rng.choice(g.node)
        node.input[rng.randrange(len(node.input))] = "nowhere"
    elif edit == "cycle":
        g.node[0].input[0] = g.node[-1].output[0]
    elif edit == "short":
        t = rng.choice(g.initializer)
        t.raw_data = t.raw_data[: len(t.raw_data) // 2] if t.raw_data else b"\0" * 3
    else:
        external(rng, m, folder)


def onnx_case(rng, folder):
    m = small_cnn("fz")
    for t in m.graph.initializer:  # raw_data everywhere, so edits see the bytes
        a = onnx.numpy_helper.to_array(t)
        t.CopyFrom(onnx.numpy_helper.from_array(a, t.name))
    how = rng.choice(["flip", "truncate", "structure", "structure"])
    if how == "structure":
        structural(rng, m, folder)
    data = m.SerializeToString()
    if how == "flip":
        data = flip_bytes(rng, data)
    elif how == "truncate":
        data = data[: rng.randrange(len(data))]
    (folder / "m.onnx").write_bytes(data)

    def run():
        parse.parse(options(parse, folder / "m.onnx", folder / "jr"))
        net = gorn.Network.CreateFromJsonFile(str(folder / "jr" / "fz.json"))
        net.autoLoadParams(str(folder / "jr" / "fz.raw"))
    return run


# ---- calibration samples ------------------------------------------------------------------

def samples_case(rng, folder):
    data = folder / "data"
    data.mkdir()
    names = []
    for i in range(rng.randint(1, 3)):
        name = f"s{i}.bin"
        kind = rng.choice(["good", "good", "size", "special", "fifo", "dir", "link", "missing"])
        path = data / name
        if kind == "good":
            path.write_bytes(np.frombuffer(rng.randbytes(16), np.float32).tobytes())
        elif kind == "size":
            path.write_bytes(rng.randbytes(rng.choice([0, 1, 15, 17, 4096])))
        elif kind == "special":
            path.write_bytes(np.float32([np.nan, np.inf, -np.inf, 3e38]).tobytes())
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "dir":
            path.mkdir()
        elif kind == "link":
            path.symlink_to(rng.choice(["/dev/zero", str(folder.parent.parent / "outside" / "secret.bin")]))
        names.append(name)
    listing = "".join(f"{n}\n" for n in names)
    if rng.random() < 0.3:
        listing = flip_bytes(rng, listing.encode()).decode("latin-1")
    (folder / "list.txt").write_text(listing, "latin-1")

    def run():
        os.chdir(folder)
        quantizer.run(act_net(), make_options("logs", forward_dir="data", forward_list="list.txt", n=len(names)))
    return run


# ---- images -------------------------------------------------------------------------------

def png(w, h, pixels):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + pixels[y * w * 3:(y + 1) * w * 3] for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def bmp(w, h, pixels):
    stride = (w * 3 + 3) & ~3
    rows = b"".join(pixels[y * w * 3:(y + 1) * w * 3].ljust(stride, b"\0") for y in reversed(range(h)))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(rows), 0, 0, 0, 0)
    return header + info + rows


def ppm(w, h, pixels):
    return b"P6\n%d %d\n255\n" % (w, h) + pixels


def images_case(rng, folder):
    w, h = rng.randint(1, 12), rng.randint(1, 12)
    data = rng.choice([png, bmp, ppm])(w, h, rng.randbytes(w * h * 3))
    how = rng.choice(["flip", "truncate", "size"])
    if how == "flip":
        data = flip_bytes(rng, data)
    elif how == "truncate":
        data = data[: rng.randrange(len(data))]
    else:  # a declared size the data cannot back
        big = rng.choice([0, 65535, 1 << 24, 1 << 31])
        if data.startswith(b"P6"):
            data = b"P6\n%d %d\n255\n" % (big, h) + data.split(b"\n255\n", 1)[1]
        elif data.startswith(b"BM"):
            data = data[:18] + struct.pack("<I", big) + data[22:]
        else:
            data = data[:16] + struct.pack(">I", big) + data[20:]
    (folder / "img").write_bytes(data)

    def run():
        t = cpurun.Image2Tensor(str(folder / "img"), rng.randint(1, 16), rng.randint(1, 16))
        np.asarray(t).sum()
    return run


# ---- plug-in libraries --------------------------------------------------------------------

def plugins_case(rng, folder):
    import _norvik_probe
    libs = pathlib.Path(_norvik_probe.__file__).parent
    plugin, decoder = libs / "libnorvik_test_passes.so", libs / "libnorvik_test_decoder.so"
    path = folder / "lib.so"
    kind = rng.choice(["plugin", "decoder", "fifo", "directory", "device", "missing", "empty", "text", "header",
                       "link outside"])
    if kind in ("plugin", "decoder"):
        shutil.copy(plugin if kind == "plugin" else decoder, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "text":
        path.write_bytes(rng.randbytes(rng.randint(1, 4096)))
    elif kind == "header":  # the ELF header alone
        path.write_bytes(plugin.read_bytes()[: rng.choice([4, 16, 64, 200])])
    elif kind == "link outside":
        path.symlink_to(folder.parent.parent / "outside" / "secret.bin")
    name = rng.choice([str(path), "lib.so", "./lib.so"])
    (folder / "data.bin").write_bytes(b"")
    call = rng.choice([
        lambda: gorn.Pass.Create("test.plugin.Rename", name),
        lambda: gorn.Operation.Create("Abs", name),
        lambda: cpurun.DecodeWithDecoder(name, str(folder / "data.bin"), []),
    ])

    def run():
        os.chdir(folder)
        call()
    return run


CASES = {"onnx": onnx_case, "samples": samples_case, "images": images_case, "plugins": plugins_case}


def child(kind, seed, folder):
    """The body of a forked child: exit 0 when the input loaded, REFUSED when gorn.Error
    refused it, 3 on anything else."""
    try:
        signal.alarm(SECONDS)
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))
        run = CASES[kind](random.Random(f"{kind}-{seed}"), folder)
        try:
            run()
        except gorn.Error:
            os._exit(REFUSED)
        os._exit(0)
    except BaseException:
        traceback.print_exc()
        os._exit(3)


def main():
    kind, first, count, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), pathlib.Path(sys.argv[4])
    outside = work / "outside"
    outside.mkdir(parents=True)
    (outside / "secret.bin").write_bytes(b"\0" * 64)
    before = sorted(p.name for p in work.iterdir()) + ["cases"]
    failures = refused = 0
    for seed in range(first, first + count):
        folder = work / "cases" / str(seed)
        folder.mkdir(parents=True)
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            child(kind, seed, folder)
        _, status = os.waitpid(pid, 0)
        what = None
        if os.WIFSIGNALED(status):
            sig = os.WTERMSIG(status)
            what = "ran past its time limit" if sig == signal.SIGALRM else f"died with {signal.Signals(sig).name}"
        elif os.WEXITSTATUS(status) not in (0, REFUSED):
            what = "raised an exception other than gorn.Error (traceback above)"
        elif sorted(p.name for p in work.iterdir()) != sorted(before) or (outside / "secret.bin").read_bytes() != b"\0" * 64 \
                or sorted(p.name for p in outside.iterdir()) != ["secret.bin"]:
            what = "wrote outside its directory"
        refused += os.WIFEXITED(status) and os.WEXITSTATUS(status) == REFUSED
        if what:
            failures += 1
            print(f"{kind} seed {seed}: {what}", flush=True)
    print(f"{kind}: {count} cases, {count - refused - failures} loaded, {refused} refused, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
