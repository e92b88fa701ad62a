// compute_layer_cell_centers: centre of every prism cell of a band.
#include "volume_mesh/compute_layer_cell_centers.h"

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  PyObject* lower = a.ptr(0);
  PyObject* upper = a.ptr(1);
  PyObject* offsets = a.ptr(2);
  PyObject* indices = a.ptr(3);
  front::check_band_types(a);
  // The result needs len(face_offsets) - 1 rows.
  if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(offsets), 0) == 0)
    vx::value_error("negative dimensions are not allowed");
  front::check_band_layouts(a);
  py::object lower3 = front::leading_columns(lower, "lower_layer", 3);
  py::object upper3 = front::leading_columns(upper, "upper_layer", 3);
  return vec3_to_host(vm::compute_layer_cell_centers(front::vec3_view(lower3.ptr()), front::vec3_view(upper3.ptr()),
                                                     front::packed_view(offsets, indices)));
}

}  // namespace

extern const FuncDef def_compute_layer_cell_centers{
    .name = "compute_layer_cell_centers",
    .params = {{"lower_layer", Kind::Array, nullptr},
               {"upper_layer", Kind::Array, nullptr},
               {"face_offsets", Kind::Array, nullptr},
               {"face_indices", Kind::Array, nullptr}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute one geometric cell center per extruded face cell in the current band.",
                         {{"`lower_layer`", "(N, 3) float64 points where the band starts, C-contiguous and writable "
                                            "(only read)."},
                          {"`upper_layer`", "(N, 3) float64 points where the band ends, same numbering."},
                          {"`face_offsets`, `face_indices`", "int64 packed face table: face f holds the point ids "
                                                             "`face_indices[face_offsets[f]:face_offsets[f + 1]]`."}},
                         {"(F, 3) float64 array, F = len(`face_offsets`) - 1: row f is the mean of face f's nodes on "
                          "both layers, (0, 0, 0) for an empty face."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_layer_cell_centers);

Vec3Array call_compute_layer_cell_centers(vm::Vec3View lower, vm::Vec3View upper, const Packed& faces) {
  return call_by_name(
      def_compute_layer_cell_centers,
      [&] { return vm::compute_layer_cell_centers(lower, upper, faces); },
      [&](py::handle f) {
        py::tuple table = front::packed_arrays_to_host(faces);
        py::object result = f(front::vec3_view_to_host(lower), front::vec3_view_to_host(upper), table[0], table[1]);
        return vec3_from_host(result, "cell centres");
      });
}

}  // namespace vx::py
