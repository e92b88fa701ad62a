"""The airfoil route against the OpenVSP test double: the surface-cell
budget, the template update with its calls in order, the generator that
stages the profile and hands over, and their failures."""

import math
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

import fake_openvsp
import vorlix_mesh as vm
from conftest import entry, file_airfoil, symbolic_log, trailing_edge, typed

FOIL = "foil\n1 0\n0.5 0.06\n0 0\n0.5 -0.06\n1 0\n"


@pytest.fixture
def case(tmp_path, monkeypatch):
    vsp = fake_openvsp.install(monkeypatch)
    fake_openvsp.record_helpers(monkeypatch, vm, vsp)
    folder = tmp_path / "case"
    (folder / "profiles").mkdir(parents=True)
    template = folder / "airfoil.vsp3"
    fake_openvsp.write_template(template, "Airfoil")
    profile = folder / "profiles" / "foil.dat"
    profile.write_text(FOIL)
    return SimpleNamespace(vsp=vsp, dir=folder, template=template, profile=profile)


def update(case, surf_mesh_cells=120, blunt_te=0.01, **kwargs):
    args = dict(vsp3_path=case.template, profile_path=case.profile, surf_mesh_cells=surf_mesh_cells,
                blunt_te=blunt_te, output_dir=case.dir)
    args.update(kwargs)
    return vm._update_airfoil_vsp3_for_mesh(**args)


def expected_log(case, profile, tess_w=117, cap=3, blunt_te=0.01):
    log = [("ClearVSPModel", ()), ("ReadVSPFile", (str(case.template),)),
           ("openvsp_raise_errors", ("OpenVSP failed to read airfoil.vsp3",)),
           ("FindGeomsWithName", ("Airfoil",)), ("GetXSecSurf", ("geom", 0))]
    for i in (0, 1):
        log += file_airfoil(i, profile, early_lookup=True) + trailing_edge(f"xsec{i}", blunt_te) + [("Update", ())]
    log += [("openvsp_set_geom_parm", ("geom", "Tess_W", "Shape", tess_w)),
            ("openvsp_set_xsec_parm", ("xsec1", "SectTess_U", 2)),
            ("openvsp_set_geom_parm", ("geom", "CapUMinTess", "EndCap", cap)), ("Update", ()),
            ("openvsp_raise_errors", ("OpenVSP airfoil edit failed",)),
            ("WriteVSPFile", (str(case.dir / "airfoil.vsp3"), 0)),
            ("ExportFile", (str(case.dir / "airfoil.xyz"), 0, 13)),
            ("ExportFile", (str(case.dir / "airfoil.stl"), 0, 2)),
            ("openvsp_raise_errors", ("OpenVSP airfoil export failed",)), ("ClearVSPModel", ())]
    return typed(log)


# --- _resolve_airfoil_mesh_settings ---------------------------------------------


@pytest.mark.parametrize(
    "mesh_cells, settings",
    [(1, (1, 2, 1)), (2, (2, 3, 1)), (100, (100, 16, 7)), (1000, (1000, 49, 21)), (1500, (1500, 60, 25)),
     (4000, (4000, 98, 41)), (6000, (6000, 120, 50)), (6001, (6001, 121, 51)), (7000, (7000, 130, 55)),
     (24000, (24000, 240, 100)), (6000.9, (6000, 120, 50)), (1.9, (1, 2, 1)), (True, (1, 2, 1)),
     ("1500", (1500, 60, 25)), (10**300, (10**300, math.ceil(120 * math.sqrt(10**300 / 6000)),
                                          math.ceil(50 * math.sqrt(10**300 / 6000))))],
)
def test_mesh_settings_table(mesh_cells, settings):
    got = vm._resolve_airfoil_mesh_settings(mesh_cells)
    assert got == settings and all(type(v) is int for v in got)


@pytest.mark.parametrize(
    "mesh_cells, exc, message",
    [
        (0, ValueError, "mesh_cells must be >= 1."),
        (0.5, ValueError, "mesh_cells must be >= 1."),
        (-5, ValueError, "mesh_cells must be >= 1."),
        (-(10**400), ValueError, "mesh_cells must be >= 1."),
        (10**400, OverflowError, "int too large to convert to float"),
        (None, TypeError, None),
        ("1e3", ValueError, None),
        (float("nan"), ValueError, None),
        (float("inf"), OverflowError, None),
    ],
)
def test_mesh_settings_refusals(mesh_cells, exc, message):
    with pytest.raises(exc) as info:
        vm._resolve_airfoil_mesh_settings(mesh_cells)
    if message is not None:
        assert str(info.value) == message


