#include "extrude_messages.h"

#include "common/pyformat.h"

namespace vx::volume_mesh {

std::string start_line(std::string_view n_layers_text, double d0, double total_distance, double ratio,
                       const char* symmetry_axis, double decay_length) {
  std::string s = "[extrude] start: N=";
  s += n_layers_text;
  s += ", d0=" + format_float(d0, ".12g");
  s += ", L=" + format_float(total_distance, ".5g");
  s += ", r=" + format_float(ratio, ".5g");
  if (symmetry_axis == nullptr) {
    s += ", symmetry=off";
  } else {
    s += ", symmetry_axis=";
    s += symmetry_axis;
    s += ", symmetry_decay_length=" + format_float(decay_length, ".5g");
  }
  return s;
}

std::string progress_line(std::int64_t layer, double running, double step, double min_volume, double non_orth,
                          std::int64_t sweeps, std::int64_t rings, double elapsed) {
  std::string s = "n=" + format_int(layer, ">3d");
  s += " L=" + format_float(running, ">8.1e");
  s += " d=" + format_float(step, ">8.1e");
  s += " minV=" + format_float(min_volume, ">8.1e");
  s += " maxAngle=" + format_float(non_orth, ">5.1f");
  s += " sweep=" + format_int(sweeps, ">3d");
  s += " ring=" + format_int(rings, ">3d");
  s += " t=" + format_float(elapsed, ">5.1f");
  s += " s";
  return s;
}

std::string timing_line(std::string_view label, double elapsed) {
  std::string s = "[timing] ";
  s += label;
  s += ": " + format_float(elapsed, ".2f") + " s";
  return s;
}

namespace {

// "(x, y, z)", each coordinate ".6g".
std::string point_text(const std::array<double, 3>& p) {
  return "(" + format_float(p[0], ".6g") + ", " + format_float(p[1], ".6g") + ", " + format_float(p[2], ".6g") + ")";
}

}  // namespace

std::string layer_failure(std::int64_t layer, std::uint64_t attempts, double best_min_volume,
                          const std::array<double, 3>& worst_wall_face) {
  return "Failed to recover a positive-volume extrusion at layer " + std::to_string(layer) + " after " +
         std::to_string(attempts) + " parameter attempts; best min volume=" + format_float(best_min_volume, ".6e") +
         "; worst cell on the wall face centred at " + point_text(worst_wall_face);
}

std::string symmetry_off_line() { return "[extrude] symmetry off: the wall is closed"; }

std::string tolerance_warning(std::int64_t layer, double angle, double tolerance, const std::array<double, 3>& where) {
  return "[extrude] warning: layer " + std::to_string(layer) + " kept above non_orth_tol=" +
         format_float(tolerance, ".12g") + " after its retries: non-orthogonality " + format_float(angle, ".2f") +
         " deg, worst face centred at " + point_text(where);
}

}  // namespace vx::volume_mesh
