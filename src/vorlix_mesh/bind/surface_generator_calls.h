// Calls between the surface-geometry functions by name.
//
// Each caller looks the module-level name up at the moment of the call;
// while it holds our own function the C++ entry runs directly (with the
// function's profiler events and traceback entry), otherwise the host
// object is called with the same arguments and its result taken as the
// caller needs it (a wrong number of values raises ValueError as tuple
// unpacking does).
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

extern const FuncDef def_surf_mesh_cells_to_grid;
extern const FuncDef def_distribute_span_grid;
extern const FuncDef def_sanitize_iges;
extern const FuncDef def_resolve_airfoil_mesh_settings;
extern const FuncDef def_update_airfoil_vsp3_for_mesh;

// `surf_mesh_cells_to_grid(surf_mesh_cells)`, unpacked into exactly three
// values (span_grid, tip_grid, chord_grid).
py::tuple call_surf_mesh_cells_to_grid(py::handle surf_mesh_cells);

// `distribute_span_grid(span_grid, segment_spans)`: the per-segment counts.
py::object call_distribute_span_grid(py::handle span_grid, py::handle segment_spans);

// `sanitize_iges(iges_path)`: the path of the copy.
py::object call_sanitize_iges(py::handle iges_path);

// `_resolve_airfoil_mesh_settings(mesh_cells)`, unpacked into exactly three
// values.
py::tuple call_resolve_airfoil_mesh_settings(py::handle mesh_cells);

// `_update_airfoil_vsp3_for_mesh(vsp3_path=..., profile_path=...,
// surf_mesh_cells=..., blunt_te=..., output_dir=...)`, all by keyword.
void call_update_airfoil_vsp3_for_mesh(py::handle vsp3_path, py::handle profile_path, py::handle surf_mesh_cells,
                                       py::handle blunt_te, py::handle output_dir);

}  // namespace vx::py
