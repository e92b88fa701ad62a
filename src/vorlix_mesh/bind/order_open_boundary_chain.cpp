// _order_open_boundary_chain: undirected edges into one open chain of nodes.
#include "volume_mesh/order_open_boundary_chain.h"

#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  std::vector<volume_mesh::EdgeKey> edges;
  // Any iterable of edges is accepted; a non-iterable raises the host's TypeError here, before any
  // edge is read.
  PyObject* it = PyObject_GetIter(a.ptr(0));
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  // PyIter_Next returns null both at the end and on an error, so the check after the loop tells
  // the two apart.
  while (PyObject* item = PyIter_Next(it)) {
    py::object edge = py::reinterpret_steal<py::object>(item);
    // Each edge must unpack to exactly two items, and each end goes through int64_of, so the edge
    // (3, 7) becomes the key {3, 7}.
    py::tuple ab = unpack_exactly(edge, 2);
    std::int64_t x = int64_of(ab[0].ptr());
    std::int64_t y = int64_of(ab[1].ptr());
    edges.push_back({x, y});
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  std::vector<std::int64_t> chain;
  // The native ordering reports a set of edges that is not one open chain by returning false,
  // which comes back as None rather than as an exception.
  if (!volume_mesh::order_open_boundary_chain(edges, chain)) return py::none();
  return surface::int_list(chain);
}

}  // namespace

extern const FuncDef def_order_open_boundary_chain{
    .name = "_order_open_boundary_chain",
    .params = {{"edges", Kind::Any, "Sequence[Tuple[int, int]]"}},
    .return_annotation = "List[int] | None",
    .doc = sectioned_doc("Order an undirected open-edge chain into one vertex sequence.",
                         {{"`edges`", "undirected edges, each holding exactly two point ids."}},
                         {"a new list of the chain's nodes in walk order, from the end with the smaller id to the "
                          "other end, or None when the edges do not form one open chain (no edges, a node of degree "
                          "other than 1 or 2, not exactly two ends, or a branching walk). Closed loops apart from the "
                          "chain are ignored."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_order_open_boundary_chain);

}  // namespace vx::py
