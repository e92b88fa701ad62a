// _as_path: one user path normalised through the host's Path.
#include "vorlix_mesh/late_bound.h"
#include "wing_fea_calls.h"

namespace vx::py {
namespace {

py::object as_path(py::handle path_like) {
  py::object path = global(VX_NAME("Path"))(path_like);
  return path.attr("expanduser")().attr("resolve")();
}

py::object impl(const Args& a) { return as_path(a[0]); }

}  // namespace

extern const FuncDef def_as_path{
    .name = "_as_path",
    .params = {{"path_like", Kind::Any, nullptr}},
    .doc = sectioned_doc("Normalize one user path-like value into a resolved `Path`.",
                         {{"`path_like`", "a path as text or a path object."}},
                         {"returns a new `Path` with the home shorthand expanded, made absolute and with symbolic links "
                          "resolved as far as the path exists; the path need not exist."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_as_path);

py::object call_as_path(py::handle path_like) {
  return call_by_name(
      def_as_path, [&] { return as_path(path_like); }, [&](py::handle f) -> py::object { return f(path_like); });
}

}  // namespace vx::py
