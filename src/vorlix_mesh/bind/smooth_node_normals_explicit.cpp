// smooth_node_normals_explicit: Jacobi smoothing of node normals over the
// packed neighbour stencil.
#include "volume_mesh/smooth_node_normals_explicit.h"

#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  PyObject* normals = a.ptr(0);
  PyObject* offsets = a.ptr(1);
  PyObject* indices = a.ptr(2);
  PyObject* support = a.ptr(3);
  const std::int32_t n_sweeps = a.int32(4);
  const double relaxation = a.real(5);
  front::check_typed(normals, "node_normals", DType::Float64, 2);
  front::check_typed(offsets, "nbr_offsets", DType::Int64, 1);
  front::check_typed(indices, "nbr_indices", DType::Int64, 1);
  front::check_typed(support, "node_area_support", DType::Float64, 1);
  if (n_sweeps <= 0 || relaxation <= 0.0) return py::reinterpret_borrow<py::object>(normals);
  front::check_layout(offsets);
  front::check_layout(indices);
  front::check_layout(support);
  // The normals may have any strides and be read-only: the kernel reads a
  // C-ordered view of them (a copy only when they are not C-ordered).
  py::object normals_c = front::float64_array_of(normals, "node_normals", 2);
  Vec3Array out = volume_mesh::smooth_node_normals_explicit(front::vec3_view(normals_c.ptr()),
                                                   front::packed_view(offsets, indices), front::f64_span(support),
                                                   n_sweeps, relaxation);
  return vec3_to_host(out);
}

}  // namespace

extern const FuncDef def_smooth_node_normals_explicit{
    .name = "smooth_node_normals_explicit",
    .params = {{"node_normals", Kind::Array, nullptr},
               {"nbr_offsets", Kind::Array, nullptr},
               {"nbr_indices", Kind::Array, nullptr},
               {"node_area_support", Kind::Array, nullptr},
               {"n_sweeps", Kind::Int32, nullptr},
               {"relaxation", Kind::Real, nullptr}},
    .return_annotation = "np.ndarray",
    .doc = sectioned_doc("Smooth node normals with repeated explicit neighbor averaging.",
                         {{"`node_normals`", "(n, 3) float64 normals; any strides, may be read-only (not modified)."},
                          {"`nbr_offsets`, `nbr_indices`", "int64 packed stencil: the neighbours of node i are "
                                                          "`nbr_indices[nbr_offsets[i]:nbr_offsets[i + 1]]`, ids in 0 to "
                                                          "n - 1; C-contiguous and writable (only read)."},
                          {"`node_area_support`", "(n,) float64 weight that a node carries in its neighbours' "
                                                  "averages; C-contiguous and writable (only read)."},
                          {"`n_sweeps`", "number of sweeps."},
                          {"`relaxation`", "weight of the neighbour average against the node's own normal, capped "
                                           "at 1."}},
                         {"new (n, 3) float64 array after `n_sweeps` sweeps, each computed from the previous sweep only "
                          "and renormalised (a row that would be 1e-14 long or shorter keeps its previous value); "
                          "`node_normals` itself when `n_sweeps` <= 0 or `relaxation` <= 0."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_smooth_node_normals_explicit);

Vec3Array call_smooth_node_normals_explicit(volume_mesh::Vec3View node_normals, const volume_mesh::NeighborStencil& stencil,
                                            const std::vector<double>& node_area_support, std::int32_t n_sweeps,
                                            double relaxation) {
  return call_by_name(
      def_smooth_node_normals_explicit,
      [&] {
        return volume_mesh::smooth_node_normals_explicit(node_normals, stencil, node_area_support, n_sweeps, relaxation);
      },
      [&](py::handle f) {
        py::object offsets = int64_to_host(stencil.offsets);
        std::int64_t* out = nullptr;
        py::object indices = new_int64({static_cast<std::int64_t>(stencil.n_indices())}, &out);
        stencil.copy_ids(out);
        py::object result = f(front::vec3_view_to_host(node_normals), py::arg("nbr_offsets") = offsets,
                              py::arg("nbr_indices") = indices,
                              py::arg("node_area_support") = float64_to_host(node_area_support),
                              py::arg("n_sweeps") = py::int_(n_sweeps), py::arg("relaxation") = py::float_(relaxation));
        return vec3_from_host(result, "smoothed normals");
      });
}

}  // namespace vx::py
