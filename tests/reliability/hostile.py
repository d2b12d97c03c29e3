"""Hostile arguments and the catalogue of every public callable of the
library, shared by the matrix, the randomized driver, the thread test and the
leak checks.

A hostile value is made fresh for every call by its factory (several are
mutable or count what they do).  Objects whose special methods raise record
each BaseException that is not an Exception they raise in `RAISED`, so a test
can tell whether such an error was met during a call and must have come out
of it untouched.
"""
import contextlib
import decimal
import functools
import os
import sys
from decimal import Decimal

from baseline import cast as twin_cast
from baseline import chron as twin_chron
from baseline import fil as twin_fil
from baseline import guard as twin_guard
from baseline import key as twin_key
from baseline import map as twin_map
from baseline import seq as twin_seq
from tavrin_bases.bases import castvane, chronvane, filvane, guardvane, keyvane, mapvane, seqvane
from tavrin_bases import hubvane

SENTINEL = "tavrin_except_result"
CAUSE_OPEN = "，异常原因：{"
CAUSE_CLOSE = "}"

# Every KeyboardInterrupt or SystemExit a hostile object raised, in order.
RAISED = []


class Boom(Exception):
    """What the Exception-raising objects raise."""


def _raise(kind, what):
    if kind is Boom:
        raise Boom(what)
    error = kind(what)
    RAISED.append(error)
    raise error


DUNDERS = {
    "__str__": lambda kind: lambda self: _raise(kind, "__str__"),
    "__repr__": lambda kind: lambda self: _raise(kind, "__repr__"),
    "__eq__": lambda kind: lambda self, other: _raise(kind, "__eq__"),
    "__hash__": lambda kind: lambda self: _raise(kind, "__hash__"),
    "__index__": lambda kind: lambda self: _raise(kind, "__index__"),
    "__fspath__": lambda kind: lambda self: _raise(kind, "__fspath__"),
    "__iter__": lambda kind: lambda self: _raise(kind, "__iter__"),
    "__bool__": lambda kind: lambda self: _raise(kind, "__bool__"),
    "__format__": lambda kind: lambda self, spec: _raise(kind, "__format__"),
    "__len__": lambda kind: lambda self: _raise(kind, "__len__"),
    "__lt__": lambda kind: lambda self, other: _raise(kind, "__lt__"),
    "__le__": lambda kind: lambda self, other: _raise(kind, "__le__"),
    "__gt__": lambda kind: lambda self, other: _raise(kind, "__gt__"),
    "__ge__": lambda kind: lambda self, other: _raise(kind, "__ge__"),
    "__int__": lambda kind: lambda self: _raise(kind, "__int__"),
    "__float__": lambda kind: lambda self: _raise(kind, "__float__"),
    "__lshift__": lambda kind: lambda self, other: _raise(kind, "__lshift__"),
    "__getattr__": lambda kind: lambda self, name: _raise(kind, "__getattr__ " + name),
    "__reduce_ex__": lambda kind: lambda self, proto: _raise(kind, "__reduce_ex__"),
}


@functools.lru_cache(maxsize=None)
def raiser(kind, *dunders):
    """A class whose listed special methods (all of DUNDERS when none are
    listed) raise `kind`; made once for each set."""
    names = dunders or tuple(DUNDERS)
    namespace = {name: DUNDERS[name](kind) for name in names}
    label = "_".join(n.strip("_") for n in dunders) if dunders else "all"
    return type(f"Raises{kind.__name__}_{label}", (), namespace)


class FsPath:
    """A path-like object giving `value` from __fspath__ (any object)."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value

    def __repr__(self):
        return f"FsPath({self.value!r})"


def deep_list(depth=50_000):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def deep_dict(depth=50_000):
    value = {}
    for _ in range(depth):
        value = {"a": value}
    return value


def self_list():
    value = [1]
    value.append(value)
    return value


def self_dict():
    value = {"a": 1}
    value["self"] = value
    return value


# Values whose conversion costs time that grows faster than their size: each
# is refused (or, for the colliding hashes, bounded here by its size).
INT_PAST_LIMIT = 10**300_000  # Decimal(int) of it took over a second
COLLIDING_INTS = tuple(k * (2**61 - 1) for k in range(1, 1001))  # one hash for all: a set of n is n**2 / 2 compares
DEEP_JSONPATH = "$" + ".a" * 5_000


def shared_parts(levels=19, wrappers=32):
    """What nested YAML aliases make: each level holds the one below twice, so
    `..` would visit it millions of times.  The wrapping lists keep the
    shared part deeper than the checker's comparison looks."""
    node = {"x": 1}
    for _ in range(levels):
        node = [node, node]
    for _ in range(wrappers):
        node = [node]
    return node


