/*
 * This code moves data between host objects and native buffers. It checks typed NumPy parameters,
 * makes C-contiguous float64 copies, and builds new zero-filled NumPy arrays and lists of ints. It
 * converts ints and paths, and it decides which pending host errors may be cleared, chained or
 * dropped. Failures raise `py::error_already_set` when a host error is pending, or go through the
 * `vx::` error helpers. Each new reference is held by a `py::object` straight away, so an
 * exception thrown part-way releases it.
 */
#include "convert.h"

#include <cstring>

#include "common/errors.h"

namespace vx::py {
namespace {

// The NumPy type number checked for each `DType`. The final return only covers a value outside the
// enum.
int type_num(DType d) {
  switch (d) {
    case DType::Float64:
      return NPY_FLOAT64;
    case DType::Int64:
      return NPY_INT64;
    case DType::Bool:
      return NPY_BOOL;
  }
  return NPY_FLOAT64;
}

// Element names as the mismatch message spells them: `Int64` appears as 'long'.
const char* buffer_type_name(DType d) {
  switch (d) {
    case DType::Float64:
      return "double";
    case DType::Int64:
      return "long";
    case DType::Bool:
      return "npy_bool";
  }
  return "double";
}

// The C type name of an array's elements, as buffer mismatch messages show it.
std::string element_name(PyArrayObject* a) {
  // Element types not listed here fall back to the name of the array's scalar type.
  switch (PyArray_TYPE(a)) {
    case NPY_BOOL:
      return "bool";
    case NPY_BYTE:
      return "signed char";
    case NPY_UBYTE:
      return "unsigned char";
    case NPY_SHORT:
      return "short";
    case NPY_USHORT:
      return "unsigned short";
    case NPY_INT:
      return "int";
    case NPY_UINT:
      return "unsigned int";
    case NPY_LONG:
      return "long";
    case NPY_ULONG:
      return "unsigned long";
    case NPY_LONGLONG:
      return "long long";
    case NPY_ULONGLONG:
      return "unsigned long long";
    case NPY_FLOAT:
      return "float";
    case NPY_DOUBLE:
      return "double";
    case NPY_LONGDOUBLE:
      return "long double";
    case NPY_CFLOAT:
      return "complex float";
    case NPY_CDOUBLE:
      return "complex double";
    case NPY_OBJECT:
      return "Python object";
    default:
      return PyArray_DESCR(a)->typeobj->tp_name;
  }
}

}  // namespace

void check_array_type(PyObject* obj, DType dtype, int ndim) {
  // None and non-arrays get a TypeError with no argument name, and a null pointer is reported as
  // "NULL".
  if (obj == nullptr || obj == Py_None || !PyArray_Check(obj)) {
    set_incorrect_type(nullptr, "numpy.ndarray", obj ? Py_TYPE(obj)->tp_name : "NULL");
    throw py::error_already_set();
  }
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  int tn = PyArray_TYPE(a);
  // For Int64, an 8-byte array tagged NPY_LONG or NPY_LONGLONG is also accepted, whichever of the
  // two NPY_INT64 equals on this platform.
  bool same = tn == type_num(dtype) ||
              (dtype == DType::Int64 && PyArray_ITEMSIZE(a) == 8 && (tn == NPY_LONG || tn == NPY_LONGLONG));
  // Byte order is tested only after the dtype matches. A byte-swapped float64 array therefore gets
  // the endian message rather than a dtype mismatch.
  if (same && !PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) {
    vx::value_error("Big-endian buffer not supported on little-endian compiler");
  }
  if (!same) {
    vx::value_error(std::string("Buffer dtype mismatch, expected '") + buffer_type_name(dtype) + "' but got '" +
                    element_name(a) + "'");
  }
  // The dimension count is checked last: a float32 1-D array passed where a 2-D float64 array is
  // expected reports the dtype, not the dimensions.
  if (PyArray_NDIM(a) != ndim) {
    vx::value_error("Buffer has wrong number of dimensions (expected " + std::to_string(ndim) + ", got " +
                    std::to_string(PyArray_NDIM(a)) + ")");
  }
}

// The cast is unchecked, so `obj` must already have passed `check_array_type`.
void check_array_layout(PyObject* obj) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  if (!PyArray_IS_C_CONTIGUOUS(a)) vx::value_error("ndarray is not C-contiguous");
  if (!PyArray_ISWRITEABLE(a)) vx::value_error("buffer source array is read-only");
}

