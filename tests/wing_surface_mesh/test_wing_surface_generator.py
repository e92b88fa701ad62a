"""The wing surface generator against the OpenVSP test double: the calls it
makes, the case folder it leaves, what it prints and returns, and how it
fails."""

import os
import traceback
from pathlib import Path
from types import SimpleNamespace

import pytest

import fake_openvsp
import vorlix_mesh as vm
from conftest import entry, file_airfoil, symbolic_log, trailing_edge, typed


@pytest.fixture
def case(tmp_path, monkeypatch):
    vsp = fake_openvsp.install(monkeypatch)
    fake_openvsp.record_helpers(monkeypatch, vm, vsp)
    folder = tmp_path / "case"
    folder.mkdir()
    template = folder / "wing.vsp3"
    fake_openvsp.write_template(template, "Wing")
    return SimpleNamespace(vsp=vsp, dir=folder, template=template)


def geom(name, group, value):
    return ("openvsp_set_geom_parm", ("wing", name, group, value))


def expected_log(case, profiles, chords, spans, sweeps, dihedrals, twists, span_grids, tip, chord, inserted=()):
    n = len(chords)
    log = [("ClearVSPModel", ()), ("ReadVSPFile", (str(case.template),)),
           ("openvsp_raise_errors", ("OpenVSP failed to read wing.vsp3",)),
           ("FindGeomsWithName", ("Wing",)), ("GetXSecSurf", ("wing", 0)), ("GetNumXSec", ("surf",))]
    if inserted:
        log += [("InsertXSec", ("wing", i, 7)) for i in inserted] + [("Update", ())]
    for i in range(1, n):
        group = f"XSec_{i}"
        log += [("SetDriverGroup", ("wing", i, 1, 5, 6)),
                geom("Root_Chord", group, chords[i - 1]), geom("Tip_Chord", group, chords[i]),
                geom("Span", group, spans[i - 1]), geom("Sweep", group, sweeps[i - 1]),
                geom("Dihedral", group, -dihedrals[i - 1]), geom("Twist", group, -twists[i - 1])]
    log += [("Update", ()), ("GetXSecSurf", ("wing", 0))]
    for i, profile in enumerate(profiles):
        log += file_airfoil(i, case.dir / "profiles" / f"{profile}.dat")
    log += [("GetXSec", ("surf", i)) for i in range(n)]
    for i in range(n):
        log += trailing_edge(f"xsec{i}") + [("openvsp_set_xsec_parm", (f"xsec{i}", "TE_Cap_Type", 2))]
    log += [("openvsp_set_xsec_parm", (f"xsec{i}", "SectTess_U", span_grids[i - 1])) for i in range(1, n)]
    log += [geom("Tess_W", "Shape", chord), geom("OutCluster", f"XSec_{n - 1}", 0.1),
            geom("CapUMinTess", "EndCap", tip), geom("LECluster", "WingGeom", 0.1),
            geom("TECluster", "WingGeom", 0.1), geom("CapUMinOption", "EndCap", 0.0),
            geom("CapUMaxOption", "EndCap", 2.0), ("Update", ()),
            ("openvsp_raise_errors", ("OpenVSP wing edit failed",)),
            ("WriteVSPFile", (str(case.template), 0))]
    log += [("ExportFile", (str(case.dir / name), 0, kind))
            for name, kind in (("wing.xyz", 13), ("wing.stl", 2), ("wing.iges", 14))]
    log += [("openvsp_raise_errors", ("OpenVSP wing export failed",)), ("ClearVSPModel", ())]
    return typed(log)


def test_two_sections_with_the_defaults(case, capsys):
    result = vm.generate_wing_surface_mesh(output_dir=str(case.dir))
    assert symbolic_log(case.vsp, "wing") == expected_log(
        case, ["naca0012"] * 2, [1.0, 1.0], [3.0], [0.0], [0.0], [0.0], [49], 6, 73)
    assert capsys.readouterr().out.splitlines() == [
        "[geo] surf_mesh_cells=4000 -> span_grid=49 [49], tip_grid=6, chord_grid=73",
        f"[geo] exported wing.xyz / wing.stl / wing.iges to {case.dir}",
        "[geo] generated wing_pygeo.iges for pyGeo/FEA",
    ]
    assert list(result.items()) == [
        ("output_dir", str(case.dir)),
        ("wing_xyz", str(case.dir / "wing.xyz")),
        ("wing_stl", str(case.dir / "wing.stl")),
        ("wing_iges", str(case.dir / "wing.iges")),
        ("wing_pygeo_iges", str(case.dir / "wing_pygeo.iges")),
        ("trailing_edge_shape", "rounded"),
        ("span_grid", 49),
        ("tip_grid", 6),
        ("chord_grid", 73),
    ]
    assert case.vsp.geoms == []  # the model is cleared


