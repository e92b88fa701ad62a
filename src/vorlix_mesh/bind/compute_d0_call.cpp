// The late-bound caller of compute_d0.
#include "volume_mesh/first_cell_height.h"
#include "vorlix_mesh/late_bound.h"
#include "compute_d0.h"

namespace vx::py {

// The native path builds the same host float or complex that compute_d0's impl returns, so callers
// see one result type either way.
py::object call_compute_d0(double y_plus, double mach_number, double reynolds_number, double ref_chord) {
  return call_by_name(
      def_compute_d0,
      [&]() -> py::object {
        volume_mesh::FirstCellHeight d0 = volume_mesh::compute_d0(y_plus, mach_number, reynolds_number, ref_chord);
        if (d0.is_complex) {
          PyObject* c = PyComplex_FromDoubles(d0.re, d0.im);
          // Unlike py::float_, the raw complex constructor signals failure by returning null, so
          // it is checked here.
          if (c == nullptr) throw py::error_already_set();
          return py::reinterpret_steal<py::object>(c);
        }
        return py::float_(d0.re);
      },
      [&](py::handle f) {
        // The host replacement receives the four values positionally, and its result is passed
        // back unchanged.
        return f(py::float_(y_plus), py::float_(mach_number), py::float_(reynolds_number), py::float_(ref_chord));
      });
}

}  // namespace vx::py
