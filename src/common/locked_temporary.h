// Hidden entries made beside an output while it is written, and how a
// writer tells its own abandoned temporaries from anything else.
//
// Names, in the folder of the output called <name>:
//   ".<name>.vorlix-<12 hex>.tmp"   a temporary: the new file before it is
//                                   put in place
//   ".<name>.vorlix-<12 hex>.bak"   the backup of a file that a commit
//                                   renames over (a hard link;
//                                   common/commit_journal.h)
// <name> is cut short (at a UTF-8 character boundary) so the whole entry
// name stays within the 255 bytes a file system allows. A temporary's 12
// hex digits are 6 random ones and a 6-digit tag of them and of the name
// under the writer's key (a random key kept in its private state folder,
// common/state_folder.h): only the writer's own temporaries carry a tag
// that its key gives, so a neighbour's entry under such a name, in a
// folder others may write, is never taken for one.
//
// Liveness is by lock, not by process id: the writer holds an exclusive
// flock on each of its entries from the moment it exists until it is
// removed or renamed into place. A pid means nothing to a writer in another
// PID namespace or on another host sharing the folder; a lock that can be
// taken at once means that nobody writes the entry any more. Where the file
// system keeps no locks, nothing is ever taken for abandoned.
//
//   LockedTemporary t = LockedTemporary::create(dir_fd, "points", TempKind::file);
//   write(t.fd(), ...);  renameat(dir_fd, t.name().c_str(), dir_fd, "points");
//   t.forget();                      (it is in place now: never remove it)
//   ...or on failure: t.remove();
//
//   remove_abandoned_temporaries(dir_fd);   every abandoned temporary of
//                                           the writer's in the folder
//
// Failures of the system calls are thrown as std::system_error with the
// errno value; the binding names the user's path in the host error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vx {

enum class TempKind {
  file,    // a regular file, mode 0600, open for reading and writing
  backup,  // a name only: the hard-link backup of a commit
};

class LockedTemporary {
 public:
  LockedTemporary() = default;
  // A new temporary file for the output `name` (bytes) in the folder open
  // as `dir_fd`, created exclusively (an existing entry is never opened),
  // locked and checked to be still the entry at that name, with `file_mode`
  // less the umask (0666 gives it the mode, and the folder's default ACL, a
  // new file at the output's name would get).
  static LockedTemporary create(int dir_fd, std::string_view name, TempKind kind = TempKind::file,
                                mode_t file_mode = 0600);

  LockedTemporary(LockedTemporary&& other) noexcept;
  LockedTemporary& operator=(LockedTemporary&& other) noexcept;
  LockedTemporary(const LockedTemporary&) = delete;
  LockedTemporary& operator=(const LockedTemporary&) = delete;
  // Closes the entry (its lock goes with it); the entry itself stays.
  ~LockedTemporary();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int dir_fd() const { return dir_fd_; }
  const std::string& name() const { return name_; }
  // False where the file system keeps no locks.
  bool locked() const { return locked_; }

  // Removes the entry while it is still this object's entry at its name;
  // then closes it. Never throws.
  void remove() noexcept;
  // The entry has been renamed into place: it is no temporary any more and
  // will not be removed. The descriptor (and the lock) stay open until
  // close() or destruction.
  void forget() noexcept { name_.clear(); }
  // The caller renamed the entry to `name` in the folder `dir_fd` (on the
  // same file system): it is this object's entry there from now on, still
  // held by the same lock.
  void moved(int dir_fd, std::string name) {
    dir_fd_ = dir_fd;
    name_ = std::move(name);
  }
  void close() noexcept;

 private:
  int dir_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  bool locked_ = false;
};

// The name of an entry of `kind` for the output `name` with the given 12
// hex digits (exposed for tests and for name checks).
std::string temporary_name(std::string_view name, std::string_view hex12, TempKind kind);

// 12 random hex digits (a commit's id, say).
std::string random_hex12();

// True when `entry` is a name this project makes for a temporary (".tmp"),
// exactly as temporary_name() builds it.
bool is_temporary_name(std::string_view entry);

// The key of the writer's temporaries' names: "key" in its state folder
// (common/state_folder.h), made once, on the disk before it is used; read
// once a process. Empty where the writer has no state folder.
std::string temporary_key();

// The key kept in the state folder `state_fd` (32 hex digits in "key"),
// read or, where there is none, made: written whole and flushed under a
// name of its own, then linked to "key" (on a disk without hard links,
// renamed to it without replacing one); on the disk before it is returned.
// The folder is flushed once a process while it holds that key. 0, else
// the errno value (a key that cannot be made, or an entry "key" that is no
// key: EINVAL).
int state_key(int state_fd, std::string& key);

// True when `entry` is the name of a temporary that `key` made.
bool is_own_temporary(std::string_view entry, const std::string& key);

// Removes the entry `entry` of `dir_fd` when it is a regular file whose
// lock can be taken at once (nobody writes it) and that is still at its
// name; never a link or a FIFO. Never throws.
void remove_if_unlocked(int dir_fd, const char* entry) noexcept;

// Removes the writer's own temporaries in the folder `dir_fd` that nobody
// writes: regular files whose name carries the writer's tag and whose lock
// can be taken at once; never a link, a lookalike name or a backup. Never
// throws.
void remove_abandoned_temporaries(int dir_fd) noexcept;

// Calls `each` with the name of every entry of the folder `dir_fd`; false
// when it cannot be listed.
bool for_each_name(int dir_fd, const std::function<void(const char*)>& each);

// Whether `fd` is still the entry called `name` in `dir_fd` (no link
// followed).
bool still_at(int dir_fd, const std::string& name, int fd) noexcept;

}  // namespace vx
