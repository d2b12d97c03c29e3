// filvane: PathBase, path tests, delete/copy/move, reading and writing files,
// and directory listings.
//
// Every body reaches the standard library through the module globals `os`,
// `shutil` and `deque`, read at each call, so a caller who replaces one of
// them sees the replacement used.  The built-in `open` is the one found when
// the module was imported.
//
// The two listings walk natively while the globals (and the functions of
// them the walk would reach) are still the objects imported here and the
// path is an exact str: the same system calls on the same paths as the
// standard library makes, in the same order, with no Python object per entry
// beyond the results.  Anything else takes the generic path, which does what
// the Python code would do, through the globals.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"
#include "../core/statements.hpp"

namespace {

using namespace tavrin;

#define FIL_STRINGS(X)                          \
  X(os, "os")                                   \
  X(shutil, "shutil")                           \
  X(deque, "deque")                             \
  X(path, "path")                               \
  X(normpath, "normpath")                       \
  X(exists, "exists")                           \
  X(isfile, "isfile")                           \
  X(isdir, "isdir")                             \
  X(islink, "islink")                           \
  X(remove, "remove")                           \
  X(rmtree, "rmtree")                           \
  X(copy, "copy")                               \
  X(copytree, "copytree")                       \
  X(move, "move")                               \
  X(path_exists, "_path_exists")                \
  X(path_file, "_path_file")                    \
  X(path_dir, "_path_dir")                      \
  X(exists_head, "目标路径 ")                   \
  X(exists_tail, " 已存在")                     \
  X(empty, "")                                  \
  X(sep, "/")                                   \
  X(read, "read")                               \
  X(readline, "readline")                       \
  X(readlines, "readlines")                     \
  X(write, "write")                             \
  X(writelines, "writelines")                   \
  X(rstrip, "rstrip")                           \
  X(encoding, "encoding")                       \
  X(topdown, "topdown")                         \
  X(walk, "walk")                               \
  X(scandir, "scandir")                         \
  X(fspath, "fspath")                           \
  X(join, "join")                               \
  X(abspath, "abspath")                         \
  X(basename, "basename")                       \
  X(listdir, "listdir")                         \
  X(stat, "stat")                               \
  X(st_dev, "st_dev")                           \
  X(st_ino, "st_ino")                           \
  X(pop, "pop")                                 \
  X(append, "append")                           \
  X(readline_name, "_path_readline")            \
  X(readline_qualname, "PathBase._path_readline")

#define FIL_OBJECTS(X)                                                              \
  X(open_fn)            /* builtins.open as found at import */                       \
  X(line_generator)     /* the heap type of _path_readline's generators */           \
  X(encoding_kwnames)   /* ("encoding",) */                                          \
  X(topdown_kwnames)    /* ("topdown",) */                                           \
  /* What exec imported; the native walks run only while these are in place. */    \
  X(os_module)                                                                       \
  X(os_path_module)                                                                  \
  X(deque_type)                                                                      \
  X(os_walk)                                                                         \
  X(os_scandir)                                                                      \
  X(os_listdir)                                                                      \
  X(os_stat)                                                                         \
  X(os_fspath)                                                                       \
  X(path_join)                                                                       \
  X(path_isfile)                                                                     \
  X(path_isdir)                                                                      \
  X(shutil_copytree)    /* the functions whose walks the refusals below foresee */ \
  X(shutil_move)

TAVRIN_MODULE_STATE(FilState, FIL_STRINGS, FIL_OBJECTS);

// ---- small helpers ---------------------------------------------------------------

// os.path.<name> through the global `os`, as `os.path.name` reads in a body.
Ref os_path_attr(Call& c, PyObject* name) {
  FilState& st = c.st<FilState>();
  Ref os = c.global(Borrowed(st.str.os));
  if (!os) return {};
  Ref path = getattr(os, Borrowed(st.str.path));
  if (!path) return {};
  return getattr(path, Borrowed(name));
}

Ref global_attr(Call& c, PyObject* global, PyObject* name) {
  Ref module = c.global(Borrowed(global));
  if (!module) return {};
  return getattr(module, Borrowed(name));
}

// `a, b, ... = value` with the interpreter's own messages.
[[gnu::cold]] int unpack_iterable(Borrowed value, Py_ssize_t n, Ref* out) {
  Ref it = Ref::steal(PyObject_GetIter(value.get()));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.get())->tp_iter == nullptr &&
        !PySequence_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.get())->tp_name);
    }
    return -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref::steal(PyIter_Next(it.get()));
    if (!out[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

int unpack(Borrowed value, Py_ssize_t n, Ref* out) {
  if (PyTuple_CheckExact(value.get()) && PyTuple_GET_SIZE(value.get()) == n) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value.get(), i));
    return 0;
  }
  return unpack_iterable(value, n, out);
}



// ---- `with open(obj, mode, encoding=encoding) as file:` ------------------------------

int enter_open(FilState& st, Borrowed obj, Borrowed mode, Borrowed encoding, WithBlock& block) {
  Ref manager = call(Borrowed(st.open_fn), {obj, mode, encoding}, Borrowed(st.encoding_kwnames));
  if (!manager) return -1;
  return with_enter(st.core, manager, block);
}

// For the readers: `return data` after a block whose __exit__ swallowed the
// error that kept `data` from being bound.
[[gnu::cold]] Ref unbound_data() {
  PyErr_SetString(PyExc_UnboundLocalError,
                  "cannot access local variable 'data' where it is not associated with a value");
  return {};
}

// ---- path tests and changes ------------------------------------------------------------

Ref path_query(Call& c, PyObject* function) {
  Ref fn = os_path_attr(c, function);
  if (!fn) return {};
  return call(fn, {c[1]});
}

Ref path_normal_body(Call& c) { return path_query(c, c.st<FilState>().str.normpath); }
Ref path_exists_body(Call& c) { return path_query(c, c.st<FilState>().str.exists); }
Ref path_file_body(Call& c) { return path_query(c, c.st<FilState>().str.isfile); }
Ref path_dir_body(Call& c) { return path_query(c, c.st<FilState>().str.isdir); }

// truth(cls.<test>(obj)); -1 on error.
int sibling_test(Call& c, PyObject* test, Borrowed obj) {
  Ref answer = c.sibling(c[0], Borrowed(test), {obj});
  if (!answer) return -1;
  return truth(answer);
}

Ref path_delete_body(Call& c) {
  FilState& st = c.st<FilState>();
  Borrowed obj = c[1];
  int flag = sibling_test(c, st.str.path_file, obj);
  if (flag < 0) return {};
  if (flag) {
    Ref remove = global_attr(c, st.str.os, st.str.remove);
    if (!remove || !call(remove, {obj})) return {};
  } else {
    if ((flag = sibling_test(c, st.str.path_dir, obj)) < 0) return {};
    if (flag) {
      Ref rmtree = global_attr(c, st.str.shutil, st.str.rmtree);
      if (!rmtree || !call(rmtree, {obj})) return {};
    }
  }
  Ref still = c.sibling(c[0], Borrowed(st.str.path_exists), {obj});
  if (!still) return {};
  const int gone = PyObject_Not(still.get());
  return gone < 0 ? Ref{} : new_bool(gone);
}

// os.path.islink(target) for a target the existence test did not see: a
// symbolic link that leads nowhere (or into a loop).  It is an entry of its
// directory all the same: copying onto it would write wherever it points,
// moving onto it would replace the link.  A target islink() cannot take
// (a wrong type) was already judged by the existence test: 0, no error.
int dangling_link(Call& c, Borrowed target) {
  Ref islink = os_path_attr(c, c.st<FilState>().str.islink);
  if (!islink) return -1;
  Ref answer = call(islink, {target});
  if (!answer) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  return truth(answer);
}

// FileExistsError("目标路径 " + format(tar_obj, '') + " 已存在") when cls
// says the target exists, or it is a link that leads nowhere; 0 when it is
// free, -1 with the error set.
int refuse_existing_target(Call& c, Borrowed target) {
  FilState& st = c.st<FilState>();
  int exists = sibling_test(c, st.str.path_exists, target);
  if (exists == 0) exists = dangling_link(c, target);
  if (exists <= 0) return exists;
  Ref text = Ref::steal(PyObject_Format(target.get(), st.str.empty));
  if (!text) return -1;
  Ref parts = Ref::steal(PyTuple_Pack(3, st.str.exists_head, text.get(), st.str.exists_tail));
  if (!parts) return -1;
  Ref message = Ref::steal(PyUnicode_Join(st.str.empty, parts.get()));
  if (!message) return -1;
  Ref error = call(Borrowed(PyExc_FileExistsError), {message});
  if (!error) return -1;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  return -1;
}

