"""seqvane: ListBase's set operations."""
import pytest
from hypothesis import given, settings, strategies as st

from baseline.seq import ListBase as Twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import seqvane
from tavrin_bases.bases.seqvane import ListBase

SENTINEL = "tavrin_except_result"
FALLBACK = []


def gen(*items):
    return (x for x in items)


# ---- results: same elements, and the same order as the set expressions give ----------------------------------

CASES = [
    ("_list_diff", ([3, 1, 2, 1], [2]), [1, 3]),
    ("_list_diff", ([], [1]), []),
    ("_list_diff", ([1], []), [1]),
    ("_list_diff", ("abcab", "b"), ["a", "c"]),
    ("_list_diff", ({"k": 1, "j": 2}, ["j"]), ["k"]),
    ("_list_diff", ([1, 1.0, True, 2], [2.0]), [1]),  # 1, 1.0 and True are one element
    ("_list_set", ([1, 1, 2],), [1, 2]),
    ("_list_set", ("aab",), ["a", "b"]),
    ("_list_set", ({"k": 1},), ["k"]),
    ("_list_set", ((3, 3, None),), [3, None]),
    ("_list_set", ([],), []),
    ("_list_intersect", ([1, 2, 3], (3, 4, 1)), [1, 3]),
    ("_list_intersect", ([1, 2], [3]), []),
    ("_list_intersect", ({1, 2}, frozenset([2])), [2]),
]


@pytest.mark.parametrize("method, args, expected", CASES)
def test_results(method, args, expected):
    result = getattr(ListBase, method)(*args)
    assert type(result) is list and sorted(result, key=repr) == sorted(expected, key=repr)
    assert result == getattr(Twin, method)(*args)  # the same order too


def test_generators_are_consumed():
    left, right = gen(1, 2, 3), gen(2)
    assert sorted(ListBase._list_diff(left, right)) == [1, 3]
    assert list(left) == [] and list(right) == []
    left = gen(1, 1, 2)
    assert sorted(ListBase._list_set(left)) == [1, 2] and list(left) == []
    assert sorted(ListBase._list_intersect(gen(1, 2), gen(2, 3))) == [2]


def test_the_input_is_left_alone():
    left = [3, 1, 3]
    result = ListBase._list_set(left)
    assert left == [3, 1, 3] and result is not left


# ---- failures -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("method, args, error, text", [
    ("_list_set", ([[1], [1]],), TypeError, "期望获取 list 的集合，异常原因：{unhashable type: 'list'}"),
    ("_list_set", (5,), TypeError, "期望获取 list 的集合，异常原因：{'int' object is not iterable}"),
    ("_list_set", ([1, {}],), TypeError, "期望获取 list 的集合，异常原因：{unhashable type: 'dict'}"),
    ("_list_diff", ([1], None), TypeError,
     "期望获取 left 中存在但 right 中不存在的数据，异常原因：{'NoneType' object is not iterable}"),
    ("_list_diff", ([{1}], []), TypeError,
     "期望获取 left 中存在但 right 中不存在的数据，异常原因：{unhashable type: 'set'}"),
    ("_list_intersect", ([1], [[2]]), TypeError, "期望获取两个 list 的交集，异常原因：{unhashable type: 'list'}"),
    ("_list_intersect", (), TypeError,
     "期望获取两个 list 的交集，异常原因：{_list_intersect() takes at least 3 positional arguments (1 given)}"),
])
def test_failures(method, args, error, text):
    fn = getattr(ListBase, method)
    assert fn(*args) is None
    assert fn(*args, except_result=FALLBACK) is FALLBACK  # the very object
    with pytest.raises(error) as caught:
        fn(*args, except_result=SENTINEL)
    assert type(caught.value) is error and str(caught.value) == text


def test_errors_raised_by_the_iteration_itself():
    def broken():
        yield 1
        raise LookupError("stream ended")

    with pytest.raises(LookupError) as caught:
        ListBase._list_set(broken(), except_result=SENTINEL)
    assert str(caught.value) == "期望获取 list 的集合，异常原因：{stream ended}"
    assert ListBase._list_diff([1], broken(), except_result=0) == 0


