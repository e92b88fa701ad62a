"""generate_wing_fea_mesh: a wing STL becomes a rib, spar and skin shell mesh
in Nastran bulk data and Tecplot files."""
import inspect
import math
import os
import re
import signal
import socket
import sys
import textwrap
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

import vorlix_mesh as vm
from conftest import (read_bdf_with_pynastran, read_tecplot_with_meshio, require_tools, run_child, run_python,
                      stop_at_random_moments)

KEYS = [
    "wing_stl", "output_bdf", "output_dat", "n_ribs", "requested_n_ribs", "n_spars", "total_elements_target",
    "wingbox_span", "wing_break", "wing_break_y", "wing_break_index", "rib_y_stations", "elements_per_spar",
    "elements_per_rib", "elements_vertical", "total_chordwise", "total_spanwise", "total_vertical",
    "wingbox_chord_start", "wingbox_chord_end", "inferred_root_le_x", "inferred_root_te_x", "inferred_tip_le_x",
    "inferred_tip_te_x", "inferred_root_z_center", "inferred_tip_z_center", "y_root", "y_tip", "structural_span",
    "num_nodes", "num_rib_elements", "num_spar_elements", "num_top_skin_elements", "num_bottom_skin_elements",
    "num_elements", "estimated_total_elements",
]


def write_stl(path, triangles):
    tris = np.asarray(triangles, dtype=np.float32).reshape(-1, 3, 3)
    rec = np.zeros(len(tris), dtype=[("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attr", "<u2")])
    rec["corners"] = tris
    path.write_bytes(b"\0" * 80 + np.uint32(len(tris)).tobytes() + rec.tobytes())
    return path


def tapered_wing(path, span=5.0, ny=21, nx=9):
    """Upper and lower skins over y in [0, span]: chord 0..2 at the root,
    narrowing to 0.5..1.5 at 0.95 span; thickness +-(0.02 + 0.1 sin).
    4 (ny - 1) (nx - 1) triangles, skin by skin, cell (i, j) by cell, each
    cell as (a, b, c) and (a, c, d); made with NumPy alone, so that millions
    of them take a second."""
    y = np.linspace(0.0, span, ny)
    s = np.linspace(0.0, 1.0, nx)
    le = 0.5 * y / (0.95 * span)
    x = le[:, None] + s[None, :] * ((2.0 - le) - le)[:, None]
    half = 0.02 + 0.1 * np.sin(np.pi * s)[None, :] * np.ones_like(x)
    skins = []
    for sign in (1.0, -1.0):
        p = np.stack([x, np.broadcast_to(y[:, None], x.shape), sign * half], axis=-1)
        a, b, c, d = p[:-1, :-1], p[:-1, 1:], p[1:, 1:], p[1:, :-1]
        skins.append(np.stack([np.stack([a, b, c], axis=-2), np.stack([a, c, d], axis=-2)], axis=2))
    return write_stl(path, np.concatenate([t.reshape(-1, 3, 3) for t in skins]))


def nodes_and_quads(bdf_path):
    grids, quads, spcs = [], [], []
    for line in bdf_path.read_text().split("\n"):
        f = line.split(",")
        if f[0] == "GRID":
            grids.append([float(v) for v in f[3:6]])
        elif f[0] == "CQUAD4":
            quads.append([int(v) for v in f[2:7]])
        elif f[0] == "SPC":
            spcs.append(int(f[2]))
    return np.array(grids), quads, spcs


class Recorder:
    """A stdout that records what is written and when it is flushed."""

    def __init__(self):
        self.events = []

    def write(self, text):
        self.events.append(("w", text))
        return len(text)

    def flush(self):
        self.events.append(("f", None))

    def lines_each_flushed(self):
        text, out = "", []
        for kind, value in self.events:
            if kind == "w":
                text += value
            elif text:
                assert text.endswith("\n")
                out.append(text[:-1])
                text = ""
        assert text == ""
        return out


@pytest.fixture(scope="module")
def m6_default(tmp_path_factory, m6_stl):
    folder = tmp_path_factory.mktemp("m6")
    stl = folder / "wing.stl"
    stl.write_bytes(m6_stl.read_bytes())
    rec = Recorder()
    saved, sys.stdout = sys.stdout, rec
    try:
        result = vm.generate_wing_fea_mesh(str(stl))
    finally:
        sys.stdout = saved
    return folder, result, rec.lines_each_flushed()


def test_signature_and_docstring():
    assert str(inspect.signature(vm.generate_wing_fea_mesh)) == (
        "(wing_stl, n_ribs=10, n_spars=2, total_elements_target=3000, wingbox_span=0.95, wing_break=-1.0, "
        "wingbox_chord_start=0.2, wingbox_chord_end=0.8, output_bdf=None, output_dat=None, shell_thickness=0.01)")
    assert vm.generate_wing_fea_mesh.__annotations__ == {}
    for f in (vm.generate_wing_fea_mesh, vm._write_bdf, vm._write_tecplot_dat):
        assert f.__doc__.startswith("\n    ") and f.__doc__.endswith("\n    ")
    assert vm.generate_wing_fea_mesh.__doc__.split("\n")[1].strip() == \
        "Generate a basic rib/spar wingbox mesh from a wing STL file."
    assert vm._write_tecplot_dat.__doc__.split("\n")[1].strip() == \
        "Write a simple Tecplot FEQUADRILATERAL file for quick visual inspection."
    names = [n for n in vars(vm) if n in ("_project_upper_lower", "_write_bdf", "_write_tecplot_dat",
                                          "generate_wing_fea_mesh")]
    assert names == ["_project_upper_lower", "_write_bdf", "_write_tecplot_dat", "generate_wing_fea_mesh"]


