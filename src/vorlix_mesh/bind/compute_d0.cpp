// compute_d0: first-cell height from y+, Mach number, Reynolds number and
// reference chord.
#include "volume_mesh/first_cell_height.h"
#include "vorlix_mesh/function.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) {
  // Each argument is read as a real number, in order y_plus, mach_number, reynolds_number and
  // ref_chord.
  volume_mesh::FirstCellHeight d0 = volume_mesh::compute_d0(a.real(0), a.real(1), a.real(2), a.real(3));
  // A complex result is returned only when the kernel flags it; the imaginary part is dropped
  // otherwise.
  if (d0.is_complex) return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(d0.re, d0.im));
  return py::float_(d0.re);
}

}  // namespace

// The four parameters are declared as Kind::Real, in the order impl reads them with a.real(0) to
// a.real(3).
extern const FuncDef def_compute_d0{
    .name = "compute_d0",
    .params = {{"y_plus", Kind::Real, "float"},
               {"mach_number", Kind::Real, "float"},
               {"reynolds_number", Kind::Real, "float"},
               {"ref_chord", Kind::Real, "float"}},
    .return_annotation = "float",
    .doc = sectioned_doc(
               "Estimate the first cell height from the target y+, Mach number, Reynolds number and reference chord.",
               {{"`y_plus`", "target wall-unit spacing of the first cell."},
                {"`mach_number`", "freestream Mach number."},
                {"`reynolds_number`", "freestream Reynolds number based on the reference chord."},
                {"`ref_chord`", "reference chord in metres."}},
               {"returns the first cell height in metres as a float, or a complex number when the arithmetic "
                "leaves a nonzero or NaN imaginary part (a negative Reynolds number, a NaN input)."},
               "",
               {"The estimate assumes a speed of sound of 340.0 m/s and the turbulent flat-plate skin-friction law "
                "cf = 0.026 / Re^(1/7)."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_compute_d0);

}  // namespace vx::py
