// orient_faces_globally: consistent winding across shared edges, then the
// outward sign per connected component.
#include "volume_mesh/orient_faces_globally.h"

#include <algorithm>

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// Every id must lie in [0, n); the first id outside that range raises.
void check_ids(const Packed& faces, std::int64_t n) {
  for (std::int64_t v : faces.indices)
    if (v < 0 || v >= n) surface::raise_out_of_bounds(v, n);
}

// The native work: per-face reversal flags.
std::vector<std::uint8_t> orientation_flags(const volume_mesh::PointRows& vertices, const Packed& faces) {
  // The ids are checked before the native orientation runs, so it only ever sees ids that lie
  // within the vertex rows.
  check_ids(faces, static_cast<std::int64_t>(vertices.rows));
  surface::AreaVectorCaller area;
  std::vector<std::uint8_t> flags;
  volume_mesh::orient_faces_globally(vertices, faces, area, flags);
  return flags;
}

py::object impl(const Args& a) {
  // The copies come first and are the only face lists read from here on;
  // the outer sequence is held as a private tuple. Host code run while the
  // entries are converted therefore cannot change what is being read.
  py::object seq = surface::private_tuple(a[1]);
  const Py_ssize_t n_faces = PyTuple_GET_SIZE(seq.ptr());
  PyObject* out = PyList_New(n_faces);
  if (out == nullptr) throw py::error_already_set();
  py::object result = py::reinterpret_steal<py::object>(out);
  {
    GcPause pause;  // new lists of existing ids: no cycles
    for (Py_ssize_t f = 0; f < n_faces; ++f) {
      // PySequence_List makes a fresh list of each face, so the later in-place reversals never
      // touch the caller's lists.
      PyObject* copy = PySequence_List(PyTuple_GET_ITEM(seq.ptr(), f));
      if (copy == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(out, f, copy);
    }
  }
  // With no faces, the empty result is returned before the vertices are read, so any vertices
  // argument is accepted in that case.
  if (n_faces == 0) return result;

  // The faces' entries, as the edge keys take them (int()).
  Packed faces;
  faces.offsets.reserve(static_cast<std::size_t>(n_faces) + 1);
  bool all_integers = true;  // entries that int() accepts but that cannot index the points
  for (Py_ssize_t f = 0; f < n_faces; ++f) {
    surface::for_each_entry(PyList_GET_ITEM(out, f), [&](PyObject* e) {
      faces.indices.push_back(int64_of(e));
      // An entry such as 1.0 is converted by int64_of but fails PyIndex_Check, so [0, 1.0, 2]
      // clears all_integers and leads to the IndexError below.
      all_integers = all_integers && PyIndex_Check(e);
    });
    // end_row closes the current face's row in the packed offsets.
    faces.end_row();
  }

  surface::HostPoints hp = surface::host_points(a[0]);
  // The errors come in a fixed order: conversion errors in the faces first, then this shape error,
  // then the non-integer IndexError, then out-of-range ids.
  if (hp.ndim != 2 || hp.rows.width != 3) vx::value_error("vertices must be an (N, 3) array of points");
  if (!all_integers) {
    // This is the same text NumPy raises when it is indexed with a non-integer.
    PyErr_SetString(PyExc_IndexError,
                    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean "
                    "arrays are valid indices");
    throw py::error_already_set();
  }
  std::vector<std::uint8_t> flags = orientation_flags(hp.rows, faces);
  // There is one flag per face, in input order; a nonzero flag reverses that face's copy in place.
  for (Py_ssize_t f = 0; f < n_faces; ++f)
    if (flags[static_cast<std::size_t>(f)] && PyList_Reverse(PyList_GET_ITEM(out, f)) < 0)
      throw py::error_already_set();
  return result;
}

}  // namespace

extern const FuncDef def_orient_faces_globally{
    .name = "orient_faces_globally",
    .params = {{"vertices", Kind::Any, "np.ndarray"}, {"faces", Kind::Any, "Sequence[Sequence[int]]"}},
    .return_annotation = "List[List[int]]",
    .doc = sectioned_doc(
               "Orient faces consistently across shared edges, then choose outward sign per component.",
               {{"`vertices`", "the (N, 3) float64 surface points, read only."},
                {"`faces`", "a sized sequence of faces, each a sequence of point ids in 0..N-1."}},
               {"`oriented_faces`: a new list holding one new list per input face, in input order, each with the "
                "face's ids in their given order or fully reversed."},
               "",
               {"Two faces that share an edge used by exactly those two faces are wound to agree; a breadth-first "
                "walk from each unlabelled face labels its connected piece, and where the couplings contradict one "
                "another the first label wins. Each piece is then reversed as a whole when the sum over its faces of "
                "the area vector dotted with the face mean's offset from the piece's centroid is negative, so closed "
                "pieces face away from the region they enclose. Boundary and non-manifold edges couple nothing."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_orient_faces_globally);

Packed call_orient_faces_globally(const Vec3Array& vertices, const Packed& faces) {
  // The native lambda reverses the flagged rows of a copy of `faces`. The host lambda requires
  // every returned id to lie within the vertex rows and the returned row count to equal the input
  // face count.
  return call_by_name(
      def_orient_faces_globally,
      [&] {
        const volume_mesh::PointRows rows(vertices);
        std::vector<std::uint8_t> flags = orientation_flags(rows, faces);
        Packed out = faces;
        for (std::size_t i = 0; i < out.rows(); ++i)
          if (flags[i]) {
            auto r = out.row(i);
            std::reverse(r.begin(), r.end());
          }
        return out;
      },
      [&](py::handle f) {
        py::object r = f(vec3_to_host(vertices), rows_to_host(faces));
        Packed out = surface::checked_rows_from_host(r, static_cast<std::int64_t>(vertices.rows()), "face", "points");
        surface::check_row_count(out, faces.rows(), "oriented_faces");
        return out;
      });
}

}  // namespace vx::py
