"""mapvane: parsed JsonPath trees are kept, and every caller still gets a
tree of its own, equal to a fresh parse."""
import copy
import itertools
import re
import threading
import time
import warnings

import jsonpath_ng.parser
import pytest
from hypothesis import example, given, settings, strategies as st
from jsonpath_ng.jsonpath import JSONPath, Child, Fields, Root
from jsonpath_ng.parser import parse as jsonpath_parse

from tavrin_bases.bases import mapvane
from tavrin_bases.bases.mapvane import DictBase

_unique = itertools.count()


def unique_path(prefix="$.memo"):
    """A path no other test has parsed, so the first parse is a miss."""
    return f"{prefix}{next(_unique)}.x"


@pytest.fixture
def parser_calls(monkeypatch):
    """Counts the calls that reach jsonpath-ng's parser (the genuine `parse`
    builds a JsonPathParser, read from its module at call time)."""
    calls = []

    class Counting(jsonpath_ng.parser.JsonPathParser):
        def parse(self, string, lexer=None):
            calls.append(string)
            return super().parse(string, lexer)

    monkeypatch.setattr(jsonpath_ng.parser, "JsonPathParser", Counting)
    return calls


# ---- a tree of one's own ------------------------------------------------------------------------------

KEY = st.sampled_from(["a", "b", "book", "a.b", "x y", "it's", "*", "@x", "k-1", "数据"])


def quoted(key):
    return "'" + key.replace("\\", "\\\\").replace("'", "\\'") + "'"


ATOM = st.one_of(
    KEY.map(lambda k: k if k.isidentifier() else quoted(k)),
    st.just("*"),
    st.just("`this`"),
    st.just("`parent`"),
)
STEP = st.one_of(
    ATOM.map(lambda a: "." + a),
    ATOM.filter(lambda a: a not in ("*", "`this`", "`parent`")).map(lambda a: ".." + a),
    st.lists(st.integers(-3, 5), min_size=1, max_size=3).map(lambda ix: "[" + ",".join(map(str, ix)) + "]"),
    st.lists(KEY.map(quoted), min_size=1, max_size=2).map(lambda ks: "[" + ",".join(ks) + "]"),
    st.tuples(st.sampled_from(["", "0", "1", "-2"]), st.sampled_from(["", "3", "-1"]),
              st.sampled_from([None, "", "2", "-1"])).map(
        lambda s: "[" + s[0] + ":" + s[1] + ("" if s[2] is None else ":" + s[2]) + "]"),
    st.just("[*]"),
    KEY.filter(str.isidentifier).map(lambda k: f" where {k}"),
    KEY.filter(str.isidentifier).map(lambda k: f" wherenot {k}"),
)
PATH = st.lists(STEP, min_size=1, max_size=5).map(lambda steps: "$" + "".join(steps))
DOC = {"a": {"b": [1, {"a": 2}], "a.b": 3}, "book": [{"a": 1, "x y": 2}, {"b": [4, 5, 6]}], "*": 7,
       "it's": {"数据": [8]}, "@x": 9, "k-1": [[0, 1], [2]]}


def without_addresses(text):
    # a few node classes keep object's repr
    return re.sub(r" at 0x[0-9a-f]+", "", text)


def behaviour(tree):
    """What a tree does to a copy of DOC, or the error it raises."""
    out = []
    for operation in ("find", "update", "filter"):
        doc = copy.deepcopy(DOC)
        try:
            if operation == "find":
                out.append([m.value for m in tree.find(doc)])
            elif operation == "update":
                out.append(tree.update(doc, "new"))
            else:
                out.append(tree.filter(lambda v: isinstance(v, int) and v % 2 == 0, doc))
        except Exception as err:
            out.append((type(err), str(err)))
    return out


@settings(max_examples=500, deadline=None)
@given(path=PATH)
@example(path="$.a.b[0]")
@example(path="$.store.book[*].title")
@example(path="$..book[1:]..a")
def test_kept_trees_are_handed_out_as_equal_independent_copies(path):
    try:
        fresh = jsonpath_parse(path)
    except Exception as err:
        with pytest.raises(type(err)):
            DictBase._dict_parse(path)
        return
    first = DictBase._dict_parse(path)
    second = DictBase._dict_parse(path)
    for ours in (first, second):
        assert ours == fresh and type(ours) is type(fresh)
        assert str(ours) == str(fresh) and without_addresses(repr(ours)) == without_addresses(repr(fresh))
        assert behaviour(ours) == behaviour(fresh)
    assert first is not second


def nodes(tree):
    """Every node object of a tree."""
    found = [tree]
    for value in vars(tree).values():
        for item in value if isinstance(value, (tuple, list)) else (value,):
            if isinstance(item, JSONPath):
                found += nodes(item)
    return found


def test_no_node_is_shared_between_two_results():
    path = "$.store.book[*].title where price"
    first, second = DictBase._dict_parse(path), DictBase._dict_parse(path)
    first_ids = {id(n) for n in nodes(first)}
    assert first_ids.isdisjoint(id(n) for n in nodes(second))
    assert len(first_ids) == len(nodes(first)) == 11


def test_changing_a_result_reaches_no_other():
    path = unique_path()
    first = DictBase._dict_parse(path)
    first.right = Fields("other")
    first.left.left = Root()
    second = DictBase._dict_parse(path)
    second.left.right.fields = ("changed",)
    third = DictBase._dict_parse(path)
    assert third == jsonpath_parse(path) and str(third) == path
    # the module's own evaluations are not disturbed either
    assert DictBase._dict_find({"memo": {}}, path) is None
    doc = {path.split(".")[1]: {"x": 1}}
    assert DictBase._dict_find(doc, path) == 1


