// apply_symmetry_plane_constraint: damp the plane-normal part of node normals
// near a coordinate symmetry plane.
#include "volume_mesh/apply_symmetry_plane_constraint.h"

#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  const int idx = front::axis_index(a.ptr(2));
  py::object normals = front::float64_array_of(a[1], "node_normals", 2);
  py::object points = front::float64_array_of(a[0], "vertices", 2);
  return vec3_to_host(volume_mesh::apply_symmetry_plane_constraint(front::vec3_view(points.ptr()),
                                                          front::vec3_view(normals.ptr()), idx, a.real(3)));
}

py::object defaults() { return py::make_tuple(py::str("y"), py::float_(1.0)); }

}  // namespace

extern const FuncDef def_apply_symmetry_plane_constraint{
    .name = "apply_symmetry_plane_constraint",
    .params = {{"vertices", Kind::Any, "np.ndarray"},
               {"node_normals", Kind::Any, "np.ndarray"},
               {"axis", Kind::ExactStr, "str"},
               {"decay_length", Kind::Real, "float"}},
    .return_annotation = "np.ndarray",
    .make_defaults = &defaults,
    .doc = sectioned_doc("Damp the normal component along the chosen axis near the symmetry plane on which that "
                         "coordinate is zero.",
                         {{"`vertices`", "(N, 3) array of the points at which the normals sit."},
                          {"`node_normals`", "(N, 3) array of normals; it is copied, never changed."},
                          {"`axis`", "\"x\", \"y\" or \"z\": the normal axis of the symmetry plane."},
                          {"`decay_length`", "damping length, must be > 0; lengths below 1e-14 count as 1e-14."}},
                         {"new (N, 3) float64 array: per point, the component along `axis` multiplied by "
                          "1 - exp(-(d / `decay_length`)^2), d the point's distance from the plane (factor 1 from "
                          "d = 4 `decay_length` on, 0 within 1e-14 of the plane), then every row longer than 1e-14 "
                          "normalised and every other row set to zero."},
                         "",
                         {"A normal along the axis at a point on the plane becomes the zero vector; callers must expect "
                          "zero rows."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_apply_symmetry_plane_constraint);

Vec3Array call_apply_symmetry_plane_constraint(volume_mesh::Vec3View points, volume_mesh::Vec3View normals, py::handle axis,
                                               double decay_length) {
  return call_by_name(
      def_apply_symmetry_plane_constraint,
      [&] { bind_type_test(def_apply_symmetry_plane_constraint, 2, axis.ptr()); },
      [&] {
        const int idx = front::axis_index(axis.ptr());
        return volume_mesh::apply_symmetry_plane_constraint(points, normals, idx, decay_length);
      },
      [&](py::handle f) {
        py::object result = f(front::vec3_view_to_host(points), front::vec3_view_to_host(normals),
                              py::arg("axis") = axis, py::arg("decay_length") = py::float_(decay_length));
        return vec3_from_host(result, "symmetry-damped normals");
      });
}

}  // namespace vx::py