py::object float64_array_from_host(py::handle obj) {
  // The flags make NumPy copy only when the input is not already aligned and C-contiguous float64.
  // `PyArray_FromAny` steals the descriptor reference made by `PyArray_DescrFromType`.
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(arr);
}

Float64Vector float64_vector_from_host(py::handle obj, const char* what) {
  // `values` points into `array`'s buffer, and keeping the array in the struct keeps that buffer
  // alive for as long as the span is used.
  Float64Vector v{float64_array_from_host(obj), {}};
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(v.array.ptr());
  if (PyArray_NDIM(a) != 1) vx::value_error(std::string(what) + " must be a one-dimensional array");
  v.values = {static_cast<const double*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0))};
  return v;
}

Vec3Array vec3_from_host(py::handle obj, const char* what) {
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(arr);
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(arr);
  // A (5, 3) input gives 5 rows, and (0, 3) gives an empty result. Shapes (3,) and (5, 2) raise
  // ValueError.
  if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 1) != 3) {
    vx::value_error(std::string(what) + " must have shape (N, 3)");
  }
  Vec3Array out(static_cast<std::size_t>(PyArray_DIM(a, 0)));
  // The data is copied out, so the result does not depend on the temporary array `holder`
  // releases. An empty array skips `memcpy`.
  if (!out.xyz.empty()) std::memcpy(out.xyz.data(), PyArray_DATA(a), out.xyz.size() * sizeof(double));
  return out;
}

py::object new_float64(std::initializer_list<std::int64_t> shape, double** data) {
  npy_intp dims[4];
  int nd = 0;
  for (std::int64_t s : shape) dims[nd++] = static_cast<npy_intp>(s);
  // The array is zero-filled, and `data`, when given, receives its buffer for the caller to fill.
  PyObject* arr = PyArray_ZEROS(nd, dims, NPY_FLOAT64, 0);
  if (arr == nullptr) throw py::error_already_set();
  if (data) *data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  return py::reinterpret_steal<py::object>(arr);
}

py::object new_int64(std::initializer_list<std::int64_t> shape, std::int64_t** data) {
  npy_intp dims[4];
  int nd = 0;
  for (std::int64_t s : shape) dims[nd++] = static_cast<npy_intp>(s);
  PyObject* arr = PyArray_ZEROS(nd, dims, NPY_INT64, 0);
  if (arr == nullptr) throw py::error_already_set();
  if (data) *data = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  return py::reinterpret_steal<py::object>(arr);
}

py::object vec3_to_host(const double* xyz, std::size_t rows) {
  double* out = nullptr;
  py::object arr = new_float64({static_cast<std::int64_t>(rows), 3}, &out);
  // This copies rows × 3 doubles. Zero rows leave the empty array unwritten.
  if (rows) std::memcpy(out, xyz, rows * 3 * sizeof(double));
  return arr;
}

py::object vec3_to_host(const Vec3Array& v) { return vec3_to_host(v.xyz.data(), v.rows()); }

py::object float64_to_host(std::span<const double> v) {
  double* out = nullptr;
  py::object arr = new_float64({static_cast<std::int64_t>(v.size())}, &out);
  if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(double));
  return arr;
}

py::object int64_to_host(std::span<const std::int64_t> v) {
  std::int64_t* out = nullptr;
  py::object arr = new_int64({static_cast<std::int64_t>(v.size())}, &out);
  if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(std::int64_t));
  return arr;
}

py::object int64_to_host(const Labels& v) {
  std::int64_t* out = nullptr;
  py::object arr = new_int64({static_cast<std::int64_t>(v.size())}, &out);
  // The labels may be stored at any width. `visit` hands over the concrete span, and `std::copy`
  // widens each value to int64.
  v.visit([&](auto labels) { std::copy(labels.begin(), labels.end(), out); });
  return arr;
}

