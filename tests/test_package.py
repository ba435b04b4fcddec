"""The package as installed: its import, and the build's checks for system packages."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import norvik

PACKAGE = pathlib.Path(norvik.__file__).parent
ROOT = pathlib.Path(__file__).parent.parent


@pytest.fixture
def package_without(tmp_path):
    """A copy of the package with one of its shared libraries removed."""

    def make(library):
        copy = tmp_path / "norvik"
        shutil.copytree(PACKAGE, copy, ignore=shutil.ignore_patterns("__pycache__"))
        (copy / library).unlink()
        return tmp_path

    return make


@pytest.mark.parametrize("statement", ["import norvik", "import norvik.gorn", "from norvik import gorn"])
def test_missing_shared_library_is_named(package_without, statement):
    where = package_without("libnorvik_utils.so")
    proc = subprocess.run([sys.executable, "-c", statement], cwd=where, env=dict(os.environ, PYTHONPATH=str(where)),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode != 0
    assert ("ImportError: norvik.gorn cannot be loaded: the shared library libnorvik_utils.so is missing. "
            "Reinstall norvik, or install the system packages it needs with scripts/deps.") in proc.stderr


def test_modules_load_through_the_package_loader():
    from norvik import gorn

    assert gorn.__spec__.origin == gorn.__file__ and gorn.__spec__.name == "norvik.gorn"


def openmp_settings(env):
    """The wait settings the OpenMP runtime reports when the package's host backend loads in a
    fresh process whose environment has `env` in place of the user's own wait settings."""
    clean = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    code = "import os, norvik.cpurun; print(os.environ.get('GOMP_SPINCOUNT'))"
    proc = subprocess.run([sys.executable, "-c", code], env=dict(clean, OMP_DISPLAY_ENV="verbose", **env),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    shown = dict(line.strip().split(" = ", 1) for line in proc.stderr.splitlines() if " = " in line)
    return shown["OMP_WAIT_POLICY"].strip("'"), shown["GOMP_SPINCOUNT"].strip("'"), proc.stdout.strip()


@pytest.mark.parametrize("env, policy, spins", [
    ({}, "PASSIVE", "30000"),  # the package's default: a short spin, then sleep
    ({"GOMP_SPINCOUNT": "1234"}, "PASSIVE", "1234"),
    ({"GOMP_SPINCOUNT": "infinite"}, "PASSIVE", str(2**64 - 1)),
    ({"OMP_WAIT_POLICY": "active"}, "ACTIVE", "30000000000"),
    ({"OMP_WAIT_POLICY": "passive"}, "PASSIVE", "0"),
])
def test_openmp_wait_default_yields_to_the_users_settings(env, policy, spins):
    shown_policy, shown_spins, environ = openmp_settings(env)
    assert (shown_policy, shown_spins) == (policy, spins)
    # The package sets its default only where the user set nothing.
    assert environ == env.get("GOMP_SPINCOUNT", "None" if env else "30000")


CONFIGURE = """
cmake_minimum_required(VERSION 3.18)
project(check NONE)
include({root}/cmake/packages.cmake)
{call}
"""


@pytest.mark.parametrize("call, missing, install", [
    ("norvik_require_package(NorvikNoSuchPackage DEBIAN libnorvik-nosuch-dev)", "the package NorvikNoSuchPackage",
     "sudo apt-get install libnorvik-nosuch-dev"),
    ("norvik_require_package(NorvikNoSuchPackage PIP \"nosuch>=1\" CONFIG)", "the package NorvikNoSuchPackage",
     "python3 -m pip install 'nosuch>=1'"),
    ("norvik_require_program(norvik-no-such-program DEBIAN norvik-nosuch-bin)", "the program norvik-no-such-program",
     "sudo apt-get install norvik-nosuch-bin"),
    ("norvik_require_header(norvik/no_such.h DEBIAN libnorvik-nosuch-dev)", "the header norvik/no_such.h",
     "sudo apt-get install libnorvik-nosuch-dev"),
])
def test_configure_names_a_missing_package(tmp_path, call, missing, install):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on the path")
    (tmp_path / "CMakeLists.txt").write_text(CONFIGURE.format(root=ROOT.as_posix(), call=call))
    proc = subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build")], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode != 0
    text = " ".join(proc.stderr.split())  # CMake wraps the message
    assert f"norvik needs {missing}, which was not found." in text
    assert install in text and "or run scripts/deps, which installs every package the build needs." in text


def test_configure_finds_a_present_package(tmp_path):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on the path")
    call = "norvik_require_program(cmake DEBIAN cmake)\nmessage(STATUS \"found ${NORVIK_CMAKE}\")"
    (tmp_path / "CMakeLists.txt").write_text(CONFIGURE.format(root=ROOT.as_posix(), call=call))
    proc = subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build")], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "-- found /" in proc.stdout
