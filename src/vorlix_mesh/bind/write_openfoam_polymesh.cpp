// _foam_header and write_openfoam_polymesh: the OpenFOAM polyMesh writer.
//
// The five files are formatted in C++ into large buffers that go to the
// host's UTF-8 text file objects a few megabytes at a time. Inputs that are
// the common concrete types (float64/float32 point arrays, int64/int32
// label arrays, lists of int lists, lists of ints) are read directly; any
// other collection is visited through the host's own protocols (len(),
// iteration, item access, format(x, ".12g"), str(), int(), min()), in the
// order that the file text needs them. Host tables are checked before
// anything is created; the files go to temporaries that are renamed into
// place together under a lock on the folder, so an error leaves the
// directory as it was and concurrent writers leave one whole set.
#include "write_openfoam_polymesh.h"

#include <functional>

#include "common/pyformat.h"
#include "formats/openfoam_polymesh.h"
#include "volume_mesh/assemble_extruded_topology.h"
#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/late_bound.h"
#include "atomic_file_set.h"
#include "host_values.h"
#include "polymesh_table_checks.h"
#include "smallest_id.h"
#include "surface_support.h"

namespace vx::py {
namespace {

using vx::TextBuffer;

// UTF-8 of a host str; lone surrogates raise UnicodeEncodeError, as the
// UTF-8 file itself would when given them.
std::string_view utf8_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw py::error_already_set();
  return {p, static_cast<std::size_t>(n)};
}

// A strong reference held with the plain C API (the hot loops take one per
// list item, so that host code run by str() or int() of an odd item cannot
// free an item that is still in use).
class Held {
 public:
  explicit Held(PyObject* o) : o_(o) { Py_INCREF(o_); }
  ~Held() { Py_DECREF(o_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  PyObject* get() const { return o_; }

 private:
  PyObject* o_;
};

// A plain int that fits 64 bits, appended; false for anything else.
bool append_small_int(TextBuffer& out, PyObject* obj) {
  if (!PyLong_CheckExact(obj)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow) return false;
  out.append_int(v);
  return true;
}

// str(obj), appended.
void append_text_of(TextBuffer& out, PyObject* obj) {
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (!overflow) {
      out.append_int(v);
      return;
    }
  }
  py::object s = steal(PyObject_Str(obj));
  out.append(utf8_of(s.ptr()));
}

// format(obj, ".12g"), appended.
void append_g12_of(TextBuffer& out, PyObject* obj) {
  if (PyFloat_CheckExact(obj)) {
    out.append_g12(PyFloat_AS_DOUBLE(obj));
    return;
  }
  py::object s = steal(PyObject_Format(obj, VX_NAME(".12g")));
  out.append(utf8_of(s.ptr()));
}

// int(obj), appended in decimal.
void append_int_of(TextBuffer& out, PyObject* obj) {
  if (PyLong_CheckExact(obj)) {
    append_text_of(out, obj);
    return;
  }
  py::object v = steal(PyNumber_Long(obj));
  append_text_of(out, v.ptr());
}

Py_ssize_t length_of(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// Next item of a host iterator, or a null object at the end.
py::object next_item(PyObject* it) {
  PyObject* item = PyIter_Next(it);
  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// An exact ndarray of one of the given element types, native byte order.
PyArrayObject* plain_array(PyObject* obj, int ndim) {
  if (!PyArray_CheckExact(obj)) return nullptr;
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(a) != ndim || !PyArray_ISNBO(PyArray_DESCR(a)->byteorder)) return nullptr;
  return a;
}

// ---- entries from host objects ---------------------------------------------

void points_from_host(TextBuffer& out, py::handle points) {
  Py_ssize_t n = length_of(points);
  vm::begin_list(out, n);
  PyArrayObject* a = plain_array(points.ptr(), 2);
  int tn = a ? PyArray_TYPE(a) : -1;
  if (a && (tn == NPY_DOUBLE || tn == NPY_FLOAT) && PyArray_DIM(a, 1) >= 3) {
    // format(np.float64/np.float32 item, ".12g") is the float's own text.
    // Shape, strides and data are taken once: host code run by the file's
    // write() may reshape the array in place, and the buffer it had at the
    // start is the one read.
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    const npy_intp rows = PyArray_DIM(a, 0), s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
    for (npy_intp i = 0; i < rows; ++i) {
      const char* row = base + i * s0;
      out.append_char('(');
      for (int k = 0; k < 3; ++k) {
        if (k) out.append_char(' ');
        const char* item = row + k * s1;
        out.append_g12(tn == NPY_DOUBLE ? *reinterpret_cast<const double*>(item)
                                        : static_cast<double>(*reinterpret_cast<const float*>(item)));
      }
      out.append_char(')');
      out.end_line();
    }
  } else {
    py::object it = steal(PyObject_GetIter(points.ptr()));
    while (py::object row = next_item(it.ptr())) {
      out.append_char('(');
      for (int k = 0; k < 3; ++k) {
        if (k) out.append_char(' ');
        py::object item = steal(PyObject_GetItem(row.ptr(), held_int(k)));
        append_g12_of(out, item.ptr());
      }
      out.append_char(')');
      out.end_line();
    }
  }
  vm::end_list(out);
}

// "n(i0 i1 ...)": len(face) first, then str() of each id as iterated.
void face_line(TextBuffer& out, PyObject* face) {
  if (PyList_CheckExact(face)) {
    out.append_int(PyList_GET_SIZE(face));
    out.append_char('(');
    // The size is read at every step: str() of an odd id may run host code.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(face); ++k) {
      if (k) out.append_char(' ');
      PyObject* id = PyList_GET_ITEM(face, k);
      if (append_small_int(out, id)) continue;
      Held held(id);
      append_text_of(out, held.get());
    }
  } else {
    out.append_int(length_of(face));
    out.append_char('(');
    py::object it = steal(PyObject_GetIter(face));
    bool first = true;
    while (py::object id = next_item(it.ptr())) {
      if (!first) out.append_char(' ');
      first = false;
      append_text_of(out, id.ptr());
    }
  }
  out.append_char(')');
  out.end_line();
}

void faces_from_host(TextBuffer& out, py::handle faces) {
  Py_ssize_t n = length_of(faces);
  vm::begin_list(out, n);
  if (PyList_CheckExact(faces.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(faces.ptr()); ++i) {
      Held face(PyList_GET_ITEM(faces.ptr(), i));
      face_line(out, face.get());
    }
  } else {
    py::object it = steal(PyObject_GetIter(faces.ptr()));
    while (py::object face = next_item(it.ptr())) face_line(out, face.ptr());
  }
  vm::end_list(out);
}

template <class T>
void labels_from_array(TextBuffer& out, PyArrayObject* a) {
  // Taken once, as for points.
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  const npy_intp rows = PyArray_DIM(a, 0), s0 = PyArray_STRIDE(a, 0);
  for (npy_intp i = 0; i < rows; ++i) {
    out.append_int(static_cast<std::int64_t>(*reinterpret_cast<const T*>(base + i * s0)));
    out.end_line();
  }
}

void labels_from_host(TextBuffer& out, py::handle labels) {
  Py_ssize_t n = length_of(labels);
  vm::begin_list(out, n);
  PyArrayObject* a = plain_array(labels.ptr(), 1);
  int tn = a ? PyArray_TYPE(a) : -1;
  if (a && PyArray_ITEMSIZE(a) == 8 && (tn == NPY_LONG || tn == NPY_LONGLONG)) {
    labels_from_array<std::int64_t>(out, a);
  } else if (a && PyArray_ITEMSIZE(a) == 4 && (tn == NPY_INT || tn == NPY_LONG)) {
    labels_from_array<std::int32_t>(out, a);
  } else if (PyList_CheckExact(labels.ptr())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i) {
      PyObject* item = PyList_GET_ITEM(labels.ptr(), i);
      if (!append_small_int(out, item)) {
        Held held(item);
        append_int_of(out, held.get());
      }
      out.end_line();
    }
  } else {
    py::object it = steal(PyObject_GetIter(labels.ptr()));
    while (py::object item = next_item(it.ptr())) {
      append_int_of(out, item.ptr());
      out.end_line();
    }
  }
  vm::end_list(out);
}

void boundary_from_host(TextBuffer& out, py::handle patches) {
  vm::begin_list(out, PyDict_Size(patches.ptr()));
  py::object items = steal(PyDict_Items(patches.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    py::object name = steal(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
    py::handle ids = PyTuple_GET_ITEM(pair, 1);
    vm::write_patch_open(out, utf8_of(name.ptr()));
    vm::write_patch_n_faces(out, length_of(ids));
    py::object start = smallest_id(ids);
    out.append("        startFace ");
    append_text_of(out, start.ptr());
    out.append_char(';');
    out.end_line();
    out.append("    }");
    out.end_line();
  }
  vm::end_list(out);
}

// ---- the directory and its files --------------------------------------------

// A host text file (UTF-8, "\n" line ends) as the sink of one polyMesh file.
// The text is already UTF-8, so it goes as bytes straight to the file's
// buffered byte layer when the file has one (the same bytes the text layer
// would produce, without a str round trip); otherwise through write().
class HostTextFile final : public vx::TextSink {
 public:
  explicit HostTextFile(py::object file) : file_(std::move(file)), write_(file_.attr("write")) {
    PyObject* buffer = PyObject_GetAttrString(file_.ptr(), "buffer");
    if (buffer == nullptr) {
      PyErr_Clear();
      return;
    }
    py::object holder = py::reinterpret_steal<py::object>(buffer);
    PyObject* bytes_write = PyObject_GetAttrString(buffer, "write");
    if (bytes_write == nullptr) {
      PyErr_Clear();
      return;
    }
    bytes_write_ = py::reinterpret_steal<py::object>(bytes_write);
  }
  void write(std::string_view text) override {
    const auto n = static_cast<Py_ssize_t>(text.size());
    if (bytes_write_) {
      // A read-only view of the text instead of a bytes copy; released after
      // the call, so a file object that kept it can no longer read the
      // buffer once it is reused.
      py::object view = steal(PyMemoryView_FromMemory(const_cast<char*>(text.data()), n, PyBUF_READ));
      struct Release {
        PyObject* v;
        ~Release() {
          PyObject* r = PyObject_CallMethod(v, "release", nullptr);
          if (r == nullptr) PyErr_Clear();  // an error of the write itself is the one that counts
          Py_XDECREF(r);
        }
      } release{view.ptr()};
      steal(PyObject_CallOneArg(bytes_write_.ptr(), view.ptr()));
      return;
    }
    write_object(steal(PyUnicode_DecodeUTF8(text.data(), n, nullptr)));
  }
  void write_object(py::handle obj) { steal(PyObject_CallOneArg(write_.ptr(), obj.ptr())); }
  void close() { file_.attr("close")(); }

 private:
  py::object file_;
  py::object write_;
  py::object bytes_write_;
};

using Body = std::function<void(TextBuffer&)>;

struct FileBodies {
  Body points, faces, owner, neighbour, boundary;
};

void print_host_line(py::handle text) { steal(PyObject_CallOneArg(builtin(Builtin::print), text.ptr())); }

// Open the temporary of `name`, write the header from `_foam_header` and
// the body, close. On an error the file is closed and the error continues
// (the caller discards the set).
void write_file(AtomicFileSet& files, const char* name, const char* class_name, py::handle verbose,
                const Body& body) {
  if (truthy(verbose)) print_line(std::string("[write] ") + name);
  HostTextFile sink(files.open(py::str(name), TextEncoding::utf8_lf));
  TextBuffer text(sink);
  try {
    py::object header = call_foam_header(class_name, name);
    if (PyUnicode_Check(header.ptr())) {
      text.append(utf8_of(header.ptr()));
      text.commit();
    } else {
      sink.write_object(header);  // the file's own error for a non-text header
    }
    body(text);
    text.flush();
  } catch (...) {
    try {
      text.flush();
    } catch (...) {
    }
    try {
      sink.close();
    } catch (...) {
    }
    throw;
  }
  sink.close();
}

void write_polymesh(py::handle out_dir, py::handle verbose, const FileBodies& bodies) {
  const double t0 = perf_counter();
  py::object dir = global(VX_NAME("Path"))(out_dir);
  dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  if (truthy(verbose)) {
    py::object resolved = steal(PyObject_Str(dir.attr("resolve")().ptr()));
    print_host_line(steal(PyUnicode_Concat(py::str("[write] output dir: ").ptr(), resolved.ptr())));
  }
  AtomicFileSet files(dir);
  try {
    write_file(files, "points", "vectorField", verbose, bodies.points);
    write_file(files, "faces", "faceList", verbose, bodies.faces);
    write_file(files, "owner", "labelList", verbose, bodies.owner);
    write_file(files, "neighbour", "labelList", verbose, bodies.neighbour);
    write_file(files, "boundary", "polyBoundaryMesh", verbose, bodies.boundary);
    files.commit();
  } catch (...) {
    files.discard();
    throw;
  }
  if (truthy(verbose)) print_line("[write] done in " + fmt::format_float(perf_counter() - t0, ".2f") + " s");
}

// One of faces, owner, neighbour made section by section from the prism
// layout: only a layer's tables are held at a time.
enum class Table { faces, owner, neighbour };

void write_layout_table(TextBuffer& t, const vm::PrismLayout& layout, Table table) {
  vm::begin_list(t, static_cast<std::int64_t>(table == Table::neighbour ? layout.n_internal : layout.n_all));
  vm::FaceTables section;
  const std::size_t n_sections = vm::layout_section_count(layout);
  // The boundary section has no neighbours.
  const std::size_t end = table == Table::neighbour ? n_sections - 1 : n_sections;
  for (std::size_t s = 0; s < end; ++s) {
    vm::layout_section(layout, s, section);
    if (table == Table::faces)
      vm::write_face_lines(t, section.faces);
    else
      vm::write_label_lines(t, table == Table::owner ? section.owner : section.neighbour);
  }
  vm::end_list(t);
}

void write_native(py::handle out_dir, const vm::ExtrudedMesh& m, py::handle verbose) {
  auto table = [&](Table which) -> Body {
    if (m.layout) return [&m, which](TextBuffer& t) { write_layout_table(t, *m.layout, which); };
    if (which == Table::faces) return [&m](TextBuffer& t) { vm::write_faces(t, m.faces); };
    return [&m, which](TextBuffer& t) { vm::write_labels(t, which == Table::owner ? m.owner : m.neighbour); };
  };
  write_polymesh(out_dir, verbose,
                 {[&](TextBuffer& t) { vm::write_points(t, m.points.xyz.data(), m.points.rows()); },
                  table(Table::faces), table(Table::owner), table(Table::neighbour),
                  [&](TextBuffer& t) { vm::write_boundary(t, m.patches); }});
}

py::object patches_to_host(const std::vector<vm::Patch>& patches) {
  py::object d = py::dict();
  for (const vm::Patch& p : patches) {
    py::object name = steal(PyUnicode_DecodeUTF8(p.name.data(), static_cast<Py_ssize_t>(p.name.size()), nullptr));
    if (PyDict_SetItem(d.ptr(), name.ptr(), packed_row_to_host(p.face_ids).ptr()) < 0)
      throw py::error_already_set();
  }
  return d;
}

// ---- the bound functions -----------------------------------------------------

py::object impl_foam_header(const Args& a) {
  // "surrogatepass" keeps any host text, lone surrogates included, intact.
  py::object c = steal(PyUnicode_AsEncodedString(a.ptr(0), "utf-8", "surrogatepass"));
  py::object o = steal(PyUnicode_AsEncodedString(a.ptr(1), "utf-8", "surrogatepass"));
  std::string h = vm::foam_header(
      std::string_view(PyBytes_AS_STRING(c.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(c.ptr()))),
      std::string_view(PyBytes_AS_STRING(o.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(o.ptr()))));
  return steal(PyUnicode_DecodeUTF8(h.data(), static_cast<Py_ssize_t>(h.size()), "surrogatepass"));
}

py::object impl_write_openfoam_polymesh(const Args& a) {
  py::handle points = a[1], faces = a[2], owner = a[3], neighbour = a[4], patches = a[5];
  check_polymesh_tables(points, faces, owner, neighbour, patches);
  write_polymesh(a[0], a[6],
                 {[&](TextBuffer& t) { points_from_host(t, points); },
                  [&](TextBuffer& t) { faces_from_host(t, faces); },
                  [&](TextBuffer& t) { labels_from_host(t, owner); },
                  [&](TextBuffer& t) { labels_from_host(t, neighbour); },
                  [&](TextBuffer& t) { boundary_from_host(t, patches); }});
  return py::none();
}

py::object writer_defaults() { return py::make_tuple(false); }

}  // namespace

extern const FuncDef def_foam_header{
    .name = "_foam_header",
    .params = {{"class_name", Kind::ExactStr, "str"}, {"object_name", Kind::ExactStr, "str"}},
    .return_annotation = "str",
    .doc = sectioned_doc("Build the standard OpenFOAM file header for one polyMesh file.",
                         {{"`class_name`", "OpenFOAM class of the file's content (for example vectorField)."},
                          {"`object_name`", "object name of the file (for example points)."}},
                         {"returns the header text: the FoamFile dictionary with version 2.0, format ascii, "
                          "the class and the object, followed by an empty line."}),
    .impl = &impl_foam_header,
    .unit = "volume_mesh"};
VX_REGISTER(def_foam_header);

extern const FuncDef def_write_openfoam_polymesh{
    .name = "write_openfoam_polymesh",
    .params = {{"out_dir", Kind::Any, "str | Path"},
               {"points", Kind::Any, "np.ndarray"},
               {"faces", Kind::Any, "Sequence[Sequence[int]]"},
               {"owner", Kind::Any, "np.ndarray"},
               {"neighbour", Kind::Any, "np.ndarray"},
               {"patches", Kind::ExactDict, "Dict[str, List[int]]"},
               {"verbose", Kind::Any, "bool"}},
    .return_annotation = "None",
    .make_defaults = &writer_defaults,
    .doc = sectioned_doc(
               "Write the in-memory mesh arrays into an OpenFOAM `polyMesh` directory.",
               {{"`out_dir`",
                 "output directory, text or path, relative to the current directory; it is created together with "
                 "its missing parents."},
                {"`points`", "point coordinates, one row (x, y, z) per point, written with \".12g\"."},
                {"`faces`", "point ids of every face: the internal faces first, then the boundary faces patch by patch."},
                {"`owner`", "owner cell of every face."},
                {"`neighbour`", "second cell of every internal face."},
                {"`patches`",
                 "dict from patch name to its consecutive face ids, in file order; every patch is written with type "
                 "wall."},
                {"`verbose`", "print the \"[write]\" progress lines when true."}},
               {"writes the ASCII files `points`, `faces`, `owner`, `neighbour` and `boundary`, each with its "
                "FoamFile header, all five or none: each is written under a temporary name in `out_dir` and the five "
                "are renamed into place once all are complete (a link at a file's name is replaced, never followed), "
                "under an exclusive lock on `out_dir`, so that concurrent writers leave one whole set. "
                "The tables are checked first: face ids within the points, one owner per face, owner and neighbour "
                "cell ids within 0 .. faces - 1, patch ranges within the faces, patch names OpenFOAM words "
                "(ValueError or IndexError naming the first bad entry). Returns None."}),
    .impl = &impl_write_openfoam_polymesh,
    .unit = "volume_mesh"};
VX_REGISTER(def_write_openfoam_polymesh);

py::object call_foam_header(const char* class_name, const char* object_name) {
  return call_by_name(
      def_foam_header,
      [&]() -> py::object { return py::str(vm::foam_header(class_name, object_name)); },
      [&](py::handle f) {
        return f(class_name, object_name);
      });
}

void call_write_openfoam_polymesh(py::handle out_dir, const ExtrudedValue& mesh, bool verbose) {
  py::object f = global(VX_NAME("write_openfoam_polymesh"));
  py::bool_ v(verbose);
  if (mesh.native && is_function_of(f.ptr(), def_write_openfoam_polymesh)) {
    call_native(def_write_openfoam_polymesh, [&] { write_native(out_dir, *mesh.native, v); });
    return;
  }
  if (mesh.native) {
    vm::materialize_tables(*mesh.native);
    const vm::ExtrudedMesh& m = *mesh.native;
    f(out_dir, vec3_to_host(m.points), surface::rows_to_host(m.faces), int64_to_host(m.owner), int64_to_host(m.neighbour),
      patches_to_host(m.patches), py::arg("verbose") = v);
    return;
  }
  f(out_dir, mesh.points, mesh.foam_faces, mesh.owner, mesh.neighbour, mesh.patches, py::arg("verbose") = v);
}

}  // namespace vx::py
