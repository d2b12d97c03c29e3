// mapvane: DictBase, JsonPath queries and edits on nested dicts and lists
// (through jsonpath-ng), and YAML files (through PyYAML).
//
// Parsing a JsonPath costs jsonpath-ng hundreds of microseconds (it builds
// its lexer and parser on every call) against a few for evaluating it.  While
// the module global `parse` is still jsonpath-ng's own parser, parsed trees
// are kept in a small memo keyed by the exact path text:
//   * `_dict_parse` hands each caller a fresh deep copy of the kept tree, equal
//     to what a new parse returns, so callers never share one;
//   * the module's own evaluations (find, update, filter) use the kept tree
//     itself: evaluation only reads the tree, and neither the tree nor
//     anything made from it leaves the call.
// Malformed paths are never kept (they raise anew every time), nor trees made
// of anything but the plain node classes of jsonpath_ng.jsonpath (the
// deprecated union and intersection warn when parsed, so they are parsed
// every time).  Once `parse` is replaced, it is called on every call.
//
// jsonpath-ng's parser keeps module-level state while it builds, so calls
// into it are serialised by a lock that waits with the interpreter released.
//
// Helpers reach each other through `cls`.  When `cls.<helper>` is the very
// classmethod this module put on DictBase, its body runs in place, which is
// the call the attribute lookup would make.

#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"
#include "../core/statements.hpp"

namespace {

using namespace tavrin;

// Distinct paths kept; the least recently used goes first.
constexpr Py_ssize_t kMemoCapacity = 256;
// Deeper trees are parsed every time rather than copied (their evaluation
// recurses in Python far sooner anyway).
constexpr int kMaxTreeDepth = 200;

#define MAP_STRINGS(X)                       \
  X(parse, "parse")                          \
  X(yaml, "yaml")                            \
  X(open, "open")                            \
  X(load, "load")                            \
  X(dump, "dump")                            \
  X(full_loader, "FullLoader")               \
  X(value, "value")                          \
  X(find, "find")                            \
  X(find_or_create, "find_or_create")        \
  X(update, "update")                        \
  X(filter, "filter")                        \
  X(full_path, "full_path")                  \
  X(dict_parse, "_dict_parse")               \
  X(dict_parse_find, "_dict_parse_find")     \
  X(dict_find_all, "_dict_find_all")         \
  X(context, "context")                      \
  X(path, "path")                            \
  X(value_slot, "__value__")                 \
  X(fields, "fields")                        \
  X(indices, "indices")                      \
  X(auto_id_field, "auto_id_field")

#define MAP_OBJECTS(X)                                                               \
  X(genuine_parse)    /* jsonpath_ng.parser.parse as imported: the memo's condition */ \
  X(node_types)       /* tuple of the jsonpath node classes a kept tree may hold */    \
  X(memo_type)                                                                        \
  X(memo)             /* the ParseMemo */                                             \
  X(mark_type)        /* the class of the marks _dict_delete writes over what it */    \
                      /* removes; no caller can make one */                           \
  X(is_mark)          /* the sweep's predicate: param is a mark */                     \
  X(parse_member)     /* DictBase's own classmethods, to recognise them through cls */ \
  X(parse_find_member)                                                                \
  X(find_all_member)                                                                  \
  X(encoding_kwnames) /* ("encoding",) */                                             \
  X(loader_kwnames)   /* ("Loader",) */                                               \
  X(dump_kwnames)     /* the seven dump options */                                    \
  X(zero)                                                                             \
  X(one)                                                                              \
  X(jsonpath_module)  /* jsonpath_ng.jsonpath: its classes and auto_id_field */        \
  X(datum_type)       /* DatumInContext */                                            \
  X(root_type)                                                                        \
  X(fields_type)                                                                      \
  X(index_type)

TAVRIN_MODULE_STATE(MapState, MAP_STRINGS, MAP_OBJECTS);

// ---- the memo of parsed trees ---------------------------------------------------

struct ParseMemo {
  PyObject_HEAD
  PyObject* entries;           // dict: exact str path -> kept tree, least recently used first
  PyMutex entries_lock;        // held only around dict operations on str keys
  PyMutex parser_lock;         // serialises calls into jsonpath-ng's parser
  unsigned long parser_owner;  // thread holding parser_lock, 0 when free (atomic access)
};

ParseMemo* as_memo(PyObject* o) { return reinterpret_cast<ParseMemo*>(o); }

int memo_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_memo(self)->entries);
  return 0;
}

int memo_clear(PyObject* self) {
  clear_slot(as_memo(self)->entries);
  return 0;
}

void memo_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  memo_clear(self);
  type->tp_free(self);
  Ref owned_type = Ref::steal(reinterpret_cast<PyObject*>(type));
}

PyType_Slot memo_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(memo_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(memo_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(memo_clear)},
    {0, nullptr},
};

PyType_Spec memo_spec = {
    "mapvane.ParseMemo",
    sizeof(ParseMemo),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    memo_slots,
};

Ref new_memo(PyObject* type) {
  ParseMemo* memo = PyObject_GC_New(ParseMemo, reinterpret_cast<PyTypeObject*>(type));
  if (memo == nullptr) return {};
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(memo));
  memo->entries = nullptr;
  memo->entries_lock = PyMutex{};
  memo->parser_lock = PyMutex{};
  memo->parser_owner = 0;
  memo->entries = PyDict_New();
  if (memo->entries == nullptr) return {};
  PyObject_GC_Track(memo);
  return result;
}

