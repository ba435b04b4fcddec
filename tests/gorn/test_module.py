import pytest

from norvik import gorn

VERSION_FUNCTIONS = [
    ("MainVersion", str, "获取版本号"),
    ("FullVersion", str, "获取全版本号"),
    ("MajorVersionNum", int, "获取主版本号"),
    ("MinorVersionNum", int, "获取次版本号"),
    ("PatchVersionNum", int, "获取补丁版本号"),
    ("CommitSinceTag", int, "获取自上个Tag提交了所少次"),
    ("CommitID", str, "获取CommitID"),
    ("IsModified", bool, "检查是否有修改"),
    ("BuildTime", str, "获取编译时间"),
]


def test_module_docstring_and_name():
    assert gorn.__doc__ == "norvik gorn python interface"
    assert gorn.__name__ == "norvik.gorn"


@pytest.mark.parametrize("name, kind, doc", VERSION_FUNCTIONS)
def test_version_functions(name, kind, doc):
    fn = getattr(gorn, name)
    assert type(fn()) is kind
    assert fn.__doc__.rstrip("\n").endswith(doc)


def test_version_numbers_agree_with_main_version():
    parts = [gorn.MajorVersionNum(), gorn.MinorVersionNum(), gorn.PatchVersionNum()]
    assert gorn.MainVersion() == ".".join(map(str, parts))
    assert gorn.FullVersion().startswith(gorn.MainVersion())


def test_version_functions_take_no_arguments():
    with pytest.raises(TypeError):
        gorn.MainVersion(1)


def test_error_classes():
    assert issubclass(gorn.Error, RuntimeError)
    assert issubclass(gorn.InternalError, gorn.Error)
    assert gorn.Error.__module__ == "norvik.gorn" and gorn.Error.__qualname__ == "Error"
    assert gorn.InternalError.__module__ == "norvik.gorn"


def test_library_failure_reaches_python_as_gorn_error():
    with pytest.raises(gorn.Error, match="^ObjectRef::typeKey: undefined handle$") as info:
        gorn.ObjectRef().typeKey()
    assert type(info.value) is gorn.Error


def test_bare_name_resolves_to_the_loaded_module():
    import gorn as bare

    assert bare is gorn


def test_module_exports_only_its_entry():
    import pathlib
    import shutil
    import subprocess

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", gorn.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_gorn"], pathlib.Path(gorn.__file__).name
