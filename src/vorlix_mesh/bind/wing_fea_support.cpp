// Host-side pieces shared by the projection bindings.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/stop_check.h"
#include "wing_fea_mesh/skin_layers.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {

void guide_line(py::handle x0, double& x_line, double& y_line) {
  // x0 is indexed with integers, so any sequence or array works. Only items 0 and 1 are read, and
  // extra items are ignored.
  py::object x = steal(PyObject_GetItem(x0.ptr(), py::int_(0).ptr()));
  x_line = host_float_of(x.ptr());
  py::object y = steal(PyObject_GetItem(x0.ptr(), py::int_(1).ptr()));
  y_line = host_float_of(y.ptr());
}

void triangle_from_host(py::handle triangle, double out[9]) {
  PyObject* t = triangle.ptr();
  // The fast path needs a 2-D aligned native-order float64 (3, 3) array. Anything else falls
  // through to the per-row path.
  if (PyArray_Check(t)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(t);
    if (PyArray_TYPE(arr) == NPY_FLOAT64 && PyArray_NDIM(arr) == 2 && PyArray_DIM(arr, 0) == 3 &&
        PyArray_DIM(arr, 1) == 3 && PyArray_ISALIGNED(arr) && !PyArray_ISBYTESWAPPED(arr)) {
      const char* base = static_cast<const char*>(PyArray_DATA(arr));
      // Reading through strides handles non-contiguous views. For example, a transposed view has
      // strides (8, 24), so element (i, j) sits at i·8 + j·24 bytes.
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          out[3 * i + j] = *reinterpret_cast<const double*>(base + i * PyArray_STRIDE(arr, 0) + j * PyArray_STRIDE(arr, 1));
      return;
    }
  }
  // Rows may hold more than three entries, and the extras are ignored. A row that is not 1-D or
  // has fewer than three entries raises ValueError naming the vertex.
  for (int i = 0; i < 3; ++i) {
    py::object index = py::int_(i);
    py::object row = steal(PyObject_GetItem(t, index.ptr()));
    py::object vec = float64_array_from_host(row);
    auto* arr = reinterpret_cast<PyArrayObject*>(vec.ptr());
    if (PyArray_NDIM(arr) != 1 || PyArray_DIM(arr, 0) < 3)
      throw py::value_error("triangle vertex " + std::to_string(i) + " must hold x, y and z");
    const double* p = static_cast<const double*>(PyArray_DATA(arr));
    out[3 * i] = p[0], out[3 * i + 1] = p[1], out[3 * i + 2] = p[2];
  }
}

py::tuple skin_pair_from_clusters(const double* points, std::size_t clusters, py::handle z_lower_hint,
                                  py::handle z_upper_hint) {
  // With fewer than two clusters the hints are never converted, so an invalid hint raises nothing
  // here.
  if (clusters < 2) return py::make_tuple(py::none(), py::none());
  std::vector<double> h(clusters);
  // Only the z coordinates of the clusters go to the layer choice.
  for (std::size_t j = 0; j < clusters; ++j) h[j] = points[3 * j + 2];
  double lower_hint = 0.0, upper_hint = 0.0;
  const bool has_lower = !z_lower_hint.is_none(), has_upper = !z_upper_hint.is_none();
  if (has_lower) lower_hint = host_float_of(z_lower_hint.ptr());
  if (has_upper) upper_hint = host_float_of(z_upper_hint.ptr());
  // A hint that is absent is passed as a null pointer rather than a value.
  auto [lower, upper] = wing_fea_mesh::select_skin_layers(h.data(), clusters, has_lower ? &lower_hint : nullptr,
                                               has_upper ? &upper_hint : nullptr);
  // The order is upper first, then lower, and each is a new three-element array copied from its
  // cluster row.
  return py::make_tuple(float64_to_host(std::span<const double>(points + 3 * upper, 3)),
                        float64_to_host(std::span<const double>(points + 3 * lower, 3)));
}

py::object float64_array_checked(py::handle obj) {
  PyObject* o = obj.ptr();
  // Subclasses and non-arrays take the one-shot conversion.
  if (!PyArray_CheckExact(o)) return float64_array_from_host(obj);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const bool as_is =
      PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISCARRAY_RO(a) && PyArray_ISNBO(PyArray_DESCR(a)->byteorder);
  // Arrays that are already usable, zero-dimensional, or no larger than kStopBlock elements
  // convert in one go, since there is nothing to interrupt.
  if (as_is || PyArray_NDIM(a) == 0 || PyArray_SIZE(a) <= static_cast<npy_intp>(kStopBlock))
    return float64_array_from_host(obj);
  const npy_intp rows = PyArray_DIM(a, 0);
  const npy_intp per_row = PyArray_SIZE(a) / rows;
  // A block holds about kStopBlock elements and at least one row. For (n, 3, 3) triangles, per_row
  // is 9, so a block holds kStopBlock / 9 rows.
  const npy_intp block = std::max<npy_intp>(1, static_cast<npy_intp>(kStopBlock) / per_row);
  // The result has the input's shape and is allocated C-contiguous float64, so blocks can be
  // copied in at flat offsets.
  py::object out = steal(PyArray_SimpleNew(PyArray_NDIM(a), PyArray_DIMS(a), NPY_FLOAT64));
  char* to = static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.ptr())));
  for (npy_intp begin = 0; begin < rows; begin += block) {
    // Ctrl-C is checked before every block, including the first.
    check_interrupt();
    const npy_intp end = std::min(rows, begin + block);
    // Each block converts as the whole array would: same casting rule, same error.
    py::object part = float64_array_from_host(steal(PySequence_GetSlice(o, begin, end)));
    // Block rows start begin × per_row doubles into the output.
    std::memcpy(to + begin * per_row * static_cast<npy_intp>(sizeof(double)),
                PyArray_DATA(reinterpret_cast<PyArrayObject*>(part.ptr())),
                static_cast<std::size_t>((end - begin) * per_row) * sizeof(double));
  }
  return out;
}

py::object table_column(py::handle table, const char* key, npy_intp& n) {
  py::object value = steal(PyObject_GetItem(table.ptr(), py::str(key).ptr()));
  // The key goes into the conversion error message, so a bad column is named.
  Float64Vector column = float64_vector_from_host(value, (std::string("projection table column '") + key + "'").c_str());
  const auto len = static_cast<npy_intp>(column.values.size());
  // A negative n means the first column read sets the length, and every later column must match
  // it.
  if (n < 0) n = len;
  if (len != n)
    throw py::value_error(std::string("projection table column '") + key + "' has " + std::to_string(len) +
                          " rows, expected " + std::to_string(n));
  return column.array;
}

}  // namespace vx::py
