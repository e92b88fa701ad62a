#include "extrude_layers.h"

#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "common/pyformat.h"
#include "assemble_extruded_topology.h"
#include "attempt_ranking.h"
#include "extrude_messages.h"
#include "growth_law.h"
#include "side_face_templates.h"

namespace vx::vm {

const char* timing_key_name(TimingKey key) {
  static const char* const names[kTimingKeyCount] = {
      "build_connectivity_s",
      "compute_face_geometry_s",
      "compute_node_area_support_s",
      "compute_node_normals_s",
      "apply_symmetry_plane_constraint_s",
      "build_node_neighbors_s",
      "build_k_ring_neighbors_s",
      "build_neighbor_csr_s",
      "build_face_csr_s",
      "build_internal_edge_pairs_s",
      "smooth_node_normals_explicit_s",
      "compute_layer_cell_volumes_s",
      "compute_layer_cell_centers_s",
      "compute_layer_non_orthogonality_s",
      "orient_faces_s",
      "setup_front_s",
      "march_loop_s",
      "assemble_topology_s",
  };
  return names[static_cast<int>(key)];
}

namespace {

// Time one kernel call: clock before the call, accumulate once its result
// is bound.
template <class F>
auto timed(MarchHost& host, TimingKey key, F&& call) {
  double t_func = host.clock();
  auto result = call();
  host.accumulate(key, host.clock() - t_func);
  return result;
}

// Masked rows of node normals projected into the symmetry plane: the axis
// component set to 0 and the row renormalised where it is longer than 1e-14
// (a shorter row is left as it is, not given a default direction).
void project_masked_rows(Vec3Array& normals, const std::vector<std::uint8_t>& mask, int axis) {
  const std::size_t n = normals.rows();
  for (std::size_t v = 0; v < n; ++v) {
    if (!mask[v]) continue;
    double* r = normals.row(v);
    r[axis] = 0.0;
    double mag = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    if (mag > 1e-14) {
      r[0] = r[0] / mag;
      r[1] = r[1] / mag;
      r[2] = r[2] / mag;
    }
  }
}

// Smallest entry, NaN when any entry is NaN (as the array minimum), 0.0 when
// there is none.
double min_volume(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double m = v[0];
  for (double x : v) {
    if (std::isnan(x)) return x;
    if (x < m) m = x;
  }
  return m;
}

void check_shape(std::size_t got, std::size_t want, const char* what) {
  if (got != want) {
    vx::value_error(std::string(what) + " returned " + std::to_string(got) + " rows, expected " +
                    std::to_string(want));
  }
}

// Node normals of a front (the wall in the set-up, the last kept level in
// the march) from its face geometry; with a symmetry plane in force, damped
// by the symmetry kernel on the front's own points and then projected into
// the plane at the plane nodes.
Vec3Array front_node_normals(MarchHost& host, const MarchSettings& s, const Packed& node_to_faces,
                             const FaceGeometry& geometry, const Vec3Array& points, PointsArg which) {
  const std::size_t n = points.rows();
  Vec3Array normals = timed(host, TimingKey::compute_node_normals, [&] {
    return host.compute_node_normals(static_cast<std::int64_t>(n), node_to_faces, geometry.normals,
                                     geometry.areas);
  });
  if (s.symmetry) {
    normals = timed(host, TimingKey::apply_symmetry_plane_constraint,
                    [&] { return host.apply_symmetry_plane_constraint(points, which, normals); });
    check_shape(normals.rows(), n, "apply_symmetry_plane_constraint");
    project_masked_rows(normals, s.symmetry_plane_mask, s.axis_idx);
  }
  check_shape(normals.rows(), n, "compute_node_normals");
  return normals;
}

std::size_t checked_level_storage(std::int64_t n_layers, std::size_t n_base) {
  const std::size_t max = std::numeric_limits<std::size_t>::max() / (3 * sizeof(double));
  if (n_layers < 0 || static_cast<std::uint64_t>(n_layers) >= max) throw std::bad_alloc();
  const std::size_t levels = static_cast<std::size_t>(n_layers) + 1;
  if (n_base != 0 && levels > max / n_base) throw std::bad_alloc();
  return 3 * levels * n_base;
}

}  // namespace

MarchOutcome march_layers(const MarchSettings& s, MarchHost& host) {
  MarchOutcome outcome;
  MarchStats& st = outcome.stats;
  ExtrudedMesh& mesh = outcome.mesh;
  const double t0 = s.t0;
  const bool symmetry = s.symmetry;
  const int axis = s.axis_idx;

  // ---- Front set-up ----------------------------------------------------
  double t_stage = host.clock();
  Packed oriented = host.orient_faces_globally();
  host.accumulate(TimingKey::orient_faces, host.clock() - t_stage);
  if (host.verbose()) host.print(timing_line("orient faces", host.clock() - t0));

  t_stage = host.clock();
  Connectivity conn = timed(host, TimingKey::build_connectivity, [&] {
    return host.build_connectivity(static_cast<std::int64_t>(host.wall().rows()), oriented);
  });
  const Vec3Array& wall = host.wall();
  const std::size_t n = wall.rows();
  const auto n_base = static_cast<std::int64_t>(n);
  const std::size_t nf = oriented.rows();
  check_shape(conn.node_to_faces.rows(), n, "build_connectivity (node_to_faces)");
  check_shape(conn.edge_to_faces.rows(), conn.unique_edges.size(), "build_connectivity (edge_to_faces)");

  Vec3Array current_layer = wall;
  std::vector<double> base_y(n);
  for (std::size_t v = 0; v < n; ++v) base_y[v] = wall.row(v)[1];

  Vec3Array base_node_normals;
  {
    FaceGeometry g = timed(host, TimingKey::compute_face_geometry,
                           [&] { return host.compute_face_geometry(wall, PointsArg::wall, oriented); });
    base_node_normals = front_node_normals(host, s, conn.node_to_faces, g, wall, PointsArg::wall);
  }
  Packed node_neighbors = timed(host, TimingKey::build_node_neighbors,
                                [&] { return host.build_node_neighbors(n_base, conn.unique_edges); });
  Packed face_csr = timed(host, TimingKey::build_face_csr, [&] { return host.build_face_csr(oriented); });
  std::vector<std::int64_t> edge_pairs =
      timed(host, TimingKey::build_internal_edge_pairs, [&] { return host.build_internal_edge_pairs(conn); });
  // Stencil cache of the call: ring count -> packed stencil, each built once.
  std::map<std::int64_t, NeighborStencil> neighbor_csr_cache;
  host.accumulate(TimingKey::setup_front, host.clock() - t_stage);
  if (host.verbose()) host.print(timing_line("front setup", host.clock() - t0));

  // Every accepted level goes straight into the stacked point array.
  Vec3Array& points = mesh.points;
  points.xyz.reserve(checked_level_storage(s.n_layers, n));
  points.xyz.assign(wall.xyz.begin(), wall.xyz.end());

  std::optional<Vec3Array> prev_layer_centers;
  double running = 0.0;

  // ---- March -----------------------------------------------------------
  t_stage = host.clock();
  // Retries after a layer's first attempt (the count saturates for ring
  // counts at the top of the range, which no layer could use up anyway).
  const std::int64_t max_quality_retries =
      s.neighbor_rings > std::numeric_limits<std::int64_t>::max() - 4
          ? std::numeric_limits<std::int64_t>::max()
          : std::max<std::int64_t>(4, s.neighbor_rings + 4);
  for (std::int64_t layer = 1; layer <= s.n_layers; ++layer) {
    const double step = layer_step(s.first_step, s.stretch_ratio, layer);

    FaceGeometry front = timed(host, TimingKey::compute_face_geometry, [&] {
      return host.compute_face_geometry(current_layer, PointsArg::level, oriented);
    });
    std::vector<double> support = timed(host, TimingKey::compute_node_area_support, [&] {
      return host.compute_node_area_support(n_base, conn.node_to_faces, front.areas);
    });
    check_shape(support.size(), n, "compute_node_area_support");
    Vec3Array raw_normals =
        front_node_normals(host, s, conn.node_to_faces, front, current_layer, PointsArg::level);
    const double blend = host.diffusion_blend_weight(running);

    // Best attempt of the layer; empty until the first attempt.
    bool have_best = false;
    Vec3Array best_layer, best_centers;
    double best_min_volume = 0.0, best_non_orth = 0.0;
    std::int64_t used_sweeps = 0, used_rings = 0;

    std::int64_t trial_sweeps = s.hyperbolic_sweeps;
    std::int64_t trial_rings = s.neighbor_rings;

    Vec3Array kept_centers;
    double kept_min_volume = 0.0, kept_non_orth = 0.0;
    std::int64_t kept_retries = 0;

    for (std::int64_t retry = 0; retry <= max_quality_retries; ++retry) {
      ++st.attempts;
      // Stencil of the attempt, from the cache or built and cached.
      auto hit = neighbor_csr_cache.find(trial_rings);
      if (hit == neighbor_csr_cache.end()) {
        Packed trial_neighbors = timed(host, TimingKey::build_k_ring_neighbors,
                                       [&] { return host.build_k_ring_neighbors(node_neighbors, trial_rings); });
        NeighborStencil csr = timed(host, TimingKey::build_neighbor_csr,
                                    [&] { return host.build_neighbor_csr(trial_neighbors); });
        check_shape(csr.rows(), n, "build_neighbor_csr");
        hit = neighbor_csr_cache.emplace(trial_rings, std::move(csr)).first;
      }
      const NeighborStencil& stencil = hit->second;
      Vec3Array diffused = timed(host, TimingKey::smooth_node_normals_explicit, [&] {
        return host.smooth_node_normals_explicit(raw_normals, stencil, support, trial_sweeps);
      });
      check_shape(diffused.rows(), n, "smooth_node_normals_explicit");

      // March direction: raw and smoothed normals blended, unit length,
      // on the side of the wall normal.
      const bool two_d = host.mesh_2d();
      Vec3Array march(n);
      const double keep = 1.0 - blend;
      for (std::size_t v = 0; v < n; ++v) {
        const double* r = raw_normals.row(v);
        const double* d = diffused.row(v);
        double* m = march.row(v);
        for (int c = 0; c < 3; ++c) m[c] = keep * r[c] + blend * d[c];
        if (two_d) m[1] = 0.0;
        double mag = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
        if (mag > 1e-14) {
          m[0] = m[0] / mag;
          m[1] = m[1] / mag;
          m[2] = m[2] / mag;
        } else {
          m[0] = r[0];
          m[1] = r[1];
          m[2] = r[2];
        }
      }
      if (host.mesh_2d()) {
        for (std::size_t v = 0; v < n; ++v) march.row(v)[1] = 0.0;
      }
      for (std::size_t v = 0; v < n; ++v) {
        double* m = march.row(v);
        const double* b = base_node_normals.row(v);
        double sign = m[0] * b[0] + m[1] * b[1] + m[2] * b[2];
        if (sign < 0.0) {
          m[0] = m[0] * -1.0;
          m[1] = m[1] * -1.0;
          m[2] = m[2] * -1.0;
        }
      }
      if (symmetry) {
        march = timed(host, TimingKey::apply_symmetry_plane_constraint, [&] {
          return host.apply_symmetry_plane_constraint(current_layer, PointsArg::level, march);
        });
        check_shape(march.rows(), n, "apply_symmetry_plane_constraint");
        for (std::size_t v = 0; v < n; ++v) {
          if (s.symmetry_plane_mask[v]) march.row(v)[axis] = 0.0;
        }
      }

      // Trial layer: the front moved by the step along the march direction.
      Vec3Array trial(n);
      for (std::size_t i = 0; i < 3 * n; ++i) trial.xyz[i] = current_layer.xyz[i] + step * march.xyz[i];
      if (host.mesh_2d()) {
        for (std::size_t v = 0; v < n; ++v) trial.row(v)[1] = base_y[v];
      }
      if (symmetry) {
        // Plane nodes stay on the plane; a node that would cross it stops on it.
        for (std::size_t v = 0; v < n; ++v) {
          double* p = trial.row(v);
          if (s.symmetry_plane_mask[v]) p[axis] = 0.0;
          const double prev = current_layer.row(v)[axis];
          const double curr = p[axis];
          if ((prev > 0.0 && curr < 0.0) || (prev < 0.0 && curr > 0.0)) p[axis] = 0.0;
        }
      }

      // Measurement of the trial band.
      std::vector<double> volumes = timed(host, TimingKey::compute_layer_cell_volumes, [&] {
        return host.compute_layer_cell_volumes(current_layer, trial, face_csr);
      });
      const double layer_min_volume = min_volume(volumes);
      Vec3Array centers = timed(host, TimingKey::compute_layer_cell_centers, [&] {
        return host.compute_layer_cell_centers(current_layer, trial, face_csr);
      });
      check_shape(centers.rows(), nf, "compute_layer_cell_centers");
      const double trial_non_orth = timed(host, TimingKey::compute_layer_non_orthogonality, [&] {
        return host.compute_layer_max_non_orthogonality(current_layer, trial, centers, edge_pairs, face_csr,
                                                        prev_layer_centers ? &*prev_layer_centers : nullptr);
      });

      // The best record and the acceptance test. An accepted trial is taken
      // over as it is; one that only becomes the best is moved into the
      // record, since no later step of the attempt reads it.
      const bool becomes_best =
          !have_best || attempt_outranks(layer_min_volume, trial_non_orth, best_min_volume, best_non_orth);
      const bool accepted = layer_min_volume > 0.0 && trial_non_orth <= s.non_orth_tol;
      if (accepted) {
        current_layer = std::move(trial);
        kept_centers = std::move(centers);
        kept_min_volume = layer_min_volume;
        kept_non_orth = trial_non_orth;
        used_sweeps = trial_sweeps;
        used_rings = trial_rings;
        kept_retries = retry;
        break;
      }
      if (becomes_best) {
        have_best = true;
        best_min_volume = layer_min_volume;
        best_layer = std::move(trial);
        best_centers = std::move(centers);
        best_non_orth = trial_non_orth;
        used_sweeps = trial_sweeps;
        used_rings = trial_rings;
      }
      if (retry == max_quality_retries) {
        // A NaN best fails like a non-positive one: no layer is kept with
        // cells of unknown volume.
        if (!(best_min_volume > 0.0)) {
          const std::uint64_t attempts = static_cast<std::uint64_t>(max_quality_retries) + 1;
          vx::runtime_error(layer_failure(layer, attempts, best_min_volume));
        }
        current_layer = std::move(best_layer);
        kept_centers = std::move(best_centers);
        kept_min_volume = best_min_volume;
        kept_non_orth = best_non_orth;
        kept_retries = retry;
        break;
      }
      trial_sweeps = trial_sweeps > std::numeric_limits<std::int64_t>::max() - 2
                         ? std::numeric_limits<std::int64_t>::max()
                         : trial_sweeps + 2;
      if (trial_rings > 1) trial_rings -= 1;
    }

    // Layer record.
    st.layer_min_volumes.push_back(kept_min_volume);
    st.layer_max_non_orth.push_back(kept_non_orth);
    st.layer_retry_counts.push_back(kept_retries);
    st.layer_used_sweeps.push_back(used_sweeps);
    st.layer_used_rings.push_back(used_rings);
    prev_layer_centers = std::move(kept_centers);
    points.xyz.insert(points.xyz.end(), current_layer.xyz.begin(), current_layer.xyz.end());
    running += step;
    if (host.verbose()) {
      host.print(progress_line(layer, running, step, kept_min_volume, kept_non_orth, used_sweeps, used_rings,
                               host.clock() - t0));
    }
  }
  host.accumulate(TimingKey::march_loop, host.clock() - t_stage);
  if (host.verbose()) host.print(timing_line("extrusion loop", host.clock() - t0));

  // Release what the assembly does not need.
  neighbor_csr_cache.clear();
  prev_layer_centers.reset();
  Vec3Array().xyz.swap(current_layer.xyz);
  node_neighbors.clear();

  // ---- Prism numbering and side-face templates -------------------------
  const auto n_surface_faces = static_cast<std::int64_t>(nf);
  t_stage = host.clock();
  SideFaceTemplates templates;
  {
    Vec3Array centers0 = first_layer_cell_centers(oriented, points, n_base);
    templates = build_side_face_templates(
        oriented, n_base, conn.unique_edges, conn.edge_to_faces, centers0,
        [&](std::span<const std::int64_t> ids, const double* c) {
          return host.orient_face_outward_differs(ids, c, points);
        });
  }

  // ---- Faces, owners, neighbours, patches ------------------------------
  const bool two_d = host.mesh_2d();
  assemble_extruded_topology(
      oriented, n_base, s.n_layers, templates, base_y, two_d,
      [&] {
        if (host.verbose()) host.print("[extrude] assembling topology layer...");
      },
      mesh);
  host.accumulate(TimingKey::assemble_topology, host.clock() - t_stage);
  const bool verbose = host.verbose();
  if (verbose) {
    host.print(timing_line("topology assembly", host.clock() - t0));
    host.print("[profile] function-level timing summary");
    for (int k = 0; k < kTimingKeyCount; ++k) {
      auto key = static_cast<TimingKey>(k);
      if (!host.timing_present(key)) continue;
      std::string line = "[profile] ";
      line += timing_key_name(key);
      line += "=";
      line += vx::fmt::format_float(host.timing_value(key), ".2f");
      line += " s";
      host.print(line);
    }
  }

  // ---- Run statistics --------------------------------------------------
  st.nodes = n_base;
  st.faces = n_surface_faces;
  st.edges = static_cast<std::int64_t>(conn.unique_edges.size());
  st.cells = s.n_layers * n_surface_faces;
  st.node_face_links = static_cast<std::int64_t>(conn.node_to_faces.indices.size());
  st.node_edge_links = static_cast<std::int64_t>(conn.node_to_edges.indices.size());
  st.face_edge_links = static_cast<std::int64_t>(conn.face_to_edges.indices.size());
  st.r = s.stretch_ratio;
  st.L = running;
  if (!st.layer_min_volumes.empty()) {
    double mn = st.layer_min_volumes[0];
    for (double v : st.layer_min_volumes) {
      if (v < mn) mn = v;
    }
    st.min_cell_volume = mn;
    double mx = st.layer_max_non_orth[0];
    for (double v : st.layer_max_non_orth) {
      if (v > mx) mx = v;
    }
    st.max_non_orthogonality = mx;
  }
  return outcome;
}

}  // namespace vx::vm
