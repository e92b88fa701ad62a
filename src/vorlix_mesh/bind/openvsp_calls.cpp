/*
 * Thin wrappers that drive the host's `openvsp` module for the wing edit. The module is imported
 * absolutely, with this module's globals. Parameter setting and error reporting are delegated to
 * functions looked up by name in the module namespace at call time. `with_model_cleared` wraps a
 * body of model edits and clears the model afterwards whether the body succeeds or raises.
 * `load_file_airfoil` and `trim_trailing_edge` each apply a fixed sequence of calls to one
 * cross-section.
 */
#include "openvsp_calls.h"

#include "vorlix_mesh/host.h"
#include "vorlix_mesh/convert.h"
#include "host_values.h"

namespace vx::py {

py::object import_openvsp() {
  // Calls `__import__("openvsp", module_dict(), None, None, 0)`; level 0 requests an absolute
  // import.
  return steal(PyObject_CallFunction(builtin(Builtin::import_), "sOOOi", "openvsp", module_dict(), Py_None,
                                     Py_None, 0));
}

void with_model_cleared(py::handle vsp, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // Turns a C++ exception into the pending host error, so the error can be fetched and
    // normalised in the same way whatever its origin.
    set_error_from_current_exception();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // Attaches the traceback to the exception value, so it is kept after the error is restored.
    if (tb != nullptr) PyException_SetTraceback(value, tb);
    PyObject* cleared = PyObject_CallMethod(vsp.ptr(), "ClearVSPModel", nullptr);
    if (cleared == nullptr) {
      PyObject *type2, *value2, *tb2;
      PyErr_Fetch(&type2, &value2, &tb2);
      PyErr_NormalizeException(&type2, &value2, &tb2);
      // If clearing the model fails, the original error becomes the `__context__` of the clearing
      // error, and the clearing error is the one raised.
      PyException_SetContext(value2, value);  // steals `value`
      Py_XDECREF(type);
      Py_XDECREF(tb);
      PyErr_Restore(type2, value2, tb2);
      throw py::error_already_set();
    }
    Py_DECREF(cleared);
    // After a successful clear, the body's own error is restored and re-raised unchanged.
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
  }
  vsp_call(vsp, "ClearVSPModel");
}

void raise_openvsp_errors(py::handle vsp, const char* message) {
  global(VX_NAME("openvsp_raise_errors"))(vsp, message);
}

void set_geom_parm(py::handle vsp, py::handle geom_id, const char* parm_name, py::handle group_name,
                   py::handle value) {
  global(VX_NAME("openvsp_set_geom_parm"))(vsp, geom_id, parm_name, group_name, value);
}

void set_xsec_parm(py::handle vsp, py::handle xsec_id, const char* parm_name, py::handle value) {
  global(VX_NAME("openvsp_set_xsec_parm"))(vsp, xsec_id, parm_name, value);
}

// Returns the first id in the list returned for `name`; an empty list raises RuntimeError with
// `missing_message`.
py::object first_geom_named(py::handle vsp, const char* name, const char* missing_message) {
  py::object found = vsp_call(vsp, "FindGeomsWithName", name);
  py::object geom_ids = steal(PySequence_List(found.ptr()));
  if (PyList_GET_SIZE(geom_ids.ptr()) == 0) {
    PyErr_SetString(PyExc_RuntimeError, missing_message);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(geom_ids.ptr(), 0));
}

py::object load_file_airfoil(py::handle vsp, py::handle xsec_surf_id, long index, py::handle profile_text,
                             bool early_lookup) {
  // Sets the shape to a file airfoil, applies a degree-7 CST fit, then sets the file-airfoil shape
  // again, calling Update after each step; the id that the coordinates are read into is fetched
  // only after the last shape change.
  py::int_ i(index);
  vsp_call(vsp, "ChangeXSecShape", xsec_surf_id, i, vsp.attr("XS_FILE_AIRFOIL"));
  vsp_call(vsp, "Update");
  if (early_lookup) vsp_call(vsp, "GetXSec", xsec_surf_id, i);
  vsp_call(vsp, "FitAfCST", xsec_surf_id, i, py::int_(7));
  vsp_call(vsp, "Update");
  vsp_call(vsp, "ChangeXSecShape", xsec_surf_id, i, vsp.attr("XS_FILE_AIRFOIL"));
  vsp_call(vsp, "Update");
  py::object xsec_id = vsp_call(vsp, "GetXSec", xsec_surf_id, i);
  vsp_call(vsp, "ReadFileAirfoil", xsec_id, profile_text);
  vsp_call(vsp, "Update");
  return xsec_id;
}

void trim_trailing_edge(py::handle vsp, py::handle xsec_id, py::handle blunt_te) {
  // Sets two trim parameters to the fixed value 1.0, then sets the chord trim to `blunt_te`,
  // converted with `host_float`.
  set_xsec_parm(vsp, xsec_id, "TE_Trim_Type", py::float_(1.0));
  set_xsec_parm(vsp, xsec_id, "TE_Trim_AbsRel", py::float_(1.0));
  set_xsec_parm(vsp, xsec_id, "TE_Trim_X_Chord", host_float(blunt_te));
}

}  // namespace vx::py