Ref target_exists(Call& c, Borrowed target) {
  const int exists = sibling_test(c, c.st<FilState>().str.path_exists, target);
  return exists < 0 ? Ref{} : new_bool(exists);
}

// Defined with the directory walks below: -1 with OSError set when the
// genuine copytree / move of src to tar would never end, else 0.
int refuse_endless_copy(Borrowed src, Borrowed tar);
int refuse_move_into_itself(Borrowed src, Borrowed tar);

Ref path_copy_body(Call& c) {
  FilState& st = c.st<FilState>();
  Borrowed src = c[1], tar = c[2];
  if (refuse_existing_target(c, tar) < 0) return {};
  int flag = sibling_test(c, st.str.path_file, src);
  if (flag < 0) return {};
  PyObject* function = nullptr;
  if (flag) {
    function = st.str.copy;
  } else {
    if ((flag = sibling_test(c, st.str.path_dir, src)) < 0) return {};
    if (flag) function = st.str.copytree;
  }
  if (function != nullptr) {
    Ref fn = global_attr(c, st.str.shutil, function);
    if (!fn) return {};
    if (fn.get() == st.shutil_copytree && refuse_endless_copy(src, tar) < 0) return {};
    if (!call(fn, {src, tar})) return {};
  }
  return target_exists(c, tar);
}

Ref path_move_body(Call& c) {
  FilState& st = c.st<FilState>();
  Borrowed src = c[1], tar = c[2];
  if (refuse_existing_target(c, tar) < 0) return {};
  // `if cls._path_file(src) or cls._path_dir(src):` tests the truth of the
  // value the `or` gives, again.
  Ref either = c.sibling(c[0], Borrowed(st.str.path_file), {src});
  if (!either) return {};
  int flag = truth(either);
  if (flag < 0) return {};
  if (!flag) {
    either = c.sibling(c[0], Borrowed(st.str.path_dir), {src});
    if (!either) return {};
  }
  if ((flag = truth(either)) < 0) return {};
  if (flag) {
    Ref move = global_attr(c, st.str.shutil, st.str.move);
    if (!move) return {};
    if (move.get() == st.shutil_move && refuse_move_into_itself(src, tar) < 0) return {};
    if (!call(move, {src, tar})) return {};
  }
  return target_exists(c, tar);
}

// ---- reading and writing -------------------------------------------------------------------

// with open(obj, mode, encoding=encoding) as file: data = file.<method>(*args)
// and, for the readers, return data.
Ref with_file(Call& c, Borrowed mode, Borrowed encoding, PyObject* method, std::initializer_list<Borrowed> args,
              bool returns_data) {
  FilState& st = c.st<FilState>();
  WithBlock block;
  if (enter_open(st, c[1], mode, encoding, block) < 0) return {};
  Ref data = call_method(block.value, Borrowed(method), args);
  if (!data) {
    const int suppressed = with_leave_raising(block);
    if (suppressed < 0) return {};
    return returns_data ? unbound_data() : none();
  }
  if (with_leave(block) < 0) return {};
  return returns_data ? std::move(data) : none();
}

Ref path_read_body(Call& c) { return with_file(c, c[2], c[3], c.st<FilState>().str.read, {}, true); }
Ref path_readlines_body(Call& c) { return with_file(c, c[2], c[3], c.st<FilState>().str.readlines, {}, true); }
Ref path_write_body(Call& c) { return with_file(c, c[3], c[4], c.st<FilState>().str.write, {c[2]}, false); }
Ref path_writelines_body(Call& c) {
  return with_file(c, c[3], c[4], c.st<FilState>().str.writelines, {c[2]}, false);
}

// ---- _path_readline's generator ---------------------------------------------------------------
//
// The generator function
//
//     with open(obj, mode, encoding=encoding) as file:
//         while True:
//             data = file.readline()
//             if not data:
//                 break
//             yield data.rstrip()
//
// as a native object.  It has three states: created (nothing open),
// suspended at the yield (the file open) and finished (the file closed, or
// never opened).  Whatever ends the block, the end of the file, an error, a
// thrown exception, close() or the collector, goes through __exit__ with the
// exception that ended it, as the `with` statement does.

struct LineGenerator {
  PyObject_HEAD
  PyObject* weakreflist;
  PyObject* name;
  PyObject* qualname;
  // The arguments of the call, captured when the generator was made.
  PyObject* cls;
  PyObject* obj;
  PyObject* mode;
  PyObject* encoding;
  PyObject* except_result;
  PyObject* open_fn;
  // While suspended: the file and its bound __exit__.
  PyObject* file;
  PyObject* exit;
  enum : std::uint8_t { Created, Suspended, Finished } phase;
  bool running;
};

template <class F>
void each_field(LineGenerator* g, F&& f) {
  f(g->name);
  f(g->qualname);
  f(g->cls);
  f(g->obj);
  f(g->mode);
  f(g->encoding);
  f(g->except_result);
  f(g->open_fn);
  f(g->file);
  f(g->exit);
}

LineGenerator* as_generator(PyObject* o) { return reinterpret_cast<LineGenerator*>(o); }

FilState* generator_state(PyObject* self) {
  auto* st = static_cast<FilState*>(PyType_GetModuleState(Py_TYPE(self)));
  if (st == nullptr) return nullptr;
  if (!st->core.initialised) {
    PyErr_SetString(PyExc_RuntimeError, "_path_readline() resumed after its module was torn down");
    return nullptr;
  }
  return st;
}

// Hands the open block over from the generator (which keeps it between items).
WithBlock take_block(LineGenerator* g) {
  WithBlock block;
  block.value = Ref::steal(std::exchange(g->file, nullptr));
  block.exit = Ref::steal(std::exchange(g->exit, nullptr));
  return block;
}

// An error leaves the body: the generator is finished, and a StopIteration
// becomes RuntimeError, as for every generator.
Ref body_raised(LineGenerator* g) {
  g->phase = LineGenerator::Finished;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(error.get(), cause.dup().release());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
  }
  return {};
}

// The body ran to its end: finished, nothing yielded, no error set.
Ref body_returned(LineGenerator* g) {
  g->phase = LineGenerator::Finished;
  return {};
}

// An error raised at the yield (thrown in, or the one a step hit): through
// __exit__, then out of the body unless __exit__ swallowed it.
Ref fail_in_block(LineGenerator* g, WithBlock& block) {
  const int suppressed = with_leave_raising(block);
  if (suppressed < 0) return body_raised(g);
  return body_returned(g);
}

// One step of the loop with the file open: the next stripped line, or an
// empty Ref (finished; an error set or not).
Ref next_line(LineGenerator* g, FilState& st, WithBlock& block) {
  Ref data = call_method(block.value, Borrowed(st.str.readline));
  if (!data) return fail_in_block(g, block);
  const int more = truth(data);
  if (more < 0) return fail_in_block(g, block);
  if (!more) {
    if (with_leave(block) < 0) return body_raised(g);
    return body_returned(g);
  }
  Ref line = call_method(data, Borrowed(st.str.rstrip));
  if (!line) return fail_in_block(g, block);
  g->file = block.value.release();
  g->exit = block.exit.release();
  g->phase = LineGenerator::Suspended;
  return line;
}

