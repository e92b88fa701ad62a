// Consistent, outward face orientation of a polygon surface.
//
// Inputs:  vertices  (N, 3) points (width 3)
//          faces     F rows of ids in [0, N) (checked by the caller)
//          area      the polygon area vector callee (module namespace)
// Output:  reversed  F flags: 1 when the face's id list is reversed in the
//                    result, 0 when it keeps its order
//
// Edges used by exactly two faces couple them (same or opposite state,
// from the directions in which they walk the edge; pairs taken in the
// edge map's first-encounter order); a breadth-first walk from each
// unlabelled face in order labels its component, the first label winning
// on contradictions. Each component is then reversed as a whole when its
// score, the sum over its faces (in visit order) of area vector .
// (face mean - component centroid), is negative. A component with open
// rims (edges of one face) is first closed by a fan over each rim from the
// rim's mean point, a flat cap for a rim on a symmetry plane: with the
// caps the score is three times the enclosed volume and decides, unless it
// is rounding next to the magnitude of its terms (a flat sheet), or the
// component has an edge of three or more faces; then the open score does.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/packed.h"
#include "point_rows.h"
#include "polygon_area_vector.h"

namespace vx::volume_mesh {

void orient_faces_globally(const PointRows& vertices, const Packed& faces, AreaVectorFn& area,
                           std::vector<std::uint8_t>& reversed);

// Single face against a cell centre: true when dot(area vector of the
// face's points, mean of the points - center) < 0 (the face must be
// reversed to point away from the centre). `scratch` is reused storage.
bool face_points_toward(std::span<const std::int64_t> face, const PointRows& points, const double center[3],
                        AreaVectorFn& area, std::vector<double>& scratch);

// Gather the rows of `points` at `face` (in order) into `out` (3 per id).
void gather_rows(std::span<const std::int64_t> face, const PointRows& points, std::vector<double>& out);

// Mean of n gathered rows: the rows summed in order, divided by n.
void mean_rows(const double* rows, std::size_t n, double out[3]);

// dot(area, mean - center), the products added in coordinate order: the
// sign tells on which side of the polygon `center` lies.
inline double area_offset_dot(const double area[3], const double mean[3], const double center[3]) {
  return area[0] * (mean[0] - center[0]) + area[1] * (mean[1] - center[1]) + area[2] * (mean[2] - center[2]);
}

}  // namespace vx::volume_mesh
