"""mapvane: YAML files through libyaml, held to the generic path.

_dict_read_yaml and _dict_write_yaml read and write through PyYAML's libyaml
classes where that gives exactly what the pure classes give.  Every test here
runs the same call twice, once as it comes and once with
yaml.__with_libyaml__ switched off (which sends it down the generic path),
and requires the same outcome: the value with its types, key order and
sharing, or the error's class and text as the guard re-raises it; for
writing, the same bytes in the file, after a failure too.  Which path ran is
told by the pure classes' own code being entered or not.
"""
import collections
import contextlib
import datetime
import enum
import fractions
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest
import yaml
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from tavrin_bases.bases.mapvane import DictBase

SENTINEL = "tavrin_except_result"
UTC = datetime.timezone.utc
PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
SECONDS_OFFSET = datetime.timezone(datetime.timedelta(hours=1, seconds=30))

# Examples per generated test; fuzz/run_yaml_paths.sh raises it for long runs.
EXAMPLES = int(os.environ.get("TAVRIN_YAML_EXAMPLES", "250"))

pytestmark = pytest.mark.skipif(
    not yaml.__with_libyaml__ or (yaml.__version__, yaml._yaml.get_version()) != ("6.0.4", (0, 2, 6)),
    reason="the fast path runs for the PyYAML and libyaml versions it was tested against",
)


# ---- the two paths -------------------------------------------------------------------------------

@contextlib.contextmanager
def generic():
    """The generic path: the module reads yaml.__with_libyaml__ at every call."""
    saved = yaml.__with_libyaml__
    yaml.__with_libyaml__ = False
    try:
        yield
    finally:
        yaml.__with_libyaml__ = saved


PURE_READER = yaml.reader.Reader.__init__.__code__
PURE_EMITTER = yaml.emitter.Emitter.emit.__code__


def route(call):
    """(what call() returned, "pure" when the pure reader or emitter ran,
    else "libyaml")."""
    entered = set()

    def profile(frame, event, arg):
        if event == "call":
            entered.add(frame.f_code)

    previous = sys.getprofile()
    sys.setprofile(profile)
    try:
        result = call()
    finally:
        sys.setprofile(previous)
    return result, "pure" if entered & {PURE_READER, PURE_EMITTER} else "libyaml"


def outcome(method, *args, **kwargs):
    """The result, or the error as the guard re-raises it with the sentinel."""
    try:
        return ("ok", method(*args, except_result=SENTINEL, **kwargs))
    except Exception as error:  # the guard re-raises the cause's class
        return ("error", type(error), str(error))


def same(a, b, pairs=None):
    """Equal values of the same types, keys in the same order, shared where
    the other is shared."""
    pairs = {} if pairs is None else pairs
    if type(a) is not type(b):
        return False
    if isinstance(a, (dict, list, tuple, set)):
        if id(a) in pairs:
            return pairs[id(a)] is b
        pairs[id(a)] = b
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(x, y, pairs) for x, y in zip(a, b)) and all(
            same(x, y, pairs) for x, y in zip(a.values(), b.values()))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y, pairs) for x, y in zip(a, b))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, datetime.datetime):
        return a == b and a.tzinfo == b.tzinfo and a.utcoffset() == b.utcoffset()
    return a == b


def same_outcome(a, b):
    if a[0] != b[0]:
        return False
    return same(a[1], b[1]) if a[0] == "ok" else a == b


def read_both(path, **kwargs):
    """Reads `path` on both paths, from the same depth of frames: (fast
    outcome, its route, generic outcome)."""
    fast, taken = route(lambda: outcome(DictBase._dict_read_yaml, str(path), **kwargs))
    with generic():
        slow, _ = route(lambda: outcome(DictBase._dict_read_yaml, str(path), **kwargs))
    return fast, taken, slow


def write_both(data, folder, **kwargs):
    """Writes `data` on both paths into files of their own that start with
    the same bytes: (fast outcome, route, generic outcome, fast bytes, generic bytes)."""
    fast_path, slow_path = folder / "fast.yaml", folder / "generic.yaml"
    for path in (fast_path, slow_path):
        path.write_bytes(b"old content\n")
    fast, taken = route(lambda: outcome(DictBase._dict_write_yaml, data, str(fast_path), **kwargs))
    with generic():
        slow, _ = route(lambda: outcome(DictBase._dict_write_yaml, data, str(slow_path), **kwargs))
    return fast, taken, slow, fast_path.read_bytes(), slow_path.read_bytes()


# ---- a configuration file of the usual kind --------------------------------------------------------

