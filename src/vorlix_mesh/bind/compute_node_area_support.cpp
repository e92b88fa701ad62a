// compute_node_area_support: per node, the summed area of its incident faces.
#include "volume_mesh/compute_node_area_support.h"

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // The count is read through __index__ and must not be negative, the same as a numpy shape.
  const std::int64_t n_nodes = index_value(a.ptr(0));
  if (n_nodes < 0) vx::value_error("negative dimensions are not allowed");
  // The face ids index `face_areas` as array indices, node after node: the
  // array is taken up at the first node that has faces.
  py::object areas;
  // Stays empty if no node has faces, in which case `face_areas` is never converted or checked.
  std::span<const double> area_span;
  // Called with each row's ids; it can rewrite them in place before the row is stored.
  auto on_row = [&](std::span<std::int64_t> ids) {
    if (!areas) {
      areas = front::float64_array_of(a[2], "face_areas", 1);
      area_span = front::f64_span(areas.ptr());
    }
    // Negative ids count from the end of the areas. For example, with 5 areas, -1 becomes 4, and
    // an id of 5 fails.
    front::wrap_array_indices(ids, static_cast<std::int64_t>(area_span.size()));
  };
  // Reads rows 0 to n_nodes - 1 of node_to_faces, passing each row's ids through on_row.
  Packed rows = front::index_rows_from_host(a[1], n_nodes, on_row);
  // The kernel sums the areas of each node's faces; a node without faces stays 0.0.
  return float64_to_host(volume_mesh::compute_node_area_support(n_nodes, rows, area_span));
}

}  // namespace

extern const FuncDef def_compute_node_area_support{
    .name = "compute_node_area_support",
    .params = {{"n_nodes", Kind::ExactInt, "int"},
               {"node_to_faces", Kind::Any, "Sequence[Sequence[int]]"},
               {"face_areas", Kind::Any, "np.ndarray"}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute one scalar area-support value per node.",
                         {{"`n_nodes`", "number of nodes; rows 0 to `n_nodes` - 1 of `node_to_faces` are read."},
                          {"`node_to_faces`", "per node, the ids of its incident faces (a face listed twice counts "
                                              "twice)."},
                          {"`face_areas`", "(F,) array of face areas."}},
                         {"(`n_nodes`,) float64 array: the sum of the incident face areas of each node, 0.0 for a node "
                          "without faces."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_node_area_support);

std::vector<double> call_compute_node_area_support(std::int64_t n_nodes, const Packed& node_to_faces,
                                                   const std::vector<double>& face_areas) {
  return call_by_name(
      def_compute_node_area_support,
      [&] { return volume_mesh::compute_node_area_support(n_nodes, node_to_faces, face_areas); },
      [&](py::handle f) {
        // The host replacement gets a host int, the packed rows in host form and an areas array,
        // and must return a float64 vector.
        py::object result = f(py::int_(n_nodes), packed_to_host(node_to_faces), float64_to_host(face_areas));
        return front::f64_vector_from_host(result, "node area support");
      });
}

}  // namespace vx::py
