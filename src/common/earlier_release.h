// The previous release's stopped writes, settled read only. That release
// kept its commit journals, the copies of files it rewrote in place and its
// airfoil rewrite records in a private state folder:
// "$XDG_STATE_HOME/vorlix_mesh" (an absolute XDG_STATE_HOME), else
// "$HOME/.local/state/vorlix_mesh", and "/var/tmp/vorlix_mesh-<euid>". Such
// a folder is read only where it is a real folder (not a link), the user's,
// mode exactly 0700; nothing is created, written or removed there, so
// settling again changes nothing more. A folder is known by what it is (its
// file handle and file system), never by a path. This reader goes in a
// later release.
#pragma once

namespace vx {

// Under the writers' lock on the folder `dir_fd`, before a commit writes
// anything there: every stopped commit of the previous release that
// changed files of this folder is put back or, past its commit point,
// tidied. A renamed file's hard-link backup (or its copy) goes back while
// the name holds exactly the recorded new file; a file written in place
// gets its copy back (digest checked) only while it holds exactly the new
// text: anything else, torn or edited, may be a save made since and is
// kept. Then the hard-link backups beside this folder's files, exactly as
// recorded, go. Where a put-back fails, the rest is left for the next write.
void settle_earlier_commits(int dir_fd) noexcept;

// Before the airfoil rewrite reads the file `file_fd` of the folder `dir_fd`
// (open read/write): a rewrite of the previous release stopped midway in it
// is mended by its record (old and new text): the old text goes back where
// the file holds what the stopped write could have left, a whole but
// padded rewrite is cut; anything else is left. The file is known by its
// inode, never by its name.
void settle_earlier_rewrite(int dir_fd, int file_fd) noexcept;

}  // namespace vx
