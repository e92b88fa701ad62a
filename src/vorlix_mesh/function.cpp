// The module's function type: attributes, argument binding, traceback
// entries and profiler events.
#include "function.h"

#include <frameobject.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "common/errors.h"
#include "convert.h"

namespace vx::py {
namespace {

// The host-visible function object. Calls reach vf_vectorcall through the vectorcall field, whose
// offset ready_function_type stores in tp_vectorcall_offset. Every PyObject field except
// weakreflist is either null or an owned reference.
struct VFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Only the pointer is kept and vf_dealloc never releases it, so the FuncDef must outlive every
  // function object made from it.
  const FuncDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // When set, it holds exactly nparams - nrequired items; binding step 5 and get_signature read it
  // at index i - nrequired.
  PyObject* defaults;     // tuple or nullptr
  PyObject* annotations;  // dict
  PyObject* globals;      // the module namespace
  PyObject* dict;         // instance attributes set by the host
  PyObject* weakreflist;
  // Both cached code objects are released only in vf_dealloc, not in vf_clear.
  PyObject* tb_code;    // code object named "vorlix_mesh.<name>", made on first error
  PyObject* prof_code;  // code object named "<name>", made on first profiled call
  // Counts the param_names slots filled so far. make_function raises it one name at a time, so
  // vf_dealloc releases only the names that were created.
  Py_ssize_t nparams;
  // Number of leading parameters without a default; equals nparams when defaults is null.
  Py_ssize_t nrequired;
  int line;  // position of the function in its source unit
  // Interned names, so keyword binding can first match a keyword by pointer identity before
  // comparing text.
  PyObject* param_names[kMaxParams];
};

// Only the header is set here; ready_function_type fills the slots before first use.
PyTypeObject VFunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// A function-local static is built on its first call, so it exists before any registration
// whatever the static initialization order.
std::map<std::string, const FuncDef*>& registry() {
  static std::map<std::string, const FuncDef*> r;
  return r;
}

// Names registered by a second FuncDef: the registry keeps the first one,
// so the others could never be bound.
std::vector<std::string>& clashing_names() {
  static std::vector<std::string> names;
  return names;
}

// ---------------------------------------------------------------------------
// Binding messages.

void raise_arg_count(const char* fname, bool exact, Py_ssize_t nmin, Py_ssize_t nmax, Py_ssize_t found) {
  // The count is chosen from found: with nmin 2 and nmax 3, found 1 gives "at least 2" and found 4
  // gives "at most 3". The exact flag changes only the wording, e.g. "takes exactly 2 positional
  // arguments (1 given)".
  Py_ssize_t expected;
  const char* more_or_less;
  if (found < nmin) {
    expected = nmin;
    more_or_less = "at least";
  } else {
    expected = nmax;
    more_or_less = "at most";
  }
  if (exact) more_or_less = "exactly";
  // %.1s prints "" or "s", so the message reads "1 positional argument" or "3 positional
  // arguments".
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname, more_or_less,
               expected, (expected == 1) ? "" : "s", found);
}

// Converts through slot_int, then narrows to 32 bits. 2147483648 fails the range test and raises
// OverflowError; so does a value beyond long long, which sets the overflow flag.
bool convert_int32(PyObject* o, std::int32_t* out) {
  PyObject* num = slot_int(o);
  if (num == nullptr) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(num, &overflow);
  Py_DECREF(num);
  // -1 is a legal value, so it means failure only when an error is also set.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return false;
  }
  *out = static_cast<std::int32_t>(v);
  return true;
}

// Type names for incorrect-type messages. ListOrNone reports only "list", although type_ok also
// accepts None for it.
const char* expected_type_name(Kind k) {
  switch (k) {
    case Kind::ExactInt:
      return "int";
    case Kind::ExactStr:
      return "str";
    case Kind::ExactDict:
      return "dict";
    case Kind::ExactList:
    case Kind::ListOrNone:
      return "list";
    case Kind::Array:
      return "numpy.ndarray";
    default:
      return "object";
  }
}