// The kept tree for `path` (an exact str), marked as just used; empty if none.
// Sets no error.
Ref memo_lookup(ParseMemo* memo, Borrowed path) {
  Ref found;
  PyMutex_Lock(&memo->entries_lock);
  PyObject* raw = nullptr;
  if (memo->entries != nullptr && PyDict_GetItemRef(memo->entries, path.get(), &raw) > 0) {
    found = Ref::steal(raw);
    // Re-inserting moves the entry to the young end.  `found` keeps the tree
    // alive in between; a failure only costs the entry.
    if (PyDict_DelItem(memo->entries, path.get()) < 0 ||
        PyDict_SetItem(memo->entries, path.get(), found.get()) < 0)
      PyErr_Clear();
  }
  PyMutex_Unlock(&memo->entries_lock);
  return found;
}

void memo_store(ParseMemo* memo, Borrowed path, Borrowed tree) {
  // An evicted tree is released after the lock, whatever its release runs.
  Ref evicted_key, evicted_tree;
  PyMutex_Lock(&memo->entries_lock);
  if (memo->entries != nullptr) {
    if (PyDict_GET_SIZE(memo->entries) >= kMemoCapacity) {
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      if (PyDict_Next(memo->entries, &pos, &key, &value)) {
        evicted_key = Ref::borrow(key);
        evicted_tree = Ref::borrow(value);
        if (PyDict_DelItem(memo->entries, evicted_key.get()) < 0) PyErr_Clear();
      }
    }
    if (PyDict_SetItem(memo->entries, path.get(), tree.get()) < 0) PyErr_Clear();
  }
  PyMutex_Unlock(&memo->entries_lock);
}

// Holds the parser lock for one call into the parser.  A thread that already
// holds it (the parser ran code that came back here, through a warning hook
// or a finaliser) goes on without waiting for itself.
class ParserTurn {
 public:
  explicit ParserTurn(ParseMemo* memo) : memo_(memo) {
    const unsigned long me = PyThread_get_thread_ident();
    // Only this thread ever stores its own id, so reading it back is reliable.
    if (owner().load(std::memory_order_relaxed) == me) {
      memo_ = nullptr;
      return;
    }
    PyMutex_Lock(&memo_->parser_lock);  // parks with the interpreter released
    owner().store(me, std::memory_order_relaxed);
  }
  ~ParserTurn() {
    if (memo_ == nullptr) return;
    owner().store(0, std::memory_order_relaxed);
    PyMutex_Unlock(&memo_->parser_lock);
  }
  ParserTurn(const ParserTurn&) = delete;
  ParserTurn& operator=(const ParserTurn&) = delete;

 private:
  std::atomic_ref<unsigned long> owner() const { return std::atomic_ref<unsigned long>(memo_->parser_owner); }
  ParseMemo* memo_;
};

// After a fork the child has only the thread that forked.  A thread that was
// inside the parser at that moment (running its Python code, so the
// interpreter may have passed to the forking thread) is gone, and the parser
// lock would stay taken: every parse of a new path in the child would wait
// forever.  The forking thread's own turn (a fork from inside the parser) is
// left to unwind.  The entries lock is only ever held by a thread that keeps
// the interpreter meanwhile, so no fork can find it taken.
Ref reset_parser_lock_in_child(Call& c) {
  PyObject* memo_object = c.st<MapState>().memo;
  if (memo_object == nullptr) return none();
  ParseMemo* memo = as_memo(memo_object);
  std::atomic_ref<unsigned long> owner(memo->parser_owner);
  if (owner.load(std::memory_order_relaxed) != PyThread_get_thread_ident()) {
    memo->parser_lock = PyMutex{};
    owner.store(0, std::memory_order_relaxed);
  }
  return none();
}

constexpr FunctionDef kResetParserLockInChild{
    .name = "_reset_parser_lock_after_fork",
    .doc = "_reset_parser_lock_after_fork()\n\n在 fork 出的子进程中释放由其他线程持有的 JsonPath 解析锁。",
    .params = {},
    .body = reset_parser_lock_in_child,
};

// ---- copies of parsed trees -------------------------------------------------------

// Deep copy of a parsed tree with deepcopy's result: each node a new instance
// of its class made without __init__, its attributes copied.  Strings,
// numbers, None and tuples of those are immutable and shared.  A tree holding
// anything else is not kept (`unsupported`, no error set).
class TreeCopier {
 public:
  explicit TreeCopier(MapState& st) : st_(st) {}
  bool unsupported = false;

  Ref copy(Borrowed v, int depth = 0) {
    PyTypeObject* t = Py_TYPE(v.get());
    if (immutable_scalar(v.get())) return v.ref();
    if (depth > kMaxTreeDepth) return refuse();
    if (t == &PyTuple_Type) return copy_sequence(v, depth, true);
    if (t == &PyList_Type) return copy_sequence(v, depth, false);
    if (is_node_type(t)) return copy_node(v, depth);
    return refuse();
  }

 private:
  static bool immutable_scalar(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type ||
           t == &PyFloat_Type;
  }

  Ref refuse() {
    unsupported = true;
    return {};
  }