def test_m6_defaults_worked_values(m6_default):
    folder, r, lines = m6_default
    assert list(r) == KEYS
    assert lines[0] == ("[vorlix_mesh] Starting wing FEA mesh generation: wing_stl=" + str(folder / "wing.stl") +
                        ", n_ribs=10, n_spars=2, target_elements=3000, wing_break=-1.000000")
    assert lines[1] == ("[vorlix_mesh] Resolved element distribution: requested_ribs=10, actual_ribs=10, "
                        "per_rib=20, per_spar=6, vertical=3, estimated_total=924")
    assert lines[2] == (f"[vorlix_mesh] Inferred wingbox guide geometry: y_root={r['y_root']:.6f}, "
                        f"y_tip={r['y_tip']:.6f}, "
                        f"root_chord={r['inferred_root_te_x'] - r['inferred_root_le_x']:.6f}, "
                        f"tip_chord={r['inferred_tip_te_x'] - r['inferred_tip_le_x']:.6f}")
    assert lines[3:] == [
        "[vorlix_mesh] Projected rib traces onto wing surface: span_stations=11, chord_nodes=21",
        "[vorlix_mesh] Built structural mesh topology: nodes=3186, rib_elements=600, spar_elements=360, "
        "top_skin_elements=1200, bottom_skin_elements=1200",
        f"[vorlix_mesh] Wrote wing FEA mesh files: bdf={folder / 'wingbox.bdf'}, dat={folder / 'wingbox.dat'}, "
        "total_elements=3360",
    ]
    expected = dict(wing_stl=str(folder / "wing.stl"), output_bdf=str(folder / "wingbox.bdf"),
                    output_dat=str(folder / "wingbox.dat"), n_ribs=10, requested_n_ribs=10, n_spars=2,
                    total_elements_target=3000, wingbox_span=0.95, wing_break=-1.0, wing_break_y=None,
                    wing_break_index=-1, elements_per_spar=6, elements_per_rib=20, elements_vertical=3,
                    total_chordwise=20, total_spanwise=50, total_vertical=3, wingbox_chord_start=0.2,
                    wingbox_chord_end=0.8, y_root=0.0, num_nodes=3186, num_rib_elements=600, num_spar_elements=360,
                    num_top_skin_elements=1200, num_bottom_skin_elements=1200, num_elements=3360,
                    estimated_total_elements=924)
    assert {k: r[k] for k in expected} == expected
    y_tip = r["y_tip"]
    assert r["rib_y_stations"] == [float(v) for v in np.linspace(0.0, y_tip, 11)[1:]]
    assert r["structural_span"] == y_tip - r["y_root"]

    nodes, quads, spcs = nodes_and_quads(folder / "wingbox.bdf")
    assert len(nodes) == 3186 and len(quads) == 3360
    assert quads[:1] + quads[600:601] + quads[960:961] == \
        [[1, 1, 2, 23, 22], [2, 841, 842, 848, 847], [3, 841, 1249, 1287, 842]]
    assert len(spcs) == 46 and spcs[:8] == [841, 847, 853, 859, 1045, 1051, 1057, 1063]
    assert np.all(np.abs(nodes[np.array(spcs) - 1, 1] - r["y_root"]) <= 1e-6)


def test_m6_files_read_back_by_pynastran_and_meshio(m6_default):
    folder, r, _ = m6_default
    model = read_bdf_with_pynastran(folder / "wingbox.bdf")
    assert len(model.nodes) == r["num_nodes"] and len(model.elements) == r["num_elements"]
    assert sorted({pid for _, pid, _ in model.elements.values()}) == [1, 2, 3, 4]
    assert [model.properties[p] for p in (1, 2, 3, 4)] == [0.01] * 4
    assert len(model.spcs[1]) == 46
    mesh = read_tecplot_with_meshio(folder / "wingbox.dat")
    xyz = np.array([model.nodes[k] for k in range(1, r["num_nodes"] + 1)])
    np.testing.assert_allclose(mesh.points, xyz, rtol=0, atol=1e-11)
    quads = np.array([model.elements[e][2] for e in range(1, r["num_elements"] + 1)]) - 1
    np.testing.assert_array_equal(mesh.cells[0].data, quads)


@pytest.mark.parametrize("kw", [
    # With a break the spars follow the root section out to it; on the swept
    # M6 the front spar must start far enough aft to stay on the wing there.
    dict(wing_break=0.3, wingbox_chord_start=0.3),
    dict(total_elements_target=300000, n_ribs=12, n_spars=3),
])
def test_m6_with_break_and_large_target(tmp_path, capsys, m6_stl, kw):
    r = vm.generate_wing_fea_mesh(m6_stl, output_bdf=tmp_path / "w.bdf", output_dat=tmp_path / "w.dat", **kw)
    S, ns = r["n_ribs"] + 1, r["n_spars"]
    R, P, V = r["elements_per_rib"], r["elements_per_spar"], r["elements_vertical"]
    C, T = (ns - 1) * R + 1, (S - 1) * P + 1
    assert (r["num_rib_elements"], r["num_spar_elements"], r["num_top_skin_elements"]) == \
        ((S - 1) * (ns - 1) * V * R, ns * (S - 1) * V * P, (T - 1) * (C - 1))
    # Upper and lower skins are apart everywhere on this wing.
    assert r["num_nodes"] == (S - 1) * (V + 1) * C + ns * (V + 1) * (T - S + 1) + 2 * (
        T * C - (S - 1) * C - ns * (T - S + 1))
    nodes, quads, spcs = nodes_and_quads(tmp_path / "w.bdf")
    assert len(nodes) == r["num_nodes"] and len(quads) == r["num_elements"]
    assert len(spcs) == 2 * C + ns * (V - 1)
    if "wing_break" in kw:
        k = r["wing_break_index"]
        assert r["wing_break_y"] == r["rib_y_stations"][k] == r["y_root"] + 0.3 * (r["y_tip"] - r["y_root"]) / 0.95
    assert f"total_elements={r['num_elements']}" in capsys.readouterr().out


def test_tapered_wing_guide_geometry(tmp_path, capsys):
    stl = tapered_wing(tmp_path / "taper.stl", span=5.0)
    r = vm.generate_wing_fea_mesh(stl)
    out = capsys.readouterr().out.split("\n")
    assert out[2] == ("[vorlix_mesh] Inferred wingbox guide geometry: y_root=0.000000, y_tip=4.750000, "
                      "root_chord=2.000000, tip_chord=1.000000")
    nodes, _, _ = nodes_and_quads(tmp_path / "wingbox.bdf")
    at = lambda y: nodes[np.abs(nodes[:, 1] - y) < 1e-9]
    assert (at(0.0)[:, 0].min(), at(0.0)[:, 0].max()) == (0.4, 1.6)
    assert (at(4.75)[:, 0].min(), at(4.75)[:, 0].max()) == (0.5 + 0.2 * 1.0, 0.5 + 0.8 * 1.0)
    assert r["inferred_root_z_center"] == 0.0
    # Skin nodes on the rib stations lie on the STL skins (z = +-(0.02 + 0.1 sin(pi s))).
    tip = at(4.75)
    s = (tip[:, 0] - 0.5) / 1.0
    np.testing.assert_allclose(np.abs(tip[:, 2]).max(), 0.12, atol=2e-3)
    assert np.all(np.abs(tip[:, 2]) <= 0.02 + 0.1 * np.sin(np.pi * s) + 1e-6)


