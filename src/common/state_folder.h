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

// A candidate that state_folder() passed over: its path, the errno value
// and why, naming the folder or link at fault.
struct StateRefusal {
  std::string path;
  int err = 0;
  std::string why;
};

// The first of state_candidates() that no other user can rename or reach
// into, made (mode 0700) where missing and open for reading. It is opened
// from / down one entry at a time: every folder on the way is the user's or
// root's and writable by nobody else (a sticky one aside); a symbolic link
// is followed only where it lies in such a folder and is the user's or
// root's (its target walked the same way, from / when absolute; at most 40
// links, ELOOP beyond). Inside a user namespace, an owner outside it (shown
// as the overflow uid, in practice root) counts as root. The state folder
// itself is the user's and writable by nobody else; one that others may
// only read or search is made 0700 again. A folder that cannot be written
// (a read-only mount, no write permission for its owner) and one where the
// key of the temporaries' names cannot be had (temporary_key()) are passed
// over as a missing one that cannot be made is. `path` gets its path;
// where none can be had, the descriptor is -1 (errno set to the first
// candidate's), `path` the first one tried and `refused` (when given) every
// candidate and why.
Fd state_folder(std::string& path, std::vector<StateRefusal>* refused = nullptr);

// What to tell the user when no state folder can be had: the first
// candidate's errno text, every candidate and why it was passed over, and
// how to set one.
std::string no_state_folder_text(const std::vector<StateRefusal>& refused);

}  // namespace vx
