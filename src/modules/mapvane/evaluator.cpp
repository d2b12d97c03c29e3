// The native evaluator of kept JsonPath trees.
//
// jsonpath-ng evaluates a tree by making a DatumInContext (value, path step,
// context) for every step, a list for every node and new Fields and Index
// objects for every match's path.  The four JsonPath helpers need only the
// values and the locations, so the walk below keeps the datums in an arena of
// plain structs and reads the containers directly.  Each node class has one
// function per operation (find, find_or_create, update, filter), written from
// jsonpath_ng/jsonpath.py of the releases served (1.15, 1.16, 1.17): the same
// steps in the same order, over the same objects.
//
// What the walk covers, and why that gives jsonpath-ng's answer exactly:
//   * containers of the exact types dict, list and tuple, leaves of the plain
//     built-in types (and the datetime family).  On these, every isinstance,
//     `.get`, `==`, `len` and lookup jsonpath-ng makes runs no Python code, so
//     doing the same operations in C gives the same results and errors;
//   * dict keys that cannot run code when compared or hashed (str, int, float,
//     bool, None, bytes, complex, plain objects and tuples of those).  A dict
//     lookup by a str name touches the keys of equal hash: a dict holding a
//     key of any other type hands the call over before the lookup.
// Anything else met while the walk has only read (another container type, an
// object leaf the path goes into, a key of another type, a shape jsonpath-ng
// reads in a way the walk does not copy) hands the whole call to jsonpath-ng:
// nothing the walk touched can tell it was read twice.  Calls that change the
// document first make a read-only pass over the same tree, so that the
// decision is taken before the first change.

#include "evaluator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "../../core/statements.hpp"

namespace tavrin::mapvane {

namespace {

// ---- values and keys ----------------------------------------------------------------

enum class Kind : std::uint8_t { Dict, List, Tuple, Plain, Mark, Foreign };

bool is_plain_type(MapState& st, PyTypeObject* t) {
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
      t == Py_TYPE(Py_None) || t == &PyBytes_Type || t == &PyComplex_Type)
    return true;
  // datetime's classes are static C types: no `get`, comparisons and
  // attribute lookups in C.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st.datetime_types); ++i)
    if (reinterpret_cast<PyObject*>(t) == PyTuple_GET_ITEM(st.datetime_types, i)) return true;
  return false;
}

Kind kind_of(MapState& st, PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyDict_Type) return Kind::Dict;
  if (t == &PyList_Type) return Kind::List;
  if (t == &PyTuple_Type) return Kind::Tuple;
  if (is_plain_type(st, t)) return Kind::Plain;
  if (t == reinterpret_cast<PyTypeObject*>(st.mark_type)) return Kind::Mark;
  return Kind::Foreign;
}

// A key whose hash and comparisons run no Python code.
bool is_safe_key(MapState& st, PyObject* k, int depth = 0) {
  PyTypeObject* t = Py_TYPE(k);
  if (is_plain_type(st, t) || t == &PyBaseObject_Type) return true;
  if (depth > 16) return false;
  if (t == &PyTuple_Type) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(k); ++i)
      if (!is_safe_key(st, PyTuple_GET_ITEM(k, i), depth + 1)) return false;
    return true;
  }
  return false;
}

// CPython 3.13 keeps in each dict's keys object the kind of its keys; a dict
// of the "unicode" kinds holds exact str keys only (any other key converts
// it), and a lookup by an exact str then compares str with str.  The byte is
// read only where the probe at import found it (see probe_key_kinds).
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
constexpr bool kKeyKindReadable = true;
std::uint8_t key_kind_byte(PyObject* dict) {
  const auto* keys = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
  return keys[sizeof(Py_ssize_t) + 2];  // dk_refcnt, dk_log2_size, dk_log2_index_bytes, dk_kind
}
#else
constexpr bool kKeyKindReadable = false;
std::uint8_t key_kind_byte(PyObject*) { return 0; }
#endif

// True when no key of `dict` can run code in a lookup or a hash.
bool keys_safe(MapState& st, PyObject* dict) {
  if (st.key_kinds_readable == Py_True && key_kind_byte(dict) != 0) return true;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value))
    if (!is_safe_key(st, key)) return false;
  return true;
}

// ---- the walk ------------------------------------------------------------------------

enum class Step : std::uint8_t { Root, This, Field, Index };

// A DatumInContext: the value, the path step from its context, the context.
struct Datum {
  Ref value;
  int context;  // index in the arena, -1 for none
  Step step;
  Ref key;           // Field: the name (from the tree) or the key (from the data)
  Py_ssize_t index;  // Index: as jsonpath-ng made it (negative when written so)
  int depth;         // steps from the top
};

// The matches of one node: the first eight inline, the rest on the heap
// (most nodes of most paths match a few values).
class Matches {
 public:
  void push_back(int d) {
    if (heap_.empty() && size_ < kInline) {
      inline_[size_++] = d;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + size_);
    heap_.push_back(d);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    size_ = 0;
    heap_.clear();
  }
  int operator[](std::size_t i) const { return begin()[i]; }
  const int* begin() const { return heap_.empty() ? inline_ : heap_.data(); }
  const int* end() const { return begin() + size_; }
  std::reverse_iterator<const int*> rbegin() const { return std::reverse_iterator<const int*>(end()); }
  std::reverse_iterator<const int*> rend() const { return std::reverse_iterator<const int*>(begin()); }

 private:
  static constexpr std::size_t kInline = 8;
  int inline_[kInline];
  std::size_t size_ = 0;
  std::vector<int> heap_;
};

// Deeper matches take jsonpath-ng's own way in _dict_delete: their full path
// is built by recursion in Python, which may fail on a deep document.
constexpr int kMaxMarkedDepth = 64;

class Walk {
 public:
  // `limits`: what the call may spend (padding only an update spends).
  Walk(MapState& st, const Program& program, bool mutating, CallLimits& limits)
      : st_(st), program_(program), mutating_(mutating), limits_(limits),
        v15_(PyTuple_GET_ITEM(st.op_types, static_cast<int>(Op::Wildcard)) == Py_None) {
    datums_.reserve(16);
  }

