// _polygon_area_vector: vector area of one polygon.
#include "common/errors.h"
#include "volume_mesh/polygon_area_vector.h"
#include "vorlix_mesh/convert.h"
#include "surface_support.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  surface::HostPoints hp = surface::host_points(a[0]);
  double* out = nullptr;
  py::object result = new_float64({3}, &out);
  // Any empty array, whatever its shape (e.g. (0,) or (0, 3)), returns before the shape check.
  if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(hp.array.ptr())) == 0) return result;  // no corners
  // A non-empty input must be (n, 3); a (4, 2) array raises ValueError.
  if (hp.ndim != 2 || hp.rows.width != 3) vx::value_error("points must be an (n, 3) array of corner coordinates");
  // Example: the unit square (0,0,0), (1,0,0), (1,1,0), (0,1,0) gives the cross products 0,
  // (0,0,1), (0,0,1) and 0, so the sum is (0,0,2) and the result is (0,0,1).
  volume_mesh::polygon_area_vector(hp.rows.data, hp.rows.rows, out);
  return result;
}

}  // namespace

extern const FuncDef def_polygon_area_vector{
    .name = "_polygon_area_vector",
    .params = {{"points", Kind::Any, "np.ndarray"}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute the signed area vector of one polygon.",
                         {{"`points`", "the polygon's corner coordinates in order, an (n, 3) array (any sequence of "
                                       "n three-component points will do)."}},
                         {"a new (3,) float64 array: half the sum of the cross products of consecutive corners "
                          "(the last pairing with the first), taken about the coordinate origin. Its direction is the "
                          "right-hand normal of the corner order and, for a planar polygon, its length is the area; "
                          "fewer than three corners give the zero vector."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_polygon_area_vector);

}  // namespace vx::py