def test_four_sections_convert_and_sign_their_inputs(case, capsys):
    profiles = ["naca0012", "naca2412", "naca4412", "naca0010"]
    vm.generate_wing_surface_mesh(
        airfoil_profiles=tuple(profiles), chords=[1.2, 1, 0.7, "0.4"], spans=(1.0, "2", 1.5),
        sweeps=[0, 10.0, 20.0], dihedrals=[0.0, 5.0, -3.0], twists=iter([1.0, -2.0, 2]),
        surf_mesh_cells=2700, blunt_te=0.01, trailing_edge_shape=None, output_dir=case.dir)
    assert symbolic_log(case.vsp, "wing") == expected_log(
        case, profiles, [1.2, 1.0, 0.7, 0.4], [1.0, 2.0, 1.5], [0.0, 10.0, 20.0], [0.0, 5.0, -3.0],
        [1.0, -2.0, 2.0], [9, 18, 13], 5, 60, inserted=(1, 2))
    assert capsys.readouterr().out.splitlines()[0] == (
        "[geo] surf_mesh_cells=2700 -> span_grid=40 [9, 18, 13], tip_grid=5, chord_grid=60")


def test_case_folder_after_a_run(case, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result = vm.generate_wing_surface_mesh(airfoil_profiles=["naca2412", "naca0012"], output_dir="./case/",
                                           surf_mesh_cells=4000.0)
    assert result["output_dir"] == str(case.dir)
    assert sorted(p.name for p in case.dir.iterdir()) == [
        "profiles", "wing.iges", "wing.stl", "wing.vsp3", "wing.xyz", "wing_pygeo.iges"]
    assert sorted(p.name for p in (case.dir / "profiles").iterdir()) == ["naca0012.dat", "naca2412.dat"]
    # the pyGeo copy has no empty parameter left; the export keeps its own
    export = (case.dir / "wing.iges").read_text().splitlines()
    copy = (case.dir / "wing_pygeo.iges").read_text().splitlines()
    assert any(",," in line[:72] for line in export if line[72] == "P")
    assert len(copy) == len(export)
    assert not any(",," in line[:-8] for line in copy if line[-8] == "P")
    # the saved template holds the edited wing
    check = fake_openvsp.FakeOpenVSP()
    check.ReadVSPFile(str(case.template))
    (wing,) = check.FindGeomsWithName("Wing")
    assert check.geom_parm(wing, "Tess_W", "Shape") == 73
    assert [x.airfoil_file for x in check.geoms[0].xsecs] == [
        str(case.dir / "profiles" / "naca2412.dat"), str(case.dir / "profiles" / "naca0012.dat")]


def test_budget_line_shows_the_count_as_passed(case, capsys):
    result = vm.generate_wing_surface_mesh(output_dir=case.dir, surf_mesh_cells=4000.0)
    assert capsys.readouterr().out.startswith("[geo] surf_mesh_cells=4000.0 -> span_grid=49 [49], ")
    assert (result["span_grid"], result["tip_grid"], result["chord_grid"]) == (49, 6, 73)


@pytest.mark.parametrize("sections", [2, 4])
def test_a_template_saved_by_a_longer_run_ends_with_one_section_per_airfoil(case, sections):
    kwargs = dict(airfoil_profiles=["naca0012"] * 5, chords=[1.0] * 5, spans=[1.0] * 4, sweeps=[0.0] * 4,
                  dihedrals=[0.0] * 4, twists=[0.0] * 4, output_dir=case.dir)
    vm.generate_wing_surface_mesh(**kwargs)
    case.vsp.calls.clear()
    n = sections
    vm.generate_wing_surface_mesh(**{k: v[:n] if k == "airfoil_profiles" or k == "chords" else
                                     v[:n - 1] if isinstance(v, list) else v for k, v in kwargs.items()})
    names = case.vsp.names()
    assert [c.args[1] for c in case.vsp.calls if c.name == "CutXSec"] == [3, 2, 1]
    assert names.index("CutXSec") > names.index("GetNumXSec")
    check = fake_openvsp.FakeOpenVSP()
    check.ReadVSPFile(str(case.template))
    assert len(check.geoms[0].xsecs) == n


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(chords=[1.0], spans=[], airfoil_profiles="abc"), "At least 2 wing sections are required."),
        (dict(chords=[1.0, 1.0, 1.0], airfoil_profiles=["a"] * 3, spans=[1.0, 1.0], sweeps=[0.0] * 3,
              dihedrals=[0.0] * 2, twists=[0.0] * 2),
         "Length mismatch: airfoil_profiles and chords must each have 3 entries; spans, sweeps, dihedrals, "
         "and twists must each have 2 entries (one per non-root section/span segment)."),
        (dict(airfoil_profiles="naca0012"), "Length mismatch: airfoil_profiles and chords must each have 2 "
         "entries; spans, sweeps, dihedrals, and twists must each have 1 entries (one per non-root "
         "section/span segment)."),
        (dict(spans=[0.0]), "spans must be strictly positive."),
        (dict(spans=[-0.0]), "spans must be strictly positive."),
        (dict(chords=[1.0, "wide"]), "could not convert string to float: 'wide'"),
    ],
)
def test_input_errors_leave_nothing_on_disk(case, kwargs, message):
    target = case.dir / "new"
    with pytest.raises(ValueError) as info:
        vm.generate_wing_surface_mesh(output_dir=target, **kwargs)
    assert str(info.value) == message
    assert not target.exists() and case.vsp.calls == []


