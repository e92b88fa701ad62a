// _read_stl_triangles: an STL file, binary or text, as (n, 3, 3) float64.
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
    npy_intp dims[3] = {static_cast<npy_intp>(n), 3, 3};
    array_ = steal(PyArray_SimpleNew(3, dims, NPY_FLOAT64));
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array_.ptr())));
  }
  double number(std::string_view token) override {
    py::object text = steal(PyUnicode_DecodeUTF8(token.data(), static_cast<Py_ssize_t>(token.size()), "strict"));
    return host_float_of(text.ptr());
  }
  py::object array_;
};

py::object read_stl_triangles(py::handle stl_path) {
  py::object path = call_as_path(stl_path);
  py::object data = path.attr("read_bytes")();
  if (!PyBytes_Check(data.ptr())) throw py::type_error("read_bytes() did not return bytes");
  const std::string path_text = py::str(path);
  HostStlSink sink;
  formats::read_stl(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.ptr())),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())), path_text, sink);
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
                "raises RuntimeError when no triangles can be parsed, and ValueError for text that is not UTF-8, a "
                "vertex line with fewer than three coordinates or a coordinate that is not a number."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_read_stl_triangles);

py::object call_read_stl_triangles(py::handle stl_path) {
  return call_by_name(
      def_read_stl_triangles, [&] { return read_stl_triangles(stl_path); },
      [&](py::handle f) -> py::object { return f(stl_path); });
}

}  // namespace vx::py
