/*
 * Implements the per-module callable type that stands in for a Python def. make_function (at
 * module exec) and make_function_at_call (from a running function) both go through new_function,
 * which fills every field and precomputes the regular parameter names, defaults and counts from
 * the FunctionDef. A call enters native_function_dispatch through vectorcall, binds arguments into
 * a stack array and runs the table's body, turning C++ exceptions into Python errors. Each
 * function holds its owner module and that module's state; the state's initialised flag, cleared
 * when the module is cleared, gates every dispatched call. create_function_type must have filled
 * CoreState::function_type before make_function runs.
 */
#include "native_function.hpp"

#include <cstddef>
#include <new>

#include "module_frame.hpp"
#include "stack_guard.hpp"

namespace tavrin {

namespace {

// ---- calling --------------------------------------------------------------

PyObject* native_function_dispatch(PyObject* self, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
  NativeFunction* fn = as_native(self);
  void* state = fn->state;
  // initialised drops to 0 when the module's clear runs, and the state's objects are released
  // then, so a function that outlived its module must not run its body.
  if (!static_cast<CoreState*>(state)->initialised) [[unlikely]] {
    PyErr_Format(PyExc_RuntimeError, "%U() called after its module was torn down", fn->qualname);
    return nullptr;
  }
  // Helpers call each other through the class, natively; an override that
  // makes two of them call each other forever must end in RecursionError,
  // not in a blown C stack.  The stack itself is measured: the interpreter's
  // C recursion count assumes frames far smaller than a level of ours.
  if (stack_nearly_exhausted()) [[unlikely]] {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a native helper");
    return nullptr;
  }
  // new_function refuses more than kMaxParams regular parameters, so the bound regular arguments
  // fit in this array.
  PyObject* bound[kMaxParams];
  Call call{fn, fn->owner, state, bound, {}, {}};
  PyObject* result = nullptr;
  // A non-zero result means binding already set a Python error, so result stays null and the body
  // never runs.
  if (bind_arguments(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound, call) == 0) {
    try {
      // PyErrSet means a Python error is already set, so that handler has nothing to add; result
      // stays null on every catch path.
      result = fn->def->body(call).release();
    } catch (const PyErrSet&) {
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "C++ exception escaped a native helper");
    }
  }
  return result;
}

// ---- object protocol --------------------------------------------------------

template <class F>
void each_field(NativeFunction* fn, F&& f) {
  // traverse, clear and new_function's zeroing all walk this one list, so a PyObject* field added
  // to NativeFunction must be listed here or it escapes all three; owner is included, so a
  // function keeps its module alive.
  f(fn->dict);
  f(fn->name);
  f(fn->qualname);
  f(fn->doc);
  f(fn->module_attr);
  f(fn->annotations);
  f(fn->type_params);
  f(fn->signature);
  f(fn->owner);
  f(fn->param_names);
  f(fn->defaults);
  f(fn->closure);
}

int native_function_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type must visit their type as well.
  Py_VISIT(Py_TYPE(self));
  int rc = 0;
  each_field(as_native(self), [&](PyObject* o) {
    if (rc == 0 && o != nullptr) rc = visit(o, arg);
  });
  return rc;
}

int native_function_clear(PyObject* self) {
  each_field(as_native(self), [](PyObject*& o) { clear_slot(o); });
  return 0;
}

void native_function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first so the collector never sees the object while its fields are being
  // cleared.
  PyObject_GC_UnTrack(self);
  if (as_native(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  native_function_clear(self);
  // The type is released only after tp_free, since freeing the instance still uses it.
  type->tp_free(self);
  // Instances of a heap type own a reference to it (taken by PyObject_GC_New).
  Ref owned_type = Ref::steal(reinterpret_cast<PyObject*>(type));
}

PyObject* native_function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_native(self)->qualname, self);
}

// Binds like a def: a method when found through an instance, itself otherwise.
PyObject* native_function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class (obj null) or through None, the function comes back as itself, as a def
  // does.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// ---- attributes, worded as for a def ----------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_native(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_native(self)->qualname); }

