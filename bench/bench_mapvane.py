"""JsonPath edits and YAML files.

Two baselines for JsonPath: the pure-Python twins, which parse the path on
every call as the plain code does, and jsonpath-ng evaluating an expression
it has already parsed (what a careful caller who keeps the parsed expression
pays), with pydash's `get` as the tool a Python developer would otherwise
pick.  pydash is a benchmark-only peer: `pip install -r bench/requirements.txt`.
YAML files are read and written against the twins, which go through PyYAML's
pure classes.
"""
import os
import random
import tempfile

from jsonpath_ng.parser import parse

from baseline.map import DictBase as Twin
from harness import NOT_SLOWER, Case, faster
from tavrin_bases.bases.mapvane import DictBase

try:
    import pydash
except ImportError:  # the peer is optional: its row is left out, with a note
    pydash = None

# A small document of the usual shape.
DOC = "{'a': {'b': [1, 2, 3]}, 'store': {'book': [{'title': 'T1', 'price': 8}, {'title': 'T2', 'price': 12}]}}"
# About a thousand nodes, for '..'.
BIG = ("{'store': {'book': [{'title': f'T{i}', 'price': i, 'tags': ['a', 'b'], 'meta': {'isbn': str(i)}}"
       " for i in range(120)], 'owner': 'me'}}")

_DIR = tempfile.mkdtemp(prefix="bench-mapvane-")
SOURCE = os.path.join(_DIR, "source.yaml")
TARGET = os.path.join(_DIR, "target.yaml")
DATA = {"name": "示例", "store": {"book": [{"title": "T1", "price": 8}, {"title": "T2", "price": 12}]},
        "tags": ["a", "b", "c"]}
with open(SOURCE, "w", encoding="utf-8") as _handle:
    Twin._dict_write_yaml(DATA, SOURCE)



def config_text(size):
    """A configuration file of about `size` bytes: services with nested
    settings, lists, non-ASCII text, numbers, booleans, nulls, dates, times,
    multi-line strings, comments, anchors with aliases and merge keys."""
    rng = random.Random(size)
    parts = ["# generated configuration\n",
             "defaults: &defaults\n  timeout: 30\n  retries: 3\n  enabled: true\n  owner: 运维组\n\n",
             "services:\n"]
    cities = ["北京", "上海", "Zürich", "São Paulo", "Kraków", "東京"]
    i = 0
    while sum(map(len, parts)) < size:
        i += 1
        parts.append(
            f"  - name: service-{i}\n"
            f"    <<: *defaults\n"
            f"    id: {rng.randrange(10**6)}\n"
            f"    weight: {rng.random() * 100:.3f}\n"
            f"    debug: {rng.choice(['false', 'true', 'no', 'yes'])}\n"
            f"    parent: {rng.choice(['null', '~', f'service-{max(1, i - 1)}'])}\n"
            f"    since: 20{rng.randrange(10, 25)}-0{rng.randrange(1, 10)}-1{rng.randrange(0, 10)}\n"
            f"    updated: 2024-05-0{rng.randrange(1, 10)} 1{rng.randrange(0, 10)}:30:00+08:00\n"
            f"    location: {rng.choice(cities)}\n"
            f"    title: \"{rng.choice(cities)} 节点 #{i}\"\n"
            f"    tags: [{', '.join(rng.sample(['web', 'db', 'cache', 'queue', '边缘', 'batch'], 3))}]\n"
            f"    limits: &limits{i}\n"
            f"      cpu: {rng.randrange(1, 64)}\n"
            f"      memory: {rng.randrange(1, 512)}Gi\n"
            f"      ratio: {rng.choice(['1e3', '0.5', '.inf', '-2'])}\n"
            f"    backup_limits: *limits{i}\n"
            f"    description: |\n"
            f"      第 {i} 个服务的说明。\n"
            f"      It spans several lines, with 'quotes' and: colons.\n"
            f"    note: >\n"
            f"      folded text that\n"
            f"      continues here\n"
            f"    endpoints:\n"
            f"      - {{host: 10.0.{i % 256}.{rng.randrange(256)}, port: {rng.randrange(1024, 65536)}}}\n"
            f"      - host: backup-{i}.example.com\n"
            f"        port: 443\n"
            f"        path: /api/v{rng.randrange(1, 4)}?mode=full\n")
    return "".join(parts)


CONFIGS = {}
for _size in (5_000, 100_000):
    _path = os.path.join(_DIR, f"config-{_size // 1000}k.yaml")
    with open(_path, "w", encoding="utf-8") as _handle:
        _handle.write(config_text(_size))
    CONFIGS[_size] = (_path, Twin._dict_read_yaml(_path))

# ---- jsonpath-ng with the expression parsed beforehand ---------------------------------

class _Mark:
    """What the delete baseline writes over each match before the sweep (an
    instance: jsonpath-ng would call a callable)."""


_MARK = _Mark()


def parsed_find_all(expr, doc):
    return [m.value for m in expr.find(doc)]


def parsed_find(expr, doc):
    values = [m.value for m in expr.find(doc)]
    return values[0] if values else None


def parsed_update(expr, doc, value):
    expr.find_or_create(doc)
    expr.update(doc, value)
    return doc


def parsed_delete(expr, doc, index=0):
    matches = expr.find(doc)
    chosen = matches if index == 0 else [matches[index - 1]]
    for match in chosen:
        match.full_path.update(doc, _MARK)
    expr.filter(lambda value: value is _MARK, doc)
    return doc


