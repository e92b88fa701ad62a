// get_airfoil_profile: a profile token resolved to NACA 4-digit parameters,
// an existing local coordinate file (normalised in place, every version the
// user put there first kept beside it) or a download from the UIUC airfoil
// database into the profiles folder (then resampled).
//
// normalize_airfoil_name and resample_downloaded_airfoil are the two small
// steps of the download branch. Every callee, ours and the sibling module's,
// is looked up by name in the module namespace when it is called; path and
// text operations are the host's.
#include "vorlix_mesh/host.h"
#include "vorlix_mesh/late_bound.h"
#include "airfoil_paths.h"
#include "host_values.h"
#include "naca4.h"

namespace vx::py {

extern const FuncDef def_normalize_airfoil_name;
extern const FuncDef def_resample_downloaded_airfoil;

namespace {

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

// Path(profile.strip()).stem.lower().replace(" ", "")
py::object normalize_airfoil_name(py::handle profile) {
  py::object path = global(VX_NAME("Path"))(call_method(profile, VX_NAME("strip")));
  py::object stem = steal(PyObject_GetAttr(path.ptr(), VX_NAME("stem")));
  py::object lower = call_method(stem, VX_NAME("lower"));
  return lower.attr(VX_NAME("replace"))(" ", "");
}

// ensure_airfoil_dat_format(dat_path, target_points=target_points); the
// result is dropped.
py::object resample_downloaded_airfoil(py::handle dat_path, py::handle target_points) {
  global(VX_NAME("ensure_airfoil_dat_format"))(dat_path, py::arg("target_points") = target_points);
  return py::none();
}

py::object call_normalize_airfoil_name(py::handle profile) {
  return call_by_name(
      def_normalize_airfoil_name, [&] { bind_type_test(def_normalize_airfoil_name, 0, profile.ptr()); },
      [&] { return normalize_airfoil_name(profile); }, [&](py::handle f) -> py::object { return f(profile); });
}

// `resample_downloaded_airfoil(dat_path, target_points=target_points)`.
py::object call_resample_downloaded_airfoil(py::handle dat_path, py::handle target_points) {
  return call_by_name(
      def_resample_downloaded_airfoil, [&] { return resample_downloaded_airfoil(dat_path, target_points); },
      [&](py::handle f) -> py::object { return f(dat_path, py::arg("target_points") = target_points); });
}

py::object impl_get_airfoil_profile(const Args& a) {
  py::handle profile = a[0];
  py::handle profiles_dir = a[1];
  py::str empty("");
  py::float_ zero(0.0);

  if (truthy(call_is_naca4(profile))) {
    py::tuple parameters = unpack_exactly(call_parse_naca4(profile), 3);
    return profile_record("naca4", profile, parameters[0], parameters[1], parameters[2], empty, empty);
  }

  py::object existing = call_find_existing_airfoil_file(profile, profiles_dir);
  if (!existing.is_none()) {
    // The in-place rewrite replaces the user's points: the sibling module
    // keeps every version the user put in the file beside it first
    // ("<file name>.orig", ".orig.1", ...; never the program's own output,
    // and a file already in its layout at 200 points is left as it is), and
    // a version that cannot be kept stops the call before the file is
    // touched. With the sibling's own
    // rewrite bound here, the file is read once, the version kept is the one
    // rewritten, and the rewrite goes in only while the file still holds it:
    // a version saved meanwhile is never replaced. A file the caller may not
    // write is refused, and every error names the file.
    py::object rewrite = global(VX_NAME("ensure_airfoil_dat_format"));
    py::module_::import("vorlix_base._airfoil")
        .attr("rewrite_keeping_versions")(existing, rewrite, py::int_(kTargetPoints));
    py::object shown = text_of(existing);
    print_text(steal(PyUnicode_FromFormat("[geo] using existing airfoil file: %U", shown.ptr())));
    py::object stem = steal(PyObject_GetAttr(existing.ptr(), VX_NAME("stem")));
    py::object airfoil_name = call_method(stem, VX_NAME("lower"));
    py::object file_path = text_of(call_method(existing, VX_NAME("resolve")));
    return profile_record("uiuc", airfoil_name, zero, zero, zero, file_path, empty);
  }

  profiles_dir.attr(VX_NAME("mkdir"))(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object airfoil_name = call_normalize_airfoil_name(profile);
  py::object file_name = steal(PyNumber_Add(airfoil_name.ptr(), py::str(".dat").ptr()));
  py::object profile_file = steal(PyNumber_TrueDivide(profiles_dir.ptr(), file_name.ptr()));
  print_text(steal(PyUnicode_FromFormat("[geo] downloading airfoil '%U' into %U from the UIUC database",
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
  call_resample_downloaded_airfoil(profile_file, py::int_(kTargetPoints));
  print_text(steal(PyUnicode_FromFormat("[geo] download completed: %U", text_of(download_info).ptr())));
  py::object download_message = steal(PyUnicode_FromFormat(
      "downloaded from UIUC and spline-resampled to %d points (%U)", kTargetPoints, text_of(download_info).ptr()));
  py::object file_path = text_of(call_method(profile_file, VX_NAME("resolve")));
  return profile_record("uiuc", airfoil_name, zero, zero, zero, file_path, download_message);
}

py::object impl_normalize_airfoil_name(const Args& a) { return normalize_airfoil_name(a[0]); }
py::object impl_resample_downloaded_airfoil(const Args& a) { return resample_downloaded_airfoil(a[0], a[1]); }
py::object resample_defaults() { return py::make_tuple(kTargetPoints); }

}  // namespace

extern const FuncDef def_normalize_airfoil_name{
    .name = "normalize_airfoil_name",
    .params = {{"profile", Kind::ExactStr, "str"}},
    .doc = "Normalize a profile token into a UIUC-style airfoil name.",
    .impl = &impl_normalize_airfoil_name,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_normalize_airfoil_name);

extern const FuncDef def_resample_downloaded_airfoil{
    .name = "resample_downloaded_airfoil",
    .params = {{"dat_path", Kind::Any, "Path"}, {"target_points"}},
    .make_defaults = &resample_defaults,
    .doc = "Rewrite a downloaded UIUC airfoil with a finer spline-resampled contour.",
    .impl = &impl_resample_downloaded_airfoil,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_resample_downloaded_airfoil);

extern const FuncDef def_get_airfoil_profile{
    .name = "get_airfoil_profile",
    .params = {{"profile", Kind::ExactStr, "str"}, {"profiles_dir", Kind::Any, "Path"}},
    .doc = "Resolve a profile to either NACA parameters or a local profiles/.dat file.",
    .impl = &impl_get_airfoil_profile,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_get_airfoil_profile);

}  // namespace vx::py