  // Reads the module globals the steps use; false with an error set.
  bool start() {
    PyObject* globals = PyModule_GetDict(st_.jsonpath_module);
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(globals, st_.str.not_set, &raw) < 0) return false;
    not_set_ = Ref::steal(raw);
    if (mutating_) {
      if (PyDict_GetItemRef(globals, st_.str.list_key, &raw) < 0) return false;
      list_key_ = Ref::steal(raw);
    }
    return true;
  }
  // NOT_SET and LIST_KEY as jsonpath-ng made them: objects whose hash and
  // comparisons run no code.
  bool globals_plain() const {
    return not_set_ && Py_IS_TYPE(not_set_.get(), &PyBaseObject_Type) &&
           (!mutating_ || (list_key_ && Py_IS_TYPE(list_key_.get(), &PyBaseObject_Type)));
  }

  // Once the document may have changed, nothing may hand the call over.
  void commit() { read_only_ = false; }
  // Whether the error set is that of the limit of visits.
  bool limit_reached() const { return limit_reached_; }
  // A dry run of find_or_create: the steps of find_or_create that find_or_create
  // would take, creating nothing (so, until the first place where it would
  // create or fail to, the steps of find); would_create() tells whether that
  // place was met.
  void dry_run(bool on) { dry_run_ = on; }
  bool would_create() const { return would_create_; }
  // Before each pass over the tree: the datums of the last one go, and its
  // walks may visit as many nodes again.
  void new_pass() {
    datums_.clear();
    limits_.new_pass();
  }

  int top(Borrowed value, Step step = Step::This) { return add(value.ref(), -1, step, Ref{}, 0); }
  PyObject* value(int d) const { return datums_[d].value.get(); }
  int depth(int d) const { return datums_[d].depth; }

  // ---- find: one function per node class
  Outcome find(int n, int d, Matches& out) {
    const Node& node = program_.nodes[n];
    switch (node.op) {
      case Op::Root: return find_root(d, out);
      case Op::This: out.push_back(d); return Outcome::Done;
      case Op::Child: return find_child(node, d, out, false);
      case Op::Parent: return find_parent(d, out);
      case Op::Where: return find_where(node, d, out, true);
      case Op::WhereNot: return find_where(node, d, out, false);
      case Op::Descendants: return find_descendants(node, d, out);
      case Op::Fields: return find_fields(node, d, out, false);
      case Op::Wildcard: return find_wildcard(d, out);
      case Op::Index: return find_index(node, d, out, false);
      case Op::Slice: return find_slice(node, d, out);
      case Op::FieldsStar: return find_fields_star(d, out, false);
      case Op::SliceAll: return find_slice_all(d, out);
    }
    return not_covered();
  }

  // ---- find_or_create: Child, Fields and Index create; the others find
  Outcome find_or_create(int n, int d, Matches& out) {
    const Node& node = program_.nodes[n];
    switch (node.op) {
      case Op::Child: return find_child(node, d, out, true);
      case Op::Fields: return find_fields(node, d, out, true);
      case Op::Index: return find_index(node, d, out, true);
      case Op::FieldsStar: return find_fields_star(d, out, true);
      default: return find(n, d, out);
    }
  }

  // ---- update(data, val)
  Outcome update(int n, Borrowed data, Borrowed val) {
    const Node& node = program_.nodes[n];
    switch (node.op) {
      case Op::Root:
      case Op::This: return Outcome::Done;  // returns val; nothing is stored
      case Op::Child: return update_child(node, data, val);
      case Op::Parent: return not_implemented();
      case Op::Where:
      case Op::WhereNot: return update_where(n, data, val);
      case Op::Descendants: return update_descendants(node, data, val);
      case Op::Fields: return update_fields(node.fields, data, val);
      case Op::Wildcard: return update_wildcard(data, val);
      case Op::Index: return update_index(node.indices, data, val);
      case Op::Slice:
      case Op::SliceAll: return update_slice(n, data, val);
      case Op::FieldsStar: return update_fields_star(data, val);
    }
    return not_covered();
  }

  // ---- filter(fn, data), fn being the sweep's test for a mark
  Outcome filter(int n, Borrowed data) {
    const Node& node = program_.nodes[n];
    switch (node.op) {
      case Op::Root:
      case Op::This: return Outcome::Done;  // fn(data) decides only the return value
      case Op::Child: return filter_child(node, data);
      case Op::Parent: return not_implemented();
      case Op::Where:
      case Op::WhereNot: return filter_where(n, data);
      case Op::Descendants: return filter_descendants(node, data);
      case Op::Fields: return filter_fields(node.fields, data);
      case Op::Wildcard:
      case Op::FieldsStar: return filter_every(data);
      case Op::Index: return filter_index(node.indices, data);
      case Op::Slice: return filter_slice(node, data);
      case Op::SliceAll: return filter_every(data);
    }
    return not_covered();
  }

  // `match.full_path.update(obj, mark)`: the full path is the chain of the
  // match's steps (Root and This drop out); its update finds every step but
  // the last from obj and updates the last in what it found.
  Outcome update_full_path(int match, Borrowed obj, Borrowed mark) {
    std::vector<int> chain;
    for (int d = match; datums_[d].context >= 0; d = datums_[d].context) chain.push_back(d);
    if (chain.empty()) return Outcome::Done;  // the match is the top: Root/This.update stores nothing
    std::reverse(chain.begin(), chain.end());
    Ref here = obj.ref();
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      Ref next;
      Outcome o = step_find(datums_[chain[i]], here, next);
      if (o != Outcome::Done) return o;
      if (!next) return Outcome::Done;  // the left part found nothing: nothing is stored
      here = std::move(next);
    }
    return step_update(datums_[chain.back()], here, mark);
  }

 private:
  int add(Ref value, int context, Step step, Ref key, Py_ssize_t index) {
    const int depth = context < 0 ? 0 : datums_[context].depth + 1;
    datums_.push_back(Datum{std::move(value), context, step, std::move(key), index, depth});
    return static_cast<int>(datums_.size() - 1);
  }

  Outcome not_covered() {
    if (read_only_) return Outcome::Generic;
    PyErr_SetString(PyExc_SystemError, "the JsonPath evaluator met an uncovered value after a change");
    return Outcome::Failed;
  }
  static Outcome failed() { return Outcome::Failed; }
  static Outcome not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    return Outcome::Failed;
  }

  // A key of the data becomes a Fields path step.  The calls that change
  // the document hash it later (full paths, Where and Slice updates); None
  // reads as jsonpath-ng's auto id and 1.15 reads a key '*' as a wildcard.
  bool key_usable_as_step(PyObject* key) {
    if (!mutating_) return true;
    if (key == Py_None || !is_safe_key(st_, key)) return false;
    return !(v15_ && is_star(key));
  }
  static bool is_star(PyObject* key) {
    return PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == 1 && PyUnicode_READ_CHAR(key, 0) == '*';
  }

  // dict.get(key, NOT_SET) as get_field_datum reads it: `found` is empty when
  // the key is missing or holds NOT_SET.  The except clause of
  // get_field_datum swallows TypeError and AttributeError.
  Outcome dict_get(PyObject* dict, PyObject* key, Ref& found) {
    if (read_only_ && !keys_safe(st_, dict)) return Outcome::Generic;
    PyObject* raw = nullptr;
    const int rc = PyDict_GetItemRef(dict, key, &raw);
    found = Ref::steal(raw);
    if (rc < 0) return swallow_lookup_error();
    if (found && found.get() == not_set_.get()) found.reset();
    return Outcome::Done;
  }
  static Outcome swallow_lookup_error() {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return Outcome::Done;
    }
    return Outcome::Failed;
  }

  // The (key, value) pairs of a dict in order, for Wildcard and `..`.
  Outcome dict_items(PyObject* dict, std::vector<std::pair<Ref, Ref>>& items) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!key_usable_as_step(key)) return not_covered();
      items.emplace_back(Ref::borrow(key), Ref::borrow(value));
    }
    return Outcome::Done;
  }

  void add_elements(int d, Matches& out) {
    // A list or tuple: one datum per element, path Index(i).
    PyObject* seq = value(d);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i)
      out.push_back(add(Ref::borrow(PySequence_Fast_GET_ITEM(value(d), i)), d, Step::Index, Ref{}, i));
  }

  // -- Root: the top of the datum's chain, as a new datum
  Outcome find_root(int d, Matches& out) {
    int top_d = d;
    while (datums_[top_d].context >= 0) top_d = datums_[top_d].context;
    out.push_back(add(datums_[top_d].value.dup(), -1, Step::Root, Ref{}, 0));
    return Outcome::Done;
  }

  // -- Child: right over each match of left (create: find_or_create on both)
  Outcome find_child(const Node& node, int d, Matches& out, bool create) {
    Matches lefts;
    Outcome o = create ? find_or_create(node.left, d, lefts) : find(node.left, d, lefts);
    if (o != Outcome::Done) return o;
    for (int s : lefts) {
      o = create ? find_or_create(node.right, s, out) : find(node.right, s, out);
      if (o != Outcome::Done) return o;
    }
    return Outcome::Done;
  }

  // -- Parent: the context; `assert context is not None` at the top
  Outcome find_parent(int d, Matches& out) {
    const int context = datums_[d].context;
    if (context < 0) {
      PyErr_SetNone(PyExc_AssertionError);
      return Outcome::Failed;
    }
    out.push_back(context);
    return Outcome::Done;
  }

  // -- Where / WhereNot: the matches of left for which right finds something / nothing
  Outcome find_where(const Node& node, int d, Matches& out, bool keep_found) {
    Matches lefts;
    Outcome o = find(node.left, d, lefts);
    if (o != Outcome::Done) return o;
    for (int s : lefts) {
      Matches found;
      o = find(node.right, s, found);
      if (o != Outcome::Done) return o;
      if (found.empty() != keep_found) out.push_back(s);
    }
    return Outcome::Done;
  }

  // One more node taken off a `..` walk's stack, or the pass's limit
  // reached: false with `fail`'s error set.
  bool visit_counted(void (*fail)()) {
    if (limits_.visit(fail)) return true;
    limit_reached_ = true;
    return false;
  }

  // -- Descendants: right over every datum below each match of left, depth
  // first in pre-order; lists and dicts are entered, tuples are not.  The
  // document was checked by guard_descent, so the walk ends; every datum
  // taken off the stack counts against the pass's visits, before right's
  // find is asked about it, as the generic path counts it.
  Outcome find_descendants(const Node& node, int d, Matches& out) {
    Matches lefts;
    Outcome o = find(node.left, d, lefts);
    if (o != Outcome::Done) return o;
    std::vector<int> stack(lefts.rbegin(), lefts.rend());
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      if (!visit_counted(fail_walk_visits)) return failed();
      o = find(node.right, x, out);
      if (o != Outcome::Done) return o;
      switch (kind_of(st_, value(x))) {
        case Kind::List: {
          const std::size_t first = stack.size();
          const Py_ssize_t n = PyList_GET_SIZE(value(x));
          for (Py_ssize_t i = 0; i < n; ++i)
            stack.push_back(add(Ref::borrow(PyList_GET_ITEM(value(x), i)), x, Step::Index, Ref{}, i));
          std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
          break;
        }
        case Kind::Dict: {
          std::vector<std::pair<Ref, Ref>> items;
          o = dict_items(value(x), items);
          if (o != Outcome::Done) return o;
          for (auto it = items.rbegin(); it != items.rend(); ++it)
            stack.push_back(add(std::move(it->second), x, Step::Field, std::move(it->first), 0));
          break;
        }
        case Kind::Tuple:
        case Kind::Plain:
        case Kind::Mark: break;
        case Kind::Foreign: return not_covered();  // isinstance(value, list) may run its code
      }
    }
    return Outcome::Done;
  }

  // -- Fields: each name looked up with .get; create stores {} under a missing one
  Outcome find_fields(const Node& node, int d, Matches& out, bool create) {
    const Kind kind = kind_of(st_, value(d));
    if (kind == Kind::Foreign) return not_covered();
    for (PyObject* name : node.fields) {
      if (kind != Kind::Dict) continue;  // no .get: AttributeError, swallowed
      Ref found;
      Outcome o = dict_get(value(d), name, found);
      if (o != Outcome::Done) return o;
      if (!found && PyErr_Occurred()) return failed();
      if (!found) {
        if (!create) continue;
        if (dry_run_) {
          would_create_ = true;
          continue;
        }
        found = Ref::steal(PyDict_New());
        if (!found) return failed();
        if (PyDict_SetItem(value(d), name, found.get()) < 0) {
          found.reset();
          o = swallow_lookup_error();
          if (o != Outcome::Done) return o;
          continue;
        }
      }
      out.push_back(add(std::move(found), d, Step::Field, Ref::borrow(name), 0));
    }
    return Outcome::Done;
  }

  // -- Wildcard (1.16 on): every element of a list or tuple, every member of a dict
  Outcome find_wildcard(int d, Matches& out) {
    switch (kind_of(st_, value(d))) {
      case Kind::List:
      case Kind::Tuple: add_elements(d, out); return Outcome::Done;
      case Kind::Dict: {
        std::vector<std::pair<Ref, Ref>> items;
        Outcome o = dict_items(value(d), items);
        if (o != Outcome::Done) return o;
        for (auto& [key, member] : items) out.push_back(add(std::move(member), d, Step::Field, std::move(key), 0));
        return Outcome::Done;
      }
      case Kind::Plain:
      case Kind::Mark: return Outcome::Done;  // no .keys(): nothing
      case Kind::Foreign: break;
    }
    return not_covered();
  }

  // -- Fields('*') in 1.15: the elements of a list or tuple, else every key
  // of the value read back with .get (create stores {} over NOT_SET)
  Outcome find_fields_star(int d, Matches& out, bool create) {
    switch (kind_of(st_, value(d))) {
      case Kind::List:
      case Kind::Tuple: add_elements(d, out); return Outcome::Done;
      case Kind::Plain:
      case Kind::Mark: return Outcome::Done;
      case Kind::Foreign: return not_covered();
      case Kind::Dict: break;
    }
    std::vector<Ref> keys;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *member = nullptr;
    while (PyDict_Next(value(d), &pos, &key, &member)) {
      // each key is hashed by .get, and None compares equal to auto_id_field
      if (key == Py_None || !is_safe_key(st_, key) || is_star(key)) return not_covered();
      keys.push_back(Ref::borrow(key));
    }
    for (Ref& k : keys) {
      Ref found;
      Outcome o = dict_get(value(d), k.get(), found);
      if (o != Outcome::Done) return o;
      if (!found) {
        if (PyErr_Occurred()) return failed();
        if (!create) continue;
        if (dry_run_) {
          would_create_ = true;
          continue;
        }
        found = Ref::steal(PyDict_New());
        if (!found || PyDict_SetItem(value(d), k.get(), found.get()) < 0) return failed();
      }
      out.push_back(add(std::move(found), d, Step::Field, std::move(k), 0));
    }
    return Outcome::Done;
  }

  // -- Index: the given positions of a list or tuple; create first turns an
  // empty dict into a list (under jsonpath-ng's LIST_KEY) and pads the list
  Outcome find_index(const Node& node, int d, Matches& out, bool create) {
    const Kind kind = kind_of(st_, value(d));
    if (kind == Kind::Foreign) return not_covered();
    if (create && dry_run_) {
      // only a list or tuple long enough goes on as find would
      const bool long_enough = (kind == Kind::List || kind == Kind::Tuple) &&
                               PySequence_Fast_GET_SIZE(value(d)) >
                                   *std::max_element(node.indices.begin(), node.indices.end());
      would_create_ = would_create_ || !long_enough;
    } else if (create) {
      // `datum.value == {}`: only an empty dict equals it among these kinds
      if (kind == Kind::Dict && PyDict_GET_SIZE(value(d)) == 0) {
        Outcome o = convert_empty_dict(d);
        if (o != Outcome::Done) return o;
      }
      Outcome o = pad(node.indices, value(d));
      if (o != Outcome::Done) return o;
    }
    const Kind now = kind_of(st_, value(d));
    if (now != Kind::List && now != Kind::Tuple) return Outcome::Done;
    for (Py_ssize_t index : node.indices) {
      // `datum.value and -len <= index < len`, read again for every index
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(value(d));
      if (n == 0 || index < -n || index >= n) continue;
      PyObject* item = PySequence_Fast_GET_ITEM(value(d), index < 0 ? index + n : index);
      out.push_back(add(Ref::borrow(item), d, Step::Index, Ref{}, index));
    }
    return Outcome::Done;
  }

  // datum.value = _create_list_key(datum.value): the empty dict gets
  // {LIST_KEY: [{}]}, and the value setter stores the new list through the
  // datum's own path into its context's value.
  Outcome convert_empty_dict(int d) {
    Ref first = Ref::steal(PyDict_New());
    if (!first) return failed();
    Ref list = Ref::steal(PyList_New(1));
    if (!list) return failed();
    PyList_SET_ITEM(list.get(), 0, first.release());
    if (PyObject_SetItem(value(d), list_key_.get(), list.get()) < 0) return failed();
    const int context = datums_[d].context;
    if (context >= 0 && value(context) != Py_None) {
      Ref parent = datums_[context].value.dup();
      Outcome o = step_update(datums_[d], parent, list);
      if (o != Outcome::Done) return o;
    }
    datums_[d].value = std::move(list);
    return Outcome::Done;
  }

  // _pad_value: `len(value) <= max(indices)` makes `value += [{} ...]`,
  // within what the update may still add.
  Outcome pad(const std::vector<Py_ssize_t>& indices, PyObject* target) {
    const Py_ssize_t most = *std::max_element(indices.begin(), indices.end());
    const Py_ssize_t n = PyObject_Size(target);
    if (n < 0) return failed();
    if (n > most) return Outcome::Done;
    const Py_ssize_t count = most - n + 1;
    if (count > limits_.pads_left) {
      Ref index = Ref::steal(PyLong_FromSsize_t(most));
      Ref needed = Ref::steal(PyLong_FromSsize_t(count));
      if (index && needed) fail_padding(index, needed, limits_.pads_left);
      return failed();
    }
    limits_.pads_left -= count;
    Ref extra = Ref::steal(PyList_New(count));
    if (!extra) return failed();
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* empty = PyDict_New();
      if (!empty) return failed();
      PyList_SET_ITEM(extra.get(), i, empty);
    }
    Ref held = Ref::borrow(target);
    Ref grown = Ref::steal(PyNumber_InPlaceAdd(held.get(), extra.get()));
    return grown ? Outcome::Done : failed();
  }

  // -- Slice: range(len)[start:end:step] of a list or tuple; step 0 finds nothing
  Outcome find_slice(const Node& node, int d, Matches& out) {
    const Kind kind = kind_of(st_, value(d));
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::List && kind != Kind::Tuple) return Outcome::Done;
    if (node.has_step && node.step == 0) return Outcome::Done;
    std::vector<Py_ssize_t> positions;
    slice_positions(node, PySequence_Fast_GET_SIZE(value(d)), positions);
    for (Py_ssize_t i : positions)
      out.push_back(add(Ref::borrow(PySequence_Fast_GET_ITEM(value(d), i)), d, Step::Index, Ref{}, i));
    return Outcome::Done;
  }

  // -- Slice() with no bounds in 1.15: the members of a dict too
  Outcome find_slice_all(int d, Matches& out) {
    switch (kind_of(st_, value(d))) {
      case Kind::Dict: {
        std::vector<std::pair<Ref, Ref>> items;
        Outcome o = dict_items(value(d), items);
        if (o != Outcome::Done) return o;
        for (auto& [key, member] : items) {
          if (is_star(key.get())) return not_covered();  // Fields('*') as its path reads as a wildcard
          out.push_back(add(std::move(member), d, Step::Field, std::move(key), 0));
        }
        return Outcome::Done;
      }
      case Kind::List:
      case Kind::Tuple: add_elements(d, out); return Outcome::Done;
      case Kind::Plain:
      case Kind::Mark: return Outcome::Done;
      case Kind::Foreign: break;
    }
    return not_covered();
  }

  static void slice_positions(const Node& node, Py_ssize_t length, std::vector<Py_ssize_t>& out) {
    const Py_ssize_t step = node.has_step ? node.step : 1;
    Py_ssize_t start = node.has_start ? node.start : (step < 0 ? PY_SSIZE_T_MAX : 0);
    Py_ssize_t stop = node.has_stop ? node.stop : (step < 0 ? PY_SSIZE_T_MIN : PY_SSIZE_T_MAX);
    const Py_ssize_t count = PySlice_AdjustIndices(length, &start, &stop, step);
    for (Py_ssize_t i = 0; i < count; ++i) out.push_back(start + i * step);
  }

  // ---- one path step, as the Fields(key) or Index(i) object of a datum's path

  // step.find(here): the one value the step leads to, empty for none
  Outcome step_find(const Datum& step, Borrowed here, Ref& next) {
    const Kind kind = kind_of(st_, here.get());
    if (kind == Kind::Foreign) return not_covered();
    if (step.step == Step::Field) {
      if (kind != Kind::Dict) return Outcome::Done;
      Outcome o = dict_get(here.get(), step.key.get(), next);
      if (o == Outcome::Done && !next && PyErr_Occurred()) return failed();
      return o;
    }
    if (step.step == Step::Index) {
      if (kind != Kind::List && kind != Kind::Tuple) return Outcome::Done;
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(here.get());
      if (n == 0 || step.index < -n || step.index >= n) return Outcome::Done;
      next = Ref::borrow(PySequence_Fast_GET_ITEM(here.get(), step.index < 0 ? step.index + n : step.index));
      return Outcome::Done;
    }
    next = here.ref();  // Root and This lead to the value itself
    return Outcome::Done;
  }

  // step.update(data, val)
  Outcome step_update(const Datum& step, Borrowed data, Borrowed val) {
    if (step.step == Step::Field) {
      Ref key = step.key.dup();
      std::vector<PyObject*> one{key.get()};
      return update_fields(one, data, val);
    }
    if (step.step == Step::Index) return update_index({step.index}, data, val);
    return Outcome::Done;
  }

  // step.filter(fn, data)
  Outcome step_filter(const Datum& step, Borrowed data) {
    if (step.step == Step::Field) {
      Ref key = step.key.dup();
      std::vector<PyObject*> one{key.get()};
      return filter_fields(one, data);
    }
    if (step.step == Step::Index) return filter_index({step.index}, data);
    return Outcome::Done;  // Root/This: fn(data) decides only the return value
  }

  // ---- update

  Outcome update_child(const Node& node, Borrowed data, Borrowed val) {
    Matches lefts;
    Outcome o = find(node.left, top(data), lefts);
    if (o != Outcome::Done) return o;
    for (int s : lefts) {
      Ref here = datums_[s].value.dup();
      o = update(node.right, here, val);
      if (o != Outcome::Done) return o;
    }
    return Outcome::Done;
  }

  // Where.update: each match's own path step applied to `data`
  Outcome update_where(int n, Borrowed data, Borrowed val) {
    Matches matches;
    Outcome o = find(n, top(data), matches);
    if (o != Outcome::Done) return o;
    for (int m : matches) {
      o = step_update(datums_[m], data, val);
      if (o != Outcome::Done) return o;
    }
    return Outcome::Done;
  }

  // Descendants.update: right updated in each list and dict below the
  // matches of left, whose children are read after the update.  A value
  // stored by the update may hold the container it went into: the walk
  // meets a container already on its way down and stops with RecursionError.
  // Every entry the update's walk takes off its stack counts against the
  // pass's visits, as the generic path counts it.
  Outcome update_descendants(const Node& node, Borrowed data, Borrowed val) {
    return descend(node, data, fail_update_visits, [&](Borrowed here) { return update(node.right, here, val); });
  }

  // The walk of Descendants' update and filter; `fail` sets the error of
  // the pass's limit of visits.
  template <class Visit>
  Outcome descend(const Node& node, Borrowed data, void (*fail)(), Visit&& visit) {
    Matches lefts;
    Outcome o = find(node.left, top(data), lefts);
    if (o != Outcome::Done) return o;
    struct Entry {
      Ref value;
      std::size_t depth;
    };
    std::vector<Entry> stack;
    for (auto it = lefts.rbegin(); it != lefts.rend(); ++it) stack.push_back({datums_[*it].value.dup(), 0});
    std::vector<PyObject*> way;  // the containers on the way down; each is held by `held`
    std::vector<Ref> held;
    std::unordered_set<PyObject*> on_way;
    while (!stack.empty()) {
      Entry entry = std::move(stack.back());
      stack.pop_back();
      if (!visit_counted(fail)) return failed();
      while (way.size() > entry.depth) {
        on_way.erase(way.back());
        way.pop_back();
        held.pop_back();
      }
      const Kind kind = kind_of(st_, entry.value.get());
      if (kind == Kind::Foreign) return not_covered();
      if (kind != Kind::List && kind != Kind::Dict) continue;
      if (on_way.count(entry.value.get())) {
        fail_contains_itself();
        return failed();
      }
      o = visit(entry.value);
      if (o != Outcome::Done) return o;
      way.push_back(entry.value.get());
      on_way.insert(entry.value.get());
      held.push_back(entry.value.dup());
      const std::size_t first = stack.size();
      if (kind == Kind::List) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entry.value.get()); ++i)
          stack.push_back({Ref::borrow(PyList_GET_ITEM(entry.value.get(), i)), entry.depth + 1});
      } else {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *member = nullptr;
        while (PyDict_Next(entry.value.get(), &pos, &key, &member))
          stack.push_back({Ref::borrow(member), entry.depth + 1});
      }
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
    return Outcome::Done;
  }

  // Fields update: a value without .get is left alone; else each name
  // present (`name in data`) is stored over.
  Outcome update_fields(const std::vector<PyObject*>& names, Borrowed data, Borrowed val) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::Dict) return Outcome::Done;
    for (PyObject* name : names) {
      const int present = PyDict_Contains(data.get(), name);
      if (present < 0) return failed();
      if (present && PyDict_SetItem(data.get(), name, val.get()) < 0) return failed();
    }
    return Outcome::Done;
  }

  // Fields('*') update in 1.15: a list through Slice().update, a dict over every key
  Outcome update_fields_star(Borrowed data, Borrowed val) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::List) return update_every_element(data, val);
    return update_every_member(data, val);
  }

  // Wildcard update: every element of a list, every member of a dict
  Outcome update_wildcard(Borrowed data, Borrowed val) {
    if (kind_of(st_, data.get()) == Kind::List) return update_every_element(data, val);
    return update_every_member(data, val);
  }

  Outcome update_every_element(Borrowed data, Borrowed val) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.get()); ++i) {
      if (PyList_SetItem(data.get(), i, Py_NewRef(val.get())) < 0) return failed();
    }
    return Outcome::Done;
  }

  Outcome update_every_member(Borrowed data, Borrowed val) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::Dict) return Outcome::Done;
    std::vector<Ref> keys;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *member = nullptr;
    while (PyDict_Next(data.get(), &pos, &key, &member)) keys.push_back(Ref::borrow(key));
    for (Ref& k : keys) {
      const int present = PyDict_Contains(data.get(), k.get());
      if (present < 0) return failed();
      if (present && PyDict_SetItem(data.get(), k.get(), val.get()) < 0) return failed();
    }
    return Outcome::Done;
  }

  // Index update: only lists; each index in range is stored over (a list
  // value gives its first element, popped)
  Outcome update_index(const std::vector<Py_ssize_t>& indices, Borrowed data, Borrowed val) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::List) return Outcome::Done;
    for (Py_ssize_t index : indices) {
      const Py_ssize_t n = PyList_GET_SIZE(data.get());
      if (index < -n || index >= n) continue;
      Ref stored;
      if (PyList_Check(val.get())) {
        // only the list this module made for an empty dict gets here
        stored = Ref::steal(PyObject_CallMethod(val.get(), "pop", "i", 0));
        if (!stored) return failed();
      } else {
        stored = val.ref();
      }
      const Py_ssize_t now = PyList_GET_SIZE(data.get());
      if (index < -now || index >= now) {
        PyErr_SetString(PyExc_IndexError, "list assignment index out of range");
        return failed();
      }
      if (PyList_SetItem(data.get(), index < 0 ? index + now : index, stored.release()) < 0) return failed();
    }
    return Outcome::Done;
  }

  // Slice update: each match's own path step applied to `data`
  Outcome update_slice(int n, Borrowed data, Borrowed val) { return update_where(n, data, val); }

  // ---- filter

  Outcome filter_child(const Node& node, Borrowed data) {
    Matches lefts;
    Outcome o = find(node.left, top(data), lefts);
    if (o != Outcome::Done) return o;
    for (int s : lefts) {
      Ref here = datums_[s].value.dup();
      o = filter(node.right, here);
      if (o != Outcome::Done) return o;
    }
    return Outcome::Done;
  }

  // Where.filter: each match's own path step filters the match's value
  Outcome filter_where(int n, Borrowed data) {
    Matches matches;
    Outcome o = find(n, top(data), matches);
    if (o != Outcome::Done) return o;
    for (int m : matches) {
      Ref here = datums_[m].value.dup();
      o = step_filter(datums_[m], here);
      if (o != Outcome::Done) return o;
    }
    return Outcome::Done;
  }

  Outcome filter_descendants(const Node& node, Borrowed data) {
    return descend(node, data, fail_walk_visits, [&](Borrowed here) { return filter(node.right, here); });
  }

  bool is_mark(PyObject* v) const { return Py_IS_TYPE(v, reinterpret_cast<PyTypeObject*>(st_.mark_type)); }

  // Fields filter: each name present whose value is a mark is popped
  Outcome filter_fields(const std::vector<PyObject*>& names, Borrowed data) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::Dict) return Outcome::Done;
    for (PyObject* name : names) {
      PyObject* raw = nullptr;
      const int present = PyDict_GetItemRef(data.get(), name, &raw);
      Ref member = Ref::steal(raw);
      if (present < 0) return failed();
      if (present && is_mark(member.get()) && PyDict_DelItem(data.get(), name) < 0) return failed();
    }
    return Outcome::Done;
  }

  // Wildcard filter (and 1.15's Fields('*') and Slice()): the marks among
  // the elements of a list or the members of a dict go
  Outcome filter_every(Borrowed data) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind == Kind::List) {
      std::vector<bool> remove(static_cast<std::size_t>(PyList_GET_SIZE(data.get())));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.get()); ++i) remove[i] = is_mark(PyList_GET_ITEM(data.get(), i));
      return remove_positions(data, remove);
    }
    if (kind != Kind::Dict) return Outcome::Done;
    std::vector<Ref> doomed;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *member = nullptr;
    while (PyDict_Next(data.get(), &pos, &key, &member))
      if (is_mark(member)) doomed.push_back(Ref::borrow(key));
    for (Ref& k : doomed)
      if (PyDict_DelItem(data.get(), k.get()) < 0) return failed();
    return Outcome::Done;
  }

  // Index filter: the distinct positions in range whose element is a mark
  Outcome filter_index(const std::vector<Py_ssize_t>& indices, Borrowed data) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::List) return Outcome::Done;
    const Py_ssize_t n = PyList_GET_SIZE(data.get());
    std::vector<bool> remove(static_cast<std::size_t>(n));
    for (Py_ssize_t index : indices) {
      if (index < -n || index >= n) continue;
      const Py_ssize_t position = index < 0 ? index + n : index;
      if (is_mark(PyList_GET_ITEM(data.get(), position))) remove[position] = true;
    }
    return remove_positions(data, remove);
  }

  Outcome filter_slice(const Node& node, Borrowed data) {
    const Kind kind = kind_of(st_, data.get());
    if (kind == Kind::Foreign) return not_covered();
    if (kind != Kind::List || (node.has_step && node.step == 0)) return Outcome::Done;
    const Py_ssize_t n = PyList_GET_SIZE(data.get());
    std::vector<Py_ssize_t> positions;
    slice_positions(node, n, positions);
    std::vector<bool> remove(static_cast<std::size_t>(n));
    for (Py_ssize_t p : positions)
      if (is_mark(PyList_GET_ITEM(data.get(), p))) remove[p] = true;
    return remove_positions(data, remove);
  }

  // data[:] = the elements not removed, when any is (the same list object)
  Outcome remove_positions(Borrowed data, const std::vector<bool>& remove) {
    if (std::find(remove.begin(), remove.end(), true) == remove.end()) return Outcome::Done;
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return failed();
    for (std::size_t i = 0; i < remove.size(); ++i)
      if (!remove[i] && PyList_Append(kept.get(), PyList_GET_ITEM(data.get(), static_cast<Py_ssize_t>(i))) < 0)
        return failed();
    return PyList_SetSlice(data.get(), 0, PY_SSIZE_T_MAX, kept.get()) < 0 ? failed() : Outcome::Done;
  }

  MapState& st_;
  const Program& program_;
  bool mutating_;
  CallLimits& limits_;
  bool v15_;
  bool read_only_ = true;
  bool limit_reached_ = false;
  bool dry_run_ = false;
  bool would_create_ = false;
  Ref not_set_, list_key_;
  std::vector<Datum> datums_;
};