def test_budget_errors_come_after_the_case_folder(case):
    target = case.dir / "new"
    with pytest.raises(TypeError, match="complex"):
        vm.generate_wing_surface_mesh(output_dir=target, surf_mesh_cells=-1)
    assert target.is_dir()
    with pytest.raises(ValueError, match="NaN"):
        vm.generate_wing_surface_mesh(output_dir=target, spans=[float("nan")])


def test_missing_template(case, capsys):
    with pytest.raises(FileNotFoundError) as info:
        vm.generate_wing_surface_mesh(output_dir=case.dir, vsp3_file="other/wing2.vsp3")
    assert str(info.value) == f"Case-local wing.vsp3 was not found: {case.dir / 'other' / 'wing2.vsp3'}"
    assert (case.dir / "profiles" / "naca0012.dat").exists()
    assert capsys.readouterr().out.startswith("[geo] surf_mesh_cells=4000")
    assert case.vsp.calls == []


def test_template_in_a_subfolder_is_read_and_overwritten_there(case):
    sub = case.dir / "models"
    sub.mkdir()
    case.template.rename(sub / "w.vsp3")
    vm.generate_wing_surface_mesh(output_dir=case.dir, vsp3_file="models/w.vsp3")
    assert case.vsp.calls_to("WriteVSPFile") == [(str(sub / "w.vsp3"), 0)]
    assert {p.name for p in case.dir.iterdir()} >= {"wing.xyz", "wing.stl", "wing.iges", "wing_pygeo.iges"}


def test_no_wing_geometry_and_unreadable_template(case):
    fake_openvsp.write_template(case.template, "Fuselage")
    with pytest.raises(RuntimeError) as info:
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert str(info.value) == "Could not find the `Wing` geometry in wing.vsp3."
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []

    case.vsp.calls.clear()
    case.template.write_text("not a model")
    with pytest.raises(RuntimeError, match="^OpenVSP failed to read wing.vsp3"):
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert "FindGeomsWithName" not in case.vsp.names()
    assert case.vsp.names()[-1] == "ClearVSPModel"


def test_failed_edit_keeps_the_template(case, capsys):
    before = case.template.read_bytes()
    case.vsp.fail_call("ReadFileAirfoil", error="ReadFileAirfoil::Error reading airfoil")
    with pytest.raises(RuntimeError) as info:
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert str(info.value).startswith("OpenVSP wing edit failed")
    assert "Error reading airfoil" in str(info.value)
    assert case.template.read_bytes() == before
    assert "WriteVSPFile" not in case.vsp.names() and "ExportFile" not in case.vsp.names()
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []
    assert not (case.dir / "wing.xyz").exists()
    assert "[geo] exported" not in capsys.readouterr().out


