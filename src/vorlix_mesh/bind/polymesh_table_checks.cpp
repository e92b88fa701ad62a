/*
 * Checks the polyMesh tables against one another before they are written. Owner must have one
 * entry per face and neighbour no more than that. Each face's point ids must fall within the
 * points, each owner and neighbour entry within 0..n_faces-1, and each patch needs an
 * OpenFOAM-word name and a run of face ids that fits. Exact lists and plain int64 arrays are read
 * directly, other inputs through iteration and int() or index(); the first failure raises
 * ValueError or IndexError.
 */
#include "polymesh_table_checks.h"

#include <string>

#include "common/errors.h"
#include "formats/is_foam_word.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "smallest_id.h"

namespace vx::py {
namespace {

Py_ssize_t length_of(py::handle obj) {
  // An object without a length raises the host's TypeError here.
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

std::string repr_of(py::handle obj) {
  // The repr used in messages, e.g. the key 'wall' shows with its quotes.
  py::object r = steal(PyObject_Repr(obj.ptr()));
  const char* text = PyUnicode_AsUTF8(r.ptr());
  if (text == nullptr) throw py::error_already_set();
  return text;
}

// Calls f(position, item) for every item: lists by index (each item held
// while in use), anything else through iteration.
template <class F>
void for_each_item(py::handle seq, F&& f) {
  if (PyList_CheckExact(seq.ptr())) {
    // The list's size is read again on each pass, so code run inside f that shortens the list
    // cannot lead to a read past its end.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i)
      f(i, py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq.ptr(), i)));
    return;
  }
  py::object it = steal(PyObject_GetIter(seq.ptr()));
  Py_ssize_t i = 0;
  while (PyObject* item = PyIter_Next(it.ptr())) f(i++, py::reinterpret_steal<py::object>(item));
  if (PyErr_Occurred()) throw py::error_already_set();
}

// An integer value within [0, bound), as text for the message otherwise.
bool in_range(PyObject* v, long long bound) {
  int overflow = 0;
  // Integers beyond long long set `overflow` and count as out of range instead of raising.
  long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return !overflow && x >= 0 && x < bound;
}

// A list of plain ints that fit 64 bits, all within [0, bound): read in
// place (no host code can run while they are read). False when any entry
// needs the general road.
bool plain_ids_in_range(PyObject* list, long long bound) {
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k) {
    PyObject* id = PyList_GET_ITEM(list, k);
    // Example: [0, 5, 2] with bound 6 passes; True (not an exact int) or 2**70 sends the list to
    // the general road.
    if (!PyLong_CheckExact(id)) return false;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(id, &overflow);
    if (overflow || x < 0 || x >= bound) return false;
  }
  return true;
}

void check_faces(py::handle faces, long long n_points) {
  for_each_item(faces, [&](Py_ssize_t f, const py::object& id_list) {
    if (PyList_CheckExact(id_list.ptr()) && plain_ids_in_range(id_list.ptr(), n_points)) return;
    for_each_item(id_list, [&](Py_ssize_t, const py::object& id) {
      // Entries that are neither exact ints nor have __index__ are not range-checked here.
      if (!PyLong_CheckExact(id.ptr()) && !PyIndex_Check(id.ptr())) return;
      // PyNumber_Index turns an integer-like value, such as a NumPy integer, into an int for the
      // range check and the message.
      py::object value = PyLong_CheckExact(id.ptr()) ? id : steal(PyNumber_Index(id.ptr()));
      if (in_range(value.ptr(), n_points)) return;
      vx::index_error("faces[" + std::to_string(f) + "] holds point id " + repr_of(value) + ", not one of the " +
                      std::to_string(n_points) + " points");
    });
  });
}