std::int64_t index_value(PyObject* obj) {
  // An exact int is converted directly. Anything else, bool and int subclasses included, goes
  // through `operator.index`, so a float raises TypeError.
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
      throw py::error_already_set();
    }
    return v;
  }
  PyObject* idx = PyNumber_Index(obj);
  if (idx == nullptr) throw py::error_already_set();
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  // -1 is a valid id, so only a pending error marks a failed conversion.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

Packed packed_from_host(py::handle rows, std::int64_t n_nodes, const char* what) {
  Packed p;
  PyObject* seq = PySequence_Fast(rows.ptr(), "expected a sequence of sequences");
  if (seq == nullptr) throw py::error_already_set();
  py::object seq_holder = py::reinterpret_steal<py::object>(seq);
  // The + 1 matches the n + 1 offsets that `id_rows_to_host` reads for n rows.
  p.offsets.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)) + 1);
  // Sizes are read again at every step and each item is held while it
  // converts: an id's __index__ may change the very list being read.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    // Each borrowed row is held as an owned reference: converting an id may run host code that
    // shrinks the outer list and would otherwise free the row.
    py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
    PyObject* rseq = PySequence_Fast(row.ptr(), "expected a sequence of integer ids");
    if (rseq == nullptr) throw py::error_already_set();
    py::object row_holder = py::reinterpret_steal<py::object>(rseq);
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(rseq); ++k) {
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(rseq, k));
      std::int64_t v = index_value(item.ptr());
      // A negative `n_nodes` turns off the bound. With `n_nodes` = 4, the ids 4 and -1 both raise
      // IndexError, and -1 is not wrapped to 3.
      if (n_nodes >= 0 && (v < 0 || v >= n_nodes)) {
        vx::index_error(std::string(what) + " id " + std::to_string(v) + " out of range for " +
                        std::to_string(n_nodes) + " points");
      }
      p.indices.push_back(v);
    }
    // A row is closed even when it is empty, so an empty inner sequence still adds a zero-length
    // row.
    p.end_row();
  }
  return p;
}

py::object packed_row_to_host(std::span<const std::int64_t> row) {
  PyObject* lst = PyList_New(static_cast<Py_ssize_t>(row.size()));
  if (lst == nullptr) throw py::error_already_set();
  // The holder owns the list from the start. If an int fails, the partly filled list, whose unset
  // slots are still null, is released. `PyList_SET_ITEM` takes over each int's reference.
  py::object holder = py::reinterpret_steal<py::object>(lst);
  for (std::size_t k = 0; k < row.size(); ++k) {
    PyObject* v = PyLong_FromLongLong(row[k]);
    if (v == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(k), v);
  }
  return holder;
}