// Deletion arrives as a null value and is refused like any non-str; the old value is released only
// after the new one is stored, so assigning the current value never frees it first.
int set_text(PyObject*& slot, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Ref old = Ref::steal(slot);
  slot = Py_NewRef(value);
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(as_native(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(as_native(self)->qualname, value, "__qualname__ must be set to a string object");
}

// __doc__ and __module__ take anything; deleting leaves None.
PyObject* get_optional(PyObject* slot) { return Py_NewRef(slot != nullptr ? slot : Py_None); }
// A null value (deletion) leaves the slot null, and the getters then report None.
int set_optional(PyObject*& slot, PyObject* value) {
  Ref old = Ref::steal(slot);
  slot = Py_XNewRef(value);
  return 0;
}
PyObject* get_doc(PyObject* self, void*) { return get_optional(as_native(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) { return set_optional(as_native(self)->doc, value); }
PyObject* get_module(PyObject* self, void*) { return get_optional(as_native(self)->module_attr); }
int set_module(PyObject* self, PyObject* value, void*) {
  return set_optional(as_native(self)->module_attr, value);
}

// Built from the parameter table on first read: one entry per annotated parameter, with the
// annotation text as a str. On failure the slot stays null, so the next read tries again.
PyObject* get_annotations(PyObject* self, void*) {
  NativeFunction* fn = as_native(self);
  if (fn->annotations == nullptr) {
    Ref made = Ref::steal(PyDict_New());
    if (!made) return nullptr;
    for (const Param& p : fn->def->params) {
      if (p.annotation == nullptr) continue;
      Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
      if (!text || PyDict_SetItemString(made.get(), p.name, text.get()) < 0) return nullptr;
    }
    fn->annotations = made.release();
  }
  return Py_NewRef(fn->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  // None and deletion both empty the slot, so the next read rebuilds the dict from the table.
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  return set_optional(as_native(self)->annotations, value);
}

PyObject* get_type_params(PyObject* self, void*) { return Py_NewRef(as_native(self)->type_params); }
// Deletion is refused, so the slot always holds a tuple once construction succeeds.
int set_type_params(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
    return -1;
  }
  return set_optional(as_native(self)->type_params, value);
}

// inspect.Signature built from the parameter table, once, on first request.
Ref build_signature(NativeFunction* fn) {
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return {};
  Ref parameter_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  Ref signature_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!parameter_cls || !signature_cls) return {};
  Ref kwnames_plain = Ref::steal(Py_BuildValue("(s)", "annotation"));
  Ref kwnames_default = Ref::steal(Py_BuildValue("(ss)", "default", "annotation"));
  if (!kwnames_plain || !kwnames_default) return {};
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  // regular indexes fn->defaults, which holds regular parameters only: for (a, *args, b=1), b
  // reads defaults[1].
  Py_ssize_t regular = 0;
  for (const Param& p : fn->def->params) {
    const char* kind_name = p.kind == ParamKind::VarArgs     ? "VAR_POSITIONAL"
                            : p.kind == ParamKind::VarKwargs ? "VAR_KEYWORD"
                                                             : "POSITIONAL_OR_KEYWORD";
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_cls.get(), kind_name));
    Ref name = Ref::steal(PyUnicode_FromString(p.name));
    Ref annotation = p.annotation != nullptr
                         ? Ref::steal(PyUnicode_FromString(p.annotation))
                         : Ref::steal(PyObject_GetAttrString(parameter_cls.get(), "empty"));
    if (!kind || !name || !annotation) return {};
    Ref param;
    // Only regular parameters with a default pass one; the rest get inspect's empty default.
    if (p.kind == ParamKind::Regular && p.dflt.kind != Default::Kind::Required) {
      Borrowed value(PyTuple_GET_ITEM(fn->defaults, regular));
      // The last two values are matched by keyword to "default" and "annotation"; name and kind go
      // positionally.
      param = call(parameter_cls, {name, kind, value, annotation}, kwnames_default);
    } else {
      param = call(parameter_cls, {name, kind, annotation}, kwnames_plain);
    }
    if (!param || PyList_Append(list.get(), param.get()) < 0) return {};
    if (p.kind == ParamKind::Regular) ++regular;
  }
  return call(signature_cls, {list});
}

PyObject* get_signature(PyObject* self, void*) {
  NativeFunction* fn = as_native(self);
  if (fn->signature == nullptr) {
    // The check runs only while the slot is empty, so a signature assigned through set_signature
    // is returned even for a def without has_signature.
    if (!fn->def->has_signature) {
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '__signature__'",
                   Py_TYPE(self)->tp_name);
      return nullptr;
    }
    fn->signature = build_signature(fn).release();
    if (fn->signature == nullptr) return nullptr;
  }
  return Py_NewRef(fn->signature);
}
int set_signature(PyObject* self, PyObject* value, void*) {
  // Deleting empties the cache, so the next read rebuilds it or raises again.
  return set_optional(as_native(self)->signature, value);
}

