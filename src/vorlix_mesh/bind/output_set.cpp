#include "output_set.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "common/file_attributes.h"
#include "common/held_signals.h"
#include "common/locked_temporary.h"
#include "common/unique_fd.h"
#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {
namespace {

// Content goes out in pieces of this size, a pending stop checked between
// them: small enough to be written well within a second, large enough that
// the checks cost nothing.
constexpr std::size_t kPiece = std::size_t{4} << 20;

// What runs between two pieces: returns to go on, throws to stop.
using Between = std::function<void()>;

// A held signal arrived while a commit could still be undone.
struct Stopped {};
// A rename refused because the file at the name is a mount point.
struct Busy {};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Copies the first `length` bytes of `from` to the start of `to` (at
// explicit offsets: neither position moves), in the kernel where it can,
// else through a buffer; `between` runs before each piece. Stops early at
// the end of `from`. Returns 0 or the errno of the failure.
int copy_range(int from, int to, off_t length, const Between& between) {
  bool in_kernel = true;
  off_t done = 0;
  while (done < length) {
    between();
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kPiece), length - done));
    ssize_t n;
    int err;
    Py_BEGIN_ALLOW_THREADS
    if (in_kernel) {
      loff_t in = done, out = done;
      n = ::copy_file_range(from, &in, to, &out, want, 0);
    } else {
      char buffer[1 << 16];
      n = ::pread(from, buffer, std::min(want, sizeof buffer), done);
      for (ssize_t put = 0; n > 0 && put < n;) {
        const ssize_t w = ::pwrite(to, buffer + put, static_cast<std::size_t>(n - put), done + put);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) n = -1;
        else put += w;
      }
    }
    err = errno;
    Py_END_ALLOW_THREADS
    if (n < 0) {
      if (err == EINTR) continue;
      if (in_kernel && (err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF)) {
        in_kernel = false;
        continue;
      }
      return err;
    }
    if (n == 0) break;
    done += n;
  }
  return 0;
}

