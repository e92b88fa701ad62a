// get_airfoil_profile: a profile token resolved to NACA 4-digit parameters,
// an existing local coordinate file (normalised in place) or a download from
// the UIUC airfoil database into the profiles folder (then resampled).
//
// normalize_airfoil_name and resample_downloaded_airfoil are the two small
// steps of the download branch. Every callee, ours and the sibling module's,
// is looked up by name in the module namespace when it is called; path and
// text operations are the host's.
#include "../host.h"
#include "../late_bound.h"
#include "airfoil_support.h"
#include "host_values.h"

namespace vx::py {

extern const FuncDef def_is_naca4;
extern const FuncDef def_parse_naca4;
extern const FuncDef def_find_existing_airfoil_file;
extern const FuncDef def_normalize_airfoil_name;
extern const FuncDef def_resample_downloaded_airfoil;

namespace {

using airfoil::call_method;
using airfoil::text_of;

constexpr int kTargetPoints = 200;

// The seven entries of a profile record, in their fixed order.
py::dict profile_record(const char* kind, py::handle name, py::handle camber, py::handle camber_loc,
                        py::handle thick, py::handle file_path, py::handle download_message) {
  py::dict record;
  record["kind"] = py::str(kind);
  record["name"] = name;
  record["camber"] = camber;
  record["camber_loc"] = camber_loc;
  record["thick"] = thick;
  record["file_path"] = file_path;
  record["download_message"] = download_message;
  return record;
}

py::object impl_normalize_airfoil_name(const Args& a) {
  py::object path = global(VX_NAME("Path"))(call_method(a[0], VX_NAME("strip")));
  py::object stem = steal(PyObject_GetAttr(path.ptr(), VX_NAME("stem")));
  py::object lower = call_method(stem, VX_NAME("lower"));
  return lower.attr(VX_NAME("replace"))(" ", "");
}

py::object impl_resample_downloaded_airfoil(const Args& a) {
  global(VX_NAME("ensure_airfoil_dat_format"))(a[0], py::arg("target_points") = a[1]);
  return py::none();
}

py::object impl_get_airfoil_profile(const Args& a) {
  py::handle profile = a[0];
  py::handle profiles_dir = a[1];
  py::str empty("");
  py::float_ zero(0.0);

  if (truthy(airfoil::call_by_name(def_is_naca4, {profile}))) {
    py::tuple parameters = unpack_exactly(airfoil::call_by_name(def_parse_naca4, {profile}), 3);
    return profile_record("naca4", profile, parameters[0], parameters[1], parameters[2], empty, empty);
  }

  py::object existing = airfoil::call_by_name(def_find_existing_airfoil_file, {profile, profiles_dir});
  if (!existing.is_none()) {
    global(VX_NAME("ensure_airfoil_dat_format"))(existing, py::arg("target_points") = kTargetPoints);
    py::object shown = text_of(existing);
    airfoil::print_text(steal(PyUnicode_FromFormat("[geo] using existing airfoil file: %U", shown.ptr())));
    py::object stem = steal(PyObject_GetAttr(existing.ptr(), VX_NAME("stem")));
    py::object airfoil_name = call_method(stem, VX_NAME("lower"));
    py::object file_path = text_of(call_method(existing, VX_NAME("resolve")));
    return profile_record("uiuc", airfoil_name, zero, zero, zero, file_path, empty);
  }

  profiles_dir.attr(VX_NAME("mkdir"))(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object airfoil_name = airfoil::call_by_name(def_normalize_airfoil_name, {profile});
  py::object file_name = steal(PyNumber_Add(airfoil_name.ptr(), py::str(".dat").ptr()));
  py::object profile_file = steal(PyNumber_TrueDivide(profiles_dir.ptr(), file_name.ptr()));
  airfoil::print_text(steal(PyUnicode_FromFormat("[geo] downloading airfoil '%U' into %U from the UIUC database",
                                                 profile.ptr(), text_of(profiles_dir).ptr())));
  py::tuple download = unpack_exactly(global(VX_NAME("download_airfoil_from_uiuc"))(airfoil_name, profile_file), 2);
  py::object download_info = download[1];
  if (!truthy(download[0])) {
    py::object message = steal(PyUnicode_FromFormat(
        "Error: airfoil '%U' is not a NACA 4-digit profile and was not found in %U. UIUC download also failed. "
        "Last error: %U",
        profile.ptr(), text_of(profiles_dir).ptr(), text_of(download_info).ptr()));
    PyErr_SetObject(PyExc_SystemExit, message.ptr());
    throw py::error_already_set();
  }
  airfoil::call_by_name(def_resample_downloaded_airfoil, {profile_file}, "target_points", py::int_(kTargetPoints));
  airfoil::print_text(steal(PyUnicode_FromFormat("[geo] download completed: %U", text_of(download_info).ptr())));
  py::object download_message = steal(PyUnicode_FromFormat(
      "downloaded from UIUC and spline-resampled to %d points (%U)", kTargetPoints, text_of(download_info).ptr()));
  py::object file_path = text_of(call_method(profile_file, VX_NAME("resolve")));
  return profile_record("uiuc", airfoil_name, zero, zero, zero, file_path, download_message);
}

py::object resample_defaults() { return py::make_tuple(kTargetPoints); }

}  // namespace

extern const FuncDef def_normalize_airfoil_name{"normalize_airfoil_name",
                                                {{"profile", Kind::ExactStr, "str"}},
                                                nullptr,
                                                nullptr,
                                                "Normalize a profile token into a UIUC-style airfoil name.",
                                                &impl_normalize_airfoil_name,
                                                false,
                                                "wing_surface_mesh"};
VX_REGISTER(def_normalize_airfoil_name);

extern const FuncDef def_resample_downloaded_airfoil{
    "resample_downloaded_airfoil",
    {{"dat_path", Kind::Any, "Path"}, {"target_points"}},
    nullptr,
    &resample_defaults,
    "Rewrite a downloaded UIUC airfoil with a finer spline-resampled contour.",
    &impl_resample_downloaded_airfoil,
    false,
    "wing_surface_mesh"};
VX_REGISTER(def_resample_downloaded_airfoil);

extern const FuncDef def_get_airfoil_profile{
    "get_airfoil_profile",
    {{"profile", Kind::ExactStr, "str"}, {"profiles_dir", Kind::Any, "Path"}},
    nullptr,
    nullptr,
    "Resolve a profile to either NACA parameters or a local profiles/.dat file.",
    &impl_get_airfoil_profile,
    false,
    "wing_surface_mesh"};
VX_REGISTER(def_get_airfoil_profile);

}  // namespace vx::py
