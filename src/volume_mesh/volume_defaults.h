// The defaults of the volume road, each written once: the marching engine
// (`extrude_layers`), the volume run (`extrude_volume_mesh`), its command
// line and the Plot3D reader read them from here.
//
// A constant's C++ type is the type of the value the host sees: an
// std::int64_t default is a host int, a double a host float, a bool a host
// bool, a const char* a host str. Parameters whose default is None (the
// run's `L`, `d0`, estimate inputs, `diffuse_start`, `sym_decay`; the
// engine's `diffuse_start`, `symmetry_axis`, `symmetry_decay_length`) are
// resolved by the function itself; the fractions below are those rules.
//
// The command line's help texts and the "[config]" lines quote some of these
// values in words ("2% of -ref_chord", "0.5 * max|axis-coordinate|");
// they are fixed texts and do not follow a change here.
#pragma once

#include <cstdint>

namespace vx::volume_mesh::volume_defaults {

// --- The engine and the volume run alike ----------------------------------

// Smoothing sweeps and neighbour-ring depth of a layer's first attempt.
inline constexpr std::int64_t hyperbolic_sweeps = 10;
inline constexpr std::int64_t neighbor_rings = 10;
// Largest accepted per-layer non-orthogonality, in degrees.
inline constexpr double non_orth_tol = 65.0;
// 2-D mode off.
inline constexpr bool mesh_2d = false;

// --- The engine (`extrude_layers`) ------------------------------------------

inline constexpr std::int64_t n_layers = 1;
inline constexpr double total_distance = 0.0;
inline constexpr double d0 = 0.0;
inline constexpr bool verbose = false;
// `symmetry_decay_length` None: this fraction of the largest absolute wall
// coordinate along the symmetry axis.
inline constexpr double symmetry_decay_fraction = 0.5;

// --- The volume run (`extrude_volume_mesh`, `main`) -------------------------

inline constexpr const char* input = "wing.xyz";
inline constexpr const char* out_dir = "polyMesh";
// Polygons made from each collapsed-edge triangle fan (also the reader's).
inline constexpr std::int64_t collapsed_edge_poly_count = 2;
inline constexpr double ref_chord = 1.0;
// Layer count `N`.
inline constexpr std::int64_t N = 50;
inline constexpr const char* sym_axis = "z";
inline constexpr bool quiet = false;
// `diffuse_start` None: this fraction of `ref_chord`.
inline constexpr double diffuse_start_per_ref_chord = 0.02;

}  // namespace vx::volume_mesh::volume_defaults
