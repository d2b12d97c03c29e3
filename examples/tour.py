"""A tour of tavrin_bases: every helper, called through the facade with a
meaningful input, and what it returns."""
import os
import tempfile
from datetime import datetime, timedelta
from decimal import Decimal
from zoneinfo import ZoneInfo

from tavrin_bases.bases.chronvane import _parse_time_str
from tavrin_bases.bases.guardvane import _tavrin_except
from tavrin_bases.hubvane import TavrinBasesMain as T

WORK = tempfile.mkdtemp(prefix="tavrin-tour-")
NOTES = os.path.join(WORK, "notes.txt")
DOCS = os.path.join(WORK, "docs")
YAML_FILE = os.path.join(WORK, "config.yaml")
KEY = "0123456789abcdef"
BOOKS = {"store": {"book": [{"title": "T1", "price": 8}, {"title": "T2", "price": 12}]}}

SECTIONS = [
    ("The guard (DecoratorBase)", [
        "T._to_int('12.5')",
        "T._to_int('12.5', except_result=0)",
        "T._to_int('12.5', except_result='tavrin_except_result')",
        "_tavrin_except('期望得到倒数')(lambda x, except_result=None: 1 / x)(0, except_result='n/a')",
        "T._get_tavrin_except() is _tavrin_except",
        "T._undefined(), bool(T._undefined())",
    ]),
    ("Conversions (CommonBase)", [
        "T._to_str(3.5)",
        "T._to_int(2.5), T._to_int(-2.5), T._to_int(2.5, floor=True), T._to_int(2.1, ceil=True)",
        "T._to_int(-7.6, absolute=True)",
        "T._to_float('3.14159'), T._to_float(3.14159, 3)",
        "T._to_decimal('2.675'), T._to_decimal(2.675)",
        "T._to_bool('  YES '), T._to_bool('off'), T._to_bool([0])",
        "T._to_bool('maybe', except_result=False)",
    ]),
    ("Paths and files (PathBase)", [
        "T._path_normal('a//b/./c/../d')",
        "T._path_write(NOTES, 'first  \\nsecond\\n')",
        "T._path_writelines(NOTES, ['third\\n', 'fourth'], mode='a')",
        "T._path_read(NOTES)",
        "T._path_readlines(NOTES)",
        "list(T._path_readline(NOTES))",
        "T._path_exists(NOTES), T._path_file(NOTES), T._path_dir(WORK)",
        "os.makedirs(os.path.join(DOCS, 'old'))",
        "T._path_copy(NOTES, os.path.join(DOCS, 'copy.txt'))",
        "T._path_copy(NOTES, os.path.join(DOCS, 'copy.txt'), except_result='tavrin_except_result')",
        "T._path_move(os.path.join(DOCS, 'copy.txt'), os.path.join(DOCS, 'old', 'moved.txt'))",
        "T._path_copy(DOCS, os.path.join(WORK, 'backup'))",
        "sorted(os.path.relpath(p, WORK) for p in T._path_file_list(WORK))",
        "T._path_file_dict(WORK, skip_dir=['backup'])",
        "T._path_delete(os.path.join(WORK, 'backup')), T._path_exists(os.path.join(WORK, 'backup'))",
    ]),
    ("Time (TimeBase)", [
        "_parse_time_str('2025-06-25T10:30:45.5+08:00')",
        "_parse_time_str('2025-06-25 10')",
        "T._time_datetime('2025-06-25 10:30', tz='Asia/Shanghai')",
        "T._time_datetime('2025-06-25T08:00:00Z', tz='Asia/Shanghai')",
        "T._time_datetime(-86400, tz='UTC')",
        "T._time_datetime(Decimal('86400.5'), tz='UTC')",
        "T._time_datetime('junk', except_result='fallback')",
        "T._time_timezone('Asia/Shanghai'), T._time_timezone('UTC')",
        "T._time_timezone(None, except_result='tavrin_except_result')",
        "T._time_localize(datetime(2021, 3, 14, 2, 30), ZoneInfo('America/New_York'))",
        "T._time_normalize(datetime(2021, 3, 14, 2, 30, tzinfo=ZoneInfo('America/New_York')))",
        "T._time_timestamp('2025-06-25T00:00:00Z')",
        "T._time_ceil('2025-06-25 23:59:59.5')",
        "T._time_date('2025-06-25T23:30:00-05:00')",
        "T._time_str('2025-06-25T10:30:45.5Z')",
        "T._time_str(86400, fmt='%Y-%m-%d')",
        "T._time_str(ZoneInfo('Asia/Shanghai'))",
        "T._time_seconds(timedelta(days=1, microseconds=5))",
    ]),
    ("JsonPath and YAML (DictBase)", [
        "T._dict_parse('$.store.book[*].title')",
        "[m.value for m in T._dict_parse_find(BOOKS, '$.store.book[*].price')]",
        "T._dict_find(BOOKS, '$.store.book[0].title')",
        "T._dict_find(BOOKS, '$.missing')",
        "T._dict_find_all(BOOKS, '$.store.book[*].title')",
        "T._dict_find_all(BOOKS, '$.[', except_result=[])",
        "T._dict_update({}, '$.a.b', 1)",
        "T._dict_update({'a': [{'x': 1}, {'x': 2}]}, '$.a[*].x', 0)",
        "T._dict_delete({'items': [1, 2, 3]}, '$.items[*]')",
        "T._dict_delete({'items': [1, 2, 3]}, '$.items[*]', index=2)",
        "T._dict_delete({'a.b': 1, 'a': {'b': 2}}, \"$['a.b']\")",
        "T._dict_delete({'items': [1, 2]}, '$.items[*]', index=5, except_result='no such match')",
        "T._dict_write_yaml({'名字': '示例', 'tags': ['a', 'b']}, YAML_FILE)",
        "T._path_read(YAML_FILE, encoding='utf-8')",
        "T._dict_read_yaml(YAML_FILE)",
        "T._dict_read_yaml(os.path.join(WORK, 'missing.yaml'), except_result={})",
    ]),
    ("Set operations on lists (ListBase)", [
        "sorted(T._list_diff([3, 1, 2, 1], [2]))",
        "sorted(T._list_set([1, 1, 2, 2, 3])), sorted(T._list_set('banana'))",
        "sorted(T._list_intersect([1, 2, 3], (3, 4, 1)))",
        "T._list_set([[1], [1]], except_result=[])",
    ]),
    ("Identifiers, cipher and digest (AuthBase)", [
        "T.id_config(3, 7)",
        "snowflake := T.id_()",
        "snowflake >> 22, (snowflake >> 17) & 31, (snowflake >> 12) & 31, snowflake & 4095",
        "T.id_() < T.id_()",
        "T._wait_for_next_millisecond(-1)",
        "secret := T.auth_encode('hello, 世界', KEY)",
        "T.auth_decode(secret, KEY)",
        "len(T.auth_encode('', KEY)), len(T.auth_encode('x' * 16, KEY))",
        "T.auth_encode('x', 'short key')",
        "T.auth_union('')[:32] + '...'",
    ]),
    ("The facade itself (TavrinBasesMain)", [
        "T() is T(1, anything=2)",
        "[cls.__name__ for cls in T.__mro__]",
    ]),
]


def show(expression, namespace):
    if ":=" in expression:
        name, expression = (part.strip() for part in expression.split(":=", 1))
    else:
        name = None
    try:
        value = eval(expression, namespace)
        if name:
            namespace[name] = value
        result = repr(value)
    except Exception as err:  # errors are part of the tour
        result = f"raises {type(err).__name__}: {err}"
    label = f"{name} = {expression}" if name else expression
    print(f"  {label}\n      -> {result}")


def main():
    namespace = dict(globals())
    for title, expressions in SECTIONS:
        print(f"\n{title}")
        for expression in expressions:
            show(expression, namespace)
    T._path_delete(WORK)


if __name__ == "__main__":
    main()
