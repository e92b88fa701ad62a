// compute_layer_cell_centers: centre of every prism cell of a band.
#include "volume_mesh/compute_layer_cell_centers.h"

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // Types are checked before any row count is looked at.
  front::check_band_types(a);
  // The result needs len(face_offsets) - 1 rows.
  if (front::rows_of(a, 2) == 0) vx::value_error("negative dimensions are not allowed");
  const front::BandViews b = front::band_views(a);
  // Only the band views built from the arguments reach the kernel.
  return vec3_to_host(volume_mesh::compute_layer_cell_centers(b.lower, b.upper, b.faces));
}

}  // namespace

extern const FuncDef def_compute_layer_cell_centers{
    .name = "compute_layer_cell_centers",
    .params = front::band_params(),
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute one geometric cell center per extruded face cell in the current band.",
                         front::band_doc_items("(N, 3) float64 points where the band ends, same numbering."),
                         {"(F, 3) float64 array, F = len(`face_offsets`) - 1: row f is the mean of face f's nodes on "
                          "both layers, (0, 0, 0) for an empty face."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_layer_cell_centers);

Vec3Array call_compute_layer_cell_centers(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper, const Packed& faces) {
  return call_by_name(
      def_compute_layer_cell_centers,
      [&] { return volume_mesh::compute_layer_cell_centers(lower, upper, faces); },
      [&](py::handle f) {
        // The band arguments go to the host callable in host form, and its reply must read back as
        // Vec3 rows.
        py::object result = front::call_band_on_host(f, lower, upper, faces);
        return vec3_from_host(result, "cell centres");
      });
}

}  // namespace vx::py
