"""A Ctrl-C is never swallowed: an interrupt that lands while a writer asks a
path for its name (os.fspath, where a path object runs host code), or in
other host code whose expected errors a step clears, stops the call with
KeyboardInterrupt, and every file stays as it was; real SIGINTs stop a write
loop every time."""
import contextlib
import os
import queue
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import fake_openvsp
import vorlix_mesh as vm
from conftest import kill_group


class InterruptingPath(type(Path())):
    """A path whose name requests are counted over all such paths; the
    request numbered `stop_at` raises KeyboardInterrupt."""

    calls = 0
    stop_at = None

    def __fspath__(self):
        InterruptingPath.calls += 1
        if InterruptingPath.calls == InterruptingPath.stop_at:
            raise KeyboardInterrupt
        return super().__fspath__()


NODES = [[0.125 * k, 1.0, -2.0] for k in range(6)]
QUADS = [[1, 2, 3, 4], [2, 3, 4, 5]]
IGES = ("126,1,1,0,1,0,0,,0.0,1.0;".ljust(64) + "      1P      7\n") * 3
POLYMESH = (np.arange(12.0).reshape(4, 3), [[0, 1, 2], [1, 2, 3]], [0, 0], [], {"wall": [0, 1]})
POLYMESH_FILES = ("points", "faces", "owner", "neighbour", "boundary")


def tiny_wing_stl():
    """ASCII STL text of flat upper and lower skins (z = +-0.05) over x in
    [0, 1] and y in [0, 2]."""
    facets = []
    for z in (0.05, -0.05):
        for y in (0.0, 1.0):
            a, b, c, d = (0, y, z), (1, y, z), (1, y + 1, z), (0, y + 1, z)
            facets += [(a, b, c), (a, c, d)]
    body = "".join("facet normal 0 0 0\nouter loop\n" + "".join(f"vertex {x} {y} {z}\n" for x, y, z in t) +
                   "endloop\nendfacet\n" for t in facets)
    return "solid wing\n" + body + "endsolid wing\n"


def case_folder(folder):
    """Inputs and earlier outputs of every writer below, in a new `folder`."""
    (folder / "polyMesh").mkdir(parents=True)
    for name in ("out.bdf", "out.dat", "out.iges", "wingbox.bdf", "wingbox.dat"):
        (folder / name).write_text("earlier output\n")
    for name in POLYMESH_FILES:
        (folder / "polyMesh" / name).write_text("earlier output\n")
    (folder / "in.iges").write_text(IGES)
    (folder / "w.stl").write_text(tiny_wing_stl())
    return folder


def folder_state(folder):
    return {str(p.relative_to(folder)): p.read_bytes() if p.is_file() else "dir" for p in sorted(folder.rglob("*"))}


P = InterruptingPath
WING = dict(n_ribs=2, n_spars=2, total_elements_target=20)

# (writer, call on a case folder, what a run without an interrupt raises)
WRITES = [
    ("_write_bdf", lambda d: vm._write_bdf(P(d / "out.bdf"), NODES, QUADS, [], [], [], 0.01, [1]), None),
    ("_write_tecplot_dat", lambda d: vm._write_tecplot_dat(P(d / "out.dat"), NODES, QUADS, [], [], []), None),
    ("sanitize_iges", lambda d: vm.sanitize_iges(P(d / "in.iges"), P(d / "out.iges")), None),
    ("write_openfoam_polymesh", lambda d: vm.write_openfoam_polymesh(P(d / "polyMesh"), *POLYMESH), None),
    ("generate_wing_fea_mesh", lambda d: vm.generate_wing_fea_mesh(P(d / "w.stl"), **WING), None),
    ("generate_wing_fea_mesh, output_bdf = the STL",
     lambda d: vm.generate_wing_fea_mesh(P(d / "w.stl"), output_bdf=P(d / "w.stl"), **WING), ValueError),
    ("generate_wing_fea_mesh, output_dat = the STL",
     lambda d: vm.generate_wing_fea_mesh(str(d / "w.stl"), output_dat=str(d / "w.stl"), **WING), ValueError),
]


@pytest.mark.parametrize("call, clean_error", [w[1:] for w in WRITES], ids=[w[0] for w in WRITES])
def test_an_interrupt_at_any_path_name_request_stops_the_call(tmp_path, monkeypatch, capsys, call, clean_error):
    # The module's own Path makes every path the call derives an interrupting one.
    monkeypatch.setattr(vm, "Path", InterruptingPath)
    monkeypatch.setattr(InterruptingPath, "stop_at", None)
    monkeypatch.setattr(InterruptingPath, "calls", 0)
    with pytest.raises(clean_error) if clean_error else contextlib.nullcontext():
        call(case_folder(tmp_path / "clean"))
    n_requests = InterruptingPath.calls
    assert n_requests > 0
    before = folder_state(case_folder(tmp_path / "unchanged"))
    returned, changed = [], []
    for k in range(1, n_requests + 1):
        folder = case_folder(tmp_path / f"stop_{k}")
        InterruptingPath.calls, InterruptingPath.stop_at = 0, k
        try:
            call(folder)
            returned.append(k)
        except KeyboardInterrupt:
            pass
        if folder_state(folder) != before:
            changed.append(k)
    capsys.readouterr()
    assert returned == [], "returned normally after an interrupt at these requests"
    assert changed == []


class InterruptsOnce:
    """A coordinate whose first float conversion raises KeyboardInterrupt."""

    def __init__(self, value):
        self.value, self.raised = value, False

    def __float__(self):
        if not self.raised:
            self.raised = True
            raise KeyboardInterrupt
        return self.value


