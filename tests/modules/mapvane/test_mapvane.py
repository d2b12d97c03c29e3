"""mapvane: DictBase's JsonPath queries and edits."""
import copy
import inspect

import pytest
from hypothesis import example, given, settings, strategies as st
from jsonpath_ng.exceptions import JsonPathLexerError, JsonPathParserError
from jsonpath_ng.parser import parse as jsonpath_parse

from baseline.map import DictBase as Twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import mapvane
from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"
FALLBACK = object()
MARK_TEXT = "tavrin_dict_delete"


def store():
    return {
        "store": {
            "book": [
                {"title": "T1", "price": 8},
                {"title": "T2", "price": 12},
                {"title": "T3", "price": 5},
            ],
            "owner": "me",
        },
        "a": {"b": [10, 20, 30]},
    }


# ---- layout and introspection -------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    names = [n for n in vars(mapvane) if not n.startswith("__")]
    assert names == ["yaml", "parse", "_tavrin_except", "DictBase"]
    import yaml
    from tavrin_bases.bases.guardvane import _tavrin_except

    assert mapvane.yaml is yaml and mapvane.parse is jsonpath_parse
    assert mapvane._tavrin_except is _tavrin_except
    assert DictBase.__bases__ == (object,)
    assert DictBase.__module__ == "mapvane" and DictBase.__qualname__ == "DictBase"
    methods = [n for n in vars(DictBase) if not n.startswith("__")]
    assert methods == ["_dict_parse", "_dict_parse_find", "_dict_find", "_dict_find_all", "_dict_update",
                       "_dict_delete", "_dict_read_yaml", "_dict_write_yaml"]
    for name in methods:
        member = vars(DictBase)[name]
        assert isinstance(member, classmethod)
        assert getattr(DictBase, name).__module__ == "mapvane"
    # the two parsing helpers are not guarded; the others are
    for name in ("_dict_parse", "_dict_parse_find"):
        assert vars(DictBase)[name].__func__.__qualname__ == "DictBase." + name
        assert not hasattr(vars(DictBase)[name].__func__, "__wrapped__")
    for name in methods[2:]:
        assert vars(DictBase)[name].__func__.__wrapped__.__qualname__ == "DictBase." + name


@pytest.mark.parametrize("name, first_line", [
    ("_dict_parse", "DictBase._dict_parse(cls, path)"),
    ("_dict_parse_find", "DictBase._dict_parse_find(cls, obj, path)"),
    ("_dict_find", "DictBase._dict_find(cls, obj, path, except_result=u'tavrin_except_result')"),
    ("_dict_find_all", "DictBase._dict_find_all(cls, obj, path, except_result=u'tavrin_except_result')"),
    ("_dict_update",
     "DictBase._dict_update(cls, obj, path, value=None, except_result=u'tavrin_except_result')"),
    ("_dict_delete", "DictBase._dict_delete(cls, obj, path, index=0, except_result=u'tavrin_except_result')"),
])
def test_docstrings(name, first_line):
    lines = getattr(DictBase, name).__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()


def test_signatures():
    assert str(inspect.signature(DictBase._dict_delete)) == (
        "(obj, path, index=0, except_result='tavrin_except_result')")
    assert str(inspect.signature(DictBase._dict_update)) == (
        "(obj, path, value=None, except_result='tavrin_except_result')")


@pytest.mark.parametrize("args, text", [
    ((), "_dict_parse() takes exactly 2 positional arguments (1 given)"),
    (("$.a", "$.b"), "_dict_parse() takes exactly 2 positional arguments (3 given)"),
])
def test_unguarded_parse_binding_errors_reach_the_caller(args, text):
    with pytest.raises(TypeError) as caught:
        DictBase._dict_parse(*args)
    assert str(caught.value) == text


# ---- finding ------------------------------------------------------------------------------------------------

FALSY = {"zero": 0, "empty": "", "mapping": {}, "none": None, "no": False, "list": [0]}


@pytest.mark.parametrize("path, expected", [
    ("$.zero", 0), ("$.empty", ""), ("$.mapping", {}), ("$.no", False), ("$.list[0]", 0),
    ("$.none", None),  # the value None, found
    ("$.missing", None),  # nothing found
])
def test_find_returns_the_first_value_even_when_falsy(path, expected):
    result = DictBase._dict_find(FALSY, path, except_result=FALLBACK)
    assert result == expected and type(result) is type(expected)