def test_wing_break_keeps_root_spar_lines_to_the_break(tmp_path, capsys):
    stl = tapered_wing(tmp_path / "taper.stl", span=10.0)
    r = vm.generate_wing_fea_mesh(stl, wing_break=0.5)
    expected = np.concatenate([np.linspace(0, 5, 6)[1:-1], [5.0], np.linspace(5, 9.5, 6)[1:]])
    assert r["rib_y_stations"] == expected.tolist()
    assert (r["wing_break_y"], r["wing_break_index"], r["n_ribs"]) == (5.0, 4, 10)
    nodes, _, _ = nodes_and_quads(tmp_path / "wingbox.bdf")
    for y in (0.0, 1.0, 4.0, 5.0):
        row = nodes[np.abs(nodes[:, 1] - y) < 1e-9]
        assert (row[:, 0].min(), row[:, 0].max()) == (0.4, 1.6)
    row = nodes[np.abs(nodes[:, 1] - 9.5) < 1e-9]
    assert (row[:, 0].min(), row[:, 0].max()) == (0.7, 1.3)
    row = nodes[np.abs(nodes[:, 1] - expected[5]) < 1e-9]
    assert 0.4 < row[:, 0].min() < 0.7


@pytest.mark.parametrize("kw, shown", [
    (dict(n_ribs=12.9, wing_break=0.4), "n_ribs=12, n_spars=2, target_elements=3000, wing_break=0.400000"),
    (dict(n_ribs="8", wing_break=-1), "n_ribs=8, n_spars=2, target_elements=3000, wing_break=-1.000000"),
])
def test_arguments_convert_as_the_host_does(tmp_path, capsys, kw, shown):
    stl = tapered_wing(tmp_path / "w.stl")
    r = vm.generate_wing_fea_mesh(stl, wingbox_span=None, wingbox_chord_start=Fraction(1, 4), **kw)
    assert capsys.readouterr().out.split("\n")[0].endswith(shown)
    assert r["requested_n_ribs"] == int(float(kw["n_ribs"]))
    assert r["wingbox_span"] == 0.95 and r["wingbox_chord_start"] == 0.25
    assert type(r["wingbox_chord_start"]) is float


@pytest.mark.parametrize("kw, error, message, printed", [
    (dict(wing_break=None), TypeError, "float", 0),
    (dict(n_ribs=None), TypeError, "int", 0),
    (dict(n_spars=math.inf), OverflowError, "infinity", 0),
    (dict(n_ribs=1), ValueError, "^`n_ribs` must be at least 2.$", 1),
    (dict(wingbox_chord_start=0.9), ValueError, "smaller than `wingbox_chord_end`", 1),
    (dict(wing_break=0.95), ValueError, "^`wing_break` must lie inboard of the structural wingbox tip.$", 1),
])
def test_control_errors(tmp_path, capsys, kw, error, message, printed):
    stl = tapered_wing(tmp_path / "w.stl")
    with pytest.raises(error, match=message):
        vm.generate_wing_fea_mesh(stl, **kw)
    assert len(capsys.readouterr().out.split("\n")) - 1 == printed
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]


def test_paths_resolved_and_directories_made_before_the_read(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match="^Wing STL file not found: " + str(tmp_path / "nope.stl") + "$"):
        vm.generate_wing_fea_mesh("nope.stl")
    (tmp_path / "adir.stl").mkdir()
    with pytest.raises(FileNotFoundError, match="Wing STL file not found: "):
        vm.generate_wing_fea_mesh("adir.stl")
    (tmp_path / "bad.stl").write_text("solid x\nendsolid x\n")
    with pytest.raises(RuntimeError, match="Could not parse any STL triangles from " + str(tmp_path / "bad.stl")):
        vm.generate_wing_fea_mesh("bad.stl", output_bdf="out/a/m.bdf", output_dat=tmp_path / "out" / "b" / "m.dat")
    assert (tmp_path / "out" / "a").is_dir() and (tmp_path / "out" / "b").is_dir()
    assert not any(p.is_file() for p in (tmp_path / "out").rglob("*"))
    # A link to the wing: the default outputs go beside the link's target.
    real = tmp_path / "geo"
    real.mkdir()
    tapered_wing(real / "w.stl")
    (tmp_path / "link.stl").symlink_to(real / "w.stl")
    r = vm.generate_wing_fea_mesh("link.stl", output_bdf="rel.bdf")
    assert (r["wing_stl"], r["output_bdf"], r["output_dat"]) == \
        (str(real / "w.stl"), str(tmp_path / "rel.bdf"), str(real / "wingbox.dat"))
    assert (tmp_path / "rel.bdf").is_file() and (real / "wingbox.dat").is_file()


@pytest.mark.parametrize("corrupt", [math.nan, math.inf])
def test_non_finite_surface_is_refused_before_any_file(tmp_path, capsys, corrupt):
    path = tapered_wing(tmp_path / "w.stl")
    tris = vm._read_stl_triangles(path)
    tris[3, 1, 2] = corrupt
    write_stl(path, tris)
    with pytest.raises(RuntimeError, match="non-finite .*: " + str(path) + "$"):
        vm.generate_wing_fea_mesh(path)
    assert len(capsys.readouterr().out.split("\n")) - 1 == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]


def test_flat_span_is_refused(tmp_path, capsys):
    path = write_stl(tmp_path / "flat.stl", [[(0, 1, 0), (1, 1, 0), (0, 1, 1)]])
    with pytest.raises(RuntimeError, match=r"^The STL geometry has zero or negative span in the y direction.$"):
        vm.generate_wing_fea_mesh(path)
    assert len(capsys.readouterr().out.split("\n")) - 1 == 1


def test_missing_skin_is_a_projection_error(tmp_path, capsys):
    stl = tapered_wing(tmp_path / "w.stl")
    upper_only = vm._read_stl_triangles(stl)
    upper_only = upper_only[upper_only[:, :, 2].min(axis=1) > 0]
    write_stl(stl, upper_only)
    with pytest.raises(RuntimeError, match="^Failed to project a rib/spar guide point to both upper and lower skins"):
        vm.generate_wing_fea_mesh(stl)
    assert len(capsys.readouterr().out.split("\n")) - 1 == 3


@pytest.mark.parametrize("thickness, error, message", [
    (None, TypeError, "float"),
    ("thin", ValueError, "could not convert"),
    (-0.01, ValueError, r"^`shell_thickness` must be finite and at least 0, got -0.01\.$"),
    ("-1e-9", ValueError, r"^`shell_thickness` must be finite and at least 0, got -1e-09\.$"),
    (math.nan, ValueError, r"^`shell_thickness` must be finite and at least 0, got nan\.$"),
    (math.inf, ValueError, r"^`shell_thickness` must be finite and at least 0, got inf\.$"),
])
def test_thickness_refused_once_the_mesh_is_built_and_before_any_file(tmp_path, capsys, thickness, error, message):
    stl = tapered_wing(tmp_path / "w.stl")
    with pytest.raises(error, match=message):
        vm.generate_wing_fea_mesh(stl, shell_thickness=thickness)
    assert len(capsys.readouterr().out.split("\n")) - 1 == 5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]


