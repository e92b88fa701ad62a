// The OpenVSP edit of the wing surface generator: load the case wing
// template, give the geometry "Wing" one section per airfoil with the
// requested planform, airfoil files, trailing-edge trim and tessellation,
// save the model over the template and export "wing.xyz", "wing.stl" and
// "wing.iges" into the case folder; the model is cleared before the read
// and again at the end, also when a step fails.
#pragma once

#include <vector>

#include "vorlix_mesh/function.h"

namespace vx::py {

struct WingModelEdit {
  std::vector<double> chords;          // N, root first
  std::vector<double> segment_spans;   // N-1
  std::vector<double> sweeps;          // N-1, degrees
  std::vector<double> dihedrals;       // N-1, degrees
  std::vector<double> section_twists;  // N: 0.0, then one per non-root section
  std::vector<py::object> airfoil_section_paths;  // N coordinate-file paths
  py::object span_grids;               // N-1 spanwise counts (host sequence)
  py::object tip_grid, chord_grid;
  py::object blunt_te, tip_cluster, le_cluster, te_cluster;  // as the caller gave them
  py::object vsp3_path;                // resolved template path
  py::object output_dir_path;          // case folder
};

void edit_wing_model(const WingModelEdit& w);

}  // namespace vx::py
