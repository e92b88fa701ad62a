// build_neighbor_csr: pack per-node neighbour arrays into offsets + indices.
#include "volume_mesh/build_neighbor_csr.h"

#include <cstring>
#include <string>

#include "common/errors.h"
#include "vorlix_mesh/late_bound.h"
#include "front_convert.h"
#include "front_kernel_calls.h"

namespace vx::py {
namespace {

// A row's length comes from its size attribute, as arrays have, converted through int64_of.
std::int64_t row_size(PyObject* row) {
  PyObject* size = PyObject_GetAttrString(row, "size");
  if (size == nullptr) throw py::error_already_set();
  py::object holder = py::reinterpret_steal<py::object>(size);
  return int64_of(size);
}

// Calls `fn(i, row)` for every row of two walks' worth of iteration.
template <class F>
void walk(PyObject* rows, F&& fn) {
  // Each call starts a fresh iterator, so the two walks in impl read the rows twice and i restarts
  // at 0 each time.
  PyObject* it = PyObject_GetIter(rows);
  if (it == nullptr) throw py::error_already_set();
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::size_t i = 0;
  while (PyObject* row = PyIter_Next(it)) {
    py::object holder = py::reinterpret_steal<py::object>(row);
    fn(i++, row);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
}

py::object impl(const Args& a) {
  PyObject* rows = a.ptr(0);
  // The length fixes the size of the offsets array before any row is read.
  const Py_ssize_t n = PyObject_Length(rows);
  if (n < 0) throw py::error_already_set();
  std::int64_t* off = nullptr;
  py::object offsets = new_int64({static_cast<std::int64_t>(n) + 1}, &off);
  std::int64_t total = 0;
  walk(rows, [&](std::size_t i, PyObject* row) {
    // A walk yielding more rows than the length reported is refused before off[i + 1] is written.
    if (i >= static_cast<std::size_t>(n)) vx::index_error("Out of bounds on buffer access (axis 0)");
    // Sizes 3, 0, 2 give off[1..3] = 3, 3, 5 and total 5; a negative size lowers the total, which
    // is checked after the walk.
    total += row_size(row);
    off[i + 1] = total;
  });
  if (total < 0) vx::value_error("negative total neighbour count");
  npy_intp dims[1] = {static_cast<npy_intp>(total)};
  // The index array starts uninitialised, so the second walk must fill exactly `total` entries.
  PyObject* idx_arr = PyArray_EMPTY(1, dims, NPY_INT64, 0);
  if (idx_arr == nullptr) throw py::error_already_set();
  py::object indices = py::reinterpret_steal<py::object>(idx_arr);
  auto* idx = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(idx_arr)));
  std::int64_t pos = 0;
  walk(rows, [&](std::size_t, PyObject* row) {
    const std::int64_t m = row_size(row);
    // Rows of size zero or less write nothing and leave pos where it is.
    if (m <= 0) return;
    // Written as m > total - pos so that pos + m cannot overflow.
    if (m > total - pos) vx::index_error("neighbour rows grew between the two walks");
    PyArrayObject* ra = PyArray_Check(row) ? reinterpret_cast<PyArrayObject*>(row) : nullptr;
    // Fast path: a 1-D int64 array of m entries, aligned, C-contiguous and in native byte order is
    // copied byte for byte.
    if (ra != nullptr && PyArray_NDIM(ra) == 1 && PyArray_DIM(ra, 0) == m && PyArray_ISCARRAY_RO(ra) && PyArray_ISNOTSWAPPED(ra) &&
        PyArray_TYPE(ra) == NPY_INT64) {
      std::memcpy(idx + pos, PyArray_DATA(ra), static_cast<std::size_t>(m) * sizeof(std::int64_t));
    } else {
      // Any other row: the array library's slice assignment decides.
      py::object target = py::reinterpret_steal<py::object>(PySlice_New(py::int_(pos).ptr(),
                                                                        py::int_(pos + m).ptr(), nullptr));
      if (!target) throw py::error_already_set();
      // The slice indices[pos:pos + m] is set to the row, with conversion and shape checks by the
      // array library's rules; a row that does not fit raises there.
      if (PyObject_SetItem(indices.ptr(), target.ptr(), row) < 0) throw py::error_already_set();
    }
    pos += m;
  });
  // Rows that shrank would leave uninitialised entries at the end, so the mismatch is refused.
  if (pos != total) vx::index_error("neighbour rows shrank between the two walks");
  return py::make_tuple(offsets, indices);
}

}  // namespace

extern const FuncDef def_build_neighbor_csr{
    .name = "build_neighbor_csr",
    .params = {{"node_neighbors", Kind::Any, "Sequence[np.ndarray]"}},
    .return_annotation = "Tuple[np.ndarray, np.ndarray]",
    .doc = sectioned_doc("Pack ragged neighbor arrays into CSR-style storage.",
                         {{"`node_neighbors`", "sized sequence of one-dimensional integer arrays, one per node."}},
                         {"tuple (`offsets`, `indices`) of int64 arrays: `offsets` has one entry per node plus one, "
                          "starts at 0 and grows by each row's size; row i is `indices[offsets[i]:offsets[i + 1]]`."}),
    .impl = &impl,
    .unit = "volume_mesh"};
VX_REGISTER(def_build_neighbor_csr);

volume_mesh::NeighborStencil call_build_neighbor_csr(const Packed& node_neighbors) {
  return call_by_name(
      def_build_neighbor_csr,
      [&] { return volume_mesh::make_neighbor_stencil(node_neighbors); },
      [&](py::handle f) {
        py::object result = f(front::int64_rows_to_host(node_neighbors));
        py::tuple items = unpack_exactly(result, 2);
        // Minimum and maximum depth 1 require each host result to convert to a 1-D int64 array.
        py::object off = py::reinterpret_steal<py::object>(PyArray_FromAny(
            items[0].ptr(), PyArray_DescrFromType(NPY_INT64), 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
        if (!off) throw py::error_already_set();
        py::object idx = py::reinterpret_steal<py::object>(PyArray_FromAny(
            items[1].ptr(), PyArray_DescrFromType(NPY_INT64), 1, 1, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
        if (!idx) throw py::error_already_set();
        auto o = front::i64_span(off.ptr());
        auto x = front::i64_span(idx.ptr());
        // The offsets and indices are passed to make_neighbor_stencil as pointer and length pairs
        // read from the converted arrays.
        return volume_mesh::make_neighbor_stencil(o.data(), o.size(), x.data(), x.size());
      });
}

}  // namespace vx::py
