// The callable type of every method and module-level function of the library.
//
// It behaves like a Python function where callers can tell: it is called
// through vectorcall, binds as a method when it is a class attribute, has
// writable __name__, __qualname__, __doc__, __module__, __annotations__ and
// __type_params__ and an attribute __dict__ (so functools.wraps treats it as
// it treats a def), and answers __signature__ from its parameter table.
#pragma once

#include "binding.hpp"

namespace tavrin {

struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;          // __dict__, made on first use
  PyObject* weakreflist;
  PyObject* name;          // __name__, always a str
  PyObject* qualname;      // __qualname__, always a str
  PyObject* doc;           // __doc__
  PyObject* module_attr;   // __module__
  PyObject* annotations;   // __annotations__, a dict made on first use
  PyObject* type_params;   // __type_params__, always a tuple
  PyObject* signature;     // cached or assigned __signature__
  PyObject* owner;         // the module whose state and globals the body uses
  void* state;             // owner's state: fixed for the owner's life, which fn spans
  PyObject* param_names;   // tuple of the regular parameters' names, interned
  PyObject* defaults;      // tuple aligned with the regular parameters (None where required)
  PyObject* closure;       // values captured when the function was made, or null
  const FunctionDef* def;
  Py_ssize_t nregular;     // regular parameters in def->params
  Py_ssize_t nrequired;    // leading regular parameters without a default
  bool has_varargs;
  bool has_varkw;
};

// Creates the per-module heap type.  Called once by the module frame.
PyTypeObject* create_function_type(PyObject* module);

struct Module;

// Builds a function from its table.  qualname defaults to def.name;
// `closure` (may be null) is stored for the body; `raw` replaces the binding
// dispatcher for functions that take their arguments as they come.
// Cold path: throws PyErrSet on failure.
Ref make_function(Module& m, const FunctionDef& def, const char* qualname = nullptr,
                  Borrowed closure = Borrowed{}, vectorcallfunc raw = nullptr);

// Same, for use at call time (returns an empty Ref on failure).  The module is
// taken from an existing function of the same module.
Ref make_function_at_call(NativeFunction* sibling, const FunctionDef& def, const char* qualname,
                          Borrowed closure, vectorcallfunc raw = nullptr);

inline NativeFunction* as_native(PyObject* o) { return reinterpret_cast<NativeFunction*>(o); }

}  // namespace tavrin
