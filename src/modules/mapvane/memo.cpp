// The memo of parsed JsonPath trees.
//
// Parsing a JsonPath costs jsonpath-ng hundreds of microseconds (it builds
// its lexer and parser on every call) against a few for evaluating it.  While
// the module global `parse` is still jsonpath-ng's own parser, parsed trees
// are kept in a small memo keyed by the exact path text, each with its
// program for the native evaluator (evaluator.cpp), compiled once:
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

#include <atomic>
#include <memory>

#include "evaluator.hpp"
#include "mapvane.hpp"

namespace tavrin::mapvane {

namespace {
struct ParseMemo {
  PyObject_HEAD
  PyObject* entries;           // dict: exact str path -> KeptTree
  std::uint64_t clock;         // counts uses of entries (under entries_lock)
  PyMutex entries_lock;        // held only around dict operations on str keys
  PyMutex parser_lock;         // serialises calls into jsonpath-ng's parser
  unsigned long parser_owner;  // thread holding parser_lock, 0 when free (atomic access)
};

ParseMemo* as_memo(PyObject* o) { return reinterpret_cast<ParseMemo*>(o); }

using MemoRefs = HeldRefs<ParseMemo, &ParseMemo::entries>;

PyType_Slot memo_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(MemoRefs::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(MemoRefs::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(MemoRefs::clear)},
    {0, nullptr},
};

}  // namespace

PyType_Spec memo_spec = {
    "mapvane.ParseMemo",
    sizeof(ParseMemo),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    memo_slots,
};

// ---- a memo entry: the kept tree and its program ------------------------------------

namespace {
struct KeptTree {
  PyObject_HEAD
  PyObject* tree;    // never handed out, never changed
  Program* program;  // owned; null when the evaluator does not cover the tree
  std::uint64_t last_used;  // the memo's clock at its last use (under entries_lock)
};

KeptTree* as_kept(PyObject* o) { return reinterpret_cast<KeptTree*>(o); }

using KeptRefs = HeldRefs<KeptTree, &KeptTree::tree>;

void kept_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // the program borrows the tree's names: it goes first
  std::unique_ptr<Program> program(std::exchange(as_kept(self)->program, nullptr));
  program.reset();
  KeptRefs::clear(self);
  type->tp_free(self);
  Ref owned_type = Ref::steal(reinterpret_cast<PyObject*>(type));
}

PyType_Slot kept_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(kept_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(KeptRefs::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(KeptRefs::clear)},
    {0, nullptr},
};

// A new entry holding `tree` and `program`; empty Ref on error.
Ref new_kept(MapState& st, Borrowed tree, std::unique_ptr<Program> program) {
  KeptTree* kept = PyObject_GC_New(KeptTree, reinterpret_cast<PyTypeObject*>(st.kept_type));
  if (kept == nullptr) return {};
  kept->tree = Py_NewRef(tree.get());
  kept->program = program.release();
  kept->last_used = 0;
  PyObject_GC_Track(kept);
  return Ref::steal(reinterpret_cast<PyObject*>(kept));
}
}  // namespace

PyType_Spec kept_spec = {
    "mapvane.KeptTree",
    sizeof(KeptTree),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kept_slots,
};

Ref new_memo(PyObject* type) {
  ParseMemo* memo = PyObject_GC_New(ParseMemo, reinterpret_cast<PyTypeObject*>(type));
  if (memo == nullptr) return {};
  Ref result = Ref::steal(reinterpret_cast<PyObject*>(memo));
  memo->entries = nullptr;
  memo->entries_lock = PyMutex{};
  memo->clock = 0;
  memo->parser_lock = PyMutex{};
  memo->parser_owner = 0;
  memo->entries = PyDict_New();
  if (memo->entries == nullptr) return {};
  PyObject_GC_Track(memo);
  return result;
}

