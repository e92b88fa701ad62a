// Output and clock seen by the numeric code.
//
// Progress lines and stage timings belong to the host: lines go through the
// host's print (so redirection and capture work) and seconds come from the
// host's monotonic performance counter. The numeric code sees them only
// through this interface.
#pragma once

#include <string_view>

namespace vx {

class Console {
 public:
  virtual ~Console() = default;
  // Print one whole line (without its line feed).
  virtual void print_line(std::string_view line) = 0;
  // Seconds of a monotonic clock.
  virtual double perf_counter() = 0;
};

}  // namespace vx