def test_the_first_result_is_the_parsers_own(parser_calls):
    path = unique_path()
    tree = DictBase._dict_parse(path)
    assert parser_calls == [path]
    assert tree == Child(Child(Root(), Fields(path.split(".")[1])), Fields("x"))


# ---- what is kept, and what is parsed every time ------------------------------------------------------------

def test_an_exact_string_is_parsed_once(parser_calls):
    path = unique_path()
    doc = {}
    for _ in range(3):
        DictBase._dict_parse(path)
        DictBase._dict_parse_find(doc, path)
        DictBase._dict_find(doc, path)
        DictBase._dict_update(doc, path, 1)
        DictBase._dict_delete(doc, path)
    assert parser_calls == [path]


def test_a_string_subclass_is_parsed_every_time(parser_calls):
    class Text(str):
        pass

    path = unique_path()
    expected = DictBase._dict_parse(path)
    for _ in range(3):
        assert DictBase._dict_parse(Text(path)) == expected
    assert len(parser_calls) == 4


def test_malformed_paths_raise_anew_every_time(parser_calls):
    errors = []
    for _ in range(3):
        with pytest.raises(jsonpath_ng.exceptions.JsonPathParserError) as caught:
            DictBase._dict_parse("$.a[")
        errors.append(caught.value)
    assert len(parser_calls) == 3
    assert len({id(e) for e in errors}) == 3 and len({str(e) for e in errors}) == 1


def test_deprecated_operators_warn_on_every_parse(parser_calls):
    path = unique_path("$.u") + " | $.v"
    trees = []
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match="union"):
            trees.append(DictBase._dict_parse(path))
    assert parser_calls.count(path) == 2
    assert trees[0] == trees[1] and trees[0] is not trees[1]


def test_a_replaced_parse_is_always_called(monkeypatch):
    calls = []
    monkeypatch.setattr(mapvane, "parse", lambda path: calls.append(path) or jsonpath_parse(path))
    path = "$.store.book[*].title"
    for _ in range(3):
        assert DictBase._dict_find_all({"store": {"book": [{"title": 1}]}}, path) == [1]
    assert calls == [path] * 3


def test_the_memo_is_bounded_and_keeps_what_is_used(parser_calls):
    hot, cold = unique_path("$.hot"), unique_path("$.cold")
    DictBase._dict_parse(hot)
    DictBase._dict_parse(cold)
    for _ in range(10):
        for _ in range(100):
            DictBase._dict_parse(unique_path("$.filler"))
        DictBase._dict_parse(hot)
    DictBase._dict_parse(cold)
    assert parser_calls.count(hot) == 1  # used all along: kept
    assert parser_calls.count(cold) == 2  # a thousand other paths later: parsed again


def test_trees_too_deep_to_copy_are_parsed_every_time(parser_calls):
    path = "$" + ".a" * 400
    doc = {}
    DictBase._dict_update(doc, path, 1)
    assert str(DictBase._dict_parse(path)) == path
    assert parser_calls.count(path) == 2


# ---- threads -------------------------------------------------------------------------------------------------

def test_threads_sharing_the_memo_get_correct_results():
    paths = [f"$.t{i % 7}.items[{i % 3}]" for i in range(21)] + ["$..items[*]", "$.t1.items[1:]"]
    doc = {f"t{i}": {"items": [i, i + 10, i + 20]} for i in range(7)}
    expected = {p: [m.value for m in jsonpath_parse(p).find(doc)] for p in paths}
    failures = []
    start = threading.Barrier(6)

    def work(seed):
        start.wait()
        for n in range(150):
            path = paths[(seed * 31 + n) % len(paths)]
            if DictBase._dict_find_all(doc, path) != expected[path]:
                failures.append(path)
            if n % 25 == 0 and DictBase._dict_parse(path) != jsonpath_parse(path):
                failures.append(("tree", path))
            if n % 10 == 0:
                fresh = DictBase._dict_parse(unique_path("$.thread"))  # a miss: into the parser
                if not isinstance(fresh, Child):
                    failures.append(("fresh", fresh))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_calls_into_the_parser_are_serialised(monkeypatch):
    inside = []
    most = []
    lock = threading.Lock()

    class Slow(jsonpath_ng.parser.JsonPathParser):
        def parse(self, string, lexer=None):
            with lock:
                inside.append(string)
                most.append(len(inside))
            time.sleep(0.002)  # lets the other threads run while this one is inside
            try:
                return super().parse(string, lexer)
            finally:
                with lock:
                    inside.remove(string)

    monkeypatch.setattr(jsonpath_ng.parser, "JsonPathParser", Slow)
    start = threading.Barrier(4)

    def work():
        start.wait()
        for _ in range(10):
            DictBase._dict_find({}, unique_path("$.serial"))
            DictBase._dict_find({}, "$.[")  # failures go through the parser too

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(most) == 80 and max(most) == 1


def test_a_parse_that_comes_back_here_does_not_deadlock(monkeypatch):
    # A warning hook that calls the module while the parser is running in this thread.
    nested = []

    def hook(message, category, filename, lineno, file=None, line=None):
        nested.append(DictBase._dict_find({"n": 1}, "$.n"))
        nested.append(DictBase._dict_parse(unique_path("$.nested")) is not None)

    path = unique_path("$.p") + " | $.q"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = str(jsonpath_parse(path))
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        monkeypatch.setattr(warnings, "showwarning", hook)
        assert str(DictBase._dict_parse(path)) == expected
    assert nested == [1, True]
