// _merge_collapsed_triangle_components: fans of collapsed-edge triangles
// into larger polygons.
#include "vorlix_mesh/convert.h"
#include "surface_support.h"

namespace vx::py {
namespace {

// Treats the face list as a host value and passes `vertices` through unchanged; the count is
// narrowed by `clamped_int64`, and `host_out` makes the merged faces come back as a host list that
// can be returned directly.
py::object impl(const Args& a) {
  surface::FacesValue faces;
  faces.is_host = true;
  faces.host = py::reinterpret_borrow<py::object>(a[1]);
  surface::MergeValue m =
      surface::merge_native(nullptr, a[0], faces, clamped_int64(a.ptr(2)), /*host_out=*/true);
  // The tuple order, merged faces then fan count then polygon count, must match the documented
  // return type `Tuple[List[List[int]], int, int]`.
  return py::make_tuple(m.faces.host, m.n_components, m.n_polygons);
}

}  // namespace

// Registered in the "volume_mesh" unit; `collapsed_edge_poly_count` accepts only an exact int, so
// bools and floats fail the argument check before `impl` runs.
extern const FuncDef def_merge_collapsed_triangle_components{
    .name = "_merge_collapsed_triangle_components",
    .params = {{"vertices", Kind::Any, "np.ndarray"},
               {"faces", Kind::Any, "Sequence[Sequence[int]]"},
               {"collapsed_edge_poly_count", Kind::ExactInt, "int"}},
    .return_annotation = "Tuple[List[List[int]], int, int]",
    .doc = sectioned_doc(
               "Merge degenerate-edge triangle fans into larger polygon faces.",
               {{"`vertices`", "the point array; it is only handed to the face collapse of each new polygon."},
                {"`faces`", "the face list, a sequence of sequences of point ids; faces with three entries are the "
                            "triangles that may merge."},
                {"`collapsed_edge_poly_count`", "the number of polygons to make from each fan; below 1 nothing is "
                                                "merged."}},
               {"the tuple (merged_faces, n_components_merged, n_polygons_created): a new list of new face lists in "
                "which each merged fan's polygons stand at the place of its lowest-numbered triangle and every other "
                "face is copied in order, then the number of fans replaced and the number of polygons put in their "
                "place."},
               "",
               {"Triangles sharing edges form components. A component is merged only when it is one open fan: one "
                "apex node in every triangle, the outer edges forming one open chain, and more triangles than "
                "polygons requested. Each polygon is the apex followed by a run of consecutive chain nodes (larger "
                "runs first, from the chain end with the smaller id) and is collapsed again with tolerance 1e-12; a "
                "fan whose polygon falls below three points stays as it was."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_merge_collapsed_triangle_components);

}  // namespace vx::py
