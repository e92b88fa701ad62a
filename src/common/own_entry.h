// Which hidden entries beside an output a writer may take for its own (a
// journal, a backup copy, a record, an abandoned temporary): only what the
// writer itself could have left there, so that whatever another user
// plants can make a write do nothing that user could not do directly. The
// rule is "writer's own" in docs/glossary.md.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vx {

// Whether `uid`, as stat() shows it in this process's user namespace, is
// the effective user of this process.
bool owner_is_writer(uid_t uid);

// Whether the entry `st`, lying in the folder `folder`, counts as the
// writer's own: its owner is the writer, and no write bit for group or
// others unless they may write the folder anyway (not sticky, granting
// them write). The entry's type is the caller's to check.
bool writers_own(const struct stat& st, const struct stat& folder);

}  // namespace vx
