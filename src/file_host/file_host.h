// The file rules (src/file_rules) as the extension modules call them:
// path objects become file-system names, the host's lock is released while
// a writer waits or writes, Ctrl-C ends a wait, the line that says why a
// wait lasts is printed, and every failure becomes the host's OSError
// naming the user's path (or the folder or hidden entry that failed).
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "file_rules/file_error.h"

namespace vx::file_host {

namespace py = pybind11;

// Waits and writes without the GIL; Ctrl-C raises the host's
// KeyboardInterrupt; a wait's line goes to the host's `print`.
class HostWait : public file_rules::LockWait {
 public:
  explicit HostWait(py::handle print) : print_(print) {}
  void begin() override { saved_ = PyEval_SaveThread(); }
  void end() override { PyEval_RestoreThread(saved_); }
  void interrupted() override;
  void say(const std::string& line) override;

 private:
  py::handle print_;
  PyThreadState* saved_ = nullptr;
};

// os.fspath() of the path object `path` (what errors name, as the host's
// open() does), and its file-system name in `bytes`.
py::object fspath_of(py::handle path, std::string& bytes);

// The host's OSError of `err` (the subclass the errno picks) naming the
// host object `filename`, with `text` as its message, or the errno's own
// where `text` is empty.
[[noreturn]] void raise_os_error(int err, const std::string& text, py::handle filename);
// The host's OSError for `e`: naming `names[e.file]` where the error is one
// of the caller's files, else the path it names.
[[noreturn]] void raise_file_error(const file_rules::FileError& e, const std::vector<py::object>& names);

}  // namespace vx::file_host
