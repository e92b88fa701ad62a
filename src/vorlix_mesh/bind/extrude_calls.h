// The volume road between the driver, the marching engine and the writer.
//
// `extrude_volume_mesh` hands the surface from the reader to `extrude_layers`
// and the mesh from `extrude_layers` to `write_openfoam_polymesh`, each by
// name at call time. While the names hold our own functions the data stays
// native end to end (no Python lists of millions of faces); when the host
// rebinds one of them, the data crosses as the host objects the functions'
// contracts describe, and objects returned by a host function are passed on
// unchanged where the next callee is a host function too.
#pragma once

#include "extrude_values.h"

namespace vx::py {

// `extrude_layers(vertices, faces, **keywords)` through the module
// namespace; a host result must unpack into exactly six values.
ExtrudedValue call_extrude_layers(const SurfaceValue& surface, const ExtrudeKeywords& keywords);

// Host objects of a native surface / mesh (for host-provided callees).
py::object surface_vertices_to_host(const SurfaceValue& s);
py::object surface_faces_to_host(const SurfaceValue& s);

}  // namespace vx::py
