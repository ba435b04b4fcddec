import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from norvik import gorn, pask

from helpers import doc, docs

CLONE_DOC = "\n\t\t\t\t克隆一份该对象\n\t\t\t\t:param depth:\t克隆的深度，默认为1，即浅克隆\n\t\t\t\t:return:\t\t克隆得到的新对象\n\t\t\t\t"

# class, Python base, type key, default constructor doc (None: none), has Init
CLASSES = [
    ("MemPtr", gorn.ObjectRef, "norvik::pask::MemPtrNode", "默认构造函数", True),
    ("MemManager", gorn.ObjectRef, "norvik::pask::MemManagerNode", False, False),
    ("MemRegion", gorn.ObjectRef, "norvik::pask::MemRegionNode", "默认构造函数", False),
    ("MemChunk", gorn.ObjectRef, "norvik::pask::MemChunkNode", "默认构造函数", True),
    ("RegRegion", gorn.ObjectRef, "norvik::pask::RegRegionNode", "默认构造函数", False),
    ("Device", gorn.ObjectRef, "norvik::pask::DeviceNode", "默认构造函数", False),
    ("SeloDevice", gorn.ObjectRef, "norvik::pask::SeloDeviceNode", None, False),
    ("KM510Device", gorn.ObjectRef, "norvik::pask::KM510DeviceNode", None, False),
    ("Tensor", gorn.ObjectRef, "norvik::pask::TensorNode", "默认构造函数", True),
    ("Backend", gorn.ObjectRef, "norvik::pask::BackendNode", "默认构造函数", False),
    ("Session", gorn.ObjectRef, "norvik::pask::SessionNode", "默认构造函数", True),
]


def test_module_docstring_and_attributes():
    assert pask.__doc__ == "norvik pask python interface"
    assert pask.__name__ == "norvik.pask"
    names = {n for n in vars(pask) if not n.startswith("__")}
    assert names == {
        "PtrType", "MemPtr", "MemManager", "MemRegion", "MemChunk", "RegRegion", "Device", "HostMemRegion",
        "HostDevice", "SeloDevice", "KM510Device", "CPTR", "ADDR", "BOTH", "Tensor", "Backend", "Session",
    }


@pytest.mark.parametrize("name, base, key, init_doc, has_init", CLASSES)
def test_handle_class_template(name, base, key, init_doc, has_init):
    cls = getattr(pask, name)
    assert cls.__bases__ == (base,)
    assert cls.type_key == key
    assert doc(cls.clone) == CLONE_DOC
    init_docs = docs(cls.__init__)
    assert init_docs[-1] == "将父类强制转换为子类（该类型）"
    if init_doc is False:
        assert len(init_docs) == 1
        with pytest.raises(TypeError):
            cls()
    else:
        assert init_docs[0] == (init_doc or "")
        assert not cls().defined()
    assert hasattr(cls, "Init") == has_init
    if has_init:
        made = cls.Init()
        assert type(made) is cls and made.defined() and made.type_key == key
        assert doc(cls.Init) == "创建一个初始化(非空)对象"


def test_host_classes_inherit_type_key_and_clone():
    assert pask.HostMemRegion.__bases__ == (pask.MemRegion,)
    assert pask.HostDevice.__bases__ == (pask.Device,)
    assert pask.HostDevice.type_key == "norvik::pask::DeviceNode"
    assert pask.HostMemRegion.type_key == "norvik::pask::MemRegionNode"
    assert "clone" not in vars(pask.HostDevice) and "type_key" not in vars(pask.HostDevice)
    assert not pask.HostDevice().defined() and not pask.HostMemRegion().defined()
    with pytest.raises(TypeError):
        pask.HostDevice(pask.HostDevice.Default())  # the constructor hides the down-cast


def test_downcast_shares_the_node_or_gives_an_undefined_handle(live):
    c = pask.MemChunk.Init()
    count = c.use_count()
    c2 = pask.MemChunk(c)
    assert c2.same_as(c) and c.use_count() == count + 1
    assert not pask.Device(c).defined()
    assert not pask.Device(pask.MemChunk()).defined()
    assert not pask.MemManager(pask.MemChunk.Init()).defined()
    for bad in (None, 1, "x"):
        with pytest.raises(TypeError):
            pask.MemManager(bad)
    with pytest.raises(TypeError):
        pask.MemPtr(parent=pask.MemPtr.Init())


def test_clone_depth_and_result_class():
    p = pask.MemPtr(0x1000)
    for copy in (p.clone(), p.clone(depth=1), p.clone(2)):
        assert type(copy) is pask.MemPtr and not copy.same_as(p) and copy.addr() == 0x1000
    with pytest.raises(TypeError):
        p.clone(1.5)
    with pytest.raises(gorn.Error, match="undefined handle"):
        pask.MemPtr().clone()


def test_devices_and_regions_are_resources_that_do_not_clone():
    with pytest.raises(gorn.Error, match="^norvik::pask::DeviceNode: clone is not supported$"):
        pask.HostDevice.Default().clone()
    with pytest.raises(gorn.Error, match="clone is not supported"):
        pask.HostDevice.MemRegion().clone()


def test_init_chunk_is_empty():
    c = pask.MemChunk.Init()
    assert not c.begin.defined() and c.byte_size == 0 and not c.region.defined()
    assert type(c.begin) is pask.MemPtr and type(c.region) is pask.MemRegion


def test_bare_names_resolve_to_the_loaded_modules():
    import gorn as bare_gorn
    import pask as bare_pask

    assert bare_gorn is gorn and bare_pask is pask


def run_python(code, tmp_path):
    env = dict(os.environ)
    stage = str(pathlib.Path(pask.__file__).parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([stage, env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)


def test_pask_falls_back_to_the_bare_gorn(tmp_path):
    stage = pathlib.Path(gorn.__file__).parent
    proc = run_python(f"""
        import sys
        sys.modules["norvik.gorn"] = None          # the package name cannot be imported
        sys.path.insert(0, {str(stage)!r})       # the bare name can
        import norvik.pask as pask
        import gorn
        assert pask.MemPtr.__bases__ == (gorn.ObjectRef,)
        print("ok")
    """, tmp_path)
    assert proc.stdout.strip() == "ok", proc.stderr


def test_pask_without_gorn_fails_to_initialise(tmp_path):
    proc = run_python("""
        import sys
        sys.modules["norvik.gorn"] = None
        sys.modules["gorn"] = None
        try:
            import norvik.pask
        except ImportError as e:
            print(e, "|", type(e.__cause__).__name__, e.__cause__.name)
    """, tmp_path)
    assert proc.stdout.strip() == "initialization failed | ModuleNotFoundError gorn", proc.stderr


def test_module_exports_only_its_entry():
    import shutil

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", pask.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines() if line.strip()] == ["PyInit_pask"]
