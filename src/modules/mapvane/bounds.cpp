// The limits of one call on jsonpath-ng's own walk.
//
// The native walk (evaluator.cpp) counts what a call spends: the nodes its
// `..` walks visit in each pass over the tree, and the list elements an
// update's find_or_create adds by padding a list up to an index; it stops a
// `..` walk that meets a container already on its way down (a stored value
// that went into itself).  A call that goes to jsonpath-ng instead must stop
// at the same step with the same error, leaving the document as the native
// walk leaves it.
//
// The `..` walks happen only in Descendants' find, _update_with_root and
// _filter_with_root, and padding only in Index._pad_value; all are reached
// through the tree's own nodes, never through the nodes jsonpath-ng makes
// while it evaluates (the paths of its matches pad nothing and walk nothing).
// So such a call runs on a copy of the parsed tree whose Descendants nodes
// (and, for an update, Index nodes) are instances of this module's
// subclasses of them: each overrides those methods with the release's own
// steps plus the checks, and reads the call's limits from the node.
// jsonpath-ng's classes are not touched (other threads use them), and the
// copy lives only for the call: the caller's value, a callable value, the
// data's own methods are handed the data, never a node (only a look through
// the interpreter's frames finds one, as it finds the kept tree today).  The
// subclasses carry the names Index and Descendants, so a node's repr reads as
// jsonpath-ng's.
//
// _update_with_root, _filter_with_root and _pad_value below are the steps of
// 1.15, 1.16 and 1.17, which agree on them but for one line: 1.15 and 1.16
// wrap what `left.find` returns in a list when it is not one.  Every node
// class the parser makes returns a list, so the line changes nothing for the
// trees copied here.  find differs between the releases (1.16 names a dict's
// members with Fields._compliant_constructor, 1.15 with Fields); the
// subclass runs the release's own find, over a stand-in for the node whose
// right operand counts each datum the walk takes off its stack.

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

void fail_update_visits() {
  PyErr_Format(PyExc_ValueError,
               "JsonPath '..' update would visit more than %zd nodes beyond those of the document and the "
               "value: a value it stores is walked again at every place it lands",
               kMaxSharedVisits);
}

void fail_walk_visits() {
  PyErr_Format(PyExc_ValueError,
               "JsonPath '..' would visit more than %zd nodes beyond the document's own in one pass: the path "
               "walks parts of it again, as a '..' after another '..' does",
               kMaxSharedVisits);
}

void fail_contains_itself() {
  PyErr_SetString(PyExc_RecursionError,
                  "JsonPath '..' over a document that contains itself: a list or dict in it holds itself");
}

