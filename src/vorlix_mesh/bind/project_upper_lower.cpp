// _project_upper_lower: the projection over triangles with both skins required.
#include "common/errors.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// Runs the triangle-by-triangle projection through its by-name caller, so a host replacement of
// _project_upper_lower_from_triangles is honoured, and turns a result with a missing side into an
// error.
py::object impl(const Args& a) {
  py::tuple pair = call_project_upper_lower_from_triangles(a[0], a[1], a[2], a[3]);
  // A pair with either side missing is rejected; the message points at the axis convention because
  // the projection line is parallel to z.
  if (pair[0].is_none() || pair[1].is_none())
    runtime_error(
        "Failed to project a rib/spar guide point to both upper and lower skins from the STL surface. Check "
        "that the wing STL uses x=chord, y=span, z=thickness coordinates.");
  return py::make_tuple(pair[0], pair[1]);
}

}  // namespace

// Shares parameters, defaults and input docs with _project_upper_lower_from_triangles, so both
// take the same call.
extern const FuncDef def_project_upper_lower{
    .name = "_project_upper_lower",
    .params = triangle_projection_params(),
    .make_defaults = &triangle_projection_defaults,
    .doc = sectioned_doc("Project a guide point along a line and recover upper and lower skin intersections.",
                         triangle_projection_doc_inputs(),
                         {"returns (`upper_point`, `lower_point`), both present.",
                          "raises RuntimeError when two distinct skin layers are not found."},
                         "Notes:",
                         {"The line is vertical (parallel to z): the STL must use x = chord, y = span, z = thickness.",
                          "Every triangle is tested, so the cost grows linearly with the surface size."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_project_upper_lower);

}  // namespace vx::py
