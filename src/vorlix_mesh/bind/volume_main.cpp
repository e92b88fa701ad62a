// main: the volume mesher's command line.
//
// A thin layer over the host's argparse: eighteen single-dash options, one
// per parameter of extrude_volume_mesh, in its parameter order and with its
// defaults (read from its parameter list), and --version; the parsed values
// go to extrude_volume_mesh (looked up by name at call time) as keywords,
// and its result is returned unchanged.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "vorlix_mesh/host.h"
#include "extrude_volume_mesh.h"
#include "output_set.h"

namespace vx::py {
namespace {

// Sets how an option is registered. Text keeps argparse's plain string, Integer and Real convert
// through int and float, Flag is a store_true switch, and Axis is limited to x, y and z.
enum class Value { Text, Integer, Real, Flag, Axis };

// One option; its default is that of the parameter `keyword`.
struct Option {
  const char* flag;
  // Must equal the name of the parameter at the same index; the static_assert below enforces this.
  const char* keyword;
  Value value;
  // Only -L is marked required, so it is the one option argparse insists on.
  bool required;
  const char* help;
};

// The order is binding: defaults are fetched by index from extrude_volume_mesh_params.
constexpr Option kOptions[] = {
    {"-input", "input", Value::Text, false, "Input Plot3D surface mesh file."},
    {"-out_dir", "out_dir", Value::Text, false, "Output OpenFOAM polyMesh directory."},
    {"-collapsed_edge_poly_count", "collapsed_edge_poly_count", Value::Integer, false,
     "How many polygon faces to create from each collapsed-edge triangle fan. Use 1 to merge the full "
     "leading/trailing-edge fan into one polygon, 2 to split it into two larger polygons, and higher values to "
     "keep more pieces."},
    {"-L", "L", Value::Real, true,
     "Total radial march distance. Higher = farther outer boundary. Lower = tighter outer boundary."},
    {"-d0", "d0", Value::Real, false,
     "First extrusion step size in meters. Smaller = finer near-wall spacing and more anisotropic cells. "
     "Larger = coarser near-wall spacing. When given, -y_plus/-mach_number/-reynolds_number are not used; without "
     "it, all three are required to estimate d0."},
    {"-y_plus", "y_plus", Value::Real, false,
     "Target y+ used to estimate d0 when -d0 is not given. Lower = smaller first cell. Higher = larger first "
     "cell."},
    {"-mach_number", "mach_number", Value::Real, false,
     "Freestream Mach number used with -y_plus and -reynolds_number to estimate d0."},
    {"-reynolds_number", "reynolds_number", Value::Real, false,
     "Freestream Reynolds number used with -y_plus and -mach_number to estimate d0."},
    {"-ref_chord", "ref_chord", Value::Real, false,
     "Reference chord in meters used for d0 estimation from -y_plus, -mach_number, and -reynolds_number, and for "
     "the default -diffuse_start (2% of it). For wing workflows this is typically the mean chord."},
    {"-N", "N", Value::Integer, false,
     "Number of extrusion layers. Higher = smoother growth and more cells. Lower = fewer, thicker layers."},
    {"-hyperbolic_sweeps", "hyperbolic_sweeps", Value::Integer, false,
     "Number of explicit normal-smoothing sweeps of each layer's first attempt (>=0); every retry of a layer adds "
     "two. Higher = stronger diffusion and smoother front motion. Lower = weaker diffusion and more "
     "local/shape-following motion."},
    {"-neighbor_rings", "neighbor_rings", Value::Integer, false,
     "Neighbor ring depth for current-front normal diffusion (>=1) in each layer's first attempt; every retry "
     "removes one ring, down to 1, and a layer gets at most this + 5 attempts. Higher = broader, more global "
     "smoothing. Lower = more local smoothing."},
    {"-diffuse_start", "diffuse_start", Value::Real, false,
     "Smoothing onset distance in meters. Default: 2% of -ref_chord. Hyperbolic diffusion stays off until "
     "this marched distance, then ramps up to full at twice it. A layer's first attempt smooths only where the "
     "front needs it (normals that would fold before the march ends, concave creases); a retry smooths the "
     "whole front."},
    {"-non_orth_tol", "non_orth_tol", Value::Real, false,
     "Maximum accepted per-layer non-orthogonality, in degrees, before retrying smoothing parameters. A layer "
     "still above it after its retries is kept and reported with an [extrude] warning line (also with -quiet)."},
    {"-sym_axis", "sym_axis", Value::Axis, false,
     "Symmetry plane axis at axis=0. For example, 'z' means the symmetry plane is z=0 and the z-normal component "
     "is damped/pinned there. A closed wall (no open edge) is marched without it. Default: z."},
    {"-sym_decay", "sym_decay", Value::Real, false,
     "Decay length for symmetry-plane damping. Smaller = stronger confinement near the plane and less influence "
     "far away. Larger = damping extends farther from the plane and can open a larger gap between plane cells "
     "and the next layer. Default: 0.5 * max|axis-coordinate|."},
    {"-2d_mesh", "mesh_2d", Value::Flag, false,
     "Keep all y coordinates fixed and extrude only in x/z. This expects the input surface mesh to contain "
     "exactly one cell in the y direction. Symmetry damping is off in this mode."},
    {"-quiet", "quiet", Value::Flag, false,
     "Reduce live progress and timing output (the [config] lines, surface counts, warnings and the closing "
     "line still print)."},
};

// Option i is parameter i of extrude_volume_mesh, and a flag (store_true,
// which stores False when left out) stands for a parameter defaulting to
// False.
constexpr bool options_follow_parameters() {
  const auto& params = extrude_volume_mesh_params;
  // A count mismatch fails at once, before names are compared.
  if (std::size(kOptions) != std::size(params)) return false;
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    if (std::string_view(kOptions[i].keyword) != params[i].name) return false;
    // A store_true flag yields False when left out, so its parameter must also default to False,
    // or the command line would silently change the default.
    if (kOptions[i].value == Value::Flag && !params[i].default_value.is_false()) return false;
  }
  return true;
}
// Adding, removing or reordering an option without matching the parameter list fails the build.
static_assert(options_follow_parameters());

// argparse expands %-specifiers in help texts; a literal percent sign is
// written "%%" so that the screen shows the text as it stands.
std::string literal_help(const char* text) {
  // For example, "2% of" becomes "2%% of", which argparse prints back as "2% of".
  std::string out;
  for (const char* c = text; *c; ++c) {
    out.push_back(*c);
    if (*c == '%') out.push_back('%');
  }
  return out;
}

py::object impl(const Args&) {
  // argparse is fetched from the host's globals at each call.
  py::object argparse = global(VX_NAME("argparse"));
  py::object parser = argparse.attr("ArgumentParser")(
      py::arg("description") =
          "Extrude a Plot3D surface mesh into an OpenFOAM polyMesh. Use -h to see how each control changes the "
          "marching and smoothing behavior.");
  py::object add = parser.attr("add_argument");
  for (std::size_t i = 0; i < std::size(kOptions); ++i) {
    const Option& o = kOptions[i];
    py::dict kw;
    kw["help"] = literal_help(o.help);
    // argparse derives dest from the flag without its dash. "-2d_mesh" would give "2d_mesh", which
    // differs from the keyword "mesh_2d", so it needs an explicit dest. "-input" gives "input" and
    // needs none.
    if (std::string(o.flag).substr(1) != o.keyword) kw["dest"] = o.keyword;
    switch (o.value) {
      case Value::Flag:
        kw["action"] = "store_true";
        break;
      case Value::Integer:
        // The host's int and float builtins serve as the converters, so argparse reports bad
        // numbers itself.
        kw["type"] = global(VX_NAME("int"));
        break;
      case Value::Real:
        kw["type"] = global(VX_NAME("float"));
        break;
      case Value::Axis:
        kw["choices"] = py::make_tuple("x", "y", "z");
        break;
      // Text options get no type, so argparse delivers the raw string.
      case Value::Text:
        break;
    }
    // Flags get no default because store_true already stores False.
    if (o.value != Value::Flag) kw["default"] = extrude_volume_mesh_params[i].default_value.to_host();
    if (o.required) kw["required"] = true;
    add(o.flag, **kw);
  }
  // argparse expands %(prog)s to the program name. VX_VERSION is joined to the literal at compile
  // time.
  add("--version", py::arg("action") = "version", py::arg("version") = "%(prog)s " VX_VERSION);
  // With no arguments, parse_args reads the process command line. On -h, --version or a parse
  // error, argparse exits through SystemExit before the mesher runs.
  py::object args = parser.attr("parse_args")();
  py::dict keywords;
  // Every option is forwarded, including those left at their defaults, so the run always receives
  // the full keyword set.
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
