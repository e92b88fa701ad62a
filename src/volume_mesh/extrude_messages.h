// Text of the march's progress lines and of its layer failure.
//
//   start_line       "[extrude] start: N=..., d0=..., L=..., r=..., symmetry..."
//   progress_line    one line per accepted layer (no tag)
//   timing_line      "[timing] <label>: <seconds .2f> s"
//   layer_failure    message of the runtime error of a layer without a
//                    positive-volume attempt, with the centre of the worst
//                    cell's wall face
//   tolerance_warning  "[extrude] warning: ..." for a layer kept above the
//                    non-orthogonality tolerance, with its worst face centre
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::volume_mesh {

// `n_layers_text` is N in decimal (the host's integer, of any size);
// `symmetry_axis` is nullptr when symmetry is off.
std::string start_line(std::string_view n_layers_text, double d0, double total_distance, double ratio,
                       const char* symmetry_axis, double decay_length);

std::string progress_line(std::int64_t layer, double running, double step, double min_volume, double non_orth,
                          std::int64_t sweeps, std::int64_t rings, double elapsed);

std::string timing_line(std::string_view label, double elapsed);

std::string layer_failure(std::int64_t layer, std::uint64_t attempts, double best_min_volume,
                          const std::array<double, 3>& worst_wall_face);

// "[extrude] symmetry off: the wall is closed", for a closed wall marched
// with a symmetry axis (no plane can cut it).
std::string symmetry_off_line();

std::string tolerance_warning(std::int64_t layer, double angle, double tolerance, const std::array<double, 3>& where);

}  // namespace vx::volume_mesh
