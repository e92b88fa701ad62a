// Conversions at the host boundary of the marching-front kernels.
//
// Typed array parameters are checked in two stages (element type and number
// of dimensions, then C-contiguity and writability) so that each binding can
// order its checks as its kernel's contract says; the views borrow the
// array's memory (no copy). Ragged host inputs (faces, incidence rows,
// neighbour lists) are converted into packed tables once, with every id
// taken through the host's own integer conversion.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "volume_mesh/front_types.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/function.h"

namespace vx::py::front {

// Stage one of a typed parameter: a NumPy array (None or anything else:
// TypeError naming the parameter) of `dtype` with `ndim` dimensions
// (ValueError with the buffer messages).
void check_typed(PyObject* obj, const char* name, DType dtype, int ndim);
// Stage two: C-contiguous and writable (ValueError).
void check_layout(PyObject* obj);
// The two stages for the four arrays of a layer-band kernel, parameters 0 to
// 3 (`lower_layer`, `upper_layer`, `face_offsets`, `face_indices`), each in
// parameter order.
void check_band_types(const Args& a);

// The band kernels' (cell volumes, cell centres) parameters: lower_layer,
// upper_layer, face_offsets, face_indices; their doc items (`upper_layer`
// described by `upper_text`); and their call through the host:
// f(lower, upper, face_offsets, face_indices).
std::vector<Param> band_params();
// The band arrays after their layouts are checked (check_band_layouts): the
// leading three columns of both layers and the face table, as native views
// (the two column arrays are held while the views are used).
struct BandViews {
  py::object lower3, upper3;
  volume_mesh::Vec3View lower, upper;
  volume_mesh::PackedView faces;
};
BandViews band_views(const Args& a);
// Rows of array parameter `i` (already type-checked).
inline npy_intp rows_of(const Args& a, std::size_t i) { return PyArray_DIM(reinterpret_cast<PyArrayObject*>(a.ptr(i)), 0); }
std::vector<DocItem> band_doc_items(const char* upper_text);
py::object call_band_on_host(py::handle f, volume_mesh::Vec3View lower, volume_mesh::Vec3View upper, const Packed& faces);
void check_band_layouts(const Args& a);
// The leading `cols` columns of a checked (C-contiguous) 2-D array, the only
// ones the kernels read: the array itself when it has exactly `cols`
// columns, else a compact copy of them. Fewer columns: ValueError
// "<name> must have <cols> columns (got <k>)".
py::object leading_columns(PyObject* obj, const char* name, std::int64_t cols);

// Views of checked arrays (borrowed memory).
volume_mesh::Vec3View vec3_view(PyObject* arr);
std::span<const double> f64_span(PyObject* arr);
std::span<const std::int64_t> i64_span(PyObject* arr);
volume_mesh::PackedView packed_view(PyObject* offsets, PyObject* indices);

// A real-valued NumPy array as a C-contiguous float64 array (a view when it
// already is one, else a converted copy). Not an array: TypeError
// "<name> must be a numpy.ndarray, not <type>". With ndim 2 the array must
// have shape (n, 3), with ndim 1 any length (ValueError otherwise).
py::object float64_array_of(py::handle obj, const char* name, int ndim);

// Faces: len(faces), then each face by iteration; each face needs len() and
// integer indexing; each id through int(). Ids are not range-checked here.
Packed faces_from_host(py::handle faces);

// Rows 0 .. n_rows-1 of a ragged incidence list (node_to_faces): row i is
// rows[i] (IndexError when missing), empty when its truth value is false,
// else its entries through int(). `on_row`, when given, sees the ids of each
// non-empty row (and may rewrite them) as soon as that row is converted, so
// that the errors of a row come before the next row is read.
using RowHook = std::function<void(std::span<std::int64_t>)>;
Packed index_rows_from_host(py::handle rows, std::int64_t n_rows, const RowHook& on_row = {});
// Ids used as indices into an array of `n_items` entries: a negative id
// counts from the end; anything outside -n_items .. n_items-1 raises the
// IndexError of an array index.
void wrap_array_indices(std::span<std::int64_t> ids, std::int64_t n_items);
std::int64_t wrapped_array_index(std::int64_t id, std::int64_t n_items);

// Neighbour rows for the k-ring expansion: each row's tolist() entries
// through int() (int64 NumPy rows are read directly).
Packed neighbor_rows_from_host(py::handle rows);

// Coordinate index (0, 1, 2) of a symmetry axis argument (a str): "x", "y"
// or "z"; any other text raises ValueError
// "Invalid symmetry axis '<axis>'. Choose from x, y, z.".
int axis_index(PyObject* axis);
// Result conversions for rebound kernels (np.asarray-like).
std::vector<double> f64_vector_from_host(py::handle obj, const char* what);
Packed int64_array_rows_from_host(py::handle rows, const char* what);

// Host forms of native data.
py::object int64_rows_to_host(const Packed& p);         // list of int64 arrays
py::tuple packed_arrays_to_host(volume_mesh::PackedView p);      // (offsets, indices) int64 arrays
py::object vec3_view_to_host(volume_mesh::Vec3View v);           // new (n, 3) float64 array
py::object edge_pairs_to_host(volume_mesh::EdgePairsView pairs);  // new (E, 4) int64 array

}  // namespace vx::py::front
