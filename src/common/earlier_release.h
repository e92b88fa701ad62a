// The previous release's stopped work, settled read only for a folder the
// next write reaches.
#pragma once

#include <string>

namespace vx {

void settle_earlier_commits(int dir_fd, const std::string& folder_path) noexcept;
void settle_earlier_rewrite(int dir_fd, const std::string& folder_path, const std::string& name, int file_fd) noexcept;

}  // namespace vx
