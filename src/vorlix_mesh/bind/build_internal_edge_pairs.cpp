// build_internal_edge_pairs: every edge shared by exactly two faces, with
// those faces.
#include "volume_mesh/build_internal_edge_pairs.h"

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// %.1s prints the first character of "s" or nothing, so 0 gives "need more than 0 values to
// unpack" and 1 gives "need more than 1 value to unpack".
[[noreturn]] void need_more_values(Py_ssize_t got) {
  PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
  throw py::error_already_set();
}

[[noreturn]] void too_many_values() {
  PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
  throw py::error_already_set();
}

// (a, b) = item
void unpack_pair(PyObject* item, py::object& a, py::object& b) {
  // Exact tuples and lists use their stored size, so a three-item list fails with too_many_values
  // without reading any item.
  if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(item);
    if (n > 2) too_many_values();
    if (n < 2) need_more_values(n);
    a = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(item, 0));
    b = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(item, 1));
    return;
  }
  // Any other iterable is pulled item by item, as host unpacking does; running out after k items
  // reports k.
  PyObject* it = PyObject_GetIter(item);
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  py::object* slots[2] = {&a, &b};
  for (Py_ssize_t k = 0; k < 2; ++k) {
    PyObject* v = PyIter_Next(it);
    if (v == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      need_more_values(k);
    }
    *slots[k] = py::reinterpret_steal<py::object>(v);
  }
  // Only one extra item is drawn, so an iterator that never ends still raises too_many_values.
  PyObject* extra = PyIter_Next(it);
  if (extra != nullptr) {
    Py_DECREF(extra);
    too_many_values();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

// int(value) kept as a 64-bit value; `overflow` notes a value beyond that
// range (raised when the rows become an array, as the host's array
// conversion does at the end).
std::int64_t row_value(PyObject* v, bool& overflow) {
  // int() semantics: floats truncate and numeric strings parse.
  PyObject* num = PyNumber_Long(v);
  if (num == nullptr) throw py::error_already_set();
  int of = 0;
  long long x = PyLong_AsLongLongAndOverflow(num, &of);
  Py_DECREF(num);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  // On overflow x is -1; it is stored but never used, because the flag raises before any table is
  // built.
  if (of) overflow = true;
  return x;
}

py::object impl(const Args& a) {
  std::vector<std::int64_t> rows;
  bool overflow = false;
  PyObject* it = PyObject_GetIter(a.ptr(0));
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  // eid is the edge's position in unique_edges and is the key used to look up its entry in
  // edge_to_faces.
  Py_ssize_t eid = 0;
  while (PyObject* item = PyIter_Next(it)) {
    py::object edge = py::reinterpret_steal<py::object>(item);
    py::object ea, eb;
    unpack_pair(item, ea, eb);
    py::int_ key(eid);
    // The lookup runs before the two-face test, so a missing or unsized entry raises even for an
    // edge that would get no row.
    PyObject* adj = PyObject_GetItem(a.ptr(1), key.ptr());
    if (adj == nullptr) throw py::error_already_set();
    py::object adj_faces = py::reinterpret_steal<py::object>(adj);
    Py_ssize_t n = PyObject_Size(adj);
    if (n < 0) throw py::error_already_set();
    // eid advances before the `continue` below, so skipped edges still consume their id.
    ++eid;
    if (n != 2) continue;
    // Reading both faces by position happens before any conversion, so an indexing error comes
    // before a conversion error for this row.
    py::object f0 = surface::item_at(adj, 0);
    py::object f1 = surface::item_at(adj, 1);
    rows.push_back(row_value(ea.ptr(), overflow));
    rows.push_back(row_value(eb.ptr(), overflow));
    rows.push_back(row_value(f0.ptr(), overflow));
    rows.push_back(row_value(f1.ptr(), overflow));
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  if (overflow) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    throw py::error_already_set();
  }
  std::int64_t* out = nullptr;
  // The flat vector holds four values per row; 12 values give a (3, 4) table, and no rows give (0,
  // 4).
  py::object table = new_int64({static_cast<std::int64_t>(rows.size() / 4), 4}, &out);
  std::copy(rows.begin(), rows.end(), out);
  return table;
}

}  // namespace

extern const FuncDef def_build_internal_edge_pairs{
    .name = "build_internal_edge_pairs",
    .params = {{"unique_edges", Kind::Any, "Sequence[Tuple[int, int]]"}, {"edge_to_faces", Kind::Any, "Sequence[Sequence[int]]"}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Pack the internal surface-edge adjacency into one integer table.",
                         {{"`unique_edges`", "the edge keys (a, b) by edge id, each unpacking into two values."},
                          {"`edge_to_faces`", "per edge id, the ids of the faces that use the edge."},
                         },
                         {"a new (R, 4) int64 array with one row [a, b, f0, f1] per edge used by exactly two faces, "
                          "in edge-id order, f0 and f1 in the order of the edge's face list; shape (0, 4) when there "
                          "is no such edge. Boundary and non-manifold edges get no row."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_internal_edge_pairs);

std::vector<std::int64_t> call_build_internal_edge_pairs(const volume_mesh::Connectivity& conn) {
  return call_by_name(
      def_build_internal_edge_pairs,
      [&] { return volume_mesh::build_internal_edge_pairs(conn.unique_edges, conn.edge_to_faces); },
      [&](py::handle f) {
        py::object r = f(surface::edges_to_host(conn.unique_edges), rows_to_host(conn.edge_to_faces));
        PyObject* arr = PyArray_FromAny(r.ptr(), PyArray_DescrFromType(NPY_INT64), 0, 0,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
        if (arr == nullptr) throw py::error_already_set();
        py::object holder = py::reinterpret_steal<py::object>(arr);
        auto* pa = reinterpret_cast<PyArrayObject*>(arr);
        // Any array-like the host returns is accepted if it converts to a 2-D int64 array with
        // four columns.
        if (PyArray_NDIM(pa) != 2 || PyArray_DIM(pa, 1) != 4)
          vx::value_error("internal edge pairs must have shape (R, 4)");
        const auto* v = static_cast<const std::int64_t*>(PyArray_DATA(pa));
        std::vector<std::int64_t> out(v, v + PyArray_SIZE(pa));
        const auto n_nodes = static_cast<std::int64_t>(conn.node_to_faces.rows());
        const auto n_faces = static_cast<std::int64_t>(conn.face_to_edges.rows());
        for (std::size_t i = 0; i < out.size(); ++i) {
          // Columns 0 and 1 are node ids bounded by the node_to_faces row count, columns 2 and 3
          // face ids bounded by the face_to_edges row count; i = 6 is row 1, column 2, a face.
          const std::int64_t limit = (i % 4) < 2 ? n_nodes : n_faces;
          if (out[i] < 0 || out[i] >= limit)
            vx::index_error(std::string("internal edge pair ") + ((i % 4) < 2 ? "node" : "face") + " id " +
                            std::to_string(out[i]) + " out of range for " + std::to_string(limit) +
                            ((i % 4) < 2 ? " nodes" : " faces"));
        }
        return out;
      });
}

}  // namespace vx::py
