// _unique_vertices: merge coincident points and remap the faces.
#include "volume_mesh/unique_vertices.h"

#include <cstring>

#include "vorlix_mesh/convert.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// The deduplicated points as a new array: (M, width), or shape (0,) when
// there are none.
py::object points_array(const std::vector<double>& pts, std::size_t rows, std::size_t width) {
  // The out pointer has to be passed even when it is not used, because new_float64 fills it for
  // every call.
  double* out = nullptr;
  // With no rows, the result is the one-dimensional shape (0,) rather than (0, width).
  if (rows == 0) return new_float64({0}, &out);
  py::object arr = new_float64({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)}, &out);
  // The copy length is taken from pts, so pts must hold exactly rows × width doubles, row after
  // row, to fill the array it was sized for.
  if (!pts.empty()) std::memcpy(out, pts.data(), pts.size() * sizeof(double));
  return arr;
}

py::object impl(const Args& a) {
  surface::HostPoints hp = surface::host_points(a[0]);
  // A zero-dimensional input is rejected whatever its row count.
  if (hp.ndim == 0) {
    PyErr_SetString(PyExc_TypeError, "len() of unsized object");
    throw py::error_already_set();
  }
  // The rank checks apply only when there is at least one row, so an empty input of rank 1 or
  // above 2 is not rejected here.
  if (hp.rows.rows > 0 && hp.ndim == 1) {
    PyErr_SetString(PyExc_TypeError, "iteration over a 0-d array");
    throw py::error_already_set();
  }
  if (hp.rows.rows > 0 && hp.ndim > 2) {
    PyErr_SetString(PyExc_TypeError, "unhashable type: 'numpy.ndarray'");
    throw py::error_already_set();
  }
  // The row count becomes the bound that face ids are read against.
  const auto n = static_cast<std::int64_t>(hp.rows.rows);

  Packed faces = surface::index_rows_from_host(a[1], n);

  std::vector<std::int64_t> old_to_new;
  std::vector<double> new_points;
  // a.real(2) is tol. The returned m counts the kept points and sets the row count of the output
  // array. old_to_new gives each input row its kept row and drives the face remap.
  const std::size_t m = volume_mesh::unique_points(hp.rows, a.real(2), old_to_new, new_points);
  Packed remapped;
  volume_mesh::remap_faces(faces, old_to_new, remapped);
  // The width is taken from the input, so rows that are not 3 wide are passed through at their own
  // width.
  return py::make_tuple(points_array(new_points, m, hp.rows.width), rows_to_host(remapped));
}

// This tuple supplies the default for tol, the only parameter that has one.
py::object defaults() { return py::make_tuple(1e-08); }

}  // namespace

extern const FuncDef def_unique_vertices{
    .name = "_unique_vertices",
    .params = {{"vertices", Kind::Any, "np.ndarray"}, {"faces", Kind::Any, "Sequence[Sequence[int]]"},
               {"tol", Kind::Real, "float"}},
    .return_annotation = "Tuple[np.ndarray, List[List[int]]]",
    .make_defaults = &defaults,
    .doc = sectioned_doc(
               "Build unique node list and remap faces.",
               {{"`vertices`", "the raw (N, 3) point array, read row by row."},
                {"`faces`", "faces as sequences of row ids of `vertices`."},
                {"`tol`", "two points merge when the length of their difference is at most `tol`; 1/`tol` is the "
                          "quantisation scale (1e12 when `tol` is not positive)."}},
               {"the pair (points, faces): a new float64 array with one row per distinct point in order of first "
                "appearance, each row the coordinates of its first occurrence (shape (0,) when there are no rows), "
                "and a new list of faces in the given order, each a list of at least three distinct ids of that "
                "array; faces left with fewer are dropped."},
               "",
               {"A point is compared only with the kept points that share its quantisation key (each coordinate "
                "times the scale, rounded half to even to an integer), so the work grows about linearly with the "
                "number of rows; points within `tol` whose keys differ stay apart, and merging never chains from "
                "row to row."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_unique_vertices);

}  // namespace vx::py
