/*
 * Native versions of the statement machinery declared alongside. lookup_special resolves a name on
 * the type, never the instance, and binds it through its descriptor; with_enter uses it for
 * __enter__ and __exit__. A WithBlock filled by with_enter is closed by with_leave or
 * with_leave_raising, and each of those moves exit out and drops value, leaving the block empty.
 */
#include "statements.hpp"

#include <utility>

namespace tavrin {

Ref lookup_special(Borrowed obj, Borrowed name) {
  PyTypeObject* type = Py_TYPE(obj.get());
  // New reference found through the type's MRO; null with no error set when the name is absent.
  Ref found = Ref::steal(_PyType_LookupRef(type, name.get()));
  if (!found) return {};
  descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
  if (get == nullptr) return found;
  return Ref::steal(get(found.get(), obj.get(), reinterpret_cast<PyObject*>(type)));
}

bool end_finally(Ref failure, bool cleaned) {
  if (!cleaned) {
    if (failure) {
      Ref later = Ref::steal(PyErr_GetRaisedException());
      // SetContext steals its argument, so failure is released, not copied.
      PyException_SetContext(later.get(), failure.release());
      PyErr_SetRaisedException(later.release());
    }
    return false;
  }
  if (failure) {
    PyErr_SetRaisedException(failure.release());
    return false;
  }
  return true;
}

int with_enter(const CoreState& core, Borrowed manager, WithBlock& block) {
  const char* type_name = Py_TYPE(manager.get())->tp_name;
  Ref enter = lookup_special(manager, Borrowed(core.dunder_enter));
  if (!enter) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                   type_name);
    return -1;
  }
  // __exit__ is resolved before __enter__ runs, so a manager lacking it fails before __enter__ has
  // any effect.
  block.exit = lookup_special(manager, Borrowed(core.dunder_exit));
  if (!block.exit) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_TypeError,
                   "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                   type_name);
    return -1;
  }
  block.value = call0(enter);
  return block.value ? 0 : -1;
}

int with_leave(WithBlock& block) {
  Ref exit = std::move(block.exit);
  block.value.reset();
  Ref done = call(exit, {Borrowed(Py_None), Borrowed(Py_None), Borrowed(Py_None)});
  return done ? 0 : -1;
}

int with_leave_raising(WithBlock& block) {
  Ref exit = std::move(block.exit);
  block.value.reset();
  Ref err = Ref::steal(PyErr_GetRaisedException());
  int swallowed;
  {
    // If __exit__ raises, its error gets err as __context__.
    HandlingScope handling(err);
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(err.get())));
    Ref traceback = Ref::steal(PyException_GetTraceback(err.get()));
    Ref answer = call(exit, {type, err, traceback ? Borrowed(traceback) : Borrowed(Py_None)});
    // Leaving here still restores the previous handled exception, and the error __exit__ raised
    // stays set.
    if (!answer) return -1;
    swallowed = truth(answer);
    if (swallowed < 0) return -1;
  }
  if (swallowed) return 1;
  PyErr_SetRaisedException(err.release());
  return -1;
}

}  // namespace tavrin