// `data` to `fd` at `at` (the file position when negative), `between` run
// between pieces and after a write a signal cut short. Returns 0 or errno.
int write_pieces(int fd, std::string_view data, off_t at, const Between& between) {
  for (std::size_t done = 0; done < data.size();) {
    if (done > 0) between();
    const std::size_t want = std::min(kPiece, data.size() - done);
    ssize_t n;
    int err;
    Py_BEGIN_ALLOW_THREADS
    n = at < 0 ? ::write(fd, data.data() + done, want)
               : ::pwrite(fd, data.data() + done, want, at + static_cast<off_t>(done));
    err = errno;
    // The piece starts on its way to the disk now, so that the flush before
    // the commit has little left to wait for (nothing happens on a pipe or
    // a device).
    if (n > 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    Py_END_ALLOW_THREADS
    if (n < 0 && err == EINTR) {  // a signal came while the write waited
      between();
      continue;
    }
    if (n <= 0) return n < 0 ? err : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

const Between& host_interrupt() {
  static const Between check = [] { check_interrupt(); };
  return check;
}

// The host's OSError of `err` with `text` (the errno's own when empty),
// naming the file-system path `where`.
[[noreturn]] void raise_at(int err, const std::string& text, const std::string& where) {
  py::object name = steal(PyUnicode_DecodeFSDefaultAndSize(where.data(), static_cast<Py_ssize_t>(where.size())));
  raise_os_error(err, text, name);
}

}  // namespace

void HostLockWait::begin() { saved_ = PyEval_SaveThread(); }
void HostLockWait::end() { PyEval_RestoreThread(saved_); }
void HostLockWait::interrupted() { check_interrupt(); }

// How a file is put in place (see output_set.h).
enum class Way { replace, in_place, device };

// Where a file changed by a commit keeps its previous content meanwhile.
enum class Keep {
  journal,  // a backup listed in the commit's journal (common/commit_journal.h)
  beside,   // a locked temporary in the state folder for this process only (the path names no entry of the file)
  nowhere,  // no backup can be made anywhere
};

class OutputFile {
 public:
  // The path object, taken in once (write_text offered, file-system name).
  explicit OutputFile(py::handle path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What stands at the path decides the way it is written; a stopped
  // commit of the file is rolled back first.
  void examine(LockWait& wait);
  Way way() const { return way_; }
  // The content, whole: to the temporary, to the device, or (`bytes_stay`,
  // a file written in place) kept as the caller's view.
  void prepare(std::string_view bytes, bool bytes_stay);
  // The temporary's content on the disk.
  void flush();

  // ---- the commit (OutputSet::commit) ----
  int dir_fd() const { return dir_fd_; }
  CommitFolder folder() const { return {dir_fd_, dir_, absolute_}; }
  const std::string& entry() const { return entry_; }
  FileAt file_at() const { return {dir_fd_, entry_, absolute_}; }
  // Abandoned temporaries of the folder removed (under the writers' locks).
  void clean_up() const { remove_abandoned_temporaries(dir_fd_); }
  // Replace: the temporary gets what the file it replaces has (owner, mode,
  // ACL, extended attributes), or what a new file would get; a file whose
  // attributes cannot all be carried is rewritten in place instead.
  void give_final_attributes();
  // A mount point at the name (the rename would be refused): in place.
  void rewrite_instead() { way_ = Way::in_place; }
  // Whether the journal can list it (the path names its entry).
  bool nameable() const { return !followed_; }
  CommitFile commit_file(std::size_t folder) const;
  void set_keep(Keep keep) { keep_ = keep; }
  Keep keep() const { return keep_; }
  // Its record in the commit's journal, if it has one.
  void set_record(std::size_t k) { record_ = k; }
  std::size_t record() const { return record_; }
  // In place: the file itself opened; without a journal, its previous
  // content copied to a backup of this file's own.
  void open_target();
  void keep_previous(const Between& between);
  // In place: the new content into the file itself.
  void write_in_place(const Between& between);
  // Replace: the temporary renamed over the name; 0 or the errno.
  int rename_into_place() noexcept;
  // In place without a journal: the previous content back. Never throws.
  void restore() noexcept;
  // A journal's backup of this file could not be put back: name_kept_backup()
  // names it.
  void kept_backup(std::string backup, int err);
  // Done: temporaries and own backups go, descriptors close.
  void finish() noexcept;
  // When a backup could not be put back, `error` (being raised) gets an
  // OSError naming it as its context.
  void name_kept_backup(py::error_already_set& error) const;
  [[noreturn]] void raise(int err) const;
  // A journal's failure: the user's path where it is this file's, else the
  // entry it names.
  [[noreturn]] void raise(const CommitError& e) const;

 private:
  void locate();
  bool mount_point() const;
  int make_temporary();
  int open_waiting(const char* name, int flags) const;
  void write_all(int fd, std::string_view data, off_t at) const;
  void drop_own_backup() noexcept;

  py::object path_obj_;  // os.fspath() of the caller's path: every error names it, as the host's open() does
  std::string path_;     // its file-system name
  std::string dir_;      // the folder of the file the path leads to (with its last "/")
  std::string absolute_; // that folder's absolute path
  std::string entry_;    // that file's name in it
  int dir_fd_ = -1;      // open for reading, or only as a path where it may not be read
  Way way_ = Way::replace;
  bool exists_ = false;
  bool followed_ = false;  // the path names another file than its resolved form
  std::size_t new_size_ = 0;
  std::string_view held_;  // in place without a temporary: the content
  std::string owned_;      // ...kept here when the caller's bytes do not stay
  LockedTemporary temp_;   // the new content, mode 0600 until it is given its final attributes
  int target_fd_ = -1;     // in place: the file itself
  Keep keep_ = Keep::journal;
  std::size_t record_ = SIZE_MAX;
  LockedTemporary beside_;  // Keep::beside
  std::string beside_dir_;  // ...and the path of its folder
  Fd beside_state_;         // ...open
  bool changed_ = false;      // written in place (or renamed) in this attempt
  std::string kept_backup_;   // a backup that could not be put back (its path)
  int restore_errno_ = 0;
};

OutputFile::OutputFile(py::handle path) {
  // The whole-file write of a path object is what plain text lacks.
  steal(PyObject_GetAttrString(path.ptr(), "write_text"));
  path_obj_ = steal(PyOS_FSPath(path.ptr()));
  PyObject* name = nullptr;
  if (!PyUnicode_FSConverter(path_obj_.ptr(), &name)) throw py::error_already_set();
  py::object held = steal(name);
  path_.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
}

OutputFile::~OutputFile() {
  temp_.remove();
  if (kept_backup_.empty()) drop_own_backup();
  if (target_fd_ >= 0) ::close(target_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void OutputFile::raise(int err) const { raise_os_error(err, {}, path_obj_); }

void OutputFile::raise(const CommitError& e) const {
  if (e.message.empty() && e.path == dir_ + entry_) raise(e.code().value());
  raise_at(e.code().value(), e.message, e.path);
}

void OutputFile::examine(LockWait& wait) {
  struct stat st;
  bool found = ::stat(path_.c_str(), &st) == 0;
  if (!found && errno != ENOENT) raise(errno);
  if (found && S_ISDIR(st.st_mode)) raise(EISDIR);
  if (found && !S_ISREG(st.st_mode)) {
    way_ = Way::device;
    return;
  }
  locate();
  try {
    std::vector<Fd> locks = lock_and_recover({dir_fd_}, {file_at()}, wait);
    clean_up();
  } catch (const CommitError& e) {
    raise(e);
  }
  // Again: rolling back an abandoned commit may have put a file back.
  found = ::stat(path_.c_str(), &st) == 0;
  if (!found) {
    if (errno != ENOENT) raise(errno);
    return;  // a new file (at the end of a dangling link, too)
  }
  if (S_ISDIR(st.st_mode)) raise(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    way_ = Way::device;
    return;
  }
  if (::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) raise(errno);
  struct stat at;
  followed_ = ::fstatat(dir_fd_, entry_.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(at, st);
  exists_ = true;
  way_ = followed_ || st.st_nlink > 1 || mount_point() ? Way::in_place : Way::replace;
}

// The folder and name of the file the path leads to, its links followed one
// by one (the last one may lead nowhere yet); the folder is opened.
void OutputFile::locate() {
  std::string p = path_;
  for (int hops = 0;; ++hops) {
    struct stat ls;
    if (::lstat(p.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode)) break;
    if (hops == 40) raise(ELOOP);
    char text[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), text, sizeof text);
    if (n < 0) raise(errno);
    if (n == 0 || static_cast<std::size_t>(n) == sizeof text) raise(n == 0 ? ENOENT : ENAMETOOLONG);
    std::string target(text, static_cast<std::size_t>(n));
    if (target.front() != '/') {
      const std::size_t slash = p.rfind('/');
      if (slash != std::string::npos) target.insert(0, p, 0, slash + 1);
    }
    p = std::move(target);
  }
  const std::size_t slash = p.rfind('/');
  dir_ = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
  entry_ = slash == std::string::npos ? p : p.substr(slash + 1);
  if (entry_.empty() || entry_ == "." || entry_ == "..") raise(EISDIR);
  dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0 && errno == EACCES) dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) raise(errno);
  if (char* real = ::realpath(dir_.c_str(), nullptr)) {
    absolute_ = real;
    std::free(real);
  } else {
    absolute_ = "/proc/self/fd/" + std::to_string(dir_fd_);  // this process only: never found by another
  }
}

// Whether the entry is the root of a mount (a file bind-mounted over the
// name): no rename can replace it.
bool OutputFile::mount_point() const {
  struct statx stx;
  if (::statx(dir_fd_, entry_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// 0, or the errno that a folder refusing new entries gives (EACCES, EPERM).
int OutputFile::make_temporary() {
  try {
    temp_ = LockedTemporary::create(dir_fd_, entry_, TempKind::file);
    return 0;
  } catch (const std::system_error& e) {
    if (refused(e.code().value())) return e.code().value();
    raise(e.code().value());
  }
}

// open(2) that waits without the GIL (a FIFO waits for its reader) and
// answers Ctrl-C while it waits.
int OutputFile::open_waiting(const char* name, int flags) const {
  for (;;) {
    int fd, err;
    Py_BEGIN_ALLOW_THREADS
    fd = ::open(name, flags);
    err = errno;
    Py_END_ALLOW_THREADS
    if (fd >= 0) return fd;
    if (err != EINTR) raise(err);
    check_interrupt();
  }
}

void OutputFile::write_all(int fd, std::string_view data, off_t at) const {
  check_interrupt();
  if (const int err = write_interruptibly(fd, data, at)) raise(err);
}

void OutputFile::prepare(std::string_view bytes, bool bytes_stay) {
  new_size_ = bytes.size();
  if (way_ == Way::device) {
    target_fd_ = open_waiting(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    write_all(target_fd_, bytes, -1);
    const int r = ::close(std::exchange(target_fd_, -1));
    if (r != 0 && errno != EINTR) raise(errno);
    return;
  }
  if (way_ == Way::replace) {
    const int err = make_temporary();
    if (err == 0) {
      write_all(temp_.fd(), bytes, 0);
      return;
    }
    // A folder the caller may not write: a file in it that the caller may
    // write is written in place, as open(path, "w") would; a new one cannot be.
    if (!exists_) raise(err);
    way_ = Way::in_place;
  } else if (!bytes_stay && make_temporary() == 0) {
    write_all(temp_.fd(), bytes, 0);
    return;
  }
  if (bytes_stay) {
    held_ = bytes;
  } else {
    owned_.assign(bytes);
    held_ = owned_;
  }
}

void OutputFile::flush() {
  if (!temp_.valid()) return;
  int r, err;
  Py_BEGIN_ALLOW_THREADS
  r = ::fdatasync(temp_.fd());
  err = errno;
  Py_END_ALLOW_THREADS
  if (r != 0) raise(err);
}

void OutputFile::give_final_attributes() {
  try {
    if (!exists_) {
      give_new_file_attributes(dir_fd_, entry_, temp_.fd());
      return;
    }
    Fd from(::openat(dir_fd_, entry_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (from.get() < 0) {
      if (errno == EACCES) {  // unreadable to the caller: its attributes are kept by keeping the file
        way_ = Way::in_place;
        return;
      }
      raise(errno);
    }
    if (!carry_attributes(from.get(), temp_.fd())) way_ = Way::in_place;
  } catch (const std::system_error& e) {
    raise(e.code().value());
  }
}

CommitFile OutputFile::commit_file(std::size_t folder) const {
  CommitFile f;
  f.folder = folder;
  f.name = entry_;
  f.change = way_ == Way::in_place ? Change::rewritten : Change::renamed;
  f.new_fd = way_ == Way::in_place ? -1 : temp_.fd();
  if (way_ == Way::in_place) {
    if (!temp_.valid())
      f.new_digest = content_digest(held_);
    else if (!content_digest(temp_.fd(), f.new_digest))
      raise(errno);
  }
  return f;
}

void OutputFile::open_target() {
  if (target_fd_ >= 0) return;
  if (followed_) {
    target_fd_ = open_waiting(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else {
    target_fd_ = ::openat(dir_fd_, entry_.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (target_fd_ < 0) raise(errno);
  }
}

// A file the path names no entry of keeps its previous content in a locked
// temporary in the state folder for a failure in this process: no later
// writer could find the file again.
void OutputFile::keep_previous(const Between& between) {
  drop_own_backup();
  struct stat st;
  if (::fstat(target_fd_, &st) != 0) raise(errno);
  std::string path;
  Fd state = state_folder(path);
  try {
    if (state.get() >= 0) {
      beside_ = LockedTemporary::create(state.get(), entry_, TempKind::file);
      beside_dir_ = path;
      beside_state_ = std::move(state);
    }
  } catch (const std::system_error& e) {
    // The state folder's failure (its disk full, say), named as its own.
    if (!refused(e.code().value())) raise_at(e.code().value(), {}, path);
  }
  if (!beside_.valid()) {
    keep_ = Keep::nowhere;  // written all the same, as open(path, "w") would
    return;
  }
  const int err = copy_range(target_fd_, beside_.fd(), st.st_size, between);
  if (err != 0) {
    const std::string backup = beside_dir_ + "/" + beside_.name();
    drop_own_backup();
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) raise_at(err, {}, backup);  // the backup's write
    raise(err);
  }
}

void OutputFile::write_in_place(const Between& between) {
  changed_ = true;
  int err = temp_.valid() ? copy_range(temp_.fd(), target_fd_, static_cast<off_t>(new_size_), between)
                          : write_pieces(target_fd_, held_, 0, between);
  if (err == 0 && ::ftruncate(target_fd_, static_cast<off_t>(new_size_)) != 0) err = errno;
  if (err == 0 && ::fdatasync(target_fd_) != 0 && errno != EINVAL) err = errno;
  if (err != 0) raise(err);
}

int OutputFile::rename_into_place() noexcept {
  if (::renameat(dir_fd_, temp_.name().c_str(), dir_fd_, entry_.c_str()) != 0) return errno;
  temp_.forget();
  changed_ = true;
  return 0;
}

void OutputFile::restore() noexcept {
  if (!std::exchange(changed_, false) || way_ != Way::in_place || keep_ != Keep::beside || !beside_.valid()) return;
  struct stat st;
  int err = ::fstat(beside_.fd(), &st) != 0 ? errno : copy_range(beside_.fd(), target_fd_, st.st_size, [] {});
  if (err == 0 && ::ftruncate(target_fd_, st.st_size) != 0) err = errno;
  if (err == 0) {
    drop_own_backup();
    return;
  }
  restore_errno_ = err;
  kept_backup_ = beside_dir_ + (beside_dir_.empty() || beside_dir_.back() == '/' ? "" : "/") + beside_.name();
}

void OutputFile::kept_backup(std::string backup, int err) {
  kept_backup_ = std::move(backup);
  restore_errno_ = err;
}

void OutputFile::drop_own_backup() noexcept { beside_.remove(); }

void OutputFile::name_kept_backup(py::error_already_set& error) const {
  if (kept_backup_.empty()) return;
  const std::string message =
      std::string(std::strerror(restore_errno_)) + "; the previous content is kept whole in the backup";
  PyObject* backup = PyUnicode_DecodeFSDefaultAndSize(kept_backup_.data(), static_cast<Py_ssize_t>(kept_backup_.size()));
  PyObject* context = backup == nullptr ? nullptr
                                        : PyObject_CallFunction(PyExc_OSError, "isOOO", restore_errno_, message.c_str(),
                                                                path_obj_.ptr(), Py_None, backup);
  Py_XDECREF(backup);
  if (context == nullptr) {
    // Even the report failed: that error leaves, the first one its context.
    py::error_already_set failure;
    PyException_SetContext(failure.value().ptr(), error.value().inc_ref().ptr());
    throw failure;
  }
  PyException_SetContext(error.value().ptr(), context);
}

void OutputFile::finish() noexcept {
  temp_.remove();
  drop_own_backup();
  changed_ = false;
  if (target_fd_ >= 0) ::close(std::exchange(target_fd_, -1));
}

// ---- the set ------------------------------------------------------------------------

namespace {

// The journal of a commit: in a set every file the path names an entry
// of, alone only a file rewritten in place (a rename needs no backup).
CommitJournal begin_journal(const std::vector<OutputFile*>& files) {
  std::vector<OutputFile*> listed;
  for (OutputFile* f : files) {
    f->set_record(SIZE_MAX);
    f->set_keep(f->nameable() ? Keep::journal : Keep::beside);
    if (f->nameable() && (f->way() == Way::in_place || files.size() > 1)) listed.push_back(f);
  }
  if (listed.empty()) return CommitJournal();

  std::vector<CommitFolder> folders;
  auto index_of = [&folders](const CommitFolder& c) {
    struct stat a, b;
    if (::fstat(c.fd, &a) == 0)
      for (std::size_t i = 0; i < folders.size(); ++i)
        if (::fstat(folders[i].fd, &b) == 0 && same_file(a, b)) return i;
    folders.push_back(c);
    return folders.size() - 1;
  };
  std::vector<CommitFile> records;
  for (OutputFile* f : listed) {
    f->set_record(records.size());
    records.push_back(f->commit_file(index_of(f->folder())));
  }
  try {
    py::gil_scoped_release release;
    return CommitJournal::begin(std::move(folders), records);
  } catch (const CommitError& e) {
    auto named = std::find_if(listed.begin(), listed.end(), [&](const OutputFile* f) {
      return e.path == f->folder().path + f->entry();
    });
    (named != listed.end() ? *named : listed.front())->raise(e);
  }
}

// Everything of the attempt put back: the journal rolled back, the files
// without one restored from their own backups. A backup that cannot be put
// back stays (with its journal, for the next writer) and `error` names it.
void undo(const std::vector<OutputFile*>& files, CommitJournal& journal, py::error_already_set* error) {
  if (journal.active()) {
    try {
      py::gil_scoped_release release;
      journal.roll_back();
    } catch (const CommitError& e) {
      const std::string_view backup = std::string_view(e.path).substr(e.path.rfind('/') + 1);
      auto named = std::find_if(files.begin(), files.end(), [&](const OutputFile* f) {
        return temporary_name(f->entry(), journal.id(), TempKind::backup) == backup || e.path == f->folder().path + f->entry();
      });
      (named != files.end() ? *named : files.front())->kept_backup(e.path, e.code().value());
    } catch (const std::bad_alloc&) {
      // No memory to put it back: the journal stays for the next writer,
      // and whatever stopped the commit goes on.
    }
  }
  for (OutputFile* f : files) f->restore();
  if (error != nullptr)
    for (OutputFile* f : files) f->name_kept_backup(*error);
}

}  // namespace

OutputSet::OutputSet() = default;
OutputSet::~OutputSet() = default;

void OutputSet::add(py::handle path, std::string_view bytes) { add(path, bytes, false); }

void OutputSet::add(py::handle path, std::string_view bytes, bool bytes_stay) {
  auto file = std::make_unique<OutputFile>(path);
  HostLockWait wait;
  file->examine(wait);
  file->prepare(bytes, bytes_stay);
  files_.push_back(std::move(file));
}

void OutputSet::settle(py::handle path) {
  OutputFile file(path);
  HostLockWait wait;
  file.examine(wait);
}

void OutputSet::commit() {
  std::vector<OutputFile*> files;  // devices received their bytes when prepared
  for (auto& f : files_)
    if (f->way() != Way::device) files.push_back(f.get());
  // The new contents on the disk before any of them is put in place.
  for (OutputFile* f : files) f->flush();
  HostLockWait wait;
  for (;;) {
    bool done = false;
    OutputFile* busy = nullptr;
    std::vector<int> folders;
    std::vector<FileAt> at;
    for (OutputFile* f : files) {
      folders.push_back(f->dir_fd());
      at.push_back(f->file_at());
    }
    // Another writer of these files may have been stopped since they were
    // examined.
    std::vector<Fd> locks;
    try {
      locks = lock_and_recover(folders, at, wait);
    } catch (const CommitError& e) {
      files.front()->raise(e);
    }
    for (OutputFile* f : files) f->clean_up();
    {
      // Every catchable stop waits from the first backup to the end of the
      // commit; one that arrives while the commit can still be undone
      // undoes it, and takes effect when the hold ends.
      HeldSignals hold;
      const Between between = [&hold] {
        if (hold.stop_arrived()) throw Stopped{};
        check_interrupt();
      };
      CommitJournal journal;
      try {
        for (OutputFile* f : files)
          if (f->way() == Way::replace) f->give_final_attributes();
        journal = begin_journal(files);
        for (OutputFile* f : files)
          if (f->way() == Way::in_place) {
            f->open_target();
            if (f->keep() == Keep::beside) f->keep_previous(between);
          }
        for (OutputFile* f : files) {
          if (f->way() != Way::in_place) continue;
          f->write_in_place(between);
          if (f->record() != SIZE_MAX) {
            py::gil_scoped_release release;
            journal.rewritten(f->record());
          }
        }
        bool renamed = false;
        for (OutputFile* f : files)
          if (f->way() == Way::replace) {
            if (const int err = f->rename_into_place()) {
              if (err == EBUSY && !renamed) {
                busy = f;
                throw Busy{};
              }
              f->raise(err);
            }
            renamed = true;
          }
        {
          // The commit point: the journal's removal, once the folders hold
          // the new names on the disk.
          py::gil_scoped_release release;
          if (journal.active()) {
            journal.finish();
          } else {
            for (OutputFile* f : files)
              if (!sync_folder(f->dir_fd())) throw CommitError(errno, f->folder().path, "fsync");
          }
        }
        done = true;
      } catch (const Stopped&) {
        undo(files, journal, nullptr);
        // A signal that ends the process when the hold ends: nothing of
        // this writer may stay behind.
        if (hold.stop_ends_process())
          for (OutputFile* f : files) f->finish();
      } catch (const Busy&) {
        undo(files, journal, nullptr);
      } catch (const CommitError& e) {
        // finish() rolled back what it could not commit, or the folder
        // could not be synced after the rename.
        undo(files, journal, nullptr);
        files.front()->raise(e);
      } catch (py::error_already_set& e) {
        undo(files, journal, &e);
        throw;
      } catch (...) {
        undo(files, journal, nullptr);
        throw;
      }
      if (done)
        for (OutputFile* f : files) f->finish();
    }  // a held signal takes effect here
    if (done) {
      files_.clear();
      check_interrupt();  // a Ctrl-C held back by the commit
      return;
    }
    check_interrupt();
    // A rename refused by a mount point: that file is rewritten in place.
    // Else a held signal whose handler let the process go on: again.
    if (busy) busy->rewrite_instead();
  }
}

void raise_os_error(int err, const std::string& text, py::handle filename) {
  if (text.empty()) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  } else {
    // OSError(errno, text, filename) picks the subclass of the errno.
    py::object error = steal(PyObject_CallFunction(PyExc_OSError, "isO", err, text.c_str(), filename.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  }
  throw py::error_already_set();
}

int write_interruptibly(int fd, std::string_view data, off_t at) { return write_pieces(fd, data, at, host_interrupt()); }

void require_state_folder() {
  std::string path;
  std::vector<StateRefusal> refused;
  Fd state;
  {
    py::gil_scoped_release release;
    state = state_folder(path, &refused);
  }
  if (state.get() < 0) raise_at(refused.front().err, no_state_folder_text(refused), path);
}

void write_whole_file(py::handle path, std::string_view bytes) {
  OutputSet files;
  files.add(path, bytes, true);
  files.commit();
}

py::object default_text_bytes(py::handle text) {
  py::object locale = steal(PyImport_ImportModule("locale"));
  py::object encoding = steal(PyObject_CallMethod(locale.ptr(), "getpreferredencoding", "O", Py_False));
  const char* name = PyUnicode_AsUTF8(encoding.ptr());
  if (name == nullptr) throw py::error_already_set();
  return steal(PyUnicode_AsEncodedString(text.ptr(), name, "strict"));
}

}  // namespace vx::py
