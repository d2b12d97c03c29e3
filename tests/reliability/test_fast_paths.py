"""Every fast path of the library against the generic steps it stands for,
with objects of each kind a caller can hand it: a counting one, a raising one
and a misbehaving one.

A fast path skips steps when nothing the caller wrote can run in them; the
generic path (the pure-Python twin of the same steps) makes every call.  For
each row the native call and the twin must give the same outcome (a value, or
an error's class and text) and make the same calls into the caller's object,
in the same order.  A fast path that skipped a call (as _time_str once skipped
the zone's dst()) shows as a different log or a different outcome.
"""
import os
from datetime import datetime, timedelta, tzinfo

import pytest

from baseline import cast as twin_cast
from baseline import chron as twin_chron
from baseline import fil as twin_fil
from baseline import key as twin_key
from baseline import seq as twin_seq
from reliability import hostile
from support.filetrees import build
from tavrin_bases.bases import castvane, chronvane, filvane, keyvane, seqvane

SENTINEL = "tavrin_except_result"
VARIANTS = ["counting", "raising", "misbehaving"]


class Boom(Exception):
    """What the raising objects raise."""


class Liar:
    """A truth value that cannot be read: what a misbehaving __eq__ returns."""

    def __bool__(self):
        raise Boom("truth of a comparison")


# ---- the objects, one factory per kind: factory(variant, log) ----------------------------------------------------

def zone(variant, log):
    """tzinfo: +1 h; dst() raises or answers an int when asked to."""

    class Zone(tzinfo):
        def utcoffset(self, dt):
            log.append("utcoffset")
            return timedelta(hours=1)

        def dst(self, dt):
            log.append("dst")
            if variant == "raising":
                raise Boom("dst")
            return 3 if variant == "misbehaving" else timedelta(0)

        def tzname(self, dt):
            log.append("tzname")
            return "Z1"

        def __repr__(self):
            return "Zone()"

    return Zone()


def index(variant, log):
    """__index__: 5, a raise, or a float."""

    class Index:
        def __index__(self):
            log.append("__index__")
            if variant == "raising":
                raise Boom("__index__")
            return 5.5 if variant == "misbehaving" else 5

    return Index()


def fspath(variant, log, value="tree"):
    """__fspath__: `value`, a raise, or another path at every call."""

    class Path:
        calls = 0

        def __fspath__(self):
            log.append("__fspath__")
            Path.calls += 1
            if variant == "raising":
                raise Boom("__fspath__")
            if variant == "misbehaving" and Path.calls % 2 == 0:
                return value + "-elsewhere"
            return value

    return Path()


def text(variant, log, value=" Yes "):
    """A str whose __eq__ counts, raises, or answers something without a truth value;
    strip() and lower() keep the class."""

    class Text(str):
        def __eq__(self, other):
            log.append(("__eq__", str(other)))
            if variant == "raising":
                raise Boom("__eq__")
            if variant == "misbehaving":
                return Liar()
            return str.__eq__(self, other)

        __hash__ = str.__hash__

        def strip(self, *args):
            return Text(str.strip(self, *args))

        def lower(self):
            return Text(str.lower(self))

    return Text(value)


def keys(variant, log):
    """Elements whose __hash__ counts, raises for one of them, or answers a str."""

    class Key:
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            log.append(("__hash__", self.n))
            if variant == "raising" and self.n == 2:
                raise Boom("__hash__")
            return "seven" if variant == "misbehaving" else hash(self.n)

        def __eq__(self, other):
            log.append(("__eq__", self.n))
            return self.n == (other.n if isinstance(other, Key) else other)

        def __repr__(self):
            return f"Key({self.n})"

    return [1, Key(1), "a", Key(2), Key(1), 3]


def sequence(variant, log, items=(3, 1, 2, 1)):
    """A list whose __iter__ counts, raises, or gives other items each time."""

    class Seq(list):
        rounds = 0

        def __iter__(self):
            log.append("__iter__")
            Seq.rounds += 1
            if variant == "raising":
                raise Boom("__iter__")
            if variant == "misbehaving":
                return iter(list.__iter__(self) if Seq.rounds % 2 else [9, 9])
            return list.__iter__(self)

    return Seq(items)


# ---- normal forms ------------------------------------------------------------------------------------------------