def test_find_gives_the_first_match_in_find_order():
    assert DictBase._dict_find(store(), "$.store.book[*].title") == "T1"
    assert DictBase._dict_find(store(), "$..price") == 8
    doc = store()
    assert DictBase._dict_find(doc, "$.store") is doc["store"]


@pytest.mark.parametrize("path, expected", [
    ("$.store.book[*].title", ["T1", "T2", "T3"]),
    ("$.store.book[1:].price", [12, 5]),
    ("$.store.book[-1].title", ["T3"]),
    ("$..title", ["T1", "T2", "T3"]),
    ("$.a.b[0,2]", [10, 30]),
    ("$.a.b[5]", []),
    ("$.nothing.here", []),
    ("$.store.book[?price > 7].title" if False else "$.store.book[*]", store()["store"]["book"]),
])
def test_find_all(path, expected):
    assert DictBase._dict_find_all(store(), path) == expected


def test_find_all_gives_a_new_list_of_the_very_values():
    doc = store()
    first = DictBase._dict_find_all(doc, "$.store.book[*]")
    second = DictBase._dict_find_all(doc, "$.store.book[*]")
    assert first is not second and first == second
    assert all(x is y for x, y in zip(first, doc["store"]["book"]))


def test_parse_find_gives_jsonpath_matches():
    matches = DictBase._dict_parse_find(store(), "$.store.book[*].title")
    assert [m.value for m in matches] == ["T1", "T2", "T3"]
    assert [str(m.full_path) for m in matches] == ["store.book.[0].title", "store.book.[1].title",
                                                   "store.book.[2].title"]


# ---- updating -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("doc, path, value, expected", [
    ({}, "$.a.b", 1, {"a": {"b": 1}}),
    ({}, "$.a.b[0]", 1, {"a": {"b": [1]}}),
    ({"a": {"b": [1, 2]}}, "$.a.b[1]", 9, {"a": {"b": [1, 9]}}),
    ({"a": [{"x": 1}, {"x": 2}]}, "$.a[*].x", 0, {"a": [{"x": 0}, {"x": 0}]}),
    ({"a": 1}, "$.a", None, {"a": None}),
    ({"a": {"x": 1}}, "$.a.y.z", "new", {"a": {"x": 1, "y": {"z": "new"}}}),
    ({"k.with.dots": 1}, "$['k.with.dots']", 2, {"k.with.dots": 2}),
])
def test_update_creates_and_sets_in_place(doc, path, value, expected):
    result = DictBase._dict_update(doc, path, value)
    assert result is doc and doc == expected


def test_update_matches_plain_jsonpath_ng_on_awkward_targets():
    # scalars in the way, lists created from empty mappings: whatever jsonpath-ng does
    for doc, path in [({"a": 5}, "$.a.b"), ({"a": 5}, "$.a[0]"), ({"a": {}}, "$.a[2]"), ([1, 2], "$[3]")]:
        ours, theirs = copy.deepcopy(doc), copy.deepcopy(doc)
        assert outcome(DictBase._dict_update, ours, path, 7) == outcome(Twin._dict_update, theirs, path, 7)
        assert ours == theirs


# ---- deleting -----------------------------------------------------------------------------------------------