@pytest.mark.parametrize("thickness, read_back", [(0, 0.0), ("0.02", 0.02)])
def test_zero_and_text_thickness_are_written_and_read_by_pynastran(tmp_path, capsys, thickness, read_back):
    stl = tapered_wing(tmp_path / "w.stl")
    vm.generate_wing_fea_mesh(stl, shell_thickness=thickness)
    model = read_bdf_with_pynastran(tmp_path / "wingbox.bdf")
    assert [model.properties[p] for p in (1, 2, 3, 4)] == [read_back] * 4


def test_paths_that_are_no_utf8_are_used_and_shown_as_the_host_shows_them(tmp_path, monkeypatch):
    """File names with bytes that are no UTF-8 (lone surrogates in the host's
    str of them, as os.fsdecode gives them): the STL is read and both files
    written at those names, and every line, result and error shows the str
    itself, as the host's print of it would."""
    plain = tapered_wing(tmp_path / "w.stl")
    vm.generate_wing_fea_mesh(plain, output_bdf=tmp_path / "plain.bdf", output_dat=tmp_path / "plain.dat")
    folder = tmp_path / os.fsdecode(b"wing \xff\xfe")
    folder.mkdir()
    stl = folder / "w.stl"
    stl.write_bytes(plain.read_bytes())
    dat = folder / os.fsdecode(b"\xe9t\xe9.dat")
    rec = Recorder()
    monkeypatch.setattr(sys, "stdout", rec)
    r = vm.generate_wing_fea_mesh(stl, output_dat=dat)
    lines = rec.lines_each_flushed()
    assert lines[0].startswith(f"[vorlix_mesh] Starting wing FEA mesh generation: wing_stl={stl}, n_ribs=10,")
    assert lines[5] == (f"[vorlix_mesh] Wrote wing FEA mesh files: bdf={folder / 'wingbox.bdf'}, dat={dat}, "
                        "total_elements=3360")
    assert (r["wing_stl"], r["output_bdf"], r["output_dat"]) == (str(stl), str(folder / "wingbox.bdf"), str(dat))
    assert sorted(os.listdir(os.fsencode(folder))) == [b"w.stl", b"wingbox.bdf", b"\xe9t\xe9.dat"]
    assert (folder / "wingbox.bdf").read_bytes() == (tmp_path / "plain.bdf").read_bytes()
    assert dat.read_bytes() == (tmp_path / "plain.dat").read_bytes()

    # Errors name the path as it is.
    with pytest.raises(FileNotFoundError) as info:
        vm.generate_wing_fea_mesh(folder / "nope.stl")
    assert str(info.value) == f"Wing STL file not found: {folder / 'nope.stl'}"
    with pytest.raises(ValueError) as info:
        vm.generate_wing_fea_mesh(stl, output_bdf=dat, output_dat=dat)
    assert str(info.value) == f"`output_dat` must not name the same file as `output_bdf` ({dat})."
    (folder / "bad.stl").write_text("solid x\nendsolid x\n")
    with pytest.raises(RuntimeError) as info:
        vm.generate_wing_fea_mesh(folder / "bad.stl")
    assert str(folder / "bad.stl") in str(info.value)


def folder_state(folder):
    return {str(p.relative_to(folder)): os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else "dir"
            for p in sorted(folder.rglob("*"))}


@pytest.mark.parametrize(
    "outputs, param, refused",
    [
        (lambda d: {"output_bdf": d / "w.stl"}, "output_bdf", "the wing STL file"),
        (lambda d: {"output_dat": str(d / "w.stl")}, "output_dat", "the wing STL file"),
        (lambda d: {"output_bdf": d / "to_stl.bdf"}, "output_bdf", "the wing STL file"),  # a link to it
        (lambda d: os.link(d / "w.stl", d / "hard.bdf") or {"output_bdf": d / "hard.bdf"}, "output_bdf",
         "the wing STL file"),  # another name of the same file
        (lambda d: {"output_bdf": d / "kept.txt", "output_dat": d / "sub" / ".." / "kept.txt"}, "output_dat",
         "the same file as `output_bdf`"),
        (lambda d: {"output_dat": d / "wingbox.bdf"}, "output_dat", "the same file as `output_bdf`"),  # the default
        (lambda d: {"output_bdf": d / "sub"}, "output_bdf", "an existing folder"),
        (lambda d: {"output_dat": d / "to_sub"}, "output_dat", "an existing folder"),  # a link to one
        (lambda d: (d / "sub" / "wingbox.dat").mkdir() or {"output_bdf": d / "a.bdf", "output_dat": d / "sub" / "wingbox.dat"},
         "output_dat", "an existing folder"),
    ],
)
def test_outputs_refused_before_any_file_is_touched(tmp_path, capsys, outputs, param, refused):
    stl = tapered_wing(tmp_path / "w.stl")
    (tmp_path / "sub").mkdir()
    (tmp_path / "kept.txt").write_text("previous\n")
    (tmp_path / "to_stl.bdf").symlink_to(stl)
    (tmp_path / "to_sub").symlink_to(tmp_path / "sub")
    kw = outputs(tmp_path)
    before = folder_state(tmp_path)
    with pytest.raises(ValueError, match=rf"^`{param}` must not name {re.escape(refused)} \(/.*\)\.$"):
        vm.generate_wing_fea_mesh(stl, **kw)
    assert len(capsys.readouterr().out.split("\n")) - 1 == 1
    assert folder_state(tmp_path) == before


