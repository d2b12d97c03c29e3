#include "module_frame.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "native_function.hpp"

namespace tavrin {

namespace {

// The id of the interpreter that first loaded this shared object, or -1.
// This cannot live in module state: the question is asked in create, before
// any module object of the asking interpreter exists, and its answer is about
// the whole process.  The core is linked statically into each extension with
// hidden symbols, so every module keeps its own copy.
std::atomic<std::int64_t> g_loading_interpreter{-1};

constexpr const char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";

int warn_on_version_mismatch(const char* name) {
  const int ct_major = PY_MAJOR_VERSION, ct_minor = PY_MINOR_VERSION;
  const int rt_major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int rt_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (ct_major == rt_major && ct_minor == rt_minor) return 0;
  std::string message = version_mismatch_message(ct_major, ct_minor, name, rt_major, rt_minor);
  return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1);
}

// What classmethod objects hold; read only after exec has checked that a
// classmethod made there keeps its callable in this very place.
struct ClassmethodLayout {
  PyObject_HEAD
  PyObject* callable;
};

int classmethod_layout_matches() {
  Ref probe_callable = Ref::steal(PyLong_FromLong(12345));
  if (!probe_callable) return -1;
  Ref probe = Ref::steal(PyClassMethod_New(probe_callable.get()));
  if (!probe) return -1;
  return reinterpret_cast<ClassmethodLayout*>(probe.get())->callable == probe_callable.get();
}

}  // namespace

std::string version_mismatch_message(int ct_major, int ct_minor, const char* module, int rt_major,
                                     int rt_minor) {
  char message[200];
  std::snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                ct_major, ct_minor, module, "does not match", rt_major, rt_minor);
  return message;
}

PyObject* frame::create(PyObject* spec, PyModuleDef*) noexcept {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return nullptr;
  std::int64_t first = -1;
  if (!g_loading_interpreter.compare_exchange_strong(first, current) && first != current) {
    PyErr_SetString(PyExc_ImportError, kInterpreterChange);
    return nullptr;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  return PyModule_NewObject(name.get());
}

int frame::exec(PyObject* module, const char* name, std::size_t, void (*intern)(void*),
                void (*body)(Module&)) noexcept {
  if (warn_on_version_mismatch(name) < 0) return -1;
  void* state = PyModule_GetState(module);
  if (state == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no state");
    return -1;
  }
  auto& core = *static_cast<CoreState*>(state);
  // A module object is executed once; a second exec of the same object would
  // overwrite the state its classes and functions are using.
  if (core.module_name != nullptr) {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.", name);
    return -1;
  }
  try {
    core.module_name = need(PyUnicode_InternFromString(name));
    core.classmethod_readable = need(classmethod_layout_matches());
    core.dunder_enter = need(PyUnicode_InternFromString("__enter__"));
    core.dunder_exit = need(PyUnicode_InternFromString("__exit__"));
    core.function_type = reinterpret_cast<PyObject*>(need(reinterpret_cast<PyObject*>(
        create_function_type(module))));
    intern(state);
    Module m{module, PyModule_GetDict(module), state, name};
    body(m);
    core.initialised = 1;
    return 0;
  } catch (const PyErrSet&) {
    return -1;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "C++ exception escaped a module initialisation");
    return -1;
  }
}

void run_in_child_after_fork(Module& m, const FunctionDef& def) {
  Ref handler = make_function(m, def);
  Ref os = Ref::steal(need(PyImport_ImportModule("os")));
  Ref register_at_fork = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
  if (!register_at_fork) {
    // A platform without fork has nothing to register.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
    PyErr_Clear();
    return;
  }
  Ref keyword = Ref::steal(need(Py_BuildValue("(s)", "after_in_child")));
  need(call(register_at_fork, {handler}, keyword).release());
}

Ref interned_tuple(std::initializer_list<const char*> names) {
  Ref tuple = Ref::steal(need(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(tuple.get(), i++, need(PyUnicode_InternFromString(n)));
  return tuple;
}

Ref lookup_global(PyObject* module, Borrowed name) {
  PyObject* found = nullptr;
  int rc = PyDict_GetItemRef(PyModule_GetDict(module), name.get(), &found);
  if (rc != 0) return Ref::steal(found);  // found, or an error (found is null then)
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed; the interpreter keeps it
  if (builtins != nullptr) {
    rc = PyDict_GetItemRef(builtins, name.get(), &found);
    if (rc != 0) return Ref::steal(found);
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
  return {};
}

Ref Call::global(Borrowed name) const { return lookup_global(module, name); }

Ref Call::sibling(Borrowed cls, Borrowed name, std::initializer_list<Borrowed> args) const {
  // For a class whose metaclass is exactly `type`, `cls.name` finds nothing
  // on the metaclass (type has no such attribute and cannot be given one),
  // so it is the classmethod found in cls's MRO bound to cls: calling its
  // callable with cls in front is the same call.
  if (Py_IS_TYPE(cls.get(), &PyType_Type) && static_cast<CoreState*>(state)->classmethod_readable) {
    Ref found = Ref::steal(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls.get()), name.get()));
    if (found && Py_IS_TYPE(found.get(), &PyClassMethod_Type)) {
      Ref callable = Ref::borrow(reinterpret_cast<ClassmethodLayout*>(found.get())->callable);
      if (callable) {
        PyObject* stack[2 + 12];
        assert(args.size() <= 12);
        std::size_t n = 0;
        stack[1 + n++] = cls.get();
        for (Borrowed a : args) stack[1 + n++] = a.get();
        return Ref::steal(
            PyObject_Vectorcall(callable.get(), stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
      }
    }
  }
  return call_method(cls, name, args);
}

Ref Module::get(const char* global) const {
  Ref key = Ref::steal(need(PyUnicode_InternFromString(global)));
  return Ref::steal(need(lookup_global(obj, key).release()));
}

void Module::set(const char* global, Ref value) const {
  need(PyDict_SetItemString(dict, global, need(value.get())));
}

void Module::import(const char* dotted) const {
  Ref top = Ref::steal(need(PyImport_ImportModuleLevel(dotted, dict, nullptr, nullptr, 0)));
  std::string bound(dotted);
  bound = bound.substr(0, bound.find('.'));
  set(bound.c_str(), std::move(top));
}

void Module::import_from(const char* module, std::initializer_list<const char*> names, int level) const {
  Ref fromlist = Ref::steal(need(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, need(PyUnicode_FromString(n)));
  Ref source = Ref::steal(need(PyImport_ImportModuleLevel(module, dict, nullptr, fromlist.get(), level)));
  for (const char* n : names) {
    Ref value = Ref::steal(PyObject_GetAttrString(source.get(), n));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
      PyErr_Clear();
      Ref source_name = Ref::steal(PyObject_GetAttrString(source.get(), "__name__"));
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%S' (unknown location)", n,
                   source_name ? source_name.get() : Py_None);
      throw PyErrSet{};
    }
    set(n, std::move(value));
  }
}

}  // namespace tavrin
