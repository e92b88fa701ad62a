// compute_node_normals: one unit normal per node from its incident faces.
#include "volume_mesh/compute_node_normals.h"

#include <string>

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // Read through __index__; a negative count is refused as numpy refuses a negative shape.
  const std::int64_t n_nodes = index_value(a.ptr(0));
  if (n_nodes < 0) vx::value_error("negative dimensions are not allowed");
  // A node's face ids index `face_normals`, then `face_areas`, as array
  // indices (a negative id counts from the end), node after node: the arrays
  // are taken up at the first node that has faces, and each row's ids are
  // checked against them before the next row is read. Face arrays of
  // different lengths can map one id to different faces, so then the rows
  // that the ids select are gathered and the ids renumbered.
  py::object normals, areas;
  // These views point into `normals` and `areas`, which must outlive the kernel call below.
  volume_mesh::Vec3View normals_view;
  std::span<const double> area_span;
  // `gather` is decided once, at the first node with faces, when both arrays are first known.
  bool have_normals = false, have_areas = false, gather = false;
  Vec3Array gathered_normals;
  std::vector<double> gathered_areas;
  auto on_row = [&](std::span<std::int64_t> ids) {
    if (!have_normals) {
      normals = front::float64_array_of(a[2], "face_normals", 2);
      normals_view = front::vec3_view(normals.ptr());
      have_normals = true;
    }
    const auto n_faces = static_cast<std::int64_t>(normals_view.rows);
    // Every id is checked against the normals before any is rewritten, so a bad id fails with the
    // row untouched.
    for (std::int64_t id : ids) front::wrapped_array_index(id, n_faces);
    // Without areas, ids only need normalising against the normals.
    if (a[3].is_none()) {
      front::wrap_array_indices(ids, n_faces);
      return;
    }
    if (!have_areas) {
      areas = front::float64_array_of(a[3], "face_areas", 1);
      area_span = front::f64_span(areas.ptr());
      // When the lengths differ, one negative id names different faces in each array. For example,
      // with 4 normals and 3 areas, -1 is normal 3 but area 2.
      gather = static_cast<std::int64_t>(area_span.size()) != n_faces;
      have_areas = true;
    }
    if (!gather) {
      front::wrap_array_indices(ids, n_faces);
      return;
    }
    const auto n_areas = static_cast<std::int64_t>(area_span.size());
    // With gathering, each id must also be valid for the areas array.
    for (std::int64_t id : ids) front::wrapped_array_index(id, n_areas);
    for (std::int64_t& id : ids) {
      // Each id's normal and area are copied out as a pair, and the id is renumbered to that
      // pair's position. For example, row ids [2, -1] with 4 normals and 3 areas give normals 2
      // and 3, areas 2 and 2, and ids [0, 1].
      const double* nf = normals_view.xyz + 3 * front::wrapped_array_index(id, n_faces);
      gathered_normals.xyz.insert(gathered_normals.xyz.end(), nf, nf + 3);
      gathered_areas.push_back(area_span[static_cast<std::size_t>(front::wrapped_array_index(id, n_areas))]);
      id = static_cast<std::int64_t>(gathered_areas.size()) - 1;
    }
  };
  Packed rows = front::index_rows_from_host(a[1], n_nodes, on_row);
  // With gathering the kernel sees the copied pairs; otherwise it sees the original arrays.
  // Without areas the span is empty, so a null pointer and size 0 are passed.
  Vec3Array out = gather ? volume_mesh::compute_node_normals(n_nodes, rows, gathered_normals, gathered_areas.data(),
                                                    gathered_areas.size())
                         : volume_mesh::compute_node_normals(n_nodes, rows, normals_view, area_span.data(), area_span.size());
  return vec3_to_host(out);
}

// One default, for the last parameter: face_areas = None.
py::object defaults() { return py::make_tuple(py::none()); }

}  // namespace

extern const FuncDef def_compute_node_normals{
    .name = "compute_node_normals",
    .params = {{"n_nodes", Kind::ExactInt, "int"},
               {"node_to_faces", Kind::Any, "Sequence[Sequence[int]]"},
               {"face_normals", Kind::Any, "np.ndarray"},
               {"face_areas", Kind::Any, "np.ndarray | None"}},
    .return_annotation = "np.ndarray",
    .make_defaults = &defaults,
    .doc = sectioned_doc("Convert face normals into one normal vector per node.",
                         {{"`n_nodes`", "number of nodes; rows 0 to `n_nodes` - 1 of `node_to_faces` are read."},
                          {"`node_to_faces`", "per node, the ids of its incident faces (a face once per occurrence)."},
                          {"`face_normals`", "(F, 3) array of face unit normals, used as given."},
                          {"`face_areas`", "(F,) array of face areas, or None. With areas each face weighs 1 / "
                                           "max(area, 1e-14), so small faces dominate; when those weights sum to no "
                                           "more than 1e-14, or without areas, the plain mean is used."}},
                         {"(`n_nodes`, 3) float64 array of unit node normals; (0, 0, 1) for a node without faces or "
                          "whose averaged normal has length 1e-14 or less."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_node_normals);

Vec3Array call_compute_node_normals(std::int64_t n_nodes, const Packed& node_to_faces, volume_mesh::Vec3View face_normals,
                                    const std::vector<double>* face_areas) {
  return call_by_name(
      def_compute_node_normals,
      [&] {
        // A null areas vector becomes a null pointer and size 0, the same as impl passes when
        // face_areas is None.
        return volume_mesh::compute_node_normals(n_nodes, node_to_faces, face_normals,
                                        face_areas ? face_areas->data() : nullptr, face_areas ? face_areas->size() : 0);
      },
      [&](py::handle f) {
        // face_areas goes by keyword, None when absent.
        py::object areas = face_areas ? float64_to_host(*face_areas) : py::none();
        py::object result = f(py::int_(n_nodes), packed_to_host(node_to_faces), front::vec3_view_to_host(face_normals),
                              py::arg("face_areas") = areas);
        // The host result must read back as Vec3 rows, named "node normals" in errors.
        return vec3_from_host(result, "node normals");
      });
}

}  // namespace vx::py
