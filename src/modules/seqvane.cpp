// seqvane: ListBase, difference, de-duplication and intersection of
// iterables by way of sets, returned as new lists.
//
// Each method makes the very calls the set expressions make (set(x),
// set - set, set & set, list(s)), so the result lists come out in the
// iteration order of the same intermediate set.

#include "../core/class_builder.hpp"
#include "../core/module_frame.hpp"
#include "../core/native_function.hpp"

namespace {

using namespace tavrin;

TAVRIN_MODULE_STATE(SeqState, TAVRIN_NO_ENTRIES, TAVRIN_NO_ENTRIES);

Ref set_of(Borrowed iterable) { return Ref::steal(PySet_New(iterable.get())); }

Ref list_of(Borrowed iterable) { return Ref::steal(PySequence_List(iterable.get())); }

// list(set(left) <op> set(right))
Ref combined(Call& c, PyObject* (*op)(PyObject*, PyObject*)) {
  Ref left = set_of(c[1]);
  if (!left) return {};
  Ref right = set_of(c[2]);
  if (!right) return {};
  Ref result = Ref::steal(op(left.get(), right.get()));
  // The operands go now, as the expression drops them, before the list is made.
  left.reset();
  right.reset();
  if (!result) return {};
  return list_of(result);
}

Ref list_diff_body(Call& c) { return combined(c, PyNumber_Subtract); }

Ref list_intersect_body(Call& c) { return combined(c, PyNumber_And); }

// Hashing and comparing these runs no Python code.
bool plain_value(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  return t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         t == &PyBytes_Type || v == Py_None;
}

// set(list(left)) for an exact list: the copy exists so that hashing cannot
// change the list while the set is built, and until the first element whose
// hashing may run Python code nothing can.  So the set is built from the list
// itself up to there, and from a copy taken at that point (equal to one
// taken at the start) for the rest: the set sees the same elements in the
// same order as set() of a copy made up front, one add each, and comes out
// alike.
Ref set_of_list(Borrowed left) {
  Ref distinct = Ref::steal(PySet_New(nullptr));
  if (!distinct) return {};
  Py_ssize_t i = 0;
  for (; i < PyList_GET_SIZE(left.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(left.get(), i);  // the list holds it: nothing runs until the add is done
    if (!plain_value(item)) break;
    if (PySet_Add(distinct.get(), item) < 0) return {};
  }
  if (i == PyList_GET_SIZE(left.get())) return distinct;
  Ref rest = list_of(left);
  if (!rest) return {};
  for (; i < PyList_GET_SIZE(rest.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(rest.get(), i));
    if (PySet_Add(distinct.get(), item.get()) < 0) return {};
  }
  return distinct;
}

Ref list_set_body(Call& c) {
  Borrowed left = c[1];
  Ref distinct;
  if (PyList_CheckExact(left.get())) {
    distinct = set_of_list(left);
  } else {
    Ref items = list_of(left);
    if (!items) return {};
    distinct = set_of(items);
  }
  if (!distinct) return {};
  return list_of(distinct);
}

constexpr Param kLeftParams[] = {
    {.name = "cls"},
    {.name = "left"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr Param kLeftRightParams[] = {
    {.name = "cls"},
    {.name = "left"},
    {.name = "right"},
    {.name = "except_result", .dflt = dflt::sentinel},
};

constexpr MethodRow kListBaseMethods[] = {
    {.fn = {.name = "_list_diff",
            .doc = "ListBase._list_diff(cls, left, right, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "获取 left 中存在但 right 中不存在的数据（去重，顺序为集合的迭代顺序）。\n"
                   "\n"
                   ":param left: 可迭代对象\n"
                   ":param right: 可迭代对象\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 新列表",
            .params = kLeftRightParams,
            .body = list_diff_body},
     .expectation = "期望获取 left 中存在但 right 中不存在的数据"},
    {.fn = {.name = "_list_set",
            .doc = "ListBase._list_set(cls, left, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "获取 list 的集合：去除重复元素（顺序为集合的迭代顺序）。\n"
                   "\n"
                   ":param left: 可迭代对象\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 新列表",
            .params = kLeftParams,
            .body = list_set_body},
     .expectation = "期望获取 list 的集合"},
    {.fn = {.name = "_list_intersect",
            .doc = "ListBase._list_intersect(cls, left, right, except_result=u'tavrin_except_result')\n"
                   "\n"
                   "获取两个 list 的交集（去重，顺序为集合的迭代顺序）。\n"
                   "\n"
                   ":param left: 可迭代对象\n"
                   ":param right: 可迭代对象\n"
                   ":param except_result: 失败时返回的值\n"
                   ":return: 新列表",
            .params = kLeftRightParams,
            .body = list_intersect_body},
     .expectation = "期望获取两个 list 的交集"},
};

constexpr ClassDef kListBase{
    .name = "ListBase",
    .doc = "列表工具类：差集、去重与交集。",
    .methods = kListBaseMethods,
};

void exec_seqvane(Module& m) {
  m.import_from("guardvane", {"_tavrin_except"}, 1);
  m.set("ListBase", build_class(m, kListBase));
}

}  // namespace

TAVRIN_DEFINE_MODULE(seqvane, SeqState, "列表工具：差集、去重与交集。", exec_seqvane)