// Resumes the body, with `thrown` raised at the point it stopped when given.
// Returns the yielded line, or an empty Ref: finished, with or without an
// error set.
Ref generator_resume(LineGenerator* g, Borrowed thrown) {
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return {};
  }
  if (g->phase == LineGenerator::Finished) {
    if (thrown) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown.get())), thrown.get());
    return {};
  }
  FilState* st = nullptr;
  if (!thrown && (st = generator_state(reinterpret_cast<PyObject*>(g))) == nullptr) return {};
  g->running = true;
  Ref result;
  if (g->phase == LineGenerator::Created) {
    if (thrown) {
      // Raised before the body starts, so outside the part where a
      // StopIteration would become RuntimeError: it leaves as it is.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown.get())), thrown.get());
      result = body_returned(g);
    } else {
      WithBlock block;
      if (enter_open(*st, Borrowed(g->obj), Borrowed(g->mode), Borrowed(g->encoding), block) < 0) {
        // The file never opened: nothing to leave.
        g->running = false;
        return body_raised(g);
      }
      g->phase = LineGenerator::Suspended;
      result = next_line(g, *st, block);
    }
  } else {
    WithBlock block = take_block(g);
    if (thrown) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(thrown.get())), thrown.get());
      result = fail_in_block(g, block);
    } else {
      result = next_line(g, *st, block);
    }
  }
  g->running = false;
  return result;
}

PyObject* generator_iternext(PyObject* self) noexcept { return generator_resume(as_generator(self), {}).release(); }

PyObject* generator_iter(PyObject* self) noexcept { return Py_NewRef(self); }

PyObject* generator_send(PyObject* self, PyObject* value) noexcept {
  LineGenerator* g = as_generator(self);
  if (g->phase == LineGenerator::Created && value != Py_None && !g->running) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  Ref line = generator_resume(g, {});
  if (!line && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return line.release();
}

// throw(value) or the deprecated throw(type[, value[, traceback]]).
PyObject* generator_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected %s %zd argument%s, got %zd", nargs < 1 ? "at least" : "at most",
                 nargs < 1 ? Py_ssize_t{1} : Py_ssize_t{3}, nargs < 1 ? "" : "s", nargs);
    return nullptr;
  }
  if (nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                   1) < 0)
    return nullptr;
  PyObject* type = args[0];
  PyObject* value = nargs > 1 ? args[1] : nullptr;
  PyObject* tb = nargs > 2 ? args[2] : nullptr;
  if (tb == Py_None) tb = nullptr;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Ref error;
  if (PyExceptionClass_Check(type)) {
    // Normalised as `raise type(value)` would: an instance of type passes.
    if (value != nullptr && value != Py_None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
      error = Ref::borrow(value);
    } else if (value == nullptr || value == Py_None) {
      error = call0(Borrowed(type));
    } else if (PyTuple_Check(value)) {
      error = Ref::steal(PyObject_Call(type, value, nullptr));
    } else {
      error = call(Borrowed(type), {Borrowed(value)});
    }
    if (!error) return nullptr;
    if (!PyExceptionInstance_Check(error.get())) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s", type,
                   Py_TYPE(error.get())->tp_name);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    error = Ref::borrow(type);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    return nullptr;
  }
  if (tb != nullptr && PyException_SetTraceback(error.get(), tb) < 0) return nullptr;
  Ref line = generator_resume(as_generator(self), error);
  if (!line && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
  return line.release();
}

// close(): GeneratorExit at the yield when suspended; nothing otherwise.
int generator_close_impl(LineGenerator* g) {
  if (g->running) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return -1;
  }
  if (g->phase != LineGenerator::Suspended) {
    g->phase = LineGenerator::Finished;
    return 0;
  }
  Ref exit_error = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
  if (!exit_error) return -1;
  Ref line = generator_resume(g, exit_error);
  if (line) {
    // Unreachable for this body (it cannot yield after the block), kept for
    // the protocol's sake.
    PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
    return -1;
  }
  if (!PyErr_Occurred()) return 0;
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

