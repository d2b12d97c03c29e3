// The limits of one _dict_update on jsonpath-ng's own walk.
//
// The native walk (evaluator.cpp) counts what an update spends: the list
// elements find_or_create adds by padding a list up to an index, and the
// nodes its `..` walks visit; it stops a `..` walk that meets a container
// already on its way down (a stored value that went into itself).  A call
// that goes to jsonpath-ng instead must stop at the same step with the same
// error, leaving the document as the native walk leaves it.
//
// Padding happens only in Index._pad_value, and the `..` update walk only in
// Descendants._update_with_root; both are reached through the tree's own
// nodes, never through the nodes jsonpath-ng makes while it evaluates (the
// paths of its matches pad nothing and walk nothing).  So such a call runs on
// a copy of the parsed tree whose Index and Descendants nodes are instances
// of this module's subclasses of them: each overrides that one method with
// the release's own steps plus the checks, and reads the call's limits from
// the node.  jsonpath-ng's classes are not touched (other threads use them),
// and the copy lives only for the call: the caller's value, a callable
// value, the data's own methods are handed the data, never a node (only a
// look through the interpreter's frames finds one, as it finds the kept
// tree today).  The subclasses carry the names Index and Descendants, so a
// node's repr reads as jsonpath-ng's.
//
// The steps below are those of 1.15, 1.16 and 1.17, which agree on both
// methods but for one line: 1.15 and 1.16 wrap what `left.find` returns in a
// list when it is not one.  Every node class the parser makes returns a
// list, so the line changes nothing for the trees copied here.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../../core/class_builder.hpp"
#include "evaluator.hpp"

namespace tavrin::mapvane {

// ---- the errors -------------------------------------------------------------------------

void fail_padding(Borrowed index, Borrowed pad, Py_ssize_t left) {
  PyErr_Format(PyExc_ValueError,
               "JsonPath index %S would pad a list with %S new elements, past what one update may add "
               "(%zd in all, %zd left)",
               index.get(), pad.get(), kMaxPadding, left);
}

void fail_visits() {
  PyErr_Format(PyExc_ValueError,
               "JsonPath '..' update would visit more than %zd nodes beyond those of the document and the "
               "value: a value it stores is walked again at every place it lands",
               kMaxSharedVisits);
}

void fail_contains_itself() {
  PyErr_SetString(PyExc_RecursionError,
                  "JsonPath '..' over a document that contains itself: a list or dict in it holds itself");
}

namespace {

// ---- what one update may still spend -------------------------------------------------------

// Shared by every bounded node of one call's tree.  Holds no objects.
struct Budget {
  PyObject_HEAD
  UpdateLimits limits;
};

PyType_Slot budget_slots[] = {
    {0, nullptr},
};

PyType_Spec budget_spec = {
    "mapvane.UpdateBudget",
    sizeof(Budget),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    budget_slots,
};

Ref new_budget(MapState& st, const UpdateLimits& limits) {
  Budget* budget = PyObject_New(Budget, reinterpret_cast<PyTypeObject*>(st.budget_type));
  if (budget == nullptr) return {};
  budget->limits = limits;
  return Ref::steal(reinterpret_cast<PyObject*>(budget));
}

// The limits a bounded node carries; `holder` keeps them alive.  Null with
// an error set when the node has none (a node copied by other means).
UpdateLimits* limits_of(MapState& st, Borrowed node, Ref& holder) {
  holder = getattr(node, Borrowed(st.str.budget));
  if (!holder) return nullptr;
  if (!Py_IS_TYPE(holder.get(), reinterpret_cast<PyTypeObject*>(st.budget_type))) {
    PyErr_SetString(PyExc_SystemError, "a bounded JsonPath node without its update's limits");
    return nullptr;
  }
  return &reinterpret_cast<Budget*>(holder.get())->limits;
}

// ---- Index._pad_value ------------------------------------------------------------------------

// max(iterable): the first of the largest, compared with `>` as max compares.
Ref largest(Borrowed iterable) {
  Ref iterator = Ref::steal(PyObject_GetIter(iterable.get()));
  if (!iterator) return {};
  Ref best;
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!best) {
      best = std::move(item);
      continue;
    }
    const int greater = PyObject_RichCompareBool(item.get(), best.get(), Py_GT);
    if (greater < 0) return {};
    if (greater) best = std::move(item);
  }
  if (PyErr_Occurred()) return {};
  if (!best) PyErr_SetString(PyExc_ValueError, "max() iterable argument is empty");
  return best;
}

