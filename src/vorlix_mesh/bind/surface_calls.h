// Calls into surface ingestion and surface topology by name.
//
// Each caller looks the module-level name up at the moment of the call.
// While the name holds our own function, the native code runs directly on
// the packed data (with the function's profiler events and traceback
// entry); when the host rebound the name, the arguments are converted to
// the host forms the function takes (lists of lists of ints, (n, 3)
// float64 arrays, tuples for edge keys), the replacement is called with
// them, and its result is unpacked and checked as the caller needs it:
// wrong counts of returned values raise ValueError as tuple unpacking
// does, ids out of range raise IndexError, wrong shapes ValueError.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/packed.h"
#include "volume_mesh/connectivity.h"
#include "volume_mesh/surface_mesh.h"
#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_polygon_area_vector;
extern const FuncDef def_collapse_degenerate_face;
extern const FuncDef def_unique_vertices;
extern const FuncDef def_order_open_boundary_chain;
extern const FuncDef def_merge_collapsed_triangle_components;
extern const FuncDef def_read_plot3d_surface;
extern const FuncDef def_build_connectivity;
extern const FuncDef def_orient_faces_globally;
extern const FuncDef def_build_face_csr;
extern const FuncDef def_build_internal_edge_pairs;
extern const FuncDef def_orient_face_outward;

// `read_plot3d_surface(path, collapsed_edge_poly_count=count)` (path by
// position, count by keyword; the result unpacked into exactly five
// values). A host replacement's result is checked: vertices become a
// float64 (M, 3) array, faces integer ids in [0, M), the three counts
// integers.
volume_mesh::Plot3DSurface call_read_plot3d_surface(py::handle path, std::int64_t collapsed_edge_poly_count);

// `orient_faces_globally(vertices, faces)`: the same faces in the same
// order, some reversed. A host result must hold one face per input face,
// each with ids in [0, vertices.rows()).
Packed call_orient_faces_globally(const Vec3Array& vertices, const Packed& faces);

// `build_connectivity(n_nodes, oriented_faces)`, unpacked into exactly five
// values. Face ids must lie in [0, n_nodes). A host result is checked for
// one row per node (node_to_faces, node_to_edges), per face
// (face_to_edges) and per edge (edge_to_faces), pairs in unique_edges and
// every id in range.
volume_mesh::Connectivity call_build_connectivity(std::int64_t n_nodes, const Packed& oriented_faces);

// `build_face_csr(oriented_faces)`, unpacked into exactly two values
// (offsets, indices), returned as one packed table. A host result must be
// a valid offsets/indices pair (offsets start at 0, never decrease and end
// at the length of indices).
Packed call_build_face_csr(const Packed& oriented_faces);

// `build_internal_edge_pairs(unique_edges, edge_to_faces)` with the two
// lists of `conn`: flat rows [a, b, f0, f1], 4 values per row, in edge-id
// order. A host result must convert to an int64 array of shape (R, 4).
std::vector<std::int64_t> call_build_internal_edge_pairs(const volume_mesh::Connectivity& conn);

// `_orient_face_outward(face, cell_center, points)` for many faces against
// one point array, as the topology stage of the engine calls it (once per
// side quad and surface face). Create one per engine run and keep it for
// all calls: the native path allocates nothing per call (after the first),
// and when the name is rebound `points` is converted to a host (M, 3)
// array once, on the first rebound call, and reused.
class OrientFaceOutwardCaller {
 public:
  // `points` must outlive the caller.
  explicit OrientFaceOutwardCaller(const Vec3Array& points);
  OrientFaceOutwardCaller(const OrientFaceOutwardCaller&) = delete;
  OrientFaceOutwardCaller& operator=(const OrientFaceOutwardCaller&) = delete;
  ~OrientFaceOutwardCaller();

  // `_orient_face_outward(list(face), cell_center, points) != list(face)`:
  // true when the function gave back a face that differs from the one
  // passed (for our own function: the face was reversed and does not read
  // the same backwards). Ids must be rows of `points` (IndexError
  // otherwise).
  bool changes_face(std::span<const std::int64_t> face, const double cell_center[3]);

 private:
  const Vec3Array& points_;
  py::object host_points_;
  std::vector<double> scratch_;
};

}  // namespace vx::py
