// _diffusion_blend_weight: the distance ramp that blends smoothed normals in.
#include "volume_mesh/diffusion_blend_weight.h"

#include <string>

#include "vorlix_mesh/late_bound.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object impl(const Args& a) { return py::float_(volume_mesh::diffusion_blend_weight(a.real(0), a.real(1))); }

}  // namespace

extern const FuncDef def_diffusion_blend_weight{
    .name = "_diffusion_blend_weight",
    .params = {{"march_distance", Kind::Real, "float"}, {"diffuse_start", Kind::Real, "float"}},
    .return_annotation = "float",
    .doc = sectioned_doc("Exponential distance-based diffusion ramp with a dead zone before the onset distance.",
                         {{"`march_distance`", "distance marched before the current layer."},
                          {"`diffuse_start`", "onset distance of the smoothing, also the length of the ramp."}},
                         {"weight in [0, 1]: 0.0 up to `diffuse_start`, 1.0 from twice `diffuse_start` on, and "
                          "(1 - exp(-6 t)) / (1 - exp(-6)) in between, t = (`march_distance` - `diffuse_start`) / "
                          "`diffuse_start`."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_diffusion_blend_weight);

double call_diffusion_blend_weight(double march_distance, py::handle diffuse_start) {
  double start = 0.0;
  return call_by_name(
      def_diffusion_blend_weight,
      // The conversion argument binding makes: the host's float(), its error
      // with the function's traceback entry and no profiler event.
      [&] { start = bind_real(def_diffusion_blend_weight, diffuse_start.ptr()); },
      [&] { return volume_mesh::diffusion_blend_weight(march_distance, start); },
      [&](py::handle f) {
        py::object result = f(py::float_(march_distance), diffuse_start);
        const double w = PyFloat_AsDouble(result.ptr());
        if (w == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return w;
      });
}

}  // namespace vx::py
