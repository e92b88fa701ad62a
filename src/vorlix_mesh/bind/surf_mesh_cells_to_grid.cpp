// surf_mesh_cells_to_grid: the wing's span, tip and chord cell counts for a
// surface-cell target.
#include "wing_surface_mesh/surf_mesh_cells_to_grid.h"

#include "vorlix_mesh/late_bound.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

constexpr long long kExactInDouble = 1LL << 53;

// The counts for an exact int. The ratio to the base grid is the host's
// true division: exact-int doubles divide the same way, larger counts go
// through the host (which refuses those beyond the double range).
py::tuple grid_of(py::handle cells) {
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(cells.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  double ratio;
  if (!overflow && n >= -kExactInDouble && n <= kExactInDouble) {
    ratio = static_cast<double>(n) / vx::wing_surface_mesh::kWingBaseCells;
  } else {
    ratio = host_float_of(steal(PyNumber_TrueDivide(cells.ptr(), py::int_(static_cast<long>(vx::wing_surface_mesh::kWingBaseCells)).ptr())).ptr());
  }
  const vx::wing_surface_mesh::SpanTipChord g = vx::wing_surface_mesh::surf_mesh_cells_to_grid(ratio);
  return py::make_tuple(steal(PyLong_FromDouble(g.span_grid)), steal(PyLong_FromDouble(g.tip_grid)),
                        steal(PyLong_FromDouble(g.chord_grid)));
}

py::object impl(const Args& a) { return grid_of(a[0]); }

}  // namespace

extern const FuncDef def_surf_mesh_cells_to_grid{
    .name = "surf_mesh_cells_to_grid",
    .params = {{"surf_mesh_cells", Kind::ExactInt, "int"}},
    .doc = summary_with_notes(
        "Scale grid params uniformly so that (span_grid+tip_grid)*chord_grid ~ surf_mesh_cells.",
        "The scaling starts from a base grid of 40 span, 5 tip and 60 chord cells, that is\n"
        "(40 + 5) * 60 = 2700 surface cells, and multiplies all three counts by\n"
        "(surf_mesh_cells / 2700) ** 0.5, rounding each to the nearest integer (at least 1).\n"
        "A volume mesh extruded from this surface has about this cell count times its\n"
        "number of extrusion layers. Returns (span_grid, tip_grid, chord_grid)."),
    .impl = &impl,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_surf_mesh_cells_to_grid);

py::tuple call_surf_mesh_cells_to_grid(py::handle surf_mesh_cells) {
  return call_by_name(
      def_surf_mesh_cells_to_grid,
      [&] { bind_type_test(def_surf_mesh_cells_to_grid, 0, surf_mesh_cells.ptr()); },
      [&] { return grid_of(surf_mesh_cells); },
      [&](py::handle f) { return unpack_exactly(f(surf_mesh_cells), 3); });
}

}  // namespace vx::py
