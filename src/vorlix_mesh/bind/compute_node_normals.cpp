// compute_node_normals: one unit normal per node from its incident faces.
#include "../../volume_mesh/compute_node_normals.h"

#include <string>

#include "../../common/errors.h"
#include "../late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  const std::int64_t n_nodes = index_value(a.ptr(0));
  if (n_nodes < 0) vx::value_error("negative dimensions are not allowed");
  Packed rows = front::index_rows_from_host(a[1], n_nodes);
  // The face arrays are only read when some node has faces.
  py::object normals, areas;
  vm::Vec3View normals_view;
  const double* area_data = nullptr;
  std::size_t n_areas = 0;
  if (!rows.indices.empty()) {
    normals = front::float64_array_of(a[2], "face_normals", 2);
    normals_view = front::vec3_view(normals.ptr());
    if (!a[3].is_none()) {
      areas = front::float64_array_of(a[3], "face_areas", 1);
      auto s = front::f64_span(areas.ptr());
      area_data = s.data();
      n_areas = s.size();
      if (n_areas != normals_view.rows) {
        vx::value_error("face_areas has " + std::to_string(n_areas) + " entries but face_normals has " +
                        std::to_string(normals_view.rows) + " rows");
      }
    }
    front::wrap_array_indices(rows, static_cast<std::int64_t>(normals_view.rows));
  }
  Vec3Array out = vm::compute_node_normals(n_nodes, rows, normals_view, area_data, n_areas);
  return vec3_to_host(out);
}

py::object defaults() { return py::make_tuple(py::none()); }

}  // namespace

extern const FuncDef def_compute_node_normals{
    "compute_node_normals",
    {{"n_nodes", Kind::ExactInt, "int"},
     {"node_to_faces", Kind::Any, "Sequence[Sequence[int]]"},
     {"face_normals", Kind::Any, "np.ndarray"},
     {"face_areas", Kind::Any, "np.ndarray | None"}},
    "np.ndarray",
    &defaults,
    sectioned_doc("Convert face normals into one normal vector per node.",
                  {{"`n_nodes`", "number of nodes; rows 0 to `n_nodes` - 1 of `node_to_faces` are read."},
                   {"`node_to_faces`", "per node, the ids of its incident faces (a face once per occurrence)."},
                   {"`face_normals`", "(F, 3) array of face unit normals, used as given."},
                   {"`face_areas`", "(F,) array of face areas, or None. With areas each face weighs 1 / "
                                    "max(area, 1e-14), so small faces dominate; when those weights sum to no "
                                    "more than 1e-14, or without areas, the plain mean is used."}},
                  {"(`n_nodes`, 3) float64 array of unit node normals; (0, 0, 1) for a node without faces or "
                   "whose averaged normal has length 1e-14 or less."}),
    &impl,
    false,
    "volume_mesh"};
VX_REGISTER(def_compute_node_normals);

Vec3Array call_compute_node_normals(std::int64_t n_nodes, const Packed& node_to_faces, vm::Vec3View face_normals,
                                    const std::vector<double>* face_areas) {
  py::object f = global(VX_NAME("compute_node_normals"));
  if (is_function_of(f.ptr(), def_compute_node_normals)) {
    return call_native(def_compute_node_normals, [&] {
      return vm::compute_node_normals(n_nodes, node_to_faces, face_normals,
                                      face_areas ? face_areas->data() : nullptr, face_areas ? face_areas->size() : 0);
    });
  }
  py::object areas = face_areas ? float64_to_host(*face_areas) : py::none();
  py::object result = f(py::int_(n_nodes), packed_to_host(node_to_faces), front::vec3_view_to_host(face_normals),
                        py::arg("face_areas") = areas);
  return vec3_from_host(result, "node normals");
}

}  // namespace vx::py
