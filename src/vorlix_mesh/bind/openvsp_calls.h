// Calls into OpenVSP's scripting module for the surface generators.
//
// `openvsp` is imported when a generator runs (the library imports without
// it), every OpenVSP function and constant is taken from the module at the
// moment of use, and the sibling helpers `openvsp_raise_errors`,
// `openvsp_set_geom_parm` and `openvsp_set_xsec_parm` are looked up by name
// in the module namespace at each call.
#pragma once

#include <functional>

#include "vorlix_mesh/function.h"

namespace vx::py {

// `import openvsp` (a module already imported is reused).
py::object import_openvsp();

// Run `body` on the loaded model, then clear the model, also when `body`
// raises: the pending error continues after the clearing, unless the
// clearing itself fails, whose error then replaces it (with the pending one
// as its context, as a `finally` block leaves it).
void with_model_cleared(py::handle vsp, const std::function<void()>& body);

// openvsp_raise_errors(vsp, message)
void raise_openvsp_errors(py::handle vsp, const char* message);
// openvsp_set_geom_parm(vsp, geom_id, parm_name, group_name, value)
void set_geom_parm(py::handle vsp, py::handle geom_id, const char* parm_name, py::handle group_name,
                   py::handle value);
// openvsp_set_xsec_parm(vsp, xsec_id, parm_name, value)
void set_xsec_parm(py::handle vsp, py::handle xsec_id, const char* parm_name, py::handle value);

// The first geometry named `name` (list(FindGeomsWithName(name))[0]), or
// RuntimeError `missing_message` when there is none.
py::object first_geom_named(py::handle vsp, const char* name, const char* missing_message);

// Make section `index` of the cross-section surface a file airfoil read from
// `profile_text`: shape change, CST fit of degree 7, shape change again
// (each followed by Update), then GetXSec and ReadFileAirfoil and Update.
// `early_lookup` also fetches the section once right after the first shape
// change. Returns the section's id.
py::object load_file_airfoil(py::handle vsp, py::handle xsec_surf_id, long index, py::handle profile_text,
                             bool early_lookup);

// The trailing-edge trim of a section at the chord fraction float(blunt_te):
// "TE_Trim_Type" 1.0, "TE_Trim_AbsRel" 1.0, "TE_Trim_X_Chord".
void trim_trailing_edge(py::handle vsp, py::handle xsec_id, py::handle blunt_te);

// vsp.<name>(args...) with the attribute taken now.
template <class... A>
py::object vsp_call(py::handle vsp, const char* name, A&&... args) {
  return vsp.attr(name)(std::forward<A>(args)...);
}

}  // namespace vx::py
