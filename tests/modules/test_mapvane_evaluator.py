"""mapvane's native evaluator of kept JsonPath trees, held to jsonpath-ng itself.

The generic path is forced by replacing the module global `parse` with a
function that wraps the genuine parser: the trees are the same, but nothing
is kept, so every call is evaluated by jsonpath-ng.  A call takes the fast
path when it makes no DatumInContext at all.

The suite runs this file against the installed jsonpath-ng and, through
test_mapvane_releases.py, in a child interpreter against the oldest served
release.
"""
import contextlib
import copy
import datetime
import os

import jsonpath_ng.jsonpath as jp
import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st
from jsonpath_ng.parser import parse as genuine_parse

from tavrin_bases.bases import mapvane
from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"
EXPECTED_RELEASE = os.environ.get("TAVRIN_EXPECT_JSONPATH_NG")


def test_the_release_under_test():
    """The child run of the oldest release really has it loaded."""
    if EXPECTED_RELEASE is None:
        pytest.skip("the installed release")
    here = os.path.dirname(os.path.dirname(jp.__file__))
    assert os.path.isdir(os.path.join(here, f"jsonpath_ng-{EXPECTED_RELEASE}.dist-info"))


# ---- the two paths ---------------------------------------------------------------------------------------------

@contextlib.contextmanager
def generic():
    """Every call inside goes to jsonpath-ng: `parse` is not the genuine one."""
    saved = mapvane.parse
    mapvane.parse = lambda path: genuine_parse(path)
    try:
        yield
    finally:
        mapvane.parse = saved


@contextlib.contextmanager
def counting_datums():
    """Counts the DatumInContext objects jsonpath-ng makes inside the block."""
    made = [0]
    original = jp.DatumInContext.__init__

    def init(self, *args, **kwargs):
        made[0] += 1
        original(self, *args, **kwargs)

    jp.DatumInContext.__init__ = init
    try:
        yield made
    finally:
        jp.DatumInContext.__init__ = original


def outcome(fn, *args):
    """The value, or the error as the guard shows it with the sentinel."""
    try:
        return ("value", fn(*args, except_result=SENTINEL))
    except Exception as error:  # the outcome includes the error
        return ("error", type(error), str(error))


class Twins:
    """One document copied for each path, with a map back to the original
    containers, so that the results can be compared container for container."""

    def __init__(self, doc, value=None):
        self.fast_memo, self.generic_memo = {}, {}
        self.fast = copy.deepcopy((doc, value), self.fast_memo)
        self.generic = copy.deepcopy((doc, value), self.generic_memo)
        self.origin_fast = {id(v): k for k, v in self.fast_memo.items() if k != id(self.fast_memo)}
        self.origin_generic = {id(v): k for k, v in self.generic_memo.items() if k != id(self.generic_memo)}


def shape(value, origin, seen=None):
    """A comparable form: the structure, the leaves, and for each container
    the original it was copied from (None for one made by the call)."""
    seen = {} if seen is None else seen
    if isinstance(value, (dict, list, tuple)):
        if id(value) in seen:
            return ("seen", seen[id(value)])
        seen[id(value)] = len(seen)
        tag = (type(value).__name__, origin.get(id(value)))
        if isinstance(value, dict):
            return tag + (tuple((shape(k, origin, seen), shape(v, origin, seen)) for k, v in value.items()),)
        return tag + (tuple(shape(v, origin, seen) for v in value),)
    if value is jp.LIST_KEY:
        return ("LIST_KEY",)
    if id(value) in origin:  # an object copied with the document: which one
        return ("object", type(value).__name__, origin[id(value)])
    return ("leaf", type(value).__name__, repr(value))


def same(a, b):
    return a is b or (type(a) is str and type(b) is str and a == b)