PyObject* generator_close(PyObject* self, PyObject*) noexcept {
  if (generator_close_impl(as_generator(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// A suspended generator that is dropped is closed, as the interpreter closes
// its own generators; an error there is reported as unraisable.
void generator_finalize(PyObject* self) noexcept {
  LineGenerator* g = as_generator(self);
  if (g->phase != LineGenerator::Suspended) return;
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  if (generator_close_impl(g) < 0) PyErr_WriteUnraisable(self);
  PyErr_SetRaisedException(pending.release());
}

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  int rc = 0;
  each_field(as_generator(self), [&](PyObject* o) {
    if (rc == 0 && o != nullptr) rc = visit(o, arg);
  });
  return rc;
}

int generator_clear(PyObject* self) {
  each_field(as_generator(self), [](PyObject*& o) { clear_slot(o); });
  return 0;
}

void generator_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_generator(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  // As the interpreter's own generators do: tracked while the finalizer
  // runs, so that an object it resurrects is still seen by the collector.
  PyObject_GC_Track(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  generator_clear(self);
  type->tp_free(self);
  Ref owned_type = Ref::steal(reinterpret_cast<PyObject*>(type));
}

PyObject* generator_repr(PyObject* self) {
  return PyUnicode_FromFormat("<generator object %U at %p>", as_generator(self)->qualname, self);
}

PyObject* generator_get_name(PyObject* self, void*) { return Py_NewRef(as_generator(self)->name); }
PyObject* generator_get_qualname(PyObject* self, void*) { return Py_NewRef(as_generator(self)->qualname); }

int set_text(PyObject*& slot, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Ref old = Ref::steal(std::exchange(slot, Py_NewRef(value)));
  return 0;
}
int generator_set_name(PyObject* self, PyObject* value, void*) {
  return set_text(as_generator(self)->name, value, "__name__ must be set to a string object");
}
int generator_set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(as_generator(self)->qualname, value, "__qualname__ must be set to a string object");
}
PyObject* generator_get_running(PyObject* self, void*) { return PyBool_FromLong(as_generator(self)->running); }
PyObject* generator_get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_generator(self)->phase == LineGenerator::Suspended && !as_generator(self)->running);
}

PyGetSetDef generator_getset[] = {
    {"__name__", generator_get_name, generator_set_name, nullptr, nullptr},
    {"__qualname__", generator_get_qualname, generator_set_qualname, nullptr, nullptr},
    {"gi_running", generator_get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", generator_get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef generator_methods[] = {
    {"send", generator_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generator_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\n"
     "StopIteration."},
    {"close", generator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef generator_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(LineGenerator, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot generator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(generator_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(generator_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(generator_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(generator_iternext)},
    {Py_tp_methods, generator_methods},
    {Py_tp_getset, generator_getset},
    {Py_tp_members, generator_members},
    {0, nullptr},
};

PyType_Spec generator_spec = {
    "filvane.generator",
    sizeof(LineGenerator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    generator_slots,
};

Ref path_readline_body(Call& c) {
  FilState& st = c.st<FilState>();
  auto* type = reinterpret_cast<PyTypeObject*>(st.line_generator);
  LineGenerator* g = PyObject_GC_New(LineGenerator, type);
  if (g == nullptr) return {};
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(g));
  g->weakreflist = nullptr;
  g->name = Py_NewRef(st.str.readline_name);
  g->qualname = Py_NewRef(st.str.readline_qualname);
  g->cls = Py_NewRef(c[0].get());
  g->obj = Py_NewRef(c[1].get());
  g->mode = Py_NewRef(c[2].get());
  g->encoding = Py_NewRef(c[3].get());
  g->except_result = Py_NewRef(c[4].get());
  g->open_fn = Py_NewRef(st.open_fn);
  g->file = nullptr;
  g->exit = nullptr;
  g->phase = LineGenerator::Created;
  g->running = false;
  PyObject_GC_Track(g);
  return result;
}

// ---- directory listings: the native walks -------------------------------------------------------

// True while module.<name> is still `expected`.  Looking an attribute up on
// these plain modules runs no Python code.
bool attribute_is(Borrowed module, PyObject* name, PyObject* expected) {
  PyObject* found = nullptr;
  const int rc = PyObject_GetOptionalAttr(module.get(), name, &found);
  Ref owned = Ref::steal(found);
  if (rc < 0) PyErr_Clear();  // the generic path will meet the same error
  return rc > 0 && found == expected;
}

// The genuine os module and os.path with the functions a walk reaches, as
// they were at import.  os.walk reads scandir and fspath from os at each
// call and isfile/isdir call os.stat, so a replacement of any of these must
// be seen, which only the generic path does.
bool os_is_genuine(FilState& st, Borrowed os, std::initializer_list<std::pair<PyObject*, PyObject*>> os_names,
                   std::initializer_list<std::pair<PyObject*, PyObject*>> path_names) {
  if (os.get() != st.os_module) return false;
  if (!attribute_is(os, st.str.path, st.os_path_module)) return false;
  if (!attribute_is(os, st.str.fspath, st.os_fspath)) return false;
  for (auto [name, expected] : os_names)
    if (!attribute_is(os, name, expected)) return false;
  for (auto [name, expected] : path_names)
    if (!attribute_is(Borrowed(st.os_path_module), name, expected)) return false;
  return true;
}

// posixpath.join of two parts where the second is a bare name.
void join_bytes(std::string& out, const std::string& dir, const char* name, std::size_t len) {
  out.assign(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name, len);
}

Ref decode(const std::string& bytes) {
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}
Ref decode(const char* data, std::size_t len) {
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(data, static_cast<Py_ssize_t>(len)));
}

// The file-system form of an exact str, as the os functions convert it; false
// (no error set) when they would refuse it, so the generic path raises their
// own error.
bool encode_path(Borrowed text, std::string& out) {
  Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  const char* data = PyBytes_AS_STRING(bytes.get());
  const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()));
  if (std::char_traits<char>::length(data) != len) return false;  // embedded NUL
  out.assign(data, len);
  return true;
}

// An audit event whose one argument, a path as str, is only made when a
// hook is installed: Py_BuildValue calls the converter only then.
template <class MakePath>
int audit_path(const char* event, MakePath& make) {
  return PySys_Audit(event, "O&", +[](void* p) -> PyObject* { return (*static_cast<MakePath*>(p))().release(); },
                     &make);
}

// One directory, read with the thread state released.
struct Listing {
  enum Kind : std::uint8_t { Other, File, Dir, DirLink };
  struct Entry {
    std::uint32_t name_at;
    std::uint32_t name_len;
    Kind kind;
    unsigned char type;  // d_type
    dev_t dev;
    ino_t ino;
  };
  std::string names;  // the entries' names, back to back
  std::vector<Entry> entries;
  int error = 0;      // errno of opendir/readdir, 0 when the listing is complete
  struct stat self{};  // the directory itself (when asked for)
  int self_error = 0;

  const char* name(const Entry& e) const { return names.data() + e.name_at; }
};

// Reads the entries of `path` into `out` in the order readdir gives them,
// "." and ".." left out; kind_of(entry, name, length) says each one's kind.
// A failure to open or to read sets out.error (the entries read before it
// stay).
template <class KindOf>
void read_entries(const std::string& path, Listing& out, KindOf kind_of) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    out.error = errno;
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (e == nullptr) {
      out.error = errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const std::size_t len = std::char_traits<char>::length(name);
    const Listing::Kind kind = kind_of(e, name, len);
    out.entries.push_back(
        {static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(len), kind, e->d_type, 0, 0});
    out.names.append(name, len);
  }
  closedir(dir);
}

// Reads `path` as os.scandir does and sorts its entries the way os.walk does
// bottom-up: DirEntry.is_dir() follows links (a failed stat means "not a
// directory"), and a directory that DirEntry.is_symlink() calls a link is
// not walked into.  d_type answers where it can, so a plain file or
// directory costs no stat, as with scandir.
void read_for_walk(const std::string& path, Listing& out) {
  std::string child;
  read_entries(path, out, [&](const dirent* e, const char* name, std::size_t len) {
    Listing::Kind kind = Listing::Other;
    if (e->d_type == DT_DIR) {
      kind = Listing::Dir;
    } else if (e->d_type == DT_LNK) {
      join_bytes(child, path, name, len);
      struct stat st;
      if (stat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) kind = Listing::DirLink;
    } else if (e->d_type == DT_UNKNOWN) {
      join_bytes(child, path, name, len);
      struct stat st;
      if (lstat(child.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          if (S_ISDIR(st.st_mode)) kind = Listing::Dir;
        } else {
          struct stat target;
          if (stat(child.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) kind = Listing::DirLink;
        }
      }
    }
    return kind;
  });
}

// Reads `path` as os.listdir does, then answers for every entry what
// os.path.isfile and os.path.isdir say: stat() of the joined path, following
// links, any failure meaning "neither".  Only the listing's own failure is an
// error.
//
// A stat costs over a microsecond, more than the whole rest of an entry, so
// the entry's d_type answers where stat() could not say otherwise (os.walk
// trusts it the same way):
//   * a regular file or a directory that is not a link resolves to itself;
//     stat() of it succeeds when the lookup of its directory does (checked
//     once per directory with "<path>/.", which needs the same components,
//     the same links followed and search permission on the directory) and
//     the joined path fits in PATH_MAX.  Directories are still stat'ed, for
//     the device and inode the loop test needs.
//   * a fifo, socket or device node is neither, whatever stat() says.
//   * a link, or an entry of unknown type, gets the stat() the test makes.
void read_for_dict(const std::string& path, Listing& out, bool stat_self) {
  bool has_regular = false;
  read_entries(path, out, [&](const dirent* e, const char*, std::size_t) {
    has_regular = has_regular || e->d_type == DT_REG;
    return Listing::Other;
  });
  if (out.error != 0) return;
  std::string child;
  bool lookups_work = false;
  if (has_regular) {
    join_bytes(child, path, ".", 1);
    struct stat st;
    lookups_work = child.size() < PATH_MAX && stat(child.c_str(), &st) == 0;
  }
  for (Listing::Entry& e : out.entries) {
    join_bytes(child, path, out.name(e), e.name_len);
    if (e.type == DT_REG) {
      if (lookups_work && child.size() < PATH_MAX) e.kind = Listing::File;
      continue;
    }
    if (e.type != DT_DIR && e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
    struct stat st;
    if (stat(child.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      e.kind = Listing::File;
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = Listing::Dir;
      e.dev = st.st_dev;
      e.ino = st.st_ino;
    }
  }
  if (stat_self && stat(path.c_str(), &out.self) != 0) out.self_error = errno;
}

// posixpath.join(dir, name) for a bare name, on str.
Ref join_text(FilState& st, Borrowed dir, Borrowed name) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(dir.get());
  if (n == 0 || PyUnicode_READ_CHAR(dir.get(), n - 1) == '/')
    return Ref::steal(PyUnicode_Concat(dir.get(), name.get()));
  Ref head = Ref::steal(PyUnicode_Concat(dir.get(), st.str.sep));
  if (!head) return {};
  return Ref::steal(PyUnicode_Concat(head.get(), name.get()));
}

// _path_file_list's `os.walk(top, topdown=False)` loop, natively.  The order
// is os.walk's: a directory's files come after those of every directory below
// it, its subdirectories in listing order; a directory that cannot be listed
// (or whose listing fails part-way) gives nothing and is not descended into.
Ref walk_file_list(FilState& st, Borrowed top, const std::string& top_bytes) {
  // Below the top, os.walk's roots are the decoded DirEntry.path values, and
  // decoding distributes over the "/" that joins a name.  The top's own files
  // are joined to the caller's text, which may not survive the trip to bytes
  // and back (escaped bytes that form a valid sequence together).
  Ref roundtrip = decode(top_bytes);
  if (!roundtrip) return {};
  const int compared = PyUnicode_Compare(roundtrip.get(), top.get());
  if (compared == -1 && PyErr_Occurred()) return {};
  const bool top_differs = compared != 0;

  struct Item {
    std::string path;
    bool is_top;
    bool emit;  // the directory's files, pushed below its subdirectories
    std::vector<Ref> files;
  };
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return {};
  std::vector<Item> stack;
  stack.push_back({top_bytes, true, false, {}});
  Listing listing;
  std::string child;
  std::vector<std::string> subdirs;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.emit) {
      for (const Ref& file : item.files)
        if (PyList_Append(result.get(), file.get()) < 0) return {};
      continue;
    }
    if (PyErr_CheckSignals() < 0) return {};
    auto scandir_argument = [&]() -> Ref { return item.is_top ? top.ref() : decode(item.path); };
    if (audit_path("os.scandir", scandir_argument) < 0) {
      // os.walk takes any OSError of scandir() for "cannot be listed".
      if (!PyErr_ExceptionMatches(PyExc_OSError)) return {};
      PyErr_Clear();
      continue;
    }
    listing.names.clear();
    listing.entries.clear();
    listing.error = 0;
    Py_BEGIN_ALLOW_THREADS
    read_for_walk(item.path, listing);
    Py_END_ALLOW_THREADS
    if (listing.error != 0) continue;

    Item files{{}, item.is_top, true, {}};
    files.files.reserve(listing.entries.size());
    subdirs.clear();
    for (const Listing::Entry& e : listing.entries) {
      if (e.kind == Listing::DirLink) continue;  // a directory, but not walked into
      join_bytes(child, item.path, listing.name(e), e.name_len);
      if (e.kind == Listing::Dir) {
        subdirs.push_back(child);
        continue;
      }
      Ref path;
      if (item.is_top && top_differs) {
        Ref name = decode(listing.name(e), e.name_len);
        if (!name) return {};
        path = join_text(st, top, name);
      } else {
        path = decode(child);
      }
      if (!path) return {};
      files.files.push_back(std::move(path));
    }
    stack.push_back(std::move(files));
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back({std::move(*it), false, false, {}});
  }
  return result;
}

// The text of the directory `key` names, as the generic path has it: the
// root's path joined with the part of the key below the root's own name.
Ref directory_text(FilState& st, Borrowed root_text, Borrowed root_key, Borrowed key, bool is_root) {
  if (is_root) return root_text.ref();
  Py_ssize_t below = PyUnicode_GET_LENGTH(root_key.get());
  if (below > 0) ++below;  // the separator after the root's name
  Ref rest = Ref::steal(PyUnicode_Substring(key.get(), below, PY_SSIZE_T_MAX));
  if (!rest) return {};
  return join_text(st, root_text, rest);
}

// -1 error, 0 keep, 1 skip: `name in skip` for a set of exact str (no Python code runs).
int in_skip_set(PyObject* skip, Borrowed name) {
  if (skip == nullptr) return 0;
  return PySet_Contains(skip, name.get());
}

// _path_file_dict's loop, natively: the same listings, tests, skips, keys and
// order as the generic path.  skip_dir and skip_file are null when empty.
Ref walk_file_dict(FilState& st, Borrowed root_text, const std::string& root_bytes, Borrowed root_key,
                   PyObject* skip_dir, PyObject* skip_file) {
  constexpr std::size_t kNoParent = SIZE_MAX;
  // The directories on the way down, for the loop test: each visited or
  // pending directory has a record whose parents lead to the root.
  struct Record {
    dev_t dev;
    ino_t ino;
    std::size_t parent;
  };
  struct Pending {
    std::string path;
    Ref key;
    std::size_t record;
    bool is_root;
  };
  std::vector<Record> records;
  std::vector<Pending> stack;
  stack.push_back({root_bytes, root_key.ref(), kNoParent, true});
  Ref result = Ref::steal(PyDict_New());
  if (!result) return {};
  Listing listing;
  std::string child;
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (PyErr_CheckSignals() < 0) return {};
    auto text = [&]() -> Ref { return directory_text(st, root_text, root_key, item.key, item.is_root); };
    if (audit_path("os.listdir", text) < 0) return {};
    listing.names.clear();
    listing.entries.clear();
    listing.error = listing.self_error = 0;
    Py_BEGIN_ALLOW_THREADS
    read_for_dict(item.path, listing, item.is_root);
    Py_END_ALLOW_THREADS
    if (listing.error != 0 || listing.self_error != 0) {
      // os.listdir's error (or os.stat's, for the root): the errno and the
      // path as text.
      Ref filename = text();
      if (!filename) return {};
      errno = listing.error != 0 ? listing.error : listing.self_error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
      return {};
    }
    std::size_t current = item.record;
    if (item.is_root) {
      records.push_back({listing.self.st_dev, listing.self.st_ino, kNoParent});
      current = records.size() - 1;
    }
    Ref files = Ref::steal(PyList_New(0));
    if (!files) return {};
    for (const Listing::Entry& e : listing.entries) {
      if (e.kind == Listing::Other) continue;
      Ref name = decode(listing.name(e), e.name_len);
      if (!name) return {};
      const int skipped = in_skip_set(e.kind == Listing::File ? skip_file : skip_dir, name);
      if (skipped < 0) return {};
      if (skipped) continue;
      if (e.kind == Listing::File) {
        if (PyList_Append(files.get(), name.get()) < 0) return {};
        continue;
      }
      bool loops = false;
      for (std::size_t r = current; r != kNoParent && !loops; r = records[r].parent)
        loops = records[r].dev == e.dev && records[r].ino == e.ino;
      if (loops) continue;
      Ref key = join_text(st, item.key, name);
      if (!key) return {};
      join_bytes(child, item.path, listing.name(e), e.name_len);
      records.push_back({e.dev, e.ino, current});
      stack.push_back({child, std::move(key), records.size() - 1, false});
    }
    if (PyDict_SetItem(result.get(), item.key.get(), files.get()) < 0) return {};
  }
  return result;
}

// ---- copies that would never end ------------------------------------------------------------------
//
// shutil.copytree follows links to directories, and lists each directory
// before it copies it.  A link back to a directory already on the way down
// makes it copy that directory into itself again and again (two such links
// double every level) until a path grows too long or the recursion limit is
// reached, leaving what it wrote behind; a target inside the tree makes it
// copy its own copy the same way.  So before the genuine copytree runs, the
// tree is walked as copytree would walk it, by device and inode and without
// writing anything, and such a copy is refused.  A directory reached a second
// time by another way (a link to a sibling) is copied again by copytree, as
// always, but walked here once.  shutil.move renames, or copies links as
// links: only a target inside the source can make it copy its own copy.

struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};