def test_rebound_writers_receive_the_mesh_lists(tmp_path, monkeypatch, capsys):
    stl = tapered_wing(tmp_path / "w.stl")
    native = vm.generate_wing_fea_mesh(stl)
    bdf_text = (tmp_path / "wingbox.bdf").read_text()
    dat_text = (tmp_path / "wingbox.dat").read_text()
    calls = {}
    own_bdf = vm._write_bdf

    def host_bdf(*args):
        calls["bdf"] = args
        return own_bdf(*args)

    def host_dat(*args):
        calls["dat"] = args
        args[2].append([1, 1, 1, 1])  # the result counts what the lists hold afterwards

    monkeypatch.setattr(vm, "_write_bdf", host_bdf)
    monkeypatch.setattr(vm, "_write_tecplot_dat", host_dat)
    r = vm.generate_wing_fea_mesh(stl)
    path, node_xyz, rib, spar, top, bottom, thickness, roots = calls["bdf"]
    assert path == tmp_path / "wingbox.bdf" and thickness == 0.01 and type(thickness) is float
    assert all(type(p) is np.ndarray and p.dtype == np.float64 and p.shape == (3,) for p in node_xyz)
    assert all(type(i) is int for q in rib + spar for i in q) and all(len(q) == 4 for q in rib + spar + top)
    assert all(type(i) is np.int64 for q in top + bottom for i in q)
    assert all(type(i) is int for i in roots)
    assert calls["dat"][1:] == (node_xyz, rib, spar, top, bottom)
    assert all(a is b for a, b in zip(calls["dat"][1:], (node_xyz, rib, spar, top, bottom)))
    assert (tmp_path / "wingbox.bdf").read_text() == bdf_text
    assert r["num_rib_elements"] == native["num_rib_elements"] + 1
    assert r["num_elements"] == native["num_elements"] + 1
    assert f"total_elements={r['num_elements']}" in capsys.readouterr().out
    monkeypatch.undo()
    # A rebound Tecplot writer alone: the bulk data stays native.
    monkeypatch.setattr(vm, "_write_tecplot_dat", lambda p, *lists: p.write_text(str(len(lists[0]))))
    vm.generate_wing_fea_mesh(stl)
    assert (tmp_path / "wingbox.bdf").read_text() == bdf_text
    assert (tmp_path / "wingbox.dat").read_text() == str(native["num_nodes"])
    assert dat_text.count("\n") == 3 + native["num_nodes"] + native["num_elements"]


@pytest.mark.parametrize("name", ["_slice_projection_triangles", "_project_upper_lower_from_prepared",
                                  "_section_x_bounds", "_section_z_bounds", "_read_stl_triangles", "_as_path"])
def test_rebound_layout_functions_give_the_same_mesh(tmp_path, monkeypatch, name):
    stl = tapered_wing(tmp_path / "w.stl")
    r0 = vm.generate_wing_fea_mesh(stl, wing_break=0.3)
    files = [(tmp_path / f).read_bytes() for f in ("wingbox.bdf", "wingbox.dat")]
    own = getattr(vm, name)
    seen = []

    def host(*args, **kw):
        seen.append(args)
        return own(*args, **kw)

    monkeypatch.setattr(vm, name, host)
    r1 = vm.generate_wing_fea_mesh(stl, wing_break=0.3)
    assert seen and r1 == r0
    assert [(tmp_path / f).read_bytes() for f in ("wingbox.bdf", "wingbox.dat")] == files
    if name == "_slice_projection_triangles":
        assert all(type(a[0]) is dict and list(a[0]) == list(vm._prepare_projection_triangles(np.zeros((0, 3, 3))))
                   for a in seen)
    if name == "_project_upper_lower_from_prepared":
        assert all(type(a[1]) is np.ndarray and a[1].tolist()[2] == 0.0 for a in seen)


def test_whole_surface_fallback_when_the_station_gives_no_pair(tmp_path, monkeypatch):
    stl = tapered_wing(tmp_path / "w.stl")
    r0 = vm.generate_wing_fea_mesh(stl)
    nodes0, quads0, _ = nodes_and_quads(tmp_path / "wingbox.bdf")
    fallback = []
    own = vm._project_upper_lower
    monkeypatch.setattr(vm, "_project_upper_lower_from_prepared", lambda *a, **k: (None, None))
    monkeypatch.setattr(vm, "_project_upper_lower", lambda *a, **k: fallback.append(k) or own(*a, **k))
    r1 = vm.generate_wing_fea_mesh(stl)
    assert len(fallback) == 11 * 21 and set(fallback[0]) == {"z_lower_hint", "z_upper_hint"}
    nodes1, quads1, _ = nodes_and_quads(tmp_path / "wingbox.bdf")
    assert quads1 == quads0 and r1["num_nodes"] == r0["num_nodes"]
    np.testing.assert_allclose(nodes1, nodes0, rtol=0, atol=1e-12)


@pytest.mark.parametrize("y0, outcome", [
    (1e9, "y_tip=1000000000.000001"),  # the product is lost: the tip floor lifts it by 2**-20
    (1e12, "The structural wingbox span must be positive."),  # the floor is lost too
])
def test_tip_floor_on_a_sliver_of_span(tmp_path, monkeypatch, capsys, y0, outcome):
    stl = tapered_wing(tmp_path / "w.stl")
    y1 = np.nextafter(y0, np.inf)
    sliver = np.array([[(0.0, y0, 0.1), (2.0, y0, 0.1), (1.0, y1, 0.1)],
                       [(0.0, y0, -0.1), (2.0, y0, -0.1), (1.0, y1, -0.1)]])
    monkeypatch.setattr(vm, "_read_stl_triangles", lambda path: sliver.copy())
    with pytest.raises((RuntimeError, ValueError)) as info:
        vm.generate_wing_fea_mesh(stl, wingbox_span=0.4)
    out = capsys.readouterr().out
    if outcome.startswith("y_tip"):
        assert f"y_root={y0:.6f}, {outcome}," in out.split("\n")[2]
    else:
        assert str(info.value) == outcome and len(out.split("\n")) - 1 == 1


def test_counts_that_cannot_be_meshed_raise(tmp_path, monkeypatch, capsys):
    stl = tapered_wing(tmp_path / "w.stl")
    with pytest.raises(MemoryError, match="so the run stops before laying out the rib stations"):
        vm.generate_wing_fea_mesh(stl, n_spars=2**31 - 1)
    own = vm._resolve_element_distribution

    def distribution(**changes):
        return lambda *a: {**own(*a), **changes}

    for changes, error, message in [
        (dict(elements_vertical=0), ValueError, "`elements_vertical` of the element distribution must be at least 1"),
        (dict(elements_per_spar=-1), ValueError, "`elements_per_spar`"),
        # Counts other than the controls give are checked again.
        (dict(elements_per_rib=2**40), MemoryError, "so the run stops before projecting the rib traces"),
    ]:
        monkeypatch.setattr(vm, "_resolve_element_distribution", distribution(**changes))
        with pytest.raises(error, match=message):
            vm.generate_wing_fea_mesh(stl)
    monkeypatch.undo()
    own_ribs = vm._resolve_rib_y_stations
    monkeypatch.setattr(vm, "_resolve_rib_y_stations", lambda *a: {**own_ribs(*a), "effective_n_ribs": 3})
    with pytest.raises(IndexError, match="out of bounds for axis 0"):
        vm.generate_wing_fea_mesh(stl)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]


