// build_k_ring_neighbors: widen one-ring lists to every node within k hops.
#include "volume_mesh/build_k_ring_neighbors.h"

#include <limits>

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // Any integer is a ring count: one beyond the int64 range widens the rings
  // until they stop growing, exactly as the largest int64 does.
  int overflow = 0;
  std::int64_t k_rings = PyLong_AsLongLongAndOverflow(a.ptr(1), &overflow);
  if (k_rings == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) k_rings = std::numeric_limits<std::int64_t>::max();
  // A negative overflow or any value below 1 raises ValueError.
  if (overflow < 0 || k_rings < 1) vx::value_error("k_rings must be >= 1");
  // One ring skips the kernel: rows are neither converted nor checked, and each only needs a copy
  // method.
  if (k_rings == 1) {
    // Copies of the rows themselves (each row's own copy method).
    py::list out;
    PyObject* it = PyObject_GetIter(a.ptr(0));
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* row = PyIter_Next(it)) {
      py::object holder = py::reinterpret_steal<py::object>(row);
      // copy is called with no arguments; each result is appended as returned.
      PyObject* copy = PyObject_CallMethod(row, "copy", nullptr);
      if (copy == nullptr) throw py::error_already_set();
      out.append(py::reinterpret_steal<py::object>(copy));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
  }
  // For two or more rings, the rows are converted to a Packed, and the kernel's rows come back as
  // one int64 array per node.
  Packed one_ring = front::neighbor_rows_from_host(a[0]);
  return front::int64_rows_to_host(volume_mesh::build_k_ring_neighbors(one_ring, k_rings));
}

}  // namespace

extern const FuncDef def_build_k_ring_neighbors{
    .name = "build_k_ring_neighbors",
    .params = {{"one_ring_neighbors", Kind::Any, "Sequence[np.ndarray]"}, {"k_rings", Kind::ExactInt, "int"}},
    .return_annotation = "List[np.ndarray]",
    .doc = sectioned_doc("Expand one-ring adjacency into a k-ring smoothing stencil.",
                         {{"`one_ring_neighbors`", "per node, an integer array of its one-ring neighbour ids."},
                          {"`k_rings`", "ring count, at least 1."}},
                         {"list with one int64 array per node: for `k_rings` 1 a copy of the one-ring row; otherwise "
                          "every node within `k_rings` edge hops, the node itself excluded, each once, ascending."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_k_ring_neighbors);

Packed call_build_k_ring_neighbors(const Packed& one_ring_neighbors, std::int64_t k_rings) {
  return call_by_name(
      def_build_k_ring_neighbors,
      [&] { return volume_mesh::build_k_ring_neighbors(one_ring_neighbors, k_rings); },
      [&](py::handle f) {
        // The host function gets the rows as int64 arrays and must return rows readable as int64
        // arrays; "k-ring neighbours" names them in error messages.
        py::object result = f(front::int64_rows_to_host(one_ring_neighbors), py::int_(k_rings));
        return front::int64_array_rows_from_host(result, "k-ring neighbours");
      });
}

}  // namespace vx::py