//     _max = max(self.indices)
//     if len(value) <= _max:
//         pad = _max - len(value) + 1
//         <refused when pad is more than the update may still add>
//         value += [{} for __ in range(pad)]
Ref bounded_pad_value_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed self = c[0], value = c[1];
  Ref holder;
  UpdateLimits* limits = limits_of(st, self, holder);
  if (limits == nullptr) return {};
  Ref indices = getattr(self, Borrowed(st.str.indices));
  if (!indices) return {};
  Ref most = largest(indices);
  if (!most) return {};
  const Py_ssize_t first = PyObject_Size(value.get());
  if (first < 0) return {};
  Ref length = Ref::steal(PyLong_FromSsize_t(first));
  if (!length) return {};
  const int short_of = PyObject_RichCompareBool(length.get(), most.get(), Py_LE);
  if (short_of < 0) return {};
  if (!short_of) return none();
  const Py_ssize_t second = PyObject_Size(value.get());
  if (second < 0) return {};
  length = Ref::steal(PyLong_FromSsize_t(second));
  if (!length) return {};
  Ref gap = Ref::steal(PyNumber_Subtract(most.get(), length.get()));
  if (!gap) return {};
  Ref pad = Ref::steal(PyNumber_Add(gap.get(), st.one));
  if (!pad) return {};
  Ref left = Ref::steal(PyLong_FromSsize_t(limits->pads_left));
  if (!left) return {};
  const int past = PyObject_RichCompareBool(pad.get(), left.get(), Py_GT);
  if (past < 0) return {};
  if (past) {
    fail_padding(most, pad, limits->pads_left);
    return {};
  }
  // range(pad): an int no larger than what is left
  Ref range = call(Borrowed(reinterpret_cast<PyObject*>(&PyRange_Type)), {pad});
  if (!range) return {};
  const Py_ssize_t count = PyObject_Size(range.get());
  if (count < 0) return {};
  limits->pads_left -= count;
  Ref extra = Ref::steal(PyList_New(count));
  if (!extra) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* empty = PyDict_New();
    if (empty == nullptr) return {};
    PyList_SET_ITEM(extra.get(), i, empty);
  }
  Ref grown = Ref::steal(PyNumber_InPlaceAdd(value.get(), extra.get()));
  if (!grown) return {};
  return none();
}

// ---- Descendants._update_with_root -------------------------------------------------------------

//     left_matches = self.left.find(data)
//     if not isinstance(left_matches, list):          # 1.15 and 1.16
//         left_matches = [left_matches]
//     stack = [submatch.value for submatch in reversed(left_matches)]
//     while stack:
//         node = stack.pop()
//         <one visit more: refused past the update's limit>
//         if not isinstance(node, (list, dict)):
//             continue
//         <refused when node is already on the way down to it>
//         self.right._update_with_root(node, val, root)
//         stack.extend(reversed(node if isinstance(node, list) else node.values()))
//     return data
//
// The way down is known from each entry's depth, as in the native walk.
Ref bounded_update_with_root_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed self = c[0], data = c[1], val = c[2], root = c[3];
  Ref holder;
  UpdateLimits* limits = limits_of(st, self, holder);
  if (limits == nullptr) return {};
  Borrowed list_type(reinterpret_cast<PyObject*>(&PyList_Type));
  Borrowed dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));

  Ref left = getattr(self, Borrowed(st.str.left));
  if (!left) return {};
  Ref left_matches = call_method(left, Borrowed(st.str.find), {data});
  if (!left_matches) return {};
  const int is_list = is_instance(left_matches, list_type);
  if (is_list < 0) return {};
  if (!is_list) {
    Ref wrapped = Ref::steal(PyList_New(1));
    if (!wrapped) return {};
    PyList_SET_ITEM(wrapped.get(), 0, left_matches.release());
    left_matches = std::move(wrapped);
  }

  struct Entry {
    Ref value;
    std::size_t depth;
  };
  std::vector<Entry> stack;
  {
    // reversed() over the list, as its iterator reads it: from the end,
    // stopping if the list has become shorter than the next position
    Ref reversed = call(Borrowed(reinterpret_cast<PyObject*>(&PyReversed_Type)), {left_matches});
    if (!reversed) return {};
    while (Ref submatch = Ref::steal(PyIter_Next(reversed.get()))) {
      Ref value = getattr(submatch, Borrowed(st.str.value));
      if (!value) return {};
      stack.push_back({std::move(value), 0});
    }
    if (PyErr_Occurred()) return {};
  }

  std::vector<Ref> way;  // the containers on the way down, held
  std::unordered_set<PyObject*> on_way;
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (limits->visits_left == 0) {
      fail_visits();
      return {};
    }
    --limits->visits_left;
    while (way.size() > entry.depth) {
      on_way.erase(way.back().get());
      way.pop_back();
    }
    int container = is_instance(entry.value, list_type);
    if (container == 0) container = is_instance(entry.value, dict_type);
    if (container < 0) return {};
    if (!container) continue;
    if (on_way.count(entry.value.get())) {
      fail_contains_itself();
      return {};
    }
    Ref right = getattr(self, Borrowed(st.str.right));
    if (!right || !call_method(right, Borrowed(st.str.update_with_root), {entry.value, val, root})) return {};
    on_way.insert(entry.value.get());
    way.push_back(entry.value.dup());
    const int node_is_list = is_instance(entry.value, list_type);
    if (node_is_list < 0) return {};
    Ref children = node_is_list ? entry.value.dup() : call_method(entry.value, Borrowed(st.str.values));
    if (!children) return {};
    Ref reversed = call(Borrowed(reinterpret_cast<PyObject*>(&PyReversed_Type)), {children});
    if (!reversed) return {};
    // stack.extend(...): the iterator, the length hint (which may ask a
    // sequence of the data for its len()), then the elements
    Ref iterator = Ref::steal(PyObject_GetIter(reversed.get()));
    if (!iterator || PyObject_LengthHint(reversed.get(), 8) < 0) return {};
    while (Ref child = Ref::steal(PyIter_Next(iterator.get()))) stack.push_back({std::move(child), entry.depth + 1});
    if (PyErr_Occurred()) return {};
  }
  return data.ref();
}