// ---- compiling a kept tree -----------------------------------------------------------

class Compiler {
 public:
  explicit Compiler(MapState& st) : st_(st) {}
  bool error = false;  // a Python error is set

  // The node's index in the program, or -1 (not covered, or error).
  int compile(PyObject* tree, Program& program, int depth = 0) {
    if (depth > kMaxTreeDepth) return -1;
    int op = -1;
    for (int i = 0; i < kOpClasses; ++i) {
      PyObject* cls = PyTuple_GET_ITEM(st_.op_types, i);
      if (cls != Py_None && reinterpret_cast<PyObject*>(Py_TYPE(tree)) == cls) op = i;
    }
    if (op < 0) return -1;
    Ref attrs = Ref::steal(PyObject_GenericGetDict(tree, nullptr));
    if (!attrs) return fail();
    Node node{static_cast<Op>(op)};
    switch (node.op) {
      case Op::Root:
      case Op::This:
      case Op::Parent:
      case Op::Wildcard: break;
      case Op::Child:
      case Op::Where:
      case Op::WhereNot:
      case Op::Descendants: {
        Ref left = attr(attrs, st_.str.left), right = attr(attrs, st_.str.right);
        if (!left || !right) return -1;
        node.left = compile(left.get(), program, depth + 1);
        if (node.left < 0) return -1;
        node.right = compile(right.get(), program, depth + 1);
        if (node.right < 0) return -1;
        if (node.op == Op::Descendants) program.has_descendants = true;
        break;
      }
      case Op::Fields:
        if (!compile_fields(attrs, node)) return -1;
        break;
      case Op::Index:
        if (!compile_index(attrs, node)) return -1;
        break;
      case Op::Slice:
        if (!compile_slice(attrs, node)) return -1;
        break;
      case Op::FieldsStar:
      case Op::SliceAll: return -1;
    }
    program.nodes.push_back(std::move(node));
    return static_cast<int>(program.nodes.size() - 1);
  }

