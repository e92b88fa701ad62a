// An airfoil profile rewritten in place: it keeps its inode, hard links,
// owner, mode, ACL and extended attributes, and every version of the user's
// can be kept beside it first.
//
// The file at `path` (links followed: its folder is the folder of the file
// they lead to) must be a regular file that the caller may write. Then:
//   - Readers never stop a call. The file is read under a read lease, which
//     is had while it is open elsewhere only for reading (a viewer, tail -f,
//     the caller's own open file). While a program has it open for writing
//     (a save in progress) the call waits for it to close, up to 20 s, then
//     fails with EBUSY saying to close it and call again: the version read is
//     always a whole save. Where no lease can be had at all (another owner's
//     file, a file system without leases) the call goes on without waiting.
//   - A file already in the program's layout at the asked point count is
//     left as it is: nothing written, nothing listed.
//   - One file, one turn: calls on the file take turns by an exclusive flock
//     on the file itself, so calls that reach it through two folders (hard
//     links, bind mounts) never meet; the folder is never locked, so calls
//     on its other files go on. The turn is waited for up to 20 s.
//   - Under the turn the file is opened for writing and a write lease tried
//     at once: where it is had, a reader that opens the file meanwhile waits
//     until the write is done; a reader that had it open before may see the
//     write in progress. The rewrite goes in only while the file still holds
//     what was read and the name still leads to it; else it is read again
//     (up to 8 times, then EBUSY).
//   - A user's version (anything but the program's own output) is kept as
//     "<name>.orig", else the first free "<name>.orig.N", never replacing
//     anything, once: a copy that holds its bytes and is the caller's own
//     (own_entry.h), or is listed by name, inode and digest in the record
//     ".<name>.vorlix.kept", stands for it. A copy carries the file's owner,
//     mode, ACL and extended attributes; one that cannot vouch for itself
//     that way is listed in that record before it is linked to its name.
//   - The old and new texts go to the record ".<name>.vorlix.rewrite" beside
//     the file, on disk before the file is written; then, with every
//     catchable stop held (held_signals.h), the new text is written padded
//     to the old length (torn_write.h), flushed, cut, flushed, and the record
//     removed. The next call mends what a stop left: a padded text is cut,
//     what the stopped write itself could have left (left_by_write) gets the
//     old text back, and anything else is a save made since, kept.
//   - In a folder the caller may not write there is room for neither: a
//     version to keep is a PermissionError that names the folder, and the
//     program's own output is written as open() would, stops held.
#pragma once

#include <stdexcept>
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

// A failure of the rewrite. `err` 0: the file is not what can be rewritten
// (the host's ValueError, `text` followed by the path); else the errno of an
// OSError naming the file, with `text` as its message (the errno's own where
// empty).
struct RewriteError : std::runtime_error {
  RewriteError(int e, std::string t) : std::runtime_error(t), err(e), text(std::move(t)) {}
  int err;
  std::string text;
};

// Rewrites the profile at `path` (bytes) in place to `n_points` points,
// keeping the user's version first where `keep_versions`. A `rewrite` that
// gives the file's own bytes back writes nothing (the version is still kept).
void rewrite_in_place(const std::string& path, long n_points, bool keep_versions, RewriteHost& host);

}  // namespace vx
