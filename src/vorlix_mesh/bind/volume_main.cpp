// main: the volume mesher's command line.
//
// A thin layer over the host's argparse: eighteen single-dash options, one
// per parameter of extrude_volume_mesh, in its parameter order; the parsed
// values go to extrude_volume_mesh (looked up by name at call time) as
// keywords, and its result is returned unchanged.
#include <string>

#include "vorlix_mesh/host.h"

namespace vx::py {
namespace {

enum class Value { Text, Integer, Real, Flag, Axis };

struct Option {
  const char* flag;
  const char* keyword;
  Value value;
  py::object (*fallback)();  // default value; nullptr for None
  bool required;
  const char* help;
};

py::object text_wing_xyz() { return py::str("wing.xyz"); }
py::object text_polymesh() { return py::str("polyMesh"); }
py::object int_2() { return py::int_(2); }
py::object int_50() { return py::int_(50); }
py::object int_10() { return py::int_(10); }
py::object real_1() { return py::float_(1.0); }
py::object real_65() { return py::float_(65.0); }
py::object axis_z() { return py::str("z"); }

const Option kOptions[] = {
    {"-input", "input", Value::Text, &text_wing_xyz, false, "Input Plot3D surface mesh file."},
    {"-out_dir", "out_dir", Value::Text, &text_polymesh, false, "Output OpenFOAM polyMesh directory."},
    {"-collapsed_edge_poly_count", "collapsed_edge_poly_count", Value::Integer, &int_2, false,
     "How many polygon faces to create from each collapsed-edge triangle fan. Use 1 to merge the full "
     "leading/trailing-edge fan into one polygon, 2 to split it into two larger polygons, and higher values to "
     "keep more pieces."},
    {"-L", "L", Value::Real, nullptr, true,
     "Total radial march distance. Higher = farther outer boundary. Lower = tighter outer boundary."},
    {"-d0", "d0", Value::Real, nullptr, false,
     "First extrusion step size in meters. Smaller = finer near-wall spacing and more anisotropic cells. "
     "Larger = coarser near-wall spacing. Mutually exclusive with -y_plus/-mach_number/-reynolds_number."},
    {"-y_plus", "y_plus", Value::Real, nullptr, false,
     "Target y+ used to estimate d0. Lower = smaller first cell. Higher = larger first cell."},
    {"-mach_number", "mach_number", Value::Real, nullptr, false,
     "Freestream Mach number used with -y_plus and -reynolds_number to estimate d0."},
    {"-reynolds_number", "reynolds_number", Value::Real, nullptr, false,
     "Freestream Reynolds number used with -y_plus and -mach_number to estimate d0."},
    {"-ref_chord", "ref_chord", Value::Real, &real_1, false,
     "Reference chord in meters used for d0 estimation from -y_plus, -mach_number, and -reynolds_number. For "
     "wing workflows this is typically the mean chord."},
    {"-N", "N", Value::Integer, &int_50, false,
     "Number of extrusion layers. Higher = smoother growth and more cells. Lower = fewer, thicker layers."},
    {"-hyperbolic_sweeps", "hyperbolic_sweeps", Value::Integer, &int_10, false,
     "Number of explicit normal-smoothing sweeps per layer (>=0). Higher = stronger diffusion and smoother front "
     "motion. Lower = weaker diffusion and more local/shape-following motion."},
    {"-neighbor_rings", "neighbor_rings", Value::Integer, &int_10, false,
     "Neighbor ring depth for current-front normal diffusion. Higher = broader, more global smoothing. Lower = "
     "more local smoothing."},
    {"-diffuse_start", "diffuse_start", Value::Real, nullptr, false,
     "Smoothing onset distance in meters. Default: 2% of the root chord. Hyperbolic diffusion stays off until "
     "this marched distance, then starts ramping up."},
    {"-non_orth_tol", "non_orth_tol", Value::Real, &real_65, false,
     "Maximum accepted per-layer non-orthogonality before retrying smoothing parameters."},
    {"-sym_axis", "sym_axis", Value::Axis, &axis_z, false,
     "Symmetry plane axis at axis=0. For example, 'z' means the symmetry plane is z=0 and the z-normal component "
     "is damped/pinned there."},
    {"-sym_decay", "sym_decay", Value::Real, nullptr, false,
     "Decay length for symmetry-plane damping. Smaller = stronger confinement near the plane and less influence "
     "far away. Larger = damping extends farther from the plane and can open a larger gap between plane cells "
     "and the next layer. Default: 0.5 * max|axis-coordinate|."},
    {"-2d_mesh", "mesh_2d", Value::Flag, nullptr, false,
     "Keep all y coordinates fixed and extrude only in x/z. This expects the input surface mesh to contain "
     "exactly one cell in the y direction."},
    {"-quiet", "quiet", Value::Flag, nullptr, false, "Reduce live progress and timing output."},
};

// argparse expands %-specifiers in help texts; a literal percent sign is
// written "%%" so that the screen shows the text as it stands.
std::string literal_help(const char* text) {
  std::string out;
  for (const char* c = text; *c; ++c) {
    out.push_back(*c);
    if (*c == '%') out.push_back('%');
  }
  return out;
}

py::object impl(const Args&) {
  py::object argparse = global(VX_NAME("argparse"));
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Extrude a Plot3D surface mesh into an OpenFOAM polyMesh. Use -h to see how each control changes the "
          "marching and smoothing behavior.");
  py::object add = parser.attr("add_argument");
  for (const Option& o : kOptions) {
    py::dict kw;
    kw["help"] = literal_help(o.help);
    if (std::string(o.flag).substr(1) != o.keyword) kw["dest"] = o.keyword;
    switch (o.value) {
      case Value::Flag:
        kw["action"] = "store_true";
        break;
      case Value::Integer:
        kw["type"] = global(VX_NAME("int"));
        break;
      case Value::Real:
        kw["type"] = global(VX_NAME("float"));
        break;
      case Value::Axis:
        kw["choices"] = py::make_tuple("x", "y", "z");
        break;
      case Value::Text:
        break;
    }
    if (o.value != Value::Flag) kw["default"] = o.fallback ? o.fallback() : py::none();
    if (o.required) kw["required"] = true;
    add(o.flag, **kw);
  }
  py::object args = parser.attr("parse_args")();

  py::dict keywords;
  for (const Option& o : kOptions) keywords[o.keyword] = args.attr(o.keyword);
  py::object run = global(VX_NAME("extrude_volume_mesh"));
  return run(**keywords);
}

}  // namespace

extern const FuncDef def_main{
    .name = "main",
    .params = {},
    .doc = "\n"
           "    Parse command-line arguments and run the volume-mesh generator.\n"
           "\n"
           "    Inputs:\n"
           "    - command-line arguments defined in the local `argparse` configuration.\n"
           "\n"
           "    Output:\n"
           "    - returns the dictionary produced by `extrude_volume_mesh()`.\n"
           "    ",
    .impl = &impl,
    .no_arguments = true,
    .unit = "volume_mesh"};
VX_REGISTER(def_main);

}  // namespace vx::py
