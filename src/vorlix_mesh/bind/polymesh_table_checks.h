// Consistency of the tables handed to the polyMesh writer by the host,
// checked before anything is created or written: OpenFOAM crashes or
// aborts on files with ids outside their tables.
//
// Inputs (host collections, as the writer takes them):
//   points     P rows (only len() is used)
//   faces      F faces of point ids
//   owner      F cell ids (int() of each)
//   neighbour  at most F cell ids (int() of each)
//   patches    dict: name -> face ids
// Raises:
//   ValueError  owner not one entry per face; neighbour longer than faces;
//               a patch name (str() of the key) that is not an OpenFOAM
//               word; a patch without face ids
//   IndexError  a face's point id outside 0 .. P-1; an owner or neighbour
//               id outside 0 .. F-1 (a mesh of F faces has fewer cells);
//               a patch range (smallest id, count) outside 0 .. F-1
//   and the host's own errors of len(), iteration, int() and min().
// Each message names the table and its first bad entry. Face ids that are
// not integers are left as they are (the writer writes their text).
#pragma once

#include "vorlix_mesh/function.h"

namespace vx::py {

void check_polymesh_tables(py::handle points, py::handle faces, py::handle owner, py::handle neighbour,
                           py::handle patches);

}  // namespace vx::py