CONFIG = """\
# service settings
defaults: &defaults
  timeout: 30
  retries: 3
  enabled: true
  owner: 运维组
services:
  - name: api
    <<: *defaults
    weight: 12.5
    debug: no
    parent: ~
    since: 2021-03-04
    updated: 2024-05-01 10:30:00+08:00
    title: "Zürich 节点 #1"
    tags: [web, 边缘, cache]
    limits: &limits
      cpu: 4
      memory: 512Mi
    backup_limits: *limits
    description: |
      第一个服务。
      It spans lines, with 'quotes' and: colons.
    note: >
      folded text
      continues here
    endpoints:
      - {host: 10.0.0.1, port: 8080}
      - host: backup.example.com
        path: /api/v1?mode=full
"""


def test_a_configuration_file_is_read_and_written_through_libyaml(tmp_path):
    path = tmp_path / "config.yaml"
    path.write_text(CONFIG, encoding="utf-8")
    for loader in (yaml.FullLoader, yaml.SafeLoader):
        fast, taken, slow = read_both(path, loader=loader)
        assert taken == "libyaml" and fast[0] == "ok" and same_outcome(fast, slow)
    data = fast[1]
    service = data["services"][0]
    assert service["limits"] is service["backup_limits"] and service["owner"] == "运维组"
    assert service["updated"] == datetime.datetime(2024, 5, 1, 10, 30, tzinfo=datetime.timezone(
        datetime.timedelta(hours=8)))
    written = write_both(data, tmp_path)
    assert written[1] == "libyaml" and written[0] == written[2] == ("ok", None)
    assert written[3] == written[4] and b"&id001" in written[3] and b"*id001" in written[3]


# ---- reading: every known difference, and the usual neighbours --------------------------------------

