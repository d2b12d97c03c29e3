#include "binding.hpp"

#include "module_frame.hpp"
#include "native_function.hpp"

namespace tavrin {

namespace {

// Counting errors read as "f() takes exactly 2 positional arguments (1 given)":
// "exactly" when every regular parameter is required, otherwise "at least"
// for a missing one and "at most" for too many.  A missing parameter reports
// its own position as the number given, so a call that names a later
// parameter by keyword still points at the first gap.
[[gnu::cold]] int raise_count_error(NativeFunction* fn, Py_ssize_t given) {
  const Py_ssize_t min = fn->nrequired, max = fn->nregular;
  const bool too_few = given < min;
  const Py_ssize_t expected = too_few ? min : max;
  const char* bound = min == max ? "exactly" : (too_few ? "at least" : "at most");
  PyErr_Format(PyExc_TypeError, "%.200U() takes %s %zd positional argument%s (%zd given)", fn->name,
               bound, expected, expected == 1 ? "" : "s", given);
  return -1;
}

[[gnu::cold]] int raise_unexpected_keyword(NativeFunction* fn, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->name, key);
  return -1;
}

[[gnu::cold]] int raise_multiple_values(NativeFunction* fn, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->name, key);
  return -1;
}

[[gnu::cold]] int raise_wrong_type(const Param& p, PyObject* value) {
  Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
  if (!type_name) return -1;
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
               p.name, "int", type_name.get());
  return -1;
}

// Position of keyword `key` among the regular parameters, -1 if none,
// -2 on error.  Keywords at call sites are interned, so identity answers
// almost always; equality covers keys built at run time.
Py_ssize_t find_parameter(NativeFunction* fn, PyObject* key) {
  PyObject* const* names = &PyTuple_GET_ITEM(fn->param_names, 0);
  const Py_ssize_t n = fn->nregular;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (names[i] == key) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyObject_RichCompareBool(key, names[i], Py_EQ);
    if (eq < 0) return -2;
    if (eq) return i;
  }
  return -1;
}

}  // namespace

Ref default_value(const Default& d, Module* m) {
  switch (d.kind) {
    case Default::Kind::Required:
    case Default::Kind::None:
      return none();
    case Default::Kind::False:
      return new_bool(false);
    case Default::Kind::True:
      return new_bool(true);
    case Default::Kind::Int:
      return Ref::steal(PyLong_FromLongLong(d.integer));
    case Default::Kind::Str:
      return Ref::steal(PyUnicode_InternFromString(d.text));
    case Default::Kind::Computed:
      if (m == nullptr) {
        PyErr_SetString(PyExc_SystemError, "computed default outside module initialisation");
        return {};
      }
      try {
        return d.compute(*m);
      } catch (const PyErrSet&) {
        return {};
      }
  }
  return {};
}

int bind_arguments(NativeFunction* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out, Call& call) {
  const Py_ssize_t nregular = fn->nregular;
  if (nargs > nregular && !fn->has_varargs) return raise_count_error(fn, nargs);

  const Py_ssize_t npositional = nargs < nregular ? nargs : nregular;
  for (Py_ssize_t i = 0; i < npositional; ++i) out[i] = args[i];
  for (Py_ssize_t i = npositional; i < nregular; ++i) out[i] = nullptr;

  if (fn->has_varargs) {
    const Py_ssize_t extra = nargs - npositional;
    call.varargs = Ref::steal(PyTuple_New(extra));
    if (!call.varargs) return -1;
    for (Py_ssize_t i = 0; i < extra; ++i)
      PyTuple_SET_ITEM(call.varargs.get(), i, Py_NewRef(args[npositional + i]));
  }
  if (fn->has_varkw) {
    call.varkw = Ref::steal(PyDict_New());
    if (!call.varkw) return -1;
  }

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    const Py_ssize_t at = find_parameter(fn, key);
    if (at == -2) return -1;
    if (at >= 0) {
      if (out[at] != nullptr) return raise_multiple_values(fn, key);
      out[at] = value;
    } else if (fn->has_varkw) {
      if (PyDict_SetItem(call.varkw.get(), key, value) < 0) return -1;
    } else {
      return raise_unexpected_keyword(fn, key);
    }
  }

  const Param* params = fn->def->params.data();
  for (Py_ssize_t i = 0; i < nregular; ++i) {
    if (out[i] != nullptr) continue;
    if (params[i].dflt.kind == Default::Kind::Required) return raise_count_error(fn, i);
    out[i] = PyTuple_GET_ITEM(fn->defaults, i);
  }
  for (Py_ssize_t i = 0; i < nregular; ++i) {
    if (params[i].check == Check::ExactInt && !PyLong_CheckExact(out[i]))
      return raise_wrong_type(params[i], out[i]);
  }
  return 0;
}

}  // namespace tavrin
