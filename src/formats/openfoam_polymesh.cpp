#include "openfoam_polymesh.h"

#include <algorithm>

#include "common/errors.h"
#include "common/parallel.h"

namespace vx::formats {
namespace {

// Text of a block of lines, formatted on a worker thread.
struct LineBlock {
  std::vector<char> data;
  std::size_t len = 0;

  // Room for n more chars at the end.
  char* room(std::size_t n) {
    if (len + n > data.size()) data.resize(std::max(2 * data.size(), len + n + 4096));
    return data.data() + len;
  }
  void done(char* end) { len = static_cast<std::size_t>(end - data.data()); }
};

// Lines 0 .. rows - 1, each formatted by line(block, i) with its "\n":
// blocks of lines are formatted in parallel, a few per thread at a time, and
// handed to `out` in line order, so the text is the same for any thread
// count and only a few blocks are held besides the output buffer.
template <class Line>
void write_lines(TextBuffer& out, std::size_t rows, const Line& line) {
  constexpr std::size_t kBlock = 8192;
  const std::size_t round = kBlock * 4 * static_cast<std::size_t>(thread_count());
  std::vector<LineBlock> blocks((std::min(rows, round) + kBlock - 1) / kBlock);
  for (std::size_t r0 = 0; r0 < rows; r0 += round) {
    const std::size_t r1 = std::min(rows, r0 + round);
    parallel_blocks(r1 - r0, kBlock, [&](std::size_t begin, std::size_t end) {
      LineBlock& b = blocks[begin / kBlock];
      b.len = 0;
      for (std::size_t i = r0 + begin; i < r0 + end; ++i) line(b, i);
    });
    for (std::size_t k = 0; k * kBlock < r1 - r0; ++k) {
      out.append(std::string_view(blocks[k].data.data(), blocks[k].len));
      out.commit();
    }
  }
}

}  // namespace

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
  write_lines(out, rows, [xyz](LineBlock& b, std::size_t i) {
    const double* r = xyz + 3 * i;
    char* p = b.room(3 * kMaxNumberText + 8);
    *p++ = '(';
    p = write_g12(p, r[0]);
    *p++ = ' ';
    p = write_g12(p, r[1]);
    *p++ = ' ';
    p = write_g12(p, r[2]);
    *p++ = ')';
    *p++ = '\n';
    b.done(p);
  });
  end_list(out);
}

namespace {

// The lines of faces as rows of ids: `off` (n + 1 entries) and `ids`.
template <class O, class I>
void face_lines(TextBuffer& out, std::size_t n, const O* off, const I* ids) {
  write_lines(out, n, [off, ids](LineBlock& b, std::size_t i) {
    const std::int64_t start = off[i], end = off[i + 1];
    const auto size = static_cast<std::size_t>(end - start);
    char* p = b.room((size + 1) * (kMaxNumberText + 1) + 4);
    p = write_int(p, static_cast<std::int64_t>(size));
    *p++ = '(';
    for (std::int64_t k = start; k < end; ++k) {
      if (k != start) *p++ = ' ';
      p = write_int(p, ids[k]);
    }
    *p++ = ')';
    *p++ = '\n';
    b.done(p);
  });
}

template <class O, class I>
void write_face_rows(TextBuffer& out, std::size_t n, const O* off, const I* ids) {
  begin_list(out, static_cast<std::int64_t>(n));
  face_lines(out, n, off, ids);
  end_list(out);
}

template <class T>
void label_lines(TextBuffer& out, std::span<const T> labels) {
  write_lines(out, labels.size(), [labels](LineBlock& b, std::size_t i) {
    char* p = write_int(b.room(kMaxNumberText + 1), labels[i]);
    *p++ = '\n';
    b.done(p);
  });
}

template <class T>
void write_label_list(TextBuffer& out, std::span<const T> labels) {
  begin_list(out, static_cast<std::int64_t>(labels.size()));
  label_lines(out, labels);
  end_list(out);
}

}  // namespace

void write_faces(TextBuffer& out, const Packed& faces) {
  write_face_rows(out, faces.rows(), faces.offsets.data(), faces.indices.data());
}

void write_faces(TextBuffer& out, const LabelRows& faces) {
  faces.offsets.visit([&](auto off) {
    faces.ids.visit([&](auto ids) { write_face_rows(out, faces.rows(), off.data(), ids.data()); });
  });
}

void write_face_lines(TextBuffer& out, const LabelRows& faces) {
  faces.offsets.visit([&](auto off) {
    faces.ids.visit([&](auto ids) { face_lines(out, faces.rows(), off.data(), ids.data()); });
  });
}

void write_label_lines(TextBuffer& out, const Labels& labels) {
  labels.visit([&](auto span) { label_lines(out, span); });
}

void write_labels(TextBuffer& out, std::span<const std::int64_t> labels) { write_label_list(out, labels); }

void write_labels(TextBuffer& out, const Labels& labels) {
  labels.visit([&](auto span) { write_label_list(out, span); });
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

}  // namespace vx::formats