namespace {

// ---- what one call may still spend -------------------------------------------------------

// Shared by every bounded node of one call's tree.  Holds no objects.
struct Budget {
  PyObject_HEAD
  CallLimits limits;
};

PyType_Slot budget_slots[] = {
    {0, nullptr},
};

PyType_Spec budget_spec = {
    "mapvane.CallBudget",
    sizeof(Budget),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    budget_slots,
};

// A budget for a new call's tree, ready for its first pass.
Ref new_budget(MapState& st, const CallLimits& limits) {
  Budget* budget = PyObject_New(Budget, reinterpret_cast<PyTypeObject*>(st.budget_type));
  if (budget == nullptr) return {};
  budget->limits = limits;
  budget->limits.new_pass();
  return Ref::steal(reinterpret_cast<PyObject*>(budget));
}

CallLimits& limits_in(PyObject* budget) { return reinterpret_cast<Budget*>(budget)->limits; }

// The limits a bounded node carries; `holder` keeps them alive.  Null with
// an error set when the node has none (a node copied by other means).
CallLimits* limits_of(MapState& st, Borrowed node, Ref& holder) {
  holder = getattr(node, Borrowed(st.str.budget));
  if (!holder) return nullptr;
  if (!Py_IS_TYPE(holder.get(), reinterpret_cast<PyTypeObject*>(st.budget_type))) {
    PyErr_SetString(PyExc_SystemError, "a bounded JsonPath node without its call's limits");
    return nullptr;
  }
  return &limits_in(holder.get());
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
  CallLimits* limits = limits_of(st, self, holder);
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

// ---- Descendants._update_with_root and _filter_with_root -----------------------------------

//     left_matches = self.left.find(data)
//     if not isinstance(left_matches, list):          # 1.15 and 1.16
//         left_matches = [left_matches]
//     stack = [submatch.value for submatch in reversed(left_matches)]
//     while stack:
//         node = stack.pop()
//         <one visit more: refused past the pass's limit>
//         if not isinstance(node, (list, dict)):
//             continue
//         <refused when node is already on the way down to it>
//         self.right._update_with_root(node, val, root)      # update
//         self.right._filter_with_root(fn, node, root)       # filter
//         stack.extend(reversed(node if isinstance(node, list) else node.values()))
//     return data
//
// The way down is known from each entry's depth, as in the native walk.  A
// filter stores nothing, so its walk meets a container on its way down only
// when the data's own code put it there (a dict subclass's __delitem__).
enum class WalkKind : bool { Update, Filter };

template <WalkKind kind>
Ref bounded_walk_body(Call& c) {
  MapState& st = c.st<MapState>();
  // update: (self, data, val, root); filter: (self, fn, data, root)
  Borrowed self = c[0], data = kind == WalkKind::Update ? c[1] : c[2], root = c[3];
  Ref holder;
  CallLimits* limits = limits_of(st, self, holder);
  if (limits == nullptr) return {};
  void (*fail)() = kind == WalkKind::Update ? fail_update_visits : fail_walk_visits;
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
    if (!limits->visit(fail)) return {};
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
    if (!right) return {};
    Ref done = kind == WalkKind::Update
                   ? call_method(right, Borrowed(st.str.update_with_root), {entry.value, c[2], root})
                   : call_method(right, Borrowed(st.str.filter_with_root), {c[1], entry.value, root});
    if (!done) return {};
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

// ---- Descendants.find ---------------------------------------------------------------------------

// The release's find reads the node's operands once each:
//
//     left_matches = self.left.find(datum)
//     ...
//     right_find = self.right.find
//     matches = []
//     stack = left_matches[::-1]
//     while stack:
//         datum = stack.pop()
//         matches.extend(right_find(datum))
//         ...
//
// so right_find is called exactly once for every datum taken off the stack,
// right after it is taken and before anything else is asked of it.  The
// bounded find runs the release's own function with `self` a stand-in whose
// `left` is the node's left operand and whose `right.find` counts the datum
// against the pass's visits before it hands the datum to the node's own right
// operand: the same steps, the same calls into the data, and the count at the
// point where the native walk counts.

// `self.right` of the stand-in: its `find` counts, then calls the node's
// own `right.find` (read once, as the release reads it).
struct CountedRight {
  PyObject_HEAD
  PyObject* right_find;
  PyObject* budget;
};

using CountedRightRefs = HeldRefs<CountedRight, &CountedRight::right_find, &CountedRight::budget>;

PyObject* counted_right_find(PyObject* self, PyObject* datum) noexcept {
  auto* counted = reinterpret_cast<CountedRight*>(self);
  if (counted->budget == nullptr || counted->right_find == nullptr) {
    PyErr_SetString(PyExc_SystemError, "a counted JsonPath operand without its node");
    return nullptr;
  }
  if (!limits_in(counted->budget).visit(fail_walk_visits)) return nullptr;
  // the bound method is held by `counted`, which the caller's frame holds
  return call(Borrowed(counted->right_find), {Borrowed(datum)}).release();
}

PyMethodDef counted_right_methods[] = {
    {"find", counted_right_find, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot counted_right_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(CountedRightRefs::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(CountedRightRefs::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(CountedRightRefs::clear)},
    {Py_tp_methods, counted_right_methods},
    {0, nullptr},
};

PyType_Spec counted_right_spec = {
    "mapvane.CountedRight",
    sizeof(CountedRight),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    counted_right_slots,
};

// The node as the release's find sees it.
struct WalkStandIn {
  PyObject_HEAD
  PyObject* left;
  PyObject* right;
};

using StandInRefs = HeldRefs<WalkStandIn, &WalkStandIn::left, &WalkStandIn::right>;

PyMemberDef stand_in_members[] = {
    {"left", Py_T_OBJECT_EX, offsetof(WalkStandIn, left), Py_READONLY, nullptr},
    {"right", Py_T_OBJECT_EX, offsetof(WalkStandIn, right), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot stand_in_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(StandInRefs::dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(StandInRefs::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(StandInRefs::clear)},
    {Py_tp_members, stand_in_members},
    {0, nullptr},
};

PyType_Spec stand_in_spec = {
    "mapvane.DescendantsWalk",
    sizeof(WalkStandIn),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stand_in_slots,
};

Ref bounded_find_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed self = c[0], datum = c[1];
  Ref holder;
  if (limits_of(st, self, holder) == nullptr) return {};
  Ref left = getattr(self, Borrowed(st.str.left));
  if (!left) return {};
  Ref right = getattr(self, Borrowed(st.str.right));
  if (!right) return {};
  Ref right_find = getattr(right, Borrowed(st.str.find));
  if (!right_find) return {};
  CountedRight* counted = PyObject_GC_New(CountedRight, reinterpret_cast<PyTypeObject*>(st.counted_right_type));
  if (counted == nullptr) return {};
  counted->right_find = right_find.release();
  counted->budget = holder.release();
  PyObject_GC_Track(counted);
  Ref counted_ref = Ref::steal(reinterpret_cast<PyObject*>(counted));
  WalkStandIn* stand_in = PyObject_GC_New(WalkStandIn, reinterpret_cast<PyTypeObject*>(st.walk_stand_in_type));
  if (stand_in == nullptr) return {};
  stand_in->left = left.release();
  stand_in->right = counted_ref.release();
  PyObject_GC_Track(stand_in);
  Ref stand_in_ref = Ref::steal(reinterpret_cast<PyObject*>(stand_in));
  return call(Borrowed(st.release_descendants_find), {stand_in_ref, datum});
}

constexpr Param kPadValueParams[] = {{.name = "self"}, {.name = "value"}};
constexpr Param kUpdateWithRootParams[] = {{.name = "self"}, {.name = "data"}, {.name = "val"}, {.name = "root"}};
constexpr Param kFilterWithRootParams[] = {{.name = "self"}, {.name = "fn"}, {.name = "data"}, {.name = "root"}};
constexpr Param kFindParams[] = {{.name = "self"}, {.name = "datum"}};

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
    {.fn = {.name = "find",
            .doc = "Descendants.find(self, datum)\n"
                   "\n"
                   "jsonpath-ng 的 Descendants.find：逐层查找各后代；一次遍历访问的节点数有上限。",
            .params = kFindParams,
            .body = bounded_find_body},
     .binding = Binding::Instance},
    {.fn = {.name = "_update_with_root",
            .doc = "Descendants._update_with_root(self, data, val, root)\n"
                   "\n"
                   "jsonpath-ng 的 Descendants._update_with_root：逐层更新各后代；访问的节点数有上限，"
                   "遇到正在其下行路径上的容器即停止。",
            .params = kUpdateWithRootParams,
            .body = bounded_walk_body<WalkKind::Update>},
     .binding = Binding::Instance},
    {.fn = {.name = "_filter_with_root",
            .doc = "Descendants._filter_with_root(self, fn, data, root)\n"
                   "\n"
                   "jsonpath-ng 的 Descendants._filter_with_root：逐层筛除各后代中的值；访问的节点数有上限，"
                   "遇到正在其下行路径上的容器即停止。",
            .params = kFilterWithRootParams,
            .body = bounded_walk_body<WalkKind::Filter>},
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
    .doc = "jsonpath-ng 的 Descendants，查找、更新与筛除时遵守一次调用的上限（仅在本模块的一次调用中使用）。",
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
  BoundedCopier(MapState& st, Bounded what) : st_(st), padding_(what == Bounded::WalksAndPadding) {}

  // The copy and its budget; `tree` itself and no budget when nothing is to
  // be substituted or the tree holds what the copy does not know.  False on
  // error.  Iterative: the parser makes trees of any depth.
  bool copy(Borrowed tree, const CallLimits& limits, BoundedTree& out) {
    out.tree = tree.ref();
    out.budget.reset();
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
          if (seen->second == Entered) return true;  // a node inside itself: not a parsed tree
          continue;
        }
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.get()));
        if (!known(type)) return true;
        substitutes = substitutes || substituted(type) != type;
        state[node.get()] = Entered;
        Ref attrs = Ref::steal(PyObject_GenericGetDict(node.get(), nullptr));
        if (!attrs) return false;
        stack.emplace_back(node.dup(), true);
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
          if (!PyUnicode_CheckExact(key)) return true;
          if (immutable_leaf(value)) continue;
          if (!known(reinterpret_cast<PyObject*>(Py_TYPE(value)))) return true;
          stack.emplace_back(Ref::borrow(value), false);
        }
      }
    }
    if (!substitutes) return true;

    Ref budget = new_budget(st_, limits);
    if (!budget) return false;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    // A node is copied when it is substituted or holds a copied node; the
    // others are shared with the parsed tree, which evaluation only reads.
    std::unordered_map<PyObject*, Ref> copies;  // keyed by the nodes `order` holds
    for (const Ref& node : order) {
      PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(node.get()));
      PyObject* target = substituted(type);
      Ref attrs = Ref::steal(PyObject_GenericGetDict(node.get(), nullptr));
      if (!attrs) return false;
      bool holds_copy = false;
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (!holds_copy && PyDict_Next(attrs.get(), &pos, &key, &value)) holds_copy = copies.count(value) > 0;
      if (target == type && !holds_copy) continue;
      auto* target_type = reinterpret_cast<PyTypeObject*>(target);
      // cls.__new__(cls), as the parser's nodes are made without their __init__ here
      Ref made = Ref::steal(target_type->tp_new(target_type, no_args.get(), nullptr));
      if (!made) return false;
      // No Python code runs while the attributes are read: the keys are
      // exact str and the new node's dict takes them without a call.
      pos = 0;
      while (PyDict_Next(attrs.get(), &pos, &key, &value)) {
        const auto inner = copies.find(value);
        PyObject* stored = inner == copies.end() ? value : inner->second.get();
        if (PyObject_GenericSetAttr(made.get(), key, stored) < 0) return false;
      }
      if (target != type && PyObject_SetAttr(made.get(), st_.str.budget, budget.get()) < 0) return false;
      copies.emplace(node.get(), std::move(made));
    }
    out.tree = copies.at(tree.get()).dup();
    out.budget = std::move(budget);
    return true;
  }

 private:
  // The class a node of `type` gets in the copy (`type` itself when kept).
  PyObject* substituted(PyObject* type) const {
    if (type == descendants_type()) return st_.bounded_descendants;
    if (padding_ && type == st_.index_type) return st_.bounded_index;
    return type;
  }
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
  bool padding_;
};

}  // namespace