 private:
  int fail() {
    error = true;
    return -1;
  }

  // An attribute from the node's __dict__; empty (no error) when absent.
  Ref attr(const Ref& attrs, PyObject* name) {
    PyObject* raw = nullptr;
    if (PyDict_GetItemRef(attrs.get(), name, &raw) < 0) {
      fail();
      return {};
    }
    return Ref::steal(raw);
  }

  bool v15() const { return PyTuple_GET_ITEM(st_.op_types, static_cast<int>(Op::Wildcard)) == Py_None; }

  // The wildcard flag the hand-built forms carry from 1.16 on: parsed trees
  // never set it.
  bool not_deprecated_wildcard(const Ref& attrs) {
    Ref flag = attr(attrs, st_.str.deprecated_wildcard);
    return flag.get() == Py_False;
  }

  bool compile_fields(const Ref& attrs, Node& node) {
    Ref fields = attr(attrs, st_.str.fields);
    if (!fields || !PyTuple_CheckExact(fields.get()) || PyTuple_GET_SIZE(fields.get()) == 0) return false;
    bool star = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
      PyObject* name = PyTuple_GET_ITEM(fields.get(), i);
      if (!PyUnicode_CheckExact(name)) return false;
      star = star || PyUnicode_CompareWithASCIIString(name, "*") == 0;
      node.fields.push_back(name);  // held by the kept tree, which nothing changes
    }
    if (v15()) {
      if (star) node.op = Op::FieldsStar;
      return true;
    }
    return not_deprecated_wildcard(attrs);
  }

  bool compile_index(const Ref& attrs, Node& node) {
    Ref indices = attr(attrs, st_.str.indices);
    if (!indices || !PyTuple_CheckExact(indices.get()) || PyTuple_GET_SIZE(indices.get()) == 0) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(indices.get()); ++i) {
      PyObject* index = PyTuple_GET_ITEM(indices.get(), i);
      if (!PyLong_CheckExact(index)) return false;
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      if (overflow || v < PY_SSIZE_T_MIN / 2 || v > PY_SSIZE_T_MAX / 2) return false;
      node.indices.push_back(static_cast<Py_ssize_t>(v));
    }
    return true;
  }

  bool compile_bound(const Ref& attrs, PyObject* name, Py_ssize_t& out, bool& present) {
    Ref v = attr(attrs, name);
    if (!v) return false;
    if (v.get() == Py_None) return true;
    if (!PyLong_CheckExact(v.get())) return false;
    out = PyNumber_AsSsize_t(v.get(), nullptr);  // clamped, as slice() clamps
    if (out == -1 && PyErr_Occurred()) {
      fail();
      return false;
    }
    present = true;
    return true;
  }

  bool compile_slice(const Ref& attrs, Node& node) {
    if (!compile_bound(attrs, st_.str.start, node.start, node.has_start) ||
        !compile_bound(attrs, st_.str.end, node.stop, node.has_stop) ||
        !compile_bound(attrs, st_.str.step, node.step, node.has_step))
      return false;
    if (node.has_step && node.step < -PY_SSIZE_T_MAX) node.step = -PY_SSIZE_T_MAX;
    if (v15()) {
      if (!node.has_start && !node.has_stop && !node.has_step) node.op = Op::SliceAll;
      return true;
    }
    return not_deprecated_wildcard(attrs);
  }

  MapState& st_;
};