constexpr Param kPadValueParams[] = {{.name = "self"}, {.name = "value"}};
constexpr Param kUpdateWithRootParams[] = {{.name = "self"}, {.name = "data"}, {.name = "val"}, {.name = "root"}};

constexpr MethodRow kBoundedIndexMethods[] = {
    {.fn = {.name = "_pad_value",
            .doc = "Index._pad_value(self, value)\n"
                   "\n"
                   "jsonpath-ng 的 Index._pad_value：把列表补足到最大下标；一次更新补出的元素总数有上限。",
            .params = kPadValueParams,
            .body = bounded_pad_value_body},
     .binding = Binding::Instance},
};

constexpr MethodRow kBoundedDescendantsMethods[] = {
    {.fn = {.name = "_update_with_root",
            .doc = "Descendants._update_with_root(self, data, val, root)\n"
                   "\n"
                   "jsonpath-ng 的 Descendants._update_with_root：逐层更新各后代；访问的节点数有上限，"
                   "遇到正在其下行路径上的容器即停止。",
            .params = kUpdateWithRootParams,
            .body = bounded_update_with_root_body},
     .binding = Binding::Instance},
};

Ref budget_slot_names(Module& /*m*/) { return Ref::steal(need(Py_BuildValue("(s)", "_budget"))); }

constexpr AttrRow kBoundedAttrs[] = {{.name = "__slots__", .value = dflt::computed(budget_slot_names)}};

constexpr ClassDef kBoundedIndex{
    .name = "Index",
    .doc = "jsonpath-ng 的 Index，补足列表时遵守一次更新的上限（仅在本模块的一次调用中使用）。",
    .attrs = kBoundedAttrs,
    .methods = kBoundedIndexMethods,
};

constexpr ClassDef kBoundedDescendants{
    .name = "Descendants",
    .doc = "jsonpath-ng 的 Descendants，更新时遵守一次更新的上限（仅在本模块的一次调用中使用）。",
    .attrs = kBoundedAttrs,
    .methods = kBoundedDescendantsMethods,
};

// ---- the per-call copy -----------------------------------------------------------------------

// A value a node may hold as it is: immutable, with no node inside.
bool immutable_leaf(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type)
    return true;
  if (t != &PyTuple_Type) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) {
    PyTypeObject* item = Py_TYPE(PyTuple_GET_ITEM(v, i));
    if (!(PyTuple_GET_ITEM(v, i) == Py_None || item == &PyUnicode_Type || item == &PyLong_Type ||
          item == &PyBool_Type || item == &PyFloat_Type))
      return false;
  }
  return true;
}

class BoundedCopier {
 public:
  explicit BoundedCopier(MapState& st) : st_(st) {}