  bool is_node_type(PyTypeObject* t) const {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st_.node_types); ++i)
      if (reinterpret_cast<PyObject*>(t) == PyTuple_GET_ITEM(st_.node_types, i)) return true;
    return false;
  }

  Ref copy_sequence(Borrowed v, int depth, bool tuple) {
    const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(v.get()) : PyList_GET_SIZE(v.get());
    if (tuple) {
      bool all_scalars = true;
      for (Py_ssize_t i = 0; i < n && all_scalars; ++i)
        all_scalars = immutable_scalar(PyTuple_GET_ITEM(v.get(), i));
      if (all_scalars) return v.ref();
    }
    Ref out = Ref::steal(tuple ? PyTuple_New(n) : PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Kept trees are never handed out, so the sequence cannot change here.
      Ref item = copy(Borrowed(tuple ? PyTuple_GET_ITEM(v.get(), i) : PyList_GET_ITEM(v.get(), i)),
                      depth + 1);
      if (!item) return {};
      if (tuple)
        PyTuple_SET_ITEM(out.get(), i, item.release());
      else
        PyList_SET_ITEM(out.get(), i, item.release());
    }
    return out;
  }

  Ref copy_node(Borrowed v, int depth) {
    PyTypeObject* t = Py_TYPE(v.get());
    // cls.__new__(cls) is object.__new__ for the node classes; anything else
    // is not ours to imitate.
    if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_setattro != PyObject_GenericSetAttr) return refuse();
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    Ref out = Ref::steal(t->tp_new(t, no_args.get(), nullptr));
    if (!out) return {};
    Ref attrs = Ref::steal(PyObject_GenericGetDict(v.get(), nullptr));
    if (!attrs) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
      PyErr_Clear();
      return refuse();
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
      Ref name = Ref::borrow(key);
      Ref original = Ref::borrow(value);
      if (!PyUnicode_CheckExact(name.get())) return refuse();
      Ref item = copy(original, depth + 1);
      if (!item) return {};
      if (PyObject_GenericSetAttr(out.get(), name.get(), item.get()) < 0) return {};
    }
    return out;
  }

  MapState& st_;
};

// ---- parsing ---------------------------------------------------------------------

enum class Use : bool {
  Caller,    // the tree goes to the caller: its own copy
  Internal,  // evaluated here and dropped: the kept tree itself will do
};

// parse(path), through the module global `parse`.
Ref parse_path(Call& c, Borrowed path, Use use) {
  MapState& st = c.st<MapState>();
  Ref parse = c.global(Borrowed(st.str.parse));
  if (!parse) return {};
  if (parse.get() != st.genuine_parse) return call(parse, {path});

  ParseMemo* memo = as_memo(st.memo);
  // Only exact str paths are kept: a subclass may read differently, and a
  // non-str path fails in the parser every time.
  const bool keyed = PyUnicode_CheckExact(path.get());
  auto hand_out = [&](Ref kept) -> Ref {
    if (use == Use::Internal) return kept;
    TreeCopier copier(st);
    Ref fresh = copier.copy(kept);
    if (!fresh && copier.unsupported)
      PyErr_SetString(PyExc_SystemError, "a kept JsonPath tree could not be copied");
    return fresh;
  };
  if (keyed) {
    if (Ref kept = memo_lookup(memo, path)) return hand_out(std::move(kept));
  }
  Ref tree;
  {
    ParserTurn turn(memo);
    // Another thread may have parsed the same path while this one waited.
    if (keyed) {
      if (Ref kept = memo_lookup(memo, path)) return hand_out(std::move(kept));
    }
    tree = call(parse, {path});
  }
  if (!tree || !keyed) return tree;
  TreeCopier copier(st);
  Ref kept = copier.copy(tree);
  if (kept)
    memo_store(memo, path, kept);
  else if (!copier.unsupported)
    return {};
  return tree;
}

// ---- calls through cls --------------------------------------------------------------

// True when `cls.<name>` is `member`, the classmethod this module put on
// DictBase: for a class whose metaclass is exactly `type`, the attribute is
// what the MRO holds.
bool resolves_to(Borrowed cls, PyObject* name, PyObject* member) {
  if (!Py_IS_TYPE(cls.get(), &PyType_Type)) return false;
  Ref found = Ref::steal(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls.get()), name));
  return found.get() == member;
}

// cls._dict_parse(path), for a tree that is evaluated here and dropped.
Ref expression_for(Call& c, Borrowed cls, Borrowed path) {
  MapState& st = c.st<MapState>();
  if (resolves_to(cls, st.str.dict_parse, st.parse_member)) return parse_path(c, path, Use::Internal);
  return c.sibling(cls, Borrowed(st.str.dict_parse), {path});
}

// cls._dict_parse_find(obj, path), for matches that are read here and dropped.
Ref matches_for(Call& c, Borrowed cls, Borrowed obj, Borrowed path) {
  MapState& st = c.st<MapState>();
  if (!resolves_to(cls, st.str.dict_parse_find, st.parse_find_member))
    return c.sibling(cls, Borrowed(st.str.dict_parse_find), {obj, path});
  Ref expression = expression_for(c, cls, path);
  if (!expression) return {};
  return call_method(expression, Borrowed(st.str.find), {obj});
}

