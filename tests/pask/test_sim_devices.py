import struct

import numpy as np
import pytest

from norvik import gorn, pask

from helpers import doc


@pytest.fixture
def selo(open_device):
    device = pask.SeloDevice(open_device("selo://sim0"))
    assert device.defined()
    return device


@pytest.fixture
def km(open_device):
    device = pask.KM510Device(open_device("km510://sim0"))
    assert device.defined()
    return device


def test_downcasts_follow_the_node_kind(open_device):
    selo_dev, km_dev = open_device("selo://sim1"), open_device("km510://sim1")
    assert pask.SeloDevice(selo_dev).same_as(selo_dev)
    assert not pask.SeloDevice(km_dev).defined() and not pask.KM510Device(selo_dev).defined()
    assert not pask.SeloDevice(pask.HostDevice.Default()).defined()
    assert not pask.SeloDevice().defined() and not pask.KM510Device().defined()
    assert pask.SeloDevice.__doc__ is None and pask.KM510Device.__doc__ is None


def test_selo_settings_read_back(selo, open_device):
    assert selo.getRowsCols() == (8, 8)
    selo.setEnabledMPE(4, 2)
    rows_cols = selo.getRowsCols()
    assert rows_cols == (4, 2) and selo.getRowsCols() is not rows_cols
    selo.setClkFreq(333.3)
    assert selo.clkFreq() == np.float32(333.3)
    selo.setDType(16)
    selo.mmuModeSwitch(True)
    assert selo.modeInfo() == 1
    ctrl = pask.Device(selo)
    assert ctrl.readReg(0x0, True) == 16 and ctrl.readReg(0x04, True) == 4  # the ctrl registers hold them
    assert struct.unpack("<f", struct.pack("<I", ctrl.readReg(0x10, True)))[0] == np.float32(333.3)
    pask.Device(selo).reset(0)
    assert selo.getRowsCols() == (8, 8) and selo.modeInfo() == 0 and selo.clkFreq() == 500.0


@pytest.mark.parametrize("call, message", [
    (lambda s: s.setDType(12), "data width is 8 or 16 bits, not 12"),
    (lambda s: s.setEnabledMPE(0, 1), "0x1 is not part of the 8x8 MPE array"),
    (lambda s: s.setEnabledMPE(1, 9), "1x9 is not part of the 8x8 MPE array"),
    (lambda s: s.setClkFreq(float("nan")), "is not a clock frequency"),
    (lambda s: s.setClkFreq(-1.0), "is not a clock frequency"),
    (lambda s: s.readReg(8, 0, 0), "column 8 is outside the MPE array of 8 columns"),
    (lambda s: s.writeReg(0, 0, 0x100, 1), "offset 0x100 is not a 4-byte aligned register offset"),
    (lambda s: s.vexoCalc(0x80000000, 0), "is empty"),
    (lambda s: s.vexoCalc(0xC0000000 - 8, 16), "do not lie in one memory region of device selo://sim0"),
    (lambda s: s.vexoCalc(0, 16), "do not lie in one memory region"),
])
def test_selo_refusals(selo, call, message):
    with pytest.raises(gorn.Error, match=message):
        call(selo)


def test_selo_mpe_registers_and_computation(selo):
    assert selo.readReg(1, 2, 3 * 4) == 0
    selo.writeReg(1, 2, 12, 2**32 - 1)
    assert selo.readReg(1, 2, 12) == selo.readReg(cid=1, rid=2, offset=12) == 2**32 - 1
    assert selo.readReg(2, 1, 12) == 0
    with pytest.raises(TypeError):
        selo.writeReg(1, 2, 12, 2**32)
    with pytest.raises(TypeError):
        selo.readReg(1, 2, -4)
    assert selo.layerCount() == 0 and selo.calcTime() == 0.0
    selo.vexoCalc(0x80000000, 64 * 1000)  # 8x8 MPEs of 8 bits: 1000 cycles at 500 MHz
    selo.vexoCalc(addr=0x10000000, size=64)  # the ADDR-only region is device memory too
    assert selo.layerCount() == 2
    assert selo.calcTime() == pytest.approx(1001 / 500e3)