// The Exact kinds reject subclasses: Py_IS_TYPE makes True fail an ExactInt test. Array also
// accepts None. Kinds not listed, including Any, Real and Int32, always pass.
bool type_ok(Kind k, PyObject* o) {
  switch (k) {
    case Kind::ExactInt:
      return Py_IS_TYPE(o, &PyLong_Type);
    case Kind::ExactStr:
      return PyUnicode_CheckExact(o);
    case Kind::ExactDict:
      return PyDict_CheckExact(o);
    case Kind::ExactList:
      return PyList_CheckExact(o);
    case Kind::ListOrNone:
      return o == Py_None || PyList_CheckExact(o);
    case Kind::Array:
      return o == Py_None || PyArray_Check(o);
    default:
      return true;
  }
}

// The code object carries only a filename, a function name and a first line, which is what a
// traceback entry or a profiler event shows.
PyObject* make_code(const char* filename, const char* funcname, int line) {
  return reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, line));
}

// pending.restore() must run before PyTraceBack_Here, because that call appends the frame to the
// traceback of the error currently set.
void add_traceback_with_code(PyObject* code, PyObject* globals) {
  OutgoingError pending;
  PyThreadState* ts = PyThreadState_Get();
  PyFrameObject* frame = PyFrame_New(ts, reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
  pending.restore();
  // If no frame could be made, the original error stays in place, just without this entry.
  if (frame == nullptr) return;
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

// Builds tb_code on the first failure and reuses it afterwards. The entry shows
// "vorlix_mesh.<name>" with the FuncDef's unit as filename and f->line.
void add_function_traceback(VFunction* f) {
  if (f->tb_code == nullptr) {
    OutgoingError pending;
    std::string funcname = std::string("vorlix_mesh.") + f->def->name;
    f->tb_code = make_code(f->def->unit, funcname.c_str(), f->line);
    pending.restore();
    // The pending error was restored above, so if code creation fails the caller's error still
    // propagates, only without the entry.
    if (f->tb_code == nullptr) return;
  }
  add_traceback_with_code(f->tb_code, f->globals);
}

// Real conversion of argument binding: a float unchanged, anything else
// through the host's float(); false with the host error set on failure.
bool convert_real(PyObject* o, double* out) {
  // The fast path takes exact floats. Anything else goes through PyFloat_AsDouble, so the int 3
  // binds as 3.0.
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  double v = PyFloat_AsDouble(o);
  // -1.0 can be a real value; only a set error marks failure.
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

// Passes the parameter name, the expected type name and the received object's type name to
// set_incorrect_type.
void raise_incorrect_type(const Param& p, PyObject* o) {
  set_incorrect_type(p.name, expected_type_name(p.kind), Py_TYPE(o)->tp_name);
}

// ---------------------------------------------------------------------------
// Profile hook.

PyObject* profile_frame(PyObject** code_slot, const char* filename, const char* name, int line, PyObject* globals) {
  // The code object is cached in *code_slot across calls, but a new frame is made each time and
  // the caller owns it.
  if (*code_slot == nullptr) {
    *code_slot = make_code(filename, name, line);
    if (*code_slot == nullptr) return nullptr;
  }
  return reinterpret_cast<PyObject*>(
      PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(*code_slot), globals, nullptr));
}

// A nonzero tracing counter means a trace or profile callback is already running, so no events are
// reported from inside it.
bool profiling_on(PyThreadState* ts) { return ts->c_profilefunc != nullptr && ts->tracing == 0; }

// EnterTracing and LeaveTracing raise the tracing counter around the callback, so calls it makes
// do not emit events themselves. A nonzero return means the profile function raised.
int call_profile(PyThreadState* ts, PyObject* frame, int what, PyObject* arg) {
  PyThreadState_EnterTracing(ts);
  int r = ts->c_profilefunc(ts->c_profileobj, reinterpret_cast<PyFrameObject*>(frame), what, arg);
  PyThreadState_LeaveTracing(ts);
  return r;
}

// Report "return" for a frame; keeps a pending error when there is one.
bool profile_return(PyObject* frame, PyObject* result) {
  PyThreadState* ts = PyThreadState_Get();
  // Repeats the profiling_on test: a profiler removed or entered during the call makes this a
  // no-op that reports success.
  if (ts->c_profilefunc == nullptr || ts->tracing != 0) return true;
  // On the error path the error is fetched so the profile function runs with no error set, and it
  // is restored afterwards.
  if (result == nullptr) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    int r = call_profile(ts, frame, PyTrace_RETURN, Py_None);
    if (r != 0) {
      // As for the host's own functions, an error raised by the profile
      // function replaces the call's own.
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return false;
    }
    PyErr_Restore(type, value, tb);
    return true;
  }
  // On success the result itself is the event argument; false tells the caller to drop the result,
  // because a profiler error is now set.
  return call_profile(ts, frame, PyTrace_RETURN, result) == 0;
}

// ---------------------------------------------------------------------------
// Calling.

PyObject* run_impl(VFunction* f, const Args& args) {
  // Event order is CALL, then the implementation, then any traceback entry, then RETURN. The
  // traceback entry is therefore added before the profiler sees a failing return.
  PyThreadState* ts = PyThreadState_Get();
  PyObject* frame = nullptr;
  if (profiling_on(ts)) {
    frame = profile_frame(&f->prof_code, f->def->unit, f->def->name, f->line, f->globals);
    if (frame == nullptr) return nullptr;
    if (call_profile(ts, frame, PyTrace_CALL, Py_None) != 0) {
      Py_DECREF(frame);
      return nullptr;
    }
  }
  PyObject* result = nullptr;
  try {
    // release() hands the result's reference to this function, and that reference is returned to
    // the caller.
    result = f->def->impl(args).release().ptr();
    // A null result must always come with an error set, so a silent null becomes SystemError.
    if (result == nullptr && !PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "function returned no result without an error");
  } catch (...) {
    // Any C++ exception thrown by the implementation is turned into a host error here.
    set_error_from_current_exception();
  }
  if (result == nullptr) add_function_traceback(f);
  if (frame != nullptr) {
    // When the profile function raises, its error replaces the result, and the result is released.
    if (!profile_return(frame, result)) Py_CLEAR(result);
    Py_DECREF(frame);
  }
  return result;
}

// Keyword values follow the positional ones in args, one per entry of kwnames. Binding fills
// a.obj_ with borrowed pointers from args or the defaults tuple, which stay valid only during this
// call.
PyObject* vf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  const FuncDef& def = *f->def;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // kwnames is null when the call has no keywords.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  // Functions with no arguments skip binding entirely and run with an empty Args.
  if (def.no_arguments) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
      add_function_traceback(f);
      return nullptr;
    }
    if (nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def.name, nargs);
      add_function_traceback(f);
      return nullptr;
    }
    Args a;
    return run_impl(f, a);
  }

  const Py_ssize_t np = f->nparams;
  const Py_ssize_t nreq = f->nrequired;
  // exact only changes the wording of count messages; with no defaults the wording becomes
  // "exactly".
  const bool exact = (np == nreq);
  Args a;
  a.n_ = static_cast<std::size_t>(np);

  // 1. Too many positional arguments.
  if (nargs > np) {
    raise_arg_count(def.name, exact, nreq, np, nargs);
    add_function_traceback(f);
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) a.obj_[i] = args[i];
  // A null slot marks a parameter still unbound; step 5 relies on this.
  for (Py_ssize_t i = nargs; i < np; ++i) a.obj_[i] = nullptr;

  if (nkw == 0) {
    // 2. Too few positional arguments, no keywords.
    if (nargs < nreq) {
      raise_arg_count(def.name, exact, nreq, np, nargs);
      add_function_traceback(f);
      return nullptr;
    }
  } else {
    // 3. Fill the remaining parameters from the keywords, in parameter order.
    PyObject* const* kwvalues = args + nargs;
    // Which keywords were taken; calls with more keywords than fit the small
    // buffer always have some left over, reported in step 4.
    char used_small[64] = {0};
    // The heap buffer is used only when the small one cannot hold a flag per keyword.
    std::vector<char> used_big;
    char* used = used_small;
    if (nkw > 64) {
      used_big.assign(static_cast<std::size_t>(nkw), 0);
      used = used_big.data();
    }
    Py_ssize_t nused = 0;
    // Only parameters after the positional ones are searched. The loop stops once every keyword is
    // consumed, which can leave required slots unvisited; the loop after it checks those.
    for (Py_ssize_t i = nargs; i < np && nused < nkw; ++i) {
      PyObject* pname = f->param_names[i];
      // This identity pass succeeds when the caller's keyword string is the same interned object
      // as the parameter name.
      Py_ssize_t hit = -1;
      for (Py_ssize_t k = 0; k < nkw; ++k)
        if (PyTuple_GET_ITEM(kwnames, k) == pname) {
          hit = k;
          break;
        }
      if (hit < 0) {
        // The fallback compares text. Non-string keys are skipped here and reported in step 4.
        for (Py_ssize_t k = 0; k < nkw; ++k) {
          PyObject* key = PyTuple_GET_ITEM(kwnames, k);
          if (PyUnicode_Check(key) && PyUnicode_Compare(key, pname) == 0) {
            hit = k;
            break;
          }
        }
      }
      if (hit >= 0) {
        a.obj_[i] = kwvalues[hit];
        used[hit] = 1;
        ++nused;
      } else if (i < nreq) {
        // Example: with f(a, b, c) all required, the call f(1, c=3) misses b at i 1 and reports
        // "takes exactly 3 positional arguments (1 given)".
        raise_arg_count(def.name, exact, nreq, np, i);
        add_function_traceback(f);
        return nullptr;
      }
    }
    // Example: with f(a, b, c), the call f(a=1) binds a, ends the loop above since nused equals
    // nkw, and here finds b unset, reporting 1 given.
    for (Py_ssize_t i = nargs; i < nreq; ++i) {
      if (a.obj_[i] == nullptr) {
        raise_arg_count(def.name, exact, nreq, np, i);
        add_function_traceback(f);
        return nullptr;
      }
    }
    // 4. Keywords left over.
    if (nused < nkw) {
      // Reports only the first unused keyword, in kwnames order.
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (used[k]) continue;
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
          PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
          add_function_traceback(f);
          return nullptr;
        }
        // A keyword that names a parameter already filled positionally gives "multiple values";
        // any other gives "unexpected keyword".
        bool positional = false;
        for (Py_ssize_t i = 0; i < nargs; ++i)
          if (PyUnicode_Compare(key, f->param_names[i]) == 0) {
            positional = true;
            break;
          }
        if (positional)
          PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, key);
        else
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, key);
        add_function_traceback(f);
        return nullptr;
      }
    }
  }

  // 5. Defaults.
  if (nreq < np) {
    // Only slots still null take a default, found at i - nreq. For example, with np 4 and nreq 2,
    // parameter 3 takes defaults[1].
    for (Py_ssize_t i = nreq; i < np; ++i)
      if (a.obj_[i] == nullptr) a.obj_[i] = PyTuple_GET_ITEM(f->defaults, i - nreq);
  }

  // 6. Conversions, in parameter order.
  const Param* params = def.params.data();
  // Converted values go to real_ or int_ at the parameter's index, while obj_ keeps the original
  // object. All conversions run before any type test, so a conversion error on parameter 2 wins
  // over a type error on parameter 0.
  for (Py_ssize_t i = 0; i < np; ++i) {
    PyObject* o = a.obj_[i];
    if (params[i].kind == Kind::Real) {
      if (!convert_real(o, &a.real_[i])) {
        add_function_traceback(f);
        return nullptr;
      }
    } else if (params[i].kind == Kind::Int32) {
      if (!convert_int32(o, &a.int_[i])) {
        add_function_traceback(f);
        return nullptr;
      }
    }
  }

  // 7. Type tests, in parameter order (no traceback entry of the function).
  for (Py_ssize_t i = 0; i < np; ++i) {
    Kind k = params[i].kind;
    // These kinds were handled by the conversions above, or accept any object.
    if (k == Kind::Any || k == Kind::Real || k == Kind::Int32) continue;
    if (!type_ok(k, a.obj_[i])) {
      // Unlike the count and conversion errors, a type error adds no traceback entry for the
      // function.
      raise_incorrect_type(params[i], a.obj_[i]);
      return nullptr;
    }
  }

  return run_impl(f, a);
}