// [i.value for i in matches]
Ref values_of(MapState& st, Borrowed matches) {
  Ref iterator = Ref::steal(PyObject_GetIter(matches.get()));
  if (!iterator) return {};
  Ref values = Ref::steal(PyList_New(0));
  if (!values) return {};
  while (Ref match = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref value = getattr(match, Borrowed(st.str.value));
    if (!value || PyList_Append(values.get(), value.get()) < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  return values;
}

Ref find_all(Call& c, Borrowed cls, Borrowed obj, Borrowed path) {
  Ref matches = matches_for(c, cls, obj, path);
  if (!matches) return {};
  return values_of(c.st<MapState>(), matches);
}

// ---- the JsonPath methods -------------------------------------------------------------

Ref dict_parse_body(Call& c) { return parse_path(c, c[1], Use::Caller); }

Ref dict_parse_find_body(Call& c) {
  MapState& st = c.st<MapState>();
  // The matches go to the caller, and with them whatever of the tree they
  // hold: they are made from the caller's own tree.
  Ref expression = resolves_to(c[0], st.str.dict_parse, st.parse_member)
                       ? parse_path(c, c[2], Use::Caller)
                       : c.sibling(c[0], Borrowed(st.str.dict_parse), {c[2]});
  if (!expression) return {};
  return call_method(expression, Borrowed(st.str.find), {c[1]});
}

Ref dict_find_all_body(Call& c) { return find_all(c, c[0], c[1], c[2]); }

Ref dict_find_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed cls = c[0];
  Ref result;
  if (resolves_to(cls, st.str.dict_find_all, st.find_all_member)) {
    result = find_all(c, cls, c[1], c[2]);
    // What the nested guard does for a call without except_result.
    if (!result) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
      PyErr_Clear();
      return none();
    }
  } else {
    result = c.sibling(cls, Borrowed(st.str.dict_find_all), {c[1], c[2]});
    if (!result) return {};
  }
  // The test is on the list, not on the value: a falsy first value is returned.
  const int any = truth(result);
  if (any < 0) return {};
  if (!any) return none();
  return Ref::steal(PyObject_GetItem(result.get(), st.zero));
}

Ref dict_update_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed obj = c[1];
  Ref expression = expression_for(c, c[0], c[2]);
  if (!expression) return {};
  if (!call_method(expression, Borrowed(st.str.find_or_create), {obj})) return {};
  if (!call_method(expression, Borrowed(st.str.update), {obj, c[3]})) return {};
  return obj.ref();
}

int mark_in_place(MapState& st, Borrowed obj, Borrowed match, Borrowed mark);

// Writes `mark` over the one location `match` was found at, through the
// match's own path from the root: update() stores only where the path
// already leads, so nothing is created.  0 done, 1 not marked (the error was
// dropped, as a nested guarded call would), -1 error.
int mark_match(MapState& st, Borrowed obj, Borrowed match, Borrowed mark) {
  const int done = mark_in_place(st, obj, match, mark);
  if (done != 0) return done < 0 ? -1 : 0;
  Ref full_path = getattr(match, Borrowed(st.str.full_path));
  if (!full_path) return -1;
  if (call_method(full_path, Borrowed(st.str.update), {obj, mark})) return 0;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
  PyErr_Clear();
  return 1;
}

// One step of a match's way from the root: the container it was found in,
// how (a field name of a dict, or an index of a list or tuple), and the value.
struct Step {
  Ref datum;
  Ref key;       // the field (exact str) or the index (exact int)
  bool is_field;
  Ref value;     // what find reported there
};

// The steps of a plain match, root first, in `steps`; false when the match
// is not made only of DatumInContext, Fields of one name and Index of one
// position over a Root datum holding `obj` (then the generic way is taken).
// -1 on error.
constexpr int kMaxSteps = 64;

int plain_steps(MapState& st, Borrowed obj, Borrowed match, Step (&steps)[kMaxSteps], int& count) {
  count = 0;
  Ref datum = match.ref();
  for (;;) {
    if (Py_TYPE(datum.get()) != reinterpret_cast<PyTypeObject*>(st.datum_type)) return 0;
    Ref context = getattr(datum, Borrowed(st.str.context));
    Ref path = getattr(datum, Borrowed(st.str.path));
    Ref value = getattr(datum, Borrowed(st.str.value_slot));
    if (!context || !path || !value) return -1;
    if (context.get() == Py_None) {
      // The root: find started from obj itself.
      return Py_TYPE(path.get()) == reinterpret_cast<PyTypeObject*>(st.root_type) && value.get() == obj.get() &&
             count > 0;
    }
    if (count == kMaxSteps) return 0;
    PyTypeObject* kind = Py_TYPE(path.get());
    const bool is_field = kind == reinterpret_cast<PyTypeObject*>(st.fields_type);
    if (!is_field && kind != reinterpret_cast<PyTypeObject*>(st.index_type)) return 0;
    Ref keys = getattr(path, Borrowed(is_field ? st.str.fields : st.str.indices));
    if (!keys) return -1;
    if (!PyTuple_CheckExact(keys.get()) || PyTuple_GET_SIZE(keys.get()) != 1) return 0;
    Ref key = Ref::borrow(PyTuple_GET_ITEM(keys.get(), 0));
    if (is_field ? !PyUnicode_CheckExact(key.get()) : !PyLong_CheckExact(key.get())) return 0;
    steps[count++] = Step{std::move(datum), std::move(key), is_field, std::move(value)};
    datum = std::move(context);
  }
}

