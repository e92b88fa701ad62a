// build_node_neighbors: one-ring neighbour lists from the unique edges.
#include "volume_mesh/build_node_neighbors.h"

#include <string>

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

// An edge end used as a list position: an integer (its __index__), at least
// 0 and below the number of rows.
std::int64_t edge_end(PyObject* obj, std::int64_t n_rows) {
  // Only objects with __index__ pass, so a float or a string gets the same TypeError a Python list
  // raises when indexed with it. bool passes, since it is an int.
  if (!PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s", Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
  }
  // As a list position: a value beyond the index range is an IndexError.
  const Py_ssize_t v = PyNumber_AsSsize_t(obj, PyExc_IndexError);
  // -1 is also a real return value, so only a pending error marks failure; a genuine -1 falls
  // through to the negative check below.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // Negative ids are rejected rather than counted from the end as a list would. This check runs
  // before the range check, so -1 with zero rows is a ValueError, not an IndexError.
  if (v < 0) vx::value_error("negative node id " + std::to_string(v) + " in unique_edges");
  if (v >= n_rows) vx::index_error("list index out of range");
  return v;
}

py::object impl(const Args& a) {
  const std::int64_t n_nodes = index_value(a.ptr(0));
  // A negative node count leaves zero valid rows, so any edge then fails with IndexError. The
  // unclamped n_nodes still goes to the kernel below.
  const std::int64_t n_rows = n_nodes > 0 ? n_nodes : 0;
  std::vector<std::array<std::int64_t, 2>> edges;
  PyObject* it = PyObject_GetIter(a.ptr(1));
  if (it == nullptr) throw py::error_already_set();
  // The iterator's reference is owned here so it is released if a conversion below throws.
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* item = PyIter_Next(it)) {
    py::object holder = py::reinterpret_steal<py::object>(item);
    // Each item must unpack to exactly two values; a triple or a scalar fails here before either
    // end is read.
    py::tuple ab = unpack_exactly(item, 2);
    const std::int64_t e0 = edge_end(ab[0].ptr(), n_rows);
    const std::int64_t e1 = edge_end(ab[1].ptr(), n_rows);
    edges.push_back({e0, e1});
  }
  // PyIter_Next returns null both at exhaustion and on error, so a pending error is what tells
  // them apart.
  if (PyErr_Occurred()) throw py::error_already_set();
  return front::int64_rows_to_host(volume_mesh::build_node_neighbors(n_nodes, edges));
}

}  // namespace

extern const FuncDef def_build_node_neighbors{
    .name = "build_node_neighbors",
    .params = {{"n_nodes", Kind::ExactInt, "int"}, {"unique_edges", Kind::Any, "Sequence[Tuple[int, int]]"}},
    .return_annotation = "List[np.ndarray]",
    .doc = sectioned_doc("Build one-ring node adjacency from the unique surface edges.",
                         {{"`n_nodes`", "number of nodes."},
                          {"`unique_edges`", "edges as (a, b) pairs of node ids in 0 to `n_nodes` - 1."},
                          },
                         {"list of `n_nodes` int64 arrays: for every edge in order, b is added to the row of a and a to "
                          "the row of b (edge order, not sorted, not deduplicated; empty for a node on no edge)."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_node_neighbors);

// The first lambda runs the kernel on the native span. The second receives a host callable f,
// rebuilds the edges as a list of int tuples for it, and reads its answer back as int64 rows.
Packed call_build_node_neighbors(std::int64_t n_nodes, std::span<const std::array<std::int64_t, 2>> unique_edges) {
  return call_by_name(
      def_build_node_neighbors,
      [&] { return volume_mesh::build_node_neighbors(n_nodes, unique_edges); },
      [&](py::handle f) {
        // The list is created at full size with empty slots that PyList_SET_ITEM fills in order.
        PyObject* lst = PyList_New(static_cast<Py_ssize_t>(unique_edges.size()));
        if (lst == nullptr) throw py::error_already_set();
        // The list is owned before it is filled, so an exception from make_tuple frees it along
        // with the tuples already stored.
        py::object edges = py::reinterpret_steal<py::object>(lst);
        for (std::size_t e = 0; e < unique_edges.size(); ++e) {
          py::object pair = py::make_tuple(unique_edges[e][0], unique_edges[e][1]);
          // PyList_SET_ITEM steals the reference, which is why the tuple is released rather than
          // copied.
          PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(e), pair.release().ptr());
        }
        py::object result = f(py::int_(n_nodes), edges);
        return front::int64_array_rows_from_host(result, "node neighbours");
      });
}

}  // namespace vx::py
