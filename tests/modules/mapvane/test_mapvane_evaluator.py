"""mapvane's native evaluator of kept JsonPath trees, held to jsonpath-ng itself.

The generic path is forced in two ways.  Replacing the module global `parse`
with a function that wraps the genuine parser gives the same trees, but
nothing is kept, so every call is evaluated by jsonpath-ng as it comes.
Replacing jsonpath-ng's NOT_SET with an object of another class turns the
native walk down while the trees are still the kept ones: jsonpath-ng then
evaluates the call under the limits of an update (bounded Index and
Descendants nodes), which must stop where the native walk stops.  A call
takes the fast path when it makes no DatumInContext at all.

Calls that would run without end or fill the memory if a limit failed (a
value stored into itself under `..`, an index of a hundred million) run in a
forked child with a time limit.

The suite runs this file against the installed jsonpath-ng and, through
test_mapvane_releases.py, in a child interpreter against the oldest served
release.
"""
import contextlib
import copy
import datetime
import os
import threading

import jsonpath_ng.jsonpath as jp
import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st
from jsonpath_ng.parser import parse as genuine_parse

from baseline.map import DictBase as Twin
from support.bounded import in_child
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


class _NotSet:
    """Stands in for jsonpath-ng's NOT_SET: a sentinel as good as the one it
    made, but not a plain object, so the native walk declines the call."""


@contextlib.contextmanager
def generic_kept():
    """Every call inside goes to jsonpath-ng through the kept trees, with the
    limits of an update."""
    saved = jp.NOT_SET
    jp.NOT_SET = _NotSet()
    try:
        yield
    finally:
        jp.NOT_SET = saved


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


class Copies:
    """The document and the value copied once for each path, each copy with a
    map back to the original containers, so that the results can be compared
    container for container."""

    def __init__(self, doc, value=None, count=2):
        self.made = []
        self.memos = []  # every copy stays alive, so that no id of the maps is reused by the call
        for _ in range(count):
            memo = {}
            pair = copy.deepcopy((doc, value), memo)
            self.memos.append(memo)
            self.made.append((pair, {id(v): k for k, v in memo.items() if k != id(memo)}))


class Recorder:
    """A callable update value: jsonpath-ng calls it with (the old value, the
    container, the key) and stores what it returns unless None."""

    def __init__(self):
        self.calls = []

    def __call__(self, value, data, key):
        self.calls.append((repr(key), type(data).__name__, type(value).__name__))


def shape(value, origin, seen=None):
    """A comparable form: the structure, the leaves, and for each container
    the original it was copied from (None for one made by the call); a dict
    of a subclass reads as a dict."""
    seen = {} if seen is None else seen
    if isinstance(value, (dict, list, tuple)):
        if id(value) in seen:
            return ("seen", seen[id(value)])
        seen[id(value)] = len(seen)
        tag = ("dict" if isinstance(value, dict) else type(value).__name__, origin.get(id(value)))
        if isinstance(value, dict):
            return tag + (tuple((shape(k, origin, seen), shape(v, origin, seen)) for k, v in value.items()),)
        return tag + (tuple(shape(v, origin, seen) for v in value),)
    if value is jp.LIST_KEY:
        return ("LIST_KEY",)
    if isinstance(value, Recorder):
        return ("recorder", origin.get(id(value)), tuple(value.calls))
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


def compare_change(method, doc, path, arg, value_in_twins=False, unbounded=True):
    """The call on the fast path, on jsonpath-ng through the kept tree and,
    with `unbounded`, on jsonpath-ng as it comes: the same outcome and the
    same documents (and value) afterwards.  True when the fast path took it."""
    paths = [contextlib.nullcontext, generic_kept] + ([generic] if unbounded else [])
    copies = Copies(doc, arg if value_in_twins else None, len(paths))  # held to the end
    runs = []
    for path_of, ((doc_copy, value_copy), origin) in zip(paths, copies.made):
        with counting_datums() as made, path_of():
            result = outcome(method, doc_copy, path, value_copy if value_in_twins else arg)
        runs.append((result, doc_copy, value_copy, origin, made[0]))
    fast, fast_doc, fast_value, fast_origin, fast_made = runs[0]
    for slow, slow_doc, slow_value, slow_origin, _ in runs[1:]:
        assert fast[0] == slow[0]
        if fast[0] == "value":
            assert fast[1] is fast_doc and slow[1] is slow_doc
        else:
            assert fast == slow
        # the documents afterwards, and which original container each place holds
        assert shape(fast_doc, fast_origin) == shape(slow_doc, slow_origin)
        if value_in_twins:
            assert shape(fast_value, fast_origin) == shape(slow_value, slow_origin)
    assert "_DeletionMark" not in repr(fast_doc)
    return fast_made == 0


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
# Indices past what one update may pad into the short lists generated are
# refused before anything is padded; smaller large ones would make the
# examples slow.
LARGE_INDICES = ["2000000", "100000000", "99999999999999999999"]
INDEX = st.one_of(st.integers(-4, 4).map(str), st.sampled_from(LARGE_INDICES))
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
# Containers whose keys the paths name: stored under `..`, they are walked
# again and may be stored into themselves.
CONTAINER_VALUES = st.recursive(
    st.one_of(st.integers(-1, 1), st.just("v")),
    lambda inner: st.one_of(st.dictionaries(st.sampled_from(["a", "b", "c"]), inner, max_size=3),
                            st.lists(inner, max_size=2), st.lists(inner, max_size=2).map(tuple)),
    max_leaves=5)
