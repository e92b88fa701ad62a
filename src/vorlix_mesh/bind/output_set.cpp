#include "output_set.h"

#include <cerrno>
#include <string>

#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {
namespace {

// os.fspath() of the path object, and its file-system name.
py::object fspath_of(py::handle path, std::string& bytes) {
  py::object text = steal(PyOS_FSPath(path.ptr()));
  PyObject* name = nullptr;
  if (!PyUnicode_FSConverter(text.ptr(), &name)) throw py::error_already_set();
  py::object held = steal(name);
  bytes.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
  return text;
}

// The host's OSError for `e`: naming the path object `paths[e.file]` where
// the error is that file's, else the path it names.
[[noreturn]] void raise_file_error(const vx::FileError& e, const std::vector<py::object>& paths) {
  if (e.file < paths.size()) raise_os_error(e.code().value(), e.message, paths[e.file]);
  py::object name = steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
  raise_os_error(e.code().value(), e.message, name);
}

}  // namespace

void HostLockWait::begin() { saved_ = PyEval_SaveThread(); }
void HostLockWait::end() { PyEval_RestoreThread(saved_); }
void HostLockWait::interrupted() { check_interrupt(); }

void OutputSet::add(py::handle path, std::string_view bytes) {
  // The whole-file write of a path object is what plain text lacks.
  steal(PyObject_GetAttrString(path.ptr(), "write_text"));
  std::string name;
  paths_.push_back(fspath_of(path, name));
  try {
    set_.put(set_.add(name), bytes);
  } catch (const vx::FileError& e) {
    raise_file_error(e, paths_);
  }
}

void OutputSet::settle(py::handle path) {
  std::string name;
  std::vector<py::object> paths{fspath_of(path, name)};
  HostLockWait wait;
  try {
    vx::FileSet(wait).add(name);
  } catch (const vx::FileError& e) {
    raise_file_error(e, paths);
  }
}

void OutputSet::commit() {
  try {
    set_.commit();
  } catch (const vx::FileError& e) {
    raise_file_error(e, paths_);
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

void write_whole_file(py::handle path, std::string_view bytes) {
  OutputSet files;
  files.add(path, bytes);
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