def case(name, call, goal, doc=True):
    env = {"ours": DictBase, "twin": Twin, "SOURCE": SOURCE, "TARGET": TARGET, "DATA": DATA,
           "CONFIGS": CONFIGS, "SafeLoader": __import__("yaml").SafeLoader}
    setup = f"doc = {DOC}" if doc else "pass"
    return Case("mapvane", name, "ours." + call, "twin." + call, env, goal, setup=setup)


def against_parsed(name, ours, theirs, path, goal, setup=f"doc = {DOC}"):
    """`ours` against `theirs` with jsonpath-ng's expression for `path` parsed once."""
    env = {"ours": DictBase, "expr": parse(path), "parsed_find": parsed_find, "parsed_find_all": parsed_find_all,
           "parsed_update": parsed_update, "parsed_delete": parsed_delete}
    return Case("mapvane", name, ours, theirs, env, goal, setup=setup)


def cases():
    rows = [
        # the path parsed on every call, as the plain code does
        case("_dict_find($.a.b[0])", "_dict_find(doc, '$.a.b[0]')", faster(50)),
        case("_dict_find($.store.book[*].title)", "_dict_find(doc, '$.store.book[*].title')", faster(50)),
        case("_dict_find_all($.a.b[0])", "_dict_find_all(doc, '$.a.b[0]')", faster(50)),
        case("_dict_find_all($.store.book[*].title)", "_dict_find_all(doc, '$.store.book[*].title')",
             faster(50)),
        case("_dict_update($.a.b[0])", "_dict_update(doc, '$.a.b[0]', 5)", faster(50)),
        case("_dict_update($.store.book[*].title)", "_dict_update(doc, '$.store.book[*].title', 'T')",
             faster(50)),
        # each call deletes from a new copy of the document (built alike on both sides)
        case("_dict_delete($.a.b[0])", f"_dict_delete({DOC}, '$.a.b[0]')", faster(20), doc=False),
        case("_dict_delete($.store.book[*].title)", f"_dict_delete({DOC}, '$.store.book[*].title')",
             faster(20), doc=False),
        case("_dict_delete($.store.book[*], index=2)", f"_dict_delete({DOC}, '$.store.book[*]', 2)",
             faster(20), doc=False),
        # against jsonpath-ng evaluating an expression it parsed beforehand
        against_parsed("_dict_find($.a.b[0]) vs parsed jsonpath-ng", "ours._dict_find(doc, '$.a.b[0]')",
                       "parsed_find_all(expr, doc)", "$.a.b[0]", faster(10)),
        against_parsed("_dict_find_all($.store.book[*].title) vs parsed jsonpath-ng",
                       "ours._dict_find_all(doc, '$.store.book[*].title')", "parsed_find_all(expr, doc)",
                       "$.store.book[*].title", faster(10)),
        against_parsed("_dict_find_all($..title), 1000 nodes, vs parsed jsonpath-ng",
                       "ours._dict_find_all(doc, '$..title')", "parsed_find_all(expr, doc)", "$..title",
                       faster(10), setup=f"doc = {BIG}"),
        against_parsed("_dict_update({'a': {}}, $.a.c) vs parsed jsonpath-ng",
                       "ours._dict_update({'a': {}}, '$.a.c', 1)", "parsed_update(expr, {'a': {}}, 1)", "$.a.c",
                       faster(10)),
        against_parsed("_dict_delete(one match) vs parsed jsonpath-ng",
                       f"ours._dict_delete({DOC}, '$.store.book[*]', 2)", f"parsed_delete(expr, {DOC}, 2)",
                       "$.store.book[*]", faster(5)),
        against_parsed("_dict_delete(every match) vs parsed jsonpath-ng",
                       f"ours._dict_delete({DOC}, '$.store.book[*].title')", f"parsed_delete(expr, {DOC})",
                       "$.store.book[*].title", faster(5)),
        case("_dict_read_yaml: a small file", "_dict_read_yaml(SOURCE)", NOT_SLOWER, doc=False),
        case("_dict_write_yaml: a small file", "_dict_write_yaml(DATA, TARGET)", NOT_SLOWER, doc=False),
    ] + [
        # configuration files through libyaml, against the pure classes
        case(f"_dict_read_yaml: a {kb} KB configuration{with_safe}",
             f"_dict_read_yaml(CONFIGS[{size}][0]{loader})", faster(goal), doc=False)
        for size, kb, goal in ((100_000, 100, 5), (5_000, 5, 4))
        for with_safe, loader in (("", ""), (", SafeLoader", ", loader=SafeLoader"))
    ] + [
        case(f"_dict_write_yaml: a {kb} KB configuration", f"_dict_write_yaml(CONFIGS[{size}][1], TARGET)",
             faster(goal), doc=False)
        for size, kb, goal in ((100_000, 100, 3.5), (5_000, 5, 3))
    ]
    if pydash is None:
        print("  (pydash is not installed: pip install -r bench/requirements.txt for its row)")
    else:
        rows.insert(10, Case("mapvane", "_dict_find($.a.b[0]) vs pydash.get(doc, 'a.b[0]')",
                             "ours._dict_find(doc, '$.a.b[0]')", "pydash.get(doc, 'a.b[0]')",
                             {"ours": DictBase, "pydash": pydash}, faster(20), setup=f"doc = {DOC}"))
    return rows