def test_native_calls_report_profiler_events_and_traceback_entries(tmp_path, capsys):
    stl = tapered_wing(tmp_path / "w.stl")
    events = []

    def hook(frame, event, arg):
        if event in ("call", "return") and frame.f_code.co_filename == "wing_fea_mesh":
            events.append((event, frame.f_code.co_name))

    sys.setprofile(hook)
    try:
        vm.generate_wing_fea_mesh(stl)
    finally:
        sys.setprofile(None)
    calls = [name for event, name in events if event == "call"]
    assert calls[0] == "generate_wing_fea_mesh" and events[-1] == ("return", "generate_wing_fea_mesh")
    assert calls.count("_slice_projection_triangles") == 11 and calls.count("_section_z_bounds") == 13
    assert calls.count("_project_upper_lower_from_prepared") == 11 * 21
    assert calls[-2:] == ["_write_bdf", "_write_tecplot_dat"]
    assert len([e for e in events if e[0] == "call"]) == len([e for e in events if e[0] == "return"])

    listener = socket.socket(socket.AF_UNIX)  # a socket cannot be opened for writing
    listener.bind(str(tmp_path / "sock.bdf"))
    with pytest.raises(OSError) as info:
        vm.generate_wing_fea_mesh(stl, output_bdf=tmp_path / "sock.bdf")
    names = [entry.name for entry in info.traceback]
    assert "vorlix_mesh.generate_wing_fea_mesh" in names and "vorlix_mesh._write_bdf" in names


# --- the two files: both new, or both as they were ----------------------------------

def hidden_entries(folder):
    """The writers' temporaries and backups left in `folder`."""
    return sorted(p.name for p in folder.iterdir() if ".vorlix-" in p.name)


def removing_the_dat_temporary(folder):
    """A profile hook that removes the Tecplot file's temporary as soon as
    `_write_tecplot_dat` has written it: it cannot be put in place then."""
    def hook(frame, event, arg):
        if event == "return" and frame.f_code.co_name == "_write_tecplot_dat":
            for p in folder.glob(".wingbox.dat.vorlix-*.tmp"):
                p.unlink()
    return hook


def raising(*args):
    raise RuntimeError("the host's Tecplot writer failed")


@pytest.mark.parametrize("case, error", [
    ("a .dat that cannot be made", OSError),
    ("a socket at the .dat", OSError),
    ("a full device at the .dat", OSError),
    ("a host Tecplot writer that fails", RuntimeError),
    ("the .dat's temporary gone before the commit", FileNotFoundError),
    ("the same, the .bdf with a second link", FileNotFoundError),
])
def test_a_failing_dat_leaves_the_previous_bdf(tmp_path, capsys, monkeypatch, case, error):
    stl = tapered_wing(tmp_path / "w.stl")
    bdf, dat = tmp_path / "wingbox.bdf", tmp_path / "wingbox.dat"
    bdf.write_text("previous bulk data\n")
    dat.write_text("previous Tecplot zone\n")
    kw, hook = {}, None
    if case == "a .dat that cannot be made":
        kw["output_dat"] = "/proc/vorlix-wingbox.dat"
    elif case == "a socket at the .dat":
        kw["output_dat"] = tmp_path / "sock.dat"
        socket.socket(socket.AF_UNIX).bind(str(kw["output_dat"]))
    elif case == "a full device at the .dat":
        kw["output_dat"] = tmp_path / "full.dat"
        try:
            os.mknod(kw["output_dat"], 0o20666, os.makedev(1, 7))
        except PermissionError:
            pytest.skip("making a device node needs root" if os.geteuid() != 0 else "device nodes cannot be made here")
    elif case == "a host Tecplot writer that fails":
        monkeypatch.setattr(vm, "_write_tecplot_dat", raising)
    else:
        hook = removing_the_dat_temporary(tmp_path)
        if case.endswith("second link"):  # the .bdf is rewritten in place, then put back
            os.link(bdf, tmp_path / "second.bdf")
    before, inode = folder_state(tmp_path), bdf.stat().st_ino
    sys.setprofile(hook)
    try:
        with pytest.raises(error) as info:
            vm.generate_wing_fea_mesh(stl, **kw)
    finally:
        sys.setprofile(None)
    if isinstance(info.value, OSError):
        assert info.value.filename == str(kw.get("output_dat", dat))
    assert folder_state(tmp_path) == before and bdf.stat().st_ino == inode
    assert len(capsys.readouterr().out.splitlines()) == 5  # no sixth line


def test_a_stopped_run_leaves_one_whole_pair(tmp_path, capsys):
    """A child running the generator with two settings in turn, stopped at
    random moments: Ctrl-C and SIGTERM leave the two files of one run and no
    backup; a killed run may leave a file of each with its journal beside
    them, which the next write into the folder (of another file, or the
    next run) settles before it writes. Every round starts from a whole pair: after a
    SIGKILL the check itself is that next run (a stop may come before the
    next run reaches it)."""
    stl = tapered_wing(tmp_path / "w.stl")
    runs = [f"vm.generate_wing_fea_mesh({str(stl)!r}, n_ribs=12, total_elements_target=40000)",
            f"vm.generate_wing_fea_mesh({str(stl)!r}, n_ribs=16, total_elements_target=30000, shell_thickness=0.02)"]
    files = (tmp_path / "wingbox.bdf", tmp_path / "wingbox.dat")
    pairs = []
    for run in runs:
        eval(run, {"vm": vm})
        pairs.append(tuple(f.read_bytes() for f in files))
    capsys.readouterr()

    def check(signum):
        if signum == signal.SIGKILL:  # the next run settles an abandoned commit
            vm._write_tecplot_dat(tmp_path / "other.dat", [[0.0, 0.0, 0.0]] * 4, [[1, 2, 3, 4]], [], [], [])
            eval(runs[0], {"vm": vm})
            capsys.readouterr()
            assert hidden_entries(tmp_path) == []
        now = tuple(f.read_bytes() for f in files)
        assert now in pairs
        assert not [n for n in hidden_entries(tmp_path) if not n.endswith(".tmp")]
        assert len(hidden_entries(tmp_path)) <= 2  # a SIGTERM while the temporaries were written

    stop_at_random_moments("import vorlix_mesh as vm", "\n".join(runs), rounds=24, window=0.06, check=check)
    eval(runs[0], {"vm": vm})
    assert hidden_entries(tmp_path) == []


# --- huge runs: refused before any work that grows with them, stopped by Ctrl-C ---------