  // The copy, `tree` itself when nothing is to be substituted or the tree
  // holds what the copy does not know, empty on error.  Iterative: the
  // parser makes trees of any depth.
  Ref copy(Borrowed tree, const UpdateLimits& limits) {
    std::vector<Ref> order;  // the nodes, children before their parents
    bool substitutes = false;
    {
      enum : std::uint8_t { Entered = 1, Done = 2 };
      std::unordered_map<PyObject*, std::uint8_t> state;  // each node held by `order` or `stack`
      std::vector<std::pair<Ref, bool>> stack;
      stack.emplace_back(tree.ref(), false);
      while (!stack.empty()) {
        auto [node, expanded] = std::move(stack.back());
        stack.pop_back();
        if (expanded) {
          state[node.get()] = Done;
          order.push_back(std::move(node));
          continue;
        }
        const auto seen = state.find(node.get());
        if (seen != state.end()) {
          if (seen->second == Entered) return tree.ref();  // a node inside itself: not a parsed tree
          continue;
        }
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.get()));
        if (!known(type)) return tree.ref();
        substitutes = substitutes || type == st_.index_type || type == descendants_type();
        state[node.get()] = Entered;
        Ref attrs = Ref::steal(PyObject_GenericGetDict(node.get(), nullptr));
        if (!attrs) return {};
        stack.emplace_back(node.dup(), true);
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
          if (!PyUnicode_CheckExact(key)) return tree.ref();
          if (immutable_leaf(value)) continue;
          if (!known(reinterpret_cast<PyObject*>(Py_TYPE(value)))) return tree.ref();
          stack.emplace_back(Ref::borrow(value), false);
        }
      }
    }
    if (!substitutes) return tree.ref();

    Ref budget = new_budget(st_, limits);
    if (!budget) return {};
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    // A node is copied when it is substituted or holds a copied node; the
    // others are shared with the parsed tree, which evaluation only reads.
    std::unordered_map<PyObject*, Ref> copies;  // keyed by the nodes `order` holds
    for (const Ref& node : order) {
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.get()));
      PyObject* target = type == st_.index_type        ? st_.bounded_index
                         : type == descendants_type() ? st_.bounded_descendants
                                                      : type;
      Ref attrs = Ref::steal(PyObject_GenericGetDict(node.get(), nullptr));
      if (!attrs) return {};
      bool holds_copy = false;
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (!holds_copy && PyDict_Next(attrs.get(), &pos, &key, &value)) holds_copy = copies.count(value) > 0;
      if (target == type && !holds_copy) continue;
      auto* target_type = reinterpret_cast<PyTypeObject*>(target);
      // cls.__new__(cls), as the parser's nodes are made without their __init__ here
      Ref made = Ref::steal(target_type->tp_new(target_type, no_args.get(), nullptr));
      if (!made) return {};
      // No Python code runs while the attributes are read: the keys are
      // exact str and the new node's dict takes them without a call.
      pos = 0;
      while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
        const auto inner = copies.find(value);
        PyObject* stored = inner == copies.end() ? value : inner->second.get();
        if (PyObject_GenericSetAttr(made.get(), key, stored) < 0) return {};
      }
      if (target != type && PyObject_SetAttr(made.get(), st_.str.budget, budget.get()) < 0) return {};
      copies.emplace(node.get(), std::move(made));
    }
    return copies.at(tree.get()).dup();
  }

 private:
  PyObject* descendants_type() const {
    return PyTuple_GET_ITEM(st_.all_node_types, static_cast<int>(Op::Descendants));
  }
  // The classes jsonpath-ng's parser makes.
  bool known(PyObject* type) const {
    for (PyObject* types : {st_.node_types, st_.binary_node_types})
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i)
        if (PyTuple_GET_ITEM(types, i) == type) return true;
    return false;
  }

  MapState& st_;
};

}  // namespace

Ref bounded_tree(MapState& st, Borrowed tree, const UpdateLimits& limits) {
  if (st.bounded_index == Py_None) return tree.ref();
  return BoundedCopier(st).copy(tree, limits);
}

void exec_bounds(Module& m) {
  MapState& st = m.st<MapState>();
  st.budget_type = need(PyType_FromModuleAndSpec(m.obj, &budget_spec, nullptr));
  if (st.op_types == Py_None) {
    st.bounded_index = none().release();
    st.bounded_descendants = none().release();
    return;
  }
  Ref index_bases = Ref::steal(need(PyTuple_Pack(1, st.index_type)));
  st.bounded_index = build_class(m, kBoundedIndex, index_bases).release();
  PyObject* descendants = PyTuple_GET_ITEM(st.all_node_types, static_cast<int>(Op::Descendants));
  Ref descendants_bases = Ref::steal(need(PyTuple_Pack(1, descendants)));
  st.bounded_descendants = build_class(m, kBoundedDescendants, descendants_bases).release();
}

}  // namespace tavrin::mapvane
