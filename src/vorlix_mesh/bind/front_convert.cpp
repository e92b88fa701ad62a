#include "front_convert.h"

#include <cstring>
#include <string>

#include "../../common/errors.h"

namespace vx::py::front {
namespace {

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

[[noreturn]] void throw_host() { throw py::error_already_set(); }

bool is_int64_array(PyObject* obj) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* a = as_array(obj);
  const int tn = PyArray_TYPE(a);
  return (tn == NPY_INT64 || ((tn == NPY_LONG || tn == NPY_LONGLONG) && PyArray_ITEMSIZE(a) == 8)) &&
         PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
}

// Appends the entries of a 1-D int64 array (any strides).
void append_int64_array(PyObject* obj, std::vector<std::int64_t>& out) {
  PyArrayObject* a = as_array(obj);
  const npy_intp m = PyArray_DIM(a, 0);
  const npy_intp stride = PyArray_STRIDE(a, 0);
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  for (npy_intp k = 0; k < m; ++k) {
    std::int64_t v;
    std::memcpy(&v, base + k * stride, sizeof v);
    out.push_back(v);
  }
}

// Appends int(x) for every item of an iterable.
void append_ints_of_iterable(PyObject* obj, std::vector<std::int64_t>& out) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    const Py_ssize_t m = PySequence_Fast_GET_SIZE(obj);
    for (Py_ssize_t k = 0; k < m; ++k) out.push_back(host_int(PySequence_Fast_GET_ITEM(obj, k)));
    return;
  }
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) throw_host();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* item = PyIter_Next(it)) {
    py::object holder = py::reinterpret_steal<py::object>(item);
    out.push_back(host_int(item));
  }
  if (PyErr_Occurred()) throw_host();
}

}  // namespace

void check_typed(PyObject* obj, const char* name, DType dtype, int ndim) {
  if (obj == nullptr || !PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected numpy.ndarray, got %.200s)", name,
                 obj ? Py_TYPE(obj)->tp_name : "NoneType");
    throw_host();
  }
  check_array_type(obj, dtype, ndim);
}

void check_layout(PyObject* obj) { check_array_layout(obj); }

void check_columns(PyObject* obj, const char* name, std::int64_t cols) {
  const npy_intp got = PyArray_DIM(as_array(obj), 1);
  if (got != cols) {
    vx::value_error(std::string(name) + " must have " + std::to_string(cols) + " columns (got " +
                    std::to_string(got) + ")");
  }
}

vm::Vec3View vec3_view(PyObject* arr) {
  PyArrayObject* a = as_array(arr);
  return {static_cast<const double*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0))};
}

std::span<const double> f64_span(PyObject* arr) {
  PyArrayObject* a = as_array(arr);
  return {static_cast<const double*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}

std::span<const std::int64_t> i64_span(PyObject* arr) {
  PyArrayObject* a = as_array(arr);
  return {static_cast<const std::int64_t*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_SIZE(a))};
}

vm::PackedView packed_view(PyObject* offsets, PyObject* indices) {
  auto off = i64_span(offsets);
  auto idx = i64_span(indices);
  return {off.data(), off.size(), idx.data(), idx.size()};
}

py::object float64_array_of(py::handle obj, const char* name, int ndim) {
  if (!PyArray_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be a numpy.ndarray, not %.200s", name, Py_TYPE(obj.ptr())->tp_name);
    throw_host();
  }
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (arr == nullptr) throw_host();
  py::object holder = py::reinterpret_steal<py::object>(arr);
  PyArrayObject* a = as_array(arr);
  if (ndim == 2 && (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 3))
    vx::value_error(std::string(name) + " must have shape (N, 3)");
  if (ndim == 1 && PyArray_NDIM(a) != 1) vx::value_error(std::string(name) + " must be one-dimensional");
  return holder;
}