def compare_find(doc, path):
    with counting_datums() as made:
        fast_all = outcome(DictBase._dict_find_all, doc, path)
        fast_first = outcome(DictBase._dict_find, doc, path)
    with generic():
        slow_all = outcome(DictBase._dict_find_all, doc, path)
        slow_first = outcome(DictBase._dict_find, doc, path)
    assert fast_all[0] == slow_all[0] and fast_first[0] == slow_first[0]
    if fast_all[0] == "value":
        # the very objects, containers included (1.15 computes the value of
        # an auto-id match, a new string each time)
        assert len(fast_all[1]) == len(slow_all[1])
        assert all(same(a, b) for a, b in zip(fast_all[1], slow_all[1]))
        assert same(fast_first[1], slow_first[1])
    else:
        assert fast_all == slow_all and fast_first == slow_first
    return made[0] == 0


def compare_change(method, doc, path, arg, value_in_twins=False):
    twins = Twins(doc, arg if value_in_twins else None)
    fast_doc, fast_value = twins.fast
    slow_doc, slow_value = twins.generic
    with counting_datums() as made:
        fast = outcome(method, fast_doc, path, fast_value if value_in_twins else arg)
    with generic():
        slow = outcome(method, slow_doc, path, slow_value if value_in_twins else arg)
    assert fast[0] == slow[0]
    if fast[0] == "value":
        assert fast[1] is fast_doc and slow[1] is slow_doc
    else:
        assert fast == slow
    # the documents afterwards, and which original container each place holds
    assert shape(fast_doc, twins.origin_fast) == shape(slow_doc, twins.origin_generic)
    if value_in_twins:
        assert shape(fast_value, twins.origin_fast) == shape(slow_value, twins.origin_generic)
    assert "_DeletionMark" not in repr(fast_doc)
    return made[0] == 0


# ---- generated documents and paths ---------------------------------------------------------------------------

NAMES = ["a", "b", "c", "a.b", "x y", "it's", 'say "hi"', "*", "0"]
KEYS = st.one_of(st.sampled_from(NAMES), st.sampled_from([0, 1, -1, True, None, 2.5, (1, "a"), ""]))
LEAVES = st.one_of(st.integers(-3, 3), st.sampled_from(["s", "", "a"]), st.none(), st.booleans(),
                   st.just(0.0), st.just(datetime.date(2025, 6, 25)), st.builds(dict), st.builds(list),
                   st.just(()))


def containers(inner):
    return st.one_of(st.lists(inner, max_size=4), st.lists(inner, max_size=3).map(tuple),
                     st.dictionaries(KEYS, inner, max_size=4))


@st.composite
def documents(draw):
    doc = draw(st.one_of(st.dictionaries(KEYS, st.recursive(LEAVES, containers, max_leaves=10), max_size=4),
                         st.lists(st.recursive(LEAVES, containers, max_leaves=10), max_size=4)))
    # a shared sub-object: some container of the document placed a second time
    inside = [v for v in walk(doc) if isinstance(v, (dict, list)) and v is not doc]
    if inside and draw(st.booleans()):
        shared = draw(st.sampled_from(inside))
        holders = [v for v in walk(doc) if isinstance(v, (dict, list)) and not reaches(shared, v)]
        if holders:
            holder = draw(st.sampled_from(holders))
            if isinstance(holder, dict):
                holder[draw(st.sampled_from(NAMES))] = shared
            else:
                holder.append(shared)
    return doc


def walk(value):
    out, stack, seen = [], [value], set()
    while stack:
        v = stack.pop()
        if id(v) in seen:
            continue
        seen.add(id(v))
        out.append(v)
        if isinstance(v, dict):
            stack.extend(v.values())
        elif isinstance(v, (list, tuple)):
            stack.extend(v)
    return out


def reaches(start, target):
    return any(v is target for v in walk(start))


def quoted(name):
    return "'" + name.replace("\\", "\\\\").replace("'", "\\'") + "'"


