// A named boundary patch of a volume mesh: the ids of its faces.
//
//   Patch{name, face_ids}   face_ids: (m,) int64, consecutive and ascending
//
// The layer marching engine makes the patches and the polyMesh writer reads
// them, so the type sits below both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx {

struct Patch {
  std::string name;
  std::vector<std::int64_t> face_ids;  // consecutive, ascending
};

}  // namespace vx
