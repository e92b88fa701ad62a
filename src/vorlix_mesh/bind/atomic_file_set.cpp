#include "atomic_file_set.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {
namespace {

py::object child(py::handle dir, py::handle name) {
  PyObject* p = PyNumber_TrueDivide(dir.ptr(), name.ptr());
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// IsADirectoryError when `path` is a real folder (not a link to one): a
// file cannot be renamed over it.
void refuse_directory(py::handle path) {
  py::object name = fs_bytes(path);
  struct stat st;
  if (name && ::lstat(PyBytes_AS_STRING(name.ptr()), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    py::object text = steal(PyOS_FSPath(path.ptr()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, text.ptr());
    throw py::error_already_set();
  }
}

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Removes the regular files named ".<name>.<pid>.<k>.tmp" in `dir` whose pid
// names no running process: temporaries of a writer that was killed before
// it could remove them. The own process's temporaries are never touched
// (another thread may be writing them), nor a pid whose process exists or
// cannot be asked about. Never raises.
void remove_stale_temporaries(py::handle dir, py::handle name) {
  py::object dir_name = fs_bytes(dir);
  PyObject* encoded = PyUnicode_EncodeFSDefault(name.ptr());
  if (!dir_name || encoded == nullptr) {
    PyErr_Clear();
    return;
  }
  py::object name_bytes = py::reinterpret_steal<py::object>(encoded);
  const std::string prefix = "." + std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded)) + ".";
  constexpr std::string_view suffix = ".tmp";
  DIR* d = ::opendir(PyBytes_AS_STRING(dir_name.ptr()));
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() <= prefix.size() + suffix.size() || entry.substr(0, prefix.size()) != prefix ||
        entry.substr(entry.size() - suffix.size()) != suffix)
      continue;
    const std::string_view numbers = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    const std::size_t dot = numbers.find('.');
    if (dot == std::string_view::npos || !all_digits(numbers.substr(0, dot)) || !all_digits(numbers.substr(dot + 1)))
      continue;
    const long long pid = std::stoll(std::string(numbers.substr(0, dot)));
    if (pid <= 0 || pid > INT_MAX || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// An exclusive flock on the folder, held until destruction. Each holder
// opens the folder itself, so threads of one process exclude each other as
// processes do. The wait runs without the GIL. Where the folder cannot be
// opened for reading or its file system keeps no locks, the set is renamed
// unlocked, as it was before there was a lock.
class FolderLock {
 public:
  explicit FolderLock(py::handle dir) {
    py::object name = fs_bytes(dir);
    if (!name) return;
    fd_ = ::open(PyBytes_AS_STRING(name.ptr()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    for (;;) {
      int r, err;
      Py_BEGIN_ALLOW_THREADS
      r = ::flock(fd_, LOCK_EX);
      err = errno;
      Py_END_ALLOW_THREADS
      if (r == 0) return;
      if (err != EINTR) break;
      if (PyErr_CheckSignals() < 0) {  // an interrupt while waiting ends the write
        ::close(fd_);
        fd_ = -1;
        throw py::error_already_set();
      }
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// The permission bits of the regular file at `target`, given to `temp`; a
// new file keeps the mode it was created with.
void keep_mode(py::handle temp, py::handle target) {
  py::object target_name = fs_bytes(target), temp_name = fs_bytes(temp);
  struct stat st;
  if (!target_name || !temp_name || ::lstat(PyBytes_AS_STRING(target_name.ptr()), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  if (::chmod(PyBytes_AS_STRING(temp_name.ptr()), st.st_mode & 0777) != 0) {
    py::object text = steal(PyOS_FSPath(temp.ptr()));
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, text.ptr());
    throw py::error_already_set();
  }
}

}  // namespace

py::object AtomicFileSet::open(py::handle name, TextEncoding encoding) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "file name must be str, not %.200s", Py_TYPE(name.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object target = child(dir_, name);
  refuse_directory(target);
  remove_stale_temporaries(dir_, name);
  const long pid = static_cast<long>(::getpid());
  for (int k = 0;; ++k) {
    py::object temp = child(dir_, steal(PyUnicode_FromFormat(".%U.%ld.%d.tmp", name.ptr(), pid, k)));
    py::object file;
    try {
      if (encoding == TextEncoding::utf8_lf)
        file = temp.attr("open")("x", py::arg("encoding") = "utf-8", py::arg("newline") = "\n");
      else
        file = temp.attr("open")("x");
    } catch (py::error_already_set& e) {
      // A name taken by another writer: take the next one.
      if (k < 1000 && e.matches(PyExc_FileExistsError)) continue;
      throw;
    }
    entries_.push_back({std::move(temp), std::move(target)});
    return file;
  }
}

void AtomicFileSet::commit() {
  std::optional<FolderLock> lock;
  if (entries_.size() > 1) lock.emplace(dir_);
  for (const Entry& e : entries_) refuse_directory(e.target);
  for (const Entry& e : entries_) keep_mode(e.temp, e.target);
  while (!entries_.empty()) {
    entries_.front().temp.attr("replace")(entries_.front().target);
    entries_.erase(entries_.begin());
  }
}

void AtomicFileSet::discard() noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  for (Entry& e : entries_) {
    PyObject* r = PyObject_CallMethod(e.temp.ptr(), "unlink", nullptr);
    if (r == nullptr) PyErr_Clear();
    Py_XDECREF(r);
  }
  entries_.clear();
  PyErr_Restore(type, value, trace);
}

void write_text_whole(py::handle path, py::handle text) {
  AtomicFileSet files(path.attr("parent"));
  try {
    py::object file = files.open(path.attr("name"), TextEncoding::platform_default);
    try {
      file.attr("write")(text);
    } catch (...) {
      try {
        file.attr("close")();
      } catch (...) {
      }
      throw;
    }
    file.attr("close")();
    files.commit();
  } catch (...) {
    files.discard();
    throw;
  }
}

}  // namespace vx::py