# name -> factory.  Names are stable: tests and reports refer to them.
HOSTILE = {
    "None": lambda: None,
    "True": lambda: True,
    "False": lambda: False,
    "huge_int": lambda: 10**400,
    "huge_negative_int": lambda: -(10**400),
    "int64_edge": lambda: 2**63,
    "minus_one": lambda: -1,
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "minus_inf": lambda: float("-inf"),
    "Decimal_nan": lambda: Decimal("NaN"),
    "Decimal_snan": lambda: Decimal("sNaN"),
    "Decimal_inf": lambda: Decimal("-Infinity"),
    "Decimal_huge": lambda: Decimal("9e999999"),
    "Decimal_huge_exponent": lambda: Decimal("9e999999999"),
    "Decimal_past_limit": lambda: Decimal("9" * 4300 + ".5"),  # ceil and half-up round to 4301 digits
    "int_past_limit": lambda: INT_PAST_LIMIT,
    "empty_str": lambda: "",
    "long_str": lambda: "7" * 100_000,
    "nul_str": lambda: "2025-06-25\x00",
    "surrogate_str": lambda: "2025-06-25 \ud800",
    "lone_surrogate": lambda: "\udcff",
    "arabic_digits": lambda: "٢٠٢٥-٠٦-٢٥ ١٠:٣٠",
    "fullwidth_digits": lambda: "２０２５",
    "sentinel_str": lambda: SENTINEL,
    "bytes": lambda: b"ab\xff",
    "empty_bytes": lambda: b"",
    "bytearray": lambda: bytearray(b"xyz"),
    "pathlike": lambda: FsPath("hostile-target"),
    "pathlike_raises": lambda: raiser(Boom, "__fspath__")(),
    "pathlike_returns_int": lambda: FsPath(5),
    "pathlike_returns_none": lambda: FsPath(None),
    "deep_list": deep_list,
    "deep_dict": deep_dict,
    "self_list": self_list,
    "self_dict": self_dict,
    "colliding_ints": lambda: list(COLLIDING_INTS),
    "deep_jsonpath": lambda: DEEP_JSONPATH,
    "deep_jsonpath_indexes": lambda: "$" + "[0]" * 5_000,
    # paths in the sandbox (make_sandbox): a tree with a link back to itself,
    # the plain tree, and a target inside it
    "looped_tree": lambda: "looped",
    "source_tree": lambda: "tree",
    "inside_target": lambda: "tree/sub/inside",
    "shared_parts": shared_parts,
    "descendants_path": lambda: "$..a",
    "descendants_star_path": lambda: "$..*",
    # a `..` after `..` after `..`: the walks grow as the cube of a chain's
    # depth (bounded in each pass); a chain deep enough to give it work
    "nested_descendants_path": lambda: "$..*..*..*",
    "dict_chain": lambda: deep_dict(30),
    # an update would pad a list with a hundred million dicts (refused); a
    # value the `..` update ($..c) stores into itself; a document with 2,000
    # places for a value that `..` then walks again at each
    "padding_path": lambda: "$[100000000]",
    "empty_list": lambda: [],
    "self_storing_value": lambda: {"c": {"c": 1}},
    "many_places": lambda: {"l": [{"c": i} for i in range(2000)]},
    "wide_value": lambda: {"w": list(range(1000))},
    "str_raises": lambda: raiser(Boom, "__str__", "__repr__")(),
    "eq_raises": lambda: raiser(Boom, "__eq__")(),
    "hash_raises": lambda: raiser(Boom, "__hash__")(),
    "index_raises": lambda: raiser(Boom, "__index__")(),
    "iter_raises": lambda: raiser(Boom, "__iter__")(),
    "bool_raises": lambda: raiser(Boom, "__bool__")(),
    "format_raises": lambda: raiser(Boom, "__format__")(),
    "all_raise": lambda: raiser(Boom)(),
    "keyboard_interrupt": lambda: raiser(KeyboardInterrupt)(),
    "system_exit": lambda: raiser(SystemExit)(),
    "list_of_interrupts": lambda: [1, raiser(KeyboardInterrupt, "__hash__", "__eq__", "__str__", "__repr__")()],
}

