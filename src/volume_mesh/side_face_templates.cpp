#include "side_face_templates.h"

namespace vx::volume_mesh {

Vec3Array first_layer_cell_centers(const Packed& faces, const Vec3Array& points, std::int64_t n_base) {
  const std::size_t nf = faces.rows();
  Vec3Array centers(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    auto ids = faces.row(f);
    double s[3] = {0.0, 0.0, 0.0};
    // Level-0 points in list order, then the same points one level up.
    for (int level = 0; level < 2; ++level) {
      for (std::int64_t v : ids) {
        const double* p = points.row(static_cast<std::size_t>(v + level * n_base));
        s[0] += p[0];
        s[1] += p[1];
        s[2] += p[2];
      }
    }
    double count = static_cast<double>(2 * ids.size());
    double* c = centers.row(f);
    c[0] = s[0] / count;
    c[1] = s[1] / count;
    c[2] = s[2] / count;
  }
  return centers;
}

SideFaceTemplates build_side_face_templates(const Packed& faces, std::int64_t n_base,
                                            std::span<const EdgeKey> unique_edges,
                                            const Packed& edge_to_faces, const Vec3Array& centers,
                                            const OrientTest& reverses) {
  SideFaceTemplates t;
  const std::size_t n_edges = edge_to_faces.rows();
  std::int64_t quad[4];
  for (std::size_t e = 0; e < n_edges; ++e) {
    auto adj = edge_to_faces.row(e);
    if (adj.size() != 1 && adj.size() != 2) continue;
    std::int64_t a0 = unique_edges[e][0];
    std::int64_t b0 = unique_edges[e][1];
    quad[0] = a0;
    quad[1] = b0;
    quad[2] = b0 + n_base;
    quad[3] = a0 + n_base;
    std::int64_t f0 = adj[0];
    bool flip = reverses(std::span<const std::int64_t>(quad, 4), centers.row(static_cast<std::size_t>(f0)));
    if (adj.size() == 2) {
      t.internal.push_back({a0, b0, f0, adj[1], flip});
    } else {
      t.boundary.push_back({a0, b0, f0, flip});
    }
  }
  const std::size_t nf = faces.rows();
  t.interface_flip.assign(nf, 0);
  std::vector<std::int64_t> lifted;
  for (std::size_t f = 0; f < nf; ++f) {
    auto ids = faces.row(f);
    lifted.assign(ids.begin(), ids.end());
    for (auto& v : lifted) v += n_base;
    t.interface_flip[f] = reverses(lifted, centers.row(f)) ? 1 : 0;
  }
  return t;
}

}  // namespace vx::volume_mesh