# --- _update_airfoil_vsp3_for_mesh -----------------------------------------------


def test_update_call_log(case, capsys):
    assert update(case) is None
    assert symbolic_log(case.vsp) == expected_log(case, case.profile)
    assert capsys.readouterr().out == ""
    assert case.vsp.geoms == []
    assert {p.name for p in case.dir.iterdir()} == {"airfoil.vsp3", "airfoil.xyz", "airfoil.stl", "profiles"}


@pytest.mark.parametrize(
    "cells, tess_w, cap",
    [(1, 20, 1), (60, 58, 2), (120, 117, 3), (180, 176, 4), (6000, 5850, 150), (0, 20, 1), (-7, 20, 1),
     ("6000", 5850, 150), (60.0, 58, 2)],
)
def test_update_tessellation(case, cells, tess_w, cap):
    update(case, surf_mesh_cells=cells)
    log = symbolic_log(case.vsp)
    assert entry("openvsp_set_geom_parm", "geom", "Tess_W", "Shape", tess_w) in log
    assert entry("openvsp_set_geom_parm", "geom", "CapUMinTess", "EndCap", cap) in log


@pytest.mark.parametrize("cells, exc", [(float("nan"), ValueError), (float("inf"), OverflowError),
                                        (None, TypeError), ("many", ValueError)])
def test_update_budget_errors_touch_nothing(case, cells, exc):
    with pytest.raises(exc):
        update(case, surf_mesh_cells=cells)
    assert case.vsp.calls == []


@pytest.mark.parametrize("kind", ["missing", "folder"])
def test_update_needs_the_profile_file(case, tmp_path, monkeypatch, kind):
    monkeypatch.chdir(case.dir)
    if kind == "folder":
        (case.dir / "foil2.dat").mkdir()
    with pytest.raises(FileNotFoundError) as info:
        update(case, profile_path="foil2.dat")
    assert str(info.value) == f"Airfoil profile file was not found: {case.dir / 'foil2.dat'}"
    assert case.vsp.calls == []
    assert not (case.dir / "airfoil.xyz").exists()


def test_update_other_template_name_is_left_alone(case):
    other = case.dir / "base.vsp3"
    case.template.rename(other)
    before = other.read_bytes()
    update(case, vsp3_path=str(other), blunt_te="0.02", surf_mesh_cells="180")
    assert other.read_bytes() == before and (case.dir / "airfoil.vsp3").exists()
    assert entry("openvsp_set_xsec_parm", "xsec1", "TE_Trim_X_Chord", 0.02) in symbolic_log(case.vsp)


def test_update_template_without_airfoil(case):
    fake_openvsp.write_template(case.template, "Wing")
    with pytest.raises(RuntimeError) as info:
        update(case)
    assert str(info.value) == "Could not find the `Airfoil` geometry in airfoil.vsp3."
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []
    assert not (case.dir / "airfoil.xyz").exists()


def test_failed_edit_keeps_the_template(case):
    before = case.template.read_bytes()
    case.vsp.fail_call("ChangeXSecShape", error="ChangeXSecShape::Can't Find XSec", times=None,
                       when=lambda args: args[1] == 1)
    with pytest.raises(RuntimeError) as info:
        update(case)
    assert str(info.value).startswith("OpenVSP airfoil edit failed")
    assert case.template.read_bytes() == before
    assert "WriteVSPFile" not in case.vsp.names()
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []


@pytest.mark.parametrize(
    "failure, exc, message, written",
    [
        (dict(name="WriteVSPFile", raises=PermissionError("read-only")), PermissionError, "read-only", set()),
        (dict(name="WriteVSPFile", error="WriteVSPFile::Can't write"), RuntimeError,
         "OpenVSP airfoil export failed", {"airfoil.xyz", "airfoil.stl"}),
        (dict(name="ExportFile", error="ExportFile::Can't write", when=lambda a: a[0].endswith(".xyz")),
         RuntimeError, "OpenVSP airfoil export failed", {"airfoil.vsp3", "airfoil.stl"}),
    ],
)
def test_failed_save_or_export(case, failure, exc, message, written):
    name = failure.pop("name")
    case.template.rename(case.dir / "template.vsp3")
    case.template = case.dir / "template.vsp3"
    case.vsp.fail_call(name, **failure)
    with pytest.raises(exc) as info:
        update(case)
    assert str(info.value).startswith(message)
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []
    assert {p.name for p in case.dir.iterdir()} - {"profiles", "template.vsp3"} == written


