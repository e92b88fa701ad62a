// compute_layer_cell_volumes: signed volume of every prism cell of a band.
#include "volume_mesh/compute_layer_cell_volumes.h"

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  front::check_band_types(a);
  // Row counts must match before the offsets are looked at. For example, 10 lower and 9 upper
  // points fail even when there are no faces.
  if (front::rows_of(a, 0) != front::rows_of(a, 1))
    vx::value_error("lower_layer and upper_layer must have the same number of points");
  // No offsets means no cells: an empty (0,) float64 array is returned without building views of
  // the layers.
  if (front::rows_of(a, 2) == 0) return new_float64({0}, nullptr);
  const front::BandViews b = front::band_views(a);
  return float64_to_host(volume_mesh::compute_layer_cell_volumes(b.lower, b.upper, b.faces));
}

}  // namespace

extern const FuncDef def_compute_layer_cell_volumes{
    .name = "compute_layer_cell_volumes",
    .params = front::band_params(),
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute one signed polyhedron volume per extruded surface face for one layer band.",
                         front::band_doc_items("(N, 3) float64 points where the band ends, same numbering and row count."),
                         {"(F,) float64 array, F = len(`face_offsets`) - 1: the signed volume of face f swept from "
                          "`lower_layer` to `upper_layer`, positive when the face's right-hand normal points from the "
                          "lower to the upper layer, 0.0 for a face of fewer than three nodes; empty when "
                          "`face_offsets` is empty."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_layer_cell_volumes);

std::vector<double> call_compute_layer_cell_volumes(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper, const Packed& faces) {
  return call_by_name(
      def_compute_layer_cell_volumes,
      [&] { return volume_mesh::compute_layer_cell_volumes(lower, upper, faces); },
      [&](py::handle f) {
        // The reply from the host replacement must convert to a float64 vector.
        py::object result = front::call_band_on_host(f, lower, upper, faces);
        return front::f64_vector_from_host(result, "cell volumes");
      });
}

}  // namespace vx::py
