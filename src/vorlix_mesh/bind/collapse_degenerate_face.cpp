// _collapse_degenerate_face: drop coincident points from one polygon.
#include "volume_mesh/collapse_degenerate_face.h"

#include "surface_support.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  std::vector<std::int64_t> ids;
  PyObject* it = PyObject_GetIter(a.ptr(0));
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  // Left empty until the first id is read, so an empty face never converts or checks `vertices` at
  // all.
  std::optional<surface::HostPoints> pts;
  while (PyObject* item = PyIter_Next(it)) {
    py::object entry = py::reinterpret_steal<py::object>(item);
    if (!pts) pts = surface::host_points(a[1]);  // the points are read only for a non-empty face
    // A 0-d points array is refused with the IndexError numpy gives for indexing it, before any id
    // is checked.
    if (pts->ndim == 0) {
      PyErr_SetString(PyExc_IndexError, "too many indices for array: array is 0-dimensional, but 1 were indexed");
      throw py::error_already_set();
    }
    // Each id must be a row of the points; row_index gets the row count to check it against.
    ids.push_back(surface::row_index(item, static_cast<std::int64_t>(pts->rows.rows)));
  }
  // PyIter_Next returns null for both the end and an error; this separates them.
  if (PyErr_Occurred()) throw py::error_already_set();
  // Returning here also keeps `pts` from being dereferenced when it was never set.
  if (ids.empty()) return py::list();
  std::vector<std::int64_t> kept;
  // The kernel fills `kept` with the surviving ids; the tolerance is the third argument, 1e-08
  // unless given.
  volume_mesh::collapse_degenerate_face(ids, pts->rows, a.real(2), kept);
  return surface::int_list(kept);
}

// Supplies only the last parameter's default: tol = 1e-08.
py::object defaults() { return py::make_tuple(1e-08); }

}  // namespace

extern const FuncDef def_collapse_degenerate_face{
    .name = "_collapse_degenerate_face",
    .params = {{"face", Kind::Any, "Sequence[int]"}, {"vertices", Kind::Any, "np.ndarray"}, {"tol", Kind::Real, "float"}},
    .return_annotation = "List[int]",
    .make_defaults = &defaults,
    .doc = sectioned_doc("Collapse repeated-node faces produced by degenerate Plot3D blocks.",
                         {{"`face`", "point ids of one polygon, in order; each is a row of `vertices`."},
                          {"`vertices`", "the point array, read by row."},
                          {"`tol`", "two points coincide when the length of their difference is at most `tol`."}},
                         {"a new list of the kept ids in face order: an id is dropped when its point coincides with "
                          "that of an id already kept, and a last id equal to the first is dropped once. The list may "
                          "hold fewer than three ids (none for an empty face); the caller decides what that means."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_collapse_degenerate_face);

}  // namespace vx::py
