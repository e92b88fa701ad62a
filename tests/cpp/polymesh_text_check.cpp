// Writes the body of a polyMesh "points" file and of a "owner" file for the
// numbers on standard input, through a TextBuffer with a tiny chunk (so that
// every few lines go to the sink): hex floats, one per line, three per
// point, then a line "-", then decimal integers, one per line.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "formats/openfoam_polymesh.h"

namespace {
struct Out final : vx::TextSink {
  void write(std::string_view text) override { std::cout << text; }
};
}  // namespace

int main() {
  std::vector<double> xyz;
  std::vector<std::int64_t> labels;
  std::string line;
  bool in_labels = false;
  while (std::getline(std::cin, line)) {
    if (line == "-") {
      in_labels = true;
    } else if (in_labels) {
      labels.push_back(std::stoll(line));
    } else {
      xyz.push_back(std::strtod(line.c_str(), nullptr));
    }
  }
  Out out;
  vx::TextBuffer text(out, 7);
  vx::formats::write_points(text, xyz.data(), xyz.size() / 3);
  vx::formats::write_labels(text, labels);
  text.flush();
  return 0;
}
