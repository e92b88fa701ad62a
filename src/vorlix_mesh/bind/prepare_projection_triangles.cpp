// _prepare_projection_triangles: per-triangle columns for repeated vertical projections.
#include "wing_fea_mesh/prepare_projection_triangles.h"

#include "common/errors.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/function.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// Allocates the result columns first, each a new 1-D float64 array of length N that is stored both
// in the returned dict and as a raw pointer in `out`, then fills all of them in one native pass
// over the triangles.
py::object impl(const Args& a) {
  py::object arr = float64_array_checked(a[0]);
  auto* view = reinterpret_cast<PyArrayObject*>(arr.ptr());
  // Only the trailing (3, 3) is fixed; N is taken from the first dimension as given.
  if (PyArray_NDIM(view) != 3 || PyArray_DIM(view, 1) != 3 || PyArray_DIM(view, 2) != 3)
    runtime_error("Triangle projection data requires an array with shape (N, 3, 3).");
  const npy_intp n = PyArray_DIM(view, 0);
  wing_fea_mesh::ProjectionTableOut out;
  py::dict table;
  for (std::size_t k = 0; k < wing_fea_mesh::kProjectionColumns; ++k) {
    // The dict holds a reference to each column, which keeps the pointer written to `out` valid;
    // the memory is uninitialised until the native pass writes it.
    py::object column = steal(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_FLOAT64));
    out.col[k] = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(column.ptr())));
    table[wing_fea_mesh::kProjectionKeys[k]] = column;
  }
  // Reads nine doubles per triangle in (triangle, corner, xyz) order; check_interrupt lets Ctrl-C
  // stop a long pass.
  wing_fea_mesh::prepare_projection_triangles(static_cast<const double*>(PyArray_DATA(view)),
                                              static_cast<std::size_t>(n), out, &check_interrupt);
  return table;
}

}  // namespace

extern const FuncDef def_prepare_projection_triangles{
    .name = "_prepare_projection_triangles",
    .params = {{"triangles", Kind::Any, nullptr}},
    .doc = sectioned_doc("Precompute projected triangle data used by repeated vertical-line projections.",
                         {{"`triangles`", "(N, 3, 3) triangle coordinates (triangle, corner, xyz)."}},
                         {"returns a dict of 14 float64 columns of length N: `ax`, `ay`, `abx`, `aby`, `acx`, `acy`, "
                          "`det`, `min_x`, `max_x`, `min_y`, `max_y`, `p0z`, `p1z`, `p2z`.",
                          "raises RuntimeError for an array of another shape."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_prepare_projection_triangles);

}  // namespace vx::py