NAME = st.sampled_from(NAMES).map(lambda k: k if k.isalpha() else quoted(k))
INDEX = st.integers(-4, 4).map(str)
STEP = st.one_of(
    NAME.map(lambda k: "." + k),
    st.lists(st.sampled_from(["a", "b", "c"]), min_size=2, max_size=3).map(lambda ks: "[" + ",".join(map(quoted, ks)) + "]"),
    INDEX.map(lambda i: f"[{i}]"),
    st.lists(INDEX, min_size=2, max_size=3).map(lambda ix: "[" + ",".join(ix) + "]"),
    st.just("[*]"), st.just(".*"),
    st.tuples(st.sampled_from(["", "0", "1", "-1", "-3"]), st.sampled_from(["", "2", "-1", "9"]),
              st.sampled_from(["", "2", "-1", "-2", "0"])).map(lambda p: f"[{p[0]}:{p[1]}" + (f":{p[2]}]" if p[2] else "]")),
    NAME.map(lambda k: ".." + k), st.just("..*"), st.just("..[0]"),
    st.just(".`this`"), st.just(".`parent`"),
)
SIMPLE = st.lists(STEP, min_size=1, max_size=3).map("".join)
PATHS = st.one_of(
    SIMPLE.map(lambda s: "$" + s),
    st.tuples(SIMPLE, NAME).map(lambda p: "$" + p[0] + " where " + p[1]),
    st.tuples(SIMPLE, NAME).map(lambda p: "$" + p[0] + " wherenot " + p[1]),
    st.tuples(SIMPLE, SIMPLE).map(lambda p: "$" + p[0] + ".(" + p[1][1:] + ")" if p[1].startswith(".") else "$" + p[0]),
    NAME,  # no root: relative to the document
)
VALUES = st.one_of(st.integers(-2, 2), st.just("v"), st.none(), st.builds(dict, z=st.integers()),
                   st.just(("t", 1)))

SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


@settings(max_examples=int(os.environ.get("TAVRIN_EVALUATOR_EXAMPLES", 200)), **SETTINGS)
@given(doc=documents(), path=PATHS)
@example(doc={"a": {"b": [1, 2, {"c": 3}]}}, path="$.a.b[*].c")
def test_find_matches_jsonpath_ng(doc, path):
    compare_find(doc, path)


@settings(max_examples=int(os.environ.get("TAVRIN_EVALUATOR_EXAMPLES", 200)), **SETTINGS)
@given(doc=documents(), path=PATHS, value=VALUES)
@example(doc={"a": {}}, path="$.a[2].b", value=1)
@example(doc={None: 0}, path="$.a.`parent`[*]", value="v")  # the creation of `a` leads `parent` back to the top
@example(doc={"x": {"c": 1}}, path="$.a.(`this`.$.x.c)", value=2)
def test_update_matches_jsonpath_ng(doc, path, value):
    if ".." in path and isinstance(value, dict):
        # jsonpath-ng walks into a stored container, and `..*` then stores it
        # into itself without end: the case is the hand-picked table's
        value = 1
    compare_change(DictBase._dict_update, doc, path, value, value_in_twins=True)


@settings(max_examples=int(os.environ.get("TAVRIN_EVALUATOR_EXAMPLES", 200)), **SETTINGS)
@given(doc=documents(), path=PATHS, index=st.sampled_from([0, 0, 1, 2, 3, -1, -2, 9]))
@example(doc={"a": {"a": 1}, "b": [{"a": 2}]}, path="$..a", index=0)
def test_delete_matches_jsonpath_ng(doc, path, index):
    compare_change(DictBase._dict_delete, doc, path, index)


# ---- hand-picked cases -------------------------------------------------------------------------------------------

