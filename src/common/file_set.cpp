#include "file_set.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

[[noreturn]] void fail(int err, std::string entry, const char* what, std::string message = {}) {
  throw FileSetError(err, std::move(entry), what, std::move(message));
}

// The folder `path` in `at`, opened for reading; -1 with errno set when it
// cannot be opened. A link is not followed.
int open_folder(int at, const char* path) {
  return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A CommitError of the journal module as the set's: the entry it names in
// the folder (its path there), the folder where it is a temporary of it, or
// an entry of the writer's state folder (by its absolute path).
[[noreturn]] void fail_with(const CommitError& e, const char* what) {
  fail(e.code().value(), is_temporary_name(e.path) && e.message.empty() ? "" : e.path, what, e.message);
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
    absolute_ = real;
    std::free(real);
    const std::size_t slash = absolute_.rfind('/');
    const std::string base = absolute_.substr(slash + 1);
    if (!base.empty()) {
      const std::string parent = slash == 0 ? "/" : absolute_.substr(0, slash);
      parent_fd_ = open_folder(AT_FDCWD, parent.c_str());
      if (parent_fd_ < 0 && errno == EACCES)
        parent_fd_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent_fd_ < 0) fail(errno, "", "open");
    }
    folder_fd_ = base.empty() ? open_folder(AT_FDCWD, "/") : open_folder(parent_fd_, base.c_str());
    if (folder_fd_ >= 0) return;
    const int err = errno;
    if (parent_fd_ >= 0) ::close(parent_fd_);
    parent_fd_ = -1;
    // A folder that cannot be read can neither be locked nor searched for
    // the temporaries a stopped writer left.
    if (err == EACCES)
      fail(EACCES, "", "open",
           "the folder cannot be read, which writing the polyMesh files safely needs (a lock on it, and a look for "
           "what a stopped writer left)");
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

// The folder's lock taken and, under it, a commit of the set's files that
// a stopped writer of this user's left rolled back, and temporaries nobody
// writes any more removed. Held while the result lives.
std::vector<Fd> FileSet::lock_and_clean_up() const {
  std::vector<FileAt> files;
  for (const std::string& name : names_) files.push_back({folder_fd_, name, absolute_});
  std::vector<Fd> lock;
  try {
    lock = lock_and_recover({folder_fd_}, files, wait_);
  } catch (const CommitError& e) {
    fail_with(e, "recover");
  }
  remove_abandoned_temporaries(folder_fd_);
  return lock;
}

void FileSet::prepare() {
  resolve();
  refuse();
  // Abandoned temporaries go before new ones are written; a stopped commit
  // of the set is settled by commit(), under the lock it holds.
  std::vector<Fd> lock = lock_and_recover({folder_fd_}, {}, wait_);
  remove_abandoned_temporaries(folder_fd_);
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
  // The new contents on the disk before any of them is put in place.
  for (std::size_t k = 0; k < n; ++k)
    if (::fdatasync(files_[k].fd()) != 0) fail(errno, names_[k], "fsync");
  std::vector<Fd> lock = lock_and_clean_up();
  HeldSignals hold;

  // Each new file gets what the file it replaces had, or what a new file
  // gets there; a file whose attributes cannot all be given is rewritten
  // in place.
  std::vector<CommitFile> plan(n);
  for (std::size_t k = 0; k < n; ++k) {
    plan[k] = {0, names_[k], Change::renamed, files_[k].fd(), {}};
    const char* name = names_[k].c_str();
    struct stat st;
    const bool exists = ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) fail(errno, names_[k], "stat");
    try {
      if (!exists || !S_ISREG(st.st_mode)) {
        give_new_file_attributes(folder, names_[k], files_[k].fd());
        continue;
      }
      Fd old(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (old.get() < 0 && errno == EACCES) old = Fd(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (old.get() < 0) fail(errno, names_[k], "open");
      if (!carry_attributes(old.get(), files_[k].fd())) {
        plan[k].change = Change::rewritten;
        if (!content_digest(files_[k].fd(), plan[k].new_digest)) fail(errno, names_[k], "read");
      }
    } catch (const std::system_error& e) {
      if (dynamic_cast<const FileSetError*>(&e) != nullptr) throw;
      fail(e.code().value(), names_[k], "attributes");
    }
  }

  CommitJournal journal;
  try {
    journal = CommitJournal::begin({{folder, "", absolute_}}, plan);
  } catch (const CommitError& e) {
    fail_with(e, "journal");
  }
  try {
    for (std::size_t k = 0; k < n; ++k) {
      const char* name = names_[k].c_str();
      if (plan[k].change == Change::renamed) {
        put_in_place(folder, files_[k], names_[k], journal.replaces(k));
        continue;
      }
      Fd file(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (file.get() < 0) fail(errno, names_[k], "open");
      try {
        rewrite_with(file.get(), files_[k].fd());
      } catch (const std::system_error& e) {
        fail(e.code().value(), names_[k], "write");
      }
      try {
        journal.rewritten(k);
      } catch (const CommitError& e) {
        fail_with(e, "journal");
      }
    }
  } catch (const FileSetError&) {
    // Every file goes back as it was; a backup that cannot be put back
    // stays with the journal, and the error names it.
    try {
      journal.roll_back();
    } catch (const CommitError& e) {
      fail_with(e, "restore");
    }
    throw;
  }
  try {
    journal.finish();
  } catch (const CommitError& e) {
    fail_with(e, "commit");
  }
  // The temporaries of the files rewritten in place.
  for (LockedTemporary& file : files_) file.remove();
}

void FileSet::discard() noexcept {
  for (LockedTemporary& file : files_) file.remove();
}

void write_whole_file(const std::string& path, std::string_view, LockWait&, double) {
  throw FileError(ENOSYS, path, 0);
}

}  // namespace vx