// int() of every entry within 0 .. n_faces - 1.
void check_cells(const char* table, py::handle labels, long long n_faces) {
  auto bad = [&](Py_ssize_t i, const std::string& text) {
    // Example message: "owner[3] = 9 is not a cell id of a mesh of 8 faces".
    vx::index_error(std::string(table) + "[" + std::to_string(i) + "] = " + text + " is not a cell id of a mesh of " +
                    std::to_string(n_faces) + " faces");
  };
  if (PyArray_CheckExact(labels.ptr())) {
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(labels.ptr());
    const int tn = PyArray_TYPE(a);
    // Only exact 1-D, native-order, 8-byte integer arrays are read directly; the stride is
    // honoured, so a sliced view reads correctly.
    if (PyArray_NDIM(a) == 1 && PyArray_ISNBO(PyArray_DESCR(a)->byteorder) && PyArray_ITEMSIZE(a) == 8 &&
        (tn == NPY_LONG || tn == NPY_LONGLONG)) {
      const char* base = static_cast<const char*>(PyArray_DATA(a));
      const npy_intp rows = PyArray_DIM(a, 0), stride = PyArray_STRIDE(a, 0);
      for (npy_intp i = 0; i < rows; ++i) {
        const auto v = *reinterpret_cast<const std::int64_t*>(base + i * stride);
        if (v < 0 || v >= n_faces) bad(static_cast<Py_ssize_t>(i), std::to_string(v));
      }
      return;
    }
  }
  for_each_item(labels, [&](Py_ssize_t i, const py::object& item) {
    // PyNumber_Long is int(), so 2.7 is checked as 2 and the string "3" as 3.
    py::object v = PyLong_CheckExact(item.ptr()) ? item : steal(PyNumber_Long(item.ptr()));
    if (!in_range(v.ptr(), n_faces)) bad(i, repr_of(v));
  });
}

void check_patches(py::handle patches, long long n_faces) {
  // PyDict_Items requires a dict and takes a snapshot of its pairs, which the loop then reads.
  py::object items = steal(PyDict_Items(patches.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    // The name check uses str(key), while the messages use repr(key).
    py::object name = steal(PyObject_Str(key));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    const std::string label = "patches[" + repr_of(key) + "]";
    if (!formats::is_foam_word({utf8, static_cast<std::size_t>(size)}))
      vx::value_error("patch name " + repr_of(name) + " is not an OpenFOAM word");
    const Py_ssize_t count = length_of(value);
    // An empty patch is refused before its smallest id is sought.
    if (count == 0) vx::value_error(label + " holds no face ids");
    py::object start = smallest_id(value);
    if (!PyIndex_Check(start.ptr())) continue;  // written as its text, like a face id
    py::object first = steal(PyNumber_Index(start.ptr()));
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(first.ptr(), &overflow);
    if (s == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The patch needs s + count <= n_faces, written as count > n_faces - s so the sum cannot
    // overflow. Example: with 10 faces, s = 8 and count = 3 raises (3 > 2), while s = 7 and count
    // = 3 fits.
    if (overflow || s < 0 || s > n_faces || count > n_faces - s) {
      vx::index_error(label + " covers " + std::to_string(count) + " faces from " + repr_of(first) +
                      ", outside the " + std::to_string(n_faces) + " faces");
    }
  }
}

}  // namespace

void check_polymesh_tables(py::handle points, py::handle faces, py::handle owner, py::handle neighbour,
                           py::handle patches) {
  const long long n_points = length_of(points);
  const long long n_faces = length_of(faces);
  const long long n_owner = length_of(owner);
  const long long n_neighbour = length_of(neighbour);
  // There is exactly one owner per face; neighbour may be shorter, but never longer.
  if (n_owner != n_faces)
    vx::value_error("owner has " + std::to_string(n_owner) + " entries for " + std::to_string(n_faces) + " faces");
  if (n_neighbour > n_faces) {
    vx::value_error("neighbour has " + std::to_string(n_neighbour) + " entries, more than the " +
                    std::to_string(n_faces) + " faces");
  }
  // The table contents are checked only after the sizes agree, in the order faces, owner,
  // neighbour, patches.
  check_faces(faces, n_points);
  check_cells("owner", owner, n_faces);
  check_cells("neighbour", neighbour, n_faces);
  check_patches(patches, n_faces);
}

}  // namespace vx::py
