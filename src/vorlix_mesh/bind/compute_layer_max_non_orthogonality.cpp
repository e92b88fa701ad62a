// compute_layer_max_non_orthogonality: worst face non-orthogonality of a band.
#include "volume_mesh/compute_layer_max_non_orthogonality.h"

#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

// Checks dtype and number of dimensions first, then layout, for one named argument.
void typed(PyObject* obj, const char* name, DType dtype, int ndim) {
  front::check_typed(obj, name, dtype, ndim);
  front::check_layout(obj);
}

py::object impl(const Args& a) {
  PyObject* lower = a.ptr(0);
  PyObject* upper = a.ptr(1);
  PyObject* centers = a.ptr(2);
  PyObject* pairs = a.ptr(3);
  PyObject* offsets = a.ptr(4);
  PyObject* indices = a.ptr(5);
  PyObject* previous = a.ptr(6);
  // The fixed check order decides which argument is named when several are wrong; previous_centers
  // is checked last, and only when given.
  typed(lower, "lower_layer", DType::Float64, 2);
  typed(upper, "upper_layer", DType::Float64, 2);
  typed(centers, "current_centers", DType::Float64, 2);
  typed(pairs, "internal_edge_pairs", DType::Int64, 2);
  typed(offsets, "face_offsets", DType::Int64, 1);
  typed(indices, "face_indices", DType::Int64, 1);
  const bool with_previous = previous != Py_None;
  if (with_previous) typed(previous, "previous_centers", DType::Float64, 2);
  // The arrays are narrowed to the leading columns the kernel reads: three for points and centres,
  // four for the edge-pair rows.
  py::object lower3 = front::leading_columns(lower, "lower_layer", 3);
  py::object upper3 = front::leading_columns(upper, "upper_layer", 3);
  py::object centers3 = front::leading_columns(centers, "current_centers", 3);
  py::object pairs4 = front::leading_columns(pairs, "internal_edge_pairs", 4);
  // Declared outside the branch so the narrowed array stays alive while prev_view points into it
  // during the kernel call.
  py::object previous3;
  volume_mesh::Vec3View prev_view;
  if (with_previous) {
    previous3 = front::leading_columns(previous, "previous_centers", 3);
    prev_view = front::vec3_view(previous3.ptr());
  }
  // The span holds four values per pair row. For example, 3 rows give 12 values and so 3 pairs.
  auto pair_span = front::i64_span(pairs4.ptr());
  // The offsets and indices are passed as one packed view; a null pointer tells the kernel there
  // is no band below.
  const double theta = volume_mesh::compute_layer_max_non_orthogonality(
      front::vec3_view(lower3.ptr()), front::vec3_view(upper3.ptr()), front::vec3_view(centers3.ptr()),
      volume_mesh::EdgePairsView(pair_span.data(), pair_span.size() / 4), front::packed_view(offsets, indices),
      with_previous ? &prev_view : nullptr);
  return py::float_(theta);
}

// One default, for the last parameter: previous_centers = None.
py::object defaults() { return py::make_tuple(py::none()); }

}  // namespace

extern const FuncDef def_compute_layer_max_non_orthogonality{
    .name = "compute_layer_max_non_orthogonality",
    .params = {{"lower_layer", Kind::Array, nullptr},
               {"upper_layer", Kind::Array, nullptr},
               {"current_centers", Kind::Array, nullptr},
               {"internal_edge_pairs", Kind::Array, nullptr},
               {"face_offsets", Kind::Array, nullptr},
               {"face_indices", Kind::Array, nullptr},
               {"previous_centers", Kind::Array, nullptr}},
    .return_annotation = "float",
    .make_defaults = &defaults,
    .doc = sectioned_doc("Compute the maximum OpenFOAM-style non-orthogonality angle for one layer band.",
                         {{"`lower_layer`", "(N, 3) float64 points where the band starts; this and every other array "
                                            "argument must be C-contiguous and writable (they are only read)."},
                          {"`upper_layer`", "(N, 3) float64 points where the band ends, same numbering."},
                          {"`current_centers`", "(F, 3) float64 cell centres of the band."},
                          {"`internal_edge_pairs`", "(E, 4) int64 rows [a, b, f0, f1]: an edge shared by faces f0 and "
                                                    "f1, whose side face in the band separates cells f0 and f1."},
                          {"`face_offsets`, `face_indices`", "int64 packed face table."},
                          {"`previous_centers`", "(F, 3) float64 cell centres of the band below, or None."}},
                         {"the largest angle in degrees (0 to 90) between a face area vector and the vector joining "
                          "the two cell centres on either side: over the side faces of the edge pairs and, with "
                          "`previous_centers`, over each cell's face on `upper_layer` against the step from the "
                          "centre below; a term counts only when both vectors are longer than 1e-14; 0.0 when none "
                          "counts."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_layer_max_non_orthogonality);

double call_compute_layer_max_non_orthogonality(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper,
                                                volume_mesh::Vec3View current_centers, volume_mesh::EdgePairsView internal_edge_pairs,
                                                const Packed& faces, const volume_mesh::Vec3View* previous_centers) {
  return call_by_name(
      def_compute_layer_max_non_orthogonality,
      [&] {
        return volume_mesh::compute_layer_max_non_orthogonality(lower, upper, current_centers, internal_edge_pairs, faces,
                                                       previous_centers);
      },
      [&](py::handle f) {
        // The packed faces are split into separate offsets and indices arrays, matching the two
        // positional slots of the host signature.
        py::tuple table = front::packed_arrays_to_host(faces);
        py::object prev = previous_centers ? front::vec3_view_to_host(*previous_centers) : py::none();
        // previous_centers goes by keyword, None when absent, so the host function gets it even
        // when it is omitted.
        py::object result = f(front::vec3_view_to_host(lower), front::vec3_view_to_host(upper),
                              front::vec3_view_to_host(current_centers), front::edge_pairs_to_host(internal_edge_pairs),
                              table[0], table[1], py::arg("previous_centers") = prev);
        // -1.0 could be a real result, so only a pending error marks the conversion as failed.
        const double theta = PyFloat_AsDouble(result.ptr());
        if (theta == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return theta;
      });
}

}  // namespace vx::py
