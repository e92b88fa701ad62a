"""Helpers and fixtures shared by the test folders (importable as `conftest`:
pyproject puts tests/ on the path)."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DATA = Path(__file__).parent / "data"

# What the sibling module offers, and vorlix_mesh re-exports.
SIBLING_NAMES = (
    "prepare_airfoil_profile",
    "download_airfoil_from_uiuc",
    "ensure_airfoil_dat_format",
    "openvsp_raise_errors",
    "openvsp_set_geom_parm",
    "openvsp_set_xsec_parm",
)


def foam_env():
    """The environment for OpenFOAM's tools."""
    env = dict(os.environ)
    if "WM_PROJECT_DIR" not in env:
        # Debian's packaged OpenFOAM keeps its etc/ files here.
        for candidate in ("/usr/share/openfoam", "/usr/lib/openfoam/openfoam"):
            if (Path(candidate) / "etc" / "controlDict").is_file():
                env["WM_PROJECT_DIR"] = candidate
                break
    return env


def run_python(code, *, cwd=None, env_extra=None, sys_path_front=()):
    """Run `code` in a fresh interpreter; returns the CompletedProcess.

    `sys_path_front` entries are put before everything else on sys.path, so a
    test can shadow or block modules without touching this process.
    """
    prelude = "import sys\n"
    for p in reversed([str(p) for p in sys_path_front]):
        prelude += f"sys.path.insert(0, {p!r})\n"
    env = dict(os.environ)
    env.pop("PYTHONSTARTUP", None)
    if env_extra:
        env.update(env_extra)
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=env,
        timeout=300,
    )


@pytest.fixture
def data_dir():
    return DATA


class ClearingId:
    """An id whose integer conversion empties the list `holder`."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __index__(self):
        self.holder.clear()
        return self.value

    __int__ = __index__


def _tool(package, name):
    """`name` from the pip package `package` when installed, else from PATH."""
    try:
        module = __import__(package)
        exe = Path(module.BIN_DIR if package == "ninja" else module.CMAKE_BIN_DIR) / name
        if exe.is_file():
            return str(exe)
    except ImportError:
        pass
    return shutil.which(name)


@pytest.fixture(scope="session")
def cpp_checks(tmp_path_factory):
    """Builds the C++ checks of tests/cpp (their CMake project, against the
    libraries of src/, with the address and undefined-behaviour sanitizers
    where the compiler has them); returns run(name, input_text, *args) -> stdout."""
    cmake = _tool("cmake", "cmake")
    if cmake is None:
        pytest.fail("CMake is needed to build the C++ checks")
    build = tmp_path_factory.mktemp("cpp_checks")
    ninja = _tool("ninja", "ninja")
    generator = ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"] if ninja else []
    for step in ([cmake, "-S", str(ROOT / "tests" / "cpp"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", *generator],
                 [cmake, "--build", str(build), "-j", str(os.cpu_count() or 2)]):
        r = subprocess.run(step, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

    def run(name, text, *args):
        r = subprocess.run([str(build / name), *args], input=text, capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        return r.stdout

    return run


@pytest.fixture
def file_lines():
    """The lines of an ASCII text file that ends every line with one "\\n"."""

    def read(path):
        text = path.read_bytes().decode("ascii")
        assert text.endswith("\n") and not text.endswith("\n\n")
        return text.split("\n")[:-1]

    return read
