// The previous release's stopped writes, settled read only. That release
// kept its commit journals, the copies of files it rewrote in place and its
// airfoil rewrite records in a private state folder:
// "$XDG_STATE_HOME/vorlix_mesh" (an absolute XDG_STATE_HOME), else
// "$HOME/.local/state/vorlix_mesh", and "/var/tmp/vorlix_mesh-<euid>". Such
// a folder is read only where it is a real folder (not a link), the user's,
// mode exactly 0700; nothing is created, written or removed there, so
// settling again changes nothing more. This reader goes in a later release.
#pragma once

#include <string>

namespace vx {

// Under the writers' lock on the folder `dir_fd` (reached as `folder_path`),
// before a commit writes anything there: every stopped commit of the
// previous release that changed files of this folder (its journal naming
// this folder by its file handle, or by an absolute path that leads without
// a link to this very folder) is put back or, past its commit point,
// tidied: a renamed file's hard-link backup goes back while the name holds
// exactly the recorded new file; a file written in place gets the copy
// back (its digest checked) only where it holds what the stopped write
// could have left, never a save made since, and only while that write's
// own traces are still beside it (its tagged temporary, the set's
// backups): the journal stays, so a later write of the same text must
// stay too. Then the hard-link backups beside this folder's files, exactly
// as recorded, go.
void settle_earlier_commits(int dir_fd, const std::string& folder_path) noexcept;

// Before the airfoil rewrite reads the file `name` of the folder `dir_fd`
// (open read/write as `file_fd`): a rewrite of the previous release stopped
// midway in it is mended by its record (old and new text): the old text
// goes back where the file holds what the stopped write could have left, a
// whole but padded rewrite is cut; anything else is left.
void settle_earlier_rewrite(int dir_fd, const std::string& folder_path, const std::string& name,
                            int file_fd) noexcept;

}  // namespace vx
