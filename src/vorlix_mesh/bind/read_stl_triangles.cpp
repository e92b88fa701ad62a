// _read_stl_triangles: an STL file, binary or text, as (n, 3, 3) float64.
//
// Ctrl-C stops the read every megabyte or so; running out of memory raises
// a MemoryError naming the file, what was being read and its size (the
// host's own MemoryError, when there is one, as its cause).
#include <sys/stat.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/errors.h"
#include "formats/stl.h"

#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "host_values.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

// Result storage in a new host array; numbers the plain parser declines go
// through the host's float(), whose ValueError names the token.
class HostStlSink final : public formats::StlSink {
 public:
  double* triangles(std::size_t n) override {
    requested_ = n;
    npy_intp dims[3] = {static_cast<npy_intp>(n), 3, 3};
    array_ = steal(PyArray_SimpleNew(3, dims, NPY_FLOAT64));
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.ptr())));
  }
  double number(std::string_view token) override {
    py::object text = steal(PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict"));
    return host_float_of(text.ptr());
  }
  py::object array_;
  std::size_t requested_ = 0;  // triangles asked for, 0 before
};

// The size of the file at `path` in bytes, for a message; -1 when unknown
// (memory too short even for its name). Other host errors of the path
// (an interrupt in its __fspath__) reach the caller.
long long file_size(py::handle path) {
  struct stat st;
  try {
    py::object name = fs_bytes(path);
    if (::stat(PyBytes_AS_STRING(name.ptr()), &st) == 0) return static_cast<long long>(st.st_size);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
  }
  return -1;
}

// "Out of memory while reading the triangles of the binary STL file '<path>'
// (N triangles).", as the wingbox run names a stage that runs out, with
// the host's MemoryError as its cause when there is one.
[[noreturn]] void out_of_memory(const std::string& doing, const std::string& path_text, const std::string& counts,
                                py::error_already_set* cause) {
  raise_with_cause(PyExc_MemoryError, "Out of memory while " + doing + " '" + path_text + "' (" + counts + ").", cause);
}

std::string bytes_text(long long n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

py::object read_stl_triangles(py::handle stl_path) {
  py::object path = call_as_path(stl_path);
  py::object data;
  try {
    data = path.attr("read_bytes")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    const long long size = file_size(path);
    out_of_memory("reading the STL file", utf8_keeping_surrogates(py::str(path)),
                  size < 0 ? "size unknown" : bytes_text(size), &e);
  }
  if (!PyBytes_Check(data.ptr())) throw py::type_error("read_bytes() did not return bytes");
  // A file name with undecodable bytes keeps them (as lone surrogates) in
  // the messages that name it.
  const std::string path_text = utf8_keeping_surrogates(py::str(path));
  const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr()));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
  HostStlSink sink;
  // What was being read when memory ran out.
  auto stage = [&] {
    const std::uint64_t binary = formats::stl_binary_count(bytes, size);
    const std::uint64_t n = binary > 0 ? binary : sink.requested_;
    return std::pair<std::string, std::string>{
        std::string("reading the triangles of the ") + (binary > 0 ? "binary" : "text") + " STL file",
        n > 0 ? std::to_string(n) + (n == 1 ? " triangle" : " triangles")
              : bytes_text(static_cast<long long>(size)) + " of text"};
  };
  try {
    formats::read_stl(bytes, size, path_text, sink, &check_interrupt);
  } catch (const std::bad_alloc&) {
    const auto [doing, counts] = stage();
    out_of_memory(doing, path_text, counts, nullptr);
  } catch (const std::length_error&) {
    const auto [doing, counts] = stage();
    out_of_memory(doing, path_text, counts, nullptr);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_MemoryError)) throw;
    const auto [doing, counts] = stage();
    out_of_memory(doing, path_text, counts, &e);
  }
  return sink.array_;
}

py::object impl(const Args& a) { return read_stl_triangles(a[0]); }

}  // namespace

extern const FuncDef def_read_stl_triangles{
    .name = "_read_stl_triangles",
    .params = {{"stl_path", Kind::Any, nullptr}},
    .doc = sectioned_doc(
               "Read an STL file and return its triangle coordinates.",
               {{"`stl_path`", "path of a binary or text STL file, as text or a path object."}},
               {"returns an (N, 3, 3) float64 array (triangle, corner, xyz) in file order, N >= 1.",
                "raises RuntimeError when no triangles can be parsed, ValueError for text that is not UTF-8, a "
                "vertex line with fewer than three coordinates or a coordinate that is not a number, MemoryError "
                "naming the file, what was being read and its size when memory runs out, and KeyboardInterrupt "
                "on Ctrl-C."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_read_stl_triangles);

py::object call_read_stl_triangles(py::handle stl_path) {
  return call_by_name(
      def_read_stl_triangles, [&] { return read_stl_triangles(stl_path); },
      [&](py::handle f) -> py::object { return f(stl_path); });
}

}  // namespace vx::py
