#include "output_set.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "common/commit_journal.h"
#include "common/file_attributes.h"
#include "common/held_signals.h"
#include "common/locked_temporary.h"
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

bool refused(int err) { return err == EACCES || err == EPERM; }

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

// The system's folder for temporary files: TMPDIR, else /tmp.
std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}

}  // namespace

// How a file is put in place (see output_set.h).
enum class Way { replace, in_place, device };

// Where a file rewritten in place keeps its previous content meanwhile.
enum class Keep {
  journal,    // a backup of its folder's commit journal (common/commit_journal.h)
  beside,     // a locked temporary in its folder (the path names no entry of it)
  elsewhere,  // a file in the system's temporary folder (its own folder may not be written)
  nowhere,    // no backup can be made anywhere
};

class OutputFile {
 public:
  // The path object, taken in once (write_text offered, file-system name).
  explicit OutputFile(py::handle path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What stands at the path decides the way it is written; the folder's
  // abandoned commits are rolled back first.
  void examine();
  Way way() const { return way_; }
  // The content, whole: to the temporary, to the device, or (`bytes_stay`,
  // a file written in place) kept as the caller's view.
  void prepare(std::string_view bytes, bool bytes_stay);

  // ---- the commit (OutputSet::commit) ----
  // Replace: the temporary gets what the file it replaces has (owner, mode,
  // ACL, extended attributes), or what a new file would get; a file whose
  // attributes cannot all be carried is rewritten in place instead.
  void give_final_attributes();
  // A mount point at the name (the rename would be refused): in place.
  void rewrite_instead() { way_ = Way::in_place; }
  bool journal_allowed() const { return !followed_; }
  int dir_fd() const { return dir_fd_; }
  const std::string& entry() const { return entry_; }
  const std::string& dir() const { return dir_; }
  CommitFile commit_file() const;
  void set_keep(Keep keep) { keep_ = keep; }
  Keep keep() const { return keep_; }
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

 private:
  void locate();
  bool mount_point() const;
  int make_temporary();
  int open_waiting(const char* name, int flags) const;
  void write_all(int fd, std::string_view data, off_t at) const;
  void copy_whole(const struct stat& st, int backup, const Between& between);
  void drop_own_backup() noexcept;

  py::object path_obj_;  // os.fspath() of the caller's path: every error names it, as the host's open() does
  std::string path_;     // its file-system name
  std::string dir_;      // the folder of the file the path leads to
  std::string entry_;    // that file's name in it
  int dir_fd_ = -1;
  Way way_ = Way::replace;
  bool exists_ = false;
  bool followed_ = false;  // the path names another file than its resolved form
  std::size_t new_size_ = 0;
  std::string_view held_;  // in place without a temporary: the content
  std::string owned_;      // ...kept here when the caller's bytes do not stay
  LockedTemporary temp_;   // the new content, mode 0600 until it is given its final attributes
  int target_fd_ = -1;     // in place: the file itself
  Keep keep_ = Keep::journal;
  LockedTemporary beside_;   // Keep::beside
  int elsewhere_fd_ = -1;    // Keep::elsewhere, and its path
  std::string elsewhere_;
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
  if (elsewhere_fd_ >= 0) ::close(elsewhere_fd_);
  if (target_fd_ >= 0) ::close(target_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void OutputFile::raise(int err) const {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_obj_.ptr());
  throw py::error_already_set();
}

void OutputFile::examine() {
  struct stat st;
  bool found = ::stat(path_.c_str(), &st) == 0;
  if (!found && errno != ENOENT) raise(errno);
  if (found && S_ISDIR(st.st_mode)) raise(EISDIR);
  if (found && !S_ISREG(st.st_mode)) {
    way_ = Way::device;
    return;
  }
  locate();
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
// by one (the last one may lead nowhere yet); the folder is opened, its
// abandoned commits are rolled back and its abandoned temporaries go.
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
  dir_ = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  entry_ = slash == std::string::npos ? p : p.substr(slash + 1);
  if (entry_.empty() || entry_ == "." || entry_ == "..") raise(EISDIR);
  dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) raise(errno);
  Py_BEGIN_ALLOW_THREADS
  roll_back_abandoned_commits(dir_fd_);
  remove_abandoned_temporaries(dir_fd_);
  Py_END_ALLOW_THREADS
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

void OutputFile::give_final_attributes() {
  try {
    if (!exists_) {
      // What a new file gets here (the umask, the folder's default ACL),
      // read off an empty file made as open(path, "w") would make it.
      LockedTemporary probe = LockedTemporary::create(dir_fd_, entry_, TempKind::file, 0666);
      carry_attributes(probe.fd(), temp_.fd());
      probe.remove();
      return;
    }
    const int from = ::openat(dir_fd_, entry_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (from < 0) {
      if (errno == EACCES) {  // unreadable to the caller: its attributes are kept by keeping the file
        way_ = Way::in_place;
        return;
      }
      raise(errno);
    }
    bool all;
    try {
      all = carry_attributes(from, temp_.fd());
    } catch (...) {
      ::close(from);
      throw;
    }
    ::close(from);
    if (!all) way_ = Way::in_place;
  } catch (const std::system_error& e) {
    raise(e.code().value());
  }
}

CommitFile OutputFile::commit_file() const {
  CommitFile f;
  f.name = entry_;
  f.change = way_ == Way::in_place ? Change::rewritten : Change::renamed;
  f.new_fd = way_ == Way::in_place ? -1 : temp_.fd();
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

void OutputFile::keep_previous(const Between& between) {
  drop_own_backup();
  struct stat st;
  if (::fstat(target_fd_, &st) != 0) raise(errno);
  int backup = -1;
  if (keep_ == Keep::beside) {
    try {
      beside_ = LockedTemporary::create(dir_fd_, entry_, TempKind::file);
      backup = beside_.fd();
    } catch (const std::system_error& e) {
      if (!refused(e.code().value())) raise(e.code().value());
      keep_ = Keep::elsewhere;
    }
  }
  if (keep_ == Keep::elsewhere) {
    // Named for whose it is: the writer's user id, then the file's name.
    const std::string folder = temporary_folder();
    std::string name = "vorlix-backup-" + std::to_string(::geteuid()) + "-" + random_hex12() + "-" + entry_;
    if (name.size() > 255) name.resize(255);
    elsewhere_ = folder + "/" + name;
    // Without a name until it is whole, where the file system allows: a
    // writer killed during the copy leaves nothing.
    elsewhere_fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = elsewhere_fd_ >= 0;
    if (!unnamed) elsewhere_fd_ = ::open(elsewhere_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (elsewhere_fd_ < 0) {
      elsewhere_.clear();
      keep_ = Keep::nowhere;  // written all the same, as open(path, "w") would
      return;
    }
    backup = elsewhere_fd_;
    if (unnamed) {
      copy_whole(st, backup, between);
      const std::string self = "/proc/self/fd/" + std::to_string(elsewhere_fd_);
      // Unnamed still (no /proc): it serves a failure in this process all the same.
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, elsewhere_.c_str(), AT_SYMLINK_FOLLOW) != 0) elsewhere_.clear();
      return;
    }
  }
  copy_whole(st, backup, between);
}

// The previous content of the file, whole, to `backup`, which is never
// more open than the file it keeps.
void OutputFile::copy_whole(const struct stat& st, int backup, const Between& between) {
  int err = copy_range(target_fd_, backup, st.st_size, between);
  if (err == 0 && ::fchmod(backup, st.st_mode & 0777) != 0) err = errno;
  if (err != 0) {
    drop_own_backup();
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
  if (!std::exchange(changed_, false) || way_ != Way::in_place || keep_ == Keep::journal) return;
  const int backup = keep_ == Keep::beside ? beside_.fd() : elsewhere_fd_;
  if (backup < 0) return;
  struct stat st;
  int err = ::fstat(backup, &st) != 0 ? errno : copy_range(backup, target_fd_, st.st_size, [] {});
  if (err == 0 && ::ftruncate(target_fd_, st.st_size) != 0) err = errno;
  if (err == 0) {
    drop_own_backup();
    return;
  }
  restore_errno_ = err;
  kept_backup_ = keep_ == Keep::beside ? dir_ + beside_.name() : elsewhere_;
}

void OutputFile::kept_backup(std::string backup, int err) {
  kept_backup_ = std::move(backup);
  restore_errno_ = err;
}

void OutputFile::drop_own_backup() noexcept {
  beside_.remove();
  if (elsewhere_fd_ >= 0) {
    struct stat mine, at;
    if (::fstat(elsewhere_fd_, &mine) == 0 && ::lstat(elsewhere_.c_str(), &at) == 0 && same_file(mine, at))
      ::unlink(elsewhere_.c_str());
    ::close(std::exchange(elsewhere_fd_, -1));
    elsewhere_.clear();
  }
}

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

// The journal of one folder's files in a commit.
struct FolderCommit {
  std::vector<OutputFile*> files;
  CommitJournal journal;
};

bool same_folder(const OutputFile& a, const OutputFile& b) {
  struct stat x, y;
  return ::fstat(a.dir_fd(), &x) == 0 && ::fstat(b.dir_fd(), &y) == 0 && same_file(x, y);
}

// The journals of a commit: in a set every file that changes, alone only a
// file rewritten in place (a rename needs no backup), one journal for each
// folder. A folder the caller may not write gets none: its files keep their
// backups elsewhere.
std::vector<FolderCommit> begin_journals(const std::vector<OutputFile*>& files) {
  std::vector<FolderCommit> folders;
  for (OutputFile* f : files) {
    const bool in_place = f->way() == Way::in_place;
    if (in_place) f->set_keep(f->journal_allowed() ? Keep::journal : Keep::beside);
    if (!(in_place ? f->keep() == Keep::journal : files.size() > 1)) continue;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderCommit& c) { return same_folder(*c.files.front(), *f); });
    if (it == folders.end()) it = folders.insert(folders.end(), FolderCommit{});
    it->files.push_back(f);
  }
  for (auto c = folders.begin(); c != folders.end();) {
    std::vector<CommitFile> records;
    for (OutputFile* f : c->files) records.push_back(f->commit_file());
    try {
      py::gil_scoped_release release;
      c->journal = CommitJournal::begin(c->files.front()->dir_fd(), c->files.front()->entry(), records);
      ++c;
    } catch (const CommitError& e) {
      const bool all_in_place = std::all_of(c->files.begin(), c->files.end(),
                                            [](const OutputFile* f) { return f->way() == Way::in_place; });
      if (refused(e.code().value()) && all_in_place) {
        for (OutputFile* f : c->files) f->set_keep(Keep::elsewhere);
        c = folders.erase(c);
        continue;
      }
      auto named = std::find_if(c->files.begin(), c->files.end(), [&](const OutputFile* f) { return f->entry() == e.file; });
      (named != c->files.end() ? *named : c->files.front())->raise(e.code().value());
    }
  }
  return folders;
}

// Everything of the attempt put back: the journals rolled back, the files
// without one restored from their own backups. A backup that cannot be put
// back stays (with its journal, for the next writer) and `error` names it.
void undo(const std::vector<OutputFile*>& files, std::vector<FolderCommit>& folders,
          py::error_already_set* error) {
  for (auto c = folders.rbegin(); c != folders.rend(); ++c) {
    if (!c->journal.active()) continue;
    try {
      py::gil_scoped_release release;
      c->journal.roll_back();
    } catch (const CommitError& e) {
      for (std::size_t k = 0; k < c->files.size(); ++k)
        if (c->journal.backup(k) == e.file || k + 1 == c->files.size()) {
          c->files[k]->kept_backup(c->files[k]->dir() + e.file, e.code().value());
          break;
        }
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
  file->examine();
  file->prepare(bytes, bytes_stay);
  files_.push_back(std::move(file));
}

void OutputSet::commit() {
  std::vector<OutputFile*> files;  // devices received their bytes when prepared
  for (auto& f : files_)
    if (f->way() != Way::device) files.push_back(f.get());
  for (;;) {
    bool done = false;
    OutputFile* busy = nullptr;
    {
      // Every catchable stop waits from the first backup to the end of the
      // commit; one that arrives while the commit can still be undone
      // undoes it, and takes effect when the hold ends.
      HeldSignals hold;
      const Between between = [&hold] {
        if (hold.stop_arrived()) throw Stopped{};
        check_interrupt();
      };
      std::vector<FolderCommit> folders;
      try {
        for (OutputFile* f : files)
          if (f->way() == Way::replace) f->give_final_attributes();
        folders = begin_journals(files);
        for (OutputFile* f : files)
          if (f->way() == Way::in_place) {
            f->open_target();
            if (f->keep() != Keep::journal) f->keep_previous(between);
          }
        for (OutputFile* f : files)
          if (f->way() == Way::in_place) f->write_in_place(between);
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
        done = true;
      } catch (const Stopped&) {
        undo(files, folders, nullptr);
      } catch (const Busy&) {
        undo(files, folders, nullptr);
      } catch (py::error_already_set& e) {
        undo(files, folders, &e);
        throw;
      } catch (...) {
        undo(files, folders, nullptr);
        throw;
      }
      if (done) {
        {
          // The commit point of each folder: its journal's removal.
          py::gil_scoped_release release;
          for (auto& c : folders)
            if (c.journal.active()) c.journal.finish();
        }
        for (OutputFile* f : files) f->finish();
      }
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

int write_interruptibly(int fd, std::string_view data, off_t at) { return write_pieces(fd, data, at, host_interrupt()); }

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