// The update value the fast path stores: a plain leaf, or an exact dict,
// list or tuple of plain things (which the walk may go into after storing
// it).  A list value is taken element by element by jsonpath-ng, and a
// callable is called: both take the generic way.
bool plain_value(MapState& st, PyObject* v, std::unordered_set<PyObject*>& seen, int depth) {
  switch (kind_of(st, v)) {
    case Kind::Plain: return true;
    case Kind::Mark:
    case Kind::Foreign: return false;
    default: break;
  }
  if (depth > kMaxTreeDepth) return false;
  if (!seen.insert(v).second) return true;
  if (PyDict_CheckExact(v)) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *member = nullptr;
    while (PyDict_Next(v, &pos, &key, &member))
      if (key == Py_None || !is_safe_key(st, key) || !plain_value(st, member, seen, depth + 1)) return false;
    return true;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!plain_value(st, PySequence_Fast_GET_ITEM(v, i), seen, depth + 1)) return false;
  return true;
}

// An error of a read-only pass is not the call's answer when jsonpath-ng
// would have taken another way (find_or_create, marks): the call goes to it.
Outcome hand_over_unless_memory(Outcome o) {
  if (o != Outcome::Failed) return o;
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) return o;
  PyErr_Clear();
  return Outcome::Generic;
}

}  // namespace