VALUES = st.one_of(st.integers(-2, 2), st.just("v"), st.none(), st.builds(dict, z=st.integers()),
                   st.just(("t", 1)), CONTAINER_VALUES, st.builds(Recorder))


def ends_unbounded(path, value):
    """Whether jsonpath-ng as it comes ends this update in a test's time: no
    container stored under `..` (it may be stored into itself, and the walk
    then never ends), no index past the padding limit."""
    if ".." in path and isinstance(value, (dict, list)):
        return False
    return not any(big in path for big in LARGE_INDICES)

SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
EXAMPLES = int(os.environ.get("TAVRIN_EVALUATOR_EXAMPLES", 200))
# The generated updates run in a child: a few milliseconds an example, with
# room for a slow machine (the sanitizer's slowdown comes on top).
CHILD_SECONDS = 60 + EXAMPLES // 5


@settings(max_examples=EXAMPLES, **SETTINGS)
@given(doc=documents(), path=PATHS)
@example(doc={"a": {"b": [1, 2, {"c": 3}]}}, path="$.a.b[*].c")
def test_find_matches_jsonpath_ng(doc, path):
    compare_find(doc, path)


@settings(max_examples=EXAMPLES, database=None, **SETTINGS)
@given(doc=documents(), path=PATHS, value=VALUES)
@example(doc={"a": {}}, path="$.a[2].b", value=1)
@example(doc={None: 0}, path="$.a.`parent`[*]", value="v")  # the creation of `a` leads `parent` back to the top
@example(doc={"x": {"c": 1}}, path="$.a.(`this`.$.x.c)", value=2)
@example(doc={"a": 1}, path="$..*", value={"a": 0})  # stored into itself
@example(doc=[], path="$[100000000]", value=1)
@example(doc={"l": [{"b": 1}]}, path="$.l[*]..b", value=Recorder())
def _update_differential(doc, path, value):
    compare_change(DictBase._dict_update, doc, path, value, value_in_twins=True,
                   unbounded=ends_unbounded(path, value))


DESCENDANTS_STEP = st.sampled_from(["..a", "..b", "..c", "..*", "..[0]", "..[*]"])
OPTIONAL_STEPS = st.one_of(st.just(""), SIMPLE)


