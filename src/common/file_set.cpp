#include "file_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "commit_journal.h"
#include "file_attributes.h"
#include "held_signals.h"
#include "unique_fd.h"

namespace vx {
namespace {

// Made in a folder that cannot be opened for reading (so cannot be flocked
// itself), for the writers of the folder to queue on; left there.
constexpr const char* kLockFile = ".polyMesh.vorlix-lock";
// The journal's owner name, and the commit id used where the folder cannot
// be listed (its writers are serialised by the lock, and the next one finds
// the journal by name).
constexpr std::string_view kOwner = "polyMesh";
constexpr std::string_view kFixedId = "000000000000";

[[noreturn]] void fail(int err, std::string entry, const char* what) { throw FileSetError(err, std::move(entry), what); }

// The folder `path` in `at`, opened for reading, or only as a path where
// it may not be read (`readable` false then); -1 with errno set when it
// cannot be opened. A link is not followed.
int open_folder(int at, const char* path, bool& readable) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

mode_t current_umask() {
  // Read where the kernel reports it: umask() itself would change it for
  // every thread for a moment.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// An exclusive flock on `fd`, waited for through `wait`; false where the
// file system keeps no locks.
bool take_lock(int fd, LockWait& wait) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return false;
  for (;;) {
    wait.begin();
    const int r = ::flock(fd, LOCK_EX);
    const int err = errno;
    wait.end();
    if (r == 0) return true;
    if (err != EINTR) return false;
    wait.interrupted();
  }
}

// The writers' lock on the folder, held while the returned descriptor is
// open: the folder opened again (a lock of its own, whatever else this
// process holds), or the lock file where the folder cannot be read. Where
// no lock can be had the write goes on without one.
Fd lock_folder(int folder_fd, bool readable, LockWait& wait) {
  Fd fd(readable ? ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                 : ::openat(folder_fd, kLockFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() >= 0) take_lock(fd.get(), wait);
  return fd;
}

bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace

FileSet::FileSet(std::string folder, std::vector<std::string> names, LockWait& wait)
    : path_(std::move(folder)), names_(std::move(names)), wait_(wait), files_(names_.size()) {}

FileSet::~FileSet() {
  discard();
  if (parent_fd_ >= 0) ::close(parent_fd_);
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

void FileSet::resolve() {
  for (int attempt = 0;; ++attempt) {
    char* real = ::realpath(path_.c_str(), nullptr);
    if (real == nullptr) fail(errno, "", "realpath");
    const std::string full(real);
    std::free(real);
    const std::size_t slash = full.rfind('/');
    const std::string base = full.substr(slash + 1);
    bool parent_readable;
    if (!base.empty()) {
      parent_fd_ = open_folder(AT_FDCWD, slash == 0 ? "/" : full.substr(0, slash).c_str(), parent_readable);
      if (parent_fd_ < 0) fail(errno, "", "open");
    }
    folder_fd_ = base.empty() ? open_folder(AT_FDCWD, "/", readable_) : open_folder(parent_fd_, base.c_str(), readable_);
    if (folder_fd_ >= 0) return;
    const int err = errno;
    if (parent_fd_ >= 0) ::close(parent_fd_);
    parent_fd_ = -1;
    // Removed or replaced by a link since it was resolved: resolve again.
    if (!vanished(err) || attempt >= 3) fail(err, "", "open");
  }
}

void FileSet::refuse() const {
  for (const std::string& name : names_) {
    struct stat st;
    if (::fstatat(folder_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      fail(errno, "", "stat");
    }
    if (S_ISDIR(st.st_mode)) fail(EISDIR, name, "refused");
    // A link is replaced, never followed: what it points to does not matter.
    if (!S_ISLNK(st.st_mode) && ::faccessat(folder_fd_, name.c_str(), W_OK, AT_EACCESS) != 0) fail(errno, name, "access");
  }
  if (::faccessat(folder_fd_, ".", W_OK | X_OK, AT_EACCESS) != 0) fail(errno, "", "access");
}

// Under the folder's lock: a commit left by a stopped writer is rolled
// back, and temporaries nobody writes any more are removed.
void FileSet::clean_up_abandoned() const {
  if (readable_)
    roll_back_abandoned_commits(folder_fd_);
  else
    roll_back_abandoned_commit(folder_fd_, kOwner, kFixedId, names_);
  remove_abandoned_temporaries(folder_fd_);
}

void FileSet::prepare() {
  resolve();
  refuse();
  // Earlier versions wrote the set into a folder beside this one.
  if (parent_fd_ >= 0) remove_abandoned_temporaries(parent_fd_);
  Fd lock = lock_folder(folder_fd_, readable_, wait_);
  clean_up_abandoned();
}

int FileSet::create(std::size_t k) {
  try {
    files_[k] = LockedTemporary::create(folder_fd_, names_[k], TempKind::file);
  } catch (const std::system_error& e) {
    fail(e.code().value(), names_[k], "open");
  }
  return files_[k].fd();
}

namespace {

// Puts the written temporary `file` in place as `name` in `folder`. Over an
// existing file (`replacing`, its backup made) the two are exchanged and the
// earlier file, now at the temporary's name, is unlinked (its backup keeps
// the data): a plain rename over a file makes ext4 write the new file out
// inside the rename (auto_da_alloc), which costs the large files of a mesh
// more than the whole commit. The name always shows one whole file. Where
// the exchange is not to be had, a plain rename.
void put_in_place(int folder, LockedTemporary& file, const std::string& name, bool replacing) {
  if (replacing) {
    if (::syscall(SYS_renameat2, folder, file.name().c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlinkat(folder, file.name().c_str(), 0);
      file.forget();
      return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail(errno, name, "rename");
  }
  if (::renameat(folder, file.name().c_str(), folder, name.c_str()) != 0) fail(errno, name, "rename");
  file.forget();
}

}  // namespace

void FileSet::commit() {
  const int folder = folder_fd_;
  const std::size_t n = names_.size();
  Fd lock = lock_folder(folder, readable_, wait_);
  clean_up_abandoned();
  HeldSignals hold;

  // Each new file gets what the file it replaces had, or a new file's mode;
  // a file whose attributes cannot all be given is rewritten in place.
  const mode_t fresh = 0666 & ~current_umask();
  std::vector<CommitFile> plan(n);
  for (std::size_t k = 0; k < n; ++k) {
    plan[k] = {names_[k], Change::renamed, files_[k].fd()};
    const char* name = names_[k].c_str();
    struct stat st;
    const bool exists = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) fail(errno, names_[k], "stat");
    if (!exists || !S_ISREG(st.st_mode)) {
      if (::fchmod(files_[k].fd(), fresh) != 0) fail(errno, names_[k], "chmod");
      continue;
    }
    Fd old(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0 && errno == EACCES) old = Fd(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (old.get() < 0) fail(errno, names_[k], "open");
    try {
      if (!carry_attributes(old.get(), files_[k].fd())) plan[k].change = Change::rewritten;
    } catch (const std::system_error& e) {
      fail(e.code().value(), names_[k], "attributes");
    }
  }

  CommitJournal journal;
  try {
    journal = CommitJournal::begin(folder, kOwner, plan, readable_ ? std::string_view() : kFixedId);
  } catch (const CommitError& e) {
    // A failure of the journal itself is the folder's.
    fail(e.code().value(), hex_of_entry(e.file, TempKind::journal).empty() ? e.file : "", "journal");
  }
  try {
    for (std::size_t k = 0; k < n; ++k) {
      const char* name = names_[k].c_str();
      if (plan[k].change == Change::renamed) {
        put_in_place(folder, files_[k], names_[k], !journal.backup(k).empty());
        continue;
      }
      Fd file(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) fail(errno, names_[k], "open");
      try {
        rewrite_with(file.get(), files_[k].fd());
      } catch (const std::system_error& e) {
        fail(e.code().value(), names_[k], "write");
      }
    }
  } catch (const FileSetError&) {
    // Every file goes back as it was; a backup that cannot be put back
    // stays with the journal, and the error names it.
    try {
      journal.roll_back();
    } catch (const CommitError& e) {
      fail(e.code().value(), e.file, "restore");
    }
    throw;
  }
  journal.finish();
  // The temporaries of the files rewritten in place.
  for (LockedTemporary& file : files_) file.remove();
}

void FileSet::discard() noexcept {
  for (LockedTemporary& file : files_) file.remove();
}

}  // namespace vx