PyGetSetDef native_function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Read-only offsets: the interpreter finds the vectorcall pointer, __dict__ and the weakref list
// through them.
PyMemberDef native_function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call is PyVectorcall_Call, so calls without vectorcall support still reach the function
// pointer at __vectorcalloffset__.
PyType_Slot native_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(native_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(native_function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(native_function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(native_function_descr_get)},
    {Py_tp_getset, native_function_getset},
    {Py_tp_members, native_function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call a method with the instance in front instead of
// building a bound method; DISALLOW_INSTANTIATION leaves new_function as the one way to make
// instances.
PyType_Spec native_function_spec = {
    "tavrin.native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    native_function_slots,
};

Ref new_function(PyTypeObject* type, PyObject* owner, PyObject* module_name, const FunctionDef& def,
                 const char* qualname, Borrowed closure, vectorcallfunc raw, Module* m) {
  // PyObject_GC_New does not zero memory, and an early return drops result, whose dealloc clears
  // every field, so the fields are nulled below before any failure can return.
  NativeFunction* fn = PyObject_GC_New(NativeFunction, type);
  if (fn == nullptr) return {};
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(fn));
  // A raw function skips dispatch, and with it the torn-down check, the stack check and argument
  // binding.
  fn->vectorcall = raw != nullptr ? raw : native_function_dispatch;
  each_field(fn, [](PyObject*& o) { o = nullptr; });
  fn->weakreflist = nullptr;
  fn->def = &def;
  fn->nregular = fn->nrequired = 0;
  fn->has_varargs = fn->has_varkw = false;

  fn->owner = Py_NewRef(owner);
  fn->state = PyModule_GetState(owner);
  if (fn->state == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native function of a module without state");
    return {};
  }
  fn->module_attr = Py_NewRef(module_name);
  fn->closure = Py_XNewRef(closure.get());
  fn->name = PyUnicode_InternFromString(def.name);
  fn->qualname = PyUnicode_InternFromString(qualname != nullptr ? qualname : def.name);
  fn->doc = def.doc != nullptr ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
  fn->type_params = PyTuple_New(0);
  // Checked together: a null among them is simply released by clear when result is dropped.
  if (!fn->name || !fn->qualname || !fn->doc || !fn->type_params) return {};

  Py_ssize_t nregular = 0;
  for (const Param& p : def.params) {
    if (p.kind == ParamKind::Regular) ++nregular;
    if (p.kind == ParamKind::VarArgs) fn->has_varargs = true;
    if (p.kind == ParamKind::VarKwargs) fn->has_varkw = true;
  }
  // Only regular parameters count toward the limit; *args and **kwargs take no slot in the bound
  // array.
  if (nregular > static_cast<Py_ssize_t>(kMaxParams)) {
    PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
    return {};
  }
  fn->nregular = nregular;
  fn->param_names = PyTuple_New(nregular);
  fn->defaults = PyTuple_New(nregular);
  if (!fn->param_names || !fn->defaults) return {};
  Py_ssize_t i = 0;
  for (const Param& p : def.params) {
    if (p.kind != ParamKind::Regular) continue;
    // nrequired ends one past the last required regular parameter: for (a, b=1) it is 1.
    if (p.dflt.kind == Default::Kind::Required) fn->nrequired = i + 1;
    PyObject* name = PyUnicode_InternFromString(p.name);
    if (name == nullptr) return {};
    PyTuple_SET_ITEM(fn->param_names, i, name);
    // m is null when called through make_function_at_call.
    Ref value = default_value(p.dflt, m);
    if (!value) return {};
    PyTuple_SET_ITEM(fn->defaults, i, value.release());
    ++i;
  }
  // Tracking starts only once every field is valid, so the collector never traverses a half-built
  // function.
  PyObject_GC_Track(fn);
  return result;
}

}  // namespace

PyTypeObject* create_function_type(PyObject* module) {
  // The type is bound to the module, and the frame's exec stores it in the module state's
  // function_type.
  return reinterpret_cast<PyTypeObject*>(
      PyType_FromModuleAndSpec(module, &native_function_spec, nullptr));
}

Ref make_function(Module& m, const FunctionDef& def, const char* qualname, Borrowed closure,
                  vectorcallfunc raw) {
  auto* type = reinterpret_cast<PyTypeObject*>(m.core().function_type);
  // need turns the null of a failed construction into a thrown PyErrSet, as exec expects.
  return Ref::steal(need(
      new_function(type, m.obj, m.core().module_name, def, qualname, closure, raw, &m).release()));
}

Ref make_function_at_call(NativeFunction* sibling, const FunctionDef& def, const char* qualname,
                          Borrowed closure, vectorcallfunc raw) {
  // The sibling supplies the type, owner and module name; failures return an empty Ref with the
  // error set, since a running body is not inside exec.
  auto* core = static_cast<CoreState*>(sibling->state);
  return new_function(Py_TYPE(sibling), sibling->owner, core->module_name, def, qualname, closure, raw,
                      nullptr);
}

}  // namespace tavrin
