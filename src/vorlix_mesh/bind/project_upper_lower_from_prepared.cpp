// _project_upper_lower_from_prepared: the vectorised skin projection over a
// projection table.
#include "wing_fea_mesh/project_upper_lower_from_prepared.h"

#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// Reads the needed table columns as raw pointers, gathers the heights of the hit clusters on the
// guide line, and hands them as points to the same skin selection the triangle path uses.
py::object impl(const Args& a) {
  double x_line = 0.0, y_line = 0.0;
  guide_line(a[1], x_line, y_line);
  // Twelve of the fourteen columns: min_y and max_y are not read, so triangles are bounded only by
  // their x extent, widened by bound_tol.
  static const wing_fea_mesh::ProjectionColumn kRead[] = {wing_fea_mesh::MIN_X, wing_fea_mesh::MAX_X, wing_fea_mesh::AX,  wing_fea_mesh::AY,  wing_fea_mesh::ABX, wing_fea_mesh::ABY,
                                               wing_fea_mesh::ACX,   wing_fea_mesh::ACY,   wing_fea_mesh::DET, wing_fea_mesh::P0Z, wing_fea_mesh::P1Z, wing_fea_mesh::P2Z};
  // Starts at -1 and is passed by reference to every table_column call; view.n takes its final
  // value.
  npy_intp n = -1;
  // Indexed by column id and kept alive for the whole call, so the pointers in `view` stay valid;
  // the two unread slots stay empty.
  py::object columns[wing_fea_mesh::kProjectionColumns];
  wing_fea_mesh::ProjectionTableView view;
  for (wing_fea_mesh::ProjectionColumn k : kRead) {
    columns[k] = table_column(a[0], wing_fea_mesh::kProjectionKeys[k], n);
    view.col[k] = column_data(columns[k]);
  }
  view.n = static_cast<std::size_t>(n);
  std::vector<double> cluster_z;
  wing_fea_mesh::prepared_cluster_heights(view, x_line, y_line, a.real(4), cluster_z, &check_interrupt);
  std::vector<double> points;
  // Each cluster height becomes the point (x_line, y_line, z): two clusters give six doubles and a
  // count of 2, the layout skin_pair_from_clusters reads.
  for (double z : cluster_z) points.insert(points.end(), {x_line, y_line, z});
  return skin_pair_from_clusters(points.data(), cluster_z.size(), a[2], a[3]);
}

// Defaults for the trailing three parameters: no hints and no widening.
py::object make_defaults() { return py::make_tuple(py::none(), py::none(), py::float_(0.0)); }

}  // namespace

extern const FuncDef def_project_upper_lower_from_prepared{
    .name = "_project_upper_lower_from_prepared",
    .params = {{"prepared_triangles", Kind::Any, nullptr},
               {"x0", Kind::Any, nullptr},
               {"z_lower_hint", Kind::Any, nullptr},
               {"z_upper_hint", Kind::Any, nullptr},
               {"bound_tol", Kind::Real, nullptr}},
    .make_defaults = &make_defaults,
    .doc = sectioned_doc("Recover lower/upper skin points from prefiltered triangle projection data.",
                         {{"`prepared_triangles`", "projection table, whole or cut to one span station."},
                          {"`x0`", "guide point; its first two items are the line's x and y."},
                          {"`z_lower_hint`, `z_upper_hint`", "optional heights near which the skins are chosen."},
                          {"`bound_tol`", "widening of every triangle's x extent."}},
                         {"returns (`upper_point`, `lower_point`), each the float64 [x, y, mean z] of a hit cluster, "
                          "or (None, None) when two distinct skin layers are not found."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_project_upper_lower_from_prepared);

}  // namespace vx::py