@settings(max_examples=EXAMPLES // 2, database=None, **SETTINGS)
@given(doc=documents(), path=st.tuples(OPTIONAL_STEPS, DESCENDANTS_STEP, OPTIONAL_STEPS).map(lambda p: "$" + "".join(p)),
       value=st.one_of(st.dictionaries(st.sampled_from(["a", "b", "c"]), CONTAINER_VALUES, min_size=1, max_size=3),
                       st.lists(CONTAINER_VALUES, min_size=1, max_size=2)))
@example(doc={"b": [{"b": 1}]}, path="$..b", value={"b": {"a": 1}})
def _descendants_update_differential(doc, path, value):
    # containers stored under `..`: walked again, and often stored into themselves
    compare_change(DictBase._dict_update, doc, path, value, value_in_twins=True, unbounded=False)


def examples_in(directory, test):
    """Runs a hypothesis test in `directory`: None, or what failed, with the
    falsifying example."""
    os.chdir(directory)
    try:
        test()
    except Exception as error:  # the report goes back to the parent
        return "\n".join([f"{type(error).__name__}: {error}", *getattr(error, "__notes__", [])])
    return None


def test_update_matches_jsonpath_ng(tmp_path):
    assert in_child(examples_in, str(tmp_path), _update_differential, timeout=CHILD_SECONDS) == ("value", None)


def test_containers_stored_under_descendants_matches_jsonpath_ng(tmp_path):
    assert in_child(examples_in, str(tmp_path), _descendants_update_differential,
                    timeout=CHILD_SECONDS) == ("value", None)


@settings(max_examples=EXAMPLES, **SETTINGS)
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


# ---- a `..` after another `..` ---------------------------------------------------------------------------------

WALK_PAST = ("JsonPath '..' would visit more than 1000000 nodes beyond the document's own in one pass: the path "
             "walks parts of it again, as a '..' after another '..' does")


def _walk_summary(base, name, doc, path, extra):
    """The call's value (a list by its length), or its error as the guard
    shows it with the sentinel, the message taken off."""
    method = getattr(base, name)
    try:
        if name == "_dict_parse_find":
            result = method(doc, path)
        else:
            result = method(doc, path, *extra, except_result=SENTINEL)
    except Exception as error:  # the outcome includes the error
        return ("error", type(error), str(error).split("，异常原因：{", 1)[-1].removesuffix("}"))
    return ("value", len(result) if isinstance(result, list) else result is doc)


def _nested_walk_row(name, path, extra, make_doc, ways):
    """One call over the document made by `make_doc(cls)` on each way (the
    fast path on exact dicts, jsonpath-ng's walk on a dict subclass, the
    twin): one outcome, and whether each document is as it was."""
    results = []
    for way in ways:
        cls, base = {"fast": (dict, DictBase), "jsonpath-ng": (MyDict, DictBase), "twin": (dict, Twin)}[way]
        doc = make_doc(cls)
        results.append((_walk_summary(base, name, doc, path, extra), doc == make_doc(dict)))
    assert all(r == results[0] for r in results), results
    return results[0]


def _flat(k):
    # `$..*..*` over {"l": [0] * k}: the first `..` visits the k + 2 nodes, the
    # second each match's own again (l with its k elements, then each
    # element: 2k + 1), 3k + 3 in all against the document's k + 2 plus
    # 1,000,000, so that k = 499,999 is at the limit
    return lambda cls: cls(l=[0] * k)


def _chain(cls, depth=600):
    doc = node = cls()
    for _ in range(depth):
        node["a"] = node = cls()
    return doc


ALL_WAYS = ("fast", "jsonpath-ng", "twin")
NESTED_WALK_ROWS = [
    # at the limit and one past it
    ("_dict_find_all", "$..*..*", (), _flat(499_999), ALL_WAYS, ("value", 499_999)),
    ("_dict_find_all", "$..*..*", (), _flat(500_000), ALL_WAYS, ("error", ValueError, WALK_PAST)),
    # the cube of a chain's depth: 36 million matches without the limit
    ("_dict_find_all", "$..*..*..*", (), _chain, ("fast", "twin"), ("error", ValueError, WALK_PAST)),
    # _dict_find absorbs the failure of the _dict_find_all it calls
    ("_dict_find", "$..*..*", (), _flat(500_000), ("fast", "twin"), ("value", False)),
    ("_dict_parse_find", "$..*..*", (), _flat(500_000), ("jsonpath-ng", "twin"), ("error", ValueError, WALK_PAST)),
    # refused by the first pass, before anything is created or removed (the
    # value is a node of the update's too: one more)
    ("_dict_update", "$..*..*", (1,), _flat(500_001), ("fast", "jsonpath-ng"), ("error", ValueError, WALK_PAST)),
    ("_dict_update", "$..*..*.new", (1,), _flat(500_001), ("fast", "jsonpath-ng"),
     ("error", ValueError, WALK_PAST)),
    ("_dict_delete", "$..*..*", (0,), _flat(500_000), ("fast", "jsonpath-ng"), ("error", ValueError, WALK_PAST)),
]


@pytest.mark.parametrize("name, path, extra, make_doc, ways, expected", NESTED_WALK_ROWS)
def test_nested_descendants_are_bounded_in_each_pass(name, path, extra, make_doc, ways, expected):
    kind, result = in_child(_nested_walk_row, name, path, extra, make_doc, ways, timeout=120)
    assert kind == "value", result
    assert result == (expected, True)


# ---- the limits of one update ----------------------------------------------------------------------------------

PADDING_PAST = ("JsonPath index {} would pad a list with {} new elements, past what one update may add "
                "(1000000 in all, {} left)")
VISITS_PAST = ("JsonPath '..' update would visit more than 1000000 nodes beyond those of the document and the "
               "value: a value it stores is walked again at every place it lands")
CONTAINS_ITSELF = "JsonPath '..' over a document that contains itself: a list or dict in it holds itself"


def guarded_outcome(fn, *args):
    """The outcome as the guard shows it with the sentinel, the message taken off."""
    result = outcome(fn, *args)
    if result[0] == "error":
        return result[:2] + (result[2].split("，异常原因：{", 1)[-1][:-1],)
    return ("value",)


def _padding_row(make_doc, path, after):
    """The update on the fast path, on jsonpath-ng through the kept tree and
    by the pure-Python twin: one outcome, one document afterwards, and
    whether `after` holds for it."""
    docs, outcomes = [], []
    for way, method in ((contextlib.nullcontext, DictBase._dict_update), (generic_kept, DictBase._dict_update),
                        (contextlib.nullcontext, Twin._dict_update)):
        doc = make_doc()
        with way():
            outcomes.append(guarded_outcome(method, doc, path, 1))
        docs.append(doc)
    assert outcomes[0] == outcomes[1] == outcomes[2]
    assert docs[0] == docs[1] == docs[2]
    return outcomes[0], after(docs[0])


PADDING_ROWS = [
    # at the limit and one past it: an update adds at most 1,000,000 elements
    (list, "$[999999]", None, lambda d: len(d) == 1_000_000 and d[-1] == 1),
    (list, "$[1000000]", PADDING_PAST.format(1000000, 1000001, 1000000), lambda d: d == []),
    (dict, "$.a[1000000]", None, lambda d: len(d["a"]) == 1_000_001),  # {} became [{}], then 1,000,000 more
    (dict, "$.a[1000001]", PADDING_PAST.format(1000001, 1000001, 1000000), lambda d: d == {"a": [{}]}),
    # the limit is the call's: fanned out through [*], over two steps of one path
    (lambda: {"l": [[], []]}, "$.l[*][499999]", None, lambda d: [len(x) for x in d["l"]] == [500_000] * 2),
    (lambda: {"l": [[], [], []]}, "$.l[*][499999]", PADDING_PAST.format(499999, 500000, 0),
     lambda d: [len(x) for x in d["l"]] == [500_000, 500_000, 0]),
    (dict, "$.a[600000].b[600000]", PADDING_PAST.format(600000, 600000, 400000),
     lambda d: len(d["a"]) == 600_001 and d["a"][600_000] == {"b": [{}]}),
    # back up through `parent` over the padded list and fanned out again:
    # jsonpath-ng's walk on every path.  Each element, an empty dict, becomes
    # a list whose own first element is popped into its place, and the list
    # left (empty, out of the document) is padded: 1,000 each, 998 times.
    (list, "$[1999].`parent`[*][999]", PADDING_PAST.format(999, 1000, 0),
     lambda d: len(d) == 2000 and all(x == {} for x in d)),
    # what cannot be padded is refused before the padding is made (then +=
    # would fail), and an index past what the native walk reads alike
    (lambda: {"a": (1,)}, "$.a[2000000]", PADDING_PAST.format(2000000, 2000000, 1000000), lambda d: d == {"a": (1,)}),
    (lambda: {"a": {"x": 1}}, "$.a[100000000]", PADDING_PAST.format(100000000, 100000000, 1000000),
     lambda d: d == {"a": {"x": 1}}),
    (lambda: {"a": []}, "$.a[100000000000000000000]", PADDING_PAST.format(10**20, 10**20 + 1, 1000000),
     lambda d: d == {"a": []}),
]


@pytest.mark.parametrize("make_doc, path, refused, after", PADDING_ROWS)
def test_padding_is_limited(make_doc, path, refused, after):
    kind, answer = in_child(_padding_row, make_doc, path, after, timeout=60)
    assert kind == "value", answer
    result, holds = answer
    assert result == (("value",) if refused is None else ("error", ValueError, refused))
    assert holds


def _labels(*roots):
    """Each container reachable from the roots, labelled by its place in a
    walk of them (the same for documents built alike)."""
    labels, stack = {}, list(reversed(roots))
    while stack:
        v = stack.pop()
        if isinstance(v, (dict, list, tuple)) and id(v) not in labels:
            labels[id(v)] = len(labels)
            stack.extend(reversed(list(v.values()) if isinstance(v, dict) else list(v)))
    return labels


def _only_jsonpath_classes(tree):
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, jp.JSONPath):
            assert type(node).__module__ == "jsonpath_ng.jsonpath", type(node)
            stack.extend(vars(node).values())


