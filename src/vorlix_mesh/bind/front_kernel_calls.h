// Late-bound callers of the marching-front kernels.
//
// The layer marching engine reaches every kernel by its module-level name at
// the moment of the call. Each `call_<kernel>` below looks the name up; while
// it holds this module's own function, the C++ kernel runs directly on the
// native data (profiler events and the "vorlix_mesh.<name>" traceback entry
// as for a host call, no host objects per node or face, no copy of the
// layers or of the face table). When the host has rebound the name, the
// native arguments are converted into the host objects the kernel's host
// interface takes, the object is called with the same positional/keyword
// split the engine uses, and its result is checked and converted back
// (multi-item results must unpack into exactly that many items).
//
// Errors leave as py::error_already_set (host exception set).
//
// Call forms (positional | keyword), as the engine makes them:
//   compute_face_geometry(points, faces)                       -> (normals, areas)
//   compute_node_normals(n, node_to_faces, face_normals | face_areas=...)
//   compute_node_area_support(n, node_to_faces, face_areas)
//   build_symmetry_plane_mask(vertices, axis)
//   apply_symmetry_plane_constraint(points, normals | axis=..., decay_length=...)
//   build_node_neighbors(n, unique_edges)
//   build_k_ring_neighbors(one_ring_neighbors, k_rings)
//   build_neighbor_csr(node_neighbors)                         -> (offsets, indices)
//   smooth_node_normals_explicit(normals | nbr_offsets=..., nbr_indices=...,
//                                node_area_support=..., n_sweeps=..., relaxation=...)
//   _diffusion_blend_weight(march_distance, diffuse_start)
//   compute_layer_cell_volumes(lower, upper, face_offsets, face_indices)
//   compute_layer_cell_centers(lower, upper, face_offsets, face_indices)
//   compute_layer_max_non_orthogonality(lower, upper, centers, edge_pairs,
//                                       face_offsets, face_indices | previous_centers=...)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "volume_mesh/front_types.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_compute_face_geometry;
extern const FuncDef def_compute_node_normals;
extern const FuncDef def_compute_node_area_support;
extern const FuncDef def_build_symmetry_plane_mask;
extern const FuncDef def_apply_symmetry_plane_constraint;
extern const FuncDef def_build_node_neighbors;
extern const FuncDef def_build_k_ring_neighbors;
extern const FuncDef def_build_neighbor_csr;
extern const FuncDef def_smooth_node_normals_explicit;
extern const FuncDef def_diffusion_blend_weight;
extern const FuncDef def_compute_layer_cell_volumes;
extern const FuncDef def_compute_layer_cell_centers;
extern const FuncDef def_compute_layer_max_non_orthogonality;

// Face normals (F, 3) and areas (F,) of `faces` placed on `points` (the wall
// or the current front). Ids must be rows of `points` (IndexError otherwise).
volume_mesh::FaceGeometry call_compute_face_geometry(volume_mesh::Vec3View points, const Packed& faces);

// Node normals (n, 3): inverse-area-weighted mean of the incident face
// normals (plain mean when `face_areas` is nullptr, passed as None),
// normalised, (0, 0, 1) where the mean vanishes. `node_to_faces` needs at
// least n rows of face ids into `face_normals` / `face_areas`.
Vec3Array call_compute_node_normals(std::int64_t n_nodes, const Packed& node_to_faces, volume_mesh::Vec3View face_normals,
                                    const std::vector<double>* face_areas);

// Sum of the incident face areas per node (n,).
std::vector<double> call_compute_node_area_support(std::int64_t n_nodes, const Packed& node_to_faces,
                                                   const std::vector<double>& face_areas);

// Per point 1 when |coordinate along `axis`| <= 1e-12 * max(1, largest such
// value), else 0. `axis` is the host object the engine holds ("x", "y",
// "z"); a non-str fails with the binding TypeError, another text with the
// invalid-axis ValueError. An empty `vertices` fails (maximum of nothing).
std::vector<std::uint8_t> call_build_symmetry_plane_mask(volume_mesh::Vec3View vertices, py::handle axis);

// New (n, 3) normals: the axis component damped by 1 - exp(-(|c| / L)^2)
// (c the point's coordinate along the axis, L = max(decay_length, 1e-14);
// factor 1 from 4 L on, 0 within 1e-14 of the plane), rows renormalised,
// rows of length <= 1e-14 set to zero. `points` and `normals` have the same
// row count (ValueError otherwise).
Vec3Array call_apply_symmetry_plane_constraint(volume_mesh::Vec3View points, volume_mesh::Vec3View normals, py::handle axis,
                                               double decay_length);

// One-ring lists as a packed table with n rows: for every edge (a, b) in
// order, b is appended to row a, then a to row b. Ids in 0 .. n-1.
Packed call_build_node_neighbors(std::int64_t n_nodes, std::span<const std::array<std::int64_t, 2>> unique_edges);

// k-ring lists: k = 1 copies the one-ring rows; k >= 2 gives every node
// within k hops, itself excluded, ascending. k < 1: ValueError
// "k_rings must be >= 1".
Packed call_build_k_ring_neighbors(const Packed& one_ring_neighbors, std::int64_t k_rings);

// The packed smoothing stencil of `node_neighbors`, in the compact native
// form the smoothing reads (cache it per ring count).
volume_mesh::NeighborStencil call_build_neighbor_csr(const Packed& node_neighbors);

// Explicit smoothing: `n_sweeps` Jacobi sweeps of the support-weighted
// neighbour mean blended with relaxation, renormalised after each sweep.
// With n_sweeps <= 0 or relaxation <= 0 the result is a copy of
// `node_normals`. The stencil needs at least n + 1 offsets and ids below n;
// `node_area_support` has n entries (ValueError otherwise).
Vec3Array call_smooth_node_normals_explicit(volume_mesh::Vec3View node_normals, const volume_mesh::NeighborStencil& stencil,
                                            const std::vector<double>& node_area_support, std::int32_t n_sweeps,
                                            double relaxation);

// Blend weight in [0, 1] of the smoothed normals after `march_distance`.
// `diffuse_start` is the host object the engine received; it is converted
// with the host's float() as argument binding does (None: TypeError
// "must be real number, not NoneType", with the function's traceback entry).
double call_diffusion_blend_weight(double march_distance, py::handle diffuse_start);

// Signed volume per face cell of the band lower -> upper (F = faces.rows()).
// ValueError when the two layers differ in row count.
std::vector<double> call_compute_layer_cell_volumes(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper, const Packed& faces);

// Cell centre per face cell (F, 3): mean of the face's nodes on both layers.
Vec3Array call_compute_layer_cell_centers(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper, const Packed& faces);

// Largest non-orthogonality angle (degrees) of the band over the side faces
// of `internal_edge_pairs` and, when `previous_centers` is not nullptr
// (passed as None otherwise), over the interfaces with the band below.
double call_compute_layer_max_non_orthogonality(volume_mesh::Vec3View lower, volume_mesh::Vec3View upper,
                                                volume_mesh::Vec3View current_centers, volume_mesh::EdgePairsView internal_edge_pairs,
                                                const Packed& faces, const volume_mesh::Vec3View* previous_centers);

}  // namespace vx::py
