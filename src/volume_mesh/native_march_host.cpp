#include "native_march_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "apply_symmetry_plane_constraint.h"
#include "build_connectivity.h"
#include "build_internal_edge_pairs.h"
#include "build_k_ring_neighbors.h"
#include "build_neighbor_csr.h"
#include "build_node_neighbors.h"
#include "compute_face_geometry.h"
#include "compute_layer_cell_centers.h"
#include "compute_layer_cell_volumes.h"
#include "compute_layer_max_non_orthogonality.h"
#include "compute_node_area_support.h"
#include "compute_node_normals.h"
#include "diffusion_blend_weight.h"
#include "orient_faces_globally.h"
#include "point_rows.h"
#include "smooth_node_normals_explicit.h"

namespace vx::volume_mesh {

double NativeMarchHost::clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void NativeMarchHost::print(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
}

Packed NativeMarchHost::orient_faces_globally() {
  std::vector<std::uint8_t> rev;
  volume_mesh::orient_faces_globally(PointRows(v_), f_, area_, rev);
  Packed out = f_;
  for (std::size_t i = 0; i < out.rows(); ++i) {
    if (rev[i]) {
      auto r = out.row(i);
      std::reverse(r.begin(), r.end());
    }
  }
  return out;
}

Connectivity NativeMarchHost::build_connectivity(std::int64_t n, const Packed& faces) {
  return volume_mesh::build_connectivity(n, faces);
}

FaceGeometry NativeMarchHost::compute_face_geometry(const Vec3Array& p, PointsArg, const Packed& faces) {
  return volume_mesh::compute_face_geometry(p, faces);
}

Vec3Array NativeMarchHost::compute_node_normals(std::int64_t n, const Packed& ntf, const Vec3Array& normals,
                                                const std::vector<double>& areas) {
  return volume_mesh::compute_node_normals(n, ntf, normals, areas.data(), areas.size());
}

std::vector<double> NativeMarchHost::compute_node_area_support(std::int64_t n, const Packed& ntf,
                                                               const std::vector<double>& areas) {
  return volume_mesh::compute_node_area_support(n, ntf, areas);
}

Vec3Array NativeMarchHost::apply_symmetry_plane_constraint(const Vec3Array& p, PointsArg, const Vec3Array& normals) {
  return volume_mesh::apply_symmetry_plane_constraint(p, normals, axis_, decay_);
}

Packed NativeMarchHost::build_node_neighbors(std::int64_t n, const std::vector<EdgeKey>& edges) {
  return volume_mesh::build_node_neighbors(n, edges);
}

std::vector<std::int64_t> NativeMarchHost::build_internal_edge_pairs(const Connectivity& c) {
  return volume_mesh::build_internal_edge_pairs(c.unique_edges, c.edge_to_faces);
}

double NativeMarchHost::diffusion_blend_weight(double running) {
  return volume_mesh::diffusion_blend_weight(running, diffuse_start_);
}

Packed NativeMarchHost::build_k_ring_neighbors(const Packed& one_ring, std::int64_t k) {
  return volume_mesh::build_k_ring_neighbors(one_ring, k);
}

NeighborStencil NativeMarchHost::build_neighbor_csr(const Packed& nb) {
  NeighborStencil s = volume_mesh::make_neighbor_stencil(nb);
  stencil_bytes += s.memory_bytes();
  return s;
}

Vec3Array NativeMarchHost::smooth_node_normals_explicit(const Vec3Array& raw, const NeighborStencil& st,
                                                        const std::vector<double>& support, std::int64_t sweeps) {
  return volume_mesh::smooth_node_normals_explicit(raw, st, support, static_cast<std::int32_t>(sweeps), 1.0);
}

std::vector<double> NativeMarchHost::compute_layer_cell_volumes(const Vec3Array& lo, const Vec3Array& up,
                                                                const Packed& faces) {
  return volume_mesh::compute_layer_cell_volumes(lo, up, faces);
}

Vec3Array NativeMarchHost::compute_layer_cell_centers(const Vec3Array& lo, const Vec3Array& up, const Packed& faces) {
  return volume_mesh::compute_layer_cell_centers(lo, up, faces);
}

double NativeMarchHost::compute_layer_max_non_orthogonality(const Vec3Array& lo, const Vec3Array& up, const Vec3Array& c,
                                                            const std::vector<std::int64_t>& pairs, const Packed& faces,
                                                            const Vec3Array* prev) {
  EdgePairsView view(pairs.data(), pairs.size() / 4);
  if (!prev) return volume_mesh::compute_layer_max_non_orthogonality(lo, up, c, view, faces, nullptr);
  Vec3View pv(*prev);
  return volume_mesh::compute_layer_max_non_orthogonality(lo, up, c, view, faces, &pv);
}

bool NativeMarchHost::orient_face_outward_differs(std::span<const std::int64_t> ids, const double* center,
                                                  const Vec3Array& points) {
  if (!volume_mesh::face_points_toward(ids, PointRows(points), center, area_, scratch_)) return false;
  for (std::size_t i = 0, k = ids.size(); i < k; ++i) {
    if (ids[i] != ids[k - 1 - i]) return true;
  }
  return false;
}

}  // namespace vx::volume_mesh