struct DirKeyHash {
  std::size_t operator()(const DirKey& k) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(k.dev));
  }
};

// stat() of path, following links: its key when it is a directory.
std::optional<DirKey> directory_key(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirKey{st.st_dev, st.st_ino};
}

// The file-system form of a path argument as the os functions take it
// (os.fspath, then str encoded as os.fsencode does): 1 done, 0 when it has
// none (an Exception was cleared, or it holds a NUL), -1 on an error that is
// no Exception.  copytree and move then meet the trouble themselves.
int path_bytes(Borrowed obj, std::string& out) {
  Ref path = Ref::steal(PyOS_FSPath(obj.get()));
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (PyUnicode_Check(path.get())) return encode_path(path, out) ? 1 : 0;
  const char* data = PyBytes_AS_STRING(path.get());
  const auto len = static_cast<std::size_t>(PyBytes_GET_SIZE(path.get()));
  if (std::char_traits<char>::length(data) != len) return 0;
  out.assign(data, len);
  return 1;
}

// posixpath.dirname, on bytes.
std::string dirname_of(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  std::string head = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (head.back() == '/') head.pop_back();
  return head;
}

// The directory a new path would be made in: its nearest ancestor that
// exists (links followed), with its path, when that is a directory.
std::optional<std::pair<std::string, DirKey>> existing_ancestor(std::string path) {
  for (;;) {
    std::string parent = dirname_of(path);
    if (parent.empty()) parent.push_back('.');
    struct stat st;
    if (stat(parent.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      return std::pair{std::move(parent), DirKey{st.st_dev, st.st_ino}};
    }
    if ((errno != ENOENT && errno != ENOTDIR) || parent == path) return std::nullopt;
    path = std::move(parent);
  }
}

// What copytree sees in one directory: the entries DirEntry.is_dir() calls
// directories (d_type where it says so, stat() of links and unknowns), with
// their keys, in listing order.  What cannot be listed or stat'ed is left
// out: copytree fails there on its own.
struct Subdirs {
  std::vector<std::pair<std::string, DirKey>> dirs;
  std::size_t next = 0;
};

void read_subdirs(const std::string& path, Subdirs& out) {
  Listing listing;
  read_entries(path, listing, [](const dirent*, const char*, std::size_t) { return Listing::Other; });
  std::string child;
  for (const Listing::Entry& e : listing.entries) {
    if (e.type != DT_DIR && e.type != DT_LNK && e.type != DT_UNKNOWN) continue;
    join_bytes(child, path, listing.name(e), e.name_len);
    if (std::optional<DirKey> key = directory_key(child)) out.dirs.emplace_back(child, *key);
  }
}

// PyUnicode_FromFormat(format, the decoded paths...) raised as OSError(text).
template <class... Paths>
[[gnu::cold]] int raise_refusal(const char* format, const Paths&... paths) {
  Ref texts[] = {decode(paths)...};
  for (const Ref& t : texts)
    if (!t) return -1;
  Ref message;
  if constexpr (sizeof...(Paths) == 2)
    message = Ref::steal(PyUnicode_FromFormat(format, texts[0].get(), texts[1].get()));
  else
    message = Ref::steal(PyUnicode_FromFormat(format, texts[0].get(), texts[1].get(), texts[2].get()));
  if (!message) return -1;
  PyErr_SetObject(PyExc_OSError, message.get());
  return -1;
}

int refuse_endless_copy(Borrowed src, Borrowed tar) {
  std::string top, target;
  int rc = path_bytes(src, top);
  if (rc <= 0) return rc;
  std::optional<DirKey> root = directory_key(top);
  if (!root) return 0;

  // Depth first, in copytree's order.  `on_way` holds the directories from
  // the top down to the one being read, with the path that reached each;
  // `walked` those whose whole subtree was walked.  A link to a directory on
  // the way is a loop; one to a walked directory adds nothing new to see.
  struct Frame {
    std::string path;
    DirKey key;
    Subdirs below;
  };
  std::unordered_map<DirKey, std::string, DirKeyHash> on_way;
  std::unordered_set<DirKey, DirKeyHash> walked;
  std::vector<Frame> stack;
  auto enter = [&](std::string path, DirKey key) -> int {
    if (PyErr_CheckSignals() < 0) return -1;
    // os.scandir(path), as a walk in Python makes it.
    auto argument = [&]() -> Ref {
      return Ref::steal(PyBytes_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    };
    if (audit_path("os.scandir", argument) < 0) return -1;
    Subdirs below;
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      read_subdirs(path, below);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
      PyErr_NoMemory();
      return -1;
    }
    on_way.emplace(key, path);
    stack.push_back({std::move(path), key, std::move(below)});
    return 0;
  };
  if (enter(top, *root) < 0) return -1;
  while (!stack.empty()) {
    Subdirs& below = stack.back().below;
    if (below.next == below.dirs.size()) {
      on_way.erase(stack.back().key);
      walked.insert(stack.back().key);
      stack.pop_back();
      continue;
    }
    auto [child, key] = std::move(below.dirs[below.next++]);
    if (auto back = on_way.find(key); back != on_way.end())
      return raise_refusal("cannot copy %R: the link %R leads back to %R, which the copy is already in, "
                           "so it would never end",
                           top, child, back->second);
    if (walked.count(key) == 0 && enter(std::move(child), key) < 0) return -1;
  }

  if ((rc = path_bytes(tar, target)) <= 0) return rc;
  const auto made_in = existing_ancestor(target);
  if (made_in && walked.count(made_in->second) != 0)
    return raise_refusal("cannot copy %R into itself: the target %R lies inside the tree it copies", top, target);
  return 0;
}

// Whether `path` (with key `key`) is the directory `dir` or lies below it,
// going up by ".." as the kernel resolves it.
bool lies_within(std::string path, DirKey key, DirKey dir) {
  for (int level = 0; level < 4096; ++level) {
    if (key == dir) return true;
    path += "/..";
    std::optional<DirKey> up = directory_key(path);
    if (!up || *up == key) return false;  // unreadable, or the root
    key = *up;
  }
  return false;
}

int refuse_move_into_itself(Borrowed src, Borrowed tar) {
  std::string source, target;
  int rc = path_bytes(src, source);
  if (rc <= 0) return rc;
  struct stat st;
  if (lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;  // a file, or a link moved as a link
  if ((rc = path_bytes(tar, target)) <= 0) return rc;
  const auto made_in = existing_ancestor(target);
  if (made_in && lies_within(made_in->first, made_in->second, DirKey{st.st_dev, st.st_ino}))
    return raise_refusal("cannot move %R into itself: the target %R lies inside it", source, target);
  return 0;
}

// ---- directory listings: the bodies --------------------------------------------------------------

Ref generic_file_list(Call& c, Ref result) {
  FilState& st = c.st<FilState>();
  Ref walk = global_attr(c, st.str.os, st.str.walk);
  if (!walk) return {};
  Ref walker = call(walk, {c[1], Borrowed(Py_False)}, Borrowed(st.topdown_kwnames));
  if (!walker) return {};
  Ref it = Ref::steal(PyObject_GetIter(walker.get()));
  if (!it) return {};
  while (Ref triple = Ref::steal(PyIter_Next(it.get()))) {
    Ref parts[3];  // root, dirs, files
    if (unpack(triple, 3, parts) < 0) return {};
    Ref files = Ref::steal(PyObject_GetIter(parts[2].get()));
    if (!files) return {};
    while (Ref file = Ref::steal(PyIter_Next(files.get()))) {
      Ref join = os_path_attr(c, st.str.join);
      if (!join) return {};
      Ref path = call(join, {parts[0], file});
      if (!path || PyList_Append(result.get(), path.get()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
  }
  if (PyErr_Occurred()) return {};
  return result;
}

Ref path_file_list_body(Call& c) {
  FilState& st = c.st<FilState>();
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return {};
  const int is_dir = sibling_test(c, st.str.path_dir, c[1]);
  if (is_dir <= 0) return is_dir < 0 ? Ref{} : std::move(result);
  Ref os = c.global(Borrowed(st.str.os));
  if (!os) return {};
  std::string top;
  if (PyUnicode_CheckExact(c[1].get()) &&
      os_is_genuine(st, os, {{st.str.walk, st.os_walk}, {st.str.scandir, st.os_scandir}},
                    {{st.str.join, st.path_join}}) &&
      encode_path(c[1], top)) {
    if (PySys_Audit("os.walk", "OOOO", c[1].get(), Py_False, Py_None, Py_False) < 0) return {};
    return walk_file_list(st, c[1], top);
  }
  return generic_file_list(c, std::move(result));
}

// `set(arg) if arg else set([])`
Ref skip_set(Borrowed arg) {
  const int given = truth(arg);
  if (given < 0) return {};
  return Ref::steal(PySet_New(given ? arg.get() : nullptr));
}

// 1 when every element is an exact str (membership then runs no Python code).
int holds_only_text(Borrowed set) {
  Ref it = Ref::steal(PyObject_GetIter(set.get()));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get())))
    if (!PyUnicode_CheckExact(item.get())) return 0;
  return PyErr_Occurred() ? -1 : 1;
}

// (st.st_dev, st.st_ino) of os.stat(path); empty Ref with the error set.
Ref identity_of(Call& c, Borrowed path) {
  FilState& st = c.st<FilState>();
  Ref stat = global_attr(c, st.str.os, st.str.stat);
  if (!stat) return {};
  Ref info = call(stat, {path});
  if (!info) return {};
  Ref dev = getattr(info, Borrowed(st.str.st_dev));
  if (!dev) return {};
  Ref ino = getattr(info, Borrowed(st.str.st_ino));
  if (!ino) return {};
  return Ref::steal(PyTuple_Pack(2, dev.get(), ino.get()));
}

// The loop of _path_file_dict as the Python code runs it, through the
// globals: `stack` is what `deque([(obj, key)])` gave.
Ref generic_file_dict(Call& c, Borrowed stack, Borrowed skip_dir, Borrowed skip_file) {
  FilState& st = c.st<FilState>();
  Ref result = Ref::steal(PyDict_New());
  Ref lineage_of = Ref::steal(PyDict_New());
  if (!result || !lineage_of) return {};
  for (;;) {
    const int more = truth(stack);
    if (more < 0) return {};
    if (!more) break;
    Ref pair = call_method(stack, Borrowed(st.str.pop));
    if (!pair) return {};
    Ref parts[2];  // current_path, relative_prefix
    if (unpack(pair, 2, parts) < 0) return {};
    Borrowed current(parts[0]), prefix(parts[1]);
    Ref files = Ref::steal(PyList_New(0));
    if (!files) return {};
    Ref listdir = global_attr(c, st.str.os, st.str.listdir);
    if (!listdir) return {};
    Ref names = call(listdir, {current});
    if (!names) return {};
    PyObject* found = nullptr;
    if (PyDict_Pop(lineage_of.get(), prefix.get(), &found) < 0) return {};
    Ref lineage = Ref::steal(found);
    if (!lineage) {
      Ref identity = identity_of(c, current);
      if (!identity) return {};
      lineage = Ref::steal(PyTuple_Pack(1, identity.get()));
      if (!lineage) return {};
    }
    Ref it = Ref::steal(PyObject_GetIter(names.get()));
    if (!it) return {};
    while (Ref name = Ref::steal(PyIter_Next(it.get()))) {
      Ref join = os_path_attr(c, st.str.join);
      if (!join) return {};
      Ref full_path = call(join, {current, name});
      if (!full_path) return {};
      Ref isfile = os_path_attr(c, st.str.isfile);
      if (!isfile) return {};
      Ref is_file = call(isfile, {full_path});
      if (!is_file) return {};
      int flag = truth(is_file);
      if (flag < 0) return {};
      Ref is_dir;
      if (flag) {
        is_dir = new_bool(false);
      } else {
        Ref isdir = os_path_attr(c, st.str.isdir);
        if (!isdir) return {};
        is_dir = call(isdir, {full_path});
        if (!is_dir) return {};
      }
      if ((flag = PySequence_Contains(skip_file.get(), name.get())) < 0) return {};
      if (flag && (flag = truth(is_file)) != 0) {
        if (flag < 0) return {};
        continue;
      }
      if ((flag = PySequence_Contains(skip_dir.get(), name.get())) < 0) return {};
      if (flag && (flag = truth(is_dir)) != 0) {
        if (flag < 0) return {};
        continue;
      }
      if ((flag = truth(is_file)) < 0) return {};
      if (flag) {
        if (PyList_Append(files.get(), name.get()) < 0) return {};
        continue;
      }
      if ((flag = truth(is_dir)) < 0) return {};
      if (!flag) continue;
      Ref identity = identity_of(c, full_path);
      if (!identity) {
        // Gone since isdir() saw it: neither a file nor a directory now.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return {};
        PyErr_Clear();
        continue;
      }
      if ((flag = PySequence_Contains(lineage.get(), identity.get())) < 0) return {};
      if (flag) continue;
      Ref join_again = os_path_attr(c, st.str.join);
      if (!join_again) return {};
      Ref child_prefix = call(join_again, {prefix, name});
      if (!child_prefix) return {};
      Ref one = Ref::steal(PyTuple_Pack(1, identity.get()));
      if (!one) return {};
      Ref child_lineage = Ref::steal(PySequence_Concat(lineage.get(), one.get()));
      if (!child_lineage || PyObject_SetItem(lineage_of.get(), child_prefix.get(), child_lineage.get()) < 0)
        return {};
      Ref child = Ref::steal(PyTuple_Pack(2, full_path.get(), child_prefix.get()));
      if (!child || !call_method(stack, Borrowed(st.str.append), {child})) return {};
    }
    if (PyErr_Occurred()) return {};
    if (PyObject_SetItem(result.get(), prefix.get(), files.get()) < 0) return {};
  }
  return result;
}

Ref path_file_dict_body(Call& c) {
  FilState& st = c.st<FilState>();
  // obj = os.path.abspath(obj)
  Ref abspath = os_path_attr(c, st.str.abspath);
  if (!abspath) return {};
  Ref root = call(abspath, {c[1]});
  if (!root) return {};
  // stack = deque([(obj, os.path.basename(obj))]); the genuine deque is only
  // made when the generic path needs it, since nobody can tell.
  Ref deque = c.global(Borrowed(st.str.deque));
  if (!deque) return {};
  Ref basename = os_path_attr(c, st.str.basename);
  if (!basename) return {};
  Ref root_key = call(basename, {root});
  if (!root_key) return {};
  const bool genuine_deque = deque.get() == st.deque_type;
  Ref stack;
  auto make_stack = [&]() -> bool {
    Ref pair = Ref::steal(PyTuple_Pack(2, root.get(), root_key.get()));
    if (!pair) return false;
    Ref initial = Ref::steal(PyList_New(1));
    if (!initial) return false;
    PyList_SET_ITEM(initial.get(), 0, pair.release());
    stack = call(deque, {initial});
    return static_cast<bool>(stack);
  };
  if (!genuine_deque && !make_stack()) return {};
  Ref skip_dir = skip_set(c[2]);
  if (!skip_dir) return {};
  Ref skip_file = skip_set(c[3]);
  if (!skip_file) return {};

  Ref os = c.global(Borrowed(st.str.os));
  if (!os) return {};
  std::string root_bytes;
  if (genuine_deque && PyUnicode_CheckExact(root.get()) && PyUnicode_CheckExact(root_key.get()) &&
      os_is_genuine(st, os, {{st.str.listdir, st.os_listdir}, {st.str.stat, st.os_stat}},
                    {{st.str.join, st.path_join}, {st.str.isfile, st.path_isfile}, {st.str.isdir, st.path_isdir}}) &&
      encode_path(root, root_bytes)) {
    int plain = holds_only_text(skip_dir);
    if (plain > 0) plain = holds_only_text(skip_file);
    if (plain < 0) return {};
    if (plain) {
      PyObject* dirs = PySet_GET_SIZE(skip_dir.get()) > 0 ? skip_dir.get() : nullptr;
      PyObject* names = PySet_GET_SIZE(skip_file.get()) > 0 ? skip_file.get() : nullptr;
      return walk_file_dict(st, root, root_bytes, root_key, dirs, names);
    }
  }
  if (genuine_deque && !make_stack()) return {};
  return generic_file_dict(c, stack, skip_dir, skip_file);
}

// ---- the class ---------------------------------------------------------------------------------

constexpr Param kObjParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kTestParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "except_result", .dflt = dflt::false_},
};