// ---------------------------------------------------------------------------
// Type slots.

int vf_traverse(PyObject* self, visitproc visit, void* arg) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  Py_VISIT(f->doc);
  return 0;
}

int vf_clear(PyObject* self) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->doc);
  return 0;
}

// Untracking comes first, so the collector never walks a half-released object.
void vf_dealloc(PyObject* self) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while every field is still intact.
  if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  vf_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->tb_code);
  Py_CLEAR(f->prof_code);
  // nparams counts only the names that make_function created, so a partly built object is released
  // correctly.
  for (Py_ssize_t i = 0; i < f->nparams; ++i) Py_CLEAR(f->param_names[i]);
  Py_TYPE(self)->tp_free(self);
}

PyObject* vf_repr(PyObject* self) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  // qualname is always a string, because set_qualname rejects anything else.
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* vf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Read through the class, or with a None instance, the descriptor returns the function itself;
  // read through an instance, it returns a bound method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<VFunction*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<VFunction*>(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<VFunction*>(self)->module); }
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<VFunction*>(self)->globals); }
// There are no keyword-only parameters, so this is always None.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_doc(PyObject* self, void*) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  return Py_NewRef(f->doc ? f->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* value, void*) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  // Deleting __doc__ stores None instead of failing.
  Py_XSETREF(f->doc, Py_XNewRef(value ? value : Py_None));
  return 0;
}

