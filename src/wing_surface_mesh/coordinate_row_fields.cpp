#include "coordinate_row_fields.h"

#include <algorithm>

#include "../volume_mesh/plot3d_text.h"

namespace vx::ws {

bool coordinate_row_fields(std::string_view line, bool ascii, std::string& scratch, std::string_view& x,
                           std::string_view& y) {
  scratch.assign(line);
  std::replace(scratch.begin(), scratch.end(), ',', ' ');
  vx::vm::TokenCursor cursor(scratch.data(), scratch.size(), ascii);
  return cursor.next(x) && cursor.next(y);
}

}  // namespace vx::ws