READ_CASES = [
    # text, loader, the path that gives the result
    ("a: 1\nb: [x, y]\n", yaml.FullLoader, "libyaml"),
    ("", yaml.FullLoader, "libyaml"),                           # an empty file loads as None
    ("# only a comment\n", yaml.SafeLoader, "libyaml"),
    ("\ufeffa: 1\n", yaml.FullLoader, "libyaml"),               # a byte order mark at the start
    ("a: &x [1, 2]\nb: *x\nc: *x\n", yaml.FullLoader, "libyaml"),  # aliases share one list
    ("base: &b {k: 1, j: 2}\nd: {<<: *b, j: 3}\n", yaml.SafeLoader, "libyaml"),  # merge keys
    ("x: &x {ab: 1}\ny: &y {ab: 2}\nz: {<<: [*x, *y], c: 3}\n", yaml.FullLoader, "libyaml"),
    ("a: 1\na: 2\n", yaml.SafeLoader, "libyaml"),               # the last of two equal keys wins
    ("t: 2001-12-14t21:59:43.10-05:00\nd: 2002-12-14\n", yaml.FullLoader, "libyaml"),
    ("f: [1e3, .inf, -.Inf, .NaN, 0x1F, 0o17, 1_000, +12]\n", yaml.SafeLoader, "libyaml"),
    ("s: 'it''s'\nd: \"e\\u00e9\\n\\x41\\t\"\n", yaml.FullLoader, "libyaml"),
    ("Hello!: wow!!\n", yaml.FullLoader, "libyaml"),            # '!' inside words is text
    ("url: http://x.y/z?q=1#f\n", yaml.FullLoader, "libyaml"),  # '?' in block context
    ("a: |+\n  keep\n\n\nb: >-\n  fold\n  ed\n", yaml.FullLoader, "libyaml"),
    ("- - - deep\n- {a: [b, {c: d}]}\n", yaml.SafeLoader, "libyaml"),
    ("? x\n: y\n? z\n", yaml.FullLoader, "libyaml"),
    # errors: libyaml's words differ, the pure classes give theirs
    ("a: [1, 2\n", yaml.FullLoader, "pure"),
    ("a: b\n c: d\n", yaml.SafeLoader, "pure"),
    ("a: 1\n---\nb: 2\n", yaml.FullLoader, "pure"),              # more than one document
    ("--- a\n...\n--- b\n", yaml.SafeLoader, "pure"),
    ("a: *nowhere\n", yaml.FullLoader, "pure"),                  # an undefined alias
    ("? [a]\n: b\n", yaml.SafeLoader, "pure"),                   # an unhashable key, raised by the constructor
    ("a: =\n", yaml.SafeLoader, "pure"),                         # the value tag has no constructor
    ("d: 2021-02-30\n", yaml.SafeLoader, "pure"),                # a date that does not exist
    ("a: \x07\n", yaml.FullLoader, "pure"),                      # a control character
    ("x: {<<: [a]}\n", yaml.SafeLoader, "pure"),                 # a merge of a scalar
    # L1, L2: directives
    ("%YAML 1.0\n---\na: 1\n", yaml.FullLoader, "pure"),
    ("%YAML 1.3\n---\na: 1\n", yaml.SafeLoader, "pure"),
    ("%YAML 1.1\n---\na: 1\n", yaml.FullLoader, "pure"),
    ("%FOO bar\n---\na: 1\n", yaml.FullLoader, "pure"),
    ("%TAG !e! tag:example.com,2000:\n---\na: 1\n", yaml.FullLoader, "pure"),
    ("\ufeff%YAML 1.1\n---\na: 1\n", yaml.FullLoader, "pure"),
    # L3, L4: tabs
    ("a: b\t\n", yaml.FullLoader, "pure"),
    ("a:\t1\n", yaml.FullLoader, "pure"),
    ("[1,\t2]\n", yaml.SafeLoader, "pure"),
    ("a: 1\t# c\n", yaml.FullLoader, "pure"),
    ("!!null\t\n", yaml.FullLoader, "pure"),
    ("a: |\n  \tx\n", yaml.FullLoader, "pure"),
    ("a: |\n\tx\n", yaml.FullLoader, "pure"),
    # L5
    ("[a:]\n", yaml.FullLoader, "pure"),
    ("{a:, b}\n", yaml.SafeLoader, "pure"),
    # L6: U+FEFF later than the first character
    ("[1,\n\ufeff2]\n", yaml.FullLoader, "pure"),
    ("a: 1\n\ufeffb: 2\n", yaml.SafeLoader, "pure"),
    ("a: x\ufeffy\n", yaml.FullLoader, "pure"),
    # L7 and the other tags
    ("k: !\n", yaml.FullLoader, "pure"),
    ("[!]\n", yaml.SafeLoader, "pure"),
    ("k: !!str 1\n", yaml.FullLoader, "pure"),
    ("p: !!python/tuple [1, 2]\n", yaml.FullLoader, "pure"),
    ("p: !!python/tuple [1, 2]\n", yaml.SafeLoader, "pure"),
    ("p: !<tag:yaml.org,2002:str> x\n", yaml.FullLoader, "pure"),
    ("[a, !!int '3']\n", yaml.FullLoader, "pure"),
    # L8: surrogates escaped in double quotes
    ('"\\ud800"\n', yaml.FullLoader, "pure"),
    ('s: "\\udfff x"\n', yaml.SafeLoader, "pure"),
    # line breaks the two readers count differently
    ("a: x\x85y\n", yaml.FullLoader, "pure"),
    ("a: x\u2028y\n", yaml.FullLoader, "pure"),
    ("a: 'x\u2029y'\n", yaml.SafeLoader, "pure"),
    # a comment right after a block scalar's header
    ("a: |#c\n  x\n", yaml.FullLoader, "pure"),
    ("- >-2#c\n   x\n", yaml.SafeLoader, "pure"),
    # a '?' inside a plain scalar of a flow collection
    ("[a?b]\n", yaml.FullLoader, "pure"),
    ("{a: b?}\n", yaml.SafeLoader, "pure"),
    ("x: [1, 2]\nu: http://x?y\n", yaml.FullLoader, "libyaml"),  # in block context it is text
    ("[http://x.y/z, '?']\n", yaml.FullLoader, "libyaml"),
]


@pytest.mark.parametrize("text, loader, path", READ_CASES)
def test_reading_each_known_class(tmp_path, text, loader, path):
    source = tmp_path / "case.yaml"
    source.write_bytes(text.encode("utf-8", "surrogatepass"))
    fast, taken, slow = read_both(source, loader=loader)
    assert same_outcome(fast, slow), (fast, slow)
    assert taken == path


