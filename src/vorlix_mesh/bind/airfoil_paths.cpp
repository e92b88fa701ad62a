// resolve_profiles_dir / find_existing_airfoil_file: where a case's airfoil
// coordinate files live and which local file a profile token names.
//
// Every path operation is the host's pathlib (`Path` looked up in the module
// namespace at call time): construction, resolve(), expanduser(), joining,
// name, stem, exists() and is_file(); text operations are the host's str
// methods. Neither function creates, reads or writes anything.
#include "airfoil_paths.h"

#include "vorlix_mesh/host.h"
#include "vorlix_mesh/late_bound.h"
#include "host_values.h"

namespace vx::py {
namespace {

py::object join(py::handle folder, py::handle component) {
  return steal(PyNumber_TrueDivide(folder.ptr(), component.ptr()));
}

py::object impl_resolve_profiles_dir(const Args& a) {
  py::object path_type = global(VX_NAME("Path"));
  py::object profiles = py::str("profiles");
  py::object output_profiles_dir = join(call_method(path_type(a[0]), VX_NAME("resolve")), profiles);
  py::object cwd = call_method(path_type, VX_NAME("cwd"));
  py::object cwd_profiles_dir = join(call_method(cwd, VX_NAME("resolve")), profiles);
  if (truthy(call_method(output_profiles_dir, VX_NAME("exists")))) return output_profiles_dir;
  if (truthy(call_method(cwd_profiles_dir, VX_NAME("exists")))) return cwd_profiles_dir;
  return output_profiles_dir;
}

py::object find_existing_airfoil_file(py::handle profile, py::handle profiles_dir) {
  py::object path_type = global(VX_NAME("Path"));
  py::object raw_path = call_method(path_type(call_method(profile, VX_NAME("strip"))), VX_NAME("expanduser"));
  py::object stem = steal(PyObject_GetAttr(raw_path.ptr(), VX_NAME("stem")));

  py::list candidates;
  if (truthy(call_method(raw_path, VX_NAME("is_absolute")))) {
    candidates.append(raw_path);
  } else {
    py::object cwd = call_method(path_type, VX_NAME("cwd"));
    candidates.append(call_method(join(cwd, raw_path), VX_NAME("resolve")));
    py::object name = steal(PyObject_GetAttr(raw_path.ptr(), VX_NAME("name")));
    candidates.append(call_method(join(profiles_dir, name), VX_NAME("resolve")));
  }
  if (truthy(stem)) {
    py::object dat = py::str(".dat");
    candidates.append(call_method(join(profiles_dir, steal(PyNumber_Add(stem.ptr(), dat.ptr()))), VX_NAME("resolve")));
    py::object lower = call_method(stem, VX_NAME("lower"));
    candidates.append(call_method(join(profiles_dir, steal(PyNumber_Add(lower.ptr(), dat.ptr()))), VX_NAME("resolve")));
  }

  // Candidates are told apart by their text: a repeated text would only
  // repeat an answer already had.
  py::object seen = steal(PySet_New(nullptr));
  for (py::handle candidate : candidates) {
    py::object candidate_str = text_of(candidate);
    int known = PySet_Contains(seen.ptr(), candidate_str.ptr());
    if (known < 0) throw py::error_already_set();
    if (known) continue;
    if (PySet_Add(seen.ptr(), candidate_str.ptr()) < 0) throw py::error_already_set();
    if (truthy(call_method(candidate, VX_NAME("is_file")))) return py::reinterpret_borrow<py::object>(candidate);
  }
  return py::none();
}

py::object impl_find_existing_airfoil_file(const Args& a) { return find_existing_airfoil_file(a[0], a[1]); }

}  // namespace

extern const FuncDef def_resolve_profiles_dir{
    .name = "resolve_profiles_dir",
    .params = {{"output_dir", Kind::Any, "Path"}},
    .doc = "Pick the case-local profiles directory, falling back to the current working directory.",
    .impl = &impl_resolve_profiles_dir,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_resolve_profiles_dir);

extern const FuncDef def_find_existing_airfoil_file{
    .name = "find_existing_airfoil_file",
    .params = {{"profile", Kind::ExactStr, "str"}, {"profiles_dir", Kind::Any, "Path"}},
    .doc = "Resolve an existing local airfoil file from an explicit path or the profiles directory.",
    .impl = &impl_find_existing_airfoil_file,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_find_existing_airfoil_file);

py::object call_find_existing_airfoil_file(py::handle profile, py::handle profiles_dir) {
  return call_by_name(
      def_find_existing_airfoil_file, [&] { bind_type_test(def_find_existing_airfoil_file, 0, profile.ptr()); },
      [&] { return find_existing_airfoil_file(profile, profiles_dir); },
      [&](py::handle f) -> py::object { return f(profile, profiles_dir); });
}

}  // namespace vx::py