@pytest.mark.parametrize("kw, stations, chord_nodes", [
    ("n_ribs=10**9", 1000000001, 21),  # the stations alone would take 8 GB
    ("n_ribs=2000, total_elements_target=80_000_000", 2001, 599),  # most of its 20 GB the file text
    ("n_spars=2000, total_elements_target=2**31 - 1", 11, 2000),  # thousands of spar webs
])
def test_huge_request_is_a_memory_error_before_the_rib_stations(tmp_path, kw, stations, chord_nodes):
    from conftest import run_python

    stl = tapered_wing(tmp_path / "w.stl")
    proc = run_python(f"""
        import resource
        import vorlix_mesh as vm
        resource.setrlimit(resource.RLIMIT_AS, (16 * 2 ** 30, resource.RLIM_INFINITY))

        def stations(*args):
            raise AssertionError("the rib stations were laid out")

        vm._resolve_rib_y_stations = stations
        try:
            vm.generate_wing_fea_mesh({str(stl)!r}, {kw})
        except MemoryError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("[vorlix_mesh] Starting wing FEA mesh generation")
    assert re.fullmatch(
        rf"The wingbox mesh of {stations} span stations, {chord_nodes} chord nodes and \d+ skin rows \(about \d+ "
        r"nodes and \d+ elements\) needs an estimated \d+\.\d GB for its rib stations, node registry, element "
        r"tables and file text; (the address-space limit leaves|the memory available is) \d+\.\d GB, so the run "
        r"stops before laying out the rib stations\.", lines[1]), lines[1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl"]


DEFAULT_MESH = "11 span stations, 21 chord nodes and 61 skin rows (about 3186 nodes and 3360 elements)"


@pytest.mark.parametrize("name, stage", [
    ("_read_stl_triangles", "reading the wing STL '{stl}'"),
    ("_prepare_projection_triangles", "preparing the projection table of the wing STL '{stl}' (640 triangles)"),
    ("_collect_triangle_vertices", "collecting the corner points of the wing STL '{stl}' (640 triangles)"),
    ("_resolve_rib_y_stations", "laying out the rib stations of {mesh} from the wing STL '{stl}' (640 triangles)"),
    ("_section_x_bounds", "inferring the guide geometry of {mesh} from the wing STL '{stl}' (640 triangles)"),
    ("_project_upper_lower_from_prepared",
     "projecting the rib traces of {mesh} from the wing STL '{stl}' (640 triangles)"),
    ("_write_bdf", "writing the bulk-data file of {mesh} from the wing STL '{stl}' (640 triangles)"),
])
def test_host_memory_error_in_a_stage_names_the_stage_and_the_stl(tmp_path, monkeypatch, capsys, name, stage):
    stl = tapered_wing(tmp_path / "w.stl")

    def out_of_memory(*args, **kwargs):
        raise MemoryError

    monkeypatch.setattr(vm, name, out_of_memory)
    with pytest.raises(MemoryError) as info:
        vm.generate_wing_fea_mesh(stl)
    mesh = "the wingbox mesh of " + DEFAULT_MESH
    assert str(info.value) == "Out of memory while " + stage.format(stl=stl, mesh=mesh) + "."
    assert type(info.value.__cause__) is MemoryError


@pytest.fixture(scope="module")
def dense_wing(tmp_path_factory):
    """The tapered wing as 2 million triangles (a 100 MB STL): each pass over
    its 6 million corners takes tens of milliseconds, its projection table a
    few hundred."""
    return tapered_wing(tmp_path_factory.mktemp("dense") / "w.stl", span=10.0, ny=1001, nx=501)


TIGHT = """
import resource, sys
import numpy as np
import vorlix_mesh as vm


def tight():
    # 32 MB more address space than is mapped now
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + 32 * 2 ** 20, resource.RLIM_INFINITY))
"""


@pytest.mark.parametrize("setup, stage", [
    # the fourteen columns of the projection table, 16 MB each
    ("""
def hook(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "_prepare_projection_triangles":
        sys.setprofile(None)
        tight()

sys.setprofile(hook)
""", "preparing the projection table of"),
    # a host reader's float32 triangles, converted to float64 for the coordinate check
    ("""
own = vm._read_stl_triangles

def reader(path):
    triangles = own(path).astype(np.float32)
    tight()
    return triangles

vm._read_stl_triangles = reader
""", "checking the coordinates of"),
])
def test_a_stage_out_of_address_space_names_itself_and_the_stl(dense_wing, setup, stage):
    """The address-space limit leaves the surface read but too little for the
    next stage: NumPy's MemoryError becomes the cause of one that names the
    stage and the STL."""
    proc = run_python(TIGHT + setup + f"""
try:
    vm.generate_wing_fea_mesh({str(dense_wing)!r})
except MemoryError as e:
    print(e)
    print(isinstance(e.__cause__, MemoryError))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-2:] == [
        f"Out of memory while {stage} the wing STL '{dense_wing}' (2000000 triangles).", "True"]


PEAK_RUN = """
import resource
import vorlix_mesh as vm

limit = {limit}
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
vm.generate_wing_fea_mesh({stl!r}, output_bdf={out!r}, {kw})
print(next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmPeak")))
"""


@pytest.mark.parametrize("surface, kw", [
    # 2 million triangles and their projection table, some 400 MB, a small mesh
    ("dense_wing", ""),
    # a small surface, 1.1 million nodes and elements: node registry, element tables, 100 MB of bulk data
    ("m6_stl", "total_elements_target=20_000_000"),
])
def test_a_run_that_fits_under_an_address_space_limit_is_not_refused(request, tmp_path, surface, kw):
    """A limit set from the start 16 MB above the address space the run
    takes at its peak without one: the memory check lets it run."""
    stl = str(request.getfixturevalue(surface))
    free = run_python(PEAK_RUN.format(limit=0, stl=stl, out=str(tmp_path / "a.bdf"), kw=kw))
    assert free.returncode == 0, free.stderr
    peak = int(free.stdout.splitlines()[-1])
    limited = run_python(PEAK_RUN.format(limit=peak + 16 * 2**20, stl=stl, out=str(tmp_path / "b.bdf"), kw=kw))
    assert limited.returncode == 0, limited.stderr
    assert (tmp_path / "a.bdf").read_bytes() == (tmp_path / "b.bdf").read_bytes()


