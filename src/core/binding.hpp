// Parameter tables and the binding of a vectorcall to them.
//
// A native function is described by a FunctionDef: its name, docstring, a
// table of parameters (names, defaults, annotations, type checks) and a body.
// The same table drives argument binding, __annotations__, __signature__ and
// the defaults stored on the function object, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ref.hpp"

namespace tavrin {

struct Module;
struct Call;

// A default value, made into a Python object once, when the function is built.
struct Default {
  enum class Kind : std::uint8_t { Required, None, False, True, Int, Str, Computed };
  Kind kind = Kind::Required;
  long long integer = 0;
  const char* text = nullptr;
  Ref (*compute)(Module&) = nullptr;  // for defaults read from an imported module
};

namespace dflt {
constexpr Default none{Default::Kind::None};
constexpr Default false_{Default::Kind::False};
constexpr Default true_{Default::Kind::True};
constexpr Default integer(long long v) { return {Default::Kind::Int, v}; }
constexpr Default str(const char* s) { return {Default::Kind::Str, 0, s}; }
constexpr Default computed(Ref (*fn)(Module&)) { return {Default::Kind::Computed, 0, nullptr, fn}; }
// The sentinel that makes a guarded method raise instead of falling back.
constexpr Default sentinel = str("tavrin_except_result");
}  // namespace dflt

enum class ParamKind : std::uint8_t { Regular, VarArgs, VarKwargs };
enum class Check : std::uint8_t { None, ExactInt };

struct Param {
  const char* name;
  Default dflt{};
  const char* annotation = nullptr;  // stored as text in __annotations__
  Check check = Check::None;
  ParamKind kind = ParamKind::Regular;
};

using Body = Ref (*)(Call&);

struct FunctionDef {
  const char* name;
  const char* doc;                // full __doc__; its first line is the signature line
  std::span<const Param> params;  // regular parameters first, then *args, then **kwargs
  Body body;
  // False for functions that take anything and describe nothing (the guard's
  // wrapper): they answer to no __signature__, so inspect follows __wrapped__.
  bool has_signature = true;
};

// Most parameters any function of ours takes; binding uses a stack array.
inline constexpr std::size_t kMaxParams = 16;

struct NativeFunction;

// What a body sees: the bound arguments in table order and the module.
struct Call {
  NativeFunction* fn;
  PyObject* module;              // owner module (kept alive by fn)
  void* state;                   // the owner module's state
  PyObject* const* args;         // regular parameters, borrowed from the caller or fn's defaults
  Ref varargs;                   // tuple, when the table has *args
  Ref varkw;                     // dict, when the table has **kwargs

  Borrowed operator[](std::size_t i) const noexcept { return Borrowed(args[i]); }
  template <class State>
  State& st() const noexcept { return *static_cast<State*>(state); }
  // The module global `name` (a str), falling back to builtins, as a
  // Python function body would read it.  Empty Ref with NameError if unbound.
  Ref global(Borrowed name) const;
  // cls.<name>(*args): a helper calling a sibling through the class it was
  // called on, exactly as the attribute call would, without making the bound
  // method when the attribute is a classmethod found on a plain class.
  Ref sibling(Borrowed cls, Borrowed name, std::initializer_list<Borrowed> args) const;
};

// The Python object of a default: built once, when a function or class is made.
// A computed default needs the module under construction (m may be null
// otherwise).  Returns an empty Ref with an error set on failure.
Ref default_value(const Default& d, Module* m);

// Binds args/kwnames to fn's table into out[0..nregular); fills call.varargs
// and call.varkw.  Returns -1 with a TypeError set on failure.
int bind_arguments(NativeFunction* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Call& call);

}  // namespace tavrin