@pytest.mark.parametrize("raw, encoding, path", [
    (b"a: 1\r\nb: [x,\r\n  y]\r\nc: |\r\n  l1\r\n  l2\r\n", "utf-8", "libyaml"),  # CRLF: text mode reads \n
    (b"a: 1\rb: 2\r", "utf-8", "libyaml"),                                      # old Mac line ends
    (b"\xef\xbb\xbfa: 1\n", "utf-8-sig", "libyaml"),                              # the codec drops the BOM
    (b"\xef\xbb\xbfa: 1\n", "utf-8", "libyaml"),                                  # the reader skips it
    ("a: 名字\n".encode("utf-16"), "utf-16", "libyaml"),
    ("a: é\n".encode("latin-1"), "latin-1", "libyaml"),
    (b"a: \xff\xfe\n", "utf-8", "pure"),                                           # the decoder fails
    (b"a: 1\n# " + b"x" * 70000 + b"\nc: \xff\n", "utf-8", "pure"),                # ...after a full chunk
    (b"a: [1, 2\n" + b"#" * 70000 + b"\n\xff\n", "utf-8", "pure"),                 # which error comes first
])
def test_reading_bytes_through_the_file_encoding(tmp_path, raw, encoding, path):
    source = tmp_path / "case.yaml"
    source.write_bytes(raw)
    fast, taken, slow = read_both(source, encoding=encoding)
    assert same_outcome(fast, slow), (fast, slow)
    assert taken == path


def test_errors_name_the_file_as_the_pure_reader_does(tmp_path):
    source = tmp_path / "bad.yaml"
    source.write_text("ok: 1\nlist: [1, 2\n", encoding="utf-8")
    fast, _, slow = read_both(source)
    assert fast == slow
    assert fast[1] is yaml.parser.ParserError and f'in "{source}", line 2, column 7' in fast[2]
    constructed = tmp_path / "key.yaml"
    constructed.write_text("a: 1\n? [x]\n: y\n", encoding="utf-8")
    fast, taken, slow = read_both(constructed)
    assert fast == slow and taken == "pure"
    assert fast[2].endswith(f'found unhashable key\n  in "{constructed}", line 2, column 3}}')


@pytest.mark.parametrize("depth", [20, 200, 330, 480, 500, 520, 700, 990, 1200])
def test_deep_documents_fail_or_load_alike(tmp_path, depth):
    # the pure composer takes two frames a level: past ~480 levels it raises
    # RecursionError where libyaml would go on
    source = tmp_path / "deep.yaml"
    source.write_text("[" * depth + "x" + "]" * depth + "\n", encoding="utf-8")
    fast, _, slow = read_both(source)
    assert same_outcome(fast, slow), (fast[:2], slow[:2])


def test_a_fifo_is_read_by_the_generic_path_only(tmp_path):
    fifo = tmp_path / "pipe.yaml"
    os.mkfifo(fifo)
    feeder = threading.Thread(target=lambda: fifo.write_text("a: [1, 2]\n", encoding="utf-8"))
    feeder.start()
    try:
        result, taken = route(lambda: DictBase._dict_read_yaml(str(fifo), except_result=SENTINEL))
    finally:
        feeder.join(timeout=10)
    assert result == {"a": [1, 2]} and taken == "pure"


def test_a_descriptor_is_read_by_the_generic_path_from_where_it_stands(tmp_path):
    source = tmp_path / "two.yaml"
    source.write_text("skip: me\na: 1\n", encoding="utf-8")
    fd = os.open(source, os.O_RDONLY)
    os.lseek(fd, len("skip: me\n"), os.SEEK_SET)
    result, taken = route(lambda: DictBase._dict_read_yaml(fd, except_result=SENTINEL))  # closes fd
    assert result == {"a": 1} and taken == "pure"


@pytest.mark.parametrize("loader", [yaml.Loader, yaml.UnsafeLoader, yaml.BaseLoader, yaml.CFullLoader,
                                    type("MyLoader", (yaml.FullLoader,), {})])
def test_other_loaders_take_the_generic_path(tmp_path, loader):
    source = tmp_path / "a.yaml"
    source.write_text("a: [1, 2]\n", encoding="utf-8")
    result, taken = route(lambda: DictBase._dict_read_yaml(str(source), loader=loader))
    assert result == yaml.load("a: [1, 2]\n", Loader=loader)
    assert taken == ("libyaml" if loader is yaml.CFullLoader else "pure")


def test_libyaml_switched_off_or_a_replaced_load_take_the_generic_path(tmp_path, monkeypatch):
    source = tmp_path / "a.yaml"
    source.write_text("a: 1\n", encoding="utf-8")
    with generic():
        assert route(lambda: DictBase._dict_read_yaml(str(source))) == ({"a": 1}, "pure")
    calls = []
    monkeypatch.setattr(yaml, "load", lambda stream, Loader: calls.append(Loader) or "replaced")
    assert DictBase._dict_read_yaml(str(source)) == "replaced" and calls == [yaml.FullLoader]


# ---- reading: generated texts ---------------------------------------------------------------------