def _walk_row(make_doc, path, make_value):
    """The update of exact dicts on the fast path, of dicts of a subclass on
    jsonpath-ng's (under the limits), and of exact dicts by the twin: one
    outcome and the same documents and values afterwards, shared parts and
    all."""
    shapes, outcomes = [], []
    for cls, method in ((dict, DictBase._dict_update), (MyDict, DictBase._dict_update), (dict, Twin._dict_update)):
        doc, value = make_doc(cls), make_value()
        labels = _labels(doc, value)
        outcomes.append(guarded_outcome(method, doc, path, value))
        shapes.append((shape(doc, labels), shape(value, labels)))
    assert outcomes[0] == outcomes[1] == outcomes[2]
    assert shapes[0] == shapes[1] == shapes[2]
    # the call's bounded tree stayed in the call
    _only_jsonpath_classes(DictBase._dict_parse(path))
    return outcomes[0]


WALK_ROWS = [
    # a stored value that the walk goes into and stores into itself
    (lambda D: D(b=1), "$..b", lambda: {"b": 2}, CONTAINS_ITSELF),
    (lambda D: D(a=1), "$..*", lambda: {"k": 1}, CONTAINS_ITSELF),
    (lambda D: D(a=[D(b=0), D(b=1)]), "$..b", lambda: {"b": {"c": 1}}, CONTAINS_ITSELF),
    (lambda D: D(x=D(a=D(a=1))), "$.x..a", lambda: {"a": 0}, CONTAINS_ITSELF),
    (lambda D: D(b=1, c=[D(b=2)]), "$..b", lambda: {"c": {"b": 3}}, CONTAINS_ITSELF),
    # a list value (jsonpath-ng's walk on every path) stored into its own element
    (lambda D: D(a=[D(b=0), D(b=1)]), "$..b", lambda: [{"b": 5}], CONTAINS_ITSELF),
    # a stored value without the name: the walk goes through it and ends
    (lambda D: D(b=1, c=[D(b=2)]), "$..b", lambda: {"c": 3}, None),
    (lambda D: D(a=[D(b=0), D(b=1)]), "$..b", lambda: [{"c": 5}], None),
    # a value walked again at every place it lands: at the limit of visits
    # (a tuple's elements count for the document but are not walked), one past
    # it, and far past it (refused at the 668th place)
    (lambda D: D(l=[D(b=0) for _ in range(7)], t=(0,)), "$..b", lambda: {"x": [0] * 166_666}, None),
    (lambda D: D(l=[D(b=0) for _ in range(7)]), "$..b", lambda: {"x": [0] * 166_666}, VISITS_PAST),
    (lambda D: D(l=[D(b=0) for _ in range(1000)]), "$..b", lambda: {"x": list(range(1500))}, VISITS_PAST),
]


