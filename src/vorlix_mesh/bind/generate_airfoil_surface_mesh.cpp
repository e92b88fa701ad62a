// generate_airfoil_surface_mesh: one airfoil profile token into the edited
// OpenVSP airfoil model and its surface files in a case folder.
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

// Runs in three steps, each reached through the host: the profile is staged first, the mesh
// settings resolved next, and the OpenVSP model edited last with both results. The staged stem is
// returned.
py::object impl(const Args& a) {
  py::handle airfoil_profile = a[0], mesh_cells = a[1], blunt_te = a[2], output_dir = a[3], vsp3_file = a[4];
  // The case folder: absolute, links resolved, no home expansion.
  py::object case_dir = resolved_path(output_dir);
  // The case folder is created (parents too, no error if it exists) before anything is staged into
  // it.
  case_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  py::object profiles_dir = case_dir / py::str("profiles");
  // The staging function is looked up by its module-level name at call time, so a host rebinding
  // of `prepare_airfoil_profile` is used. Its 200-point target, 20 s timeout and 3 retries are
  // fixed here.
  py::object profile_name = global(VX_NAME("prepare_airfoil_profile"))(
      airfoil_profile, py::arg("profiles_dir") = py::str(profiles_dir), py::arg("target_points") = 200,
      py::arg("timeout") = 20, py::arg("retries") = 3);

  // Only item 1 of the resolved settings (the surface cell count) is used.
  py::object surf_mesh_cells = call_resolve_airfoil_mesh_settings(mesh_cells)[1];

  py::object vsp3_path = case_dir / vsp3_file;
  // format(stem, "") turns whatever the staging returned into text for the file name. For example,
  // "naca0012" gives profiles/naca0012.dat.
  py::object stem_text = steal(PyObject_Format(profile_name.ptr(), py::str("").ptr()));
  py::object profile_path = profiles_dir / (stem_text + py::str(".dat"));
  // blunt_te goes through the host's float() only here, after the profile is already staged, so a
  // non-numeric value fails after that file is written.
  py::object blunt = host_float(blunt_te);
  call_update_airfoil_vsp3_for_mesh(vsp3_path, profile_path, surf_mesh_cells, blunt, case_dir);
  return profile_name;
}

// Defaults in parameter order: profile, cell total, trim, case folder, template name.
py::object make_defaults() { return py::make_tuple("naca0012", 6000, 0.01, "./", "airfoil.vsp3"); }

}  // namespace

extern const FuncDef def_generate_airfoil_surface_mesh{
    .name = "generate_airfoil_surface_mesh",
    .params = {{"airfoil_profile"}, {"mesh_cells"}, {"blunt_te"}, {"output_dir"}, {"vsp3_file"}},
    .make_defaults = &make_defaults,
    .doc = sectioned_doc(
        "Generate the staged airfoil profile and OpenVSP surface mesh artifacts.",
        {{"`airfoil_profile`", "airfoil profile token (NACA 4-digit token, coordinate-file path or airfoil "
                               "name), staged into the case folder's profiles subfolder."},
         {"`mesh_cells`", "total cell target; the surface-cell budget grows with its square root."},
         {"`blunt_te`", "trailing-edge trim as a chord fraction."},
         {"`output_dir`", "case folder, made absolute and created with its missing parents."},
         {"`vsp3_file`", "the OpenVSP airfoil template relative to the case folder, holding a geometry "
                         "named \"Airfoil\"."}},
        {"writes the staged coordinate file into profiles/ and, through OpenVSP's Python module `openvsp`, "
         "the edited model airfoil.vsp3 and the surfaces airfoil.xyz (Plot3D) and airfoil.stl into the case "
         "folder.",
         "returns the stem under which the profile was staged."}),
    .impl = &impl,
    .unit = "airfoil_surface_mesh"};
VX_REGISTER(def_generate_airfoil_surface_mesh);

}  // namespace vx::py
