#include "file_host.h"

#include <cerrno>

namespace vx::file_host {
namespace {

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

}  // namespace

void HostWait::interrupted() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void HostWait::say(const std::string& line) {
  py::object text = steal(PyUnicode_DecodeFSDefaultAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
  py::object args = steal(PyTuple_Pack(1, text.ptr())), kwargs = steal(Py_BuildValue("{s:O}", "flush", Py_True));
  steal(PyObject_Call(print_.ptr(), args.ptr(), kwargs.ptr()));
}

py::object fspath_of(py::handle path, std::string& bytes) {
  py::object text = steal(PyOS_FSPath(path.ptr()));
  PyObject* name = nullptr;
  if (!PyUnicode_FSConverter(text.ptr(), &name)) throw py::error_already_set();
  py::object held = steal(name);
  bytes.assign(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name)));
  return text;
}

void raise_os_error(int err, const std::string& text, py::handle filename) {
  if (text.empty()) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  } else {
    // OSError(errno, text, filename) picks the subclass of the errno.
    py::object message = steal(PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    py::object error = steal(PyObject_CallFunction(PyExc_OSError, "iOO", err, message.ptr(), filename.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  }
  throw py::error_already_set();
}

void raise_file_error(const file_rules::FileError& e, const std::vector<py::object>& names) {
  if (e.file < names.size()) raise_os_error(e.code().value(), e.message, names[e.file]);
  raise_os_error(e.code().value(), e.message,
                 steal(PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size()))));
}

}  // namespace vx::file_host
