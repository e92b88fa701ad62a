// sanitize_iges: the pyGeo copy of an IGES file.
//
// The file is read through the host's path object (default encoding,
// universal newlines); the copy, encoded as the host's default text write
// encodes it, is written whole or not at all (output_set.h). The repair runs
// in C++ on the string's own code units, so an ASCII file is never widened,
// and looks for Ctrl-C every megabyte or so.
#include "formats/iges.h"

#include "vorlix_mesh/late_bound.h"
#include "host_values.h"
#include "output_set.h"
#include "surface_generator_calls.h"

namespace vx::py {
namespace {

// A path given as text becomes a path object; anything else is used as the
// path object it is.
py::object as_path(py::handle p) {
  if (PyUnicode_Check(p.ptr())) return global(VX_NAME("Path"))(p);
  return py::reinterpret_borrow<py::object>(p);
}

template <class Ch>
py::object repaired(PyObject* text, int kind) {
  const std::span<const Ch> in(static_cast<const Ch*>(PyUnicode_DATA(text)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
  const std::vector<Ch> out = vx::formats::sanitize_iges(in, &check_interrupt);
  return steal(PyUnicode_FromKindAndData(kind, out.data(), static_cast<Py_ssize_t>(out.size())));
}

py::object sanitize(py::handle iges_path, py::handle pygeo_iges_path) {
  py::object source = as_path(iges_path);
  py::object result = py::reinterpret_borrow<py::object>(pygeo_iges_path);
  if (result.is_none()) {
    py::object name = py::object(source.attr("stem")) + py::str("_pygeo") + py::object(source.attr("suffix"));
    result = source.attr("with_name")(name);
  }
  py::object text = source.attr("read_text")();
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "read_text() returned %.200s, not str", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
  py::object copy;
  switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND:
      copy = repaired<std::uint8_t>(text.ptr(), PyUnicode_1BYTE_KIND);
      break;
    case PyUnicode_2BYTE_KIND:
      copy = repaired<std::uint16_t>(text.ptr(), PyUnicode_2BYTE_KIND);
      break;
    default:
      copy = repaired<std::uint32_t>(text.ptr(), PyUnicode_4BYTE_KIND);
      break;
  }
  py::object bytes = default_text_bytes(copy);
  write_whole_file(as_path(result),
                   std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
  return result;
}

py::object impl(const Args& a) { return sanitize(a[0], a[1]); }

py::object make_defaults() { return py::make_tuple(py::none()); }

}  // namespace

extern const FuncDef def_sanitize_iges{
    .name = "sanitize_iges",
    .params = {{"iges_path", Kind::Any, "Path"}, {"pygeo_iges_path", Kind::Any, "Path | None"}},
    .make_defaults = &make_defaults,
    .doc = summary_with_notes("Create a pyGeo-only IGES copy while keeping OpenVSP IGES unchanged.",
                       "pyGeo cannot read the empty numeric tokens (two adjacent commas) that\n"
                       "OpenVSP writes into the parameter-data records of an IGES file, so the\n"
                       "copy fills each with 0.0. The exported IGES file itself stays unchanged\n"
                       "for viewers and for OpenVSP. Without pygeo_iges_path the copy is written\n"
                       "beside the input with \"_pygeo\" added to its stem; returns its path."),
    .impl = &impl,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_sanitize_iges);

py::object call_sanitize_iges(py::handle iges_path) {
  return call_by_name(
      def_sanitize_iges,
      [&] { return sanitize(iges_path, py::none()); },
      [&](py::handle f) { return py::object(f(iges_path)); });
}

}  // namespace vx::py
