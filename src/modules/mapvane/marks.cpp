// The deletion marks of _dict_delete: written over each location to delete,
// swept by one filter pass, and put back wherever the sweep left one.

#include <unordered_map>
#include <unordered_set>

#include "mapvane.hpp"

namespace tavrin::mapvane {

namespace {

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

}  // namespace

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

}  // namespace tavrin::mapvane
