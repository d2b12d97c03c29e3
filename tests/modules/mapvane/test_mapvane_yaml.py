"""mapvane: DictBase's YAML files."""
import inspect
import io
import os
import sys
import threading

import pytest
import yaml

from baseline.map import DictBase as Twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import mapvane
from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"
FALLBACK = object()
DATA = {"名字": "示例", "zeta": [1, 2, {"深": True}], "alpha": None, "text": "ünïcödé ✓"}


@pytest.mark.parametrize("name, first_line", [
    ("_dict_read_yaml", "DictBase._dict_read_yaml(cls, obj, mode=u'r', encoding=u'utf-8', loader=yaml.FullLoader, "
                        "except_result=u'tavrin_except_result')"),
    ("_dict_write_yaml", "DictBase._dict_write_yaml(cls, obj, path, mode=u'w', default_style=u'', "
                         "default_flow_style=False, canonical=False, indent=2, allow_unicode=True, "
                         "encoding=u'utf-8', sort_keys=False, except_result=u'tavrin_except_result')"),
])
def test_docstrings(name, first_line):
    lines = getattr(DictBase, name).__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()


def test_defaults():
    read = inspect.signature(DictBase._dict_read_yaml).parameters
    assert read["loader"].default is yaml.FullLoader
    write = inspect.signature(DictBase._dict_write_yaml).parameters
    assert write["default_style"].default == "" and write["indent"].default == 2
    assert write["sort_keys"].default is False and write["allow_unicode"].default is True


def test_round_trip_keeps_order_and_writes_non_ascii_as_it_is(tmp_path):
    target = tmp_path / "data.yaml"
    assert DictBase._dict_write_yaml(DATA, str(target)) is None
    text = target.read_text(encoding="utf-8")
    assert text == ("名字: 示例\n"
                    "zeta:\n"
                    "- 1\n"
                    "- 2\n"
                    "- 深: true\n"
                    "alpha: null\n"
                    "text: ünïcödé ✓\n")
    loaded = DictBase._dict_read_yaml(str(target))
    assert loaded == DATA and list(loaded) == list(DATA)


def test_files_are_the_twins(tmp_path):
    ours, theirs = tmp_path / "ours.yaml", tmp_path / "theirs.yaml"
    options = dict(default_flow_style=True, indent=4, sort_keys=True, allow_unicode=False)
    DictBase._dict_write_yaml(DATA, ours, **options)
    Twin._dict_write_yaml(DATA, theirs, **options)
    assert ours.read_bytes() == theirs.read_bytes()
    assert DictBase._dict_read_yaml(ours) == Twin._dict_read_yaml(theirs) == DATA


def test_append_mode_adds_to_the_end(tmp_path):
    target = tmp_path / "log.yaml"
    target.write_text("first: 1\n", encoding="utf-8")
    DictBase._dict_write_yaml({"second": 2}, str(target), mode="a")
    assert target.read_text(encoding="utf-8") == "first: 1\nsecond: 2\n"
    DictBase._dict_write_yaml({"third": 3}, str(target))
    assert target.read_text(encoding="utf-8") == "third: 3\n"


def test_binary_mode_is_refused(tmp_path):
    target = tmp_path / "data.yaml"
    target.write_text("a: 1\n", encoding="utf-8")
    assert DictBase._dict_read_yaml(str(target), mode="rb") is None
    assert DictBase._dict_write_yaml(DATA, str(target), mode="wb", except_result=FALLBACK) is FALLBACK
    with pytest.raises(ValueError) as caught:
        DictBase._dict_read_yaml(str(target), "rb", except_result=SENTINEL)
    assert str(caught.value) == "期望从 yaml 文件中读取 json 数据，异常原因：{binary mode doesn't take an encoding argument}"
    assert target.read_text(encoding="utf-8") == "a: 1\n"


def test_empty_and_missing_files(tmp_path):
    empty = tmp_path / "empty.yaml"
    empty.write_text("", encoding="utf-8")
    missing = tmp_path / "missing.yaml"
    assert DictBase._dict_read_yaml(str(empty), except_result=FALLBACK) is None
    assert DictBase._dict_read_yaml(str(missing)) is None
    assert DictBase._dict_read_yaml(str(missing), except_result=FALLBACK) is FALLBACK
    with pytest.raises(FileNotFoundError) as caught:
        DictBase._dict_read_yaml(str(missing), except_result=SENTINEL)
    assert str(caught.value).startswith("期望从 yaml 文件中读取 json 数据，异常原因：{[Errno 2] No such file or directory")
    assert DictBase._dict_write_yaml({}, str(tmp_path / "no" / "dir.yaml"), except_result=FALLBACK) is FALLBACK


