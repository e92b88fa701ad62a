// The polyMesh writer as other module functions reach it.
#pragma once

#include "vorlix_mesh/function.h"
#include "extrude_calls.h"

namespace vx::py {

extern const FuncDef def_foam_header;
extern const FuncDef def_write_openfoam_polymesh;

// `_foam_header(class_name, object_name)` through the module namespace:
// the header text while the name holds our function, else whatever the
// host's function returned (unchecked).
py::object call_foam_header(const char* class_name, const char* object_name);

// `write_openfoam_polymesh(out_dir, points, foam_faces, owner, neighbour,
// patches, verbose=verbose)` through the module namespace. While the name
// holds our writer and the mesh is native, the files are written straight
// from the packed arrays; otherwise the writer found there is called with
// host objects (the engine's own objects when a host engine made them,
// else new arrays, lists and a dict converted from the native mesh). The
// result is not used.
void call_write_openfoam_polymesh(py::handle out_dir, const ExtrudedValue& mesh, bool verbose);

}  // namespace vx::py