// container[key] as Fields.find / Index.find read it, for exact dicts, lists
// and tuples; empty (no error) when there is nothing there.
Ref child_at(PyObject* container, const Step& step) {
  if (step.is_field) {
    if (!PyDict_CheckExact(container)) return {};
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(container, step.key.get(), &found) <= 0) return {};
    return Ref::steal(found);
  }
  if (!PyList_CheckExact(container) && !PyTuple_CheckExact(container)) return {};
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(container);
  int overflow = 0;
  Py_ssize_t i = PyLong_AsLongLongAndOverflow(step.key.get(), &overflow);
  if (overflow || i < -n || i >= n) return {};
  if (i < 0) i += n;
  return Ref::borrow(PySequence_Fast_GET_ITEM(container, i));
}

// Marks the match's location in place when that is what
// `match.full_path.update(obj, mark)` would do: the full path is the chain of
// the match's steps, its update walks them down from obj with find and then
// stores into the last container (a dict entry that exists, a list position
// in range).  When each container on the way still holds, at that step, the
// very value find reported, the walk reaches the same last container, so
// storing there is the same write.  1 marked, 0 not decided here, -1 error.
int mark_in_place(MapState& st, Borrowed obj, Borrowed match, Borrowed mark) {
  // A field equal to jsonpath-ng's auto_id_field reads differently.
  PyObject* auto_id = nullptr;
  if (PyDict_GetItemRef(PyModule_GetDict(st.jsonpath_module), st.str.auto_id_field, &auto_id) < 0) return -1;
  Ref auto_id_field = Ref::steal(auto_id);
  if (auto_id_field && auto_id_field.get() != Py_None) return 0;

  Step steps[kMaxSteps];
  int count = 0;
  const int plain = plain_steps(st, obj, match, steps, count);
  if (plain <= 0) return plain;
  Ref container = obj.ref();
  for (int i = count - 1; i > 0; --i) {
    Ref child = child_at(container.get(), steps[i]);
    if (PyErr_Occurred()) return -1;
    if (child.get() != steps[i].value.get()) return 0;
    container = std::move(child);
  }
  const Step& last = steps[0];
  if (last.is_field) {
    if (!PyDict_CheckExact(container.get())) return 0;
    const int present = PyDict_Contains(container.get(), last.key.get());
    if (present <= 0) return present < 0 ? -1 : 0;
    return PyDict_SetItem(container.get(), last.key.get(), mark.get()) < 0 ? -1 : 1;
  }
  if (!PyList_CheckExact(container.get())) return 0;
  const Py_ssize_t n = PyList_GET_SIZE(container.get());
  int overflow = 0;
  Py_ssize_t i = PyLong_AsLongLongAndOverflow(last.key.get(), &overflow);
  if (overflow || i < -n || i >= n) return 0;
  if (i < 0) i += n;
  // The old element is released after the mark is in place.
  Ref old = Ref::borrow(PyList_GET_ITEM(container.get(), i));
  PyList_SET_ITEM(container.get(), i, Py_NewRef(mark.get()));
  old.reset();
  return 1;
}

// A mark written by one _dict_delete call, with the value find reported at
// its location.
struct Mark {
  Ref mark;
  Ref original;
};

// Whether the data may still hold `m`: the call's list of marks holds one
// reference, and anything holding another (a container of the data, or a
// traceback of a failed sweep, which only costs a walk that finds nothing)
// keeps it in question.  Counts are exact only with the interpreter lock.
bool may_be_held(const Mark& m) {
#ifdef Py_GIL_DISABLED
  (void)m;
  return true;
#else
  return Py_REFCNT(m.mark.get()) > 1;
#endif
}

// Marks the sweep did not take away go back to the values they replaced: a
// path ending in `this` (or `parent`) selects what filter() cannot remove,
// and a marking or a sweep that failed part-way removed only some.  The
// caller's data never keeps one.  The walk visits every dict, list and tuple
// reachable from obj once; it runs only when some mark may be left.
int put_back_marks(MapState& st, Borrowed obj, const std::vector<Mark>& marks) {
  std::size_t left = 0;
  for (const Mark& m : marks) left += may_be_held(m);
  if (left == 0) return 0;
  std::unordered_map<PyObject*, PyObject*> originals;  // borrowed from `marks`
  for (const Mark& m : marks) originals.emplace(m.mark.get(), m.original.get());
  auto original_of = [&](PyObject* mark) -> PyObject* {
    const auto found = originals.find(mark);
    // a mark of another call on the same data is not ours to touch
    return found == originals.end() ? nullptr : found->second;
  };
  auto* mark_type = reinterpret_cast<PyTypeObject*>(st.mark_type);
  auto is_container = [](PyObject* v) { return PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v); };
  std::vector<Ref> stack;
  std::unordered_set<PyObject*> seen;  // each held by `kept`, so no address is reused meanwhile
  std::vector<Ref> kept;
  stack.push_back(obj.ref());
  while (!stack.empty() && left > 0) {
    Ref here = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(here.get()).second) continue;
    kept.push_back(here.dup());
    if (PyDict_Check(here.get())) {
      // Values found first, written after: no Python code runs during the iteration.
      std::vector<std::pair<Ref, Ref>> found;
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(here.get(), &pos, &key, &value)) {
        if (Py_IS_TYPE(value, mark_type))
          found.emplace_back(Ref::borrow(key), Ref::borrow(value));
        else if (is_container(value))
          stack.push_back(Ref::borrow(value));
      }
      for (auto& [k, v] : found) {
        PyObject* original = original_of(v.get());
        if (original == nullptr) continue;
        if (PyObject_SetItem(here.get(), k.get(), original) < 0) return -1;
        --left;
      }
    } else if (PyList_Check(here.get())) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(here.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(here.get(), i));
        if (Py_IS_TYPE(item.get(), mark_type)) {
          PyObject* original = original_of(item.get());
          if (original == nullptr) continue;
          Ref replacement = Ref::borrow(original);
          if (PySequence_SetItem(here.get(), i, replacement.get()) < 0) return -1;
          --left;
        } else if (is_container(item.get())) {
          stack.push_back(std::move(item));
        }
      }
    } else {
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(here.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(here.get(), i);  // the tuple, held in `kept`, holds it
        if (is_container(item)) stack.push_back(Ref::borrow(item));
      }
    }
  }
  return 0;
}

