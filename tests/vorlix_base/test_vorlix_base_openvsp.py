"""Tests of the OpenVSP helpers of vorlix_base, against the OpenVSP test double."""

from __future__ import annotations

import numpy as np
import pytest

import fake_openvsp
import vorlix_base


@pytest.fixture
def vsp(tmp_path):
    vsp = fake_openvsp.FakeOpenVSP()
    template = tmp_path / "wing.vsp3"
    fake_openvsp.write_template(template, "Wing")
    vsp.ReadVSPFile(str(template))
    vsp.calls.clear()
    return vsp


def test_raise_errors_returns_quietly_without_errors(vsp):
    assert vorlix_base.openvsp_raise_errors(vsp, "OpenVSP failed to read wing.vsp3") is None


def test_raise_errors_reports_and_consumes_recorded_errors(vsp):
    vsp.ReadVSPFile("/no/such/template.vsp3")
    vsp.add_error("second problem")
    with pytest.raises(RuntimeError) as caught:
        vorlix_base.openvsp_raise_errors(vsp, "OpenVSP wing export failed")
    text = str(caught.value)
    assert text.startswith("OpenVSP wing export failed")
    assert text.index("/no/such/template.vsp3") < text.index("second problem")
    assert vorlix_base.openvsp_raise_errors(vsp, "later check") is None


@pytest.mark.parametrize("value", [7, 0.25, np.float64(2.5)])
def test_setters_pass_values_unchanged(vsp, value):
    wing = vsp.FindGeomsWithName("Wing")[0]
    xsec = vsp.GetXSec(vsp.GetXSecSurf(wing, 0), 1)
    vorlix_base.openvsp_set_geom_parm(vsp, wing, "Tess_W", "Shape", value)
    vorlix_base.openvsp_set_geom_parm(vsp, wing, "Span", "XSec_1", value)
    vorlix_base.openvsp_set_xsec_parm(vsp, xsec, "TE_Trim_X_Chord", value)
    for stored in (
        vsp.geom_parm(wing, "Tess_W", "Shape"),
        vsp.geom_parm(wing, "Span", "XSec_1"),
        vsp.xsec_parm(xsec, "TE_Trim_X_Chord"),
    ):
        assert stored == value and type(stored) is type(value)
    assert vsp.names().count("SetParmVal") == 3
    assert vsp.error_texts() == []


@pytest.mark.parametrize(
    "call, named",
    [
        (lambda v, w, x: vorlix_base.openvsp_set_geom_parm(v, w, "Tess_X", "Shape", 3), "Tess_X"),
        (lambda v, w, x: vorlix_base.openvsp_set_geom_parm(v, w, "Tess_W", "Shapes", 3), "Shapes"),
        (lambda v, w, x: vorlix_base.openvsp_set_geom_parm(v, w, "Span", "XSec_9", 3.0), "XSec_9"),
        (lambda v, w, x: vorlix_base.openvsp_set_geom_parm(v, "NOGEOM", "Tess_W", "Shape", 3),
         "Tess_W"),
        (lambda v, w, x: vorlix_base.openvsp_set_xsec_parm(v, x, "TE_Trim_Typo", 1.0),
         "TE_Trim_Typo"),
        (lambda v, w, x: vorlix_base.openvsp_set_xsec_parm(v, "NOXSEC", "TE_Trim_Type", 1.0),
         "TE_Trim_Type"),
    ],
)
def test_setters_name_a_missing_parameter(vsp, call, named):
    wing = vsp.FindGeomsWithName("Wing")[0]
    xsec = vsp.GetXSec(vsp.GetXSecSurf(wing, 0), 0)
    with pytest.raises(RuntimeError, match=named):
        call(vsp, wing, xsec)
    assert "SetParmVal" not in vsp.names()
    # The failed lookup's own error is reported once, not again by the next check.
    assert vsp.error_texts() == []


@pytest.mark.parametrize("value", ["1.0", None, True])
def test_setters_refuse_non_numbers(vsp, value):
    wing = vsp.FindGeomsWithName("Wing")[0]
    vsp.calls.clear()
    with pytest.raises(TypeError, match="Tess_W"):
        vorlix_base.openvsp_set_geom_parm(vsp, wing, "Tess_W", "Shape", value)
    with pytest.raises(TypeError, match="SectTess_U"):
        vorlix_base.openvsp_set_xsec_parm(vsp, "XSEC", "SectTess_U", value)
    assert vsp.calls == []