# Two hostile values at once, in every ordered pair of parameters of every
# entry: name -> (HOSTILE name for the first, HOSTILE name for the second).
HOSTILE_PAIRS = {
    "huge Decimal, rounded": ("Decimal_huge", "True"),
    "huge exponent, rounded": ("Decimal_huge_exponent", "True"),
    "past the digit limit, rounded": ("Decimal_past_limit", "True"),
    "huge int and huge int": ("int_past_limit", "huge_int"),
    "a tree with a loop into itself": ("looped_tree", "inside_target"),
    "a tree into itself": ("source_tree", "inside_target"),
    "a looped tree beside it": ("looped_tree", "pathlike"),
    "deep path, huge value": ("deep_jsonpath", "int_past_limit"),
    "self-referencing twice": ("self_list", "self_list"),
    "an empty list padded to a hundred million": ("empty_list", "padding_path"),
    "a value `..*` stores into itself": ("descendants_star_path", "self_storing_value"),
    "a value walked again at 2,000 places": ("many_places", "wide_value"),
    "`..` after `..` after `..` down a chain": ("dict_chain", "nested_descendants_path"),
    "colliding hashes twice": ("colliding_ints", "colliding_ints"),
}

# Values that name an open file descriptor of this process when used as a
# path: open() and shutil take such an int over and close it.  They never go
# into a path position.
FD_LIKE = {"True", "False"}


def is_interrupt(error):
    return isinstance(error, BaseException) and not isinstance(error, Exception)


# ---- the catalogue ------------------------------------------------------------------------


class Entry:
    """One public callable.

    `call(*args, **kwargs)` makes the call (a function of the catalogue's
    sandbox for path methods); `params` names the parameters a hostile value
    may take, `base` gives each a valid value (a factory, since some are
    mutable), `guard` the expectation message when the method is guarded,
    `twin` the pure-Python twin (same signature) when outcomes must agree."""

    def __init__(self, name, call, params, base, guard=None, twin=None, paths=(), slow=(), compare="full"):
        self.name = name
        self.call = call
        self.params = params
        self.base = base
        self.guard = guard
        self.twin = twin
        self.paths = set(paths)  # parameters that are file-system paths
        self.slow = set(slow)  # hostile values left out of this entry for time (see _SLOW_MAPPING)
        self.compare = compare  # "kind": results are functions, compared by kind only

    def __repr__(self):
        return self.name

    def base_args(self):
        return {p: self.base[p]() for p in self.params}


def _method(cls, twin_cls, name, params, base, guard, **kw):
    owner = next(k for k in cls.__mro__ if name in vars(k))
    return Entry(f"{owner.__name__}.{name}", getattr(cls, name), params, base, guard,
                 getattr(twin_cls, name) if twin_cls is not None else None, **kw)


def _const(v):
    return lambda: v


def _descendants(entry):
    """An entry of a JsonPath method whose base path holds `..`."""
    entry.name += " ($..)"
    return entry


def _raising_function(*args, **kwargs):
    raise LookupError("inner failure")


def guard_wrapper_call(message, func, *args, **kwargs):
    """A function guarded by `_tavrin_except(message)`, called."""
    return guardvane._tavrin_except(message)(func)(*args, **kwargs)


def twin_guard_wrapper_call(message, func, *args, **kwargs):
    return twin_guard._tavrin_except(message)(func)(*args, **kwargs)


def apply_decorator(func):
    return guardvane._tavrin_except("期望")(func)


def twin_apply_decorator(func):
    return twin_guard._tavrin_except("期望")(func)


def _twin_parse_time_str(obj):
    return twin_chron._parse_time_str(obj)