std::unique_ptr<Program> compile_program(MapState& st, Borrowed tree) {
  if (st.op_types == Py_None) return nullptr;
  auto program = std::make_unique<Program>();
  Compiler compiler(st);
  program->root = compiler.compile(tree.get(), *program);
  if (program->root < 0) return nullptr;  // with the error set when compiler.error
  // The walk starts at the leftmost leaf: a Root anywhere else is an inner one.
  int start = program->root;
  while (program->nodes[start].left >= 0) start = program->nodes[start].left;
  for (std::size_t i = 0; i < program->nodes.size(); ++i) {
    const Op op = program->nodes[i].op;
    program->has_parent = program->has_parent || op == Op::Parent;
    program->inner_root = program->inner_root || (op == Op::Root && static_cast<int>(i) != start);
  }
  return program;
}

int fast_path_open(MapState& st, Borrowed obj) {
  if (st.op_types == Py_None) return 0;
  PyTypeObject* t = Py_TYPE(obj.get());
  if (t != &PyDict_Type && t != &PyList_Type && t != &PyTuple_Type) return 0;
  PyObject* raw = nullptr;
  if (PyDict_GetItemRef(PyModule_GetDict(st.jsonpath_module), st.str.auto_id_field, &raw) < 0) return -1;
  Ref auto_id = Ref::steal(raw);
  return !auto_id || auto_id.get() == Py_None;
}

