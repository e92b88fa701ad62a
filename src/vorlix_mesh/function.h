// The module's function type and its argument binding.
//
// Every function of vorlix_mesh is one object of a single type: fixed
// `__name__`, `__qualname__` and `__module__`, a docstring, `__defaults__`,
// string `__annotations__`, the module namespace as `__globals__`, and a
// signature that the host's inspect module can read. A call binds its
// arguments by one set of rules (counts, keywords, defaults, conversions of
// real and 32-bit integer parameters, exact-type and array tests) before the
// C++ implementation runs; errors get a "vorlix_mesh.<name>" traceback entry
// and the host's profile hook sees call and return events.
//
// Adding a function takes one FuncDef (see the bindings under bind/ and
// docs/adding-a-function.md):
//
//   extern const vx::py::FuncDef def_compute_d0{
//       .name = "compute_d0",
//       .params = {{"y_plus", Kind::Real, "float"}, ...},
//       .return_annotation = "float",   // omitted: not annotated
//       .doc = doc_text,                // __doc__
//       .impl = &impl_compute_d0};      // also .make_defaults, .unit
//   VX_REGISTER(def_compute_d0);
//
// and the name in its source unit's list (units.cpp). A parameter's default
// goes with it, as a constant (`{"tol", Kind::Real, "float",
// Default::of(1e-8)}`); .make_defaults builds the tuple by hand instead.
#pragma once

#include "numpy_api.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::py {
namespace py = pybind11;

// How a parameter is taken when a call binds.
enum class Kind : std::uint8_t {
  Any,         // every object, unchanged
  ExactInt,    // type exactly int
  ExactStr,    // type exactly str
  ExactDict,   // type exactly dict
  ExactList,   // type exactly list
  ListOrNone,  // type exactly list, or None
  Array,       // numpy.ndarray (or subclass), or None
  Real,        // converted to a C double through the host's float()
  Int32,       // converted to a 32-bit signed integer
};

// A parameter's default, written as a constant: None, or a bool, int, float
// or str by the C++ type of the value given (`Default::of(10)` does not
// compile: say std::int64_t{10} or 10.0). The host object is made once, when
// the function is bound. Default-constructed: no default (required).
class Default {
 public:
  constexpr Default() = default;
  static constexpr Default none() { return Default(Tag::None); }
  static constexpr Default of(bool v) { return Default(v ? Tag::True : Tag::False); }
  static constexpr Default of(std::int64_t v) {
    Default d(Tag::Int);
    d.int_ = v;
    return d;
  }
  static constexpr Default of(double v) {
    Default d(Tag::Real);
    d.real_ = v;
    return d;
  }
  static constexpr Default of(const char* v) {
    Default d(Tag::Text);
    d.text_ = v;
    return d;
  }
  constexpr bool given() const { return tag_ != Tag::Required; }
  constexpr bool is_false() const { return tag_ == Tag::False; }
  // The host object (a new reference); only for a given default.
  py::object to_host() const;

 private:
  enum class Tag : std::uint8_t { Required, None, False, True, Int, Real, Text };
  constexpr explicit Default(Tag t) : tag_(t) {}
  Tag tag_ = Tag::Required;
  std::int64_t int_ = 0;
  double real_ = 0.0;
  const char* text_ = nullptr;
};

struct Param {
  const char* name;
  Kind kind = Kind::Any;
  const char* annotation = nullptr;  // annotation text, nullptr for none
  Default default_value = {};        // trailing parameters only
};

// Position of the parameter `name` in `params`, found when compiling: a name
// that is not there does not compile. Lets a binding that keeps its
// parameter list as a constexpr array read its arguments by name.
consteval std::size_t param_index(std::span<const Param> params, std::string_view name) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (std::string_view(params[i].name) == name) return i;
  }
  throw "no parameter of that name";
}

constexpr std::size_t kMaxParams = 24;

// Arguments of one call after binding: the objects (defaults filled in) and,
// for Real and Int32 parameters, their converted values.
class Args {
 public:
  py::handle operator[](std::size_t i) const { return obj_[i]; }
  PyObject* ptr(std::size_t i) const { return obj_[i]; }
  double real(std::size_t i) const { return real_[i]; }
  std::int32_t int32(std::size_t i) const { return int_[i]; }
  std::size_t size() const { return n_; }

