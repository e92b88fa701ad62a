#include "polymesh_file_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorlix_mesh/host.h"

namespace vx::py {
namespace {

py::object child(py::handle dir, const std::string& name) {
  PyObject* p = PyNumber_TrueDivide(dir.ptr(), py::str(name).ptr());
  if (p == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// IsADirectoryError when `path` is a real directory (not a link to one):
// a file cannot be renamed over it. Paths the file system cannot name are
// left to the rename.
void refuse_directory(py::handle path) {
  PyObject* text = PyOS_FSPath(path.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  py::object holder = py::reinterpret_steal<py::object>(text);
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(text, &raw)) {
    PyErr_Clear();
    return;
  }
  py::object bytes = py::reinterpret_steal<py::object>(raw);
  struct stat st;
  if (::lstat(PyBytes_AS_STRING(raw), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, text);
    throw py::error_already_set();
  }
}

}  // namespace

py::object PolyMeshFileSet::open(const char* name) {
  const std::string stem = "." + std::string(name) + "." + std::to_string(::getpid()) + ".";
  for (int k = 0;; ++k) {
    py::object temp = child(dir_, stem + std::to_string(k) + ".tmp");
    py::object file;
    try {
      file = temp.attr("open")("x", py::arg("encoding") = "utf-8", py::arg("newline") = "\n");
    } catch (py::error_already_set& e) {
      // A name left by another writer: take the next one.
      if (k < 1000 && e.matches(PyExc_FileExistsError)) continue;
      throw;
    }
    entries_.push_back({std::move(temp), child(dir_, name)});
    return file;
  }
}

void PolyMeshFileSet::commit() {
  for (const Entry& e : entries_) refuse_directory(e.target);
  while (!entries_.empty()) {
    entries_.front().temp.attr("replace")(entries_.front().target);
    entries_.erase(entries_.begin());
  }
}

void PolyMeshFileSet::discard() noexcept {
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

}  // namespace vx::py