def shape(value):
    if isinstance(value, datetime):
        return ("datetime", value.replace(tzinfo=None), value.fold, type(value.tzinfo).__name__)
    if isinstance(value, tzinfo):
        return ("tzinfo", type(value).__name__)
    if isinstance(value, list):
        return ("list", [shape(v) for v in value])
    if isinstance(value, dict):
        return ("dict", {k: shape(v) for k, v in value.items()})
    if type(value).__name__ in ("Key",):
        return ("Key", value.n)
    if isinstance(value, str):  # a plain copy: comparing outcomes must not call the caller's __eq__
        return (type(value).__name__, str.__str__(value))
    return (type(value).__name__, value)


def outcome(call):
    try:
        return ("value", shape(call()))
    except Exception as error:
        return ("error", type(error).__name__, str(error).replace(os.getcwd(), "<cwd>"))


# ---- the table: name, kind (factory), native call, twin call --------------------------------------------------------
#
# Each call takes (made object, target name) and returns the result; the
# target name keeps the native and the twin from writing to the same place.

C, TC = castvane.CommonBase, twin_cast.CommonBase
T, TT = chronvane.TimeBase, twin_chron.TimeBase
L, TL = seqvane.ListBase, twin_seq.ListBase
P, TP = filvane.PathBase, twin_fil.PathBase
A, TA = keyvane.AuthBase, twin_key.AuthBase


def both(method, *head, **kwargs):
    """The same method of the native class and the twin, the made object placed after `head`."""
    def native(obj, _):
        return getattr(NATIVE[method.split(".")[0]], method.split(".")[1])(*head, obj, **kwargs,
                                                                             except_result=SENTINEL)

    def twin(obj, _):
        return getattr(TWIN[method.split(".")[0]], method.split(".")[1])(*head, obj, **kwargs,
                                                                           except_result=SENTINEL)
    return native, twin


NATIVE = {"C": C, "T": T, "L": L, "P": P, "A": A}
TWIN = {"C": TC, "T": TT, "L": TL, "P": TP, "A": TA}


def aware(zone_obj, **fields):
    return datetime(2025, 6, 25, 10, 30, **fields, tzinfo=zone_obj)


def with_datetime(method, make_value, **kwargs):
    """method(make_value(zone), **kwargs) on both sides."""
    def native(obj, _):
        return getattr(T, method)(make_value(obj), **kwargs, except_result=SENTINEL)

    def twin(obj, _):
        return getattr(TT, method)(make_value(obj), **kwargs, except_result=SENTINEL)
    return native, twin


def unguarded(method, *args):
    """_time_normalize and _time_localize take no except_result."""
    def native(obj, _):
        return getattr(T, method)(*args(obj))

    def twin(obj, _):
        return getattr(TT, method)(*args(obj))
    return native, twin


def copy_call(obj, target, cls):
    return cls._path_copy(obj, target, except_result=SENTINEL)


def generator_call(cls, machine):
    with hostile.fake_clock(), hostile.saved_generator_state(A, TA):
        gen = type("Gen", (cls,), dict(hostile.FRESH_GENERATOR))
        gen.id_config(machine, 1)
        return gen.id_()


