import gc

import numpy as np
import pytest

from norvik import gorn, pask

from helpers import doc, docs, run_python


def test_host_device_and_region():
    d1, d2 = pask.HostDevice.Default(), pask.HostDevice.Default()
    assert type(d1) is pask.HostDevice and d1 is not d2 and d1.same_as(d2)
    r1, r2 = pask.HostDevice.MemRegion(), pask.HostDevice.MemRegion()
    assert type(r1) is pask.HostMemRegion and r1 is not r2 and r1.same_as(r2)
    assert d1.defaultMemRegion().same_as(r1) and type(d1.defaultMemRegion()) is pask.MemRegion
    assert r1.device().same_as(d1) and type(r1.device()) is pask.Device
    assert pask.Device.Open("host://").same_as(d1)
    assert doc(pask.HostDevice.Default) == "获取全局默认的HostDevice对象"
    assert doc(pask.HostDevice.MemRegion) == "获取全局默认的HostDevice的内存区域对象"


def test_host_device_stays_open():
    with pytest.raises(gorn.Error, match=r"^Device::Close: the host device \(host://\) stays open for the whole process$"):
        pask.Device.Close(pask.HostDevice.Default())
    with pytest.raises(gorn.Error, match="has no register region"):
        pask.HostDevice.Default().readReg(0x10)


@pytest.mark.parametrize("url", [
    "", "host", "host:///", "selo://sim", "selo://sim16", "selo://sim01", "selo://sim-1", "selo://simx",
    "km510://sim0/../x", "/dev/mem", "file:///etc/passwd", "selo://sim0; rm -rf /", "SELO://sim0", "a" * 4096,
])
def test_unknown_urls_are_refused(url):
    with pytest.raises(gorn.Error, match=r"^Device::Open: unknown device URL '.*'; expected host://, selo://simN or km510://simN with N from 0 to 15$"):
        pask.Device.Open(url)


def test_simulated_schemes_come_with_the_pask_module():
    # A fresh interpreter that imports pask alone: the library of the simulated devices is
    # loaded with it and its schemes are registered.
    out = run_python(
        "from norvik import pask\n"
        "for url, main in (('selo://sim0', 'plddr'), ('km510://sim15', 'ddr')):\n"
        "    d = pask.Device.Open(url)\n"
        "    print(url, d.defaultMemRegion().same_as(d.getMemRegion(main)), d.version()['device'])\n"
        "try:\n"
        "    pask.Device.Open('selo://sim16')\n"
        "except Exception as err:\n"
        "    print(err)\n")
    assert out.splitlines() == [
        "selo://sim0 True selo", "km510://sim15 True km510",
        "Device::Open: unknown device URL 'selo://sim16'; expected host://, selo://simN or km510://simN"
        " with N from 0 to 15",
    ]


def test_same_url_gives_the_same_device_until_closed(open_device):
    a = open_device("selo://sim3")
    assert type(a) is pask.Device and pask.Device.Open("selo://sim3").same_as(a)
    assert not open_device("km510://sim3").same_as(a)
    pask.Device.Close(device=a)
    b = open_device("selo://sim3")
    assert not b.same_as(a) and b.malloc(8).byte_size == 8


def test_regions_by_name_and_default(open_device):
    dev = open_device("km510://sim1")
    assert dev.defaultMemRegion().same_as(dev.getMemRegion("ddr"))
    assert dev.setDefaultMemRegion("ocm") is dev
    assert dev.defaultMemRegion().same_as(dev.getMemRegion("ocm"))
    chain = dev.setDefaultMemRegion("ddr").setDefaultRegRegion("ctrl")
    assert chain is dev and dev.defaultRegRegion().same_as(dev.getRegRegion("ctrl"))
    with pytest.raises(gorn.Error, match=r"has no memory region 'nope' \(it has: ddr, ocm\)"):
        dev.getMemRegion("nope")
    with pytest.raises(gorn.Error, match="has no register region 'nope'"):
        dev.setDefaultRegRegion("nope")
    host = pask.HostDevice.Default()
    result = host.setDefaultMemRegion("host")
    assert type(result) is pask.Device and result.same_as(host)


