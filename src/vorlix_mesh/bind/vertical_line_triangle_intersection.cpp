// _vertical_line_triangle_intersection: where a vertical line pierces one triangle.
#include "wing_fea_mesh/vertical_line_triangle_intersection.h"

#include "vorlix_mesh/convert.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  const double x_line = a.real(0), y_line = a.real(1);
  // triangle_from_host reads either a (3, 3) float64 array directly or any indexable of three
  // vertex rows.
  double tri[9];
  triangle_from_host(a[2], tri);
  // z is written only on a hit, so it keeps 0.0 when the call returns false.
  double z = 0.0;
  // a.real(3) is z_tol. A false return covers both a miss and a triangle that is degenerate in
  // x-y.
  if (!wing_fea_mesh::vertical_line_triangle_intersection(x_line, y_line, tri, a.real(3), z)) return py::none();
  double* out = nullptr;
  py::object point = new_float64({3}, &out);
  // Only z is computed; x and y are the line's own coordinates.
  out[0] = x_line, out[1] = y_line, out[2] = z;
  return point;
}

// This supplies the default of 1e-10 for z_tol, the last parameter.
py::object make_defaults() { return py::make_tuple(py::float_(1e-10)); }

}  // namespace

extern const FuncDef def_vertical_line_triangle_intersection{
    .name = "_vertical_line_triangle_intersection",
    .params = {{"x_line", Kind::Real, nullptr}, {"y_line", Kind::Real, nullptr}, {"triangle", Kind::Any, nullptr},
               {"z_tol", Kind::Real, nullptr}},
    .make_defaults = &make_defaults,
    .doc = sectioned_doc("Intersect one vertical line `(x_line, y_line, z)` with one 3D triangle.",
                         {{"`x_line`, `y_line`", "position of the vertical line."},
                          {"`triangle`", "three vertices, each (x, y, z)."},
                          {"`z_tol`", "tolerance on the magnitude of the triangle's projected x-y determinant."}},
                         {"returns the float64 point [`x_line`, `y_line`, z] where the line pierces the triangle "
                          "(barycentric tolerance 1e-8), or None for a miss or a triangle degenerate in x-y."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_vertical_line_triangle_intersection);

}  // namespace vx::py
