// The names of the hidden entries beside an output are "hidden entries" in
// docs/glossary.md.
//
// Liveness is by lock, not by process id (which means nothing in another
// PID namespace or on another host): the writer holds an exclusive flock on
// each temporary from its creation until it is removed or renamed into
// place.
//
// Failures are thrown as std::system_error with the errno value.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "unique_fd.h"

namespace vx {

enum class TempKind {
  file,    // ".tmp": a regular file, open for reading and writing
  backup,  // ".bak": a commit's backup
};

class LockedTemporary {
 public:
  // A new temporary file for the output `name` (bytes) in the folder open
  // as `dir_fd`, created exclusively (an existing entry is never opened),
  // locked and checked to be still the entry at that name, with `file_mode`
  // less the umask (0666 gives it the mode, and the folder's default ACL, a
  // new file at the output's name would get).
  static LockedTemporary create(int dir_fd, std::string_view name, mode_t file_mode = 0600);

  // Destroyed, it closes the entry (its lock goes with it); the entry stays.

  bool valid() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Removes the entry while it is still this object's entry at its name;
  // then closes it. Never throws.
  void remove() noexcept;
  // The entry has been renamed into place: it is never removed now. The
  // descriptor (and the lock) stay open.
  void forget() noexcept { name_.clear(); }

 private:
  int dir_fd_ = -1;
  Fd fd_;
  std::string name_;
};

// The hidden entry ".<name><suffix>", <name> cut short at a UTF-8
// character boundary so that it fits the 255 bytes of a name.
std::string hidden_name(std::string_view name, std::string_view suffix);
// The name of an entry of `kind` for the output `name` and 12 hex digits.
std::string temporary_name(std::string_view name, std::string_view hex12, TempKind kind);

// 12 random hex digits (a commit's id, say).
std::string random_hex12();

// Whether `s` is `n` lowercase hex digits.
bool is_hex(std::string_view s, std::size_t n);

// Removes every abandoned temporary (".tmp") of the folder `dir_fd`; never
// a link or a FIFO. Never throws.
void remove_abandoned_temporaries(int dir_fd) noexcept;

// Calls `each` with the name of every entry of the folder `dir_fd`; false
// when it cannot be listed.
bool for_each_name(int dir_fd, const std::function<void(const char*)>& each);

// Whether `fd` is still the entry called `name` in `dir_fd` (no link
// followed).
bool still_at(int dir_fd, const std::string& name, int fd) noexcept;
// Whether the open `a` and `b` are the same file or folder.
bool same_inode(int a, int b) noexcept;

}  // namespace vx