def test_station_cuts_that_cannot_fit_are_refused_before_the_projection(tmp_path):
    """Slivers that run the whole span: every station's cut of the projection
    table holds all 1.2 million of them (150 MB). With 60 MB of address space
    left once the surface is read, the run is refused before its first cut."""
    x = np.linspace(0.0, 2.0, 600_001)[:-1]
    slivers = np.zeros((2, x.size, 3, 3))
    for k, z in enumerate((0.1, -0.1)):
        slivers[k, :, :, 0] = x[:, None] + [0.0, 1e-6, 0.0]
        slivers[k, :, :, 1] = [0.0, 10.0, 10.0]
        slivers[k, :, :, 2] = z
    stl = write_stl(tmp_path / "slivers.stl", slivers.reshape(-1, 3, 3))
    proc = run_python(f"""
        import resource, sys
        import vorlix_mesh as vm

        def hook(frame, event, arg):
            if event == "return" and frame.f_code.co_name == "_collect_triangle_vertices":
                sys.setprofile(None)
                mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
                resource.setrlimit(resource.RLIMIT_AS, (mapped + 60 * 2**20, resource.RLIM_INFINITY))

        sys.setprofile(hook)
        try:
            vm.generate_wing_fea_mesh({str(stl)!r})
        except MemoryError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-2].startswith("[vorlix_mesh] Inferred wingbox guide geometry")
    assert re.fullmatch(r"The wingbox mesh of 11 span stations, 21 chord nodes and 61 skin rows \(about \d+ nodes "
                        r"and \d+ elements\) needs an estimated 0\.\d GB .*; the address-space limit leaves 0\.\d GB, "
                        r"so the run stops before projecting the rib traces\.", lines[-1]), lines[-1]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["slivers.stl"]


def test_native_allocation_that_fails_names_the_stage_and_the_counts(tmp_path):
    """Memory taken away once the estimate has admitted the run: the node
    registry cannot be made."""
    stl = tapered_wing(tmp_path / "w.stl")
    proc = run_python(f"""
        import resource
        import vorlix_mesh as vm

        own = vm._resolve_element_distribution

        def distribution(*args):
            mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (mapped + 100 * 2 ** 20, resource.RLIM_INFINITY))
            return own(*args)

        vm._resolve_element_distribution = distribution
        try:
            vm.generate_wing_fea_mesh({str(stl)!r}, n_ribs=2000, total_elements_target=2_000_000)
        except MemoryError as e:
            print(e)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == (
        "Out of memory while building the nodes and elements of the wingbox mesh of 2001 span stations, 176 chord "
        f"nodes and 2001 skin rows (about 9504402 nodes and 9904000 elements) from the wing STL '{stl}' "
        "(640 triangles).")


@pytest.mark.parametrize("stage, surface, n_ribs, after_line, setup", [
    # about 3 s of station cuts and guide projections on 16,000 triangles
    ("projection", dict(ny=101, nx=41), 2 * 10**4, "[vorlix_mesh] Inferred wingbox guide geometry", ""),
    # about 1.5 s of skin grids, node registry and elements for 7 million points
    ("skin grids, node registry and elements", {}, 5 * 10**4, "[vorlix_mesh] Projected rib traces", ""),
    # several seconds of bulk-data and Tecplot text for the same mesh
    ("file text", {}, 5 * 10**4, "[vorlix_mesh] Built structural mesh topology", ""),
    # several seconds of host lists for a writer the host has rebound
    ("host lists", {}, 5 * 10**4, "[vorlix_mesh] Built structural mesh topology", "vm._write_bdf = lambda *a: None"),
])
def test_ctrl_c_stops_a_long_run_inside_the_stage(tmp_path, stage, surface, n_ribs, after_line, setup):
    """Ctrl-C must not wait for the stage, let alone the run, to end: the run
    stops before the stage prints its closing progress line."""
    from conftest import lines_after_ctrl_c

    stl = tapered_wing(tmp_path / "w.stl", **surface)
    out = tmp_path / "out"
    after = lines_after_ctrl_c(f"vm.generate_wing_fea_mesh({str(stl)!r}, n_ribs={n_ribs}, output_bdf={str(out)!r})",
                               after_line, setup)
    assert after is not None, stage
    assert not [line for line in after if line.startswith("[vorlix_mesh]")], (stage, after)
    assert not out.exists()


@pytest.mark.parametrize("arm_at, setup, stopped_in, next_step", [
    # the projection table of the whole surface
    (("call", "_prepare_projection_triangles"), "", ["_prepare_projection_triangles"],
     "_collect_triangle_vertices"),
    # the root and tip section envelopes, each two passes over every corner
    (("call", "_section_x_bounds"), "", ["_section_x_bounds", "_section_z_bounds"],
     "[vorlix_mesh] Inferred wingbox guide geometry"),
    # a host reader's float32 triangles, converted for the coordinate check
    (("return", "_read_stl_triangles"),
     "import numpy as np\nown = vm._read_stl_triangles\nvm._read_stl_triangles = lambda p: own(p).astype(np.float32)",
     ["generate_wing_fea_mesh"], "_prepare_projection_triangles"),
])
def test_ctrl_c_stops_a_pass_over_the_whole_surface(dense_wing, tmp_path, arm_at, setup, stopped_in, next_step):
    """A Ctrl-C that comes once a pass over the whole STL surface has begun
    stops it there: the traceback names the function whose loop stopped, and
    the run never reaches its next step."""
    from conftest import where_a_stage_is_interrupted

    where, calls, lines = where_a_stage_is_interrupted(
        f"vm.generate_wing_fea_mesh({str(dense_wing)!r}, output_bdf={str(tmp_path / 'w.bdf')!r})", arm_at, setup)
    assert where in ["vorlix_mesh." + name for name in stopped_in], (where, calls, lines)
    assert next_step not in calls + lines, (calls, lines)
    assert not (tmp_path / "w.bdf").exists()


def test_ctrl_c_in_the_file_writing_keeps_both_previous_files(tmp_path):
    """Ctrl-C while the bulk data of a large run goes to its temporary: the
    write stops, the previous files stay, nothing is left. strace sends a
    SIGINT with every write; the handler lets them pass until a temporary
    holds text, so the first one after that is the Ctrl-C, whatever the
    machine's pace."""
    strace, = require_tools("strace")
    stl = tapered_wing(tmp_path / "w.stl")
    for name in ("wingbox.bdf", "wingbox.dat"):
        (tmp_path / name).write_text("previous\n")
    code = textwrap.dedent(f"""
        import signal
        from pathlib import Path
        folder = Path({str(tmp_path)!r})


        def ctrl_c_once_writing(signum, frame):
            for p in folder.glob(".*.tmp"):
                try:
                    size = p.stat().st_size
                except FileNotFoundError:
                    continue
                if size > 0:
                    raise KeyboardInterrupt


        signal.signal(signal.SIGINT, ctrl_c_once_writing)  # before anything is written
        import vorlix_mesh as vm
        try:
            vm.generate_wing_fea_mesh(folder / "w.stl", n_ribs=5 * 10**4)
        except KeyboardInterrupt:
            print("stopped")
    """)
    r = run_child([strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=write,pwrite64:signal=SIGINT",
                   sys.executable, "-c", code], env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "stopped"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["w.stl", "wingbox.bdf", "wingbox.dat"]
    assert all((tmp_path / n).read_text() == "previous\n" for n in ("wingbox.bdf", "wingbox.dat"))