FIND_CASES = [
    # names, indices, negative indices, several of each
    ({"a": {"b": [1, 2, 3]}}, "$.a.b[0]"),
    ({"a": {"b": [1, 2, 3]}}, "$.a.b[-1]"),
    ({"a": {"b": [1, 2, 3]}}, "$.a.b[-4]"),
    ({"a": {"b": [1, 2, 3]}}, "$.a.b[2,0,-1,7]"),
    ({"a": 1, "b": 2}, "$['b','a','c']"),
    ({"a": 1, "b": 2}, "$.*"),
    ((1, (2, 3)), "$[1][0]"),
    # slices with steps
    ({"l": list(range(10))}, "$.l[1:8:3]"),
    ({"l": list(range(10))}, "$.l[::-2]"),
    ({"l": list(range(10))}, "$.l[-3:]"),
    ({"l": list(range(10))}, "$.l[8:2:-2]"),
    ({"l": list(range(10))}, "$.l[::0]"),
    ({"l": {"a": 1}}, "$.l[:]"),
    # `..` over lists of lists, over tuples (not entered), from a match
    ({"a": [[1, [2]], [[3]]]}, "$..[0]"),
    ({"a": [[1, [2]], [[3]]]}, "$..*"),
    ({"a": ({"b": 1},), "b": 2}, "$..b"),
    ({"x": {"a": {"a": 1}}, "a": 2}, "$.x..a"),
    ({"a": {"b": {"a": 1}}}, "$..a..a"),
    # where, wherenot, parent, this
    ({"l": [{"a": 1}, {"b": 2}, {"a": 3}]}, "$.l[*] where a"),
    ({"l": [{"a": 1}, {"b": 2}, {"a": 3}]}, "$.l[*] wherenot a"),
    ({"a": {"b": {"c": 1}}}, "$.a.b.`parent`"),
    ({"a": {"b": {"c": 1}}}, "$..c.`parent`.`parent`"),
    ({"a": {"b": 1}}, "$.a.`this`.b"),
    ({"a": 1}, "$.`parent`"),  # AssertionError inside jsonpath-ng
    ({"a": {"b": 1}}, "a.b"),  # relative to the document
    ({"a": {"b": 1}}, "$.a.$.a.b"),  # the root again in the middle
    # keys that are not strings, falsy leaves, empty containers
    ({0: {"a": 1}, 2.5: 2, (1, 2): 3}, "$.*"),
    ({"a": 0, "b": "", "c": {}, "d": []}, "$.*"),
    ({"a": datetime.date(2025, 6, 25)}, "$..*"),
]


@pytest.mark.parametrize("doc, path", FIND_CASES)
def test_find_cases(doc, path):
    assert compare_find(doc, path), "the evaluator should have taken this call"


@pytest.mark.parametrize("doc, path", [
    # a key None: 1.15 reads it as the auto id through Fields('*'), so there
    # the call goes to jsonpath-ng
    ({None: 2, "a": 1}, "$.*"),
    ({"k": {None: 2}}, "$..*"),
    # a key '*': 1.15 reads a path through it as a wildcard
    ({"*": {"a": 1}, "b": {"a": 2}}, "$.*.a"),
])
def test_find_cases_of_one_release(doc, path):
    compare_find(doc, path)


UPDATE_CASES = [
    # find_or_create's creation rules: missing names become {}, lists are padded
    ({}, "$.a.b", 1),
    ({"a": [1]}, "$.a[3]", 2),
    ({"a": {}}, "$.a[2].b", 3),          # an empty dict becomes a list under a private key
    ({"l": [{}]}, "$.l[0][1]", 4),       # in a list, the new list's first {} is popped into place
    ({}, "$[0]", 5),                     # at the root: the private key object stays in the dict
    ({"a": (1, 2)}, "$.a[5]", 6),        # a tuple cannot be padded: TypeError
    ({"a": "text"}, "$.a[9]", 7),        # nor a string
    ({"a": 5}, "$.a[0]", 8),             # an int has no len()
    ({"a": {"x": 1}}, "$.a[0]", 9),      # a non-empty dict is not padded either
    ({"a": 1}, "$.a.b", 10),             # a leaf in the way: nothing
    ({"a": [1, 2, 3]}, "$.a[-1]", 11),
    ({"a": [1, 2, 3]}, "$.a[1:]", 12),
    ({"a": [1, 2, 3]}, "$.a[*]", 13),
    ({"a": {"x": 1, "y": 2}}, "$.a.*", 14),
    ({"l": [{"a": 1}, {"b": 2}]}, "$.l[*] where a", 15),
    ({"a": {"a": {"a": 1}}}, "$..a", 17),
    ({"a": [{"x": 1}, {"x": 2}]}, "$..x", {"k": 1}),
    ({"a": 1}, "$", 18),                  # the root: nothing is stored
]


