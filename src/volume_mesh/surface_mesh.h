// Native forms of the volume chain's hand-over data.
//
// Surface: `vertices` (n, 3) and `faces` (packed, 0-based ids), as the Plot3D
// reader returns them. Extruded mesh: what the layer marching engine hands to
// the polyMesh writer. Both stay in packed arrays end to end, so that
// surfaces of millions of faces never become Python lists on the main road.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/labels.h"
#include "common/packed.h"

namespace vx::vm {

struct Plot3DSurface {
  Vec3Array vertices;
  Packed faces;
  std::int64_t n_degenerate_faces = 0;
  std::int64_t n_merged_components = 0;
  std::int64_t n_merged_polygons = 0;
};

struct Patch {
  std::string name;
  std::vector<std::int64_t> face_ids;  // consecutive, ascending
};

struct ExtrudedMesh {
  Vec3Array points;                    // (n * (N + 1), 3): point k*n + v is wall point v at level k
  LabelRows faces;                     // internal faces first, then boundary faces patch by patch
  Labels owner;                        // one per face
  Labels neighbour;                    // one per internal face
  std::vector<Patch> patches;          // insertion order of the patch mapping
};

}  // namespace vx::vm