# ---- the order of the intermediate set -------------------------------------------------------------------------

ELEMENTS = st.one_of(st.integers(-2**70, 2**70), st.text(max_size=3), st.floats(allow_nan=False),
                     st.booleans(), st.none(), st.tuples(st.integers(0, 3)), st.binary(max_size=2))


@settings(max_examples=300, deadline=None)
@given(left=st.lists(ELEMENTS, max_size=60), right=st.lists(ELEMENTS, max_size=60))
def test_results_equal_the_set_expressions_in_order(left, right):
    assert ListBase._list_diff(left, right) == list(set(left) - set(right))
    assert ListBase._list_set(left) == list(set(list(left)))
    assert ListBase._list_intersect(left, right) == list(set(left) & set(right))
    assert ListBase._list_set(tuple(left)) == list(set(list(left)))


def test_large_inputs_keep_the_order():
    left = [(i * 7919) % 5000 for i in range(6000)] + ["x", "y", (1,), 2.5]
    right = list(range(0, 5000, 3))
    assert ListBase._list_set(left) == list(set(list(left)))
    assert ListBase._list_diff(left, right) == list(set(left) - set(right))
    assert ListBase._list_intersect(right, left) == list(set(right) & set(left))


class Meddler:
    """Hashes like its number and, the first time, changes the list it is in."""

    def __init__(self, n, victim):
        self.n, self.victim, self.done = n, victim, False

    def __hash__(self):
        if not self.done:
            self.done = True
            self.victim.extend([100, 101])
            del self.victim[0]
        return hash(self.n)

    def __eq__(self, other):
        return other == self.n

    def __repr__(self):
        return f"M{self.n}"


def test_a_list_changed_while_hashing_gives_what_the_copy_gives():
    def setup():
        victim = [1, 2]
        victim += [Meddler(3, victim), 4, 5]
        return victim

    expected = list(set(list(setup())))
    result = ListBase._list_set(setup())
    assert repr(result) == repr(expected)
    assert 100 not in result and 1 in result


# ---- layout ------------------------------------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    names = [n for n in vars(seqvane) if not n.startswith("__")]
    assert names == ["_tavrin_except", "ListBase"]
    assert ListBase.__bases__ == (object,) and ListBase.__module__ == "seqvane"
    methods = [n for n in vars(ListBase) if not n.startswith("__")]
    assert methods == ["_list_diff", "_list_set", "_list_intersect"]
    for name in methods:
        assert isinstance(vars(ListBase)[name], classmethod)
        assert vars(ListBase)[name].__func__.__wrapped__.__qualname__ == "ListBase." + name


@pytest.mark.parametrize("name, first_line", [
    ("_list_diff", "ListBase._list_diff(cls, left, right, except_result=u'tavrin_except_result')"),
    ("_list_set", "ListBase._list_set(cls, left, except_result=u'tavrin_except_result')"),
    ("_list_intersect", "ListBase._list_intersect(cls, left, right, except_result=u'tavrin_except_result')"),
])
def test_docstrings(name, first_line):
    lines = getattr(ListBase, name).__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()


# ---- nothing leaks -------------------------------------------------------------------------------------------------

LEFT = [3, "a", 3, (1, 2), 2.5, None]
LEAK_CALLS = [
    ("diff", lambda: ListBase._list_diff(LEFT, [3])),
    ("set", lambda: ListBase._list_set(LEFT)),
    ("set of a copy", lambda: ListBase._list_set(LEFT[::-1] + [(0,)])),
    ("set of a generator", lambda: ListBase._list_set(x for x in LEFT)),
    ("intersect", lambda: ListBase._list_intersect(LEFT, "a")),
    ("diff fails", lambda: ListBase._list_diff(LEFT, [[1]])),
    ("set fails", quietly(ListBase._list_set, [1, [2]], except_result=SENTINEL)),
    ("set fails late", lambda: ListBase._list_set([1, 2, (3,), [4]])),
    ("intersect fails", lambda: ListBase._list_intersect(5, LEFT)),
]


@pytest.mark.parametrize("name, call", LEAK_CALLS)
def test_no_leaks(name, call):
    assert_no_leak(call)
