// build_symmetry_plane_mask: the points that lie on a coordinate symmetry plane.
#include "volume_mesh/build_symmetry_plane_mask.h"

#include <cstring>
#include <string>

#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

py::object mask_to_host(const std::vector<std::uint8_t>& mask) {
  npy_intp dims[1] = {static_cast<npy_intp>(mask.size())};
  // The array is allocated zeroed and then overwritten byte for byte. This relies on the kernel's
  // mask holding only 0 or 1 per point.
  PyObject* arr = PyArray_ZEROS(1, dims, NPY_BOOL, 0);
  if (arr == nullptr) throw py::error_already_set();
  // An empty mask skips the copy, so a zero-size array's data pointer is never written through.
  if (!mask.empty()) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)), mask.data(), mask.size());
  return py::reinterpret_steal<py::object>(arr);
}

std::vector<std::uint8_t> build_mask(volume_mesh::Vec3View vertices, PyObject* axis, PyObject* tol) {
  const int idx = front::axis_index(axis);
  double tol_value = 0.0;
  if (tol != Py_None) {
    // None is kept apart as a null pointer below, so the kernel applies its own scaled default
    // instead of a zero tolerance.
    tol_value = PyFloat_AsDouble(tol);
    // -1.0 is a usable tolerance, so only a pending error marks the conversion as failed.
    if (tol_value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  return volume_mesh::build_symmetry_plane_mask(vertices, idx, tol == Py_None ? nullptr : &tol_value);
}

py::object impl(const Args& a) {
  // The axis is checked before the points are looked at.
  front::axis_index(a.ptr(1));
  py::object vertices = front::float64_array_of(a[0], "vertices", 2);
  return mask_to_host(build_mask(front::vec3_view(vertices.ptr()), a.ptr(1), a.ptr(2)));
}

// One default, for the last parameter, tol = None.
py::object defaults() { return py::make_tuple(py::none()); }

}  // namespace

extern const FuncDef def_build_symmetry_plane_mask{
    .name = "build_symmetry_plane_mask",
    .params = {{"vertices", Kind::Any, "np.ndarray"}, {"axis", Kind::ExactStr, "str"}, {"tol", Kind::Any, "float | None"}},
    .return_annotation = "np.ndarray",
    .make_defaults = &defaults,
    .doc = sectioned_doc("Identify surface nodes that lie on the selected symmetry plane.",
                         {{"`vertices`", "(N, 3) array of node coordinates."},
                          {"`axis`", "\"x\", \"y\" or \"z\": the normal axis of the symmetry plane, on which that "
                                     "coordinate is zero."},
                          {"`tol`", "distance tolerance, or None for 1e-12 times max(1, largest absolute coordinate "
                                    "along `axis`)."}},
                         {"(N,) boolean array, true where the absolute coordinate along `axis` is at most `tol`."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_symmetry_plane_mask);

// This caller has no tolerance, so the native path passes None and the host callable is called
// without tol.
std::vector<std::uint8_t> call_build_symmetry_plane_mask(volume_mesh::Vec3View vertices, py::handle axis) {
  return call_by_name(
      def_build_symmetry_plane_mask,
      [&] { bind_type_test(def_build_symmetry_plane_mask, 1, axis.ptr()); },
      [&] { return build_mask(vertices, axis.ptr(), Py_None); },
      [&](py::handle f) {
        py::object result = f(front::vec3_view_to_host(vertices), axis);
        // The host result is coerced to a 1-D, C-contiguous, aligned bool array; PyArray_FromAny
        // takes over the descriptor reference.
        PyObject* arr = PyArray_FromAny(result.ptr(), PyArray_DescrFromType(NPY_BOOL), 1, 1,
                                        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
        if (arr == nullptr) throw py::error_already_set();
        py::object holder = py::reinterpret_steal<py::object>(arr);
        const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
        std::vector<std::uint8_t> mask(data, data + PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr)));
        // Bytes are normalised to 0 or 1 so callers can compare entries directly.
        for (auto& m : mask) m = m ? 1 : 0;
        return mask;
      });
}

}  // namespace vx::py
