/*
 * Writes host files whole through one FileSet per OutputSet. add records each path's os.fspath()
 * text and puts the bytes into the set, commit places all of them together, and a FileError from
 * either step becomes a host error naming the recorded paths. write_whole_file is a one-file
 * OutputSet.
 */
#include "output_set.h"

#include <string>

#include "vorlix_mesh/host.h"
#include "host_values.h"

namespace vx::py {

HostLockWait::HostLockWait() : HostWait(builtin(Builtin::print)) {}

void OutputSet::add(py::handle path, std::string_view bytes) {
  // The whole-file write of a path object is what plain text lacks.
  steal(PyObject_GetAttrString(path.ptr(), "write_text"));
  std::string name;
  paths_.push_back(file_host::fspath_of(path, name));
  try {
    set_.put(set_.add(name), bytes);
  } catch (const file_rules::FileError& e) {
    file_host::raise_file_error(e, paths_);
  }
}

void OutputSet::settle(py::handle path) {
  std::string name;
  // settle uses a throwaway FileSet with its own wait; adding the name is the whole step, and the
  // set is never committed.
  std::vector<py::object> paths{file_host::fspath_of(path, name)};
  HostLockWait wait;
  try {
    file_rules::FileSet(wait).add(name);
  } catch (const file_rules::FileError& e) {
    file_host::raise_file_error(e, paths);
  }
}

void OutputSet::commit() {
  try {
    set_.commit();
  } catch (const file_rules::FileError& e) {
    file_host::raise_file_error(e, paths_);
  }
}

void write_whole_file(py::handle path, std::string_view bytes) {
  OutputSet files;
  files.add(path, bytes);
  files.commit();
}

py::object default_text_bytes(py::handle text) {
  py::object locale = steal(PyImport_ImportModule("locale"));
  // Passing False reads the preferred encoding without setting the locale.
  py::object encoding = steal(PyObject_CallMethod(locale.ptr(), "getpreferredencoding", "O", Py_False));
  const char* name = PyUnicode_AsUTF8(encoding.ptr());
  if (name == nullptr) throw py::error_already_set();
  return steal(PyUnicode_AsEncodedString(text.ptr(), name, "strict"));
}

}  // namespace vx::py
