// round(x) of a double as the host rounds it to an integer: halves to even,
// a NaN or an infinity refused with the host's errors.
//
// Inputs:  x (double)
// Output:  the nearest whole number as a double
// Raises:  ValueError "cannot convert float NaN to integer",
//          OverflowError "cannot convert float infinity to integer"
#pragma once

#include <cmath>

#include "errors.h"

namespace vx {

inline double round_to_integer(double x) {
  if (std::isnan(x)) value_error("cannot convert float NaN to integer");
  if (std::isinf(x)) overflow_error("cannot convert float infinity to integer");
  return std::nearbyint(x);
}

}  // namespace vx
