// compute_face_geometry: unit normals and areas of the faces of a surface.
#include "volume_mesh/compute_face_geometry.h"

#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object geometry_to_host(const volume_mesh::FaceGeometry& g) {
  // The tuple order, normals then areas, is the order the host path unpacks below.
  return py::make_tuple(vec3_to_host(g.normals), float64_to_host(g.areas));
}

py::object impl(const Args& a) {
  PyObject* vertices = a.ptr(0);
  // The dtype and dimension are checked first, then the layout. The doc requires C-contiguous and
  // writable even though the array is only read.
  front::check_typed(vertices, "vertices", DType::Float64, 2);
  front::check_layout(vertices);
  Packed faces = front::faces_from_host(a[1]);
  // Only columns 0 to 2 of the rows the faces name are read.
  if (faces.indices.empty()) return geometry_to_host(volume_mesh::compute_face_geometry(volume_mesh::Vec3View(), faces));
  // Narrows the array to its first three columns, naming `vertices` in any error.
  py::object points = front::leading_columns(vertices, "vertices", 3);
  return geometry_to_host(volume_mesh::compute_face_geometry(front::vec3_view(points.ptr()), faces));
}

}  // namespace

extern const FuncDef def_compute_face_geometry{
    .name = "compute_face_geometry",
    .params = {{"vertices", Kind::Array, nullptr}, {"faces", Kind::Any, "Sequence[Sequence[int]]"}},
    .return_annotation = "Tuple[np.ndarray, np.ndarray]",
    .doc = sectioned_doc("Compute face normals and areas for an oriented surface mesh.",
                         {{"`vertices`", "(N, 3) float64 point array, C-contiguous and writable (only read)."},
                          {"`faces`", "sequence of faces, each a sequence of 0-based point ids in winding order; every "
                                      "id must be a row of `vertices`."}},
                         {"tuple (`normals`, `areas`): (F, 3) float64 unit normals by the right-hand rule on each "
                          "face's node order, a zero row where the area is not above 1e-14, and (F,) float64 face "
                          "areas."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_face_geometry);

volume_mesh::FaceGeometry call_compute_face_geometry(volume_mesh::Vec3View points, const Packed& faces) {
  return call_by_name(
      def_compute_face_geometry,
      [&] { return volume_mesh::compute_face_geometry(points, faces); },
      [&](py::handle f) {
        // The host callable receives the points as an array and the packed faces in host form.
        py::object result = f(front::vec3_view_to_host(points), packed_to_host(faces));
        // The replacement must return exactly two items; each is then converted, with its name
        // used in errors.
        py::tuple items = unpack_exactly(result, 2);
        volume_mesh::FaceGeometry g;
        g.normals = vec3_from_host(items[0], "face normals");
        g.areas = front::f64_vector_from_host(items[1], "face areas");
        return g;
      });
}

}  // namespace vx::py