constexpr Param kTwoPathParams[] = {
    {.name = "cls"},
    {.name = "src_obj"},
    {.name = "tar_obj"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kReadParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "mode", .dflt = dflt::str("r")},
    {.name = "encoding", .dflt = dflt::none},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kWriteParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "content"},
    {.name = "mode", .dflt = dflt::str("w")},
    {.name = "encoding", .dflt = dflt::none},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kDictParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "skip_dir", .dflt = dflt::none},
    {.name = "skip_file", .dflt = dflt::none},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr MethodRow kPathBaseMethods[] = {
    {.fn = {.name = "_path_normal",
            .doc = "PathBase._path_normal(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "规范化 obj 路径：合并多余的分隔符与 . 和 .. 部分（os.path.normpath）。\n"
                   "\n"
                   ":param obj: 路径（str、bytes 或类路径对象）\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 规范化后的路径",
            .params = kObjParams,
            .body = path_normal_body},
     .expectation = "期望规范化 obj 路径"},
    {.fn = {.name = "_path_exists",
            .doc = "PathBase._path_exists(cls, obj, except_result=False)\n"
                   "\n"
                   "判断 obj 路径是否存在（os.path.exists，跟随符号链接）。\n"
                   "\n"
                   ":param obj: 路径\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: bool",
            .params = kTestParams,
            .body = path_exists_body},
     .expectation = "期望获取 obj 路径是否存在"},
    {.fn = {.name = "_path_file",
            .doc = "PathBase._path_file(cls, obj, except_result=False)\n"
                   "\n"
                   "判断 obj 路径是否为普通文件（os.path.isfile，跟随符号链接）。\n"
                   "\n"
                   ":param obj: 路径\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: bool",
            .params = kTestParams,
            .body = path_file_body},
     .expectation = "期望获取 obj 路径是否为文件"},
    {.fn = {.name = "_path_dir",
            .doc = "PathBase._path_dir(cls, obj, except_result=False)\n"
                   "\n"
                   "判断 obj 路径是否为目录（os.path.isdir，跟随符号链接）。\n"
                   "\n"
                   ":param obj: 路径\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: bool",
            .params = kTestParams,
            .body = path_dir_body},
     .expectation = "期望获取 obj 路径是否为目录"},
    {.fn = {.name = "_path_delete",
            .doc = "PathBase._path_delete(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "删除 obj 路径：文件用 os.remove 删除，目录用 shutil.rmtree 删除整棵目录树，"
                   "其他路径不做处理。\n"
                   "\n"
                   ":param obj: 文件或目录路径\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 删除后路径不再存在时为 True，否则为 False",
            .params = kObjParams,
            .body = path_delete_body},
     .expectation = "期望删除 obj 路径的文件或目录"},
    {.fn = {.name = "_path_copy",
            .doc = "PathBase._path_copy(cls, src_obj, tar_obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "复制 src_obj 文件（shutil.copy）或目录（shutil.copytree）到 tar_obj；"
                   "目标路径已存在时抛出 FileExistsError，不做任何复制。\n"
                   "\n"
                   ":param src_obj: 源文件或目录路径\n"
                   ":param tar_obj: 目标路径（必须不存在）\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 复制后目标路径存在时为 True，否则为 False",
            .params = kTwoPathParams,
            .body = path_copy_body},
     .expectation = "期望复制 src_obj 文件或目录到 tar_obj 目标路径"},
    {.fn = {.name = "_path_move",
            .doc = "PathBase._path_move(cls, src_obj, tar_obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "移动 src_obj 文件或目录到 tar_obj（shutil.move）；"
                   "目标路径已存在时抛出 FileExistsError，不做任何移动。\n"
                   "\n"
                   ":param src_obj: 源文件或目录路径\n"
                   ":param tar_obj: 目标路径（必须不存在）\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 移动后目标路径存在时为 True，否则为 False",
            .params = kTwoPathParams,
            .body = path_move_body},
     .expectation = "期望移动 src_obj 文件或目录到 tar_obj 目标路径"},
    {.fn = {.name = "_path_read",
            .doc = "PathBase._path_read(cls, obj, mode=u'r', encoding=None, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "以 mode 与 encoding 打开 obj 文件并读取全部内容。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param mode: 打开模式，二进制模式下返回 bytes\n"
                   ":param encoding: 文本编码，None 为平台默认编码\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 文件内容（str 或 bytes）",
            .params = kReadParams,
            .body = path_read_body},
     .expectation = "期望获取 obj 文件内容"},
    {.fn = {.name = "_path_readline",
            .doc = "PathBase._path_readline(cls, obj, mode=u'r', encoding=None, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "逐行读取 obj 文件的生成器：第一次取值时才打开文件，每次产出一行并去除行尾空白，"
                   "读到文件末尾、出错或生成器被关闭时关闭文件。运行中的错误原样抛给调用方。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param mode: 打开模式，二进制模式下产出 bytes\n"
                   ":param encoding: 文本编码，None 为平台默认编码\n"
                   ":param except_result: 仅在创建生成器失败时返回的值\n"
                   ":return: 生成器",
            .params = kReadParams,
            .body = path_readline_body},
     .expectation = "期望逐行读取 obj 文件内容"},
    {.fn = {.name = "_path_readlines",
            .doc = "PathBase._path_readlines(cls, obj, mode=u'r', encoding=None, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "读取 obj 文件的所有行，保留行尾换行符。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param mode: 打开模式，二进制模式下各行为 bytes\n"
                   ":param encoding: 文本编码，None 为平台默认编码\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 行列表",
            .params = kReadParams,
            .body = path_readlines_body},
     .expectation = "期望读取 obj 文件所有行"},
    {.fn = {.name = "_path_write",
            .doc = "PathBase._path_write(cls, obj, content, mode=u'w', encoding=None, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "以 mode 与 encoding 打开 obj 文件，写入 content（一次 write 调用）。"
                   "默认模式 'w' 覆盖原内容，'a' 追加。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param content: 要写入的内容，二进制模式下为 bytes\n"
                   ":param mode: 打开模式\n"
                   ":param encoding: 文本编码，None 为平台默认编码\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: None",
            .params = kWriteParams,
            .body = path_write_body},
     .expectation = "期望写入内容到 obj 文件"},
    {.fn = {.name = "_path_writelines",
            .doc = "PathBase._path_writelines(cls, obj, content, mode=u'w', encoding=None, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "以 mode 与 encoding 打开 obj 文件，依次写入 content 中的各项（一次 writelines 调用，"
                   "不添加换行符）。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param content: 字符串（或 bytes）的可迭代对象\n"
                   ":param mode: 打开模式\n"
                   ":param encoding: 文本编码，None 为平台默认编码\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: None",
            .params = kWriteParams,
            .body = path_writelines_body},
     .expectation = "期望写入多行内容到 obj 文件"},
    {.fn = {.name = "_path_file_list",
            .doc = "PathBase._path_file_list(cls, obj, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "自底向上遍历 obj 目录树（os.walk(obj, topdown=False)），返回所有文件的路径列表；"
                   "子目录的文件在上级目录的文件之前，不进入指向目录的符号链接，无法读取的目录被跳过。"
                   "obj 不是目录时返回空列表。\n"
                   "\n"
                   ":param obj: 目录路径\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 文件路径列表",
            .params = kObjParams,
            .body = path_file_list_body},
     .expectation = "期望获取 obj 目录下所有文件的路径列表"},
    {.fn = {.name = "_path_file_dict",
            .doc = "PathBase._path_file_dict(cls, obj, skip_dir=None, skip_file=None, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "深度优先遍历 obj 目录树，返回字典：键为各目录相对于 obj 上级目录的路径"
                   "（以 obj 的目录名开头），值为该目录下文件名的列表。按名称跳过 skip_dir 中的目录"
                   "与 skip_file 中的文件；跟随指向目录的符号链接，但不进入指回当前目录或其上级目录的条目。\n"
                   "\n"
                   ":param obj: 目录路径\n"
                   ":param skip_dir: 要跳过的目录名集合\n"
                   ":param skip_file: 要跳过的文件名集合\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: dict",
            .params = kDictParams,
            .body = path_file_dict_body},
     .expectation = "期望获取 obj 目录下所有文件的字典结构，包含子目录"},
};

