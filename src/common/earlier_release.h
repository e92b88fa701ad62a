// The previous release kept its commit journals and airfoil rewrite records
// in a private state folder of the user's; what a write stopped under that
// release left is settled by the next write of its folder, read only.
#pragma once

#include <string>

namespace vx {

// The previous release's stopped commits of the folder `dir_fd` (at
// `folder_path`) settled. Never throws.
void settle_earlier_commits(int dir_fd, const std::string& folder_path) noexcept;

// The previous release's stopped airfoil rewrite of the file `name` of the
// folder `dir_fd` (at `folder_path`), open for reading and writing as
// `file_fd`, settled. Never throws.
void settle_earlier_rewrite(int dir_fd, const std::string& folder_path, const std::string& name, int file_fd) noexcept;

}  // namespace vx