def test_failed_save_raises_after_clearing(case):
    case.vsp.fail_call("WriteVSPFile", raises=OSError("disk full"))
    with pytest.raises(OSError, match="disk full"):
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert case.vsp.names()[-2:] == ["WriteVSPFile", "ClearVSPModel"] and case.vsp.geoms == []


def test_failed_export_surfaces_after_all_three(case, capsys):
    case.vsp.fail_call("ExportFile", error="ExportFile::Can't write wing.stl", when=lambda a: a[0].endswith(".stl"))
    with pytest.raises(RuntimeError) as info:
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert str(info.value).startswith("OpenVSP wing export failed")
    assert case.vsp.names().count("ExportFile") == 3
    assert case.vsp.names()[-1] == "ClearVSPModel" and case.vsp.geoms == []
    assert (case.dir / "wing.iges").exists() and not (case.dir / "wing_pygeo.iges").exists()
    assert "[geo] generated" not in capsys.readouterr().out


def test_failing_clear_replaces_the_pending_error(case):
    case.vsp.fail_call("FitAfCST", raises=KeyError("fit"))
    case.vsp.fail_call("ClearVSPModel", raises=RuntimeError("clear failed"),
                       when=lambda a: len(case.vsp.calls) > 2)
    with pytest.raises(RuntimeError, match="clear failed") as info:
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert isinstance(info.value.__context__, KeyError)
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "vorlix_mesh.generate_wing_surface_mesh" in names


def test_without_openvsp(case, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "openvsp", None)
    with pytest.raises(ImportError):
        vm.generate_wing_surface_mesh(output_dir=case.dir)
    assert (case.dir / "profiles" / "naca0012.dat").exists()


def test_callees_are_looked_up_by_name(case, monkeypatch, capsys):
    seen = []
    monkeypatch.setattr(vm, "surf_mesh_cells_to_grid", lambda n: seen.append(("grid", n)) or [7, 2, 3])
    monkeypatch.setattr(vm, "distribute_span_grid", lambda g, spans: seen.append(("spans", g, spans)) or (7,))
    (case.dir / "profiles").mkdir()
    (case.dir / "profiles" / "naca0012.dat").write_text("foil\n1 0\n0.5 0.06\n0 0\n0.5 -0.06\n1 0\n")
    monkeypatch.setattr(vm, "prepare_airfoil_profile",
                        lambda p, **kw: seen.append(("stage", p, tuple(kw.items()))) or Path("naca0012"))
    copy = case.dir / "copy.iges"
    monkeypatch.setattr(vm, "sanitize_iges", lambda p: seen.append(("iges", p)) or str(copy))
    result = vm.generate_wing_surface_mesh(output_dir=case.dir, surf_mesh_cells="4000")
    stage = ("stage", "naca0012", (("profiles_dir", str(case.dir / "profiles")), ("target_points", 200),
                                   ("timeout", 20), ("retries", 3)))
    assert seen == [("grid", 4000), ("spans", 7, [3.0]), stage, stage, ("iges", case.dir / "wing.iges")]
    assert (result["span_grid"], result["tip_grid"], result["chord_grid"]) == (7, 2, 3)
    assert result["wing_pygeo_iges"] == str(copy)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[geo] surf_mesh_cells=4000 -> span_grid=7 (7,), tip_grid=2, chord_grid=3"
    assert out[2] == "[geo] generated copy.iges for pyGeo/FEA"
    assert entry("openvsp_set_xsec_parm", "xsec1", "SectTess_U", 7) in symbolic_log(case.vsp, "wing")


def test_symbolic_links_are_resolved(case, tmp_path):
    link = tmp_path / "link"
    os.symlink(case.dir, link)
    result = vm.generate_wing_surface_mesh(output_dir=link)
    assert result["output_dir"] == str(case.dir) and result["wing_stl"] == str(case.dir / "wing.stl")


def test_openvsp_without_section_count_calls(case, monkeypatch):
    vsp = fake_openvsp.install(monkeypatch, without=("GetNumXSec", "CutXSec"))
    vm.generate_wing_surface_mesh(output_dir=case.dir, airfoil_profiles=["naca0012"] * 3, chords=[1.0] * 3,
                                  spans=[1.0] * 2, sweeps=[0.0] * 2, dihedrals=[0.0] * 2, twists=[0.0] * 2)
    names = vsp.names()
    assert "GetNumXSec" not in names and names.count("InsertXSec") == 1
    assert (case.dir / "wing_pygeo.iges").exists()