constexpr ClassDef kPathBase{
    .name = "PathBase",
    .doc = "路径操作工具类：提供一组处理文件与目录的方法，包括路径规范化与判断、删除、复制、移动、"
           "文件读写以及目录遍历。",
    .methods = kPathBaseMethods,
};

PyObject* need_attr(PyObject* obj, PyObject* name) { return need(PyObject_GetAttr(obj, name)); }

void exec_filvane(Module& m) {
  FilState& st = m.st<FilState>();
  m.import("os");
  m.import("shutil");
  m.import_from("collections", {"deque"});
  m.import_from("guardvane", {"_tavrin_except"}, 1);

  Ref builtins = Ref::steal(need(PyImport_ImportModule("builtins")));
  st.open_fn = need(PyObject_GetAttrString(builtins.get(), "open"));
  st.encoding_kwnames = need(PyTuple_Pack(1, st.str.encoding));
  st.topdown_kwnames = need(PyTuple_Pack(1, st.str.topdown));

  st.os_module = m.get("os").release();
  st.deque_type = m.get("deque").release();
  st.os_path_module = need_attr(st.os_module, st.str.path);
  st.os_walk = need_attr(st.os_module, st.str.walk);
  st.os_scandir = need_attr(st.os_module, st.str.scandir);
  st.os_listdir = need_attr(st.os_module, st.str.listdir);
  st.os_stat = need_attr(st.os_module, st.str.stat);
  st.os_fspath = need_attr(st.os_module, st.str.fspath);
  st.path_join = need_attr(st.os_path_module, st.str.join);
  st.path_isfile = need_attr(st.os_path_module, st.str.isfile);
  st.path_isdir = need_attr(st.os_path_module, st.str.isdir);
  Ref shutil = m.get("shutil");
  st.shutil_copytree = need_attr(shutil.get(), st.str.copytree);
  st.shutil_move = need_attr(shutil.get(), st.str.move);

  st.line_generator = need(PyType_FromModuleAndSpec(m.obj, &generator_spec, nullptr));
  // isinstance(gen, collections.abc.Generator), as for a generator function's.
  Ref abc = Ref::steal(need(PyImport_ImportModule("collections.abc")));
  Ref generator_abc = Ref::steal(need(PyObject_GetAttrString(abc.get(), "Generator")));
  Ref register_fn = Ref::steal(need(PyObject_GetAttrString(generator_abc.get(), "register")));
  need(call(register_fn, {Borrowed(st.line_generator)}).release());

  m.set("PathBase", build_class(m, kPathBase));
}

}  // namespace

TAVRIN_DEFINE_MODULE(filvane, FilState, "路径与文件工具：路径判断、删除、复制、移动、文件读写与目录遍历。",
                     exec_filvane)
