#include "own_entry.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>

namespace vx::file_rules {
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

// Whether this process is in the initial user namespace, where every uid is
// mapped (no map to read: there is no other).
bool initial_namespace() {
  std::FILE* f = std::fopen("/proc/self/uid_map", "re");
  if (!f) return true;
  unsigned long inside = 1, outside = 1, count = 0;
  const int n = std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count);
  const bool all = n == 3 && inside == 0 && outside == 0 && count == 4294967295UL && std::fgetc(f) == '\n' &&
                   std::fgetc(f) == EOF;
  std::fclose(f);
  return all;
}

// File systems that show every file with one owner and mode (FAT, exFAT,
// NTFS through ntfs-3g or ntfs3, SMB): a mode there says nothing of who
// wrote a file.
bool keeps_no_modes(int dir_fd) {
  struct statfs fs;
  if (::fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case FUSE_SUPER_MAGIC: case MSDOS_SUPER_MAGIC: case 0x2011BAB0UL /* exFAT */: case 0x5346544eUL /* NTFS */:
    case 0x7366746eUL /* ntfs3 */: case SMB_SUPER_MAGIC: case 0xFF534D42UL /* CIFS */: case 0xFE534D42UL /* SMB2 */:
      return true;
  }
  return false;
}

}  // namespace

bool owner_is_writer(uid_t uid) {
  static const uid_t overflow = overflow_uid();
  static const bool initial = initial_namespace();
  return uid == ::geteuid() && (uid != overflow || initial);
}

bool writers_own(const struct stat& st, int dir_fd) {
  if (!owner_is_writer(st.st_uid)) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (st.st_mode & 0777) == 0777 && keeps_no_modes(dir_fd);
}

Fd open_own(int dir_fd, const std::string& name, bool any_owner) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !(any_owner || writers_own(st, dir_fd)))
    return Fd();
  return fd;
}

}  // namespace vx::file_rules
