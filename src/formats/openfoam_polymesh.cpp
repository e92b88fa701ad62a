#include "openfoam_polymesh.h"

#include <algorithm>

#include "common/errors.h"

namespace vx::vm {

std::string foam_header(std::string_view class_name, std::string_view object_name) {
  std::string h;
  h.reserve(94 + class_name.size() + object_name.size());
  h += "FoamFile\n{\n    version     2.0;\n    format      ascii;\n    class       ";
  h += class_name;
  h += ";\n    object      ";
  h += object_name;
  h += ";\n}\n\n";
  return h;
}

void begin_list(TextBuffer& out, std::int64_t count) {
  out.append_int(count);
  out.end_line();
  out.append_char('(');
  out.end_line();
}

void end_list(TextBuffer& out) {
  out.append_char(')');
  out.end_line();
}

void write_points(TextBuffer& out, const double* xyz, std::size_t rows) {
  begin_list(out, static_cast<std::int64_t>(rows));
  for (std::size_t i = 0; i < rows; ++i) {
    const double* r = xyz + 3 * i;
    out.append_char('(');
    out.append_g12(r[0]);
    out.append_char(' ');
    out.append_g12(r[1]);
    out.append_char(' ');
    out.append_g12(r[2]);
    out.append_char(')');
    out.end_line();
  }
  end_list(out);
}

void write_faces(TextBuffer& out, const Packed& faces) {
  const std::size_t n = faces.rows();
  begin_list(out, static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::span<const std::int64_t> f = faces.row(i);
    out.append_int(static_cast<std::int64_t>(f.size()));
    out.append_char('(');
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (k) out.append_char(' ');
      out.append_int(f[k]);
    }
    out.append_char(')');
    out.end_line();
  }
  end_list(out);
}

void write_labels(TextBuffer& out, std::span<const std::int64_t> labels) {
  begin_list(out, static_cast<std::int64_t>(labels.size()));
  for (std::int64_t v : labels) {
    out.append_int(v);
    out.end_line();
  }
  end_list(out);
}

void write_patch_open(TextBuffer& out, std::string_view name) {
  out.append("    ");
  out.append(name);
  out.end_line();
  out.append("    {");
  out.end_line();
  out.append("        type wall;");
  out.end_line();
}

void write_patch_n_faces(TextBuffer& out, std::int64_t n_faces) {
  out.append("        nFaces ");
  out.append_int(n_faces);
  out.append_char(';');
  out.end_line();
}

void write_patch_close(TextBuffer& out, std::int64_t start_face) {
  out.append("        startFace ");
  out.append_int(start_face);
  out.append_char(';');
  out.end_line();
  out.append("    }");
  out.end_line();
}

void write_boundary(TextBuffer& out, std::span<const Patch> patches) {
  begin_list(out, static_cast<std::int64_t>(patches.size()));
  for (const Patch& p : patches) {
    write_patch_open(out, p.name);
    write_patch_n_faces(out, static_cast<std::int64_t>(p.face_ids.size()));
    if (p.face_ids.empty()) value_error("min() arg is an empty sequence");
    write_patch_close(out, *std::min_element(p.face_ids.begin(), p.face_ids.end()));
  }
  end_list(out);
}

}  // namespace vx::vm