py::object fs_bytes(py::handle path) {
  PyObject* text = PyOS_FSPath(path.ptr());
  if (text == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(text);
  PyObject* raw = nullptr;
  // `PyUnicode_FSConverter` produces bytes in the file-system encoding, or the bytes as they are
  // when `__fspath__` returned bytes.
  if (!PyUnicode_FSConverter(text, &raw)) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(raw);
}

std::string utf8_text(py::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  // The UTF-8 buffer belongs to the str, so it is copied before `text` could be released.
  return {utf8, static_cast<std::size_t>(size)};
}

namespace {

// Owns the new reference `o`; a null result raises the pending host error.
py::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

}  // namespace

std::string utf8_keeping_surrogates(py::handle text) {
  py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

py::object str_from_utf8(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  // `surrogatepass` restores lone surrogates kept by `utf8_keeping_surrogates`. Only a decode
  // failure falls back to `replace`: a lone "\xff" becomes U+FFFD, while MemoryError still raises.
  if (PyObject* s = PyUnicode_DecodeUTF8(text.data(), n, "surrogatepass")) return py::reinterpret_steal<py::object>(s);
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
  PyErr_Clear();
  return steal_or_throw(PyUnicode_DecodeUTF8(text.data(), n, "replace"));
}

void raise_with_cause(PyObject* type, std::string_view text, py::error_already_set* cause) {
  py::object message = str_from_utf8(text);
  // The exception is made by calling `type(message)`, so a subclass's own constructor runs.
  py::object error = steal_or_throw(PyObject_CallOneArg(type, message.ptr()));
  if (cause != nullptr) {
    // The cause is made pending and fetched again, normalized, so that `v` is an exception
    // instance carrying its traceback.
    cause->restore();
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    // `v` serves as both context and cause. `PyException_SetContext` steals a reference, hence the
    // `Py_NewRef`; the fetched reference goes to the cause.
    PyException_SetContext(error.ptr(), Py_NewRef(v));
    PyException_SetCause(error.ptr(), v);  // takes the reference
  }
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// An error must be pending. Only the first matching type clears it; any other error is left
// pending and thrown.
void clear_expected(std::initializer_list<PyObject*> expected) {
  for (PyObject* type : expected) {
    if (PyErr_ExceptionMatches(type)) {
      PyErr_Clear();
      return;
    }
  }
  throw py::error_already_set();
}

bool has_attr(py::handle obj, const char* name) {
  // The attribute lookup may run host code such as properties or `__getattr__`. Only
  // AttributeError counts as absence.
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value == nullptr) {
    clear_expected({PyExc_AttributeError});
    return false;
  }
  Py_DECREF(value);
  return true;
}

PyObject* dict_item(PyObject* dict, const char* key) {
  PyObject* text = PyUnicode_FromString(key);
  if (text == nullptr) return nullptr;
  // `PyDict_GetItemWithError` sets no KeyError for a missing key, which is how absence is told
  // apart from failure.
  PyObject* item = PyDict_GetItemWithError(dict, text);
  Py_DECREF(text);
  return item;
}

bool must_reach_caller(PyObject* type) {
  // KeyboardInterrupt and SystemExit are not Exception subclasses, so they give true; ValueError
  // gives false; MemoryError gives true by the second test.
  return !PyErr_GivenExceptionMatches(type, PyExc_Exception) || PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

OutgoingError::~OutgoingError() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(trace_);
}

void OutgoingError::restore() {
  if (type_ == nullptr) return;  // nothing was on its way out
  // An error pending now was raised by the cleanup after the first error was set aside.
  PyObject* later = PyErr_Occurred();
  if (later == nullptr || !must_reach_caller(later)) {
    // The first error wins; the cleanup's ordinary error is dropped.
    PyErr_Restore(type_, value_, trace_);
    // `PyErr_Restore` took the three references, so they are cleared here to keep the destructor
    // from releasing them.
    type_ = value_ = trace_ = nullptr;
    return;
  }
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  // Both errors are normalized to instances, because context links join exception objects, not
  // types.
  PyErr_NormalizeException(&type_, &value_, &trace_);
  if (trace_ != nullptr) PyException_SetTraceback(value_, trace_);
  // If the cleanup re-raised the very same object, no chaining happens, since that would make it
  // its own context.
  if (value != value_) {
    // No loop in the chain: the first error's own context chain loses the
    // link to the later error, if it holds one (as the host cuts it).
    PyObject* link = value_;
    // The walk is capped at 10000 links, so a very long or looping chain still ends.
    for (int depth = 0; depth < 10000; ++depth) {
      PyObject* context = PyException_GetContext(link);
      if (context == nullptr) break;
      // `PyException_GetContext` returns a new reference. Dropping it is harmless because `link`
      // keeps the context alive.
      Py_DECREF(context);  // still held by `link`
      if (context == value) {
        PyException_SetContext(link, nullptr);
        break;
      }
      link = context;
    }
    // `value_` is cleared so the destructor does not release the reference now owned by the later
    // error. `type_` and `trace_` stay owned and are released there.
    PyException_SetContext(value, value_);  // takes over the reference
    value_ = nullptr;
  }
  PyErr_Restore(type, value, trace);
}


py::object packed_to_host(const Packed& p) {
  std::size_t n = p.rows();
  PyObject* lst = PyList_New(static_cast<Py_ssize_t>(n));
  if (lst == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(lst);
  for (std::size_t i = 0; i < n; ++i) {
    py::object row = packed_row_to_host(p.row(i));
    // `release` hands the row's reference to the list slot.
    PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), row.release().ptr());
  }
  return holder;
}

namespace {

// Rows of `ids` between consecutive `offsets` (n + 1 entries).
template <class O, class I>
py::object id_rows_to_host(std::size_t n, const O* offsets, std::span<const I> ids) {
  GcPause pause;
  // Ids below the bound share a single int object each. With ids {3, 7, 3}, the bound is 3 + 1024,
  // so the cache holds 8 slots and both 3s share one object.
  IntCache ints(ids);
  PyObject* lst = PyList_New(static_cast<Py_ssize_t>(n));
  if (lst == nullptr) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(lst);
  for (std::size_t i = 0; i < n; ++i) {
    // Offsets of any stored width are widened to int64 before they are used as indices.
    const std::int64_t start = offsets[i], end = offsets[i + 1];
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(end - start));
    if (row == nullptr) throw py::error_already_set();
    // The row is placed in the outer list before it is filled, so a failing `ints.get` leaves it
    // owned by `out` and released along with it.
    PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), row);
    for (std::int64_t k = start; k < end; ++k) PyList_SET_ITEM(row, static_cast<Py_ssize_t>(k - start), ints.get(ids[k]));
  }
  return out;
}

}  // namespace