def test_update_binding():
    with pytest.raises(TypeError) as info:
        vm._update_airfoil_vsp3_for_mesh("a", "b", surf_mesh_cells=1, blunt_te=0.0)
    assert str(info.value) == "_update_airfoil_vsp3_for_mesh() takes exactly 5 positional arguments (4 given)"
    with pytest.raises(TypeError) as info:
        vm._update_airfoil_vsp3_for_mesh("a", "b", 1, 0.0, "d", "e")
    assert str(info.value) == "_update_airfoil_vsp3_for_mesh() takes exactly 5 positional arguments (6 given)"


# --- generate_airfoil_surface_mesh -------------------------------------------------


def test_generator_with_the_defaults(case, monkeypatch, capsys):
    monkeypatch.chdir(case.dir)
    assert vm.generate_airfoil_surface_mesh() == "naca0012"
    staged = case.dir / "profiles" / "naca0012.dat"
    assert staged.exists()
    assert symbolic_log(case.vsp) == expected_log(case, staged)
    assert capsys.readouterr().out == ""
    assert sorted(p.name for p in case.dir.iterdir()) == ["airfoil.stl", "airfoil.vsp3", "airfoil.xyz", "profiles"]


def test_generator_hands_over_by_keyword(case, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(vm, "prepare_airfoil_profile", lambda p, **kw: seen.append((p, kw)) or 2412)
    monkeypatch.setattr(vm, "_update_airfoil_vsp3_for_mesh", lambda *a, **kw: seen.append((a, kw)))
    target = tmp_path / "x" / ".." / "new"
    assert vm.generate_airfoil_surface_mesh(" NACA 2412", 100.9, "0.02", target, "/abs/model.vsp3") == 2412
    folder = tmp_path / "new"
    assert folder.is_dir()
    assert seen == [
        (" NACA 2412", dict(profiles_dir=str(folder / "profiles"), target_points=200, timeout=20, retries=3)),
        ((), dict(vsp3_path=Path("/abs/model.vsp3"), profile_path=folder / "profiles" / "2412.dat",
                  surf_mesh_cells=16, blunt_te=0.02, output_dir=folder)),
    ]
    assert [list(kw) for _, kw in seen] == [
        ["profiles_dir", "target_points", "timeout", "retries"],
        ["vsp3_path", "profile_path", "surf_mesh_cells", "blunt_te", "output_dir"]]


@pytest.mark.parametrize("mesh_cells", [0, -5, 0.5])
def test_generator_refuses_the_budget_after_staging(case, tmp_path, mesh_cells):
    target = tmp_path / "new"
    with pytest.raises(ValueError) as info:
        vm.generate_airfoil_surface_mesh(mesh_cells=mesh_cells, output_dir=target)
    assert str(info.value) == "mesh_cells must be >= 1."
    assert (target / "profiles" / "naca0012.dat").exists()
    assert case.vsp.calls == []


def test_generator_failures_pass_unchanged(case, monkeypatch):
    with pytest.raises(ValueError, match="could not convert"):
        vm.generate_airfoil_surface_mesh(blunt_te="thin", output_dir=case.dir)
    assert case.vsp.calls == []
    with pytest.raises(TypeError) as info:
        vm.generate_airfoil_surface_mesh("naca0012", 6000, 0.01, case.dir, "airfoil.vsp3", None)
    assert str(info.value) == "generate_airfoil_surface_mesh() takes at most 5 positional arguments (6 given)"
    monkeypatch.setitem(sys.modules, "openvsp", None)
    with pytest.raises(ImportError):
        vm.generate_airfoil_surface_mesh(output_dir=case.dir)


def test_generator_missing_template_is_left_to_openvsp(case):
    case.template.unlink()
    with pytest.raises(RuntimeError, match="^OpenVSP failed to read airfoil.vsp3"):
        vm.generate_airfoil_surface_mesh(output_dir=case.dir)
    assert case.vsp.geoms == [] and not (case.dir / "airfoil.vsp3").exists()