namespace {

// The kept entry for `path` (an exact str), marked as just used; empty if
// none.  Sets no error.
Ref memo_lookup(ParseMemo* memo, Borrowed path) {
  Ref found;
  PyMutex_Lock(&memo->entries_lock);
  PyObject* raw = nullptr;
  if (memo->entries != nullptr && PyDict_GetItemRef(memo->entries, path.get(), &raw) > 0) {
    found = Ref::steal(raw);
    as_kept(found.get())->last_used = ++memo->clock;
  }
  PyMutex_Unlock(&memo->entries_lock);
  return found;
}

// Keeps `kept` for `path`; when the memo is full, the least recently used
// entry goes (found by its clock: a scan of the entries, made only when a
// new path was parsed, which costs far more).
void memo_store(ParseMemo* memo, Borrowed path, Borrowed kept) {
  // An evicted entry is released after the lock, whatever its release runs.
  Ref evicted_key, evicted;
  PyMutex_Lock(&memo->entries_lock);
  if (memo->entries != nullptr) {
    if (PyDict_GET_SIZE(memo->entries) >= kMemoCapacity) {
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr, *oldest_key = nullptr, *oldest = nullptr;
      while (PyDict_Next(memo->entries, &pos, &key, &value))
        if (oldest == nullptr || as_kept(value)->last_used < as_kept(oldest)->last_used) {
          oldest_key = key;
          oldest = value;
        }
      if (oldest != nullptr) {
        evicted_key = Ref::borrow(oldest_key);
        evicted = Ref::borrow(oldest);
        if (PyDict_DelItem(memo->entries, evicted_key.get()) < 0) PyErr_Clear();
      }
    }
    as_kept(kept.get())->last_used = ++memo->clock;
    if (PyDict_SetItem(memo->entries, path.get(), kept.get()) < 0) PyErr_Clear();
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

}  // namespace

extern const FunctionDef kResetParserLockInChild;
constexpr FunctionDef kResetParserLockInChild{
    .name = "_reset_parser_lock_after_fork",
    .doc = "_reset_parser_lock_after_fork()\n\n在 fork 出的子进程中释放由其他线程持有的 JsonPath 解析锁。",
    .params = {},
    .body = reset_parser_lock_in_child,
};

namespace {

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

}  // namespace

bool parse_for_evaluation(Call& c, Borrowed path, ParsedPath& out) {
  MapState& st = c.st<MapState>();
  Ref parse = c.global(Borrowed(st.str.parse));
  if (!parse) return false;
  if (parse.get() != st.genuine_parse) {
    out.tree = call(parse, {path});
    return static_cast<bool>(out.tree);
  }

  out.genuine = true;
  ParseMemo* memo = as_memo(st.memo);
  // Only exact str paths are kept: a subclass may read differently, and a
  // non-str path fails in the parser every time.
  const bool keyed = PyUnicode_CheckExact(path.get());
  auto from_kept = [&](Ref kept) {
    out.tree = Ref::borrow(as_kept(kept.get())->tree);
    out.program = as_kept(kept.get())->program;
    out.holder = std::move(kept);
    return true;
  };
  if (keyed) {
    if (Ref kept = memo_lookup(memo, path)) return from_kept(std::move(kept));
  }
  Ref tree;
  {
    ParserTurn turn(memo);
    // Another thread may have parsed the same path while this one waited.
    if (keyed) {
      if (Ref kept = memo_lookup(memo, path)) return from_kept(std::move(kept));
    }
    tree = call(parse, {path});
  }
  if (!tree || !keyed) {
    out.tree = std::move(tree);
    return static_cast<bool>(out.tree);
  }
  TreeCopier copier(st);
  Ref copy = copier.copy(tree);
  if (!copy) {
    if (!copier.unsupported) return false;
    out.tree = std::move(tree);
    return true;
  }
  std::unique_ptr<Program> program = compile_program(st, copy);
  if (!program && PyErr_Occurred()) return false;
  Ref kept = new_kept(st, copy, std::move(program));
  if (!kept) return false;
  memo_store(memo, path, kept);
  // The first caller evaluates the parser's own tree, which the copy equals.
  out.program = as_kept(kept.get())->program;
  out.holder = std::move(kept);
  out.tree = std::move(tree);
  return true;
}

// parse(path), through the module global `parse`.
Ref parse_path(Call& c, Borrowed path, Use use, bool* genuine) {
  ParsedPath parsed;
  if (!parse_for_evaluation(c, path, parsed)) return {};
  if (genuine != nullptr) *genuine = parsed.genuine;
  // A tree from the memo goes to a caller as a copy of its own.
  if (use == Use::Internal || !parsed.holder || parsed.tree.get() != as_kept(parsed.holder.get())->tree)
    return std::move(parsed.tree);
  TreeCopier copier(c.st<MapState>());
  Ref fresh = copier.copy(parsed.tree);
  if (!fresh && copier.unsupported)
    PyErr_SetString(PyExc_SystemError, "a kept JsonPath tree could not be copied");
  return fresh;
}


}  // namespace tavrin::mapvane
