// Which hidden entries beside an output a writer may take for its own (a
// journal, a backup copy, a record, an abandoned temporary): only what the
// writer itself could have left there, so that whatever another user
// plants can make a write do nothing that user could not do directly.
//
// An entry counts as the writer's own where
//   - its owner is the writer as the writer sees owners: inside a user
//     namespace an owner the namespace does not map (shown as the overflow
//     uid) is never the writer;
//   - no other user may write it: no write bit for group or others, unless
//     the same users may write the folder it lies in anyway (a folder that
//     is not sticky and grants them write: a group project folder, a disk
//     that shows every file as one owner's with mode 0777).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vx {

// Whether `uid`, as stat() shows it in this process's user namespace, is
// the effective user of this process.
bool owner_is_writer(uid_t uid);

// Whether the entry `st`, lying in the folder `folder`, counts as the
// writer's own (see above). The entry's type is the caller's to check.
bool writers_own(const struct stat& st, const struct stat& folder);

}  // namespace vx