DELETE_CASES = [
    # every match, the n-th from 1, negative as Python indexing of index - 1
    ({"items": [1, 2, 3]}, "$.items[*]", 0, {"items": []}),
    ({"items": [1, 2, 3]}, "$.items[*]", 2, {"items": [1, 3]}),
    ({"items": [1, 2, 3]}, "$.items[*]", 3, {"items": [1, 2]}),
    ({"items": [1, 2, 3]}, "$.items[*]", -1, {"items": [1, 3]}),  # index - 1 = -2: the second to last
    ({"items": [1, 2, 3]}, "$.items[*]", -2, {"items": [2, 3]}),
    ({"a": 1, "b": 2, "c": 3}, "$.*", 0, {}),
    ({"a": 1, "b": 2, "c": 3}, "$.*", 1, {"b": 2, "c": 3}),
    ({"a": {"b": 1, "c": 2}}, "$.a.b", 0, {"a": {"c": 2}}),
    ({"a": [{"b": 1}, {"b": 2}]}, "$.a[*].b", 2, {"a": [{"b": 1}, {}]}),
    ({"a": [[1, 2], [3]]}, "$.a[0][1]", 0, {"a": [[1], [3]]}),
    (store(), "$..price", 0, {"store": {"book": [{"title": "T1"}, {"title": "T2"}, {"title": "T3"}],
                                        "owner": "me"}, "a": {"b": [10, 20, 30]}}),
    # index == 0 is Python equality
    ({"items": [1, 2]}, "$.items[*]", 0.0, {"items": []}),
    ({"items": [1, 2]}, "$.items[*]", False, {"items": []}),
    ({"items": [1, 2]}, "$.items[*]", True, {"items": [2]}),
    # keys holding dots, blanks, quotes and brackets are deleted, and only they
    ({"a.b": 1, "a": {"b": 2}}, "$['a.b']", 0, {"a": {"b": 2}}),
    ({"a b": 1, "a": 2}, "$['a b']", 0, {"a": 2}),
    ({"it's": 1, "it": 2}, '$["it\'s"]', 0, {"it": 2}),
    ({'say "hi"': 1}, "$['say \"hi\"']", 0, {}),
    ({"x[0]": 1, "x": [5]}, "$['x[0]']", 0, {"x": [5]}),
    ({"1": "one", "a": 1}, "$.*", 1, {"a": 1}),
    ({"a.b": 1, "c d": 2, "e": 3}, "$.*", 0, {}),
    # a value equal to the old marker text is kept unless selected
    ({"keep": MARK_TEXT, "drop": 1}, "$.drop", 0, {"keep": MARK_TEXT}),
    ({"items": [MARK_TEXT, 1, MARK_TEXT]}, "$.items[*]", 2, {"items": [MARK_TEXT, MARK_TEXT]}),
    ({"items": [MARK_TEXT, 1]}, "$.items[*]", 1, {"items": [1]}),
    # nothing selected: unchanged, nothing created
    ({"a": 1}, "$.b.c", 0, {"a": 1}),
    ({"a": {"x": 1}}, "$.a.b", 0, {"a": {"x": 1}}),
    ({"items": [1, 2]}, "$.items[5]", 0, {"items": [1, 2]}),
    ({"a": 1}, "$.a[0]", 0, {"a": 1}),
    # nested matches: the outer one goes and takes the inner one with it
    ({"a": {"a": 1}}, "$..a", 0, {}),
]


@pytest.mark.parametrize("doc, path, index, expected", DELETE_CASES)
def test_delete(doc, path, index, expected):
    doc = copy.deepcopy(doc)
    result = DictBase._dict_delete(doc, path, index)
    assert result is doc and doc == expected


@pytest.mark.parametrize("doc, path, index, expected", DELETE_CASES)
def test_delete_matches_the_twin(doc, path, index, expected):
    ours, theirs = copy.deepcopy(doc), copy.deepcopy(doc)
    DictBase._dict_delete(ours, path, index)
    Twin._dict_delete(theirs, path, index)
    assert ours == theirs == expected


@pytest.mark.parametrize("index", [4, 100, -4, -100])
def test_delete_with_an_index_past_the_matches_fails_before_writing(index):
    doc = {"items": [1, 2, 3]}
    assert DictBase._dict_delete(doc, "$.items[*]", index) is None
    assert DictBase._dict_delete(doc, "$.items[*]", index, except_result=FALLBACK) is FALLBACK
    with pytest.raises(IndexError) as caught:
        DictBase._dict_delete(doc, "$.items[*]", index, except_result=SENTINEL)
    assert str(caught.value) == "期望从 json 中删除 JsonPath 的值，异常原因：{list index out of range}"
    assert doc == {"items": [1, 2, 3]}


def test_delete_with_an_index_of_another_type_fails():
    doc = {"items": [1, 2]}
    with pytest.raises(TypeError, match=r"^期望从 json 中删除 JsonPath 的值，异常原因：\{"):
        DictBase._dict_delete(doc, "$.items[*]", "2", except_result=SENTINEL)
    assert doc == {"items": [1, 2]}