GUARD_MESSAGES = {
    "_to_str": "期望将 obj 对象转换为 str 类型",
    "_to_int": "期望将 obj 对象转换为 int 类型",
    "_to_float": "期望将 obj 对象转换为 float 类型",
    "_to_decimal": "期望将 obj 对象转换为 float 类型",
    "_to_bool": "期望将 obj 对象转换为 bool 类型",
    "_path_normal": "期望规范化 obj 路径",
    "_path_exists": "期望获取 obj 路径是否存在",
    "_path_file": "期望获取 obj 路径是否为文件",
    "_path_dir": "期望获取 obj 路径是否为目录",
    "_path_delete": "期望删除 obj 路径的文件或目录",
    "_path_copy": "期望复制 src_obj 文件或目录到 tar_obj 目标路径",
    "_path_move": "期望移动 src_obj 文件或目录到 tar_obj 目标路径",
    "_path_read": "期望获取 obj 文件内容",
    "_path_readline": "期望逐行读取 obj 文件内容",
    "_path_readlines": "期望读取 obj 文件所有行",
    "_path_write": "期望写入内容到 obj 文件",
    "_path_writelines": "期望写入多行内容到 obj 文件",
    "_path_file_list": "期望获取 obj 目录下所有文件的路径列表",
    "_path_file_dict": "期望获取 obj 目录下所有文件的字典结构，包含子目录",
    "_time_datetime": "期望可转换为 datetime 时间格式",
    "_time_timestamp": "期望可转换为 timestamp 时间格式",
    "_time_ceil": "期望可向上取整时间格式",
    "_time_date": "期望可转换为 date 时间格式",
    "_time_str": "期望可转换为 str 格式",
    "_time_timezone": "期望获取 timezone 时区信息",
    "_time_seconds": "期望将 timedelta 时间格式转换为秒格式",
    "_time_normalize": "期望格式化 datetime 的时区",
    "_time_localize": "期望本地化 datetime 的时区",
    "_dict_find": "期望从 json 中搜索第一个符合 JsonPath 的值",
    "_dict_find_all": "期望从 json 中搜索所有符合 JsonPath 的值",
    "_dict_update": "期望从 json 中更新 JsonPath 的值",
    "_dict_delete": "期望从 json 中删除 JsonPath 的值",
    "_dict_read_yaml": "期望从 yaml 文件中读取 json 数据",
    "_dict_write_yaml": "期望将 json 写入 yaml 文件",
    "_list_diff": "期望获取 left 中存在但 right 中不存在的数据",
    "_list_set": "期望获取 list 的集合",
    "_list_intersect": "期望获取两个 list 的交集",
}

# Hostile values that make a JsonPath or YAML call far slower than the rest
# (the parser lexes 100 000 characters; the emitter recurses 50 000 levels
# deep only to fail): each is met once by the other entries of the module.
_SLOW_MAPPING = {"long_str", "deep_list", "deep_dict"}


FRESH_GENERATOR = dict(machine_id=0, datacenter_id=0, sequence=0, last_timestamp=-1)