def test_malloc_on_default_and_named_regions(open_device):
    dev = open_device("selo://sim1")
    a = dev.malloc(4096)
    b = dev.malloc("ocm", 4096)
    assert a.isOn(dev.getMemRegion("plddr")) and b.isOn(dev.getMemRegion("ocm"))
    assert a.begin.ptype() == pask.BOTH and b.begin.ptype() == pask.ADDR
    assert a.begin.addr() == 0x80000000 and b.begin.addr() == 0x10000000
    a.write(0, b"device", 6)
    out = bytearray(6)
    a.read(out, 0, 6)
    assert out == b"device"
    with pytest.raises(gorn.Error, match=r"device memory without a C pointer \(ADDR\), the host cannot reach it"):
        b.read(out, 0, 1)
    with pytest.raises(gorn.Error, match=r"^MemPtr::cptr: the pointer is a physical address only \(ADDR\)$"):
        b.begin.cptr()


@pytest.mark.parametrize("size", [100, 3 * 4096 + 100])
def test_device_memory_is_zeroed_for_each_new_chunk(open_device, size):
    """A run that an earlier chunk wrote reads as zeros again, also the parts of pages it
    shares with its neighbours, which keep their bytes."""
    dev = open_device("km510://sim6")
    before, used, after = dev.malloc(100), dev.malloc(size), dev.malloc(100)
    for chunk in (before, used, after):
        chunk.write(0, b"\xff" * chunk.byte_size, chunk.byte_size)
    start = used.begin.addr()
    used.free()
    again = dev.getMemRegion("ddr").malloc(pask.MemPtr(start), size)
    fresh = dev.malloc(size)
    for chunk, fill in ((again, 0xFF), (fresh, 0), (before, 0xFF), (after, 0xFF)):
        out = bytearray(chunk.byte_size)
        chunk.read(out, 0, chunk.byte_size)
        assert out == bytes([fill]) * chunk.byte_size
    again.free()
    reused = dev.malloc(size)  # first fit: the freed run again, now through malloc
    out = bytearray(size)
    reused.read(out, 0, size)
    assert reused.begin.addr() == start and out == bytes(size)


@pytest.mark.parametrize("url, main", [("selo://sim5", "plddr"), ("km510://sim5", "ddr")])
def test_main_memory_is_a_gib_and_a_refusal_says_what_is_free(url, main, open_device):
    region = open_device(url).getMemRegion(main)
    info = region.memManager().getMemRegionInfo()
    assert [gorn.IntImm(info[k]).value for k in ("base", "size")] == [0x80000000, 2**30]
    last = region.malloc(pask.MemPtr(0xC0000000 - 4096), 4096)  # held to the end
    middle = region.malloc(pask.MemPtr(0x80000000 + 2**29), 4096)
    below = region.malloc(2**29, True, 4096)  # all of the run below the middle
    assert below.begin.addr() == 0x80000000
    below.free()
    with pytest.raises(gorn.Error, match=(
            rf"^MemRegion::malloc: region {main} has no free run of {2**29 + 1} bytes aligned to 4096: it holds "
            rf"1073741824 bytes \(1024.0 MiB\), {2**30 - 8192} free in runs of at most {2**29} bytes$")):
        region.malloc(2**29 + 1, True, 4096)
    middle.free()
    with pytest.raises(gorn.Error, match=f"no free run of {2**30} bytes aligned to 1: it holds 1073741824 bytes "
                                         rf"\(1024.0 MiB\), {2**30 - 4096} free in runs of at most {2**30 - 4096} bytes$"):
        region.malloc(2**30)


