// What two of the interpreter's statements do, for bodies written natively:
// `except ... as err:` (the exception being handled) and `with`.
#pragma once

#include "module_frame.hpp"
#include "ref.hpp"

namespace tavrin {

// Makes `err` the exception being handled while the scope lives, so that an
// error raised meanwhile gets it as __context__, exactly as inside an
// `except ... as err:` block; the previous one is restored at the end.
class HandlingScope {
 public:
  explicit HandlingScope(Borrowed err) : saved_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(err.get());
  }
  ~HandlingScope() { PyErr_SetHandledException(saved_.get()); }
  HandlingScope(const HandlingScope&) = delete;
  HandlingScope& operator=(const HandlingScope&) = delete;

 private:
  Ref saved_;
};

// type(obj).<name> bound to obj: the lookup special methods get.  An empty
// Ref with no error set when the type has no such attribute.
Ref lookup_special(Borrowed obj, Borrowed name);

// The end of `try: ... finally: cleanup()` once both have run: `failure` is
// the error the try block raised (taken out of the thread state; empty when
// it succeeded) and `cleaned` whether the cleanup succeeded.  A cleanup
// error goes on with `failure` as its __context__, as an error raised in a
// finally block does; otherwise `failure` is raised again.  True when no
// error is set.
bool end_finally(Ref failure, bool cleaned);

// `with manager as value:`, in three steps that may lie in different calls
// (a generator keeps the block open between items).
struct WithBlock {
  Ref value;  // what __enter__ returned
  Ref exit;   // the bound __exit__, looked up before __enter__ was called
};

// Looks __enter__ and __exit__ up (the interpreter's TypeError when either
// is missing) and calls __enter__.  0, or -1 with an error set.
int with_enter(const CoreState& core, Borrowed manager, WithBlock& block);
// Leaves the block normally: __exit__(None, None, None).  0, or -1 with the
// error __exit__ raised.
int with_leave(WithBlock& block);
// Leaves the block with the error that is set: __exit__(type, value, tb)
// while that error is being handled.  1 when __exit__ swallowed it, -1 with
// the original error (or the one __exit__ raised) set.
int with_leave_raising(WithBlock& block);

}  // namespace tavrin