void BoundedTree::new_pass() {
  if (budget) limits_in(budget.get()).new_pass();
}

bool bounded_tree(MapState& st, Borrowed tree, const CallLimits& limits, Bounded what, BoundedTree& out) {
  if (st.bounded_index == Py_None) {
    out.tree = tree.ref();
    out.budget.reset();
    return true;
  }
  return BoundedCopier(st, what).copy(tree, limits, out);
}

void exec_bounds(Module& m) {
  MapState& st = m.st<MapState>();
  st.budget_type = need(PyType_FromModuleAndSpec(m.obj, &budget_spec, nullptr));
  st.counted_right_type = need(PyType_FromModuleAndSpec(m.obj, &counted_right_spec, nullptr));
  st.walk_stand_in_type = need(PyType_FromModuleAndSpec(m.obj, &stand_in_spec, nullptr));
  if (st.op_types == Py_None) {
    st.bounded_index = none().release();
    st.bounded_descendants = none().release();
    st.release_descendants_find = none().release();
    return;
  }
  // The release's own Descendants.find, as its class holds it now.
  PyObject* release_descendants = PyTuple_GET_ITEM(st.all_node_types, static_cast<int>(Op::Descendants));
  Ref release_dict = Ref::steal(need(PyObject_GetAttrString(release_descendants, "__dict__")));
  st.release_descendants_find = need(PyObject_GetItem(release_dict.get(), st.str.find));
  Ref index_bases = Ref::steal(need(PyTuple_Pack(1, st.index_type)));
  st.bounded_index = build_class(m, kBoundedIndex, index_bases).release();
  PyObject* descendants = PyTuple_GET_ITEM(st.all_node_types, static_cast<int>(Op::Descendants));
  Ref descendants_bases = Ref::steal(need(PyTuple_Pack(1, descendants)));
  st.bounded_descendants = build_class(m, kBoundedDescendants, descendants_bases).release();
}

}  // namespace tavrin::mapvane
