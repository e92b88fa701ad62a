#include "shell_mesh_convert.h"

#include <string>

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"

namespace vx::py {
namespace {

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Host entries a list loop handles between two looks for Ctrl-C: each takes
// up to a microsecond.
constexpr Py_ssize_t kHostStopBlock = Py_ssize_t{1} << 16;

std::string entry_name(std::string_view table, Py_ssize_t row, long col) {
  std::string s(table);
  s += "[" + std::to_string(row) + "]";
  if (col >= 0) s += "[" + std::to_string(col) + "]";
  return s;
}

// The list's item i, held while host code (format(), __index__) runs.
py::object list_item(py::handle list, Py_ssize_t i) {
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}

// Item k of an indexable entry, as entry[k] reads it.
py::object item_of(py::handle entry, Py_ssize_t k) {
  if (PyList_CheckExact(entry.ptr()) && k < PyList_GET_SIZE(entry.ptr())) return list_item(entry, k);
  py::object index = steal(PyLong_FromSsize_t(k));
  return steal(PyObject_GetItem(entry.ptr(), index.ptr()));
}

double coord_value(py::handle item, const char* coord_format) {
  if (PyFloat_Check(item.ptr())) return PyFloat_AS_DOUBLE(item.ptr());
  if (PyLong_CheckExact(item.ptr())) {
    double v = PyLong_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  steal(PyObject_Format(item.ptr(), py::str(coord_format).ptr()));  // the host's own refusal
  py::object f = steal(PyNumber_Float(item.ptr()));
  return PyFloat_AS_DOUBLE(f.ptr());
}

// A 1-D float64 array of three values or more, read straight.
bool array_row(PyObject* entry, double out[3]) {
  if (!PyArray_CheckExact(entry)) return false;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(entry);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_DOUBLE || PyArray_DIM(a, 0) < 3 ||
      !PyArray_ISNBO(PyArray_DESCR(a)->byteorder))
    return false;
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  const npy_intp s = PyArray_STRIDE(a, 0);
  for (int k = 0; k < 3; ++k) out[k] = *reinterpret_cast<const double*>(base + k * s);
  return true;
}

void require_list(py::handle obj) {
  if (obj.is_none()) type_error("'NoneType' object is not iterable");
}

// One node id: an integer naming a node.
std::int64_t node_id(py::handle item, std::string_view table, Py_ssize_t row, long col, std::size_t n_nodes) {
  PyObject* index = PyNumber_Index(item.ptr());
  if (index == nullptr) {
    clear_expected({PyExc_TypeError});
    type_error(entry_name(table, row, col) + " must be an integer node id, not " + type_name(item.ptr()));
  }
  py::object v = steal(index);
  int overflow = 0;
  long long id = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow) id = overflow < 0 ? 0 : -1;  // beyond 64 bits names no node either
  if (overflow || id < 1 || static_cast<unsigned long long>(id) > n_nodes) {
    py::object text = steal(PyObject_Str(v.ptr()));
    index_error(formats::no_node_message(table, static_cast<std::size_t>(row), col, text.cast<std::string>(), n_nodes));
  }
  return id;
}

py::list quads_to_host(const std::vector<std::int64_t>& q, bool array_scalars) {
  PyArray_Descr* int64 = PyArray_DescrFromType(NPY_INT64);
  py::object descr = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(int64));
  py::list out(q.size() / 4);
  for (std::size_t i = 0; i < q.size(); i += 4) {
    if (i / 4 % kHostStopBlock == 0) check_interrupt();
    py::list row(4);
    for (int c = 0; c < 4; ++c) {
      PyObject* v = array_scalars ? PyArray_Scalar(const_cast<std::int64_t*>(&q[i + c]), int64, nullptr)
                                  : PyLong_FromLongLong(q[i + c]);
      if (v == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(row.ptr(), c, v);
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i / 4), row.release().ptr());
  }
  return out;
}

}  // namespace

std::vector<double> nodes_from_host(py::handle node_xyz, const char* coord_format) {
  require_list(node_xyz);
  std::vector<double> xyz;
  xyz.reserve(3 * static_cast<std::size_t>(PyList_GET_SIZE(node_xyz.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node_xyz.ptr()); ++i) {
    if (i % kHostStopBlock == 0) check_interrupt();
    py::object entry = list_item(node_xyz, i);
    double v[3];
    if (!array_row(entry.ptr(), v))
      for (int k = 0; k < 3; ++k) v[k] = coord_value(item_of(entry, k), coord_format);
    xyz.insert(xyz.end(), v, v + 3);
  }
  return xyz;
}

std::vector<std::int64_t> quads_from_host(py::handle quads, std::string_view table, std::size_t n_nodes) {
  require_list(quads);
  std::vector<std::int64_t> out;
  out.reserve(4 * static_cast<std::size_t>(PyList_GET_SIZE(quads.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(quads.ptr()); ++i) {
    if (i % kHostStopBlock == 0) check_interrupt();
    py::object entry = list_item(quads, i);
    Py_ssize_t n = PyObject_Length(entry.ptr());
    if (n < 0) throw py::error_already_set();
    if (n != 4)
      value_error(entry_name(table, i, -1) + " holds " + std::to_string(n) +
                  " node ids; a quadrilateral needs exactly 4");
    for (int k = 0; k < 4; ++k) out.push_back(node_id(item_of(entry, k), table, i, k, n_nodes));
  }
  return out;
}

std::vector<std::int64_t> ids_from_host(py::handle ids, std::string_view table, std::size_t n_nodes) {
  require_list(ids);
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(ids.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
    if (i % kHostStopBlock == 0) check_interrupt();
    out.push_back(node_id(list_item(ids, i), table, i, -1, n_nodes));
  }
  return out;
}

ShellMeshLists shell_mesh_to_host(const ShellMeshData& m) {
  ShellMeshLists h;
  const std::size_t n = m.xyz.size() / 3;
  h.node_xyz = py::list(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k % kHostStopBlock == 0) check_interrupt();
    PyList_SET_ITEM(h.node_xyz.ptr(), static_cast<Py_ssize_t>(k),
                    float64_to_host(std::span<const double>(&m.xyz[3 * k], 3)).release().ptr());
  }
  h.rib = quads_to_host(m.quads[0], false);
  h.spar = quads_to_host(m.quads[1], false);
  h.top = quads_to_host(m.quads[2], true);
  h.bottom = quads_to_host(m.quads[3], true);
  h.root = py::list(m.root_node_ids.size());
  for (std::size_t k = 0; k < m.root_node_ids.size(); ++k) {
    if (k % kHostStopBlock == 0) check_interrupt();
    PyList_SET_ITEM(h.root.ptr(), static_cast<Py_ssize_t>(k),
                    steal(PyLong_FromLongLong(m.root_node_ids[k])).release().ptr());
  }
  return h;
}

}  // namespace vx::py
