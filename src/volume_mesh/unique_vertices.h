// Merge coincident points and remap faces.
//
// Point pass (`unique_points`):
//   Inputs:  pts        N points, any row width
//            tol        coincidence distance (<= tol); 1/tol is the
//                       quantisation scale when tol > 0, else 1e12
//   Outputs: old_to_new N ids: the new id of every input row
//            new_points the kept rows (row-major, pts.width wide), each the
//                       first row of its group, in order of first appearance
//   A row is compared only with the first rows of the groups that share its
//   quantisation key (each coordinate times the scale, rounded half to even,
//   as a 64-bit integer), so the pass is linear in N. Where a scaled
//   coordinate is not finite or falls outside the 64-bit range the key
//   takes that coordinate's bit pattern instead (equal coordinates, equal
//   keys). A row with a NaN or infinite coordinate, and every row when tol
//   is negative or NaN, can never lie within tol of another, so it becomes
//   a new point without a search.
//
// Face pass (`remap_faces`):
//   Inputs:  faces      rows of input ids (checked against N by the caller)
//            old_to_new as above
//   Output:  out        per face: the mapped ids with consecutive repeats
//                       and a closing repeat removed, then every id kept
//                       once in order of first appearance; faces left with
//                       fewer than three ids are dropped
//
// Both passes call `stop` every 2^20 rows, so Ctrl-C stops them on large
// surfaces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/packed.h"
#include "common/stop_check.h"
#include "point_rows.h"

namespace vx::volume_mesh {

// Returns the number of kept points.
std::size_t unique_points(const PointRows& pts, double tol, std::vector<std::int64_t>& old_to_new,
                          std::vector<double>& new_points, StopCheck stop = never_stop);

void remap_faces(const Packed& faces, std::span<const std::int64_t> old_to_new, Packed& out,
                 StopCheck stop = never_stop);

}  // namespace vx::volume_mesh
