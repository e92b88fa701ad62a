// Shared pieces of the surface ingestion and topology bindings: host
// conversions with the errors a Python user expects, and the calls between
// these functions by name (module namespace, looked up at each call).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/packed.h"
#include "volume_mesh/connectivity.h"
#include "volume_mesh/merge_collapsed_triangle_components.h"
#include "volume_mesh/point_rows.h"
#include "volume_mesh/polygon_area_vector.h"
#include "vorlix_mesh/function.h"
#include "surface_calls.h"

namespace vx::py::surface {

// --- Conversions --------------------------------------------------------------

// np.asarray(obj, dtype=float64) as a row table: rows along the first axis,
// every further axis flattened into the row (ndim 0: no rows, `ndim` 0).
struct HostPoints {
  py::object array;
  volume_mesh::PointRows rows;
  int ndim = 0;
};
HostPoints host_points(py::handle obj);

// IndexError "index {v} is out of bounds for axis 0 with size {n}".
[[noreturn]] void raise_out_of_bounds(long long v, long long n);

// An entry used as an index: an integer (operator.index) in [0, n).
// Negative ids are refused rather than counted from the end. The errors
// are those of indexing a NumPy array's rows (`ArrayRows`: IndexError
// "index {v} is out of bounds for axis 0 with size {n}", IndexError for a
// non-integer) or a host list (`ListItems`: IndexError "list index out of
// range", TypeError "list indices must be integers or slices, not {type}").
enum class IndexOf { ArrayRows, ListItems };
std::int64_t checked_index(PyObject* entry, std::int64_t n, IndexOf of);

// An entry used as a row index of an n-row array (checked_index, ArrayRows).
std::int64_t row_index(PyObject* entry, std::int64_t n_rows);

// Faces (any iterable of iterables) as rows of ids of an n-row array, each
// entry checked as `row_index` does.
Packed index_rows_from_host(py::handle faces, std::int64_t n_rows);


// A new list of plain ints.
py::object int_list(std::span<const std::int64_t> ids);

// A new list of (a, b) tuples of plain ints, small ids sharing int objects.
py::object edges_to_host(std::span<const volume_mesh::EdgeKey> edges);

// A new list holding `ids` (a list or tuple) reversed, same entry objects.
py::object reversed_list(PyObject* seq);

// Calls `fn(entry)` for every entry of a list or tuple `seq`, reading the
// length again at each step and holding each entry while `fn` runs: host
// code that a conversion runs (an __index__ or __int__ that changes the
// list) cannot make the loop read past the end or use a freed entry.
template <class F>
void for_each_entry(PyObject* seq, F&& fn) {
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq); ++k) {
    py::object entry = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, k));
    fn(entry.ptr());
  }
}

// `obj[i]` as the host's subscription gives it (any object with integer
// indexing; lists and tuples read directly).
py::object item_at(PyObject* obj, Py_ssize_t i);

// The items of an iterable as a tuple only this code holds (a tuple given
// is used as it is): host code run while the items are read cannot change
// it.
py::object private_tuple(py::handle seq);


// Rows of integer ids from a host sequence of sequences, each id in
// [0, limit): IndexError "{what} id {v} out of range for {limit} {of}".
Packed checked_rows_from_host(py::handle rows, std::int64_t limit, const char* what, const char* of);
// ValueError unless `p` has `expected` rows: "{name} must hold {expected} rows, got {rows}".
void check_row_count(const Packed& p, std::size_t expected, const char* name);

// A host float64 (n, 3) array of gathered points.
py::object points_to_host(const double* xyz, std::size_t rows);
// Three doubles from a host result (anything np.asarray turns into 3 floats).
void vec3_result(py::handle obj, const char* from, double out[3]);
// The same for an argument: ValueError "{name} must hold 3 coordinates, got {n}".
void vec3_arg(py::handle obj, const char* name, double out[3]);

// --- Calls by name -------------------------------------------------------------

// `_polygon_area_vector(points)` for the orientation code.
class AreaVectorCaller final : public volume_mesh::AreaVectorFn {
 public:
  void area_vector(const double* pts, std::size_t n, double out[3]) override;
};

// `_collapse_degenerate_face(face, vertices[, tol=...])` for many faces
// against one point table. The table is native (`native`) or a host object
// (`host`); each form is made from the other when first needed.
class CollapseCaller {
 public:
  // `tol_keyword`: pass tol=`tol` by keyword (else the default applies).
  CollapseCaller(const volume_mesh::PointRows* native, py::object host, bool tol_keyword, double tol);

  // Collapse `face`; returns the number of ids. The result is native
  // (`native_result`) or, when the name was rebound, the host object
  // returned (`host_result`).
  std::size_t collapse(std::span<const std::int64_t> face);
  bool last_is_host() const { return last_host_; }
  const std::vector<std::int64_t>& native_result() const { return result_; }
  py::object host_result() const { return host_result_; }

  // The point table as the host object passed to a replacement (made from
  // the native table on first use).
  py::object host_vertices();

 private:
  const volume_mesh::PointRows& native_rows();

  const volume_mesh::PointRows* native_;
  std::optional<HostPoints> converted_;
  py::object host_;
  bool tol_keyword_;
  double tol_;
  bool last_host_ = false;
  std::vector<std::int64_t> result_;
  py::object host_result_;
};

// `_order_open_boundary_chain(edges)`; false for None.
bool call_order_chain(std::span<const volume_mesh::EdgeKey> edges, std::vector<std::int64_t>& chain);

// Faces as the reader and merger pass them along: packed ids, or the host
// object a replaced function returned.
struct FacesValue {
  bool is_host = false;
  Packed packed;
  py::object host;
  py::object to_host() const;
};

// Points as the reader passes them along. The host form of native points
// is made once, so every caller and the result see the same array.
struct VerticesValue {
  bool is_host = false;
  Vec3Array native;
  py::object host;
  py::object to_host() const;

 private:
  mutable py::object converted_;
};

// The fan merger's inputs taken from a host face sequence: its faces as a
// tuple only the merger holds, the triangle ids and their entries.
struct HostFaces {
  py::object seq;
  std::vector<std::int64_t> tri_ids;
  std::vector<std::int64_t> tri_entries;
};
HostFaces host_faces_for_merge(py::handle faces);
// The same from packed faces.
void packed_faces_for_merge(const Packed& faces, std::vector<std::int64_t>& tri_ids,
                            std::vector<std::int64_t>& tri_entries);

// Result of the fan merger as the reader needs it.
struct MergeValue {
  FacesValue faces;
  py::object n_components;  // host ints (or what a replacement returned)
  py::object n_polygons;
};

// `_merge_collapsed_triangle_components(vertices, faces, collapsed_edge_poly_count=count)`.
MergeValue call_merge(const VerticesValue& vertices, FacesValue faces, py::handle count_obj);

// Run the merge natively (the module function's own work) on `faces`, with
// the collapse and chain reached by name. `host_out` forces a host list.
// `faces` may be moved from.
MergeValue merge_native(const volume_mesh::PointRows* native_vertices, py::handle host_vertices, FacesValue& faces,
                        std::int64_t target, bool host_out);

}  // namespace vx::py::surface
