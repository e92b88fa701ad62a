// Remove coincident points from one polygon.
//
// Inputs:  face  point ids (rows of `pts`; the caller checks the range)
//          pts   point table, any row width
//          tol   two points coincide when the Euclidean length of their
//                difference is <= tol
// Output:  out   the kept ids in face order: an id is dropped when it
//                coincides with an id already kept (the first match wins);
//                finally a last id equal to the first is dropped once.
//                May hold fewer than three ids.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "point_rows.h"

namespace vx::volume_mesh {

void collapse_degenerate_face(std::span<const std::int64_t> face, const PointRows& pts, double tol,
                              std::vector<std::int64_t>& out);

// Euclidean length of row a minus row b of `pts`.
double row_distance(const PointRows& pts, std::int64_t a, std::int64_t b);

}  // namespace vx::volume_mesh
