"""Tests of the OpenVSP test double that the surface-generator tests rely on."""

from __future__ import annotations

import importlib
import sys

import pytest

import fake_openvsp


@pytest.fixture
def vsp(tmp_path, monkeypatch):
    vsp = fake_openvsp.install(monkeypatch)
    fake_openvsp.write_template(tmp_path / "wing.vsp3", "Wing")
    return vsp


def load_wing(vsp, tmp_path):
    vsp.ReadVSPFile(str(tmp_path / "wing.vsp3"))
    (wing,) = vsp.FindGeomsWithName("Wing")
    return wing, vsp.GetXSecSurf(wing, 0)


def read_plot3d(path):
    tokens = path.read_text().split()
    n_blocks = int(tokens[0])
    dims = [tuple(int(t) for t in tokens[1 + 3 * b : 4 + 3 * b]) for b in range(n_blocks)]
    values = [float(t) for t in tokens[1 + 3 * n_blocks :]]
    return dims, values


def test_install_makes_it_the_imported_module(vsp):
    assert importlib.import_module("openvsp") is vsp
    assert sys.modules["openvsp"] is vsp


def test_records_calls_and_arguments(vsp, tmp_path):
    wing, surf = load_wing(vsp, tmp_path)
    vsp.ChangeXSecShape(surf, 1, vsp.XS_FILE_AIRFOIL)
    vsp.Update()
    assert vsp.names() == ["ReadVSPFile", "FindGeomsWithName", "GetXSecSurf",
                           "ChangeXSecShape", "Update"]
    assert vsp.calls_to("ChangeXSecShape") == [(surf, 1, fake_openvsp.XS_FILE_AIRFOIL)]
    vsp.ErrorMgrSingleton.getInstance().GetNumTotalErrors()
    assert vsp.names(include_errors=True)[-1] == "ErrorMgr.GetNumTotalErrors"


def test_exports_are_small_valid_files(vsp, tmp_path):
    wing, surf = load_wing(vsp, tmp_path)
    vsp.InsertXSec(wing, 1, vsp.XS_FOUR_SERIES)
    assert vsp.GetNumXSec(surf) == 3
    vsp.SetParmVal(vsp.GetParm(wing, "Span", "XSec_2"), 2.5)
    for name, kind in (("wing.xyz", vsp.EXPORT_PLOT3D), ("wing.stl", vsp.EXPORT_STL),
                       ("wing.iges", vsp.EXPORT_IGES)):
        vsp.ExportFile(str(tmp_path / name), vsp.SET_ALL, kind)
    assert vsp.error_texts() == []

    dims, values = read_plot3d(tmp_path / "wing.xyz")
    assert dims == [(9, 3, 1)]
    assert len(values) == 3 * 9 * 3
    y = values[27:54]
    assert max(y) == pytest.approx(3.5)  # spans 1.0 and 2.5

    stl = (tmp_path / "wing.stl").read_text().splitlines()
    assert stl[0].startswith("solid") and stl[-1].startswith("endsolid")
    assert sum(line.strip().startswith("vertex") for line in stl) == 3 * 2 * 8 * 2
    assert sum(line.strip() == "endfacet" for line in stl) == 2 * 8 * 2

    iges = (tmp_path / "wing.iges").read_text().splitlines()
    assert all(len(line) == 80 for line in iges)
    letters = [line[72] for line in iges]
    assert letters == sorted(letters, key="SGDPT".index)
    counts = {letter: letters.count(letter) for letter in "SGDP"}
    terminate = iges[-1][:32]
    assert terminate == "".join(f"{k}{counts[k]:7d}" for k in "SGDP")
    assert any(",," in line[:72] for line in iges if line[72] == "P")


def test_export_into_missing_folder_is_an_openvsp_error(vsp, tmp_path):
    load_wing(vsp, tmp_path)
    vsp.ExportFile(str(tmp_path / "none" / "wing.stl"), vsp.SET_ALL, vsp.EXPORT_STL)
    assert vsp.error_texts() and "wing.stl" in vsp.error_texts()[0]


def test_template_round_trip(vsp, tmp_path):
    wing, surf = load_wing(vsp, tmp_path)
    vsp.SetParmVal(vsp.GetParm(wing, "Tess_W", "Shape"), 73)
    xsec = vsp.GetXSec(surf, 1)
    vsp.SetParmVal(vsp.GetXSecParm(xsec, "TE_Trim_X_Chord"), 0.01)
    vsp.WriteVSPFile(str(tmp_path / "wing.vsp3"), vsp.SET_ALL)
    vsp.ClearVSPModel()
    assert vsp.FindGeomsWithName("Wing") == []

    wing, surf = load_wing(vsp, tmp_path)
    assert vsp.geom_parm(wing, "Tess_W", "Shape") == 73
    assert type(vsp.geom_parm(wing, "Tess_W", "Shape")) is int
    assert vsp.xsec_parm(vsp.GetXSec(surf, 1), "TE_Trim_X_Chord") == 0.01


