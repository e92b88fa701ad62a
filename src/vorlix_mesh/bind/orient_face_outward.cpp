// _orient_face_outward: turn one face away from the centre of its cell.
#include "common/errors.h"
#include "volume_mesh/orient_faces_globally.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // Argument binding guarantees an exact list, so the unchecked list macros below can read it
  // directly.
  PyObject* face = a.ptr(0);  // exactly a list (argument binding)
  // The face's rows first (their ids checked), then its area vector, and
  // only then the cell centre: a replaced area function sees its call even
  // when the centre is unusable.
  surface::HostPoints hp = surface::host_points(a[2]);
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(PyList_GET_SIZE(face)));
  // The shape check is skipped for an empty face, so an empty face passes with any points array;
  // each id is then bounds-checked by row_index against the row count.
  if (PyList_GET_SIZE(face) > 0 && (hp.ndim != 2 || hp.rows.width != 3))
    vx::value_error("points must be an (M, 3) array of points");
  surface::for_each_entry(face, [&](PyObject* entry) {
    ids.push_back(surface::row_index(entry, static_cast<std::int64_t>(hp.rows.rows)));
  });
  std::vector<double> pts;
  // gather_rows copies the rows of the face's ids into pts, three doubles per id, in face order.
  volume_mesh::gather_rows(ids, hp.rows, pts);
  double area[3];
  surface::AreaVectorCaller().area_vector(pts.data(), ids.size(), area);
  double mean[3];
  volume_mesh::mean_rows(pts.data(), ids.size(), mean);
  double center[3];
  surface::vec3_arg(a[1], "cell_center", center);
  // Only a strictly negative dot reverses the face. Zero, and NaN (whose comparison is false),
  // return the caller's own list object. Example: area (0,0,1), mean (0,0,0), centre (0,0,1) give
  // offset (0,0,-1) and dot -1, so a reversed copy is returned.
  if (volume_mesh::area_offset_dot(area, mean, center) < 0.0) return surface::reversed_list(face);
  return py::reinterpret_borrow<py::object>(face);
}

// True when the ids equal their own reverse, e.g. [1, 2, 1]. Reversing such a face gives the same
// sequence. The walk moves i forward and j back and stops when they meet.
bool reads_same_backwards(std::span<const std::int64_t> face) {
  for (std::size_t i = 0, j = face.size(); i + 1 < j; ++i, --j)
    if (face[i] != face[j - 1]) return false;
  return true;
}

}  // namespace

extern const FuncDef def_orient_face_outward{
    .name = "_orient_face_outward",
    .params = {{"face", Kind::ExactList, "List[int]"}, {"cell_center", Kind::Any, "np.ndarray"}, {"points", Kind::Any, "np.ndarray"}},
    .return_annotation = "List[int]",
    .doc = sectioned_doc("Orient one face so its normal points away from the owning cell center.",
                         {{"`face`", "the face's point ids, a list."},
                          {"`cell_center`", "the centre of the cell that owns the face, three coordinates."},
                          {"`points`", "the (M, 3) float64 array into which the ids point."}},
                         {"`face` itself when the dot product of the face's area vector with (face mean - "
                          "`cell_center`) is zero, positive or not a number, otherwise a new list of the ids in "
                          "reverse order, so the right-hand normal points away from the cell centre."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_orient_face_outward);

OrientFaceOutwardCaller::OrientFaceOutwardCaller(const Vec3Array& points) : points_(points) {}
OrientFaceOutwardCaller::~OrientFaceOutwardCaller() = default;

// Reports whether orienting the face would give a different id sequence. The first lambda answers
// natively; the second passes the face as an int list, the centre as a new (3,) float64 array and
// the points to the host function f, then compares f's result with the list it was given.
bool OrientFaceOutwardCaller::changes_face(std::span<const std::int64_t> face, const double cell_center[3]) {
  return call_by_name(
      def_orient_face_outward,
      [&] {
        const auto n = static_cast<std::int64_t>(points_.rows());
        // Every id is bounds-checked before any geometry is gathered, so the native path raises
        // the same out-of-bounds error that the host path raises through row_index.
        for (std::int64_t v : face)
          if (v < 0 || v >= n) surface::raise_out_of_bounds(v, n);
        surface::AreaVectorCaller area;
        const volume_mesh::PointRows rows(points_);
        // A face that needs turning but reads the same backwards does not count as changed,
        // because reversing it leaves its sequence as it was.
        return volume_mesh::face_points_toward(face, rows, cell_center, area, scratch_) && !reads_same_backwards(face);
      },
      [&](py::handle f) {
        // The points are converted to a host array once, then kept in host_points_ and reused by
        // later calls on this caller.
        if (!host_points_) host_points_ = vec3_to_host(points_);
        py::object ids = surface::int_list(face);
        double* c = nullptr;
        py::object center = new_float64({3}, &c);
        c[0] = cell_center[0];
        c[1] = cell_center[1];
        c[2] = cell_center[2];
        py::object r = f(ids, center, host_points_);
        // Py_NE gives -1 on an error, which is rethrown, and 1 when the result differs from the
        // ids, which is reported as a change.
        int ne = PyObject_RichCompareBool(r.ptr(), ids.ptr(), Py_NE);
        if (ne < 0) throw py::error_already_set();
        return ne == 1;
      });
}

}  // namespace vx::py
