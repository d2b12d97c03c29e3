// mapvane: DictBase, JsonPath queries and edits on nested dicts and lists
// (through jsonpath-ng), and YAML files (through PyYAML).
//
// The module's files: mapvane.cpp (this one: the class table, the JsonPath
// bodies and the module's exec), memo.cpp (parsed trees kept by path text),
// evaluator.cpp (the native walk of kept trees), bounds.cpp (the limits of
// an update on jsonpath-ng's own walk), marks.cpp (the deletion marks of
// _dict_delete) and the YAML files: yaml.cpp (what reading and
// writing share), yaml_read.cpp, yaml_write.cpp and yaml_screen.hpp.
//
// Helpers reach each other through `cls`.  When `cls.<helper>` is the very
// classmethod this module put on DictBase, its body runs in place, which is
// the call the attribute lookup would make.

#include <vector>

#include "../../core/class_builder.hpp"
#include "../../core/statements.hpp"
#include "evaluator.hpp"
#include "mapvane.hpp"

namespace tavrin::mapvane {

namespace {

// ---- calls through cls --------------------------------------------------------------

// True when `cls.<name>` is `member`, the classmethod this module put on
// DictBase: for a class whose metaclass is exactly `type`, the attribute is
// what the MRO holds.
bool resolves_to(Borrowed cls, PyObject* name, PyObject* member) {
  if (!Py_IS_TYPE(cls.get(), &PyType_Type)) return false;
  Ref found = Ref::steal(_PyType_LookupRef(reinterpret_cast<PyTypeObject*>(cls.get()), name));
  return found.get() == member;
}

// The `..` guard, before any walk of a tree that holds Descendants (the
// evaluator's program says so; any other tree of jsonpath-ng's classes is
// looked through): the document, and the value an update stores, must not
// contain themselves nor repeat shared parts without bound.  `limits` gets
// what each pass's `..` walks may visit: kMaxSharedVisits beyond what the
// documents hold, so that a walk of every node from the top (one `..`) is
// never refused (unbounded for a tree without `..`, which walks nothing).
bool guard_before_walk(MapState& st, const ParsedPath& parsed, std::initializer_list<Borrowed> documents,
                       CallLimits& limits) {
  limits.visits_allowed = PY_SSIZE_T_MAX;
  limits.new_pass();
  const int has = parsed.program ? parsed.program->has_descendants : holds_descendants(st, parsed.tree);
  if (has < 0) return false;
  if (!has) return true;
  Py_ssize_t allowed = kMaxSharedVisits;
  for (Borrowed document : documents) {
    Py_ssize_t held = 0;
    if (guard_descent(st, document, held) < 0) return false;
    allowed = held > PY_SSIZE_T_MAX / 4 - allowed ? PY_SSIZE_T_MAX / 4 : allowed + held;
  }
  limits.visits_allowed = allowed;
  limits.new_pass();
  return true;
}

// The tree a call hands jsonpath-ng: a tree of its own parser (kept or not)
// goes as a bounded copy, so that its walks keep the call's limits; any
// other tree (a replaced parser, an overridden _dict_parse) as it comes.
bool tree_for_jsonpath_ng(MapState& st, const ParsedPath& parsed, const CallLimits& limits, Bounded what,
                          BoundedTree& out) {
  // A tree without `..` walks nothing, and a find or filter pads nothing.
  const bool unbounded = limits.visits_allowed == PY_SSIZE_T_MAX && what == Bounded::Walks;
  if (!parsed.genuine || unbounded) {
    out.tree = parsed.tree.dup();
    return true;
  }
  return bounded_tree(st, parsed.tree, limits, what, out);
}

// tree.find(obj) through jsonpath-ng, within `limits`.
Ref generic_find(MapState& st, const ParsedPath& parsed, Borrowed obj, const CallLimits& limits) {
  BoundedTree bounded;
  if (!tree_for_jsonpath_ng(st, parsed, limits, Bounded::Walks, bounded)) return {};
  return call_method(bounded.tree, Borrowed(st.str.find), {obj});
}

// Whether the evaluator may take this call: a program for the tree, and
// fast_path_open's conditions.  -1 on error.
int evaluator_takes(MapState& st, const ParsedPath& parsed, Borrowed obj) {
  if (!parsed.program) return 0;
  return fast_path_open(st, obj);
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

// cls._dict_parse(path) for an evaluation here: the kept tree and its
// program when the helper is this module's own, else what the override gives.
bool parse_through_cls(Call& c, Borrowed cls, Borrowed path, ParsedPath& parsed) {
  MapState& st = c.st<MapState>();
  if (!resolves_to(cls, st.str.dict_parse, st.parse_member)) {
    parsed.tree = c.sibling(cls, Borrowed(st.str.dict_parse), {path});
    return static_cast<bool>(parsed.tree);
  }
  return parse_for_evaluation(c, path, parsed);
}

// [i.value for i in cls._dict_parse_find(obj, path)]: the evaluator's values
// when it takes the call, else jsonpath-ng's matches read.
Ref find_all(Call& c, Borrowed cls, Borrowed obj, Borrowed path) {
  MapState& st = c.st<MapState>();
  if (!resolves_to(cls, st.str.dict_parse_find, st.parse_find_member)) {
    Ref matches = c.sibling(cls, Borrowed(st.str.dict_parse_find), {obj, path});
    if (!matches) return {};
    return values_of(st, matches);
  }
  ParsedPath parsed;
  if (!parse_through_cls(c, cls, path, parsed)) return {};
  CallLimits limits;
  if (!guard_before_walk(st, parsed, {obj}, limits)) return {};
  const int fast = evaluator_takes(st, parsed, obj);
  if (fast < 0) return {};
  if (fast) {
    Ref values;
    const Outcome o = fast_find_all(st, *parsed.program, obj, values, limits);
    if (o == Outcome::Done) return values;
    if (o == Outcome::Failed) return {};
  }
  Ref matches = generic_find(st, parsed, obj, limits);
  if (!matches) return {};
  return values_of(st, matches);
}

// ---- the JsonPath methods -------------------------------------------------------------

Ref dict_parse_body(Call& c) { return parse_path(c, c[1], Use::Caller); }

Ref dict_parse_find_body(Call& c) {
  MapState& st = c.st<MapState>();
  // The matches go to the caller, and with them whatever of the tree they
  // hold: they are made from the caller's own tree.  jsonpath-ng's matches
  // hold no node of the tree (their paths are nodes it makes as it goes),
  // so the bounded copy of it, this call's alone, stays in the call.
  ParsedPath parsed;
  parsed.tree = resolves_to(c[0], st.str.dict_parse, st.parse_member)
                    ? parse_path(c, c[2], Use::Caller, &parsed.genuine)
                    : c.sibling(c[0], Borrowed(st.str.dict_parse), {c[2]});
  if (!parsed.tree) return {};
  CallLimits limits;
  if (!guard_before_walk(st, parsed, {c[1]}, limits)) return {};
  return generic_find(st, parsed, c[1], limits);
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
  Borrowed obj = c[1], value = c[3];
  ParsedPath parsed;
  if (!parse_through_cls(c, c[0], c[2], parsed)) return {};
  CallLimits limits;
  if (!guard_before_walk(st, parsed, {obj, value}, limits)) return {};
  const int fast = evaluator_takes(st, parsed, obj);
  if (fast < 0) return {};
  if (fast) {
    const Outcome o = fast_update(st, *parsed.program, obj, value, limits);
    if (o == Outcome::Done) return obj.ref();
    if (o == Outcome::Failed) return {};
    // handed over before anything was created: nothing was padded, and each
    // pass below may visit as much again
  }
  BoundedTree tree;
  if (!tree_for_jsonpath_ng(st, parsed, limits, Bounded::WalksAndPadding, tree)) return {};
  tree.new_pass();
  if (!call_method(tree.tree, Borrowed(st.str.find_or_create), {obj})) return {};
  tree.new_pass();
  if (!call_method(tree.tree, Borrowed(st.str.update), {obj, value})) return {};
  return obj.ref();
}

// The marking and the sweep of _dict_delete; false with an error set.
// `limits`: the sweep's, from the guard before the find (null when the find
// was an overridden _dict_parse_find's: the sweep is then guarded itself).
bool mark_and_sweep(Call& c, Borrowed obj, Borrowed path, Borrowed index, Borrowed all_values,
                    std::vector<Mark>& marks, const CallLimits* limits) {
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
    if (!original) {
      // An auto-id match (jsonpath-ng's auto_id_field set) computes its value
      // from its context, which may fail; its full path ends in the id
      // field's name, so updating it marks nothing.  The match is left
      // unmarked, as the failing nested update would leave it.
      if (!Py_IS_TYPE(match.get(), reinterpret_cast<PyTypeObject*>(st.auto_id_type)) ||
          !PyErr_ExceptionMatches(PyExc_Exception))
        return false;
      PyErr_Clear();
      return true;
    }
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
  ParsedPath sweep;
  sweep.tree = parse_path(c, path, Use::Internal, &sweep.genuine);
  if (!sweep.tree) return false;
  CallLimits guarded;
  if (limits == nullptr) {
    if (!guard_before_walk(st, sweep, {obj}, guarded)) return false;
    limits = &guarded;
  }
  BoundedTree tree;
  if (!tree_for_jsonpath_ng(st, sweep, *limits, Bounded::Walks, tree)) return false;
  return static_cast<bool>(call_method(tree.tree, Borrowed(st.str.filter), {Borrowed(st.is_mark), obj}));
}

Ref dict_delete_body(Call& c) {
  MapState& st = c.st<MapState>();
  Borrowed cls = c[0], obj = c[1], path = c[2], index = c[3];
  Ref all_values;
  CallLimits limits;
  bool guarded = false;
  if (resolves_to(cls, st.str.dict_parse_find, st.parse_find_member)) {
    ParsedPath parsed;
    if (!parse_through_cls(c, cls, path, parsed)) return {};
    if (!guard_before_walk(st, parsed, {obj}, limits)) return {};
    guarded = true;
    const int fast = evaluator_takes(st, parsed, obj);
    if (fast < 0) return {};
    if (fast) {
      const Outcome o = fast_delete(st, *parsed.program, obj, index, limits);
      if (o == Outcome::Done) return obj.ref();
      if (o == Outcome::Failed) return {};
    }
    all_values = generic_find(st, parsed, obj, limits);
  } else {
    all_values = c.sibling(cls, Borrowed(st.str.dict_parse_find), {obj, path});
  }
  if (!all_values) return {};
  std::vector<Mark> marks;
  const bool done = mark_and_sweep(c, obj, path, index, all_values, marks, guarded ? &limits : nullptr);
  // finally: the marks go back; an error there goes on, with the sweep's as its context
  Ref failure = done ? Ref{} : Ref::steal(PyErr_GetRaisedException());
  const bool cleaned = put_back_marks(c.st<MapState>(), obj, marks) >= 0;
  if (!end_finally(std::move(failure), cleaned)) return {};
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

// Child, Where, WhereNot and the deprecated union and intersection: the
// classes whose `left` and `right` holds_descendants looks through.
Ref binary_node_types(Module& m, Borrowed classes) {
  (void)m;
  Ref module = Ref::steal(need(PyImport_ImportModule("jsonpath_ng.jsonpath")));
  Ref found = Ref::steal(need(PyList_New(0)));
  for (Op op : {Op::Child, Op::Where, Op::WhereNot})
    need(PyList_Append(found.get(), PyTuple_GET_ITEM(classes.get(), static_cast<int>(op))));
  for (const char* name : {"_Union", "_Intersect"}) {
    Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (!cls) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
      PyErr_Clear();
      continue;
    }
    need(PyList_Append(found.get(), cls.get()));
  }
  return Ref::steal(need(PyList_AsTuple(found.get())));
}

// date, datetime, time and timedelta: PyYAML has imported datetime already.
Ref datetime_types() {
  Ref module = Ref::steal(need(PyImport_ImportModule("datetime")));
  Ref types = Ref::steal(need(PyTuple_New(4)));
  Py_ssize_t i = 0;
  for (const char* name : {"date", "datetime", "time", "timedelta"})
    PyTuple_SET_ITEM(types.get(), i++, need(PyObject_GetAttrString(module.get(), name)));
  return types;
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
  st.encoding_kwnames = interned_tuple({"encoding"}).release();
  st.loader_kwnames = interned_tuple({"Loader"}).release();
  st.dump_kwnames = interned_tuple({"default_style", "default_flow_style", "canonical", "indent", "allow_unicode",
                             "encoding", "sort_keys"})
                        .release();
  exec_yaml(m);
  st.zero = need(PyLong_FromLong(0));
  st.one = need(PyLong_FromLong(1));
  st.jsonpath_module = need(PyImport_ImportModule("jsonpath_ng.jsonpath"));
  st.datum_type = need(PyObject_GetAttrString(st.jsonpath_module, "DatumInContext"));
  st.auto_id_type = need(PyObject_GetAttrString(st.jsonpath_module, "AutoIdForDatum"));
  st.root_type = need(PyObject_GetAttrString(st.jsonpath_module, "Root"));
  st.fields_type = need(PyObject_GetAttrString(st.jsonpath_module, "Fields"));
  st.index_type = need(PyObject_GetAttrString(st.jsonpath_module, "Index"));
  st.kept_type = need(PyType_FromModuleAndSpec(m.obj, &kept_spec, nullptr));
  st.all_node_types = evaluator_node_classes(m).release();
  st.op_types = served_node_classes(m, Borrowed(st.all_node_types)).release();
  st.binary_node_types = binary_node_types(m, Borrowed(st.all_node_types)).release();
  st.datetime_types = datetime_types().release();
  st.key_kinds_readable = probe_key_kinds().release();
  exec_bounds(m);

  Ref dict_base = build_class(m, kDictBase);
  st.parse_member = class_member(dict_base, "_dict_parse").release();
  st.parse_find_member = class_member(dict_base, "_dict_parse_find").release();
  st.find_all_member = class_member(dict_base, "_dict_find_all").release();
  m.set("DictBase", std::move(dict_base));
}


}  // namespace

}  // namespace tavrin::mapvane

TAVRIN_DEFINE_MODULE(mapvane, tavrin::mapvane::MapState, "字典工具：JsonPath 查找、更新与删除，yaml 文件读写。",
                     tavrin::mapvane::exec_mapvane)
