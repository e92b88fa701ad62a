// _collect_triangle_vertices: every triangle corner as one row of an (N, 3) array.
#include "common/errors.h"
#include "vorlix_mesh/function.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // np.asarray(triangles, dtype=float): a float64 array comes back as is;
  // an array of another type is converted with looks for Ctrl-C.
  PyObject* t = a.ptr(0);
  const bool float64 = PyArray_Check(t) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(t)) == NPY_DOUBLE &&
                       PyArray_ISNBO(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(t))->byteorder);
  py::object arr = float64 ? steal(PyArray_FROMANY(t, NPY_FLOAT64, 0, 0, 0)) : float64_array_checked(a[0]);
  if (PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr.ptr())) == 0)
    runtime_error("No triangles were found in the STL geometry.");
  // reshape(-1, 3): a view when the layout allows it.
  npy_intp dims[2] = {-1, 3};
  PyArray_Dims shape{dims, 2};
  return steal(PyArray_Newshape(reinterpret_cast<PyArrayObject*>(arr.ptr()), &shape, NPY_CORDER));
}

}  // namespace

extern const FuncDef def_collect_triangle_vertices{
    .name = "_collect_triangle_vertices",
    .params = {{"triangles", Kind::Any, nullptr}},
    .doc = sectioned_doc("Gather all triangle vertices into one `(N, 3)` array.",
                         {{"`triangles`", "(M, 3, 3) triangle coordinates, or anything convertible to float64 with a "
                                          "multiple of three values."}},
                         {"returns the (3M, 3) float64 corner rows in triangle and corner order, a view of the input "
                          "when it already is a row-major float64 array.",
                          "raises RuntimeError when there are no triangles."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_collect_triangle_vertices);

}  // namespace vx::py
