// An airfoil profile rewritten in place: it keeps its inode, hard links,
// owner, mode, ACL and extended attributes. The file's turn, the read and
// write leases, the rewrite record and the kept versions are those of
// docs/glossary.md ("rewrite in place", "kept version"). Beyond those:
//   - What a stopped call left is settled before the file is read: its
//     record mends it, and the folder is settled where its lock is free.
//   - A file in the program's layout at the asked point count is left as it
//     is; where no lease can be had at all the call goes on without waiting.
//   - The write goes in only while the file still holds what was read and
//     the name still leads to it; else it is read again (8 times, then EBUSY).
//   - In a folder the caller may not write, a version to keep is a
//     PermissionError naming the folder, and the program's own output is
//     written without a record, stops held.
#pragma once

#include <string>
#include <string_view>

#include "file_error.h"

namespace vx::file_rules {

// What the caller supplies: the program's layout and rewrite of a profile;
// its waits and messages are those of a LockWait.
class RewriteHost : public LockWait {
 public:
  // The number of points of `data` where it is laid out exactly as the
  // program writes a profile, else -1.
  virtual long layout_rows(std::string_view data) = 0;
  // The new text of the profile `data` (throws where it is no profile).
  virtual std::string rewrite(std::string_view data) = 0;
};

// Rewrites the profile at `path` (bytes) in place to `n_points` points,
// keeping the user's version first where `keep_versions`. A `rewrite` that
// gives the file's own bytes back writes nothing (the version is still kept).
// Throws FileError (file 0: the file at `path`), or vx::Error ValueError
// (common/errors.h) where the file is none to rewrite.
void rewrite_in_place(const std::string& path, long n_points, bool keep_versions, RewriteHost& host);

}  // namespace vx::file_rules
