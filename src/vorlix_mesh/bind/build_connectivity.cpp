// build_connectivity: edge ids and the node / face / edge incidence lists.
#include "volume_mesh/build_connectivity.h"

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// Raises IndexError with the host's own list-indexing message, so an out-of-range id fails on the
// native path the same way it fails in a host function that indexes per-node lists.
[[noreturn]] void list_index_out_of_range() {
  PyErr_SetString(PyExc_IndexError, "list index out of range");
  throw py::error_already_set();
}

py::object list_of_rows(const Packed& p) { return rows_to_host(p); }

py::object impl(const Args& a) {
  int overflow = 0;
  // A -1 result is ambiguous: only a pending error makes it a failure.
  long long n_nodes = PyLong_AsLongLongAndOverflow(a.ptr(0), &overflow);
  if (n_nodes == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) throw std::bad_alloc();  // that many lists cannot be made
  // A negative count is treated as zero nodes, so any face entry then fails the index check below.
  if (overflow < 0 || n_nodes < 0) n_nodes = 0;

  Packed faces;
  // `faces` only has to be iterable; each face must also report a size, which is taken before its
  // entries are read.
  PyObject* it = PyObject_GetIter(a.ptr(1));
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* item = PyIter_Next(it)) {
    py::object face = py::reinterpret_steal<py::object>(item);
    const Py_ssize_t n = PyObject_Size(item);
    if (n < 0) throw py::error_already_set();
    auto add = [&](PyObject* entry) {
      // Every entry is checked against n_nodes before the kernel sees it, so the kernel only gets
      // ids in 0..n_nodes-1.
      faces.indices.push_back(surface::checked_index(entry, n_nodes, surface::IndexOf::ListItems));
    };
    // Exact lists and tuples are walked directly; any other face is indexed by position 0..n-1,
    // using the size read above.
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
      surface::for_each_entry(item, add);
    } else {
      // The edges take a face's entries by position: it must support integer indexing.
      for (Py_ssize_t k = 0; k < n; ++k) add(surface::item_at(item, k).ptr());
    }
    // end_row closes the face even when it has no entries, so faces.rows() counts one row per
    // face.
    faces.end_row();
  }
  // PyIter_Next returns null both at the end and on error; a pending error tells them apart.
  if (PyErr_Occurred()) throw py::error_already_set();

  volume_mesh::Connectivity c = volume_mesh::build_connectivity(n_nodes, faces);
  // The tuple order is the order the doc gives for the return value.
  return py::make_tuple(list_of_rows(c.node_to_faces), surface::edges_to_host(c.unique_edges), list_of_rows(c.node_to_edges),
                        list_of_rows(c.face_to_edges), list_of_rows(c.edge_to_faces));
}

}  // namespace

extern const FuncDef def_build_connectivity{
    .name = "build_connectivity",
    .params = {{"n_nodes", Kind::ExactInt, "int"}, {"faces", Kind::Any, "Sequence[Sequence[int]]"}},
    .return_annotation = "Tuple[List[List[int]], List[Tuple[int, int]], List[List[int]], List[List[int]], List[List[int]]]",
    .doc = sectioned_doc(
               "Build the adjacency structures used by normal computation and topology assembly.",
               {{"`n_nodes`", "the number of nodes; one list per node is returned in the per-node results."},
                {"`faces`", "faces as sequences of node ids in 0..n_nodes-1; face i has the edges from entry k to "
                            "entry k + 1, the last closing back to the first."}},
               {"the tuple (node_to_faces, unique_edges, node_to_edges, face_to_edges, edge_to_faces): per node the "
                "id of every face it occurs in (once per occurrence); the edge keys (smaller id, larger id), edge ids "
                "numbered in order of first encounter walking the faces in order; per node its edge ids in "
                "increasing order; per face the id of each of its edges in order; per edge the id of every face "
                "walking it (one entry for a boundary edge, two for a shared edge, more for a non-manifold one)."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_connectivity);

// call_by_name chooses between the native lambda and a host function f; results from f are checked
// against n_nodes and the face count before they are used.
volume_mesh::Connectivity call_build_connectivity(std::int64_t n_nodes, const Packed& oriented_faces) {
  return call_by_name(
      def_build_connectivity,
      [&] {
        // `oriented_faces` never passes through checked_index, so its ids are checked here,
        // raising the same list IndexError.
        for (std::int64_t v : oriented_faces.indices)
          if (v < 0 || v >= n_nodes) list_index_out_of_range();
        return volume_mesh::build_connectivity(n_nodes, oriented_faces);
      },
      [&](py::handle f) {
        // The host result must unpack to exactly five items, in the documented order.
        py::tuple t = unpack_exactly(f(py::int_(n_nodes), rows_to_host(oriented_faces)), 5);
        const auto n_faces = static_cast<std::int64_t>(oriented_faces.rows());
        volume_mesh::Connectivity c;
        // Entries here are face ids, so each must be below n_faces, and there must be one row per
        // node.
        c.node_to_faces = surface::checked_rows_from_host(t[0], n_faces, "node_to_faces face", "faces");
        surface::check_row_count(c.node_to_faces, static_cast<std::size_t>(n_nodes), "node_to_faces");
        // PySequence_Fast gives a list or tuple that for_each_entry can walk; the given message
        // becomes the TypeError text when t[1] is not iterable.
        PyObject* edges = PySequence_Fast(t[1].ptr(), "unique_edges must be a sequence of pairs");
        if (edges == nullptr) throw py::error_already_set();
        py::object edges_holder = py::reinterpret_steal<py::object>(edges);
        surface::for_each_entry(edges, [&](PyObject* edge) {
          py::tuple ab = unpack_exactly(edge, 2);
          volume_mesh::EdgeKey key{index_value(ab[0].ptr()), index_value(ab[1].ptr())};
          // Both ends of each key must lie in 0..n_nodes-1.
          for (std::int64_t v : key)
            if (v < 0 || v >= n_nodes) {
              vx::index_error("unique_edges node id " + std::to_string(v) + " out of range for " +
                              std::to_string(n_nodes) + " nodes");
            }
          c.unique_edges.push_back(key);
        });
        // The edge count comes from unique_edges and bounds the later rows: with 6 edges,
        // node_to_edges and face_to_edges entries must be 0..5 and edge_to_faces must have 6 rows.
        const auto n_edges = static_cast<std::int64_t>(c.unique_edges.size());
        c.node_to_edges = surface::checked_rows_from_host(t[2], n_edges, "node_to_edges edge", "edges");
        surface::check_row_count(c.node_to_edges, static_cast<std::size_t>(n_nodes), "node_to_edges");
        c.face_to_edges = surface::checked_rows_from_host(t[3], n_edges, "face_to_edges edge", "edges");
        surface::check_row_count(c.face_to_edges, static_cast<std::size_t>(n_faces), "face_to_edges");
        c.edge_to_faces = surface::checked_rows_from_host(t[4], n_faces, "edge_to_faces face", "faces");
        surface::check_row_count(c.edge_to_faces, static_cast<std::size_t>(n_edges), "edge_to_faces");
        return c;
      });
}

}  // namespace vx::py