std::int64_t host_int(PyObject* obj) {
  PyObject* num;
  if (PyLong_CheckExact(obj)) {
    num = Py_NewRef(obj);
  } else {
    num = PyNumber_Long(obj);
    if (num == nullptr) throw_host();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    throw_host();
  }
  if (v == -1 && PyErr_Occurred()) throw_host();
  return v;
}

Packed faces_from_host(py::handle faces) {
  const Py_ssize_t n_faces = PyObject_Length(faces.ptr());
  if (n_faces < 0) throw_host();
  Packed p;
  p.offsets.reserve(static_cast<std::size_t>(n_faces) + 1);
  auto add_face = [&](PyObject* face) {
    if (static_cast<Py_ssize_t>(p.rows()) >= n_faces)
      vx::index_error("faces yielded more faces than its length (" + std::to_string(n_faces) + ")");
    if (PyList_CheckExact(face) || PyTuple_CheckExact(face)) {
      append_ints_of_iterable(face, p.indices);
    } else {
      const Py_ssize_t m = PyObject_Length(face);
      if (m < 0) throw_host();
      for (Py_ssize_t j = 0; j < m; ++j) {
        py::object key = py::int_(j);
        PyObject* item = PyObject_GetItem(face, key.ptr());
        if (item == nullptr) throw_host();
        py::object holder = py::reinterpret_steal<py::object>(item);
        p.indices.push_back(host_int(item));
      }
    }
    p.end_row();
  };
  if (PyList_CheckExact(faces.ptr()) || PyTuple_CheckExact(faces.ptr())) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(faces.ptr()); ++i)
      add_face(PySequence_Fast_GET_ITEM(faces.ptr(), i));
  } else {
    PyObject* it = PyObject_GetIter(faces.ptr());
    if (it == nullptr) throw_host();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* face = PyIter_Next(it)) {
      py::object holder = py::reinterpret_steal<py::object>(face);
      add_face(face);
    }
    if (PyErr_Occurred()) throw_host();
  }
  // Fewer faces than announced: the rest are empty.
  while (static_cast<Py_ssize_t>(p.rows()) < n_faces) p.end_row();
  return p;
}

Packed index_rows_from_host(py::handle rows, std::int64_t n_rows) {
  Packed p;
  if (n_rows > 0) p.offsets.reserve(static_cast<std::size_t>(n_rows) + 1);
  const bool is_list = PyList_CheckExact(rows.ptr());
  for (std::int64_t i = 0; i < n_rows; ++i) {
    py::object row;
    if (is_list) {
      if (i >= PyList_GET_SIZE(rows.ptr())) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw_host();
      }
      row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
    } else {
      py::object key = py::int_(i);
      PyObject* r = PyObject_GetItem(rows.ptr(), key.ptr());
      if (r == nullptr) throw_host();
      row = py::reinterpret_steal<py::object>(r);
    }
    const int truth = PyObject_IsTrue(row.ptr());
    if (truth < 0) throw_host();
    if (truth) append_ints_of_iterable(row.ptr(), p.indices);
    p.end_row();
  }
  return p;
}

void wrap_array_indices(Packed& p, std::int64_t n_items) {
  for (std::int64_t& id : p.indices) {
    std::int64_t v = id;
    if (v < 0) v += n_items;
    if (v < 0 || v >= n_items) {
      PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %lld",
                   static_cast<long long>(id), static_cast<long long>(n_items));
      throw_host();
    }
    id = v;
  }
}

Packed neighbor_rows_from_host(py::handle rows) {
  PyObject* seq = PySequence_Fast(rows.ptr(), "one_ring_neighbors must be a sequence of neighbour arrays");
  if (seq == nullptr) throw_host();
  py::object holder = py::reinterpret_steal<py::object>(seq);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  Packed p;
  p.offsets.reserve(static_cast<std::size_t>(n) + 1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(seq, i);
    if (is_int64_array(row) && PyArray_NDIM(as_array(row)) == 1) {
      append_int64_array(row, p.indices);  // what tolist() and int() would give
    } else {
      PyObject* lst = PyObject_CallMethod(row, "tolist", nullptr);
      if (lst == nullptr) throw_host();
      py::object lst_holder = py::reinterpret_steal<py::object>(lst);
      append_ints_of_iterable(lst, p.indices);
    }
    p.end_row();
  }
  return p;
}