@pytest.mark.parametrize("make_doc, path, make_value, refused", WALK_ROWS)
def test_descendants_update_is_limited(make_doc, path, make_value, refused):
    kind, result = in_child(_walk_row, make_doc, path, make_value, timeout=60)
    assert kind == "value", result
    if refused is None:
        assert result == ("value",)
    else:
        assert result == ("error", RecursionError if refused is CONTAINS_ITSELF else ValueError, refused)


class Seen:
    """What the data was asked, in order."""

    def __init__(self):
        self.calls = []


class LoggingDict(dict):
    def __init__(self, seen, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = seen

    def get(self, key, default=None):
        self.seen.calls.append(("get", repr(key)))
        return super().get(key, default)

    def values(self):
        self.seen.calls.append(("values",))
        return LoggingValues(self.seen, list(super().values()))

    def __contains__(self, key):
        self.seen.calls.append(("in", repr(key)))
        return super().__contains__(key)

    def __setitem__(self, key, value):
        self.seen.calls.append(("set", repr(key)))
        super().__setitem__(key, value)


class LoggingValues:
    """The values of a LoggingDict: reversed() asks for __reversed__, and
    what that gives answers len() as extend() asks for a length hint."""

    def __init__(self, seen, items):
        self.seen, self.items = seen, items

    def __reversed__(self):
        self.seen.calls.append(("reversed",))
        return LoggingValues(self.seen, self.items[::-1])

    def __iter__(self):
        self.seen.calls.append(("iter",))
        return iter(self.items)

    def __len__(self):
        self.seen.calls.append(("len",))
        return len(self.items)


class LoggingList(list):
    def __init__(self, seen, items=()):
        super().__init__(items)
        self.seen = seen

    def __len__(self):
        self.seen.calls.append(("len",))
        return super().__len__()

    def __iadd__(self, other):
        self.seen.calls.append(("+=", len(other)))
        return super().__iadd__(other)

    def __reversed__(self):
        self.seen.calls.append(("reversed",))
        return super().__reversed__()

    def __setitem__(self, index, value):
        self.seen.calls.append(("set", index))
        super().__setitem__(index, value)


@pytest.mark.parametrize("make_doc, path, value", [
    (lambda s: LoggingDict(s, b=1, c=LoggingList(s, [LoggingDict(s, b=2)])), "$..b", {"c": 1}),
    (lambda s: LoggingDict(s, a=LoggingList(s, [LoggingDict(s, x=1), 2])), "$..[0]", 5),
    (lambda s: LoggingDict(s, a=LoggingList(s, [1])), "$.a[3]", 7),
    (lambda s: LoggingDict(s, l=LoggingList(s, [LoggingList(s), LoggingList(s, [1])])), "$.l[*][2]", 7),
    (lambda s: LoggingDict(s, a=LoggingList(s, [1])), "$.a[2000000]", 7),  # refused before +=
])
def test_the_limits_ask_the_data_what_jsonpath_ng_asks(make_doc, path, value):
    # the bounded tree's steps against jsonpath-ng's own, call for call, up
    # to where a limit stops them
    logs, outcomes = [], []
    for way in (contextlib.nullcontext, generic):
        seen = Seen()
        doc = make_doc(seen)
        with way():
            outcomes.append(guarded_outcome(DictBase._dict_update, doc, path, copy.deepcopy(value)))
        logs.append(seen.calls)
    if path.endswith("[2000000]"):
        # jsonpath-ng goes on and pads: the same calls up to the refusal
        assert outcomes[0][0] == "error" and logs[0] == logs[1][:len(logs[0])]
    else:
        assert outcomes[0] == outcomes[1] and logs[0] == logs[1]
    assert logs[0]


def test_each_call_has_limits_of_its_own():
    # threads padding through the same kept tree at once, each call within
    # its own limit: none is refused
    def pad_twice(out):
        for _ in range(2):
            doc = DictBase._dict_update(MyDict(), "$.a[600000]", 1, except_result=SENTINEL)
            out.append(len(doc["a"]))

    found = []
    threads = [threading.Thread(target=pad_twice, args=(found,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert found == [600_001] * 8


def test_a_call_with_a_replaced_parse_is_not_limited():
    # jsonpath-ng as it comes pads as far as it is told
    with generic():
        assert len(DictBase._dict_update([], "$[1000000]", 1)) == 1_000_001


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
    ("update pads too far", _quiet(lambda: DictBase._dict_update({}, "$.a[1000001]", 1, except_result=SENTINEL))),
    ("jsonpath-ng pads too far", _quiet(lambda: DictBase._dict_update(MyDict(), "$.a[1000001]", 1,
                                                                      except_result=SENTINEL))),
    ("jsonpath-ng pads", lambda: DictBase._dict_update(MyDict(a=[1]), "$.a[3]", 2)),
    ("jsonpath-ng updates ..", lambda: DictBase._dict_update(MyDict(_store()), "$..price", {"k": 1})),
    ("jsonpath-ng stores into itself", _quiet(lambda: DictBase._dict_update(MyDict(a=1), "$..*", {"k": 1},
                                                                            except_result=SENTINEL))),
    ("update walks too far", _quiet(lambda: DictBase._dict_update({"l": [{"b": 0}] * 700}, "$..b",
                                                                  {"x": [0] * 1500}, except_result=SENTINEL))),
]


@pytest.mark.parametrize("name, call", EVALUATOR_LEAKS, ids=[n for n, _ in EVALUATOR_LEAKS])
def test_no_leaks(name, call):
    from support.leakcheck import assert_no_leak

    if name == "shared too often":
        assert_no_leak(call, calls=40, rounds=3, warmup=10)
    elif name == "update walks too far":  # a million visits a call
        assert_no_leak(call, calls=30, rounds=3, warmup=3)
    else:
        assert_no_leak(call, calls=1000, rounds=3, warmup=200)