def test_loaders(tmp_path):
    target = tmp_path / "tagged.yaml"
    target.write_text("point: !!python/tuple [1, 2]\n", encoding="utf-8")
    assert DictBase._dict_read_yaml(str(target)) == {"point": (1, 2)}  # FullLoader knows tuples
    assert DictBase._dict_read_yaml(str(target), loader=yaml.SafeLoader, except_result=FALLBACK) is FALLBACK
    with pytest.raises(yaml.constructor.ConstructorError, match=r"^期望从 yaml 文件中读取 json 数据，异常原因：\{"):
        DictBase._dict_read_yaml(str(target), loader=yaml.SafeLoader, except_result=SENTINEL)


def test_the_default_loader_was_bound_at_import(tmp_path, monkeypatch):
    target = tmp_path / "tagged.yaml"
    target.write_text("point: !!python/tuple [1, 2]\n", encoding="utf-8")
    monkeypatch.setattr(yaml, "FullLoader", yaml.SafeLoader)
    assert DictBase._dict_read_yaml(str(target)) == {"point": (1, 2)}


def test_syntax_errors_and_unrepresentable_objects(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("a: [1, 2\n", encoding="utf-8")
    assert DictBase._dict_read_yaml(str(bad), except_result=FALLBACK) is FALLBACK
    target = tmp_path / "out.yaml"
    with pytest.raises(TypeError, match=r"^期望将 json 写入 yaml 文件，异常原因：\{cannot pickle '_thread.lock' object\}$"):
        DictBase._dict_write_yaml({"x": threading.Lock()}, str(target), except_result=SENTINEL)
    # the file was truncated when opened and keeps what was written before the failure
    assert target.exists() and target.read_text(encoding="utf-8") == ""


def test_the_yaml_global_is_read_at_call_time(tmp_path, monkeypatch):
    calls = []

    class FakeYaml:
        @staticmethod
        def load(stream, Loader):
            calls.append(("load", stream.read(), Loader))
            return "loaded"

        @staticmethod
        def dump(data, stream, **options):
            calls.append(("dump", data, sorted(options.items())))
            stream.write("dumped")

    target = tmp_path / "t.yaml"
    monkeypatch.setattr(mapvane, "yaml", FakeYaml)
    DictBase._dict_write_yaml([1], str(target))
    assert target.read_text(encoding="utf-8") == "dumped"
    assert DictBase._dict_read_yaml(str(target)) == "loaded"
    assert calls == [
        ("dump", [1], [("allow_unicode", True), ("canonical", False), ("default_flow_style", False),
                       ("default_style", ""), ("encoding", "utf-8"), ("indent", 2), ("sort_keys", False)]),
        ("load", "dumped", yaml.FullLoader),
    ]


class Manager:
    """A stand-in for open() that records how the with block used it."""

    def __init__(self, log, suppress=False, exit_error=None):
        self.log, self.suppress, self.exit_error = log, suppress, exit_error

    def __enter__(self):
        self.log.append("enter")
        return self

    def read(self, *args):
        raise OSError("read failed")

    def __exit__(self, kind, value, traceback):
        self.log.append(("exit", kind, str(value) if value else None, traceback is not None))
        if self.exit_error:
            raise self.exit_error
        return self.suppress


def test_the_with_block_closes_on_every_way_out(monkeypatch):
    log = []
    monkeypatch.setattr(mapvane, "open", lambda *a, **k: log.append((a, k)) or Manager(log), raising=False)
    with pytest.raises(OSError, match="read failed"):
        DictBase._dict_read_yaml("x.yaml", except_result=SENTINEL)
    assert log == [(("x.yaml", "r"), {"encoding": "utf-8"}), "enter", ("exit", OSError, "read failed", True)]


def test_a_manager_that_suppresses_ends_the_block_normally(monkeypatch):
    log = []
    monkeypatch.setattr(mapvane, "open", lambda *a, **k: Manager(log, suppress=True), raising=False)
    assert DictBase._dict_read_yaml("x.yaml", except_result=FALLBACK) is None
    assert log[-1][0] == "exit"


def test_an_error_in_exit_has_the_body_error_as_context(monkeypatch):
    log = []
    monkeypatch.setattr(mapvane, "open", lambda *a, **k: Manager(log, exit_error=KeyError("exit")),
                        raising=False)
    with pytest.raises(KeyError) as caught:
        DictBase._dict_read_yaml("x.yaml", except_result=SENTINEL)
    inner = caught.value.__context__
    assert type(inner) is KeyError and isinstance(inner.__context__, OSError)


def test_a_manager_without_the_protocol(monkeypatch):
    monkeypatch.setattr(mapvane, "open", lambda *a, **k: object(), raising=False)
    with pytest.raises(TypeError) as caught:
        DictBase._dict_read_yaml("x.yaml", except_result=SENTINEL)
    assert str(caught.value) == ("期望从 yaml 文件中读取 json 数据，异常原因：{'object' object does not support "
                                 "the context manager protocol}")


@pytest.fixture
def files(tmp_path):
    source = tmp_path / "source.yaml"
    Twin._dict_write_yaml(DATA, str(source))
    return str(source), str(tmp_path / "target.yaml"), str(tmp_path / "missing.yaml")


@pytest.mark.parametrize("name", ["read", "write", "read missing", "write binary", "write unrepresentable",
                                  "read safe", "read again", "write again"])
def test_no_leaks(files, name):
    # "read" and "write" go through libyaml; "read again" is refused by it and
    # read again through the pure classes, "write again" is refused by the
    # file's encoder and written again by the pure emitter
    source, target, missing = files
    broken = os.path.join(os.path.dirname(source), "broken.yaml")
    with open(broken, "w", encoding="utf-8") as handle:
        handle.write("a: [1, 2\n")
    euro = {"k": "€"}
    # The data is made once: a fresh dict each call would fill the dict free
    # lists under tracing for thousands of calls, which looks like growth.  A
    # reference kept to it shows in its count instead.
    data, lock = {"k": "值"}, {"x": threading.Lock()}
    counts = sys.getrefcount(data), sys.getrefcount(lock), sys.getrefcount(euro)
    call = {
        "read": lambda: DictBase._dict_read_yaml(source),
        "write": lambda: DictBase._dict_write_yaml(data, target),
        "read missing": quietly(DictBase._dict_read_yaml, missing, except_result=SENTINEL),
        "write binary": lambda: DictBase._dict_write_yaml(data, target, mode="wb"),
        "write unrepresentable": lambda: DictBase._dict_write_yaml(lock, target),
        "read safe": lambda: DictBase._dict_read_yaml(source, loader=yaml.SafeLoader),
        "read again": lambda: DictBase._dict_read_yaml(broken),
        "write again": lambda: DictBase._dict_write_yaml(euro, target, encoding="latin-1"),
    }[name]
    if name in ("read", "write", "read safe", "read again", "write again"):
        if os.environ.get("TAVRIN_SANITIZED"):
            # there open() of a real file grows traced memory by itself (plain
            # Python code too); the in-memory cases below still run
            pytest.skip("open() grows traced memory under PYTHONMALLOC=malloc")
        # PyYAML under tracemalloc takes milliseconds a call: fewer repetitions.
        # Opening real files grows traced memory now and then for a few
        # thousand calls (a plain open() in Python code too): a long warm-up
        # and more rounds keep that apart from a leak, which grows every round.
        assert_no_leak(call, calls=400, rounds=6, warmup=1000)
    else:
        assert_no_leak(call)
    assert (sys.getrefcount(data), sys.getrefcount(lock), sys.getrefcount(euro)) == counts


def test_no_leaks_with_in_memory_files(monkeypatch):
    text = "名字: 示例\nzeta: [1, 2]\n"
    monkeypatch.setattr(mapvane, "open", lambda *args, **kwargs: io.StringIO(text), raising=False)
    assert DictBase._dict_read_yaml("any") == {"名字": "示例", "zeta": [1, 2]}
    assert_no_leak(lambda: DictBase._dict_read_yaml("any"), calls=400, rounds=3, warmup=100)
    assert_no_leak(lambda: DictBase._dict_write_yaml({"k": "值"}, "any"), calls=400, rounds=3, warmup=100)
    assert_no_leak(lambda: DictBase._dict_write_yaml({"k": threading.Lock()}, "any"), calls=400, rounds=3,
                   warmup=100)
