// _update_airfoil_vsp3_for_mesh: the case airfoil template edited through
// OpenVSP, saved as "airfoil.vsp3" and exported as "airfoil.xyz" and
// "airfoil.stl".
#include "airfoil_surface_mesh/airfoil_tessellation.h"
#include "vorlix_mesh/late_bound.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "openvsp_calls.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

// Holds what update prepares for edit_loaded_airfoil. blunt_te is a borrowed handle, so it stays
// valid only while the caller's object lives.
struct AirfoilEdit {
  py::object tess_w, cap_u_min_tess;
  py::object vsp3_path, output_dir, profile_path;  // resolved
  py::handle blunt_te;
};

// The steps must run in this order: read the template, find the geometry, load and trim both
// sections, set the tessellation, check errors, then write and export.
void edit_loaded_airfoil(py::handle vsp, const AirfoilEdit& e) {
  vsp_call(vsp, "ReadVSPFile", py::str(e.vsp3_path));
  // Checking right after the read stops a bad template before any edit runs.
  raise_openvsp_errors(vsp, "OpenVSP failed to read airfoil.vsp3");
  py::object geom_id = first_geom_named(vsp, "Airfoil", "Could not find the `Airfoil` geometry in airfoil.vsp3.");
  py::object xsec_surf_id = vsp_call(vsp, "GetXSecSurf", geom_id, py::int_(0));
  py::object xsec_1_id = py::none();
  py::object profile_text = py::str(e.profile_path);
  // Sections 0 and 1 get the same profile file and the same trim. The model is updated after each
  // section before the next one is loaded.
  for (long xsec_index = 0; xsec_index <= 1; ++xsec_index) {
    py::object xsec_id = load_file_airfoil(vsp, xsec_surf_id, xsec_index, profile_text, true);
    trim_trailing_edge(vsp, xsec_id, e.blunt_te);
    vsp_call(vsp, "Update");
    // Only section 1's id is kept, because only that section has its own tessellation set below.
    if (xsec_index == 1) xsec_1_id = xsec_id;
  }
  set_geom_parm(vsp, geom_id, "Tess_W", py::str("Shape"), e.tess_w);
  // The guard skips this step if section 1 was never loaded.
  if (!xsec_1_id.is_none()) set_xsec_parm(vsp, xsec_1_id, "SectTess_U", py::int_(2));
  set_geom_parm(vsp, geom_id, "CapUMinTess", py::str("EndCap"), e.cap_u_min_tess);
  vsp_call(vsp, "Update");

  // Errors that the edits recorded surface here, before the model is saved:
  // by default the saved model replaces the template itself.
  raise_openvsp_errors(vsp, "OpenVSP airfoil edit failed");
  // The file names are fixed, so repeated runs overwrite the earlier outputs in output_dir.
  vsp_call(vsp, "WriteVSPFile", py::str(e.output_dir / py::str("airfoil.vsp3")), vsp.attr("SET_ALL"));
  vsp_call(vsp, "ExportFile", py::str(e.output_dir / py::str("airfoil.xyz")), vsp.attr("SET_ALL"),
           vsp.attr("EXPORT_PLOT3D"));
  vsp_call(vsp, "ExportFile", py::str(e.output_dir / py::str("airfoil.stl")), vsp.attr("SET_ALL"),
           vsp.attr("EXPORT_STL"));
  // Export errors are checked once, after both exports, so a failed Plot3D export is reported only
  // after the STL export has also run.
  raise_openvsp_errors(vsp, "OpenVSP airfoil export failed");
}

void update(py::handle vsp3_path, py::handle profile_path, py::handle surf_mesh_cells, py::handle blunt_te,
            py::handle output_dir) {
  py::object vsp = import_openvsp();
  // The chordwise and end-cap counts are both derived from the single cell budget.
  const vx::airfoil_surface_mesh::AirfoilTessellation tess = vx::airfoil_surface_mesh::airfoil_tessellation(host_float_of(surf_mesh_cells.ptr()));
  AirfoilEdit e;
  // PyLong_FromDouble truncates toward zero, so a count of 117.9 becomes the integer 117.
  e.tess_w = steal(PyLong_FromDouble(tess.tess_w));
  e.cap_u_min_tess = steal(PyLong_FromDouble(tess.cap_u_min_tess));
  e.vsp3_path = resolved_path(vsp3_path);
  e.output_dir = resolved_path(output_dir);
  e.profile_path = resolved_path(profile_path);
  e.blunt_te = blunt_te;
  // The profile file is checked before ClearVSPModel runs, so a missing file raises
  // FileNotFoundError without touching the OpenVSP model.
  if (!truthy(e.profile_path.attr("is_file")())) {
    py::object message = py::str("Airfoil profile file was not found: ") + py::str(e.profile_path);
    PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
    throw py::error_already_set();
  }
  vsp_call(vsp, "ClearVSPModel");
  with_model_cleared(vsp, [&] { edit_loaded_airfoil(vsp, e); });
}

py::object impl(const Args& a) {
  // The arguments are passed positionally, in the order of .params.
  update(a[0], a[1], a[2], a[3], a[4]);
  return py::none();
}

}  // namespace

extern const FuncDef def_update_airfoil_vsp3_for_mesh{
    .name = "_update_airfoil_vsp3_for_mesh",
    .params = {{"vsp3_path"}, {"profile_path"}, {"surf_mesh_cells"}, {"blunt_te"}, {"output_dir"}},
    .doc = sectioned_doc(
        "Update the staged airfoil VSP3 model and export the OpenVSP surface mesh files.",
        {{"`vsp3_path`", "OpenVSP model template holding a geometry named \"Airfoil\"."},
         {"`profile_path`", "airfoil coordinate file read into cross-sections 0 and 1; it must exist."},
         {"`surf_mesh_cells`", "surface-cell budget: the chordwise (Tess_W) and end-cap (CapUMinTess) "
                               "tessellation scale with it from 117 and 3 at 120 cells."},
         {"`blunt_te`", "trailing-edge trim of both sections as a chord fraction."},
         {"`output_dir`", "existing case folder of the output files."}},
        {"edits the model through OpenVSP's Python module `openvsp`, saves it as airfoil.vsp3 in "
         "`output_dir` (overwriting the template when it is that file) and exports airfoil.xyz (Plot3D) and "
         "airfoil.stl there; the OpenVSP model is cleared before and after, also on failure.",
         "returns None."}),
    .impl = &impl,
    .unit = "airfoil_surface_mesh"};
VX_REGISTER(def_update_airfoil_vsp3_for_mesh);

void call_update_airfoil_vsp3_for_mesh(py::handle vsp3_path, py::handle profile_path, py::handle surf_mesh_cells,
                                       py::handle blunt_te, py::handle output_dir) {
  // call_by_name gets the definition and two callbacks. The first runs update directly on the
  // handles. The second calls a host function object with the same values as keywords.
  call_by_name(
      def_update_airfoil_vsp3_for_mesh,
      [&] { update(vsp3_path, profile_path, surf_mesh_cells, blunt_te, output_dir); },
      [&](py::handle f) {
        f(py::arg("vsp3_path") = vsp3_path, py::arg("profile_path") = profile_path,
          py::arg("surf_mesh_cells") = surf_mesh_cells, py::arg("blunt_te") = blunt_te,
          py::arg("output_dir") = output_dir);
      });
}

}  // namespace vx::py