def build_catalogue(facade=False):
    """The catalogue; with `facade`, the class methods are reached through
    TavrinBasesMain (so their calls between helpers go through its MRO)."""
    from datetime import datetime, timedelta, timezone

    C, T, D, L, P, A = (castvane.CommonBase, chronvane.TimeBase, mapvane.DictBase, seqvane.ListBase,
                        filvane.PathBase, keyvane.AuthBase)
    if facade:
        C = T = D = L = P = A = hubvane.TavrinBasesMain
    entries = []

    # ---- the guard and its class
    entries += [
        Entry("_tavrin_except", guardvane._tavrin_except, ["exception"], {"exception": _const("期望")},
              twin=twin_guard._tavrin_except, compare="kind"),
        Entry("_tavrin_except.<decorator>", apply_decorator, ["func"], {"func": _const(_raising_function)},
              twin=twin_apply_decorator, compare="kind"),
        # the guarded wrapper: a failing function, hostile message and fallback
        Entry("_tavrin_except.<wrapper>", guard_wrapper_call, ["message", "arg"],
              {"message": _const("期望"), "arg": _const(1)}, guard="<message>", twin=twin_guard_wrapper_call),
        Entry("DecoratorBase._get_tavrin_except", guardvane.DecoratorBase._get_tavrin_except, [], {}),
        Entry("DecoratorBase._undefined", guardvane.DecoratorBase._undefined, [], {}),
        Entry("_Undefined.__nonzero__", guardvane._Undefined.__nonzero__, [], {}),
        Entry("_Undefined.__bool__", lambda *a, **k: guardvane._Undefined.__bool__(guardvane._Undefined(), *a, **k),
              [], {}),
        Entry("_Undefined.__repr__", lambda *a, **k: guardvane._Undefined.__repr__(guardvane._Undefined(), *a, **k),
              [], {}),
    ]
    # the guarded wrapper's function is fixed; `arg` feeds it
    entries[2].call = lambda message, arg, **kw: guard_wrapper_call(message, _raising_function, arg, **kw)
    entries[2].twin = lambda message, arg, **kw: twin_guard_wrapper_call(message, _raising_function, arg, **kw)

    # ---- conversions
    tc = twin_cast.CommonBase
    for name, params, base in [
        ("_to_str", ["obj"], {"obj": _const(5)}),
        ("_to_int", ["obj", "ceil", "floor", "absolute"],
         {"obj": _const(2.5), "ceil": _const(False), "floor": _const(False), "absolute": _const(False)}),
        ("_to_float", ["obj", "digits"], {"obj": _const("3.14159"), "digits": _const(2)}),
        ("_to_decimal", ["obj", "digits"], {"obj": _const("2.675"), "digits": _const(2)}),
        ("_to_bool", ["obj"], {"obj": _const(" Yes ")}),
    ]:
        entries.append(_method(C, tc, name, params, base, GUARD_MESSAGES[name]))

    # ---- time
    tt = twin_chron.TimeBase
    entries.append(Entry("_parse_time_str", chronvane._parse_time_str, ["obj"],
                         {"obj": _const("2025-06-25 10:30:45.5+08:00")}, twin=_twin_parse_time_str))
    for name, params, base in [
        ("_time_datetime", ["obj", "tz"], {"obj": _const(86400), "tz": _const("UTC")}),
        ("_time_timestamp", ["obj", "tz"], {"obj": _const("2025-06-25T10:30:00"), "tz": _const("UTC")}),
        ("_time_ceil", ["obj"], {"obj": _const("2025-06-25 10:30:45.5")}),
        ("_time_date", ["obj"], {"obj": _const("2025-06-25T23:30:00-05:00")}),
        ("_time_str", ["obj", "fmt"], {"obj": _const(86400.5), "fmt": _const("%Y-%m-%d %H:%M:%S.%f")}),
        ("_time_timezone", ["obj"], {"obj": _const("Asia/Shanghai")}),
        ("_time_seconds", ["obj"], {"obj": _const(timedelta(days=1, microseconds=5))}),
        ("_time_normalize", ["obj"], {"obj": _const(datetime(2025, 6, 25, tzinfo=timezone.utc))}),
        ("_time_localize", ["obj", "tz"], {"obj": _const(datetime(2025, 6, 25)), "tz": _const(timezone.utc)}),
    ]:
        entries.append(_method(T, tt, name, params, base, GUARD_MESSAGES[name]))

    # ---- mappings
    tm = twin_map.DictBase
    data = lambda: {"a": {"b": [1, 2, {"c": 3}]}, "items": [1, 2, 3]}  # noqa: E731
    entries += [
        _method(D, tm, "_dict_parse", ["path"], {"path": _const("$.a.b[0]")}, None, slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_parse_find", ["obj", "path"], {"obj": data, "path": _const("$.a.b[*]")}, None,
                slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_find", ["obj", "path"], {"obj": data, "path": _const("$.a.b[2].c")},
                GUARD_MESSAGES["_dict_find"], slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_find_all", ["obj", "path"], {"obj": data, "path": _const("$.items[*]")},
                GUARD_MESSAGES["_dict_find_all"], slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_update", ["obj", "path", "value"],
                {"obj": data, "path": _const("$.a.x"), "value": _const(7)}, GUARD_MESSAGES["_dict_update"],
                slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_delete", ["obj", "path", "index"],
                {"obj": data, "path": _const("$.items[*]"), "index": _const(2)}, GUARD_MESSAGES["_dict_delete"],
                slow=_SLOW_MAPPING),
    ]
    # the same four with `..`, which walks every part of the document
    entries += [
        _descendants(_method(D, tm, "_dict_find", ["obj", "path"], {"obj": data, "path": _const("$..c")},
                             GUARD_MESSAGES["_dict_find"], slow=_SLOW_MAPPING)),
        _descendants(_method(D, tm, "_dict_find_all", ["obj", "path"], {"obj": data, "path": _const("$..b[*]")},
                             GUARD_MESSAGES["_dict_find_all"], slow=_SLOW_MAPPING)),
        _descendants(_method(D, tm, "_dict_update", ["obj", "path", "value"],
                             {"obj": data, "path": _const("$..c"), "value": _const(7)},
                             GUARD_MESSAGES["_dict_update"], slow=_SLOW_MAPPING)),
        _descendants(_method(D, tm, "_dict_delete", ["obj", "path", "index"],
                             {"obj": data, "path": _const("$..b[*]"), "index": _const(2)},
                             GUARD_MESSAGES["_dict_delete"], slow=_SLOW_MAPPING)),
    ]
    entries += [
        _method(D, tm, "_dict_read_yaml", ["obj", "mode", "encoding", "loader"],
                {"obj": _const("data.yaml"), "mode": _const("r"), "encoding": _const("utf-8"),
                 "loader": _const(__import__("yaml").SafeLoader)},
                GUARD_MESSAGES["_dict_read_yaml"], paths=["obj"], slow=_SLOW_MAPPING),
        _method(D, tm, "_dict_write_yaml",
                ["obj", "path", "mode", "default_style", "default_flow_style", "canonical", "indent",
                 "allow_unicode", "encoding", "sort_keys"],
                {"obj": data, "path": _const("out.yaml"), "mode": _const("w"), "default_style": _const(""),
                 "default_flow_style": _const(False), "canonical": _const(False), "indent": _const(2),
                 "allow_unicode": _const(True), "encoding": _const("utf-8"), "sort_keys": _const(False)},
                GUARD_MESSAGES["_dict_write_yaml"], paths=["path"], slow=_SLOW_MAPPING),
    ]

    # ---- sequences
    ts = twin_seq.ListBase
    for name, params, base in [
        ("_list_diff", ["left", "right"], {"left": _const([3, 1, 2, 1]), "right": _const((2,))}),
        ("_list_set", ["left"], {"left": _const([1, 1, "a"])}),
        ("_list_intersect", ["left", "right"], {"left": _const([1, 2, 3]), "right": _const((3, 4, 1))}),
    ]:
        entries.append(_method(L, ts, name, params, base, GUARD_MESSAGES[name]))

    # ---- paths (all relative to the sandbox the caller runs them in)
    tf = twin_fil.PathBase
    for name, params, base, paths in [
        ("_path_normal", ["obj"], {"obj": _const("a//b/../c")}, ["obj"]),
        ("_path_exists", ["obj"], {"obj": _const("file.txt")}, ["obj"]),
        ("_path_file", ["obj"], {"obj": _const("file.txt")}, ["obj"]),
        ("_path_dir", ["obj"], {"obj": _const("tree")}, ["obj"]),
        ("_path_delete", ["obj"], {"obj": _const("tree")}, ["obj"]),
        ("_path_copy", ["src_obj", "tar_obj"], {"src_obj": _const("tree"), "tar_obj": _const("copy")},
         ["src_obj", "tar_obj"]),
        ("_path_move", ["src_obj", "tar_obj"], {"src_obj": _const("file.txt"), "tar_obj": _const("moved")},
         ["src_obj", "tar_obj"]),
        ("_path_read", ["obj", "mode", "encoding"],
         {"obj": _const("file.txt"), "mode": _const("r"), "encoding": _const("utf-8")}, ["obj"]),
        ("_path_readlines", ["obj", "mode", "encoding"],
         {"obj": _const("file.txt"), "mode": _const("r"), "encoding": _const("utf-8")}, ["obj"]),
        ("_path_write", ["obj", "content", "mode", "encoding"],
         {"obj": _const("new.txt"), "content": _const("text\n"), "mode": _const("w"), "encoding": _const("utf-8")},
         ["obj"]),
        ("_path_writelines", ["obj", "content", "mode", "encoding"],
         {"obj": _const("new.txt"), "content": _const(["a\n", "b\n"]), "mode": _const("w"),
          "encoding": _const("utf-8")}, ["obj"]),
        ("_path_file_list", ["obj"], {"obj": _const("tree")}, ["obj"]),
        ("_path_file_dict", ["obj", "skip_dir", "skip_file"],
         {"obj": _const("tree"), "skip_dir": _const(["skipped"]), "skip_file": _const(["b.txt"])}, ["obj"]),
    ]:
        entries.append(_method(P, tf, name, params, base, GUARD_MESSAGES[name], paths=paths))

    # _path_readline returns a generator: its guard covers the call that makes
    # it; what fails while it is drained reaches the consumer unguarded.
    def drained(method):
        def call(*args, **kwargs):
            return list(method(*args, **kwargs))
        return call

    params = ["obj", "mode", "encoding"]
    base = {"obj": _const("file.txt"), "mode": _const("r"), "encoding": _const("utf-8")}
    entries += [
        Entry("PathBase._path_readline", P._path_readline, params, base, GUARD_MESSAGES["_path_readline"],
              tf._path_readline, paths=["obj"], compare="kind"),
        Entry("PathBase._path_readline (drained)", drained(P._path_readline), params, base, None,
              drained(tf._path_readline), paths=["obj"]),
    ]

    # ---- identifiers and ciphers (unguarded).  id_config writes the class it
    # is called on, so the configuration goes to a fresh subclass, which then
    # issues one identifier (both read the deterministic clock of fake_clock).
    tk = twin_key.AuthBase
    key16 = _const("k" * 16)
    cipher = lambda: A.auth_encode("text", "k" * 16)  # noqa: E731

    def configured(base):
        def call(machine_id, datacenter_id):
            gen = type("Gen", (base,), dict(FRESH_GENERATOR))
            gen.id_config(machine_id, datacenter_id)
            return gen.id_()
        return call

    def issued(base):
        def call(*extra):
            return type("Gen", (base,), dict(FRESH_GENERATOR)).id_(*extra)
        return call

    entries += [
        Entry("AuthBase.id_config", configured(A), ["machine_id", "datacenter_id"],
              {"machine_id": _const(3), "datacenter_id": _const(7)}, twin=configured(tk)),
        Entry("AuthBase.id_", issued(A), [], {}, twin=issued(tk)),
        _method(A, tk, "_wait_for_next_millisecond", ["last_timestamp"], {"last_timestamp": _const(-1)}, None),
        _method(A, tk, "auth_encode", ["value", "key"], {"value": _const("text"), "key": key16}, None),
        _method(A, tk, "auth_decode", ["value", "key"], {"value": cipher, "key": key16}, None),
        _method(A, tk, "auth_union", ["value"], {"value": _const("text")}, None),
    ]

    # ---- the facade
    entries.append(Entry("TavrinBasesMain", hubvane.TavrinBasesMain, ["arg"], {"arg": _const(1)}))
    return entries


