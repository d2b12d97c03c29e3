"""JsonPath edits and YAML files against their pure-Python twins, which parse
the path on every call as the plain code does."""
import os
import tempfile

from baseline.map import DictBase as Twin
from harness import NOT_SLOWER, Case, faster
from tavrin_bases.bases.mapvane import DictBase

# A small document of the usual shape.
DOC = "{'a': {'b': [1, 2, 3]}, 'store': {'book': [{'title': 'T1', 'price': 8}, {'title': 'T2', 'price': 12}]}}"

_DIR = tempfile.mkdtemp(prefix="bench-mapvane-")
SOURCE = os.path.join(_DIR, "source.yaml")
TARGET = os.path.join(_DIR, "target.yaml")
DATA = {"name": "示例", "store": {"book": [{"title": "T1", "price": 8}, {"title": "T2", "price": 12}]},
        "tags": ["a", "b", "c"]}
with open(SOURCE, "w", encoding="utf-8") as _handle:
    Twin._dict_write_yaml(DATA, SOURCE)


def case(name, call, goal, doc=True):
    env = {"ours": DictBase, "twin": Twin, "SOURCE": SOURCE, "TARGET": TARGET, "DATA": DATA}
    setup = f"doc = {DOC}" if doc else "pass"
    return Case("mapvane", name, "ours." + call, "twin." + call, env, goal, setup=setup)


def cases():
    return [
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
        case("_dict_read_yaml: a small file", "_dict_read_yaml(SOURCE)", NOT_SLOWER, doc=False),
        case("_dict_write_yaml: a small file", "_dict_write_yaml(DATA, TARGET)", NOT_SLOWER, doc=False),
    ]