 // Filled by the binding code of function.cpp.
  PyObject* obj_[kMaxParams];
  double real_[kMaxParams];
  std::int32_t int_[kMaxParams];
  std::size_t n_ = 0;
};

// The implementation: returns the result, or throws (py::error_already_set,
// vx::Error, std::bad_alloc) to raise.
using Impl = py::object (*)(const Args&);

struct FuncDef {
  const char* name;
  std::vector<Param> params;
  const char* return_annotation;  // nullptr: the result is not annotated
  // A tuple of the trailing parameters' defaults; nullptr: the defaults
  // are those given in `params` (if any).
  py::object (*make_defaults)();
  std::string doc;
  Impl impl;
  // A function without parameters that refuses any argument with the
  // "takes no arguments" messages (the command line's entry).
  bool no_arguments = false;
  // Source file shown in traceback entries.
  const char* unit = "vorlix_mesh";
};

// Make the function object for `def` with the module namespace `globals`.
PyObject* make_function(const FuncDef& def, PyObject* globals);

// Is `obj` the module's own function object built from `def`?
bool is_function_of(PyObject* obj, const FuncDef& def);

// Ready the function type; call once before binding.
int ready_function_type();

// Record of every FuncDef linked into the module, by name.
void register_def(const FuncDef& def);
const FuncDef* find_def(const char* name);

struct Registration {
  explicit Registration(const FuncDef& def) { register_def(def); }
};

#define VX_REGISTER_CAT2(a, b) a##b
#define VX_REGISTER_CAT(a, b) VX_REGISTER_CAT2(a, b)
#define VX_REGISTER(def) static const ::vx::py::Registration VX_REGISTER_CAT(vx_registration_, __LINE__)(def)

// Traceback entry "<prefix><name>" (prefix "vorlix_mesh.") on the pending error.
void add_traceback(const char* funcname, const char* filename, int line);
// The "vorlix_mesh.<name>" entry of `def` on the pending error.
void add_traceback(const FuncDef& def);

// Pieces of argument binding for native calls that skip the host call, so
// that they refuse and convert exactly as a call through the host would:
// the real-number conversion of parameter `param` (its failure carries the
// function's traceback entry) and the exact-type / array test of `param`
// (its refusal carries none). Both raise as py::error_already_set.
double bind_real(const FuncDef& def, PyObject* obj);
void bind_type_test(const FuncDef& def, std::size_t param, PyObject* obj);

// Host profile hook: events for a piece of work named `name`. A scope reports
// "call" when made (if a profile function is installed) and "return" when
// finished; both may raise through the profile function.
class ProfileScope {
 public:
  ProfileScope() = default;
  ~ProfileScope();
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;
  // Returns false with the host error set when the profile function failed.
  bool enter(const char* name, const char* filename, int line);
  // Report the return event with `result` (None when raising). Returns false
  // with the host error set when the profile function failed; an error that
  // was already pending is kept.
  bool leave(PyObject* result);
  bool active() const { return frame_ != nullptr; }

 private:
  PyObject* frame_ = nullptr;
};

// Convert the C++ exception in flight into the pending host error.
void set_error_from_current_exception();

// Sectioned docstring:
//   "\n    <summary>\n\n    Inputs:\n    - `a`: ...\n\n    Output:\n    - ...\n    "
// Items are wrapped at 79 columns, continuation lines indented two further
// spaces. `tail` (optional) is a further block added after a blank line: a
// heading line ending in ':' followed by "- " items, or plain paragraph text.
struct DocItem {
  std::string names;  // "`a`" or "`a`, `b`"
  std::string text;
};
std::string sectioned_doc(const std::string& summary, const std::vector<DocItem>& inputs,
                          const std::vector<std::string>& outputs, const std::string& tail_heading = {},
                          const std::vector<std::string>& tail_items = {});
// Summary, blank line, one paragraph indented by four spaces, "\n    " at the end.
std::string summary_with_notes(const std::string& summary, const std::string& paragraph);

}  // namespace vx::py