class FakeClock:
    """Stands in for the module `time`: starts at 10**9 seconds and multiplies
    its reading by four at every read.  Any wait for a later millisecond ends
    after a few dozen reads (or fails once the float overflows), and two
    clocks read the same number of times give the same readings."""

    def __init__(self):
        self.now = 1e9

    def time(self):
        self.now *= 4
        return self.now


@contextlib.contextmanager
def fake_clock():
    """keyvane and its twin read a fresh FakeClock each within the block."""
    saved = keyvane.time, twin_key.time
    keyvane.time = FakeClock()
    twin_key.time = FakeClock()
    try:
        yield
    finally:
        keyvane.time, twin_key.time = saved


@contextlib.contextmanager
def saved_generator_state(*classes):
    """Restores the snowflake attributes of the classes after the block."""
    names = ("machine_id", "datacenter_id", "sequence", "last_timestamp")
    saved = [(cls, {n: cls.__dict__[n] for n in names if n in cls.__dict__}) for cls in classes]
    try:
        yield
    finally:
        for cls, attrs in saved:
            for n in names:
                if n in attrs:
                    setattr(cls, n, attrs[n])
                elif n in cls.__dict__:
                    delattr(cls, n)


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def _tree(path):
    os.makedirs(os.path.join(path, "sub"))
    os.makedirs(os.path.join(path, "skipped"))
    _write(os.path.join(path, "a.txt"), "a")
    _write(os.path.join(path, "sub", "b.txt"), "b")


def _looped(path):
    # a tree whose link leads back up: copying it would never end
    os.makedirs(os.path.join(path, "sub"))
    os.symlink("..", os.path.join(path, "sub", "up"))


# The sandbox's entries, each made by its own builder so that one can be
# remade alone.
SANDBOX = {
    "tree": _tree,
    "file.txt": lambda path: _write(path, "first  \nsecond\n"),
    "data.yaml": lambda path: _write(path, "a: 1\nb: [x, y]\n"),
    "looped": _looped,
}


def make_sandbox(root, names=None):
    """A small tree the path methods work on: a file, a directory tree with a
    skipped directory, a YAML file and a tree that links back to itself.
    With `names`, only those entries are made (in an existing root)."""
    os.makedirs(root, exist_ok=True)
    for name, build in SANDBOX.items():
        if names is None or name in names:
            build(os.path.join(root, name))
    return root