def test_openvsp_style_errors(vsp, tmp_path):
    vsp.ReadVSPFile(str(tmp_path / "missing.vsp3"))
    wing, surf = load_wing(vsp, tmp_path)
    assert vsp.GetParm(wing, "NoSuchParm", "Shape") == ""
    xsec = vsp.GetXSec(surf, 0)
    vsp.ReadFileAirfoil(xsec, str(tmp_path / "foil.dat"))  # still a four-series section
    manager = vsp.ErrorMgrSingleton.getInstance()
    assert manager.GetNumTotalErrors() == 3
    codes = [manager.PopLastError().GetErrorCode() for _ in range(3)]
    assert codes == [vsp.VSP_WRONG_XSEC_TYPE, vsp.VSP_CANT_FIND_PARM, vsp.VSP_FILE_DOES_NOT_EXIST]
    assert manager.PopLastError().GetErrorCode() == vsp.VSP_OK


def test_read_file_airfoil_needs_a_file_airfoil_section(vsp, tmp_path):
    wing, surf = load_wing(vsp, tmp_path)
    foil = tmp_path / "foil.dat"
    foil.write_text("foil\n1 0\n0.5 0.06\n0 0\n0.5 -0.06\n1 0\n")
    vsp.ChangeXSecShape(surf, 0, vsp.XS_FILE_AIRFOIL)
    xsec = vsp.GetXSec(surf, 0)
    vsp.ReadFileAirfoil(xsec, str(foil))
    assert vsp.error_texts() == []
    assert vsp.geoms[0].xsecs[0].airfoil_file == str(foil)
    assert vsp.geoms[0].xsecs[0].airfoil_rows == 5


def test_fail_call_raises_or_records(vsp, tmp_path):
    load_wing(vsp, tmp_path)
    vsp.fail_call("ExportFile", raises=OSError("disk full"))
    with pytest.raises(OSError, match="disk full"):
        vsp.ExportFile(str(tmp_path / "wing.stl"), vsp.SET_ALL, vsp.EXPORT_STL)
    assert vsp.names()[-1] == "ExportFile"  # a failing call is still recorded

    vsp.fail_call("ExportFile", error="export failed",
                  when=lambda args: args[0].endswith(".iges"))
    vsp.ExportFile(str(tmp_path / "wing.stl"), vsp.SET_ALL, vsp.EXPORT_STL)
    vsp.ExportFile(str(tmp_path / "wing.iges"), vsp.SET_ALL, vsp.EXPORT_IGES)
    vsp.ExportFile(str(tmp_path / "again.iges"), vsp.SET_ALL, vsp.EXPORT_IGES)
    assert (tmp_path / "wing.stl").exists()
    assert not (tmp_path / "wing.iges").exists()  # the failing call had no effect
    assert (tmp_path / "again.iges").exists()  # times=1: only the first match fails
    assert vsp.error_texts() == ["export failed"]


def test_fail_call_every_time_and_empty_results(vsp, tmp_path):
    load_wing(vsp, tmp_path)
    vsp.fail_call("FindGeomsWithName", times=None)
    assert vsp.FindGeomsWithName("Wing") == []
    assert vsp.FindGeomsWithName("Wing") == []
    assert vsp.error_texts() == ["FindGeomsWithName failed"] * 2


def test_api_names_can_be_left_out():
    vsp = fake_openvsp.FakeOpenVSP(without=("CutXSec", "GetNumXSec"))
    assert not hasattr(vsp, "CutXSec") and not hasattr(vsp, "GetNumXSec")
    assert hasattr(vsp, "InsertXSec")


def test_results_and_recorded_helpers(vsp, tmp_path, monkeypatch):
    import vorlix_mesh

    fake_openvsp.record_helpers(monkeypatch, vorlix_mesh, vsp)
    wing, surf = load_wing(vsp, tmp_path)
    assert vsp.calls[1].result == [wing] and vsp.calls[2].result == surf
    vorlix_mesh.openvsp_set_geom_parm(vsp, wing, "Tess_W", "Shape", 9)
    vorlix_mesh.openvsp_raise_errors(vsp, "check")
    assert vsp.names(include_errors=True)[3:] == ["openvsp_set_geom_parm", "openvsp_raise_errors"]
    assert vsp.calls[3].args == (wing, "Tess_W", "Shape", 9)
    assert vsp.geom_parm(wing, "Tess_W", "Shape") == 9
    # failures injected into the calls a helper makes still apply
    vsp.fail_call("SetParmVal", raises=OSError("locked"))
    with pytest.raises(OSError, match="locked"):
        vorlix_mesh.openvsp_set_xsec_parm(vsp, vsp.GetXSec(surf, 0), "TE_Cap_Type", 2)