@pytest.mark.parametrize("doc, path, value", UPDATE_CASES)
def test_update_cases(doc, path, value):
    assert compare_change(DictBase._dict_update, doc, path, value, value_in_twins=True), \
        "the evaluator should have taken this call"


DELETE_CASES = [
    ({"items": [1, 2, 3]}, "$.items[*]", 0),
    ({"items": [1, 2, 3]}, "$.items[*]", -1),
    ({"items": [1, 2, 3]}, "$.items[*]", 4),    # IndexError before anything is written
    ({"a": {"a": 1}, "b": [{"a": 2}]}, "$..a", 0),
    ({"a": [[1, 2], [3, 4]]}, "$..[0]", 0),
    ({"l": list(range(8))}, "$.l[::3]", 0),
    ({"l": [{"a": 1}, {"b": 2}]}, "$.l[*] where a", 0),
    ({"a": {"b": 1}}, "$.a.`this`", 0),          # filter() cannot remove it: put back
    ({"a": {"b": 1}}, "$.a.b.`parent`", 0),      # NotImplementedError in the sweep: put back
    ({0: {"x": 1}, "k": 2}, "$.*", 0),
    ({"l": [[1], [2, 3]]}, "$.l[*][0]", 0),
    ({"a": 1}, "$", 0),
]


@pytest.mark.parametrize("doc, path, index", DELETE_CASES)
def test_delete_cases(doc, path, index):
    assert compare_change(DictBase._dict_delete, doc, path, index), "the evaluator should have taken this call"


# ---- what takes the generic path ------------------------------------------------------------------------------

class MyDict(dict):
    pass


class Leaf:
    """An object leaf: jsonpath-ng asks it for `.get`, which may run code."""

    def __getattr__(self, name):
        raise AttributeError(name)


class Key(str):
    pass


GENERIC_CASES = [
    ("find", MyDict(a=1), "$.a", None),                        # a container of another type
    ("find", {"a": MyDict(b=1)}, "$.a.b", None),
    ("find", {"a": Leaf()}, "$.a.b", None),                     # the path goes into an object
    ("find", {"a": Leaf()}, "$..b", None),                      # `..` looks at every leaf
    ("find", {Key("a"): 1}, "$.a", None),                       # a key of another type
    ("update", {"a": 1}, "$.a", [1, 2]),                        # a list value is taken apart
    ("update", {"a": 1}, "$.a", len),                           # a callable value is called
    ("update", {"a": 1}, "$.a", Leaf()),                        # an object value
    ("update", {"a": {}}, "$.`parent`.b", 1),                   # the read-only pass fails: jsonpath-ng decides
    ("delete", {None: {"a": 1}}, "$.*.a", 0),                   # None reads as the auto id in a path
    # an update that may go back up after creating something: `parent`, an inner `$`
    ("update", {"a": {"b": {"c": 1}}}, "$.a.b.`parent`", 16),   # NotImplementedError
    ("update", {"x": {}}, "$.a.`parent`.*", 1),
    ("update", {"a": {"b": 1}}, "$.a.$.a.b", 2),
    ("delete", {"a": {"b": 1}}, "$.a.$.a.b", 0),                # the sweep re-roots `$` at each match
    ("delete", {"a": Leaf()}, "$.a.b", 0),
]


