// vorlix_base._files: the file rules of src/common as vorlix_base calls
// them. Only host conversions live here: paths, the callbacks, the host's
// lock released while a call waits, Ctrl-C, and OSError naming the path the
// caller gave. The callbacks' exceptions are raised as they are.
#include <Python.h>

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/file_set.h"
#include "common/rewrite_in_place.h"

namespace vx::vorlix_base {
namespace {

namespace py = pybind11;

// Seconds a whole-file write waits for the writers' lock of its folder.
constexpr double kFolderWait = 20.0;

// Raised from the host's pending signal handlers (Ctrl-C) between pauses.
void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

py::object decoded(const std::string& bytes) {
  return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), bytes.size()));
}

// The host's OSError of `err` (the subclass the errno picks), with `text`
// (the errno's own where empty) and `filename`.
void set_os_error(int err, const std::string& text, py::handle filename) {
  py::object message = text.empty() ? py::str(std::strerror(err)) : decoded(text);
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "iOO", err, message.ptr(), filename.ptr());
  if (exc != nullptr) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  }
}

// The path as given (os.fspath) and as bytes.
bool path_of(PyObject* arg, py::object& given, std::string& bytes) {
  given = py::reinterpret_steal<py::object>(PyOS_FSPath(arg));
  if (!given) return false;
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(given.ptr(), &encoded)) return false;
  bytes.assign(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
  Py_DECREF(encoded);
  return true;
}

class Host final : public RewriteHost {
 public:
  Host(py::handle rows, py::handle rewrite) : rows_(rows), rewrite_(rewrite) {}
  long layout_rows(std::string_view data) override {
    py::object n = py::reinterpret_borrow<py::object>(rows_)(py::bytes(data.data(), data.size()));
    return n.is_none() ? -1 : n.cast<long>();
  }
  std::string rewrite(std::string_view data) override {
    py::object text = py::reinterpret_borrow<py::object>(rewrite_)(py::bytes(data.data(), data.size()));
    return text.cast<std::string>();
  }
  void pause(double seconds) override {
    Py_BEGIN_ALLOW_THREADS
    RewriteHost::pause(seconds);
    Py_END_ALLOW_THREADS
    check_signals();
  }

 private:
  py::handle rows_, rewrite_;
};

class HostWait final : public LockWait {
 public:
  void begin() override { saved_ = PyEval_SaveThread(); }
  void end() override { PyEval_RestoreThread(saved_); }
  void interrupted() override { check_signals(); }

 private:
  PyThreadState* saved_ = nullptr;
};

// The error set, with a Ctrl-C that came while stops were held raised in
// its place (the error its context), so that the call ends by it.
PyObject* failed_or_interrupted() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (PyErr_CheckSignals() == 0) {
    PyErr_Restore(type, value, trace);
    return nullptr;
  }
  PyObject *stop_type, *stop, *stop_trace;
  PyErr_Fetch(&stop_type, &stop, &stop_trace);
  PyErr_NormalizeException(&stop_type, &stop, &stop_trace);
  PyException_SetContext(stop, value);  // takes `value`
  Py_XDECREF(type);
  Py_XDECREF(trace);
  PyErr_Restore(stop_type, stop, stop_trace);
  return nullptr;
}

// Runs `body`, turning what it throws into the host's exception: OSError
// naming `given` (or the entry beside it that failed), ValueError naming
// `given`. A Ctrl-C that came while stops were held is raised once it returns.
template <class Body>
PyObject* run(Body body, py::handle given) {
  try {
    body();
    check_signals();
    Py_RETURN_NONE;
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const FileError& e) {
    set_os_error(e.code().value(), e.message, e.file == 0 ? given : decoded(e.path));
  } catch (const Error& e) {
    PyErr_SetObject(PyExc_ValueError, py::str("{}: {}").format(decoded(e.message()), given).ptr());
  } catch (const std::system_error& e) {
    set_os_error(e.code().value(), "", given);
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return failed_or_interrupted();
}

PyObject* rewrite_in_place(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"path", "n_points", "keep_versions", "layout_rows", "rewrite", nullptr};
  PyObject *arg, *rows, *rewrite;
  long n_points;
  int keep;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OlpOO:rewrite_in_place", const_cast<char**>(names), &arg,
                                   &n_points, &keep, &rows, &rewrite))
    return nullptr;
  py::object given;
  std::string path;
  if (!path_of(arg, given, path)) return nullptr;
  Host host(rows, rewrite);
  return run([&] { vx::rewrite_in_place(path, n_points, keep != 0, host); }, given);
}

PyObject* write_whole_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"path", "data", "replace_link", nullptr};
  PyObject* arg;
  Py_buffer data;
  int replace_link = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oy*|$p:write_whole_file", const_cast<char**>(names), &arg, &data,
                                   &replace_link))
    return nullptr;
  struct Release {
    Py_buffer* b;
    ~Release() { PyBuffer_Release(b); }
  } release{&data};
  py::object given;
  std::string path;
  if (!path_of(arg, given, path)) return nullptr;
  HostWait wait;
  const std::string_view bytes(static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len));
  const vx::Reach reach = replace_link ? vx::Reach::name : vx::Reach::follow;
  return run([&] { vx::write_whole_file(path, bytes, wait, kFolderWait, reach); }, given);
}

PyMethodDef methods[] = {
    {"rewrite_in_place", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rewrite_in_place)),
     METH_VARARGS | METH_KEYWORDS,
     "rewrite_in_place(path, n_points, keep_versions, layout_rows, rewrite)\n--\n\n"
     "The airfoil profile at `path` rewritten in place to `n_points` points, the user's version kept first "
     "where `keep_versions`."},
    {"write_whole_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_whole_file)),
     METH_VARARGS | METH_KEYWORDS,
     "write_whole_file(path, data, *, replace_link=False)\n--\n\nThe bytes `data` written whole at `path`, on disk "
     "when it returns; with `replace_link` a link at `path` is replaced, never followed."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "vorlix_base._files", "The file rules of vorlix_base.", -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vx::vorlix_base

PyMODINIT_FUNC PyInit__files(void) { return PyModule_Create(&vx::vorlix_base::module); }
