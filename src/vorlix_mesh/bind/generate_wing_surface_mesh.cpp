// generate_wing_surface_mesh: a wing planform of N sections into the edited
// OpenVSP wing template and its surface files in a case folder.
#include <string>
#include <vector>

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"
#include "surface_generator_calls.h"
#include "wing_model_edit.h"

namespace vx::py {
namespace {

// Positions of the arguments in `Args`, in the same order as the `.params` list of
// `def_generate_wing_surface_mesh`; adding, removing or reordering a parameter must change both
// together.
enum Param : std::size_t {
  kAirfoilProfiles,
  kChords,
  kSpans,
  kSweeps,
  kDihedrals,
  kTwists,
  kSurfMeshCells,
  kBluntTe,
  kTrailingEdgeShape,
  kTipCluster,
  kLeCluster,
  kTeCluster,
  kOutputDir,
  kVsp3File,
};

// list(obj)
py::list host_list(py::handle obj) {
  // Copies any iterable (tuple, list, generator) into a new list, so the later size checks and
  // repeated iteration work on every accepted input; a non-iterable raises the pending host error.
  PyObject* list = PySequence_List(obj.ptr());
  if (list == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(list);
}

// Converts each element with `host_float_of`, keeping input order, so index i of the result stays
// the section or segment i of the host list.
std::vector<double> floats_of(const py::list& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (py::handle v : values) out.push_back(host_float_of(v.ptr()));
  return out;
}

py::list host_floats(const std::vector<double>& values) {
  py::list out;
  for (double v : values) out.append(py::float_(v));
  return out;
}

// Runs in a fixed order: validate the lengths, create the case folder, split the cell budget,
// stage the airfoil files, check the template, then hand one `WingModelEdit` to `edit_wing_model`;
// a failure at any step raises before the later steps run.
py::object impl(const Args& a) {
  py::list airfoil_profiles = host_list(a[kAirfoilProfiles]);
  py::list chord_list = host_list(a[kChords]);
  py::list span_list = host_list(a[kSpans]);
  py::list sweep_list = host_list(a[kSweeps]);
  py::list dihedral_list = host_list(a[kDihedrals]);
  py::list twist_list = host_list(a[kTwists]);

  // The chord count fixes the section count: for n = 3, `airfoil_profiles` needs 3 entries and
  // `spans`, `sweeps`, `dihedrals` and `twists` need 2 each.
  const std::size_t n = chord_list.size();
  if (n < 2) value_error("At least 2 wing sections are required.");
  if (airfoil_profiles.size() != n || span_list.size() != n - 1 || sweep_list.size() != n - 1 ||
      dihedral_list.size() != n - 1 || twist_list.size() != n - 1) {
    value_error("Length mismatch: airfoil_profiles and chords must each have " + std::to_string(n) +
                " entries; spans, sweeps, dihedrals, and twists must each have " + std::to_string(n - 1) +
                " entries (one per non-root section/span segment).");
  }

  WingModelEdit edit;
  edit.chords = floats_of(chord_list);
  edit.segment_spans = floats_of(span_list);
  edit.sweeps = floats_of(sweep_list);
  edit.dihedrals = floats_of(dihedral_list);
  // The root twist is fixed at 0, so `section_twists` holds n entries; for example, twists [2, -1]
  // become [0, 2, -1].
  edit.section_twists.push_back(0.0);
  for (double t : floats_of(twist_list)) edit.section_twists.push_back(t);
  // This check runs after the float conversion, so a zero or negative span is rejected before any
  // folder or file is touched.
  for (double s : edit.segment_spans)
    if (s <= 0.0) value_error("spans must be strictly positive.");

  // The case folder: absolute, links resolved, no home expansion.
  py::object output_dir_path = resolved_path(a[kOutputDir]);
  // Creates missing parents and accepts an existing folder, so rerunning a case in the same folder
  // does not fail here.
  output_dir_path.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object output_dir = py::str(output_dir_path);

  // Splits the total cell target (4000 by default) into span, tip and chord counts, which are
  // unpacked in that order.
  py::tuple grid = call_surf_mesh_cells_to_grid(host_int(a[kSurfMeshCells]));
  py::object span_grid = grid[0], tip_grid = grid[1], chord_grid = grid[2];
  // Distributes the span count over the segments using their spans, so the per-segment grids
  // follow the same root-to-tip order as `edit.segment_spans`.
  py::object span_grids = call_distribute_span_grid(span_grid, host_floats(edit.segment_spans));

  py::object profiles_dir = output_dir_path / py::str("profiles");
  py::object profiles_text = py::str(profiles_dir);
  // Each profile is staged in root-to-tip order with 200 points, a 20 s timeout and 3 retries, so
  // `airfoil_section_paths[i]` belongs to `chords[i]`; the file path is the returned stem plus
  // ".dat" inside the profiles folder.
  for (py::handle profile : airfoil_profiles) {
    py::object stem = global(VX_NAME("prepare_airfoil_profile"))(
        profile, py::arg("profiles_dir") = profiles_text, py::arg("target_points") = 200,
        py::arg("timeout") = 20, py::arg("retries") = 3);
    edit.airfoil_section_paths.push_back(profiles_dir / (py::str(stem) + py::str(".dat")));
  }

  // `formatted` with an empty format text writes each value the way an f-string field would.
  Line budget;
  budget << "[geo] surf_mesh_cells=";
  budget.formatted(a[kSurfMeshCells]) << " -> span_grid=";
  budget.formatted(span_grid) << " ";
  budget.formatted(span_grids) << ", tip_grid=";
  budget.formatted(tip_grid) << ", chord_grid=";
  budget.formatted(chord_grid).print();

  // Joins the template name onto the case folder; under pathlib rules an absolute `vsp3_file`
  // replaces the folder part entirely.
  py::object vsp3_path = (output_dir_path / a[kVsp3File]).attr("resolve")();
  // A missing template raises FileNotFoundError only after the folder has been created and the
  // profiles staged, and before the model is edited.
  if (!truthy(vsp3_path.attr("is_file")())) {
    py::object message = py::str("Case-local wing.vsp3 was not found: ") + py::str(vsp3_path);
    PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
    throw py::error_already_set();
  }

  edit.span_grids = span_grids;
  edit.tip_grid = tip_grid;
  edit.chord_grid = chord_grid;
  // The arguments arrive as borrowed handles; `reinterpret_borrow` gives the edit its own
  // references, so the values stay alive for as long as the edit holds them.
  edit.blunt_te = py::reinterpret_borrow<py::object>(a[kBluntTe]);
  edit.tip_cluster = py::reinterpret_borrow<py::object>(a[kTipCluster]);
  edit.le_cluster = py::reinterpret_borrow<py::object>(a[kLeCluster]);
  edit.te_cluster = py::reinterpret_borrow<py::object>(a[kTeCluster]);
  edit.vsp3_path = vsp3_path;
  edit.output_dir_path = output_dir_path;
  edit_wing_model(edit);

  py::object path_type = global(VX_NAME("Path"));
  // Passes the path of wing.iges in the case folder to `call_sanitize_iges`; the path it returns
  // is used below as the pyGeo copy.
  py::object pygeo_iges_path = call_sanitize_iges(path_type(output_dir) / py::str("wing.iges"));

  (Line() << "[geo] exported wing.xyz / wing.stl / wing.iges to ").plain(output_dir).print();
  Line generated;
  generated << "[geo] generated ";
  generated.plain(path_type(pygeo_iges_path).attr("name")) << " for pyGeo/FEA";
  generated.print();

  py::dict result;
  result["output_dir"] = output_dir;
  // `name + 5` skips the "wing." prefix, so "wing.stl" becomes "stl" and the key becomes
  // "wing_stl".
  for (const char* name : {"wing.xyz", "wing.stl", "wing.iges"}) {
    std::string key = std::string("wing_") + (name + 5);
    result[key.c_str()] = resolved_text(path_type(output_dir) / py::str(name));
  }
  result["wing_pygeo_iges"] = resolved_text(pygeo_iges_path);
  // Reported as "rounded" whatever `trailing_edge_shape` was passed; that argument is never read.
  result["trailing_edge_shape"] = py::str("rounded");
  result["span_grid"] = span_grid;
  result["tip_grid"] = tip_grid;
  result["chord_grid"] = chord_grid;
  return result;
}

// Gives one default per parameter, in `Param` order: two NACA 0012 sections with 1 m chords joined
// by a single 3 m segment with no sweep, dihedral or twist, 4000 cells, and "wing.vsp3" in the
// current folder.
py::object make_defaults() {
  return py::make_tuple(py::make_tuple("naca0012", "naca0012"), py::make_tuple(1.0, 1.0), py::make_tuple(3.0),
                        py::make_tuple(0.0), py::make_tuple(0.0), py::make_tuple(0.0), 4000, 0.01, "rounded", 0.1,
                        0.1, 0.1, "./", "wing.vsp3");
}

}  // namespace

extern const FuncDef def_generate_wing_surface_mesh{
    .name = "generate_wing_surface_mesh",
    .params = {{"airfoil_profiles"},
     {"chords"},
     {"spans"},
     {"sweeps"},
     {"dihedrals"},
     {"twists"},
     {"surf_mesh_cells"},
     {"blunt_te"},
     {"trailing_edge_shape"},
     {"tip_cluster"},
     {"le_cluster"},
     {"te_cluster"},
     {"output_dir"},
     {"vsp3_file"}},
    .make_defaults = &make_defaults,
    .doc = sectioned_doc(
        "Generate a wing surface mesh by updating an existing OpenVSP wing template.",
        {{"`airfoil_profiles`", "one airfoil profile token per section, root to tip (NACA 4-digit token, "
                                "coordinate-file path or airfoil name), staged into the case folder's "
                                "profiles subfolder."},
         {"`chords`", "chord of each section in metres, root to tip; at least two sections."},
         {"`spans`", "span of each segment between neighbouring sections in metres, strictly positive."},
         {"`sweeps`", "leading-edge sweep of each segment in degrees."},
         {"`dihedrals`", "dihedral of each segment in degrees."},
         {"`twists`", "twist of each non-root section in degrees, positive nose-up."},
         {"`surf_mesh_cells`", "target number of surface cells, split into span, tip and chord counts."},
         {"`blunt_te`, `tip_cluster`, `le_cluster`, `te_cluster`",
          "trailing-edge trim of every section as a chord fraction, and the tip, leading-edge and "
          "trailing-edge clustering of the tessellation."},
         {"`trailing_edge_shape`", "accepted for compatibility; the trailing edge is always rounded."},
         {"`output_dir`", "case folder, made absolute and created with its missing parents."},
         {"`vsp3_file`", "the OpenVSP wing template inside the case folder, holding a geometry named "
                         "\"Wing\"; it must exist."}},
        {"edits the model through OpenVSP's Python module `openvsp`, overwrites the template with it and writes wing.xyz (Plot3D), wing.stl, wing.iges "
         "and the pyGeo copy wing_pygeo.iges into the case folder, and the airfoil coordinate files into "
         "its profiles subfolder.",
         "returns a dict with output_dir, the absolute paths wing_xyz, wing_stl, wing_iges and "
         "wing_pygeo_iges, trailing_edge_shape and the counts span_grid, tip_grid and chord_grid."}),
    .impl = &impl,
    .unit = "wing_surface_mesh"};
VX_REGISTER(def_generate_wing_surface_mesh);

}  // namespace vx::py
