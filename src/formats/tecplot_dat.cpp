#include "formats/tecplot_dat.h"

#include "formats/string_sink.h"

namespace vx::formats {

double tecplot_dat_size_bound(double nodes, double elements) {
  // The header lines within 4096 bytes; ".12g" coordinates of at most 19
  // characters ("-1.23456789012e-308"); ids of at most as many digits as the
  // node count.
  return 4096 + nodes * (3 * 19 + 3) + elements * 4 * (1 + decimal_digits(nodes));
}

std::string tecplot_dat_text(const ShellQuads& mesh, StopCheck stop) {
  check_quad_ids(mesh, stop);
  const std::size_t n_nodes = mesh.node_count();
  StringSink sink(stop);
  sink.reserve(tecplot_dat_size_bound(static_cast<double>(n_nodes), static_cast<double>(mesh.quad_count())));
  TextBuffer out(sink);
  out.append("TITLE = \"wingbox\"\nVARIABLES = \"X\", \"Y\", \"Z\"\nZONE N=");
  out.append_int(static_cast<std::int64_t>(n_nodes));
  out.append(", E=");
  out.append_int(static_cast<std::int64_t>(mesh.quad_count()));
  out.append(", DATAPACKING=POINT, ZONETYPE=FEQUADRILATERAL");
  out.end_line();
  const double* xyz = mesh.xyz.data();
  for (std::size_t k = 0; k < n_nodes; ++k) {
    out.append_g12(xyz[3 * k]);
    out.append_char(' ');
    out.append_g12(xyz[3 * k + 1]);
    out.append_char(' ');
    out.append_g12(xyz[3 * k + 2]);
    out.end_line();
  }
  for (std::span<const std::int64_t> q : mesh.quads) {
    for (std::size_t i = 0; i < q.size(); i += 4) {
      for (int c = 0; c < 4; ++c) {
        if (c) out.append_char(' ');
        out.append_int(q[i + c]);
      }
      out.end_line();
    }
  }
  out.flush();
  return sink.take();
}

}  // namespace vx::formats