@pytest.mark.parametrize("kind, doc, path, arg", GENERIC_CASES)
def test_uncovered_calls_take_the_generic_path(kind, doc, path, arg):
    if kind == "find":
        assert not compare_find(doc, path)
    else:
        method = DictBase._dict_update if kind == "update" else DictBase._dict_delete
        assert not compare_change(method, doc, path, arg)


def test_auto_id_field_takes_the_generic_path(monkeypatch):
    monkeypatch.setattr(jp, "auto_id_field", "id")
    doc = {"a": {"id": 7, "b": 1}}
    with counting_datums() as made:
        found = DictBase._dict_find_all(doc, "$.a.id")
    assert made[0] > 0 and found == [m.value for m in genuine_parse("$.a.id").find(doc)]


def test_auto_id_matches_are_not_marked(monkeypatch):
    # every match and the first match alike: key 0 goes, nothing fails
    monkeypatch.setattr(jp, "auto_id_field", "id")
    assert DictBase._dict_delete({0: {}}, "$..*", 1) == {}
    assert DictBase._dict_delete({0: {}}, "$..*", except_result=SENTINEL) == {}


def test_overridden_helpers_take_the_generic_path():
    class Sub(DictBase):
        @classmethod
        def _dict_parse(cls, path):
            return genuine_parse(path.replace("$.x", "$.a"))

    with counting_datums() as made:
        assert Sub._dict_find_all({"a": 1}, "$.x") == [1]
        assert Sub._dict_update({"a": 1}, "$.x", 2) == {"a": 2}
    assert made[0] > 0


# ---- a document that contains itself, and shared parts -------------------------------------------------------

def self_dict():
    doc = {"a": 1, "l": [1]}
    doc["l"].append(doc)
    return doc


def self_tuple_list():
    inner = [1]
    doc = {"t": (inner,)}
    inner.append(doc)
    return doc


def alias_bomb(levels=25):
    """What nested YAML aliases make: each level holds the one below twice."""
    node = {"x": 1}
    for _ in range(levels):
        node = [node, node]
    return {"root": node}


@pytest.mark.parametrize("make", [self_dict, self_tuple_list])
@pytest.mark.parametrize("call", [
    lambda doc: DictBase._dict_find_all(doc, "$..x", except_result=SENTINEL),
    lambda doc: DictBase._dict_update(doc, "$..x", 1, except_result=SENTINEL),
    lambda doc: DictBase._dict_delete(doc, "$..a", except_result=SENTINEL),
    lambda doc: DictBase._dict_parse_find(doc, "$.a..b"),
])
def test_a_self_containing_document_under_descendants(make, call):
    for path in (contextlib.nullcontext, generic):
        with path():
            with pytest.raises(RecursionError, match="contains itself"):
                call(make())


def test_find_gives_none_for_a_self_containing_document():
    # the nested _dict_find_all absorbs its failure, as it absorbs any
    for path in (contextlib.nullcontext, generic):
        with path():
            assert DictBase._dict_find(self_dict(), "$..a", except_result=SENTINEL) is None


def test_a_self_containing_document_without_descendants_is_fine():
    doc = self_dict()
    assert DictBase._dict_find(doc, "$.l[1].l[1].a") == 1
    with generic():
        assert DictBase._dict_find(doc, "$.l[1].l[1].a") == 1


def test_a_self_containing_update_value_under_descendants():
    value = {"k": 1}
    value["self"] = value
    for path in (contextlib.nullcontext, generic):
        with path():
            with pytest.raises(RecursionError):
                DictBase._dict_update({"a": 1}, "$..a", value, except_result=SENTINEL)


def test_storing_a_value_into_itself_under_descendants_is_stopped():
    # the walk goes into the stored dict and `..*` stores it into itself
    with pytest.raises(RecursionError, match="contains itself"):
        DictBase._dict_update({"a": 1}, "$..*", {"k": 1}, except_result=SENTINEL)


