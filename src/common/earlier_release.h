// The previous release's stopped writes, settled read only from its state
// folders ("previous release's work", docs/glossary.md). A folder is known by
// what it is (its file handle and file system), never by a path.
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

// Before the airfoil rewrite reads the file `file_fd` (open read/write) of
// the folder `dir_fd`: a rewrite of the previous release stopped in it is
// mended by its record as the torn rule says. Known by inode, not name.
void settle_earlier_rewrite(int dir_fd, int file_fd) noexcept;

}  // namespace vx