# Pieces of YAML, chosen for the places where scanners disagree: indicators
# next to words, blanks, breaks, quotes, flow brackets, block headers.
PIECES = list(" \n\n  -:?[]{},#&*!|>'\"%@`\\.=<~0a1bé名\t\r\ufeff\x85\u2028") + [
    "- ", ": ", "? ", "\n  ", "\n- ", "&a ", "*a", "---\n", "...\n", "<<: ", "|-\n", ">+\n", "2001-01-01",
    "1.5", "!!str ", "null", "x y", "\\n", "\\u00e9", "\\ud800", "#c", " #c", "%YAML 1.1\n", "[a, b]", "{a: 1}"]


block_documents = st.recursive(
    st.sampled_from(["x", "名字", "'q'", '"d\\n"', "1", "~", "2001-12-14", "|\n  lit\n", ">-\n  f\n", "&a v",
                     "*a", "[a, b]", "{a: 1}", "a?b", "http://x?y", ""]),
    lambda inner: st.one_of(
        st.lists(st.tuples(st.sampled_from(["k", "名", "a b", "<<", "? c", "x" * 40]), inner), min_size=1,
                 max_size=3).map(lambda items: "".join(f"{k}: {v}\n" for k, v in items)),
        st.lists(inner, min_size=1, max_size=3).map(lambda items: "".join(f"- {v}\n" for v in items)),
        inner.map(lambda v: textwrap.indent(v, "  ") if "\n" in v else v),
    ),
    max_leaves=12,
)


@st.composite
def yaml_texts(draw):
    kind = draw(st.integers(0, 2))
    if kind == 0:
        return "".join(draw(st.lists(st.sampled_from(PIECES), max_size=30)))
    text = draw(block_documents)
    if kind == 2:
        for _ in range(draw(st.integers(1, 3))):
            at = draw(st.integers(0, len(text)))
            text = text[:at] + draw(st.sampled_from(PIECES)) + text[at:]
    return text


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=yaml_texts(), loader=st.sampled_from([yaml.FullLoader, yaml.SafeLoader]))
@example(text="- |#c\n   x\n", loader=yaml.FullLoader)
@example(text="[1?, 2]\n", loader=yaml.SafeLoader)
@example(text="x: &x {ab: 1}\ny: {<<: [*x, *x]}\n", loader=yaml.SafeLoader)
def test_reading_generated_texts_matches_the_generic_path(tmp_path, text, loader):
    source = tmp_path / "generated.yaml"
    source.write_bytes(text.encode("utf-8", "surrogatepass"))
    fast, _, slow = read_both(source, loader=loader)
    assert same_outcome(fast, slow), (text, fast, slow)


# ---- writing --------------------------------------------------------------------------------------

class Point:
    def __init__(self, x):
        self.x, self.near = x, [x]


class Colour(enum.Enum):
    RED = 1


WRITE_CASES = [
    # data, options, the path that writes the file
    ({"a": 1, "b": [1.5, None, True], "名": "值"}, {}, "libyaml"),
    ({"a": [1, {"b": "x"}], "c": {}}, {"indent": 4, "sort_keys": True}, "libyaml"),
    ({"d": datetime.date(2020, 2, 29), "t": datetime.datetime(2021, 3, 4, 5, 6, 7, 123456, PLUS_0530)}, {},
     "libyaml"),
    ({"bin": b"\x00\xff" * 40, "tuple": (1, "a"), "set": {1}}, {}, "libyaml"),
    ({"o": Point(3), "od": collections.OrderedDict(a=1), "e": Colour.RED, "f": fractions.Fraction(1, 3)}, {},
     "libyaml"),
    ({"text": "line one\nline two\n", "long": "word " * 40, "quote": "it's \"x\""}, {}, "libyaml"),
    ({"a": ["x"] * 3, "b": {"c": [1, 2]}}, {"default_flow_style": None}, "libyaml"),
    ({"a": ["x", {"y": 1}]}, {"default_flow_style": True}, "libyaml"),
    ({"a": "é"}, {"allow_unicode": False, "default_style": None}, "libyaml"),
    ({"a": "\x07bell", "b": "tab\there"}, {}, "libyaml"),              # short double-quoted scalars
    ({"nel": "a\x85b", "key\x85": 1}, {}, "libyaml"),                 # D3: written as \N on both paths
    # D1 to D8 and their neighbours: the pure emitter writes these
    (5, {}, "pure"),                                                     # D1: a document that is a scalar
    ("text", {}, "pure"),
    ({"emoji": "😀"}, {}, "pure"),                                      # D2: beyond the BMP
    ({"": 1}, {}, "pure"),                                               # D4: an empty key
    ({"a\rb": 1}, {}, "pure"),                                           # D5: a carriage return in a key
    ({"x" * 127: 1}, {}, "pure"),                                        # D6: long plain keys
    ({"x" * 128: 1}, {}, "pure"),
    ({"名" * 40: 1}, {}, "pure"),
    ({"k": "\x07" * 30}, {}, "pure"),                                    # D7: long double-quoted lines
    ({"k": "a \n b" * 30}, {}, "pure"),
    ({"t": datetime.datetime(2021, 1, 1, tzinfo=SECONDS_OFFSET)}, {}, "pure"),  # D8: offset with seconds
    ({"t": datetime.datetime(2021, 1, 1, tzinfo=UTC)}, {"default_flow_style": True}, "pure"),
    ({"b": b"x"}, {"default_flow_style": None}, "pure"),
    ({"c": complex(1, 2)}, {}, "pure"),                                  # an explicit scalar tag
    ({(1, 2): "a", "again": {(3, 4): "b"}}, {}, "libyaml"),
    ({"s": 1}, {"canonical": True}, "pure"),                             # options the fast path leaves
    ({"s": 1}, {"default_style": '"'}, "pure"),
    ({"s": 1}, {"default_style": "|"}, "pure"),
    ({"s": 1}, {"indent": 2.0}, "pure"),
    ({"s": 1}, {"allow_unicode": 1}, "pure"),
    ({"s": "\ud800"}, {}, "pure"),                                       # a surrogate
]


