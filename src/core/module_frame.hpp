// The module frame: multi-phase initialisation, module state, and the
// process-wide checks every module of the library makes when it loads.
//
// A module file declares its state as two X-macro lists (interned strings and
// owned objects), writes one exec function, and ends with
// TAVRIN_DEFINE_MODULE.  The frame creates the function type, interns the
// strings, runs exec, and mirrors the lists in traverse and clear, so the state
// cannot drift from its cleanup.  PyInit_<name> is the one exported symbol.
#pragma once

#include <initializer_list>
#include <string>

#include "binding.hpp"
#include "ref.hpp"

namespace tavrin {

// The part of every module's state that the core itself uses.  It is the
// first member of each state struct.
struct CoreState {
  PyObject* function_type;  // the module's heap type of native functions
  PyObject* module_name;    // bare module name, reported as __module__
  int initialised;          // exec finished and clear has not run
  int classmethod_readable; // classmethod objects have the layout sibling calls read
  PyObject* dunder_enter;   // "__enter__" and "__exit__", for `with` blocks
  PyObject* dunder_exit;

  template <class F>
  void each(F&& f) {
    f(function_type);
    f(module_name);
    f(dunder_enter);
    f(dunder_exit);
  }
};

// The module under construction (exec) or the owner of a running function.
// The helpers here are for exec: they throw PyErrSet on failure.
struct Module {
  PyObject* obj;
  PyObject* dict;   // borrowed from obj, which outlives every use
  void* state;
  const char* name;

  CoreState& core() const noexcept { return *static_cast<CoreState*>(state); }
  template <class State>
  State& st() const noexcept { return *static_cast<State*>(state); }

  Ref get(const char* global) const;         // a module global, KeyError-free: NameError if unbound
  void set(const char* global, Ref value) const;
  // `import a.b` binds the top-level package `a`; `import a` binds `a`.
  void import(const char* dotted) const;
  // `from module import names...` (level 1 for a package-relative import).
  void import_from(const char* module, std::initializer_list<const char*> names, int level = 0) const;
};

// A tuple of the interned strings `names`, in order: keyword names for
// vectorcall, word lists.  Cold path: throws PyErrSet.
Ref interned_tuple(std::initializer_list<const char*> names);

// Makes `def` (a function of no parameters) and registers it with
// os.register_at_fork to run in the child after every fork.  For state that
// another thread of the parent may hold at the moment of the fork, such as a
// lock: the child has only the forking thread, so nothing would ever release
// it.  Cold path: throws PyErrSet.
void run_in_child_after_fork(Module& m, const FunctionDef& def);

// Returns the module global `name` for a running function, falling back to
// builtins; NameError as Python words it when neither has it.
Ref lookup_global(PyObject* module, Borrowed name);

// Texts of the frame's refusals and warning (also used by the C++ tests).
std::string version_mismatch_message(int ct_major, int ct_minor, const char* module, int rt_major,
                                     int rt_minor);

namespace frame {
PyObject* create(PyObject* spec, PyModuleDef* def) noexcept;
int exec(PyObject* module, const char* name, std::size_t state_size, void (*intern)(void*),
         void (*body)(Module&)) noexcept;
}  // namespace frame

}  // namespace tavrin

#define TAVRIN_STATE_STR_FIELD_(field, text) PyObject* field;
#define TAVRIN_STATE_OBJ_FIELD_(field) PyObject* field;
#define TAVRIN_STATE_STR_VISIT_(field, text) f(str.field);
#define TAVRIN_STATE_OBJ_VISIT_(field) f(field);
#define TAVRIN_STATE_STR_INTERN_(field, text) \
  str.field = ::tavrin::need(PyUnicode_InternFromString(text));

// struct Type { CoreState core; struct { strings } str; objects... };
#define TAVRIN_MODULE_STATE(Type, STRINGS, OBJECTS)         \
  struct Type {                                             \
    ::tavrin::CoreState core;                               \
    struct {                                                \
      STRINGS(TAVRIN_STATE_STR_FIELD_)                      \
    } str;                                                  \
    OBJECTS(TAVRIN_STATE_OBJ_FIELD_)                        \
    void intern_strings() { STRINGS(TAVRIN_STATE_STR_INTERN_) } \
    template <class F>                                      \
    void each(F&& f) {                                      \
      core.each(f);                                         \
      STRINGS(TAVRIN_STATE_STR_VISIT_)                      \
      OBJECTS(TAVRIN_STATE_OBJ_VISIT_)                      \
    }                                                       \
  }

#define TAVRIN_NO_ENTRIES(X)

// Defines the module's slots, its PyModuleDef and PyInit_<NAME>.
#define TAVRIN_DEFINE_MODULE(NAME, State, DOC, EXEC)                                          \
  namespace {                                                                                \
  int NAME##_traverse(PyObject* m, visitproc visit, void* arg) {                             \
    auto* st = static_cast<State*>(PyModule_GetState(m));                                    \
    if (st == nullptr) return 0;                                                             \
    int rc = 0;                                                                              \
    st->each([&](PyObject*& o) {                                                             \
      if (rc == 0 && o != nullptr) rc = visit(o, arg);                                       \
    });                                                                                      \
    return rc;                                                                               \
  }                                                                                          \
  int NAME##_clear(PyObject* m) {                                                            \
    auto* st = static_cast<State*>(PyModule_GetState(m));                                    \
    if (st == nullptr) return 0;                                                             \
    st->core.initialised = 0;                                                                \
    st->each([](PyObject*& o) { ::tavrin::clear_slot(o); });                                 \
    return 0;                                                                                \
  }                                                                                          \
  void NAME##_free(void* m) { NAME##_clear(static_cast<PyObject*>(m)); }                     \
  void NAME##_intern(void* st) { static_cast<State*>(st)->intern_strings(); }                \
  int NAME##_exec(PyObject* m) {                                                             \
    return ::tavrin::frame::exec(m, #NAME, sizeof(State), NAME##_intern, EXEC);              \
  }                                                                                          \
  PyModuleDef_Slot NAME##_slots[] = {                                                        \
      {Py_mod_create, reinterpret_cast<void*>(::tavrin::frame::create)},                     \
      {Py_mod_exec, reinterpret_cast<void*>(NAME##_exec)},                                   \
      /* create refuses every interpreter but the first with its own text, */                \
      /* so no kind of subinterpreter may be turned away before it runs. */                  \
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},                  \
      {0, nullptr}};                                                                         \
  PyModuleDef NAME##_def = {PyModuleDef_HEAD_INIT, #NAME, DOC, sizeof(State), nullptr,        \
                            NAME##_slots, NAME##_traverse, NAME##_clear, NAME##_free};        \
  }                                                                                          \
  PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_def); }