def test_delete_leaves_shared_subtrees_alone():
    # the inner dict is also held by the caller: only what the path reaches from obj changes
    inner = {"a": 1}
    doc = {"a": inner}
    DictBase._dict_delete(doc, "$..a")
    assert doc == {} and inner == {"a": 1}


def test_delete_in_tuples_is_a_no_op():
    doc = {"t": (1, 2)}
    assert DictBase._dict_delete(doc, "$.t[0]") == {"t": (1, 2)}


def test_delete_keeps_values_that_only_compare_equal_to_anything():
    class EqualsAll:
        def __eq__(self, other):
            return True

        __hash__ = object.__hash__

    keep = EqualsAll()
    doc = {"keep": keep, "drop": 1, "items": [keep, 2]}
    DictBase._dict_delete(doc, "$.drop")
    DictBase._dict_delete(doc, "$.items[*]", 2)
    assert doc == {"keep": keep, "items": [keep]} and doc["items"][0] is keep


def test_delete_of_non_string_keys():
    # jsonpath-ng cannot print a path with an integer key, but it can follow it
    doc = {1: "one", "b": 2}
    assert DictBase._dict_delete(doc, "$.*", 1) == {"b": 2}


def test_delete_through_dict_and_list_subclasses_takes_the_generic_way():
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    doc = MyDict(items=MyList([1, 2, 3]), x=MyDict(y=1))
    DictBase._dict_delete(doc, "$.items[*]", 2)
    DictBase._dict_delete(doc, "$.x.y")
    assert doc == {"items": [1, 3], "x": {}}


# ---- malformed paths -----------------------------------------------------------------------------------------

BAD_PATHS = ["$.[", "$.a[", "$.'open", "$.a..", "", "$.a b"]


@pytest.mark.parametrize("path", BAD_PATHS)
def test_malformed_paths_through_each_method(path):
    doc = {"a": {"b": 1}}
    with pytest.raises((JsonPathLexerError, JsonPathParserError)):
        DictBase._dict_parse(path)
    with pytest.raises((JsonPathLexerError, JsonPathParserError)):
        DictBase._dict_parse_find(doc, path)
    # the nested guard of _dict_find_all absorbs the failure: None, whatever was asked for
    assert DictBase._dict_find(doc, path, except_result=FALLBACK) is None
    assert DictBase._dict_find(doc, path, except_result=SENTINEL) is None
    assert DictBase._dict_find_all(doc, path, except_result=FALLBACK) is FALLBACK
    assert DictBase._dict_update(doc, path, 1, except_result=FALLBACK) is FALLBACK
    assert DictBase._dict_delete(doc, path, except_result=FALLBACK) is FALLBACK
    assert DictBase._dict_find_all(doc, path) is None
    assert doc == {"a": {"b": 1}}


@pytest.mark.parametrize("method, args, message", [
    ("_dict_find_all", ({}, "$.["), "期望从 json 中搜索所有符合 JsonPath 的值"),
    ("_dict_update", ({}, "$.[", 1), "期望从 json 中更新 JsonPath 的值"),
    ("_dict_delete", ({}, "$.["), "期望从 json 中删除 JsonPath 的值"),
])
def test_malformed_path_errors_with_the_sentinel(method, args, message):
    with pytest.raises(JsonPathParserError) as caught:
        getattr(DictBase, method)(*args, except_result=SENTINEL)
    assert str(caught.value) == message + "，异常原因：{Parse error near the end of string!}"


def test_non_string_paths_fail_like_the_parser():
    for path in (None, 5, b"$.a"):
        with pytest.raises(Exception) as ours:
            DictBase._dict_parse(path)
        with pytest.raises(Exception) as theirs:
            jsonpath_parse(path)
        assert type(ours.value) is type(theirs.value) and str(ours.value) == str(theirs.value)
        assert DictBase._dict_find_all({}, path, except_result=FALLBACK) is FALLBACK


# ---- calls through cls, and the globals --------------------------------------------------------------------------

