// _validate_wingbox_inputs: range checks of the seven wingbox controls.
#include "wing_fea_mesh/validate_wingbox_inputs.h"

#include "vorlix_mesh/convert.h"
#include "vorlix_mesh/function.h"

namespace vx::py {
namespace {

// None stands for `fallback`; anything else goes through the host's float(),
// which also reads text that spells a number.
double resolve_fraction(PyObject* value, double fallback) { return value == Py_None ? fallback : host_float_of(value); }

// The counts are checked before the fractions, so a bad count is reported even when a fraction is
// also out of range.
py::object impl(const Args& a) {
  wing_fea_mesh::check_wingbox_counts(a.int32(0), a.int32(1), a.int32(2));
  // None resolves to 0.95. Text such as "0.8" resolves to 0.8 through float().
  const double wingbox_span = resolve_fraction(a.ptr(3), 0.95);
  // -1 is the value for no wing break, and None also resolves to it.
  const double wing_break = resolve_fraction(a.ptr(4), -1.0);
  // Only span and break accept None; the two chord fractions must already be reals.
  wing_fea_mesh::check_wingbox_fractions(wingbox_span, wing_break, a.real(5), a.real(6));
  // The resolved numbers are returned so that the caller goes on with exactly the values that were
  // checked.
  return py::make_tuple(py::float_(wingbox_span), py::float_(wing_break));
}

}  // namespace

extern const FuncDef def_validate_wingbox_inputs{
    .name = "_validate_wingbox_inputs",
    .params = {{"n_ribs", Kind::Int32, nullptr},
               {"n_spars", Kind::Int32, nullptr},
               {"total_elements_target", Kind::Int32, nullptr},
               {"wingbox_span", Kind::Any, nullptr},
               {"wing_break", Kind::Any, nullptr},
               {"wingbox_chord_start", Kind::Real, nullptr},
               {"wingbox_chord_end", Kind::Real, nullptr}},
    .doc = sectioned_doc(
               "Validate the public wingbox controls used by the basic FEA mesh generator.",
               {{"`n_ribs`, `n_spars`", "rib and spar counts, each at least 2."},
                {"`total_elements_target`", "requested total shell-element count, at least 1."},
                {"`wingbox_span`", "wingbox fraction of the full span in (0, 1]; None means 0.95."},
                {"`wing_break`", "wing-break fraction of the full span in (0, 1), or -1 for none; None means -1."},
                {"`wingbox_chord_start`, `wingbox_chord_end`",
                 "front and rear spar chord fractions in [0, 1], start below end."}},
               {"returns the tuple (`wingbox_span`, `wing_break`) of resolved floats.",
                "raises ValueError naming the first control out of range."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_validate_wingbox_inputs);

}  // namespace vx::py
