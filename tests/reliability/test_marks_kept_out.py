"""_dict_delete marks what it removes, then sweeps the marks away: the
caller's data never keeps a mark, whether the path selects what the sweep
cannot remove, the sweep fails part-way, or the marking does."""
import copy

import pytest

from baseline.map import DictBase as Twin
from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"


def marks_in(value, seen=None):
    """Every object in `value` whose class is a deletion mark."""
    seen = set() if seen is None else seen
    if id(value) in seen:
        return []
    seen.add(id(value))
    if type(value).__name__ == "_DeletionMark":
        return [value]
    if isinstance(value, dict):
        return [m for v in value.values() for m in marks_in(v, seen)]
    if isinstance(value, (list, tuple)):
        return [m for v in value for m in marks_in(v, seen)]
    return []


def both(data, *args, **kwargs):
    """(result, data after) of the native method and of its twin, each on its own copy."""
    out = []
    for cls in (DictBase, Twin):
        mine = copy.deepcopy(data)
        try:
            result = ("value", cls._dict_delete(mine, *args, **kwargs) is mine)
        except BaseException as error:  # compared: class and text
            result = ("error", type(error).__name__, str(error))
        out.append((result, mine))
    return out


DATA = {"a": [3, {"items": [2, 3]}], "b": {"c": 1, "d": [1, 2]}, "c": "text"}


@pytest.mark.parametrize("path, index, left", [
    # `this` and `parent` select what filter() cannot take out: nothing is removed
    ("$.a.`this`", 0, DATA),
    ("$..`this`", 0, DATA),
    ("$..a.`this`", 0, DATA),
    ("$.b.c.`parent`", 0, DATA),
    ("$.b.d[0].`parent`", 1, DATA),
    # the usual paths remove what they select
    ("$.b.d[*]", 0, {**DATA, "b": {"c": 1, "d": []}}),
    ("$.a[*]", 2, {**DATA, "a": [3]}),
    ("$..items", 0, {**DATA, "a": [3, {}]}),
])
def test_no_mark_is_left_in_the_data(path, index, left):
    (native, native_data), (twin, twin_data) = both(DATA, path, index, except_result=SENTINEL)
    assert native == twin == ("value", True)
    assert native_data == twin_data == left
    assert marks_in(native_data) == []


class Fragile(dict):
    """A mapping whose entry 'b' cannot be deleted."""

    def __init__(self, *args, error=RuntimeError, **kwargs):
        super().__init__(*args, **kwargs)
        self.error = error

    def __delitem__(self, key):
        if key == "b":
            raise self.error("entry b is held")
        super().__delitem__(key)

    def __deepcopy__(self, memo):
        return Fragile(copy.deepcopy(dict(self), memo), error=self.error)


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt])
def test_a_sweep_that_fails_part_way_puts_the_marks_back(error):
    data = Fragile({"a": [1], "b": {"x": 2}, "c": 3}, error=error)
    (native, native_data), (twin, twin_data) = both(data, "$.*")
    assert native[0] == twin[0] == ("value" if error is RuntimeError else "error")
    # 'a' went before the sweep met 'b'; 'b' and 'c' hold their own values again
    assert dict(native_data) == dict(twin_data) == {"b": {"x": 2}, "c": 3}
    assert marks_in(dict(native_data)) == []


def test_a_marking_that_fails_part_way_puts_the_marks_back():
    class Unreadable:
        @property
        def value(self):
            raise RuntimeError("no value")

    def failing_matches(base):
        class Failing(base):
            @classmethod
            def _dict_parse_find(cls, obj, path):
                return base._dict_parse_find(obj, path) + [Unreadable()]
        return Failing

    for cls in (failing_matches(DictBase), failing_matches(Twin)):
        data = copy.deepcopy(DATA)
        assert cls._dict_delete(data, "$.b.d[*]") is None  # the guard's fallback
        assert data == DATA


def test_marks_in_shared_containers_go_back_too():
    shared = [1, 2]
    data = {"x": shared, "y": shared}
    assert DictBase._dict_delete(data, "$.x.`this`") is data
    assert data == {"x": [1, 2], "y": [1, 2]} and data["x"] is data["y"] is shared
    assert DictBase._dict_delete(data, "$.x[0]") is data
    assert data == {"x": [2], "y": [2]}
