// An airfoil profile rewritten in place: it keeps its inode, hard links,
// owner, mode, ACL and extended attributes, and every version of the user's
// can be kept beside it first.
//
// The file at `path` (links followed: its folder is that of the file they
// lead to) must be a regular file that the caller may write. Then:
//   - Readers never stop a call: the file is read under a read lease, had
//     while it is open elsewhere only for reading. A program that has it
//     open for writing is waited for, up to 20 s (then EBUSY saying to close
//     it and call again), so the version read is a whole save. Where no
//     lease can be had at all (another owner's file, a file system without
//     leases) the call goes on without waiting.
//   - A file in the program's layout at the asked point count is left as it
//     is: nothing written, nothing listed.
//   - One file, one turn: calls take turns by an exclusive flock on the file
//     itself (waited for up to 20 s), so calls through two folders (hard
//     links, bind mounts) never meet; the folder is never locked.
//   - The write goes in under a write lease where one can be had (a reader
//     that opens the file meanwhile waits; one that had it open may see the
//     write in progress), and only while the file still holds what was read
//     and the name still leads to it; else it is read again (8 times, then
//     EBUSY).
//   - A user's version (not the program's own output) is kept once, as
//     "<name>.orig", else the first free "<name>.orig.N", never replacing
//     anything. A copy that holds its bytes stands for it where it is the
//     caller's own (own_entry.h) or is listed by name, inode and digest in
//     ".<name>.vorlix.kept". A copy carries the file's owner, mode, ACL and
//     extended attributes; one that cannot vouch for itself is listed first.
//   - The old and new texts go to ".<name>.vorlix.rewrite" beside the file,
//     on disk before the file is written padded (torn_write.h), flushed,
//     cut and flushed with stops held (held_signals.h); then the record goes.
//     The next call cuts a padded text, puts the old text back over what the
//     stopped write could have left (left_by_write), and keeps a later save.
//   - In a folder the caller may not write there is room for neither: a
//     version to keep is a PermissionError naming the folder, and the
//     program's own output is written as open() would, stops held.
#pragma once

#include <string>
#include <string_view>

namespace vx {

// What the caller supplies: the program's layout and rewrite of a profile,
// and the pauses of a wait.
class RewriteHost {
 public:
  // The number of points of `data` where it is laid out exactly as the
  // program writes a profile, else -1.
  virtual long layout_rows(std::string_view data) = 0;
  // The new text of the profile `data` (throws where it is no profile).
  virtual std::string rewrite(std::string_view data) = 0;
  // A pause of a wait, `seconds` long; may throw to end the wait.
  virtual void pause(double seconds);

 protected:
  ~RewriteHost() = default;
};

// Rewrites the profile at `path` (bytes) in place to `n_points` points,
// keeping the user's version first where `keep_versions`. A `rewrite` that
// gives the file's own bytes back writes nothing (the version is still kept).
// Throws FileError (commit_journal.h; file 0: the file at `path`), or
// vx::Error ValueError (errors.h) where the file is none to rewrite.
void rewrite_in_place(const std::string& path, long n_points, bool keep_versions, RewriteHost& host);

}  // namespace vx