// The marking and the sweep of _dict_delete; false with an error set.
bool mark_and_sweep(Call& c, Borrowed obj, Borrowed path, Borrowed index, Borrowed all_values,
                    std::vector<Mark>& marks) {
  MapState& st = c.st<MapState>();
  const int every = equals(index, Borrowed(st.zero));
  if (every < 0) return false;

  // Every mark is written before anything is removed, while each match is
  // still where find reported it.  Each location gets a mark of its own, so
  // that one left behind can be put back.
  bool marked = false;
  auto mark_at = [&](Borrowed position) -> bool {
    Ref match = Ref::steal(PyObject_GetItem(all_values.get(), position.get()));
    if (!match) return false;
    Ref original = getattr(match, Borrowed(st.str.value));
    if (!original) return false;
    Ref mark = call0(Borrowed(st.mark_type));
    if (!mark) return false;
    const int rc = mark_match(st, obj, match, mark);
    // kept even when the write failed: a failing update may have stored it
    marks.push_back({std::move(mark), std::move(original)});
    if (rc == 0) marked = true;
    return rc >= 0;
  };
  if (every) {
    const Py_ssize_t count = PyObject_Size(all_values.get());
    if (count < 0) return false;
    for (Py_ssize_t i = 0; i < count; ++i) {
      Ref position = Ref::steal(PyLong_FromSsize_t(i));
      if (!position || !mark_at(position)) return false;
    }
  } else {
    // index counts from 1; a negative one indexes from the end as Python does
    // with index - 1, and one past the matches fails before anything is written.
    Ref position = Ref::steal(PyNumber_Subtract(index.get(), st.one));
    if (!position || !mark_at(position)) return false;
  }

  // One sweep over what `path` selects now, through the module global parse.
  // Without a mark there is nothing to remove.
  if (!marked) return true;
  Ref expression = parse_path(c, path, Use::Internal);
  if (!expression) return false;
  return static_cast<bool>(call_method(expression, Borrowed(st.str.filter), {Borrowed(st.is_mark), obj}));
}

Ref dict_delete_body(Call& c) {
  Borrowed obj = c[1], path = c[2], index = c[3];
  Ref all_values = matches_for(c, c[0], obj, path);
  if (!all_values) return {};
  std::vector<Mark> marks;
  const bool done = mark_and_sweep(c, obj, path, index, all_values, marks);
  Ref failure = done ? Ref{} : Ref::steal(PyErr_GetRaisedException());
  if (put_back_marks(c.st<MapState>(), obj, marks) < 0) {
    if (!failure) return {};
    // the first failure is the one reported; the later one is its context's
    Ref later = Ref::steal(PyErr_GetRaisedException());
    PyException_SetContext(later.get(), failure.release());
    PyErr_SetRaisedException(later.release());
    return {};
  }
  if (failure) {
    PyErr_SetRaisedException(failure.release());
    return {};
  }
  return obj.ref();
}

constexpr Param kMarkParams[] = {{.name = "param"}};

Ref is_mark_body(Call& c) {
  return new_bool(Py_IS_TYPE(c[0].get(), reinterpret_cast<PyTypeObject*>(c.st<MapState>().mark_type)));
}

constexpr FunctionDef kIsMark{
    .name = "is_deletion_mark",
    .doc = "is_deletion_mark(param)\n\n判断 param 是否为 _dict_delete 写下的删除标记。",
    .params = kMarkParams,
    .body = is_mark_body,
};

// ---- files ------------------------------------------------------------------------------


// with open(path, mode, encoding=encoding) as file: return body(file)
template <class Body>
Ref with_open(Call& c, Borrowed path, Borrowed mode, Borrowed encoding, Body&& body) {
  MapState& st = c.st<MapState>();
  Ref open = c.global(Borrowed(st.str.open));
  if (!open) return {};
  Ref manager = call(open, {path, mode, encoding}, Borrowed(st.encoding_kwnames));
  if (!manager) return {};
  WithBlock block;
  if (with_enter(st.core, manager, block) < 0) return {};
  Ref result = body(Borrowed(block.value));
  if (result) return with_leave(block) < 0 ? Ref{} : std::move(result);
  const int swallowed = with_leave_raising(block);
  if (swallowed < 0) return {};
  return none();  // the block ends normally and the method returns None
}

Ref dict_read_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed loader = c[4];
  return with_open(c, c[1], c[2], c[3], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    Ref load = getattr(yaml, Borrowed(st.str.load));
    if (!load) return {};
    return call(load, {file, loader}, Borrowed(st.loader_kwnames));
  });
}