def stl_with_interrupting_coordinate(monkeypatch, d):
    """The STL reader rebound to give the triangles as lists, one coordinate
    an InterruptsOnce."""
    triangles = vm._read_stl_triangles(d / "w.stl").tolist()
    triangles[0][0][0] = InterruptsOnce(triangles[0][0][0])
    monkeypatch.setattr(vm, "_read_stl_triangles", lambda path: triangles)


class ProbeInterruptedOpenVSP(fake_openvsp.FakeOpenVSP):
    """An OpenVSP double whose first look-up of GetNumXSec raises KeyboardInterrupt."""

    probed = False

    def __getattribute__(self, name):
        if name == "GetNumXSec" and not ProbeInterruptedOpenVSP.probed:
            ProbeInterruptedOpenVSP.probed = True
            raise KeyboardInterrupt
        return super().__getattribute__(name)


def openvsp_with_interrupted_probe(monkeypatch, d):
    vsp = ProbeInterruptedOpenVSP()
    monkeypatch.setitem(sys.modules, "openvsp", vsp)
    monkeypatch.setattr(ProbeInterruptedOpenVSP, "probed", False)
    fake_openvsp.write_template(d / "wing.vsp3", "Wing")
    return vsp


# (what is interrupted, set-up on a case folder, the call)
ONCE = [
    ("a coordinate of the wing STL", stl_with_interrupting_coordinate,
     lambda d: vm.generate_wing_fea_mesh(d / "w.stl", **WING)),
    ("the probe for an optional OpenVSP call", openvsp_with_interrupted_probe,
     lambda d: vm.generate_wing_surface_mesh(output_dir=d)),
]


@pytest.mark.parametrize("set_up, call", [c[1:] for c in ONCE], ids=[c[0] for c in ONCE])
def test_an_interrupt_in_host_code_of_a_step_reaches_the_caller(tmp_path, monkeypatch, capsys, set_up, call):
    """Host code that a step runs and whose expected errors it clears (a
    conversion, an attribute probe) raises KeyboardInterrupt once: the call
    ends with it, no file changed and no output made (an airfoil profile
    staged for the surface generator aside)."""
    folder = case_folder(tmp_path / "case")
    set_up(monkeypatch, folder)
    before = folder_state(folder)
    with pytest.raises(KeyboardInterrupt):
        call(folder)
    capsys.readouterr()
    after = folder_state(folder)
    assert {name: after.get(name) for name in before} == before
    assert set(after) - set(before) <= {"profiles", "profiles/naca0012.dat"}


def round_of_writes(d):
    """Every writer once into the case folder `d`, with plain paths."""
    vm._write_bdf(d / "out.bdf", NODES, QUADS, [], [], [], 0.01, [1])
    vm._write_tecplot_dat(d / "out.dat", NODES, QUADS, [], [], [])
    vm.sanitize_iges(d / "in.iges", d / "out.iges")
    vm.write_openfoam_polymesh(d / "polyMesh", *POLYMESH)
    with pytest.raises(ValueError):
        vm.generate_wing_fea_mesh(d / "w.stl", output_bdf=d / "w.stl", **WING)
    vm.generate_wing_fea_mesh(d / "w.stl", **WING)


LOOP = """
    import os, signal, sys
    from pathlib import Path
    from test_interrupts import round_of_writes

    signal.signal(signal.SIGINT, signal.default_int_handler)
    report, sys.stdout = sys.stdout, open(os.devnull, "w")  # the generator's lines go nowhere
    folder = Path(sys.argv[1])
    parent = os.getppid()
    round_of_writes(folder)
    for _ in range(int(sys.argv[2])):
        try:
            print("ready", file=report, flush=True)
            while True:
                round_of_writes(folder)
                if os.getppid() != parent:  # the test was killed: nobody stops this loop now
                    sys.exit(1)
        except KeyboardInterrupt:
            print("interrupted", file=report, flush=True)
"""


def test_real_sigints_stop_a_write_loop_every_time(tmp_path, capsys):
    """One SIGINT at a random moment of an endless loop of writes, again and
    again: each must end the loop with KeyboardInterrupt, and every file at its
    own name is whole, the STL untouched."""
    rounds = 150
    folder = case_folder(tmp_path / "loop")
    here = Path(__file__).parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(here), str(here.parent), os.environ.get("PYTHONPATH", "")]))
    with open(tmp_path / "stderr", "w") as stderr:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LOOP), str(folder), str(rounds)],
                                 stdout=subprocess.PIPE, stderr=stderr, text=True, env=env, start_new_session=True)
    lines = queue.Queue()

    def read_lines():
        for line in child.stdout:
            lines.put(line)
        lines.put("end of output")

    rng = random.Random(20240623)
    try:
        # Started before the first signal is sent.
        threading.Thread(target=read_lines, daemon=True).start()
        for i in range(rounds):
            assert lines.get(timeout=60) == "ready\n", (tmp_path / "stderr").read_text()
            time.sleep(rng.uniform(0.0, 0.03))  # somewhere in the first few rounds of writes
            child.send_signal(signal.SIGINT)
            try:
                # A generous bound: the child answers at once unless it lost the interrupt.
                answer = lines.get(timeout=60)
            except queue.Empty:
                pytest.fail(f"the write loop kept running after SIGINT {i + 1}")
            assert answer == "interrupted\n", (tmp_path / "stderr").read_text()
        assert child.wait(timeout=60) == 0, (tmp_path / "stderr").read_text()
    finally:
        kill_group(child)
    reference = case_folder(tmp_path / "reference")
    round_of_writes(reference)
    capsys.readouterr()
    # No file at its own name is partial and no temporary is left behind.
    assert folder_state(folder) == folder_state(reference)
