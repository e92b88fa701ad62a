// _resolve_airfoil_mesh_settings: the airfoil route's surface-cell budget
// and extrusion-layer count for a total cell target.
#include "airfoil_surface_mesh/resolve_airfoil_mesh_settings.h"

#include <cmath>

#include "vorlix_mesh/late_bound.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

py::tuple settings_of(py::handle mesh_cells) {
  py::object n = host_int(mesh_cells);
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (PyErr_Occurred()) throw py::error_already_set();
  // A count below any double is below 1 too; one above the double range
  // fails in the host's conversion.
  const double count = overflow < 0 ? -HUGE_VAL : host_float_of(n.ptr());
  const vx::airfoil_surface_mesh::AirfoilMeshSettings s = vx::airfoil_surface_mesh::resolve_airfoil_mesh_settings(count);
  return py::make_tuple(n, steal(PyLong_FromDouble(s.surf_mesh_cells)), steal(PyLong_FromDouble(s.extrusion_layers)));
}

py::object impl(const Args& a) { return settings_of(a[0]); }

}  // namespace

extern const FuncDef def_resolve_airfoil_mesh_settings{
    .name = "_resolve_airfoil_mesh_settings",
    .params = {{"mesh_cells"}},
    .doc = sectioned_doc(
        "Resolve the surface-cell budget and extrusion-layer count from the user-facing total-cell target.",
        {{"`mesh_cells`", "total cell target of the airfoil route, anything int() accepts (a float is "
                          "truncated); it must be at least 1."}},
        {"returns (resolved_mesh_cells, surf_mesh_cells, resolved_extrusion_layers): the integer target, "
         "then 120 surface cells and 50 layers both scaled by sqrt(resolved_mesh_cells / 6000) and "
         "rounded up, so that their product stays close to the target."}),
    .impl = &impl,
    .unit = "airfoil_surface_mesh"};
VX_REGISTER(def_resolve_airfoil_mesh_settings);

py::tuple call_resolve_airfoil_mesh_settings(py::handle mesh_cells) {
  return call_by_name(
      def_resolve_airfoil_mesh_settings,
      [&] { return settings_of(mesh_cells); },
      [&](py::handle f) { return unpack_exactly(f(mesh_cells), 3); });
}

}  // namespace vx::py
