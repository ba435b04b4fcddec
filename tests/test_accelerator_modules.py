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


@pytest.mark.parametrize("module, cls, url", BACKENDS)
def test_renamings_share_the_address_of_what_they_rename_in_the_records(module, cls, url, open_device):
    import importlib

    from norvik import gorn, pask

    m = importlib.import_module(f"norvik.{module}")
    net = gorn.Network("renamed", gorn.Framework.ONNX, "1")
    x = gorn.Input([gorn.TensorType(gorn.FloatType.FP32(), [2, 3], gorn.Layout())])
    relu = gorn.Relu(x[0])
    first = gorn.Reshape(relu[0], [3, 2], gorn.Layout())
    second = gorn.Reshape(first[0], [6], gorn.Layout())  # renames the renamed value: one root
    ops = [x, relu, first, second, gorn.Tanh(second[0]), None]
    ops[-1] = gorn.Output(ops[-2][0])
    for op in ops:
        net.addOp(op)
    backend = getattr(m, cls)(pask.Backend.Create(getattr(m, cls), net, open_device(url)))
    info = backend.value_info
    root, fakes = info[relu[0].v_id], [info[first[0].v_id], info[second[0].v_id]]
    assert [v.v_id for v in root.real_to] == [first[0].v_id, second[0].v_id] and not root.fake_from.defined()
    for fake in fakes:
        assert fake.fake_from.same_as(relu[0]) and fake.real_to == [] and fake.logic_addr == root.logic_addr
    # Each value is in its segment's records once, the renamed ones with the others.
    ftmp = backend.logic_segment_map[m.FTMP].info_map
    assert all(ftmp[v.v_id].same_as(info[v.v_id]) for v in (relu[0], first[0], second[0]))


@pytest.mark.parametrize("module, cls, url", BACKENDS)
def test_physical_segments_show_the_records_of_their_logical_segments(module, cls, url, open_device):
    """Each physical segment lists the records of its logical segment, in the same order;
    one read before stays as it was once its backend is gone."""
    import gc
    import importlib

    import numpy as np

    from helpers import activations
    from norvik import gorn, pask

    m = importlib.import_module(f"norvik.{module}")
    alpha = gorn.Params(np.full((2, 3), 0.25, np.float32))
    net, _ = activations("Relu", "PReLU", "Neg", PReLU={"alpha": alpha})
    backend = pask.Backend.Create(getattr(m, cls), net, open_device(url))
    backend.apply()
    b = getattr(m, cls)(backend)
    logic, phy = b.logic_segment_map, b.phy_segment_map
    assert len(phy) == len(logic) == 5
    for seg in logic:
        for name in ("info_map", "hardop_map"):
            theirs, ours = getattr(logic[seg], name), getattr(phy[seg], name)
            assert list(ours) == list(theirs) and all(ours[k].same_as(r) for k, r in theirs.items())
    assert phy[m.INSTR].hardop_map and phy[m.FTMP].info_map and not phy[m.FTMP].hardop_map
    kept, held = phy[m.FTMP], phy[m.FTMP].info_map
    copy = kept.clone()
    del backend, b, logic, phy
    gc.collect()
    for segment in (kept, copy):
        now = segment.info_map
        assert list(now) == list(held) and all(now[k].same_as(r) for k, r in held.items())
    with pytest.raises(AttributeError):
        kept.info_map = {}


# ---- networks against the size of device memory ------------------------------------------
@pytest.fixture(scope="module")
def large_int8_network():
    """Two int8 Matmul operators with 40 MiB of weights each, more than 64 MiB together, its
    input and what Cpurun gives for it."""
    import numpy as np

    from helpers import qparams, qtype
    from norvik import cpurun, gorn, pask

    rng = np.random.default_rng(11)
    k, n = 8192, 5120
    net = gorn.Network("large", gorn.Framework.ONNX, "1")
    ops = [gorn.Input([qtype((1, k), 0.05)])]
    for shape in ((k, n), (n, k)):
        op = gorn.Matmul(ops[-1][0], qparams(rng.integers(-128, 128, shape, dtype=np.int8), 0.001), None)
        op[0].setDType(qtype((1, shape[1]), 0.5))
        ops.append(op)
    ops.append(gorn.Output(ops[-1][0]))
    for op in ops:
        net.addOp(op)
    x = pask.Tensor(rng.integers(-128, 128, (1, k), dtype=np.int8), ops[0][0].tensorType())
    session = pask.Session.Create([cpurun.Cpurun], net, [pask.HostDevice.Default()])
    expected = np.array(session.forward([x])[0], copy=True)
    assert len(np.unique(expected)) > 100  # not all saturated
    yield net, x, expected


@pytest.mark.parametrize("module, cls, url", BACKENDS)
def test_a_network_beyond_64_mib_runs_as_on_cpurun(module, cls, url, large_int8_network, open_device):
    import importlib

    import numpy as np

    from norvik import pask

    net, x, expected = large_int8_network
    backend = pask.Backend.Create(getattr(importlib.import_module(f"norvik.{module}"), cls), net, open_device(url))
    got = pask.Session.CreateWithBackends(net, [backend]).forward([x])[0]
    assert np.array_equal(np.asarray(got), expected)


def relu_network(n):
    """Input -> Relu -> Output on 1 x n FP32 values: n * 4 bytes of INPUT and of OUTPUT."""
    from helpers import activations

    return activations("Relu", shape=(1, n))[0]


@pytest.mark.parametrize("module, cls, url", BACKENDS)
@pytest.mark.parametrize("n, held, room", [
    # More than the whole region: 2 GiB of transfers and a page of instructions.
    (2**28, [], "1073741824 free in runs of at most 1073741824 bytes"),
    # More than is free.
    (20 << 20, [(0, 2**30 - (100 << 20))], "104857600 free in runs of at most 104857600 bytes"),
    # Enough free, but in runs too short for an 80 MiB segment.
    (20 << 20, [(0, 2**30 - (200 << 20)), (2**30 - (130 << 20), 4096), (2**30 - (60 << 20), 4096)],
     "209707008 free in runs of at most 73400320 bytes"),
])
def test_a_network_too_large_for_the_region_is_refused_with_its_need(module, cls, url, n, held, room, open_device):
    import importlib
    import re

    from norvik import gorn, pask

    device = open_device(url)
    region = device.defaultMemRegion()
    info = region.memManager().getMemRegionInfo
    chunks = [region.malloc(pask.MemPtr(0x80000000 + offset), size) for offset, size in held]
    backend = pask.Backend.Create(getattr(importlib.import_module(f"norvik.{module}"), cls), relu_network(n), device)
    need = 2 * (n * 4) + 4096
    with pytest.raises(gorn.Error, match="^" + re.escape(
            f"Backend::apply: the network needs {need} bytes ({need / 2**20:.1f} MiB) of region {info()['name']}, "
            f"which holds 1073741824 bytes (1024.0 MiB), {room}") + "$"):
        backend.apply()
    # Nothing of the network stays allocated.
    assert [gorn.IntImm(info()[k]).value for k in ("chunks", "used_bytes")] == [len(chunks), sum(s for _, s in held)]
