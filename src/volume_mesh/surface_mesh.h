// Native forms of the volume chain's hand-over data.
//
// Surface: `vertices` (n, 3) and `faces` (packed, 0-based ids), as the Plot3D
// reader returns them. Extruded mesh: what the layer marching engine hands to
// the polyMesh writer. Both stay in packed arrays end to end, so that
// surfaces of millions of faces never become Python lists on the main road.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/labels.h"
#include "common/packed.h"
#include "common/patch.h"

namespace vx::volume_mesh {

struct Plot3DSurface {
  Vec3Array vertices;
  Packed faces;
  std::int64_t n_degenerate_faces = 0;
  std::int64_t n_merged_components = 0;
  std::int64_t n_merged_polygons = 0;
};

struct PrismLayout;  // assemble_extruded_topology.h

// While `layout` is set the three face tables are empty: the writer makes
// them section by section from the layout (a few percent of their size),
// and materialize_tables (assemble_extruded_topology.h) makes them whole for
// a caller that needs them at once.
struct ExtrudedMesh {
  Vec3Array points;                    // (n * (N + 1), 3): point k*n + v is wall point v at level k
  LabelRows faces;                     // internal faces first, then boundary faces patch by patch
  Labels owner;                        // one per face
  Labels neighbour;                    // one per internal face
  std::vector<Patch> patches;          // insertion order of the patch mapping
  std::shared_ptr<const PrismLayout> layout;
};

}  // namespace vx::volume_mesh
