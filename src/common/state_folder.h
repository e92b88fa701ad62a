// The writer's private state folder, where its commit journals, their
// backup copies and the key of its temporaries' names live: nothing there
// can be written or planted by another user, whatever the disk of the
// output folders shows.
#pragma once

#include <string>

#include "unique_fd.h"

namespace vx {

// The state folder, made (mode 0700) where missing and open for reading:
// "$XDG_STATE_HOME/vorlix_mesh" where XDG_STATE_HOME is an absolute path,
// else "<home>/.local/state/vorlix_mesh"; where that is not the writer's own
// private folder (owner, mode, a link) or cannot be made,
// "/var/tmp/vorlix_mesh-<euid>". `path` gets its path; where neither can be
// had, the descriptor is -1 (errno set) and `path` the last one tried.
Fd state_folder(std::string& path);

}  // namespace vx
