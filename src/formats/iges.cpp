#include "iges.h"

namespace vx::formats {

namespace {

constexpr std::size_t kRecordLength = 80;
constexpr std::size_t kDataColumns = 72;

template <class Ch>
bool is_line_boundary(Ch c) {
  const std::uint32_t u = c;
  return (u >= 0x0A && u <= 0x0D) || (u >= 0x1C && u <= 0x1E) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

template <class Ch>
void append_line(std::vector<Ch>& out, std::span<const Ch> line) {
  if (line.size() >= kRecordLength && line[kDataColumns] == Ch('P')) {
    for (std::size_t i = 0; i < kDataColumns; ++i) {
      out.push_back(line[i]);
      if (line[i] == Ch(',') && i + 1 < kDataColumns && line[i + 1] == Ch(',')) {
        out.push_back(Ch('0'));
        out.push_back(Ch('.'));
        out.push_back(Ch('0'));
      }
    }
    out.insert(out.end(), line.begin() + kDataColumns, line.end());
  } else {
    out.insert(out.end(), line.begin(), line.end());
  }
  out.push_back(Ch('\n'));
}

}  // namespace

template <class Ch>
std::vector<Ch> sanitize_iges(std::span<const Ch> text, StopCheck stop) {
  std::vector<Ch> out;
  out.reserve(text.size() + text.size() / 16 + 1);
  std::size_t start = 0;
  const std::size_t n = text.size();
  std::size_t checked = 0;
  while (start < n) {
    if (start - checked >= kStopBlock) {
      stop();
      checked = start;
    }
    std::size_t end = start;
    while (end < n && !is_line_boundary(text[end])) ++end;
    append_line(out, text.subspan(start, end - start));
    if (end < n && text[end] == Ch('\r') && end + 1 < n && text[end + 1] == Ch('\n')) ++end;
    start = end + 1;
  }
  if (out.empty()) out.push_back(Ch('\n'));
  return out;
}

template std::vector<std::uint8_t> sanitize_iges(std::span<const std::uint8_t>, StopCheck);
template std::vector<std::uint16_t> sanitize_iges(std::span<const std::uint16_t>, StopCheck);
template std::vector<std::uint32_t> sanitize_iges(std::span<const std::uint32_t>, StopCheck);

}  // namespace vx::formats