@pytest.mark.parametrize("data, options, path", WRITE_CASES)
def test_writing_each_known_class(tmp_path, data, options, path):
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, **options)
    assert fast == slow and fast_bytes == slow_bytes, (fast_bytes, slow_bytes)
    assert taken == path


def self_referencing():
    loop = {"name": "loop", "items": []}
    loop["items"].append(loop)
    loop["self"] = loop
    return loop


@pytest.mark.parametrize("data, options", [
    (self_referencing(), {}),
    ({"b": 1, 2: "a", None: [], (1,): "t"}, {"sort_keys": True}),  # keys that do not sort
])
def test_data_the_representer_treats_specially(tmp_path, data, options):
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, **options)
    assert fast == slow and fast_bytes == slow_bytes and taken == "libyaml"


def test_an_alias_as_a_key_is_left_to_the_pure_emitter(tmp_path):
    key = (1, "a")
    data = [key, {key: "v"}]  # the tuple is written first, then as the key "*id001"
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path)
    assert fast_bytes == slow_bytes and b"*id001:" in fast_bytes and taken == "pure"


@pytest.mark.parametrize("options", [{}, {"default_flow_style": True}, {"canonical": True},
                                     {"allow_unicode": False}])
def test_u0085_is_written_as_it_reads_back(tmp_path, options):
    data = {"nel": "a\x85b", "end\x85": ["\x85"]}
    fast, _, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, **options)
    assert fast_bytes == slow_bytes and b"\\N" in fast_bytes and "\x85".encode() not in fast_bytes
    assert DictBase._dict_read_yaml(str(tmp_path / "fast.yaml")) == data
    with generic():
        assert DictBase._dict_read_yaml(str(tmp_path / "generic.yaml")) == data


@pytest.mark.parametrize("data, encoding", [
    ({"a": "plain", "b": ["x"] * 50, "c": "€ euro", "d": 1}, "latin-1"),  # the encoder fails part-way
    ({"a": "名" * 5000, "b": "x"}, "ascii"),
    ({"a": 1, "b": "€"}, "utf-8"),
])
def test_a_failing_encoder_leaves_what_the_pure_emitter_leaves(tmp_path, data, encoding):
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, encoding=encoding)
    assert fast == slow and fast_bytes == slow_bytes


def test_an_unrepresentable_object_leaves_the_file_as_the_generic_path_does(tmp_path):
    data = {"a": 1, "lock": threading.Lock()}
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path)
    assert fast == slow == ("error", TypeError, "期望将 json 写入 yaml 文件，异常原因：{cannot pickle '_thread.lock' object}")
    assert fast_bytes == slow_bytes == b""
    fast, taken, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, mode="a")
    assert fast_bytes == slow_bytes == b"old content\n"


def nested(depth):
    data = []
    for _ in range(depth):
        data = [data]
    return data


def test_deep_data_fails_or_is_written_at_the_same_depth(tmp_path):
    # the representer runs at the depth of frames the generic path gives it:
    # the first depth that raises RecursionError is the same on both paths
    outcomes = []
    for depth in range(200, 400, 7):
        fast, _, slow, fast_bytes, slow_bytes = write_both(nested(depth), tmp_path)
        assert fast == slow and fast_bytes == slow_bytes, depth
        outcomes.append(fast[0])
    assert "ok" in outcomes and "error" in outcomes