@pytest.mark.parametrize("levels, refused", [(18, False), (21, True)])
def test_shared_parts_are_bounded(levels, refused):
    # 2**levels copies of the innermost dict: 18 levels about 0.8 million
    # visits beyond the document's own, 21 about 6 million
    doc = alias_bomb(levels)
    for path in (contextlib.nullcontext, generic):
        with path():
            if refused:
                with pytest.raises(ValueError, match="more than 1000000 nodes"):
                    DictBase._dict_find_all(doc, "$..x", except_result=SENTINEL)
            elif path is contextlib.nullcontext:
                assert len(DictBase._dict_find_all(doc, "$..x")) == 2 ** levels


def test_a_big_document_without_sharing_is_not_bounded():
    doc = {"l": [{"x": i} for i in range(400_000)]}
    assert len(DictBase._dict_find_all(doc, "$..x")) == 400_000


# ---- nothing leaks ---------------------------------------------------------------------------------------------

def _quiet(fn):
    def run():
        try:
            fn()
        except Exception:  # the failure paths are the ones checked
            pass
    return run


def _store():
    return {"store": {"book": [{"title": "T1", "price": 8}, {"title": "T2", "price": 12}]}, "a": {"b": [1, 2]}}


EVALUATOR_LEAKS = [
    ("find", lambda: DictBase._dict_find_all(_store(), "$.store.book[*].title")),
    ("find ..", lambda: DictBase._dict_find_all(_store(), "$..price")),
    ("find where parent", lambda: DictBase._dict_find_all(_store(), "$.store.book[*] where title.`parent`")),
    ("find fails", _quiet(lambda: DictBase._dict_find_all(_store(), "$.`parent`", except_result=SENTINEL))),
    ("find handed over", lambda: DictBase._dict_find_all({"a": MyDict(b=1)}, "$.a.b")),
    ("update creates", lambda: DictBase._dict_update({"a": {}, "l": [{}]}, "$.a[2].b", 1)),
    ("update at the root", lambda: DictBase._dict_update({}, "$[0]", 1)),
    ("update pops", lambda: DictBase._dict_update({"l": [{}]}, "$.l[0][1]", 1)),
    ("update ..", lambda: DictBase._dict_update(_store(), "$..price", {"k": 1})),
    ("update fails", _quiet(lambda: DictBase._dict_update({"a": (1,)}, "$.a[4]", 1, except_result=SENTINEL))),
    ("update stops", _quiet(lambda: DictBase._dict_update({"a": 1}, "$..*", {"k": 1}, except_result=SENTINEL))),
    ("delete every", lambda: DictBase._dict_delete(_store(), "$..title")),
    ("delete one", lambda: DictBase._dict_delete(_store(), "$.store.book[*]", 2)),
    ("delete put back", lambda: DictBase._dict_delete(_store(), "$.a.`this`")),
    ("delete fails in the sweep", _quiet(lambda: DictBase._dict_delete(_store(), "$.a.b.`parent`",
                                                                       except_result=SENTINEL))),
    ("delete past the end", _quiet(lambda: DictBase._dict_delete(_store(), "$.a.b[*]", 9, except_result=SENTINEL))),
    ("self-containing", _quiet(lambda: DictBase._dict_find_all(self_dict(), "$..a", except_result=SENTINEL))),
    ("shared too often", _quiet(lambda: DictBase._dict_find_all(alias_bomb(21), "$..x", except_result=SENTINEL))),
]


@pytest.mark.parametrize("name, call", EVALUATOR_LEAKS, ids=[n for n, _ in EVALUATOR_LEAKS])
def test_no_leaks(name, call):
    from support.leakcheck import assert_no_leak

    if name == "shared too often":
        assert_no_leak(call, calls=40, rounds=3, warmup=10)
    else:
        assert_no_leak(call, calls=1000, rounds=3, warmup=200)
