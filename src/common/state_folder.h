// The writer's private state folder, where its commit journals, their
// backup copies and the key of its temporaries' names live: nothing there
// can be written, planted or moved away by another user, whatever the disk
// of the output folders shows.
#pragma once

#include <string>
#include <vector>

#include "unique_fd.h"

namespace vx {

// The state folders to try, in order: "$XDG_STATE_HOME/vorlix_mesh" where
// XDG_STATE_HOME is an absolute path, else "<home>/.local/state/vorlix_mesh";
// then "/var/tmp/vorlix_mesh-<euid>".
std::vector<std::string> state_candidates();

// The first of state_candidates() that no other user can rename or reach
// into, made (mode 0700) where missing and open for reading: opened from /
// down one folder at a time, no link followed, every folder on the way the
// user's or root's and writable by nobody else (a sticky one aside), the
// state folder itself the user's with mode 0700 or less. `path` gets its
// path; where none can be had, the descriptor is -1 (errno set) and `path`
// the first one tried.
Fd state_folder(std::string& path);

// What to tell the user when no state folder can be had (after the errno's
// text).
inline constexpr const char* kNoStateFolder =
    "; no state folder of this user's that no other user can write or rename; set XDG_STATE_HOME to a "
    "folder of your own that no other user can write";

}  // namespace vx