py::object rows_to_host(const Packed& rows) {
  return id_rows_to_host(rows.rows(), rows.offsets.data(), std::span<const std::int64_t>(rows.indices));
}

py::object rows_to_host(const LabelRows& rows) {
  // Offsets and ids may each have their own width. The nested visits build one instantiation for
  // each pair of widths.
  return rows.offsets.visit([&](auto off) {
    return rows.ids.visit([&](auto ids) { return id_rows_to_host(rows.rows(), off.data(), ids); });
  });
}

void set_incorrect_type(const char* name, const char* expected, const char* got_type) {
  // `%.200s` cuts each inserted name to at most 200 characters.
  if (name == nullptr)
    PyErr_Format(PyExc_TypeError, "Argument has incorrect type (expected %.200s, got %.200s)", expected, got_type);
  else
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, got_type);
}

// The temporary from `host_float` lives until the end of the full expression, so the float it
// points to is still alive when it is read.
double host_float_of(PyObject* obj) { return PyFloat_AS_DOUBLE(host_float(obj).ptr()); }

std::int64_t int64_of(PyObject* obj) {
  PyObject* num;
  if (PyLong_CheckExact(obj)) {
    num = Py_NewRef(obj);
  } else {
    // This is the host's `int()`, unlike `index_value`: 2.7 gives 2, and the str "12" gives 12.
    num = PyNumber_Long(obj);
    if (num == nullptr) throw py::error_already_set();
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    throw py::error_already_set();
  }
  // -1 is a valid result, so only a pending error marks failure.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

py::object host_float(py::handle obj) {
  if (PyFloat_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  PyObject* f = PyNumber_Float(obj.ptr());
  if (f == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

py::object host_int(py::handle obj) {
  if (PyLong_CheckExact(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
  PyObject* i = PyNumber_Long(obj.ptr());
  if (i == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(i);
}

// `exact_int` must be an int. For example, 2**70 gives INT64_MAX and -2**70 gives INT64_MIN, with
// `*beyond` set true in both cases.
std::int64_t clamped_int64(PyObject* exact_int, bool* beyond) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (beyond != nullptr) *beyond = overflow != 0;
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return v;
}

// An int or int subclass is returned as it is. Other objects go only through `nb_int` with no
// `__index__` fallback, and any int subclass returned by `__int__` is accepted.
PyObject* slot_int(PyObject* obj) {
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (nb == nullptr || nb->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  PyObject* num = nb->nb_int(obj);
  if (num == nullptr) return nullptr;
  if (!PyLong_Check(num)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(num)->tp_name);
    Py_DECREF(num);
    return nullptr;
  }
  return num;
}

}  // namespace vx::py
