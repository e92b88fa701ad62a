// _resolve_element_distribution: directional element counts from one total.
#include "wing_fea_mesh/resolve_element_distribution.h"

#include "vorlix_mesh/function.h"
#include "host_values.h"

namespace vx::py {
namespace {

py::object int128_to_host(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return steal(PyLong_FromLongLong(static_cast<long long>(v)));
  // hi * 2**64 + lo, with lo the unsigned low word.
  const long long hi = static_cast<long long>(v >> 64);
  const unsigned long long lo = static_cast<unsigned long long>(v);
  py::object h = steal(PyLong_FromLongLong(hi));
  py::object shift = steal(PyLong_FromLong(64));
  py::object shifted = steal(PyNumber_Lshift(h.ptr(), shift.ptr()));
  py::object l = steal(PyLong_FromUnsignedLongLong(lo));
  return steal(PyNumber_Add(shifted.ptr(), l.ptr()));
}

py::object impl(const Args& a) {
  wing_fea_mesh::ElementDistribution d = wing_fea_mesh::resolve_element_distribution(a.int32(0), a.int32(1), a.int32(2));
  py::dict out;
  out["elements_per_rib"] = py::int_(d.elements_per_rib);
  out["elements_per_spar"] = py::int_(d.elements_per_spar);
  out["elements_vertical"] = py::int_(d.elements_vertical);
  out["total_chordwise"] = py::int_(d.total_chordwise);
  out["total_spanwise"] = py::int_(d.total_spanwise);
  out["total_vertical"] = py::int_(d.total_vertical);
  out["estimated_total_elements"] = int128_to_host(d.estimated_total_elements);
  return out;
}

}  // namespace

extern const FuncDef def_resolve_element_distribution{
    .name = "_resolve_element_distribution",
    .params = {{"n_ribs", Kind::Int32, nullptr}, {"n_spars", Kind::Int32, nullptr}, {"total_elements_target", Kind::Int32, nullptr}},
    .doc = sectioned_doc(
               "Convert one requested total-element count into evenly distributed directional counts.",
               {{"`n_ribs`, `n_spars`", "rib and spar counts."},
                {"`total_elements_target`", "requested total shell-element count."}},
               {"returns a dict of ints: `elements_per_rib`, `elements_per_spar`, `elements_vertical`, "
                "`total_chordwise`, `total_spanwise`, `total_vertical`, `estimated_total_elements`.",
                "raises TypeError for a negative target, whose cube root is not real."},
               "Notes:",
               {"The baseline 20 x 50 x 3 elements is scaled by the cube root of the target over 3000, taken as a "
                "principal complex power; each total is rounded half to even, with floors 1, 1 and 3.",
                "The estimate counts rib-web and spar-web elements only, not the skins."}),
    .impl = &impl,
    .unit = "wing_fea_mesh"};
VX_REGISTER(def_resolve_element_distribution);

}  // namespace vx::py