// Deletion arrives as a null value and gets the same TypeError. str subclasses are accepted.
int set_str_attr(PyObject** slot, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  Py_SETREF(*slot, Py_NewRef(value));
  return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
  return set_str_attr(&reinterpret_cast<VFunction*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
  return set_str_attr(&reinterpret_cast<VFunction*>(self)->qualname, v, "__qualname__");
}

PyObject* get_defaults(PyObject* self, void*) {
  VFunction* f = reinterpret_cast<VFunction*>(self);
  return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

PyObject* get_annotations(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<VFunction*>(self)->annotations);
}

// inspect.signature() reads this: the parameters (all positional-or-keyword)
// with their defaults and annotation texts.
PyObject* get_signature(PyObject* self, void*) {
  // A new Signature is built on every access. Default objects are borrowed from the defaults
  // tuple, and annotations are given as their text.
  VFunction* f = reinterpret_cast<VFunction*>(self);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object empty = Parameter.attr("empty");
    py::list params;
    const FuncDef& def = *f->def;
    for (Py_ssize_t i = 0; i < f->nparams; ++i) {
      const Param& p = def.params[static_cast<std::size_t>(i)];
      py::object dflt = empty;
      if (i >= f->nrequired) dflt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(f->defaults, i - f->nrequired));
      py::object ann = empty;
      if (p.annotation != nullptr) ann = py::str(p.annotation);
      params.append(Parameter(py::str(p.name), kind, py::arg("default") = dflt, py::arg("annotation") = ann));
    }
    py::object ret = empty;
    if (def.return_annotation != nullptr) ret = py::str(def.return_annotation);
    return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Entries without a setter are read-only. __dict__ uses the generic accessors, which find the dict
// through tp_dictoffset.
PyGetSetDef vf_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Greedy word wrap on spaces, where width counts the prefix. The first word on a line is always
// placed, even when too long. Example with width 12: prefix "    - " plus "alpha" is 11
// characters, and adding " beta" would make 16, so "beta" starts a new line after the continuation
// prefix.
void wrap_line(std::string& out, const std::string& first_prefix, const std::string& cont_prefix,
               const std::string& text, std::size_t width = 79) {
  std::string line = first_prefix;
  bool line_has_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // j equals i only when the text ends in spaces, so the loop stops there.
    if (j == i) break;
    std::string word = text.substr(i, j - i);
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = cont_prefix + word;
    } else {
      if (line_has_word) line += " ";
      line += word;
    }
    line_has_word = true;
    i = j;
  }
  // The last line is always written, so empty text yields the first prefix alone.
  out += line + "\n";
}

