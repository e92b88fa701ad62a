// compute_layer_cell_volumes: signed volume of every prism cell of a band.
#include "volume_mesh/compute_layer_cell_volumes.h"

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
  if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(lower), 0) != PyArray_DIM(reinterpret_cast<PyArrayObject*>(upper), 0))
    vx::value_error("lower_layer and upper_layer must have the same number of points");
  if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(offsets), 0) == 0) return new_float64({0}, nullptr);
  front::check_band_layouts(a);
  py::object lower3 = front::leading_columns(lower, "lower_layer", 3);
  py::object upper3 = front::leading_columns(upper, "upper_layer", 3);
  std::vector<double> volumes = vm::compute_layer_cell_volumes(front::vec3_view(lower3.ptr()), front::vec3_view(upper3.ptr()),
                                                               front::packed_view(offsets, indices));
  return float64_to_host(volumes);
}

}  // namespace

extern const FuncDef def_compute_layer_cell_volumes{
    .name = "compute_layer_cell_volumes",
    .params = {{"lower_layer", Kind::Array, nullptr},
               {"upper_layer", Kind::Array, nullptr},
               {"face_offsets", Kind::Array, nullptr},
               {"face_indices", Kind::Array, nullptr}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Compute one signed polyhedron volume per extruded surface face for one layer band.",
                         {{"`lower_layer`", "(N, 3) float64 points where the band starts, C-contiguous and writable "
                                            "(only read)."},
                          {"`upper_layer`", "(N, 3) float64 points where the band ends, same numbering and row count."},
                          {"`face_offsets`, `face_indices`", "int64 packed face table: face f holds the point ids "
                                                             "`face_indices[face_offsets[f]:face_offsets[f + 1]]`."}},
                         {"(F,) float64 array, F = len(`face_offsets`) - 1: the signed volume of face f swept from "
                          "`lower_layer` to `upper_layer`, positive when the face's right-hand normal points from the "
                          "lower to the upper layer, 0.0 for a face of fewer than three nodes; empty when "
                          "`face_offsets` is empty."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_layer_cell_volumes);

std::vector<double> call_compute_layer_cell_volumes(vm::Vec3View lower, vm::Vec3View upper, const Packed& faces) {
  return call_by_name(
      def_compute_layer_cell_volumes,
      [&] { return vm::compute_layer_cell_volumes(lower, upper, faces); },
      [&](py::handle f) {
        py::tuple table = front::packed_arrays_to_host(faces);
        py::object result = f(front::vec3_view_to_host(lower), front::vec3_view_to_host(upper), table[0], table[1]);
        return front::f64_vector_from_host(result, "cell volumes");
      });
}

}  // namespace vx::py