def test_selo_update_buffer_takes_no_python_value(selo):
    for value in (None, [], {}, object(), pask.MemChunk()):
        with pytest.raises(TypeError):
            selo.updateBuffer(value)


def test_selo_docstrings():
    assert doc(pask.SeloDevice.getRowsCols) == "获取设备使能的MPE的行数和列数"
    assert doc(pask.SeloDevice.setDType) == "设置NPU计算的数据类型，是8位还是16位"
    assert doc(pask.SeloDevice.modeInfo) == "获取当前mmu模式状态"
    assert doc(pask.KM510Device.setVexoClkFreq) == "设置Vexo的时钟频率(Hz)"
    assert doc(pask.KM510Device.showLayerTime) == "输出显示计时结果"


def test_km510_counters_timer_and_profiler(km, capsys):
    dev = pask.Device(km)
    timer = dev.malloc(16)  # room for two runs
    profile = dev.malloc(24 * 4)
    km.configTimer(timer)
    km.configProfiler(chunk=profile)
    km.setMasterCID(2)
    km.setVexoClkFreq(2 * 10**9)
    km.vexoCalc(0x80010000, 8192)  # 2 tiles, 128 cycles at 2 GHz
    km.vexoCalc(0x80010000, 100)
    km.vexoCalc(0x80010000, 100)  # the timer is full, the profiler is not
    assert km.layerCount() == 3
    assert km.rTileCount(2) == km.wTileCount(2) == 4 and km.rTileCount(0) == 0
    times = np.zeros(2, dtype=np.uint64)
    timer.read(times, 0, 16)
    assert times.tolist() == [64, 1]
    record = bytearray(24)
    profile.read(record, 0, 24)
    assert struct.unpack("<QQII", record) == (0x80010000, 8192, 2, 2)
    assert km.calcTime() == pytest.approx((64 + 1 + 1) / 1e6)
    assert km.showLayerTime(0, 2) is None
    assert capsys.readouterr().out == "layer 0: 0.064 us\nlayer 1: 0.001 us\n"
    assert dev.readReg(0x00, True) == 2 and dev.readReg(0x08, True) == 2 * 10**9
    km.setDDRClkFreq(800 * 10**6)
    assert dev.readReg(0x10, True) == 800 * 10**6
    dev.reset(1)
    assert km.layerCount() == 0 and km.rTileCount(2) == 0


@pytest.mark.parametrize("call, error", [
    (lambda k: k.wTileCount(-1), gorn.Error),
    (lambda k: k.rTileCount(4), gorn.Error),
    (lambda k: k.readReg(-1, 0, 0), TypeError),
    (lambda k: k.setVexoClkFreq(2**64), TypeError),
    (lambda k: k.setVexoClkFreq(-1), TypeError),
    (lambda k: k.setVexoClkFreq(0), gorn.Error),
    (lambda k: k.setMasterCID(4), gorn.Error),
    (lambda k: k.showLayerTime(0, 1), gorn.Error),
    (lambda k: k.showLayerTime(-1, 0), gorn.Error),
    (lambda k: k.configTimer(None), TypeError),
    (lambda k: k.configTimer(pask.MemChunk()), gorn.Error),
    (lambda k: k.configTimer(pask.HostDevice.MemRegion().malloc(8)), gorn.Error),
    (lambda k: k.vexoCalc(0xC0000000, 4), gorn.Error),
])
def test_km510_refusals(km, call, error):
    with pytest.raises(error):
        call(km)


def test_km510_registers_and_profile_in_addr_only_memory(km):
    assert km.getRowsCols() == (4, 4)
    km.writeReg(3, 3, 0xFC, 5)
    assert km.readReg(3, 3, 0xFC) == 5
    with pytest.raises(gorn.Error, match="row 4 is outside the MPE array of 4 rows"):
        km.readReg(0, 4, 0)
    ocm = pask.Device(km).malloc("ocm", 8)
    km.configTimer(ocm)  # the device writes its own memory, which the host cannot read
    km.vexoCalc(0x80000000, 64)
    assert km.layerCount() == 1
