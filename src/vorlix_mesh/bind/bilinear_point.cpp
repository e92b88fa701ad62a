// _bilinear_point: one point of the bilinear blend of four patch corners.
#include "wing_fea_mesh/bilinear_point.h"

#include "vorlix_mesh/function.h"
#include "host_values.h"

namespace vx::py {
namespace {

// A contiguous float64 vector of `dim` entries, or nullptr.
const double* float_vector(PyObject* obj, npy_intp dim) {
  // Only an exact ndarray qualifies here; subclasses and other array-likes return nullptr and so
  // take the generic path in impl.
  if (!PyArray_CheckExact(obj)) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  // Each condition lets the caller read `dim` doubles straight through the data pointer: float64,
  // one axis of exactly `dim` entries, C-contiguous, aligned and in native byte order.
  if (PyArray_TYPE(arr) != NPY_FLOAT64 || PyArray_NDIM(arr) != 1 || PyArray_DIM(arr, 0) != dim ||
      !PyArray_IS_C_CONTIGUOUS(arr) || !PyArray_ISALIGNED(arr) || PyArray_ISBYTESWAPPED(arr))
    return nullptr;
  return static_cast<const double*>(PyArray_DATA(arr));
}

py::object impl(const Args& a) {
  // Arguments 4 and 5 are u and v, in the parameter order of def_bilinear_point.
  const double u = a.real(4), v = a.real(5);
  // Corners that are float64 vectors of one length: blend natively.
  if (PyArray_CheckExact(a.ptr(0))) {
    // The first corner's total size sets the length all four must have; a first corner of shape
    // (1, 3) gives dim 3 but then fails the one-axis test itself, so the generic path runs.
    const npy_intp dim = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a.ptr(0)));
    const double* p[4];
    bool native = true;
    // The loop stops at the first corner that fails the test, leaving native false so all four
    // corners go to the generic path.
    for (int i = 0; i < 4 && native; ++i) native = (p[i] = float_vector(a.ptr(i), dim)) != nullptr;
    if (native) {
      double* out = nullptr;
      npy_intp dims[1] = {dim};
      py::object result = steal(PyArray_SimpleNew(1, dims, NPY_FLOAT64));
      out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.ptr())));
      wing_fea_mesh::bilinear_point(p[0], p[1], p[2], p[3], static_cast<std::size_t>(dim), u, v, out);
      return result;
    }
  }
  // Any other corners: weight (a host float) times corner, added left to right.
  double w[4];
  // Per the doc, the weights are (1-u)(1-v), u(1-v), (1-u)v and uv, in corner order; u = 0.25, v =
  // 0.5 gives 0.375, 0.125, 0.375, 0.125.
  wing_fea_mesh::bilinear_weights(u, v, w);
  py::object sum;
  for (int i = 0; i < 4; ++i) {
    py::object weight = steal(PyFloat_FromDouble(w[i]));
    py::object term = steal(PyNumber_Multiply(weight.ptr(), a.ptr(i)));
    // The first term starts the sum, so no zero is added; later terms give ((w0 p00 + w1 p10) + w2
    // p01) + w3 p11, the grouping in the doc's return line.
    sum = i == 0 ? term : steal(PyNumber_Add(sum.ptr(), term.ptr()));
  }
  return sum;
}

}  // namespace

extern const FuncDef def_bilinear_point{
    .name = "_bilinear_point",
    .params = {{"p00", Kind::Any, nullptr},
               {"p10", Kind::Any, nullptr},
               {"p01", Kind::Any, nullptr},
               {"p11", Kind::Any, nullptr},
               {"u", Kind::Real, nullptr},
               {"v", Kind::Real, nullptr}},
    .doc = sectioned_doc("Evaluate one point of a four-corner web patch by bilinear blending.",
                         {{"`p00`, `p10`, `p01`, `p11`", "patch corners at (u, v) = (0, 0), (1, 0), (0, 1) and (1, 1)."},
                          {"`u`, `v`", "patch coordinates; values outside [0, 1] extrapolate."}},
                         {"returns ((1-u)(1-v) `p00` + u(1-v) `p10`) + (1-u)v `p01` + uv `p11`, of the corners' kind."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_bilinear_point);

}  // namespace vx::py