def test_a_replaced_dump_is_called_as_written(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(yaml, "dump", lambda data, stream, **options: calls.append(sorted(options)))
    DictBase._dict_write_yaml({"a": 1}, str(tmp_path / "x.yaml"), except_result=SENTINEL)
    assert calls == [["allow_unicode", "canonical", "default_flow_style", "default_style", "encoding", "indent",
                      "sort_keys"]]


def test_a_replaced_dump_all_keeps_the_generic_path(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(yaml, "dump_all", lambda documents, stream, Dumper, **options: calls.append(Dumper))
    DictBase._dict_write_yaml({"a": 1}, str(tmp_path / "x.yaml"), except_result=SENTINEL)
    assert len(calls) == 1 and issubclass(calls[0], yaml.Dumper)


# ---- writing: generated data ----------------------------------------------------------------------

CHARACTERS = st.one_of(
    st.characters(min_codepoint=0x20, max_codepoint=0x7E),
    st.sampled_from(list("\n\n  \t\r\x00\x07\x85\xa0é名\u2028\u2029\ufeff\ufffe\ue000😀\ud800")),
    st.characters(),
)
texts = st.one_of(
    st.text(CHARACTERS, max_size=20),
    st.sampled_from(["", "yes", "null", "1", "0x1F", "2001-12-14", "- x", "a: b", "#c", "'q'", "<<", "=", "~",
                     "...", "---", " lead", "trail ", "a\n b", "a \nb"]),
    st.builds(lambda piece, n: piece * n, st.sampled_from(["x", "é", "名", "a b ", "\x07", "\\"]),
              st.integers(20, 70)),
)
offsets = st.sampled_from([None, UTC, PLUS_0530, SECONDS_OFFSET])
scalars = st.one_of(
    texts, st.integers(), st.floats(), st.booleans(), st.none(), st.dates(),
    st.builds(datetime.datetime.combine, st.dates(), st.times(), offsets),
    st.binary(max_size=8),
)
keys = st.one_of(texts, st.integers(), st.booleans(), st.none(), st.dates(), st.tuples(st.integers()))
documents = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(keys, inner, max_size=4),
                            st.tuples(inner, inner)),
    max_leaves=25,
)
shared = st.builds(lambda a, b: {"first": a, "again": a, "list": [b, a], "b": b}, documents, documents)
write_options = st.fixed_dictionaries({}, optional={
    "default_style": st.sampled_from(["", None, '"', "'"]),
    "default_flow_style": st.sampled_from([False, None, True]),
    "canonical": st.sampled_from([False, None, True]),
    "indent": st.sampled_from([None, 1, 2, 4, 9, 12]),
    "allow_unicode": st.sampled_from([True, False, None]),
    "sort_keys": st.booleans(),
    "encoding": st.sampled_from(["utf-8", "utf-16", "latin-1"]),
})


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.one_of(documents, shared), options=write_options)
def test_writing_generated_data_matches_the_generic_path(tmp_path, data, options):
    fast, _, slow, fast_bytes, slow_bytes = write_both(data, tmp_path, **options)
    assert fast == slow and fast_bytes == slow_bytes