Ref dict_write_yaml_body(Call& c) {
  MapState& st = c.st<MapState>();
  Ref done = with_open(c, c[2], c[3], c[9], [&](Borrowed file) -> Ref {
    Ref yaml = c.global(Borrowed(st.str.yaml));
    if (!yaml) return {};
    Ref dump = getattr(yaml, Borrowed(st.str.dump));
    if (!dump) return {};
    // dump(obj, yaml_file, default_style, default_flow_style, canonical,
    //      indent, allow_unicode, encoding, sort_keys), the options by keyword.
    return call(dump, {c[1], file, c[4], c[5], c[6], c[7], c[8], c[9], c[10]},
                Borrowed(st.dump_kwnames));
  });
  if (!done) return {};
  return none();
}

// ---- the class --------------------------------------------------------------------------

Ref full_loader_default(Module& m) {
  Ref yaml = m.get("yaml");
  return Ref::steal(need(PyObject_GetAttrString(yaml.get(), "FullLoader")));
}

constexpr Param kPathParams[] = {
    {.name = "cls"},
    {.name = "path"},
};

constexpr Param kObjPathParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "path"},
};

constexpr Param kGuardedObjPathParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "path"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kUpdateParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "path"},
    {.name = "value", .dflt = dflt::none},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kDeleteParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "path"},
    {.name = "index", .dflt = dflt::integer(0)},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kReadYamlParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "mode", .dflt = dflt::str("r")},
    {.name = "encoding", .dflt = dflt::str("utf-8")},
    {.name = "loader", .dflt = dflt::computed(full_loader_default)},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kWriteYamlParams[] = {
    {.name = "cls"},
    {.name = "obj"},
    {.name = "path"},
    {.name = "mode", .dflt = dflt::str("w")},
    {.name = "default_style", .dflt = dflt::str("")},
    {.name = "default_flow_style", .dflt = dflt::false_},
    {.name = "canonical", .dflt = dflt::false_},
    {.name = "indent", .dflt = dflt::integer(2)},
    {.name = "allow_unicode", .dflt = dflt::true_},
    {.name = "encoding", .dflt = dflt::str("utf-8")},
    {.name = "sort_keys", .dflt = dflt::false_},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr MethodRow kDictBaseMethods[] = {
    {.fn = {.name = "_dict_parse",
            .doc = "DictBase._dict_parse(cls, path)\n"
                   "\n"
                   "解析 JsonPath 表达式。\n"
                   "\n"
                   ":param path: JsonPath 文本，例如 $.a.b[0]\n"
                   ":return: 解析得到的表达式对象（每次调用都是新的对象）",
            .params = kPathParams,
            .body = dict_parse_body}},
    {.fn = {.name = "_dict_parse_find",
            .doc = "DictBase._dict_parse_find(cls, obj, path)\n"
                   "\n"
                   "解析 JsonPath 并在 obj 中查找，返回全部匹配项。\n"
                   "\n"
                   ":param obj: 嵌套的字典与列表\n"
                   ":param path: JsonPath 文本\n"
                   ":return: 匹配项列表（每项含 value 与 full_path）",
            .params = kObjPathParams,
            .body = dict_parse_find_body}},
    {.fn = {.name = "_dict_find",
            .doc = "DictBase._dict_find(cls, obj, path, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "从 json 中搜索第一个符合 JsonPath 的值。\n"
                   "\n"
                   ":param obj: 嵌套的字典与列表\n"
                   ":param path: JsonPath 文本\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 第一个匹配的值（即使为假值也原样返回）；没有匹配时返回 None",
            .params = kGuardedObjPathParams,
            .body = dict_find_body},
     .expectation = "期望从 json 中搜索第一个符合 JsonPath 的值"},
    {.fn = {.name = "_dict_find_all",
            .doc = "DictBase._dict_find_all(cls, obj, path, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "从 json 中搜索所有符合 JsonPath 的值。\n"
                   "\n"
                   ":param obj: 嵌套的字典与列表\n"
                   ":param path: JsonPath 文本\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 所有匹配值组成的新列表；没有匹配时为空列表",
            .params = kGuardedObjPathParams,
            .body = dict_find_all_body},
     .expectation = "期望从 json 中搜索所有符合 JsonPath 的值"},
    {.fn = {.name = "_dict_update",
            .doc = "DictBase._dict_update(cls, obj, path, value=None, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将 JsonPath 选中的位置设为 value，缺少的键会被创建；原地修改 obj。\n"
                   "\n"
                   ":param obj: 嵌套的字典与列表\n"
                   ":param path: JsonPath 文本\n"
                   ":param value: 新值\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: obj 本身",
            .params = kUpdateParams,
            .body = dict_update_body},
     .expectation = "期望从 json 中更新 JsonPath 的值"},
    {.fn = {.name = "_dict_delete",
            .doc = "DictBase._dict_delete(cls, obj, path, index=0, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "删除 JsonPath 选中的值；原地修改 obj，不创建任何内容。\n"
                   "\n"
                   ":param obj: 嵌套的字典与列表\n"
                   ":param path: JsonPath 文本\n"
                   ":param index: 0 删除全部匹配；n 删除第 n 个匹配（从 1 数起）；负数按 index - 1 从末尾数\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: obj 本身",
            .params = kDeleteParams,
            .body = dict_delete_body},
     .expectation = "期望从 json 中删除 JsonPath 的值"},
    {.fn = {.name = "_dict_read_yaml",
            .doc = "DictBase._dict_read_yaml(cls, obj, mode=u'r', encoding=u'utf-8', loader=yaml.FullLoader, "
                   "except_result=u'tavrin_except_result')\n"
                   "\n"
                   "从 yaml 文件中读取数据。\n"
                   "\n"
                   ":param obj: 文件路径\n"
                   ":param mode: 打开文件的模式\n"
                   ":param encoding: 文件编码\n"
                   ":param loader: yaml 加载器类\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 读取到的数据；空文件返回 None",
            .params = kReadYamlParams,
            .body = dict_read_yaml_body},
     .expectation = "期望从 yaml 文件中读取 json 数据"},
    {.fn = {.name = "_dict_write_yaml",
            .doc = "DictBase._dict_write_yaml(cls, obj, path, mode=u'w', default_style=u'', "
                   "default_flow_style=False, canonical=False, indent=2, allow_unicode=True, "
                   "encoding=u'utf-8', sort_keys=False, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "将数据写入 yaml 文件：默认块格式、缩进 2、保持键的顺序、非 ASCII 字符原样写出。\n"
                   "\n"
                   ":param obj: 要写入的数据\n"
                   ":param path: 文件路径\n"
                   ":param mode: 打开文件的模式（\"a\" 为追加）\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: None",
            .params = kWriteYamlParams,
            .body = dict_write_yaml_body},
     .expectation = "期望将 json 写入 yaml 文件"},
};

constexpr ClassDef kDictBase{
    .name = "DictBase",
    .doc = "字典工具类：按 JsonPath 查找、更新与删除嵌套字典和列表中的值，读写 yaml 文件。",
    .methods = kDictBaseMethods,
};

// The mark's class: a plain class, so the mark is not callable (jsonpath-ng
// calls a callable value instead of storing it) and compares by identity.
constexpr ClassDef kDeletionMark{
    .name = "_DeletionMark",
    .doc = "_dict_delete 写在待删除位置上的标记。",
};

Ref kwnames(std::initializer_list<const char*> names) {
  Ref tuple = Ref::steal(need(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(tuple.get(), i++, need(PyUnicode_InternFromString(n)));
  return tuple;
}

// The node classes jsonpath_ng.parser builds, except the deprecated union and
// intersection (their parse warns).  A class this version lacks is skipped.
Ref plain_node_types() {
  Ref module = Ref::steal(need(PyImport_ImportModule("jsonpath_ng.jsonpath")));
  Ref found = Ref::steal(need(PyList_New(0)));
  for (const char* name : {"Root", "This", "Child", "Parent", "Where", "WhereNot", "Descendants", "Fields",
                           "Wildcard", "Index", "Slice"}) {
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!cls) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
      PyErr_Clear();
      continue;
    }
    if (PyType_Check(cls.get())) need(PyList_Append(found.get(), cls.get()));
  }
  return Ref::steal(need(PyList_AsTuple(found.get())));
}

Ref class_member(Borrowed cls, const char* name) {
  Ref key = Ref::steal(need(PyUnicode_InternFromString(name)));
  Ref member = Ref::steal(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls.get()), key.get()));
  if (!member) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "DictBase has no %s", name);
    throw PyErrSet{};
  }
  return member;
}