def test_device_memory_costs_host_memory_only_while_touched_and_open():
    # In a fresh interpreter: resident memory (KiB) after the import, after opening both kinds
    # of device, after writing 96 MiB into each, and after closing them while chunks,
    # regions and pointers into their memory are still held.
    out = run_python(
        "from norvik import pask\n"
        "def rss():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))\n"
        "page = bytes(range(256)) * 4096\n"
        "print(rss())\n"
        "devices = [pask.Device.Open(u) for u in ('selo://sim0', 'km510://sim0')]\n"
        "print(rss())\n"
        "held = []\n"
        "for d in devices:\n"
        "    chunk = d.malloc(96 << 20)\n"
        "    for offset in range(0, 96 << 20, len(page)):\n"
        "        chunk.write(offset, page, len(page))\n"
        "    held += [chunk, chunk.begin, d.defaultMemRegion()]\n"
        "print(rss())\n"
        "for d in devices:\n"
        "    pask.Device.Close(d)\n"
        "print(rss())\n")
    imported, opened, written, closed = (int(v) for v in out.split())
    assert opened - imported < 4 << 10
    assert written - opened > 180 << 10
    assert closed - opened < 8 << 10


def test_a_device_without_address_space_is_refused_with_the_reason():
    # In a fresh interpreter whose address space may grow by 2.5 GiB: each device maps 1 GiB,
    # so the third is refused, with the system's reason.
    out = run_python(
        "import resource\n"
        "from norvik import gorn, pask\n"
        "with open('/proc/self/status') as f:\n"
        "    used = next(int(l.split()[1]) for l in f if l.startswith('VmSize:')) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (5 << 29), resource.RLIM_INFINITY))\n"
        "devices = []\n"
        "try:\n"
        "    for n in range(16):\n"
        "        devices.append(pask.Device.Open(f'km510://sim{n}'))\n"
        "except gorn.Error as e:\n"
        "    print(len(devices), e)\n")
    assert out == "2 Device: cannot map 1073741824 bytes of simulated device memory: Cannot allocate memory\n"


def test_device_region_allocation_at_a_given_start(open_device):
    dev = open_device("selo://sim2")
    plddr = dev.getMemRegion("plddr")
    c = plddr.malloc(pask.MemPtr(0x80001000), 256)
    assert c.begin.addr() == 0x80001000 and c.begin.ptype() == pask.BOTH
    with pytest.raises(gorn.Error, match="overlap an allocated chunk"):
        plddr.malloc(pask.MemPtr(0x80001080), 16)
    with pytest.raises(gorn.Error, match="is outside region plddr"):
        plddr.malloc(pask.MemPtr(0x7FFFFFFF), 16)
    with pytest.raises(gorn.Error, match="run past the end of region plddr"):
        plddr.malloc(pask.MemPtr(0xBFFFFFF0), 32)
    with pytest.raises(gorn.Error, match="the start is outside region plddr"):
        plddr.malloc(pask.MemPtr(bytearray(8)), 8)
    alloc = plddr.malloc(512, True, 4096)
    assert alloc.begin.addr() % 4096 == 0 and alloc.begin.addr() + 512 <= 0x80001000  # first fit
    c.free()
    again = plddr.malloc(pask.MemPtr(0x80001000), 256)  # the run is free again
    assert again.begin.addr() == 0x80001000


