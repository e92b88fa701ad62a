// Conversions between host objects (NumPy arrays, lists) and the packed C++
// data of the numeric code, with the dtype, shape and bounds checks that
// keep bad input from reaching raw memory access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "common/labels.h"
#include "common/packed.h"
#include "python_api.h"

namespace vx::py {

// --- Typed array parameters ------------------------------------------------
//
// A typed kernel parameter must be a NumPy array of one element type and
// number of dimensions; kernels that read it through a contiguous view also
// need it C-contiguous and writable. Messages follow the host's buffer rules:
//   "Buffer dtype mismatch, expected 'double' but got 'long'"
//   "Buffer has wrong number of dimensions (expected 2, got 1)"
//   "ndarray is not C-contiguous"
//   "buffer source array is read-only"
// (all ValueError). None is refused with TypeError.

enum class DType { Float64, Int64, Bool };

// Check element type and number of dimensions (the first stage of a typed
// parameter test).
void check_array_type(PyObject* obj, DType dtype, int ndim);
// Check C-contiguity and writability (the second stage).
void check_array_layout(PyObject* obj);

// --- Conversions in the style of np.asarray ---------------------------------

// np.asarray(obj, dtype=np.float64) with shape (n, 3), copied into `out`.
// Raises ValueError for another shape.
Vec3Array vec3_from_host(py::handle obj, const char* what);
// np.asarray(obj, dtype=np.float64) as a C-contiguous array of any shape
// (the host's conversion error for values that are no numbers).
py::object float64_array_from_host(py::handle obj);
// The same for a one-dimensional sequence of numbers: ValueError "<what> must
// be a one-dimensional array" for any other number of dimensions. `array`
// holds the data that `values` views.
struct Float64Vector {
  py::object array;
  std::span<const double> values;
};
Float64Vector float64_vector_from_host(py::handle obj, const char* what);
// A new (n, 3) float64 array holding `v`.
py::object vec3_to_host(const Vec3Array& v);
py::object vec3_to_host(const double* xyz, std::size_t rows);

// New NumPy arrays owned by the host.
py::object new_float64(std::initializer_list<std::int64_t> shape, double** data);
py::object new_int64(std::initializer_list<std::int64_t> shape, std::int64_t** data);
py::object float64_to_host(std::span<const double> v);
py::object int64_to_host(std::span<const std::int64_t> v);
// A new int64 array of the labels, whatever their stored width.
py::object int64_to_host(const Labels& v);

// --- Host errors: the expected ones and the ones that must go on ----------
//
// A step clears a host error only when it is one the step expects (an
// AttributeError when an optional attribute is probed, a TypeError when a
// value is no integer, ...); every other error, KeyboardInterrupt and
// MemoryError above all, goes on to the caller.

// The pending error cleared when it is an instance of one of `expected`;
// any other error is raised as py::error_already_set.
void clear_expected(std::initializer_list<PyObject*> expected);

// hasattr(obj, name) as the host's own: only an AttributeError means no.
bool has_attr(py::handle obj, const char* name);

// dict[key] for a str key (borrowed), or nullptr: with the error set when the
// lookup failed, without one when the key is absent.
PyObject* dict_item(PyObject* dict, const char* key);

// Whether an error of type `type` may never be dropped, not even while
// another error is on its way out: KeyboardInterrupt, SystemExit and every
// other error that is no Exception, and MemoryError.
bool must_reach_caller(PyObject* type);

// The error on its way out, set aside while cleanup runs host code:
//
//   OutgoingError first;      // the pending error, taken aside
//   ... cleanup; its errors stay pending ...
//   first.restore();          // the first error is pending again
//
// An error the cleanup raised is dropped, unless it must reach the caller:
// then it stays pending instead, with the first error as its __context__,
// as the host chains an error raised in an except or finally block. With
// no error set aside, an error of the cleanup simply stays pending.
class OutgoingError {
 public:
  OutgoingError() { PyErr_Fetch(&type_, &value_, &trace_); }
  ~OutgoingError();  // an error never restored is released
  OutgoingError(const OutgoingError&) = delete;
  OutgoingError& operator=(const OutgoingError&) = delete;
  void restore();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

// --- Named converters of host values --------------------------------------
//
// Each rule is spelled here once; bindings call the converter by its name.

// The UTF-8 text of the host str `text`; a str without one (lone
// surrogates) raises the host's UnicodeEncodeError.
std::string utf8_text(py::handle text);

// The UTF-8 text of the host str `text` with each lone surrogate (the
// undecodable byte of a file name, as os.fsdecode gives it) kept in its
// three-byte form ("surrogatepass"): a message or a console line built from
// it carries the str unchanged, and str_from_utf8 gives the str back.
std::string utf8_keeping_surrogates(py::handle text);
// The host str of UTF-8 text whose lone surrogates are in that three-byte
// form; bytes that are no UTF-8 at all become U+FFFD.
py::object str_from_utf8(std::string_view text);
// Raises `type` with the message `text` (UTF-8, lone surrogates kept as
// above) and, when `cause` is given, that host error as its __cause__.
[[noreturn]] void raise_with_cause(PyObject* type, std::string_view text, py::error_already_set* cause);

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got
// <got_type>)", "Argument has incorrect type (...)" when `name` is nullptr.
// Sets the error; the caller raises.
void set_incorrect_type(const char* name, const char* expected, const char* got_type);

// int(obj) as int64: an exact int as it is, any other object through the
// host's int(); OverflowError "Python int too large to convert to C long"
// beyond the int64 range.
std::int64_t int64_of(PyObject* obj);

// An int as int64, clamped to the int64 range; `beyond` (when given) tells
// whether it had to be clamped.
std::int64_t clamped_int64(PyObject* exact_int, bool* beyond = nullptr);

// The integer a C integer slot stores: an int (or subclass) as it is, any
// other object through its type's __int__ slot (TypeError "an integer is
// required" without one, "__int__ returned non-int (type <t>)" for a
// non-int result). New reference, or nullptr with the error set.
PyObject* slot_int(PyObject* obj);

// float(obj) as a double, as the host's float() gives it: an exact float as
// it is, any other object through its conversion (text that spells a number
// included); its error raises.
double host_float_of(PyObject* obj);
// float(obj): an exact float as it is, any other object (numeric text
// included) through the host's float().
py::object host_float(py::handle obj);
// int(obj): an exact int as it is, any other object through the host's int().
py::object host_int(py::handle obj);

// --- Integers and ragged lists ---------------------------------------------

// operator.index(obj) as int64; OverflowError beyond int64, TypeError for
// non-integers (floats included).
std::int64_t index_value(PyObject* obj);

// The file-system name of a host path (os.fspath, then the file-system
// encoding) as bytes. Fails as the host's own file calls would: TypeError
// for an object that is no path, ValueError for an embedded null byte,
// UnicodeEncodeError for text the file-system encoding cannot hold, and
// whatever the path's __fspath__ raises.
py::object fs_bytes(py::handle path);

// Sequence of sequences of integer ids (faces, incidence rows) into a packed
// table. Each id must be an integer (operator.index); when `n_nodes` >= 0 it
// must lie in [0, n_nodes) (negative ids are refused, not wrapped), else
// IndexError "<what> id <v> out of range for <n_nodes> points".
Packed packed_from_host(py::handle rows, std::int64_t n_nodes, const char* what);
// list of lists of ints.
py::object packed_to_host(const Packed& p);
py::object packed_row_to_host(std::span<const std::int64_t> row);

// --- Lists of ids in bulk --------------------------------------------------

// Pauses the host's cyclic garbage collector while lists of plain ints are
// built in bulk (such lists hold no reference cycles, and a collection
// pass over millions of new lists would only cost time); the previous
// state is restored when the pause ends.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable()) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  int was_enabled_;
};

// Int objects for ids in bulk: one object per id below a bound tied to the
// data size, shared by every list that holds that id.
class IntCache {
 public:
  template <class T>
  IntCache(std::span<const T> ids) {
    std::int64_t max_id = -1;
    for (std::int64_t v : ids) max_id = std::max(max_id, v);
    const std::int64_t bound = static_cast<std::int64_t>(ids.size()) + 1024;
    size_ = max_id < bound ? max_id + 1 : bound;
    cache_.assign(static_cast<std::size_t>(std::max<std::int64_t>(size_, 0)), nullptr);
  }
  ~IntCache() {
    for (PyObject* o : cache_) Py_XDECREF(o);
  }
  IntCache(const IntCache&) = delete;
  IntCache& operator=(const IntCache&) = delete;
  // A new reference to an int of value v.
  PyObject* get(std::int64_t v) {
    PyObject* item;
    if (v >= 0 && v < size_) {
      PyObject*& slot = cache_[static_cast<std::size_t>(v)];
      if (slot == nullptr) {
        slot = PyLong_FromLongLong(v);
        if (slot == nullptr) throw py::error_already_set();
      }
      item = Py_NewRef(slot);
    } else {
      item = PyLong_FromLongLong(v);
      if (item == nullptr) throw py::error_already_set();
    }
    return item;
  }

 private:
  std::int64_t size_ = 0;
  std::vector<PyObject*> cache_;
};

// A new list of lists of plain ints, one per row. Ids repeat across rows
// (a point in several faces), so each distinct small id gets one int
// object shared by every row that holds it.
py::object rows_to_host(const Packed& rows);
py::object rows_to_host(const LabelRows& rows);

}  // namespace vx::py