std::string axis_text(PyObject* axis) {
  Py_ssize_t size = 0;
  const char* s = PyUnicode_AsUTF8AndSize(axis, &size);
  if (s == nullptr) {
    // Text that cannot be encoded (lone surrogates) is no valid axis either.
    PyErr_Clear();
    PyObject* r = PyObject_Str(axis);
    if (r == nullptr) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(r);
    PyObject* enc = PyUnicode_AsEncodedString(r, "utf-8", "backslashreplace");
    if (enc == nullptr) throw py::error_already_set();
    py::object eh = py::reinterpret_steal<py::object>(enc);
    return std::string(PyBytes_AS_STRING(enc), static_cast<std::size_t>(PyBytes_GET_SIZE(enc)));
  }
  return std::string(s, static_cast<std::size_t>(size));
}

void check_exact_str(const FuncDef& def, std::size_t param, PyObject* obj) {
  if (!PyUnicode_CheckExact(obj)) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected str, got %.200s)",
                 def.params[param].name, Py_TYPE(obj)->tp_name);
    throw py::error_already_set();
  }
}

std::vector<double> f64_vector_from_host(py::handle obj, const char* what) {
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (arr == nullptr) throw_host();
  py::object holder = py::reinterpret_steal<py::object>(arr);
  if (PyArray_NDIM(as_array(arr)) != 1) vx::value_error(std::string(what) + " must be one-dimensional");
  auto s = f64_span(arr);
  return {s.begin(), s.end()};
}

Packed int64_array_rows_from_host(py::handle rows, const char* what) {
  Packed p;
  PyObject* it = PyObject_GetIter(rows.ptr());
  if (it == nullptr) throw_host();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* row = PyIter_Next(it)) {
    py::object row_holder = py::reinterpret_steal<py::object>(row);
    PyObject* arr = PyArray_FromAny(row, PyArray_DescrFromType(NPY_INT64), 0, 0,
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
    if (arr == nullptr) throw_host();
    py::object holder = py::reinterpret_steal<py::object>(arr);
    if (PyArray_NDIM(as_array(arr)) != 1) vx::value_error(std::string(what) + " rows must be one-dimensional");
    auto s = i64_span(arr);
    p.indices.insert(p.indices.end(), s.begin(), s.end());
    p.end_row();
  }
  if (PyErr_Occurred()) throw_host();
  return p;
}

py::object int64_rows_to_host(const Packed& p) {
  const std::size_t n = p.rows();
  PyObject* lst = PyList_New(static_cast<Py_ssize_t>(n));
  if (lst == nullptr) throw_host();
  py::object holder = py::reinterpret_steal<py::object>(lst);
  for (std::size_t i = 0; i < n; ++i) {
    py::object row = int64_to_host(p.row(i));
    PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return holder;
}

py::tuple packed_arrays_to_host(vm::PackedView p) {
  py::object off = int64_to_host({p.offsets, p.n_offsets});
  py::object idx = int64_to_host({p.indices, p.n_indices});
  return py::make_tuple(off, idx);
}

py::object vec3_view_to_host(vm::Vec3View v) { return vec3_to_host(v.xyz, v.rows); }

py::object edge_pairs_to_host(vm::EdgePairsView pairs) {
  std::int64_t* out = nullptr;
  py::object arr = new_int64({static_cast<std::int64_t>(pairs.rows), 4}, &out);
  if (pairs.rows) std::memcpy(out, pairs.data, pairs.rows * 4 * sizeof(std::int64_t));
  return arr;
}

}  // namespace vx::py::front
