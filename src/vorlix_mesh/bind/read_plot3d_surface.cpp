// read_plot3d_surface: a multi-block ASCII Plot3D surface file into clean
// vertices and polygon faces.
//
// The file is read as text through the host's path object (strict UTF-8)
// and parsed by the Plot3D module
// (formats/plot3d.h); tokens that are not plain ASCII numbers go to the
// host's int() / float(), which decide their value or their error. The
// parse, the quadrilaterals and the vertex merge look for Ctrl-C every
// megabyte or row.
#include "common/errors.h"
#include "formats/plot3d_quad_faces.h"
#include "formats/plot3d.h"
#include "volume_mesh/unique_vertices.h"
#include "volume_mesh/volume_defaults.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "surface_support.h"

namespace vx::py {
namespace {

using surface::FacesValue;
using surface::VerticesValue;

// Coincidence distance of the reader's face collapse and vertex merge.
constexpr double kMergeTolerance = 1e-8;

py::object token_str(std::string_view t) {
  PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The reader's host: int() and float() of the tokens that are not plain
// numbers, and str() of the path object.
class HostPlot3D final : public formats::Plot3DHost {
 public:
  explicit HostPlot3D(py::handle path) : path_(path) {}

  std::int64_t int_value(std::string_view token, std::string& text) override {
    py::object s = token_str(token);
    PyObject* r = PyLong_FromUnicodeObject(s.ptr(), 10);  // int(token)
    if (r == nullptr) throw py::error_already_set();
    py::object value = py::reinterpret_steal<py::object>(r);
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(r, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return x;
    text = static_cast<std::string>(py::str(value));
    return overflow > 0 ? INT64_MAX : INT64_MIN;
  }

  double float_value(std::string_view token) override {
    py::object s = token_str(token);
    PyObject* r = PyFloat_FromString(s.ptr());  // float(token)
    if (r == nullptr) throw py::error_already_set();
    double d = PyFloat_AS_DOUBLE(r);
    Py_DECREF(r);
    return d;
  }

  std::string file_name() override { return py::str(path_); }

 private:
  py::handle path_;
};

formats::Plot3DBlocks read_blocks(py::handle path) {
  py::object path_obj = global(VX_NAME("Path"))(path);
  // The whole file as text through the path object, strict UTF-8: a byte
  // that does not decode raises the host's UnicodeDecodeError (a ValueError
  // naming its byte offset) instead of vanishing, which could join two
  // numbers or drop a sign written in another code page.
  py::object text = path_obj.attr("read_text")(py::arg("encoding") = "utf-8", py::arg("errors") = "strict");
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "read_text() returned %.200s, not str", Py_TYPE(text.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t len = 0;
  const char* buf = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
  if (buf == nullptr) throw py::error_already_set();
  HostPlot3D host(path_obj);
  return formats::read_plot3d_blocks(buf, static_cast<std::size_t>(len), PyUnicode_IS_ASCII(text.ptr()), host,
                                     &check_interrupt);
}

// Keeps the collapsed quadrilaterals: packed while the collapse runs
// natively, a host list from the first face that a replaced collapse
// returned.
class ReaderQuadSink final : public formats::QuadSink {
 public:
  ReaderQuadSink(surface::CollapseCaller& c, std::size_t expected) : c_(c) {
    faces_.offsets.reserve(expected + 1);
    faces_.indices.reserve(4 * expected);
  }
  std::size_t collapse(const std::int64_t (&quad)[4]) override {
    // The corner rows come from the reader's local row function `gid`,
    // which a profile hook sees once per corner.
    for (std::int64_t row : quad) {
      ProfileScope gid;
      if (!gid.enter("gid", "volume_mesh", 1)) throw py::error_already_set();
      if (!gid.active()) break;  // no profile hook installed
      py::int_ value(row);
      if (!gid.leave(value.ptr())) throw py::error_already_set();
    }
    return c_.collapse(quad);
  }
  void keep() override {
    if (c_.last_is_host() && !host_) {
      host_ = rows_to_host(faces_);
      faces_.clear();
    }
    if (host_) {
      py::object face = c_.last_is_host() ? c_.host_result() : surface::int_list(c_.native_result());
      if (PyList_Append(host_.ptr(), face.ptr()) < 0) throw py::error_already_set();
    } else {
      faces_.push_row(c_.native_result());
    }
  }
  FacesValue take() {
    FacesValue v;
    if (host_) {
      v.is_host = true;
      v.host = std::move(host_);
    } else {
      v.packed = std::move(faces_);
    }
    return v;
  }

 private:
  surface::CollapseCaller& c_;
  Packed faces_;
  py::object host_;
};

struct Dedup {
  VerticesValue vertices;
  FacesValue faces;
};

// `_unique_vertices(raw_vertices, raw_faces)`, unpacked into two values.
Dedup call_unique_vertices(Vec3Array& raw, surface::CollapseCaller& collapser, FacesValue raw_faces) {
  Dedup out;
  call_by_name(
      def_unique_vertices,
      [&] {
        const volume_mesh::PointRows rows(raw);
        Packed faces = raw_faces.is_host
                           ? surface::index_rows_from_host(raw_faces.host, static_cast<std::int64_t>(rows.rows))
                           : std::move(raw_faces.packed);
        std::vector<std::int64_t> old_to_new;
        volume_mesh::unique_points(rows, kMergeTolerance, old_to_new, out.vertices.native.xyz, &check_interrupt);
        volume_mesh::remap_faces(faces, old_to_new, out.faces.packed, &check_interrupt);
      },
      [&](py::handle f) {
        py::tuple t = unpack_exactly(f(collapser.host_vertices(), raw_faces.to_host()), 2);
        out.vertices.is_host = true;
        out.vertices.host = t[0];
        out.faces.is_host = true;
        out.faces.host = t[1];
      });
  return out;
}

struct SurfaceParts {
  VerticesValue vertices;
  FacesValue faces;
  std::int64_t n_degenerate = 0;
  py::object n_components, n_polygons;
};

SurfaceParts read_surface(py::handle path, py::handle count_obj) {
  formats::Plot3DBlocks rs = read_blocks(path);
  SurfaceParts parts;
  FacesValue raw_faces;
  const volume_mesh::PointRows raw_rows(rs.points);
  surface::CollapseCaller collapser(&raw_rows, py::object(), false, kMergeTolerance);
  {
    std::size_t expected = 0;
    for (const auto& b : rs.blocks) expected += static_cast<std::size_t>((b.a_count - 1) * (b.b_count - 1));
    ReaderQuadSink sink(collapser, expected);
    parts.n_degenerate = formats::build_plot3d_quad_faces(rs.blocks, sink, &check_interrupt);
    raw_faces = sink.take();
  }
  Dedup d = call_unique_vertices(rs.points, collapser, std::move(raw_faces));
  rs.points = Vec3Array();
  surface::MergeValue m = surface::call_merge(d.vertices, std::move(d.faces), count_obj);
  parts.vertices = std::move(d.vertices);
  parts.faces = std::move(m.faces);
  parts.n_components = std::move(m.n_components);
  parts.n_polygons = std::move(m.n_polygons);
  return parts;
}

py::object impl(const Args& a) {
  SurfaceParts p = read_surface(a[0], a[1]);
  return py::make_tuple(p.vertices.to_host(), p.faces.to_host(), py::int_(p.n_degenerate), p.n_components,
                        p.n_polygons);
}

}  // namespace

extern const FuncDef def_read_plot3d_surface{
    .name = "read_plot3d_surface",
    .params = {{"path", Kind::Any, "str | Path"},
               {"collapsed_edge_poly_count", Kind::ExactInt, "int",
                Default::of(volume_mesh::volume_defaults::collapsed_edge_poly_count)}},
    .return_annotation = "Tuple[np.ndarray, List[List[int]], int, int, int]",
    .doc = sectioned_doc(
               "Read ASCII Plot3D surface and return unique vertices + mixed polygon faces.",
               {{"`path`", "the multi-block ASCII Plot3D file, as text or a path object, relative to the current "
                           "directory. Its tokens are the block count, three grid dimensions per block, then each "
                           "block's X, Y and Z runs; every block must have exactly one dimension equal to 1."},
                {"`collapsed_edge_poly_count`", "the number of polygons to build from each collapsed-edge "
                                                "triangle fan, passed to the fan merger."}},
               {"`vertices`: (M, 3) float64 array of the distinct points of all blocks, in order of first "
                "appearance.",
                "`faces`: list of faces, each a list of at least three distinct row ids of `vertices`: one "
                "quadrilateral per grid cell with coincident corners removed, and merged fan polygons.",
                "`n_degenerate_faces`: the number of quadrilaterals that collapsed to triangles.",
                "`n_merged_components`: the number of triangle fans replaced by polygons.",
                "`n_merged_polygons`: the number of polygons put in their place."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_read_plot3d_surface);

volume_mesh::Plot3DSurface call_read_plot3d_surface(py::handle path, std::int64_t collapsed_edge_poly_count) {
  py::int_ count(collapsed_edge_poly_count);
  return call_by_name(
      def_read_plot3d_surface,
      [&] {
        SurfaceParts p = read_surface(path, count);
        volume_mesh::Plot3DSurface s;
        s.vertices = p.vertices.is_host ? vec3_from_host(p.vertices.host, "vertices") : std::move(p.vertices.native);
        s.faces = p.faces.is_host
                      ? surface::checked_rows_from_host(p.faces.host, static_cast<std::int64_t>(s.vertices.rows()),
                                                        "face", "points")
                      : std::move(p.faces.packed);
        s.n_degenerate_faces = p.n_degenerate;
        s.n_merged_components = index_value(p.n_components.ptr());
        s.n_merged_polygons = index_value(p.n_polygons.ptr());
        return s;
      },
      [&](py::handle f) {
        py::tuple t = unpack_exactly(f(path, py::arg("collapsed_edge_poly_count") = count), 5);
        volume_mesh::Plot3DSurface s;
        s.vertices = vec3_from_host(t[0], "vertices");
        s.faces = surface::checked_rows_from_host(t[1], static_cast<std::int64_t>(s.vertices.rows()), "face", "points");
        s.n_degenerate_faces = index_value(t[2].ptr());
        s.n_merged_components = index_value(t[3].ptr());
        s.n_merged_polygons = index_value(t[4].ptr());
        return s;
      });
}

}  // namespace vx::py
