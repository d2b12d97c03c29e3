// Ownership of Python references, and the two error conventions of the library.
//
// Ref owns one strong reference (or none); Borrowed owns nothing.  Every C API
// call that returns a new reference goes straight into Ref::steal, so no path
// can leak it or release it twice.  This is the only file that calls
// Py_DECREF (through Ref's destructor and Ref::reset).
//
// Errors travel in two ways:
//   * Method bodies and everything on a call path return an empty Ref (or -1)
//     with the Python error set, exactly like the C API.  Failing calls are a
//     hot path here: the guard turns them into fallback values, and a C++
//     throw costs about a microsecond, more than the Python error itself.
//   * Module initialisation (imports, class building) is cold and long; there
//     a failed call throws PyErrSet through need(), and the module frame is the
//     one place that catches it.
#pragma once

#include <Python.h>

#include <cassert>
#include <initializer_list>
#include <utility>

namespace tavrin {

// Thrown by need() when a C API call failed; the error itself is in the
// thread state.
struct PyErrSet {};

inline PyObject* need(PyObject* p) {
  if (p == nullptr) {
    assert(PyErr_Occurred());
    throw PyErrSet{};
  }
  return p;
}

inline int need(int rc) {
  if (rc < 0) {
    assert(PyErr_Occurred());
    throw PyErrSet{};
  }
  return rc;
}

class Borrowed;

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null: an empty Ref means "error set").
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of its own.
  static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

  Ref(Ref&& o) noexcept : p_(o.release()) {}
  Ref& operator=(Ref&& o) noexcept {
    // The old value dies last, after the new one is stored: its destructor
    // may run Python code that looks at us.
    Ref old(std::exchange(p_, o.release()));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  Ref dup() const noexcept { return borrow(p_); }
  void reset() noexcept { Ref old(std::exchange(p_, nullptr)); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// A pointer that owns nothing: for parameters and argument arrays.  It never
// survives anything that can run Python code unless something named keeps the
// object alive (the caller's argument array, a Ref held alongside).
class Borrowed {
 public:
  Borrowed() = default;
  explicit Borrowed(PyObject* p) noexcept : p_(p) {}
  Borrowed(const Ref& r) noexcept : p_(r.get()) {}  // NOLINT: implicit by design
  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  Ref ref() const noexcept { return Ref::borrow(p_); }

 private:
  PyObject* p_ = nullptr;
};

// ---- small call helpers (return an empty Ref on error) -------------------

inline Ref call0(Borrowed f) { return Ref::steal(PyObject_CallNoArgs(f.get())); }

inline Ref call(Borrowed f, std::initializer_list<Borrowed> args, Borrowed kwnames = Borrowed{}) {
  // One spare slot in front lets the callee prepend a bound self for free.
  PyObject* stack[1 + 12];
  size_t n = 0;
  assert(args.size() <= 12);
  for (Borrowed a : args) stack[1 + n++] = a.get();
  size_t npos = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get())) : 0);
  return Ref::steal(PyObject_Vectorcall(f.get(), stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        kwnames.get()));
}

// obj.name(args...) without building a bound method where the type allows.
inline Ref call_method(Borrowed obj, Borrowed name, std::initializer_list<Borrowed> args = {},
                       Borrowed kwnames = Borrowed{}) {
  PyObject* stack[1 + 12];
  size_t n = 0;
  assert(args.size() <= 11);
  stack[0] = obj.get();
  for (Borrowed a : args) stack[1 + n++] = a.get();
  size_t npos = 1 + n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.get())) : 0);
  return Ref::steal(PyObject_VectorcallMethod(name.get(), stack, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              kwnames.get()));
}

inline Ref getattr(Borrowed obj, Borrowed name) {
  return Ref::steal(PyObject_GetAttr(obj.get(), name.get()));
}

inline Ref str_of(Borrowed obj) { return Ref::steal(PyObject_Str(obj.get())); }

// -1 on error, else 0/1.
inline int truth(Borrowed obj) { return PyObject_IsTrue(obj.get()); }
inline int equals(Borrowed a, Borrowed b) { return PyObject_RichCompareBool(a.get(), b.get(), Py_EQ); }

// isinstance(obj, cls), answered without the `__class__` lookup when that
// lookup cannot change the answer: cls's metaclass is exactly `type` (so no
// custom __instancecheck__) and obj is of an exact built-in type whose
// __class__ is its type.  Otherwise PyObject_IsInstance.  -1 on error.
inline int is_instance(Borrowed obj, Borrowed cls) {
  PyTypeObject* t = Py_TYPE(obj.get());
  const bool plain = t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
                     t == &PyBool_Type || t == &PyBytes_Type || t == &PyList_Type ||
                     t == &PyTuple_Type || t == &PyDict_Type || obj.get() == Py_None;
  if (plain && Py_IS_TYPE(cls.get(), &PyType_Type))
    return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls.get()));
  return PyObject_IsInstance(obj.get(), cls.get());
}

// Drops an owned slot of a C struct (module state, object fields).
inline void clear_slot(PyObject*& slot) noexcept { Py_CLEAR(slot); }

// The collector's slots for a heap type whose instances T own the references
// `Fields` (each may be null), and nothing else that needs cleaning:
//
//     using Held = HeldRefs<Memo, &Memo::entries>;
//     {Py_tp_dealloc, ...(Held::dealloc)}, {Py_tp_traverse, ...(Held::traverse)}, ...
template <class T, PyObject* T::*... Fields>
struct HeldRefs {
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    T* o = reinterpret_cast<T*>(self);
    for (PyObject* held : {static_cast<PyObject*>(o->*Fields)...}) Py_VISIT(held);
    return 0;
  }
  static int clear(PyObject* self) {
    T* o = reinterpret_cast<T*>(self);
    (clear_slot(o->*Fields), ...);
    return 0;
  }
  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    // instances of a heap type own a reference to it
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }
};

inline Ref new_bool(bool v) { return Ref::steal(PyBool_FromLong(v)); }
inline Ref none() { return Ref::steal(Py_NewRef(Py_None)); }

}  // namespace tavrin
