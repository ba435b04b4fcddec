"""The emulated CUDA device: its classes, its memory, and networks running on it."""

import numpy as np
import pytest

from norvik import cpurun, gorn, pask
from cpurun_helpers import network


def test_default_device_and_region():
    a, b = cpurun.CudaDevice.Default(), cpurun.CudaDevice.Default()
    assert a is not b and a.same_as(b)
    assert isinstance(a, pask.Device)
    assert "emulated" in a.version()["device"]
    r1, r2 = cpurun.CudaDevice.MemRegion(), cpurun.CudaDevice.MemRegion()
    assert isinstance(r1, cpurun.CudaMemRegion) and isinstance(r1, pask.MemRegion)
    assert r1 is not r2 and r1.same_as(r2)


def test_constructors_give_undefined_handles_only():
    assert not cpurun.CudaDevice().defined() and not cpurun.CudaMemRegion().defined()
    for cls, arg in ((cpurun.CudaDevice, cpurun.CudaDevice.Default()), (cpurun.CudaMemRegion, pask.HostDevice.MemRegion())):
        with pytest.raises(TypeError):
            cls(arg)


def test_memory_is_written_and_read():
    chunk = cpurun.CudaDevice.Default().malloc(8)
    chunk.write(0, bytearray(b"abcdefgh"), 8)
    out = bytearray(8)
    chunk.read(out, 0, 8)
    assert out == b"abcdefgh"
    t = pask.Tensor(np.arange(6, dtype=np.float32)).to(cpurun.CudaDevice.MemRegion())
    assert t.isOn(cpurun.CudaDevice.MemRegion())
    np.testing.assert_array_equal(np.asarray(t), np.arange(6, dtype=np.float32))


def test_a_network_runs_on_the_device():
    x = np.float32([[-1, 2, -3]])
    net = network(gorn.Relu, x.shape)
    session = pask.Session.Create([cpurun.Cpurun], net, [cpurun.CudaDevice.Default()])
    (y,) = session.forward([pask.Tensor(x)])
    np.testing.assert_array_equal(np.asarray(y), np.maximum(x, 0))
