// Section parameters of a NACA four-digit designation.
//
// Inputs:  m (first digit), p (second digit), tt (last two digits, 0..99)
// Output:  camber = m / 100, camber_loc = p / 10 (0 when p is 0),
//          thick = tt / 100, each one double division so that 35 / 100.0
//          is the double nearest 0.35.
#pragma once

namespace vx::wing_surface_mesh {

struct Naca4 {
  double camber;
  double camber_loc;
  double thick;
};

inline Naca4 naca4_parameters(long m, long p, long tt) {
  Naca4 n;
  n.camber = static_cast<double>(m) / 100.0;
  n.camber_loc = p > 0 ? static_cast<double>(p) / 10.0 : 0.0;
  n.thick = static_cast<double>(tt) / 100.0;
  return n;
}

}  // namespace vx::wing_surface_mesh