def test_register_access_forms(open_device):
    dev = open_device("selo://sim4")
    reg = dev.defaultRegRegion()
    assert type(reg) is pask.RegRegion and reg.device().same_as(dev)
    assert dev.readReg(0x40000100) == 0  # unwritten registers read 0
    dev.writeReg(0x40000100, 7)
    assert dev.readReg(0x40000100) == dev.readReg(0x40000100, False) == dev.readReg(byte_size=0x40000100) == 7
    assert dev.readReg(0x100, True) == reg.read(0x100, relative=True) == 7
    dev.writeReg("ctrl", addr=0x104, data=2**64 - 1, relative=True)
    assert dev.readReg("ctrl", 0x40000104) == 2**64 - 1
    reg.write(0x40000108, 3)
    assert reg.read(0x40000108) == 3
    with pytest.raises(TypeError):
        dev.readReg(addr=0x40000100)
    for bad in (0x40001000, 0x3FFFFFFC, 0x40000102):
        with pytest.raises(gorn.Error, match="outside register region ctrl|not 4-byte aligned"):
            dev.readReg(bad)
    with pytest.raises(gorn.Error, match="relative address 0x1000 is outside register region ctrl"):
        reg.write(0x1000, 1, True)


def test_levels_status_and_version(open_device, capsys):
    dev = open_device("selo://sim5")
    assert dev.check(0) and dev.check(1)
    dev.malloc(100)
    dev.showStatus(1)
    out = capsys.readouterr().out
    assert out.startswith("device selo://sim5\n") and "memory region plddr (BOTH, default)" in out
    for name in ("reset", "check", "showStatus"):
        with pytest.raises(gorn.Error, match="level -1 is negative"):
            getattr(dev, name)(-1)
        with pytest.raises(TypeError):
            getattr(dev, name)(2**31)
    v1, v2 = dev.version(), dev.version()
    assert v1 == v2 and v1 is not v2 and v1["device"] == "selo" and v1["url"] == "selo://sim5"
    assert pask.HostDevice.Default().version()["device"] == "host"
    dev.setWaitTime(250)
    with pytest.raises(TypeError):
        dev.setWaitTime(-1)


def test_close_releases_chunks_and_refuses_every_later_use(open_device, live):
    before = live()
    dev = pask.Device.Open("km510://sim7")
    other_handle = pask.Device(dev)
    region = dev.getMemRegion("ddr")
    reg = dev.defaultRegRegion()
    manager = region.memManager()
    calls = []
    kept = region.malloc(4096, False)
    wrapped = region.malloc(kept.begin + 4096, 64, lambda p: calls.append(p.addr()))
    km = pask.KM510Device(dev)
    pask.Device.Close(dev)
    assert calls == [0x80001000]  # the deleter ran once, at close
    uses = [
        lambda: dev.malloc(8), lambda: other_handle.getMemRegion("ddr"), lambda: region.malloc(8),
        lambda: region.device(), lambda: manager.getAllMemChunk(), lambda: reg.read(0x40000000),
        lambda: kept.read(bytearray(1), 0, 1), lambda: kept.byte_size, lambda: wrapped.free(),
        lambda: km.layerCount(), lambda: dev.version(), lambda: pask.Device.Close(other_handle),
    ]
    for use in uses:
        with pytest.raises(gorn.Error, match="device km510://sim7 is closed"):
            use()
    assert calls == [0x80001000]
    del dev, other_handle, region, reg, manager, kept, wrapped, km, uses
    gc.collect()
    assert live() == before


def test_device_docstrings():
    assert pask.Device.__doc__ == "表示设备的类型"
    assert doc(pask.Device.Open).split("\n")[1] == "\t\t\t\t打开设备."
    assert [d.split("\n")[1] for d in docs(pask.Device.readReg)] == [
        "\t\t\t\t在默认的RegRegion上读取寄存器.", "\t\t\t\t在指定的的RegRegion上读取寄存器."]
    assert "不同的设备具有不同的定义和实现，详见具体设备的使用说明" in doc(pask.Device.reset)
    assert doc(pask.Device.version) == "获取设备的版本"
    assert pask.RegRegion.__doc__ == "表示寄存器区域的类"
    assert doc(pask.RegRegion.device) == "获取该RegRegion所在的Device"


def test_close_needs_a_device():
    with pytest.raises(TypeError):
        pask.Device.Close(None)
    with pytest.raises(gorn.Error, match="undefined handle"):
        pask.Device.Close(pask.Device())