Outcome fast_find_all(MapState& st, const Program& program, Borrowed obj, Ref& values, CallLimits& limits) {
  Walk walk(st, program, false, limits);
  if (!walk.start()) return Outcome::Failed;
  if (!walk.globals_plain()) return Outcome::Generic;
  walk.new_pass();
  Matches matches;
  Outcome o = walk.find(program.root, walk.top(obj), matches);
  if (o != Outcome::Done) return o;
  values = Ref::steal(PyList_New(static_cast<Py_ssize_t>(matches.size())));
  if (!values) return Outcome::Failed;
  for (std::size_t i = 0; i < matches.size(); ++i)
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), Py_NewRef(walk.value(matches[i])));
  return Outcome::Done;
}

Outcome fast_update(MapState& st, const Program& program, Borrowed obj, Borrowed value, CallLimits& limits) {
  if (program.has_parent || program.inner_root) return Outcome::Generic;
  if (PyList_CheckExact(value.get())) return Outcome::Generic;  // Index takes its elements one by one
  std::unordered_set<PyObject*> seen;
  if (!plain_value(st, value.get(), seen, 0)) return Outcome::Generic;
  Walk walk(st, program, true, limits);
  if (!walk.start()) return Outcome::Failed;
  if (!walk.globals_plain()) return Outcome::Generic;
  // The read-only pass, a dry run of find_or_create: find_or_create and
  // update meet no value of the document that find does not meet, so what it
  // covers they cover.  Reaching its limit of visits before any place where
  // find_or_create would create is jsonpath-ng's answer too: its
  // find_or_create takes the same steps up to there (it creates nothing
  // below a `..`), and stops at the same visit with nothing changed.  Any
  // other error hands the call over.
  walk.new_pass();
  walk.dry_run(true);
  Matches found;
  Outcome o = walk.find_or_create(program.root, walk.top(obj), found);
  walk.dry_run(false);
  if (o == Outcome::Failed && walk.limit_reached() && !walk.would_create()) return o;
  o = hand_over_unless_memory(o);
  if (o != Outcome::Done) return o;
  found.clear();
  walk.new_pass();
  walk.commit();
  o = walk.find_or_create(program.root, walk.top(obj), found);
  if (o != Outcome::Done) return o;
  found.clear();
  walk.new_pass();  // the matches are dropped before the update, as jsonpath-ng drops its list
  return walk.update(program.root, obj, value);
}

Outcome fast_delete(MapState& st, const Program& program, Borrowed obj, Borrowed index, CallLimits& limits) {
  if (program.inner_root) return Outcome::Generic;
  Walk walk(st, program, true, limits);
  if (!walk.start()) return Outcome::Failed;
  if (!walk.globals_plain()) return Outcome::Generic;
  walk.new_pass();
  Matches matches;
  Outcome o = walk.find(program.root, walk.top(obj), matches);
  // The generic way starts with the same find over the same tree, bounded
  // alike: it would stop at the same visit with the same error, before
  // anything is written.  Any other error hands the call over.
  if (o == Outcome::Failed && walk.limit_reached()) return o;
  o = hand_over_unless_memory(o);
  if (o != Outcome::Done) return o;
  for (int m : matches)
    if (walk.depth(m) > kMaxMarkedDepth) return Outcome::Generic;
  walk.commit();

  // From here on the steps of the generic way, each over the same objects:
  // `index == 0`, the positions, a mark per position, the sweep, the put-back.
  const int every = equals(index, Borrowed(st.zero));
  if (every < 0) return Outcome::Failed;
  std::vector<Mark> marks;
  bool marked = false;
  auto mark_at = [&](int match) -> Outcome {
    Ref original = Ref::borrow(walk.value(match));
    Ref mark = call0(Borrowed(st.mark_type));
    if (!mark) return Outcome::Failed;
    Outcome written = walk.update_full_path(match, obj, mark);
    marks.push_back({std::move(mark), std::move(original)});
    if (written == Outcome::Done) {
      marked = true;
    } else if (written == Outcome::Failed && PyErr_ExceptionMatches(PyExc_Exception)) {
      // the nested update's failure is dropped, as the generic marking drops it
      PyErr_Clear();
      written = Outcome::Done;
    }
    return written;
  };
  Outcome done = Outcome::Done;
  if (every) {
    for (int m : matches)
      if ((done = mark_at(m)) != Outcome::Done) break;
  } else {
    // all_values[index - 1] over a list as long as the matches
    Ref positions = Ref::steal(PyList_New(static_cast<Py_ssize_t>(matches.size())));
    if (!positions) return Outcome::Failed;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      PyObject* n = PyLong_FromSize_t(i);
      if (!n) return Outcome::Failed;
      PyList_SET_ITEM(positions.get(), static_cast<Py_ssize_t>(i), n);
    }
    Ref position = Ref::steal(PyNumber_Subtract(index.get(), st.one));
    if (!position) return Outcome::Failed;
    Ref chosen = Ref::steal(PyObject_GetItem(positions.get(), position.get()));
    if (!chosen) return Outcome::Failed;
    if (!PyLong_CheckExact(chosen.get())) {
      // a slice gives a list, and `match.value` fails on it
      if (getattr(chosen, Borrowed(st.str.value)))
        PyErr_SetString(PyExc_SystemError, "a list of matches had a value");
      return Outcome::Failed;
    }
    done = mark_at(matches[PyLong_AsSsize_t(chosen.get())]);
  }
  if (done == Outcome::Done && marked) {
    walk.new_pass();
    done = walk.filter(program.root, obj);
  }
  // finally: the marks go back; an error there goes on, with the sweep's as its context
  Ref failure = done == Outcome::Done ? Ref{} : Ref::steal(PyErr_GetRaisedException());
  const bool cleaned = put_back_marks(st, obj, marks) >= 0;
  return end_finally(std::move(failure), cleaned) ? Outcome::Done : Outcome::Failed;
}

// ---- the bound of `..` ----------------------------------------------------------------

