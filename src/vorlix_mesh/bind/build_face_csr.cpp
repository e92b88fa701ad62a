// build_face_csr: ragged faces into an offsets / indices pair.
#include <algorithm>

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// Raises IndexError with this fixed message whenever the faces yield more faces or entries than
// the first count allowed for.
[[noreturn]] void out_of_bounds() {
  PyErr_SetString(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
  throw py::error_already_set();
}

// Store conversion of one entry into a 64-bit slot: an int as it is, any
// other number through its int conversion (a float truncates toward zero).
std::int64_t stored_int64(PyObject* o) {
  // A null result carries the host's pending error, which is rethrown.
  PyObject* r = slot_int(o);
  if (r == nullptr) throw py::error_already_set();
  py::object num = py::reinterpret_steal<py::object>(r);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // A value outside the int64 range raises OverflowError instead of wrapping.
  if (overflow) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    throw py::error_already_set();
  }
  return v;
}

py::object impl(const Args& a) {
  PyObject* faces = a.ptr(0);
  // `faces` must be sized, because offsets gets n_faces + 1 slots before any face is read.
  const Py_ssize_t n_faces = PyObject_Size(faces);
  if (n_faces < 0) throw py::error_already_set();
  std::int64_t* off = nullptr;
  py::object offsets = new_int64({static_cast<std::int64_t>(n_faces) + 1}, &off);

  // First pass: lengths and running totals.
  std::int64_t total = 0;
  {
    PyObject* it = PyObject_GetIter(faces);
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    Py_ssize_t i = 0;
    while (PyObject* item = PyIter_Next(it)) {
      py::object face = py::reinterpret_steal<py::object>(item);
      Py_ssize_t n = PyObject_Size(item);
      if (n < 0) throw py::error_already_set();
      // Lengths are summed in int64; a total past that range raises MemoryError, since no index
      // array that large could be allocated.
      if (__builtin_add_overflow(total, static_cast<std::int64_t>(n), &total)) throw std::bad_alloc();
      // A faces object that iterates more items than its length reported would write past the
      // offsets array; with length 3, a fourth face gives i + 1 = 4 > 3 and is refused.
      if (i + 1 > n_faces) out_of_bounds();
      // For faces [[0, 1, 2], [2, 3]] this stores off[1] = 3 and off[2] = 5, with total 5.
      off[i + 1] = total;
      ++i;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }

  // Second pass: entries in order, every store inside the counted total.
  npy_intp dims[1] = {static_cast<npy_intp>(total)};
  // PyArray_EMPTY leaves the data uninitialised, which is why the second pass must store exactly
  // `total` entries.
  PyObject* arr = PyArray_EMPTY(1, dims, NPY_INT64, 0);
  if (arr == nullptr) throw py::error_already_set();
  py::object indices = py::reinterpret_steal<py::object>(arr);
  auto* idx = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  std::int64_t pos = 0;
  {
    // This second iteration reads each face again, so a face may report a different size than in
    // the first pass; every store is bounded by `total` instead of the earlier lengths.
    PyObject* it = PyObject_GetIter(faces);
    if (it == nullptr) throw py::error_already_set();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) {
      py::object face = py::reinterpret_steal<py::object>(item);
      Py_ssize_t n = PyObject_Size(item);
      if (n < 0) throw py::error_already_set();
      for (Py_ssize_t j = 0; j < n; ++j) {
        // Entries are read by position up to this pass's size, the same way the first pass
        // measured them.
        py::object entry = surface::item_at(item, j);
        std::int64_t v = stored_int64(entry.ptr());
        // Conversion comes before the bounds check, so an entry that cannot be converted raises
        // its own error first.
        if (pos >= total) out_of_bounds();
        idx[pos++] = v;
      }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  // Fewer entries than counted would leave values undefined: refused too.
  if (pos != total) out_of_bounds();
  return py::make_tuple(offsets, indices);
}

// Converts any array-like to an aligned, C-contiguous int64 array of any number of axes, then
// requires exactly one axis.
py::object int64_vector(py::handle obj, const char* name) {
  PyObject* arr = PyArray_FromAny(obj.ptr(), PyArray_DescrFromType(NPY_INT64), 0, 0,
                                  NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
  if (arr == nullptr) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(arr);
  if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr)) != 1)
    vx::value_error(std::string(name) + " must be a one-dimensional integer array");
  return out;
}

}  // namespace

extern const FuncDef def_build_face_csr{
    .name = "build_face_csr",
    .params = {{"faces", Kind::Any, "Sequence[Sequence[int]]"}},
    .return_annotation = "Tuple[np.ndarray, np.ndarray]",
    .doc = sectioned_doc("Pack ragged face connectivity into CSR-style storage.",
                         {{"`faces`", "a sized sequence of faces (a list or tuple), each with a length and integer "
                                      "indexing; entries go through the integer conversion (floats truncate toward "
                                      "zero)."}},
                         {"the pair (offsets, indices) of new int64 arrays: offsets has one entry per face plus one, "
                          "starting at 0, and face k is indices[offsets[k]:offsets[k + 1]], the faces packed in "
                          "order without gaps."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_face_csr);

// Native path: a Packed already holds offsets and indices, so the faces are returned as they are.
Packed call_build_face_csr(const Packed& oriented_faces) {
  return call_by_name(
      def_build_face_csr,
      [&] { return oriented_faces; },
      [&](py::handle f) {
        py::tuple t = unpack_exactly(f(rows_to_host(oriented_faces)), 2);
        py::object offsets = int64_vector(t[0], "face offsets");
        py::object indices = int64_vector(t[1], "face indices");
        auto* oa = reinterpret_cast<PyArrayObject*>(offsets.ptr());
        auto* ia = reinterpret_cast<PyArrayObject*>(indices.ptr());
        const auto* o = static_cast<const std::int64_t*>(PyArray_DATA(oa));
        const auto* x = static_cast<const std::int64_t*>(PyArray_DATA(ia));
        const std::size_t n_off = static_cast<std::size_t>(PyArray_DIM(oa, 0));
        const std::size_t n_idx = static_cast<std::size_t>(PyArray_DIM(ia, 0));
        // Two faces need three offsets; any other count is refused before the offsets are read.
        if (n_off != oriented_faces.rows() + 1)
          vx::value_error("face offsets must hold " + std::to_string(oriented_faces.rows() + 1) + " entries, got " +
                          std::to_string(n_off));
        // Reading o[n_off - 1] is in range because the check above guarantees n_off is at least 1.
        if (o[0] != 0 || o[n_off - 1] != static_cast<std::int64_t>(n_idx))
          vx::value_error("face offsets must start at 0 and end at the number of indices");
        // Non-decreasing offsets make every face slice o[i]..o[i + 1] well formed.
        for (std::size_t i = 0; i + 1 < n_off; ++i)
          if (o[i + 1] < o[i]) vx::value_error("face offsets must not decrease");
        // The ids must stay within the points the faces were built on.
        std::int64_t limit = 0;
        // `limit` is one past the largest id in the input faces, or 0 when there are none; ids up
        // to 7 give limit 8, so a returned 8 is refused.
        for (std::int64_t v : oriented_faces.indices) limit = std::max(limit, v + 1);
        for (std::size_t i = 0; i < n_idx; ++i)
          if (x[i] < 0 || x[i] >= limit)
            vx::index_error("face index " + std::to_string(x[i]) + " out of range for " + std::to_string(limit) +
                            " points");
        Packed p;
        p.offsets.assign(o, o + n_off);
        p.indices.assign(x, x + n_idx);
        return p;
      });
}

}  // namespace vx::py
