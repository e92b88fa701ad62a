#include "own_entry.h"

#include <unistd.h>

#include <cstdio>

namespace vx {
namespace {

// The uid that stat() shows for an owner that the user namespace does not
// map (65534 unless the system says otherwise).
uid_t overflow_uid() {
  unsigned long v = 65534;
  if (std::FILE* f = std::fopen("/proc/sys/kernel/overflowuid", "re")) {
    if (std::fscanf(f, "%lu", &v) != 1) v = 65534;
    std::fclose(f);
  }
  return static_cast<uid_t>(v);
}

// Whether `uid` lies in a range of this process's uid_map (read once). No
// map to read: the initial namespace, where every uid is mapped.
bool mapped(uid_t uid) {
  std::FILE* f = std::fopen("/proc/self/uid_map", "re");
  if (!f) return true;
  bool found = false;
  unsigned long inside = 0, outside = 0, count = 0;
  while (std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3)
    if (uid >= inside && uid - inside < count) found = true;
  std::fclose(f);
  return found;
}

}  // namespace

bool owner_is_writer(uid_t uid) {
  if (uid != ::geteuid()) return false;
  static const uid_t overflow = overflow_uid();
  if (uid != overflow) return true;
  // Our own uid shows as the overflow uid only where the namespace leaves
  // us unmapped: then every unmapped owner looks the same, none is ours.
  static const bool ours = mapped(overflow);
  return ours;
}

bool writers_own(const struct stat& st, const struct stat& folder) {
  if (!owner_is_writer(st.st_uid)) return false;
  const mode_t others = st.st_mode & (S_IWGRP | S_IWOTH);
  if (others == 0) return true;
  // Writable by more users than the writer: still the writer's where those
  // users may rename, replace or remove anything in the folder anyway.
  if (folder.st_mode & S_ISVTX) return false;
  if ((others & S_IWOTH) && !(folder.st_mode & S_IWOTH)) return false;
  if ((others & S_IWGRP) && !(folder.st_mode & (S_IWGRP | S_IWOTH))) return false;
  if ((others & S_IWGRP) && !(folder.st_mode & S_IWOTH) && folder.st_gid != st.st_gid) return false;
  return true;
}

}  // namespace vx