def test_overrides_are_honoured_through_cls():
    seen = []

    class Prefixed(DictBase):
        @classmethod
        def _dict_parse(cls, path):
            seen.append(path)
            return jsonpath_parse("$." + path)

    doc = {"a": {"b": [1, 2]}}
    assert Prefixed._dict_find(doc, "a.b[1]") == 2
    assert Prefixed._dict_find_all(doc, "a.b[*]") == [1, 2]
    assert Prefixed._dict_update(doc, "a.c", 3) == {"a": {"b": [1, 2], "c": 3}}
    assert [m.value for m in Prefixed._dict_parse_find(doc, "a.c")] == [3]
    # the sweep of _dict_delete parses with the module's parse, not cls._dict_parse
    assert Prefixed._dict_delete(doc, "$.a.c") == {"a": {"b": [1, 2]}}
    assert seen == ["a.b[1]", "a.b[*]", "a.c", "a.c", "$.a.c"]


def test_find_uses_find_all_through_cls_without_except_result():
    calls = []

    class Spy(DictBase):
        @classmethod
        def _dict_find_all(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return ["first", "second"]

    assert Spy._dict_find({}, "$.x", except_result=0) == "first"
    assert calls == [(({}, "$.x"), {})]

    class Failing(DictBase):
        @classmethod
        def _dict_find_all(cls, obj, path):
            raise KeyError("inner")

    assert Failing._dict_find({}, "$.x", except_result=0) == 0  # the outer guard answers here


def test_delete_uses_parse_find_through_cls():
    class Reversed(DictBase):
        @classmethod
        def _dict_parse_find(cls, obj, path):
            return list(reversed(jsonpath_parse(path).find(obj)))

    doc = {"items": [1, 2, 3]}
    assert Reversed._dict_delete(doc, "$.items[*]", 1) == {"items": [1, 2]}


def test_a_replaced_parse_is_called_every_time(monkeypatch):
    calls = []

    def counting(path):
        calls.append(path)
        return jsonpath_parse(path)

    monkeypatch.setattr(mapvane, "parse", counting)
    doc = {"a": [1, 2]}
    for _ in range(3):
        DictBase._dict_parse("$.a")
    assert DictBase._dict_find(doc, "$.a[0]") == 1
    assert DictBase._dict_update(doc, "$.b", 5) == {"a": [1, 2], "b": 5}
    assert DictBase._dict_delete(doc, "$.a[*]", 1) == {"a": [2], "b": 5}
    assert calls == ["$.a"] * 3 + ["$.a[0]", "$.b", "$.a[*]", "$.a[*]"]


def test_a_replaced_parse_that_fails(monkeypatch):
    def broken(path):
        raise RuntimeError("no parser today")

    monkeypatch.setattr(mapvane, "parse", broken)
    with pytest.raises(RuntimeError, match="no parser today"):
        DictBase._dict_parse("$.a")
    assert DictBase._dict_find_all({}, "$.a", except_result=FALLBACK) is FALLBACK


def test_a_deleted_parse_global_fails_with_name_error(monkeypatch):
    monkeypatch.delattr(mapvane, "parse")
    with pytest.raises(NameError, match="name 'parse' is not defined"):
        DictBase._dict_parse("$.a")


def test_keyboard_interrupt_inside_find_all_passes_both_guards():
    class Interrupting(dict):
        def get(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        DictBase._dict_find(Interrupting(a=1), "$.a", except_result=FALLBACK)


# ---- against plain jsonpath-ng on generated data -------------------------------------------------------------------

KEYS = st.sampled_from(["a", "b", "c", "a.b", "x y", "it's"])
LEAVES = st.one_of(st.integers(-3, 3), st.sampled_from(["s", "", MARK_TEXT]), st.none(), st.booleans())
DATA = st.recursive(LEAVES, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                    st.dictionaries(KEYS, inner, max_size=4)), max_leaves=14)


def quoted(key):
    return "'" + key.replace("\\", "\\\\").replace("'", "\\'") + "'"


STEP = st.one_of(
    KEYS.map(lambda k: "." + k if k.isalpha() else "[" + quoted(k) + "]"),
    st.integers(-3, 4).map(lambda i: f"[{i}]"),
    st.just("[*]"), st.just(".*"),
    st.tuples(st.sampled_from(["", "0", "1", "-1"]), st.sampled_from(["", "2", "-1"])).map(
        lambda p: f"[{p[0]}:{p[1]}]"),
    KEYS.filter(str.isalpha).map(lambda k: ".." + k),
)
PATHS = st.lists(STEP, min_size=1, max_size=4).map(lambda steps: "$" + "".join(steps))


def outcome(fn, *args, **kwargs):
    try:
        return ("value", fn(*args, **kwargs, except_result=SENTINEL))
    except Exception as err:
        return ("error", type(err), str(err))


@settings(max_examples=400, deadline=None)
@given(data=DATA, path=PATHS)
@example(data={"a": [{"b": 1}, {"b": 2}]}, path="$.a[*].b")
def test_find_all_matches_jsonpath_ng(data, path):
    expected = [m.value for m in jsonpath_parse(path).find(data)]
    assert DictBase._dict_find_all(data, path, except_result=SENTINEL) == expected
    assert DictBase._dict_find(data, path, except_result=SENTINEL) == (expected[0] if expected else None)


@settings(max_examples=400, deadline=None)
@given(data=DATA, path=PATHS, value=st.one_of(st.integers(), st.just("v")))
def test_update_matches_jsonpath_ng(data, path, value):
    ours, theirs = copy.deepcopy(data), copy.deepcopy(data)
    result = outcome(DictBase._dict_update, ours, path, value)

    def plain(obj):
        expression = jsonpath_parse(path)
        expression.find_or_create(obj)
        expression.update(obj, value)
        return obj

    try:
        expected = ("value", plain(theirs))
    except Exception as err:
        expected = ("error", type(err))
    assert result[:2] == expected[:2] if expected[0] == "error" else result == expected
    assert ours == theirs


@settings(max_examples=500, deadline=None)
@given(data=DATA, path=PATHS, index=st.sampled_from([0, 0, 1, 2, -1, 3]))
@example(data={"a": {"a": 1}, "b": [{"a": 2}]}, path="$..a", index=0)
def test_delete_matches_plain_jsonpath_ng(data, path, index):
    ours, theirs = copy.deepcopy(data), copy.deepcopy(data)
    ours_result = outcome(DictBase._dict_delete, ours, path, index)
    theirs_result = outcome(Twin._dict_delete, theirs, path, index)
    assert ours_result == theirs_result
    assert ours == theirs
    # the mark never stays behind
    assert "_DeletionMark" not in repr(ours) and "deletion mark" not in repr(ours)


# ---- nothing leaks --------------------------------------------------------------------------------------------------

def _delete_twice():
    DictBase._dict_delete(store(), "$.store.book[*].title")
    DictBase._dict_delete(store(), "$..price", 2)


# A failing parse costs about a millisecond (jsonpath-ng builds its parser
# before it finds the error), so those cases repeat fewer times; a leak there
# would be an exception or a tree per call, hundreds of bytes.
FEWER = dict(calls=1000, rounds=3, warmup=100)

LEAK_CALLS = [
    ("parse", lambda: DictBase._dict_parse("$.store.book[*].title"), {}),
    ("parse fails", quietly(DictBase._dict_parse, "$.["), FEWER),
    ("parse_find", lambda: DictBase._dict_parse_find(store(), "$.a.b[0]"), {}),
    ("find", lambda: DictBase._dict_find(store(), "$.a.b[0]"), {}),
    ("find fails", lambda: DictBase._dict_find(store(), "$.[", except_result=0), FEWER),
    ("find_all", lambda: DictBase._dict_find_all(store(), "$..title"), {}),
    ("find_all fails", quietly(DictBase._dict_find_all, store(), "$.[", except_result=SENTINEL), FEWER),
    ("update", lambda: DictBase._dict_update({}, "$.a.b[1]", 1), {}),
    ("update fails", lambda: DictBase._dict_update({}, "$.[", 1, except_result=0), FEWER),
    ("delete", _delete_twice, {}),
    ("delete generic", lambda: DictBase._dict_delete({1: 2, "a": {"b": 1}}, "$.*"), {}),
    ("delete nothing", lambda: DictBase._dict_delete(store(), "$.nothing"), {}),
    ("delete past the end", quietly(DictBase._dict_delete, store(), "$.a.b[*]", 7, except_result=SENTINEL), {}),
    ("delete fails", lambda: DictBase._dict_delete({}, "$.[", except_result=0), FEWER),
    ("binding", lambda: DictBase._dict_find(1, 2, 3, 4, 5), {}),
]


@pytest.mark.parametrize("name, call, repeat", LEAK_CALLS)
def test_no_leaks(name, call, repeat):
    assert_no_leak(call, **repeat)