ROWS = [
    # castvane: the ASCII words of _to_bool, the digit limit's look at a Decimal, int()
    ("_to_bool words", text, *both("C._to_bool")),
    ("_to_int of __index__", index, *both("C._to_int")),
    ("_to_int floor of __index__", index, *both("C._to_int", floor=True)),
    ("_to_decimal of __index__", index, *both("C._to_decimal")),
    ("_to_float digits __index__", index,
     lambda obj, _: C._to_float(1.5, obj, except_result=SENTINEL),
     lambda obj, _: TC._to_float(1.5, obj, except_result=SENTINEL)),
    # chronvane: the default format, fixed offsets, known timestamps, the genuine classes' arithmetic
    ("_time_str default format", zone, *with_datetime("_time_str", aware)),
    ("_time_str other format", zone, *with_datetime("_time_str", aware, fmt="%Y %Z %z")),
    ("_time_str the zone itself", zone, *both("T._time_str")),
    ("_time_datetime timestamp", zone, *both("T._time_datetime", 86400)),
    ("_time_datetime date string", zone, *both("T._time_datetime", "2025-06-25 10:30")),
    ("_time_datetime aware", zone, *with_datetime("_time_datetime", aware)),
    ("_time_timestamp timestamp", zone, *both("T._time_timestamp", 86400.5)),
    ("_time_timestamp aware", zone, *with_datetime("_time_timestamp", aware)),
    ("_time_ceil aware", zone, *with_datetime("_time_ceil", lambda z: aware(z, microsecond=5))),
    ("_time_date aware", zone, *with_datetime("_time_date", aware)),
    ("_time_timezone", zone, *both("T._time_timezone")),
    ("_time_normalize", zone, *unguarded("_time_normalize", lambda z: (aware(z),))),
    ("_time_localize", zone, *unguarded("_time_localize", lambda z: (datetime(2025, 6, 25, 10, 30), z))),
    # seqvane: set(list(left)) built from the list itself up to the first element that runs code
    ("_list_set of keys", keys, *both("L._list_set")),
    ("_list_diff of keys", keys, *both("L._list_diff", [2, 3])),
    ("_list_intersect of keys", keys, *both("L._list_intersect", [1, 2, 3])),
    ("_list_set of a list subclass", sequence, *both("L._list_set")),
    ("_list_diff of a list subclass", sequence, *both("L._list_diff", [1])),
    # filvane: the native walks take exact str paths and skip sets of exact str only
    ("_path_exists", fspath, *both("P._path_exists")),
    ("_path_file_list", fspath, *both("P._path_file_list")),
    ("_path_file_dict", fspath, *both("P._path_file_dict")),
    ("_path_file_dict skip words", lambda v, log: [text(v, log, "skipped")],
     lambda obj, _: P._path_file_dict("tree", obj, except_result=SENTINEL),
     lambda obj, _: TP._path_file_dict("tree", obj, except_result=SENTINEL)),
    ("_path_file_dict skip list subclass", lambda v, log: sequence(v, log, ("skipped", "b.txt")),
     lambda obj, _: P._path_file_dict("tree", obj, obj, except_result=SENTINEL),
     lambda obj, _: TP._path_file_dict("tree", obj, obj, except_result=SENTINEL)),
    ("_path_copy walk", fspath,
     lambda obj, target: copy_call(obj, target, P), lambda obj, target: copy_call(obj, target, TP)),
    ("_path_copy into a looped tree", lambda v, log: fspath(v, log, "looped"),
     lambda obj, target: copy_call(obj, target, P), lambda obj, target: copy_call(obj, target, TP)),
    # guardvane: the fallback is compared with the sentinel only when it is no plain value
    ("guard fallback", text,
     lambda obj, _: C._to_int("x", except_result=obj), lambda obj, _: TC._to_int("x", except_result=obj)),
    # keyvane: exact ints stay machine integers, anything else goes through Python's operators
    ("id_config of __index__", index,
     lambda obj, _: generator_call(A, obj), lambda obj, _: generator_call(TA, obj)),
    ("auth_union of a str subclass", text, lambda obj, _: A.auth_union(obj), lambda obj, _: TA.auth_union(obj)),
]


@pytest.fixture
def sandbox(tmp_path):
    """A tree for the path rows, the process's cwd inside it."""
    build(str(tmp_path), {"tree": {"a.txt": "a", "sub": {"b.txt": "b"}, "skipped": {"c.txt": "c"}},
                          "looped": {"sub": {}}})
    os.symlink("..", os.path.join(tmp_path, "looped", "sub", "up"))
    home = os.getcwd()
    os.chdir(tmp_path)
    yield tmp_path
    os.chdir(home)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name, factory, native, twin", ROWS, ids=[row[0] for row in ROWS])
def test_fast_path_makes_the_calls_of_the_generic_steps(sandbox, name, factory, native, twin, variant):
    native_log, twin_log = [], []
    ours = outcome(lambda: native(factory(variant, native_log), "native-target"))
    reference = outcome(lambda: twin(factory(variant, twin_log), "twin-target"))
    assert ours == (reference[0], reference[1], reference[2].replace("twin-target", "native-target")) \
        if reference[0] == "error" else ours == reference
    assert native_log == twin_log


def test_the_table_covers_every_kind_of_object():
    kinds = {row[1] for row in ROWS}
    assert {zone, index, fspath, text, keys, sequence} <= kinds