@settings(max_examples=EXAMPLES * 3 // 5, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.one_of(documents, shared))
def test_generated_data_reads_back_alike(tmp_path, data):
    # what one path wrote, both paths read
    assume(not isinstance(data, (str, bytes)))
    target = tmp_path / "round.yaml"
    if DictBase._dict_write_yaml(data, str(target), except_result=False) is False:
        return
    fast, _, slow = read_both(target)
    assert same_outcome(fast, slow)


# ---- registrations and versions, each in a fresh interpreter ----------------------------------------

CHILD = """
import io, os, sys, tempfile, yaml
from tavrin_bases.bases.mapvane import DictBase
PURE = {yaml.reader.Reader.__init__.__code__, yaml.emitter.Emitter.emit.__code__}
def route(call):
    entered = set()
    sys.setprofile(lambda frame, event, arg: event == "call" and entered.add(frame.f_code))
    try:
        result = call()
    finally:
        sys.setprofile(None)
    return result, "pure" if entered & PURE else "libyaml"
folder = tempfile.mkdtemp()
source = os.path.join(folder, "in.yaml")
target = os.path.join(folder, "out.yaml")
def read(text, **kw):
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    return route(lambda: DictBase._dict_read_yaml(source, except_result="tavrin_except_result", **kw))
def write(data):
    result = route(lambda: DictBase._dict_write_yaml(data, target, except_result="tavrin_except_result"))
    with open(target, encoding="utf-8") as f:
        return f.read(), result[1]
class P:
    pass
"""


def run_child(code):
    done = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("code", [
    # a constructor for a new tag: the pure loader builds it, libyaml's would refuse the tag
    """
    assert read("a: 1\\n") == ({"a": 1}, "libyaml")
    yaml.add_constructor("!env", lambda loader, node: "from env")
    assert read("a: !env X\\n") == ({"a": "from env"}, "pure")
    assert read("a: 1\\n") == ({"a": 1}, "pure")
    assert read("a: 1\\n", loader=yaml.SafeLoader) == ({"a": 1}, "libyaml")  # not registered there
    """,
    # a constructor that replaces one of the standard ones, on the shared class
    """
    yaml.constructor.SafeConstructor.add_constructor("tag:yaml.org,2002:timestamp",
                                                     lambda loader, node: loader.construct_scalar(node))
    assert read("d: 2021-01-01\\n", loader=yaml.SafeLoader) == ({"d": "2021-01-01"}, "pure")
    """,
    """
    yaml.add_multi_constructor("!m:", lambda loader, suffix, node: suffix, Loader=yaml.SafeLoader)
    assert read("a: 1\\n", loader=yaml.SafeLoader) == ({"a": 1}, "pure")
    assert read("a: 1\\n") == ({"a": 1}, "libyaml")
    """,
    # an implicit resolver: plain scalars change their type
    """
    import re
    yaml.add_implicit_resolver("tag:yaml.org,2002:int", re.compile(r"^N\\d+$"), list("N"),
                               Loader=yaml.SafeLoader, Dumper=yaml.Dumper)
    yaml.constructor.SafeConstructor.add_constructor("tag:yaml.org,2002:int", lambda l, n: n.value)
    assert read("a: N12\\n", loader=yaml.SafeLoader) == ({"a": "N12"}, "pure")
    assert write({"a": "N12"}) == ("a: 'N12'\\n", "pure")
    """,
    """
    yaml.add_path_resolver("tag:yaml.org,2002:str", [(dict, "a")], str, Loader=yaml.FullLoader)
    assert read("a: 12\\n") == (yaml.load("a: 12\\n", Loader=yaml.FullLoader), "pure")
    """,
    # a representer lands on Dumper only: CDumper would write !!python/object
    """
    assert write({"p": 1}) == ("p: 1\\n", "libyaml")
    yaml.add_representer(P, lambda dumper, data: dumper.represent_scalar("!p", "point"))
    assert write({"p": P()}) == ("p: !p 'point'\\n", "pure")
    assert write({"p": 1}) == ("p: 1\\n", "pure")
    """,
    """
    yaml.add_multi_representer(P, lambda dumper, data: dumper.represent_str("p"))
    assert write({"p": P()}) == ("p: p\\n", "pure")
    """,
    # the same registration on both classes is still left to the pure classes:
    # a constructor sees nodes that differ in their style and marks
    """
    for loader in (yaml.SafeLoader, yaml.CSafeLoader):
        yaml.add_constructor("!s", lambda loader, node: repr(node.style), Loader=loader)
    assert read("a: !s x\\n", loader=yaml.SafeLoader) == ({"a": "None"}, "pure")
    """,
    # any attribute set on a pure class, or on one of its bases
    """
    yaml.reader.Reader.check_printable = lambda self, data: None
    assert read("a: \\x07\\n") == ({"a": "\\x07"}, "pure")
    """,
    """
    yaml.emitter.Emitter.choose_scalar_style = lambda self: '"'
    assert write({"a": "x"}) == ('"a": "x"\\n', "pure")
    """,
])
def test_registrations_and_changed_classes_take_the_generic_path(code):
    run_child(code)


def test_an_untested_version_takes_the_generic_path():
    # the versions are checked when the module is imported
    code = """
    import os, sys, tempfile, yaml
    yaml.__version__ = "6.0.3"
    from tavrin_bases.bases.mapvane import DictBase
    PURE = yaml.reader.Reader.__init__.__code__
    entered = set()
    path = os.path.join(tempfile.mkdtemp(), "a.yaml")
    with open(path, "w", encoding="utf-8") as f:
        f.write("a: 1\\n")
    sys.setprofile(lambda frame, event, arg: event == "call" and entered.add(frame.f_code))
    result = DictBase._dict_read_yaml(path)
    sys.setprofile(None)
    assert result == {"a": 1} and PURE in entered
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