// The `__defaults__` tuple of the defaults given in `def.params`, or None
// when no parameter has one. Once a parameter has a default, every later
// one must have one too (else SystemError, at import).
py::object defaults_of_params(const FuncDef& def) {
  // The loop condition stops the scan at the first parameter that has a default. Example: (a, b=1,
  // c=2) gives first 1 and the tuple (1, 2).
  std::size_t first = def.params.size();
  for (std::size_t i = 0; i < def.params.size() && first == def.params.size(); ++i) {
    if (def.params[i].default_value.given()) first = i;
  }
  if (first == def.params.size()) return py::none();
  py::tuple out(def.params.size() - first);
  for (std::size_t i = first; i < def.params.size(); ++i) {
    // Example: (a=1, b) reaches b without a default and fails.
    if (!def.params[i].default_value.given()) {
      PyErr_Format(PyExc_SystemError, "%s: parameter '%s' without a default follows one with a default", def.name,
                   def.params[i].name);
      throw py::error_already_set();
    }
    // PyTuple_SET_ITEM takes over the released reference.
    PyTuple_SET_ITEM(out.ptr(), i - first, def.params[i].default_value.to_host().release().ptr());
  }
  return out;
}

}  // namespace

py::object Default::to_host() const {
  switch (tag_) {
    case Tag::None:
      return py::none();
    case Tag::False:
      return py::bool_(false);
    case Tag::True:
      return py::bool_(true);
    case Tag::Int:
      return py::int_(int_);
    case Tag::Real:
      return py::float_(real_);
    case Tag::Text:
      return py::str(text_);
    case Tag::Required:
      break;
  }
  // Reached only for Required, which has no host value.
  PyErr_SetString(PyExc_SystemError, "a required parameter has no default value");
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------

void set_error_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const vx::Error& e) {
    // Kinds not mapped below keep the RuntimeError default.
    PyObject* type = PyExc_RuntimeError;
    switch (e.kind()) {
      case ErrKind::ValueError:
        type = PyExc_ValueError;
        break;
      case ErrKind::TypeError:
        type = PyExc_TypeError;
        break;
      case ErrKind::IndexError:
        type = PyExc_IndexError;
        break;
      case ErrKind::KeyError:
        type = PyExc_KeyError;
        break;
      case ErrKind::RuntimeError:
        type = PyExc_RuntimeError;
        break;
      case ErrKind::OverflowError:
        type = PyExc_OverflowError;
        break;
      case ErrKind::ZeroDivisionError:
        type = PyExc_ZeroDivisionError;
        break;
      case ErrKind::FileNotFoundError:
        type = PyExc_FileNotFoundError;
        break;
      case ErrKind::OSError:
        type = PyExc_OSError;
        break;
      case ErrKind::MemoryError:
        type = PyExc_MemoryError;
        break;
      case ErrKind::NameError:
        type = PyExc_NameError;
        break;
      case ErrKind::AttributeError:
        type = PyExc_AttributeError;
        break;
      case ErrKind::SystemExit:
        type = PyExc_SystemExit;
        break;
    }
    // A path in the message keeps its undecodable bytes (lone surrogates).
    try {
      // If building the message string itself fails, that failure is the error left set.
      PyErr_SetObject(type, str_from_utf8(e.message()).ptr());
    } catch (py::error_already_set& failed) {
      failed.restore();
    }
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A length_error is reported as memory exhaustion, like bad_alloc.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Any other standard exception becomes SystemError carrying its what() text.
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

int ready_function_type() {
  // The READY flag makes repeated calls return at once.
  if (VFunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
  VFunctionType.tp_name = "vorlix_mesh.function";
  VFunctionType.tp_basicsize = sizeof(VFunction);
  // Py_TPFLAGS_HAVE_GC requires the traverse and clear slots set below, and objects created with
  // PyObject_GC_New.
  VFunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  VFunctionType.tp_vectorcall_offset = offsetof(VFunction, vectorcall);
  // Calls through tp_call, such as a call with a keyword dict, are routed by PyVectorcall_Call
  // into the same vf_vectorcall binder.
  VFunctionType.tp_call = PyVectorcall_Call;
  VFunctionType.tp_dealloc = vf_dealloc;
  VFunctionType.tp_traverse = vf_traverse;
  VFunctionType.tp_clear = vf_clear;
  VFunctionType.tp_repr = vf_repr;
  VFunctionType.tp_getset = vf_getset;
  VFunctionType.tp_descr_get = vf_descr_get;
  VFunctionType.tp_dictoffset = offsetof(VFunction, dict);
  VFunctionType.tp_weaklistoffset = offsetof(VFunction, weakreflist);
  VFunctionType.tp_doc = "Function of the vorlix_mesh module.";
  return PyType_Ready(&VFunctionType);
}

PyObject* make_function(const FuncDef& def, PyObject* globals) {
  // param_names is a fixed array of kMaxParams slots, so a longer parameter list cannot be stored.
  if (def.params.size() > kMaxParams) {
    PyErr_Format(PyExc_SystemError, "%s: too many parameters", def.name);
    return nullptr;
  }
  VFunction* f = PyObject_GC_New(VFunction, &VFunctionType);
  if (f == nullptr) return nullptr;
  f->vectorcall = vf_vectorcall;
  f->def = &def;
  // Every reference field is null before anything can fail, so an early vf_dealloc releases only
  // what was actually set.
  f->name = f->qualname = f->module = f->doc = f->defaults = f->annotations = f->globals = f->dict = nullptr;
  f->weakreflist = f->tb_code = f->prof_code = nullptr;
  f->nparams = 0;
  f->nrequired = 0;
  f->line = 1;
  PyObject* self = reinterpret_cast<PyObject*>(f);
  try {
    f->name = PyUnicode_InternFromString(def.name);
    // Py_XNewRef tolerates a failed name; the check below catches the failure.
    f->qualname = Py_XNewRef(f->name);
    f->module = PyUnicode_InternFromString("vorlix_mesh");
    f->doc = def.doc.empty() ? Py_NewRef(Py_None)
                             : PyUnicode_DecodeUTF8(def.doc.data(), static_cast<Py_ssize_t>(def.doc.size()), "strict");
    f->globals = Py_NewRef(globals);
    f->annotations = PyDict_New();
    if (!f->name || !f->module || !f->doc || !f->annotations) throw py::error_already_set();
    for (std::size_t i = 0; i < def.params.size(); ++i) {
      f->param_names[i] = PyUnicode_InternFromString(def.params[i].name);
      if (f->param_names[i] == nullptr) throw py::error_already_set();
      // nparams is raised after each name is created, so a failure midway leaves vf_dealloc a
      // correct count.
      f->nparams = static_cast<Py_ssize_t>(i + 1);
      if (def.params[i].annotation != nullptr) {
        py::str ann(def.params[i].annotation);
        if (PyDict_SetItem(f->annotations, f->param_names[i], ann.ptr()) < 0) throw py::error_already_set();
      }
    }
    if (def.return_annotation != nullptr) {
      py::str ann(def.return_annotation);
      if (PyDict_SetItemString(f->annotations, "return", ann.ptr()) < 0) throw py::error_already_set();
    }
    f->nrequired = f->nparams;
    // A make_defaults hook, when present, replaces the defaults declared on the parameters.
    py::object d = def.make_defaults != nullptr ? def.make_defaults() : defaults_of_params(def);
    if (!d.is_none()) {
      // Example: with nparams 3, the defaults (0,) give nrequired 2; a four-item tuple would fail
      // here.
      if (!PyTuple_Check(d.ptr()) || PyTuple_GET_SIZE(d.ptr()) > f->nparams) {
        PyErr_Format(PyExc_SystemError, "%s: bad defaults", def.name);
        throw py::error_already_set();
      }
      f->nrequired = f->nparams - PyTuple_GET_SIZE(d.ptr());
      f->defaults = d.release().ptr();
    }
  } catch (...) {
    set_error_from_current_exception();
    // The object is tracked before its final release, so vf_dealloc untracks it just as it would a
    // fully built object.
    PyObject_GC_Track(self);
    Py_DECREF(self);
    return nullptr;
  }
  PyObject_GC_Track(self);
  return self;
}

bool is_function_of(PyObject* obj, const FuncDef& def) {
  // Requires the exact type and the same FuncDef address, not merely the same name.
  return Py_IS_TYPE(obj, &VFunctionType) && reinterpret_cast<VFunction*>(obj)->def == &def;
}

void register_def(const FuncDef& def) {
  // The first registration of a name wins. Registering the same FuncDef again is not a clash; a
  // different FuncDef with that name is recorded in clashing_names.
  auto [it, added] = registry().try_emplace(def.name, &def);
  if (!added && it->second != &def) clashing_names().push_back(def.name);
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  // The map yields names in sorted order, and the clashes are appended after them, so a clashing
  // name appears at least twice.
  for (const auto& [name, def] : registry()) names.push_back(name);
  for (const std::string& name : clashing_names()) names.push_back(name);
  return names;
}

const FuncDef* find_def(const char* name) {
  auto it = registry().find(name);
  // For a clashing name, this returns the FuncDef registered first.
  return it == registry().end() ? nullptr : it->second;
}

void add_traceback(const char* funcname, const char* filename, int line) {
  OutgoingError pending;
  // Uses a new empty dict as globals; the code object and the dict are both released once the
  // frame is attached.
  PyObject* code = make_code(filename, funcname, line);
  PyObject* globals = code != nullptr ? PyDict_New() : nullptr;
  pending.restore();
  // If either object could not be made, the error is restored without the entry.
  if (code != nullptr && globals != nullptr) add_traceback_with_code(code, globals);
  Py_XDECREF(code);
  Py_XDECREF(globals);
}

void add_traceback(const FuncDef& def) {
  std::string entry = std::string("vorlix_mesh.") + def.name;
  add_traceback(entry.c_str(), def.unit, 1);
}

// Converts like a Real parameter, but failure throws, after adding the FuncDef's traceback entry.
double bind_real(const FuncDef& def, PyObject* obj) {
  double v = 0.0;
  if (!convert_real(obj, &v)) {
    add_traceback(def);
    throw py::error_already_set();
  }
  return v;
}

// Tests like binding step 7 and, like it, adds no traceback entry.
void bind_type_test(const FuncDef& def, std::size_t param, PyObject* obj) {
  const Param& p = def.params[param];
  if (!type_ok(p.kind, obj)) {
    raise_incorrect_type(p, obj);
    throw py::error_already_set();
  }
}

// Releases the frame when leave() was never reached.
ProfileScope::~ProfileScope() { Py_XDECREF(frame_); }

bool ProfileScope::enter(const char* name, const char* filename, int line) {
  PyThreadState* ts = PyThreadState_Get();
  // With profiling off, enter succeeds without creating a frame, and leave() then does nothing.
  if (!profiling_on(ts)) return true;
  PyObject* code = make_code(filename, name, line);
  if (code == nullptr) return false;
  // The globals of the running host frame are borrowed; when there are none, a new dict is made
  // and dropped right after the frame is built.
  PyObject* globals = PyEval_GetGlobals();
  PyObject* owned_globals = nullptr;
  if (globals == nullptr) globals = owned_globals = PyDict_New();
  frame_ = globals ? reinterpret_cast<PyObject*>(
                         PyFrame_New(ts, reinterpret_cast<PyCodeObject*>(code), globals, nullptr))
                   : nullptr;
  Py_DECREF(code);
  Py_XDECREF(owned_globals);
  if (frame_ == nullptr) return false;
  // On a profiler error the frame is dropped, so leave() sends no return event.
  if (call_profile(ts, frame_, PyTrace_CALL, Py_None) != 0) {
    Py_CLEAR(frame_);
    return false;
  }
  return true;
}

bool ProfileScope::leave(PyObject* result) {
  if (frame_ == nullptr) return true;
  // False means the profile function raised; that error is then set in place of any result.
  bool ok = profile_return(frame_, result);
  Py_CLEAR(frame_);
  return ok;
}

std::string sectioned_doc(const std::string& summary, const std::vector<DocItem>& inputs,
                          const std::vector<std::string>& outputs, const std::string& tail_heading,
                          const std::vector<std::string>& tail_items) {
  // Example: summary "S" with one input {"x", "text"} yields "\n    S\n\n    Inputs:\n    - x:
  // text\n\n    Output:\n", then the outputs.
  std::string out = "\n    " + summary + "\n\n    Inputs:\n";
  for (const DocItem& item : inputs) wrap_line(out, "    - " + item.names + ": ", "      ", item.text);
  out += "\n    Output:\n";
  for (const std::string& item : outputs) wrap_line(out, "    - ", "      ", item);
  // The tail section appears only when it has a heading or items. Without a heading, the items are
  // plain indented paragraphs, not bullets.
  if (!tail_heading.empty() || !tail_items.empty()) {
    out += "\n";
    if (!tail_heading.empty()) out += "    " + tail_heading + "\n";
    for (const std::string& item : tail_items) {
      if (tail_heading.empty())
        wrap_line(out, "    ", "    ", item);
      else
        wrap_line(out, "    - ", "      ", item);
    }
  }
  // The trailing indent places the closing line of the text at the same indentation as the body.
  out += "    ";
  return out;
}

std::string summary_with_notes(const std::string& summary, const std::string& paragraph) {
  std::string out = summary + "\n\n";
  std::size_t start = 0;
  // Each line of the paragraph gets a four-space indent. Using <= keeps a final empty line: "a\n"
  // yields "    a\n" and "    \n", and an empty paragraph yields a single "    \n".
  while (start <= paragraph.size()) {
    std::size_t nl = paragraph.find('\n', start);
    std::string line = paragraph.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += "    " + line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += "    ";
  return out;
}

}  // namespace vx::py