int guard_descent(MapState& st, Borrowed obj, Py_ssize_t& visits) {
  (void)st;
  auto is_container = [](PyObject* v) { return PyList_Check(v) || PyDict_Check(v) || PyTuple_Check(v); };
  visits = 1;
  if (!is_container(obj.get())) return 0;
  // Depth first over the distinct containers (no Python code runs here, so
  // nothing changes under the walk and the borrowed pointers stay valid).
  // Each container's size as the walk of `..` would count it, shared parts
  // once for every place they appear, is summed from its children's.
  constexpr Py_ssize_t kCap = PY_SSIZE_T_MAX / 4;
  struct Frame {
    PyObject* container;
    Py_ssize_t pos;
    Py_ssize_t size;
  };
  auto length = [](PyObject* c) {
    return PyDict_Check(c) ? PyDict_GET_SIZE(c) : PyList_Check(c) ? PyList_GET_SIZE(c) : PyTuple_GET_SIZE(c);
  };
  std::unordered_map<PyObject*, Py_ssize_t> finished;
  std::unordered_set<PyObject*> on_way;
  std::vector<Frame> stack;
  Py_ssize_t own = 1 + length(obj.get());
  stack.push_back({obj.get(), 0, 1});
  on_way.insert(obj.get());
  Py_ssize_t total = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    PyObject* child = nullptr;
    if (PyDict_Check(f.container)) {
      PyObject* key = nullptr;
      if (!PyDict_Next(f.container, &f.pos, &key, &child)) child = nullptr;
    } else if (f.pos < length(f.container)) {
      child = PyList_Check(f.container) ? PyList_GET_ITEM(f.container, f.pos) : PyTuple_GET_ITEM(f.container, f.pos);
      ++f.pos;
    }
    if (child == nullptr) {
      const Frame done = f;
      stack.pop_back();
      on_way.erase(done.container);
      finished.emplace(done.container, done.size);
      if (stack.empty())
        total = done.size;
      else
        stack.back().size = std::min(kCap, stack.back().size + done.size);
      continue;
    }
    if (!is_container(child)) {
      f.size = std::min(kCap, f.size + 1);
      continue;
    }
    if (on_way.count(child)) {
      fail_contains_itself();
      return -1;
    }
    const auto seen = finished.find(child);
    if (seen != finished.end()) {
      f.size = std::min(kCap, f.size + seen->second);
      continue;
    }
    own = std::min(kCap, own + length(child));
    on_way.insert(child);
    stack.push_back({child, 0, 1});
  }
  if (total - own > kMaxSharedVisits) {
    PyErr_Format(PyExc_ValueError,
                 "JsonPath '..' would visit more than %zd nodes beyond the document's own: parts of it are "
                 "shared too many times (as YAML aliases share them)",
                 kMaxSharedVisits);
    return -1;
  }
  visits = total;
  return 0;
}

int holds_descendants(MapState& st, Borrowed expression) {
  PyObject* descendants = PyTuple_GET_ITEM(st.all_node_types, static_cast<int>(Op::Descendants));
  std::vector<Ref> stack;
  std::unordered_set<PyObject*> seen;
  stack.push_back(expression.ref());
  while (!stack.empty()) {
    Ref node = std::move(stack.back());
    stack.pop_back();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.get()));
    if (type == descendants) return 1;
    // the classes with two operands: Child, Where, WhereNot, union, intersection
    bool binary = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(st.binary_node_types); ++i)
      binary = binary || PyTuple_GET_ITEM(st.binary_node_types, i) == type;
    if (!binary) continue;
    if (!seen.insert(node.get()).second) continue;
    Ref attrs = Ref::steal(PyObject_GenericGetDict(node.get(), nullptr));
    if (!attrs) return -1;
    for (PyObject* name : {st.str.left, st.str.right}) {
      PyObject* raw = nullptr;
      if (PyDict_GetItemRef(attrs.get(), name, &raw) < 0) return -1;
      if (raw) stack.push_back(Ref::steal(raw));
    }
  }
  return 0;
}

// ---- the release of jsonpath-ng ---------------------------------------------------------

namespace {

// The served releases, each proven by reading its jsonpath_ng/jsonpath.py.
struct Release {
  const char* version;
  bool has_wildcard;  // 1.16 brought the Wildcard class and the compliant constructors
};
constexpr Release kServed[] = {{"1.15.0", false}, {"1.16.0", true}, {"1.17.0", true}};

// Which served release is installed beside the imported package, told by
// its distribution's metadata directory (one stat each).  Null when none or
// more than one is found.
const Release* installed_release() {
  Ref package = Ref::steal(need(PyImport_ImportModule("jsonpath_ng")));
  Ref file = Ref::steal(PyObject_GetAttrString(package.get(), "__file__"));
  if (!file || !PyUnicode_Check(file.get())) {
    PyErr_Clear();
    return nullptr;
  }
  Ref encoded = Ref::steal(need(PyUnicode_EncodeFSDefault(file.get())));
  std::string where(PyBytes_AS_STRING(encoded.get()));
  for (int up = 0; up < 2; ++up) {
    const auto slash = where.rfind('/');
    if (slash == std::string::npos) return nullptr;
    where.resize(slash);
  }
  const Release* found = nullptr;
  for (const Release& r : kServed) {
    struct stat info {};
    const std::string metadata = where + "/jsonpath_ng-" + r.version + ".dist-info/METADATA";
    if (stat(metadata.c_str(), &info) == 0) {
      if (found) return nullptr;
      found = &r;
    }
  }
  return found;
}

}  // namespace

Ref evaluator_node_classes(Module& /*m*/) {
  static constexpr const char* kNames[kOpClasses] = {"Root",        "This",   "Child",    "Parent",
                                                     "Where",       "WhereNot", "Descendants", "Fields",
                                                     "Wildcard",    "Index",  "Slice"};
  Ref module = Ref::steal(need(PyImport_ImportModule("jsonpath_ng.jsonpath")));
  Ref classes = Ref::steal(need(PyTuple_New(kOpClasses)));
  for (int i = 0; i < kOpClasses; ++i) {
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), kNames[i]));
    if (!cls) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
      PyErr_Clear();
      cls = none();
    }
    PyTuple_SET_ITEM(classes.get(), i, cls.release());
  }
  return classes;
}

// Whether the installed release is served; `classes` from evaluator_node_classes.
Ref served_node_classes(Module& m, Borrowed classes) {
  (void)m;
  const Release* release = installed_release();
  if (!release) return none();
  const bool has_wildcard = PyTuple_GET_ITEM(classes.get(), static_cast<int>(Op::Wildcard)) != Py_None;
  if (has_wildcard != release->has_wildcard) return none();
  for (int i = 0; i < kOpClasses; ++i)
    if (i != static_cast<int>(Op::Wildcard) && PyTuple_GET_ITEM(classes.get(), i) == Py_None) return none();
  // Under -O jsonpath-ng's `assert` in Parent.find is gone and its error
  // changes: trees with `parent` then take the generic way.
  Ref sys = Ref::steal(need(PyImport_ImportModule("sys")));
  Ref flags = Ref::steal(need(PyObject_GetAttrString(sys.get(), "flags")));
  Ref optimize = Ref::steal(need(PyObject_GetAttrString(flags.get(), "optimize")));
  const bool optimized = need(PyObject_IsTrue(optimize.get()));
  Ref served = Ref::steal(need(PyTuple_New(kOpClasses)));
  for (int i = 0; i < kOpClasses; ++i) {
    PyObject* cls = optimized && i == static_cast<int>(Op::Parent) ? Py_None : PyTuple_GET_ITEM(classes.get(), i);
    PyTuple_SET_ITEM(served.get(), i, Py_NewRef(cls));
  }
  return served;
}

// The dict key-kind byte is read only where this probe finds it where the
// layout says: a str-keyed dict of the unicode kind, an int-keyed one general.
Ref probe_key_kinds() {
  if (!kKeyKindReadable) return Ref::steal(Py_NewRef(Py_False));
  Ref by_str = Ref::steal(need(Py_BuildValue("{s:i}", "a", 1)));
  Ref by_int = Ref::steal(need(Py_BuildValue("{i:i}", 1, 1)));
  const bool found = key_kind_byte(by_str.get()) == 1 && key_kind_byte(by_int.get()) == 0;
  return Ref::steal(Py_NewRef(found ? Py_True : Py_False));
}

}  // namespace tavrin::mapvane