void exec_mapvane(Module& m) {
  MapState& st = m.st<MapState>();
  m.import("yaml");
  m.import_from("jsonpath_ng.parser", {"parse"});
  m.import_from("guardvane", {"_tavrin_except"}, 1);

  st.genuine_parse = m.get("parse").release();
  st.node_types = plain_node_types().release();
  st.memo_type = need(PyType_FromModuleAndSpec(m.obj, &memo_spec, nullptr));
  st.memo = need(new_memo(st.memo_type).release());
  run_in_child_after_fork(m, kResetParserLockInChild);
  st.mark_type = build_class(m, kDeletionMark).release();
  st.is_mark = make_function(m, kIsMark).release();
  st.encoding_kwnames = kwnames({"encoding"}).release();
  st.loader_kwnames = kwnames({"Loader"}).release();
  st.dump_kwnames = kwnames({"default_style", "default_flow_style", "canonical", "indent", "allow_unicode",
                             "encoding", "sort_keys"})
                        .release();
  st.zero = need(PyLong_FromLong(0));
  st.one = need(PyLong_FromLong(1));
  st.jsonpath_module = need(PyImport_ImportModule("jsonpath_ng.jsonpath"));
  st.datum_type = need(PyObject_GetAttrString(st.jsonpath_module, "DatumInContext"));
  st.root_type = need(PyObject_GetAttrString(st.jsonpath_module, "Root"));
  st.fields_type = need(PyObject_GetAttrString(st.jsonpath_module, "Fields"));
  st.index_type = need(PyObject_GetAttrString(st.jsonpath_module, "Index"));

  Ref dict_base = build_class(m, kDictBase);
  st.parse_member = class_member(dict_base, "_dict_parse").release();
  st.parse_find_member = class_member(dict_base, "_dict_parse_find").release();
  st.find_all_member = class_member(dict_base, "_dict_find_all").release();
  m.set("DictBase", std::move(dict_base));
}

}  // namespace

TAVRIN_DEFINE_MODULE(mapvane, MapState, "字典工具：JsonPath 查找、更新与删除，yaml 文件读写。", exec_mapvane)
