import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

DATA = Path(__file__).parent / "data"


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


def compile_cpp_check(out_dir, name, sources, include_dir):
    """Build a small C++ check program from `sources` (paths) with the
    module's floating-point flags; returns the executable's path."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.fail("a C++ compiler is needed to build the module and this check")
    exe = Path(out_dir) / name
    subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-I", str(include_dir), *map(str, sources),
                    "-o", str(exe)], check=True)
    return exe


@pytest.fixture
def data_dir():
    return DATA


@pytest.fixture
def file_lines():
    """The lines of an ASCII text file that ends every line with one "\\n"."""

    def read(path):
        text = path.read_bytes().decode("ascii")
        assert text.endswith("\n") and not text.endswith("\n\n")
        return text.split("\n")[:-1]

    return read
