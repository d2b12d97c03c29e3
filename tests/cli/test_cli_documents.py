"""tavrin get, set and del: JsonPath on YAML and JSON files, edited in place
without ever leaving a file half-written."""
import json
import os

import pytest
import yaml

from support.snapshot import Snapshot

YAML_TEXT = """\
name: demo
items:
- 1
- 2
- 3
nested:
  k: 中文
  empty: ''
"""
JSON_TEXT = '{"a": {"b": [1, 2]}, "s": "x", "zero": 0}\n'


@pytest.fixture
def files(tmp_path):
    (tmp_path / "c.yaml").write_text(YAML_TEXT, encoding="utf-8")
    (tmp_path / "d.json").write_text(JSON_TEXT, encoding="utf-8")
    return tmp_path


# ---- get ------------------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [
    (("c.yaml", "$.name"), '"demo"\n'),
    (("c.yaml", "$.name", "--raw"), "demo\n"),
    (("c.yaml", "$.nested.k", "-r"), "中文\n"),
    (("c.yaml", "$.nested.empty"), '""\n'),  # a falsy first match is still a match
    (("c.yaml", "$.items"), "[\n  1,\n  2,\n  3\n]\n"),
    (("c.yaml", "$.items[*]"), "1\n"),
    (("c.yaml", "$.items[*]", "--all"), "1\n2\n3\n"),
    (("d.json", "$.a.b[1]"), "2\n"),
    (("d.json", "$.zero"), "0\n"),
    (("d.json", "$.a"), '{\n  "b": [\n    1,\n    2\n  ]\n}\n'),
])
def test_get(tavrin, files, args, expected):
    assert tavrin.ok("get", *args) == expected


def test_get_reads_dates_as_text_and_the_format_can_be_forced(tavrin, files):
    (files / "notes.txt").write_text("when: 2025-06-25\n", encoding="utf-8")
    assert tavrin.ok("get", "notes.txt", "$.when", "--format", "yaml") == '"2025-06-25"\n'


def test_yaml_is_read_without_building_python_objects(tavrin, files):
    (files / "evil.yaml").write_text("a: !!python/object/apply:os.system ['echo owned']\n", encoding="utf-8")
    message = tavrin.fails("get", "evil.yaml", "$.a")
    assert message.startswith("cannot read evil.yaml as YAML: could not determine a constructor for the tag")


@pytest.mark.parametrize("prepare, args, message", [
    (None, ("c.yaml", "$.missing"), "nothing in c.yaml matches $.missing"),
    (None, ("c.yaml", "$[[["), "cannot use the JsonPath $[[[: Parse error at 1:2 near token [ ([)"),
    (None, ("missing.yaml", "$.a"), "missing.yaml: no such file"),
    (None, (".", "$.a", "--format", "json"), ". is a directory, not a regular file"),
    (("c.txt", "a: 1\n"), ("c.txt", "$.a"),
     "cannot tell the format of c.txt: name it .json, .yaml or .yml, or pass --format"),
    (("bad.json", '{"a": 1,}'), ("bad.json", "$.a"),
     "bad.json is not valid JSON: Illegal trailing comma before end of object: line 1 column 8 (char 7)"),
    (("bad.yaml", b"a: \xff\n"), ("bad.yaml", "$.a"), "bad.yaml is not UTF-8 text (invalid start byte at byte 3)"),
    (("bad.yaml", "a: [1\n"), ("bad.yaml", "$.a"),
     "cannot read bad.yaml as YAML: while parsing a flow sequence in \"bad.yaml\", line 1, column 4 "
     "expected ',' or ']', but got '<stream end>' in \"bad.yaml\", line 2, column 1"),
])
def test_get_errors(tavrin, files, prepare, args, message):
    if prepare is not None:
        name, content = prepare
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        (files / name).write_bytes(data)
    assert tavrin.fails("get", *args) == message


@pytest.mark.parametrize("command", [("get", "$.a"), ("set", "$.a", "1"), ("del", "$.a")])
@pytest.mark.parametrize("name, make, message", [
    ("sub.yaml", lambda d: (d / "sub.yaml").mkdir(), "sub.yaml is a directory, not a regular file"),
    ("/dev/null", None, "/dev/null is a character device, not a regular file"),
    ("gone.yaml", lambda d: os.symlink("nowhere.yaml", d / "gone.yaml"), "gone.yaml is a broken link (to nowhere.yaml)"),
    ("c.yaml/x.yaml", None, "cannot read c.yaml/x.yaml: Not a directory"),
])
def test_what_is_not_a_file_is_named_for_what_it_is(tavrin, files, command, name, make, message):
    if make is not None:
        make(files)
    assert tavrin.fails(command[0], name, *command[1:]) == message


@pytest.mark.parametrize("format, text", [("json", '{"a": {"b": 5}}'), ("yaml", "a:\n  b: 5\n")])
def test_get_reads_a_pipe_whose_format_is_given(tavrin, files, format, text):
    # tavrin get <(command) PATH --format ...; an edit needs a file it can replace
    assert tavrin.ok("get", "/dev/stdin", "$.a.b", "--format", format, input=text) == "5\n"
    assert tavrin.fails("get", "/dev/stdin", "$.a", input=text) == (
        "cannot tell the format of /dev/stdin: name it .json, .yaml or .yml, or pass --format")
    assert tavrin.fails("set", "/dev/stdin", "$.a", "1", "--format", format, input=text) == (
        "/dev/stdin is a pipe, not a regular file")


@pytest.mark.parametrize("command, message", [
    # the same cause in the same words, whichever command meets it
    (("get", "c.yaml", "$.name"), "cannot read c.yaml: Permission denied"),
    (("set", "c.yaml", "$.name", "x"), "cannot read c.yaml: Permission denied"),
    (("del", "d.json", "$.s"), "cannot read d.json: Permission denied"),
])
def test_permission_errors_name_the_file_in_english(tavrin, files, no_dac_override, command, message):
    os.chmod(files / command[1], 0)
    assert tavrin.fails(*command, prefix=no_dac_override) == message


# ---- NaN and infinities: not JSON ---------------------------------------------------


@pytest.mark.parametrize("content, command, message", [
    # from the value given
    (JSON_TEXT, ("set", "d.json", "$.x", "NaN"), "NaN at $.x"),
    (JSON_TEXT, ("set", "d.json", "$.a.b", "[1, -Infinity]"), "-Infinity at $.a.b[1]"),
    (JSON_TEXT, ("set", "d.json", "$.x", "1e999"), "Infinity at $.x"),  # too large for a float
    # already in the file (Python's json module reads these words)
    ('{"a": 1, "odd key": [NaN]}', ("set", "d.json", "$.a", "2"), 'NaN at $["odd key"][0]'),
    ('{"a": 1, "b": {"c": Infinity}}', ("del", "d.json", "$.a"), "Infinity at $.b.c"),
])
def test_json_files_never_get_nan_or_infinity(tavrin, files, content, command, message):
    (files / "d.json").write_text(content, encoding="utf-8")
    snapshot = Snapshot(files / "d.json")
    assert tavrin.fails(*command) == f"cannot write d.json: {message} is not a JSON number"
    assert snapshot.unchanged()


def test_yaml_files_keep_nan_and_infinity(tavrin, files):
    tavrin.ok("set", "c.yaml", "$.x", "[NaN, -Infinity]")
    assert "x:\n- .nan\n- -.inf\n" in (files / "c.yaml").read_text("utf-8")


@pytest.mark.parametrize("name, content, args, message", [
    ("n.json", '{"a": [1, NaN], "b": 2}', ("$.a",), "cannot print $.a[1] of n.json as JSON: NaN is not a JSON number"),
    ("i.yaml", "a: .inf\n", ("$.a",), "cannot print $.a of i.yaml as JSON: Infinity is not a JSON number"),
    # nothing is printed, not even the values before
    ("i.yaml", "a: [1, -.inf]\n", ("$.a[*]", "--all"),
     "cannot print $.a[*] of i.yaml as JSON: -Infinity is not a JSON number"),
    ("k.yaml", "{.nan: 1}\n", ("$",), "cannot print $ (a key) of k.yaml as JSON: NaN is not a JSON number"),
])
def test_get_never_prints_nan_or_infinity(tavrin, files, name, content, args, message):
    (files / name).write_text(content, encoding="utf-8")
    assert tavrin.fails("get", name, *args) == message


def test_get_prints_the_rest_of_a_document_that_holds_nan(tavrin, files):
    (files / "n.json").write_text('{"a": [1, NaN], "b": 2}', encoding="utf-8")
    assert tavrin.ok("get", "n.json", "$.b") == "2\n"
    assert tavrin.ok("get", "n.json", "$.a[0]") == "1\n"


# ---- set and del: results ---------------------------------------------------------


@pytest.mark.parametrize("value, stored", [
    ("1", 1),
    ("-2.5", -2.5),
    ("true", True),
    ("null", None),
    ('[1, "two", {"x": null}]', [1, "two", {"x": None}]),
    ('"42"', "42"),           # a JSON string stays a string
    ("hello world", "hello world"),  # not JSON: the text itself
    ("{oops", "{oops"),
    ("中文", "中文"),
])
@pytest.mark.parametrize("name", ["c.yaml", "d.json"])
def test_set_takes_json_or_text(tavrin, files, name, value, stored):
    assert tavrin.ok("set", name, "$.new.deeper", value) == ""
    path = files / name
    document = yaml.safe_load(path.read_text("utf-8")) if name.endswith("yaml") else json.loads(path.read_text("utf-8"))
    assert document["new"] == {"deeper": stored}


def test_set_keeps_the_rest_of_the_yaml_and_its_key_order(tavrin, files):
    tavrin.ok("set", "c.yaml", "$.nested.k", "changed")
    assert (files / "c.yaml").read_text("utf-8") == YAML_TEXT.replace("k: 中文", "k: changed")


def test_set_writes_json_readably(tavrin, files):
    tavrin.ok("set", "d.json", "$.s", "中文")
    assert (files / "d.json").read_text("utf-8") == (
        '{\n  "a": {\n    "b": [\n      1,\n      2\n    ]\n  },\n  "s": "中文",\n  "zero": 0\n}\n')


def test_set_on_an_empty_yaml_file_starts_a_mapping(tavrin, files):
    (files / "empty.yaml").write_text("", encoding="utf-8")
    tavrin.ok("set", "empty.yaml", "$.a.b", "1")
    assert yaml.safe_load((files / "empty.yaml").read_text("utf-8")) == {"a": {"b": 1}}


@pytest.mark.parametrize("args, items", [
    (("$.items[*]",), []),
    (("$.items[*]", "--index", "2"), [1, 3]),
    (("$.items[*]", "--index", "3"), [1, 2]),
    (("$.items[1]",), [1, 3]),
])
def test_del(tavrin, files, args, items):
    assert tavrin.ok("del", "c.yaml", *args) == ""
    document = yaml.safe_load((files / "c.yaml").read_text("utf-8"))
    assert document["items"] == items and document["name"] == "demo"


def test_del_a_key_of_json(tavrin, files):
    tavrin.ok("del", "d.json", "$.a.b")
    assert json.loads((files / "d.json").read_text("utf-8")) == {"a": {}, "s": "x", "zero": 0}


# ---- set and del: the file is replaced whole, or not at all --------------------------


def test_a_successful_edit_replaces_the_file_in_one_step(tavrin, files):
    path = files / "c.yaml"
    os.chmod(path, 0o640)
    before = os.stat(path)
    with open(path, "rb") as reader:  # a reader of the old file sees it whole to the end
        tavrin.ok("set", "c.yaml", "$.name", "renamed")
        assert reader.read() == YAML_TEXT.encode("utf-8")
    after = os.stat(path)
    assert after.st_ino != before.st_ino  # renamed over, not rewritten in place
    assert after.st_mode == before.st_mode  # permission bits kept
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    assert sorted(os.listdir(files)) == ["c.yaml", "d.json"]  # no temporary file left
    assert yaml.safe_load(path.read_text("utf-8"))["name"] == "renamed"


def test_an_edit_through_a_link_changes_the_file_and_keeps_the_link(tavrin, files):
    os.symlink("c.yaml", files / "link.yaml")
    tavrin.ok("del", "link.yaml", "$.items")
    assert os.readlink(files / "link.yaml") == "c.yaml"
    assert "items" not in yaml.safe_load((files / "c.yaml").read_text("utf-8"))


def failing_representer_code():
    # The command with YAML made unable to represent integers: the dump fails
    # part-way, after the temporary file was made and written to.
    return (
        "import sys, yaml\n"
        "def refuse(dumper, data):\n"
        "    raise yaml.representer.RepresenterError('cannot represent an object', data)\n"
        "yaml.add_representer(int, refuse)\n"
        "from tavrin_bases.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )


@pytest.mark.parametrize("name, command, setup, message", [
    ("c.yaml", ("set", "c.yaml", "$[[[", "1"),
     None, "cannot set $[[[ in c.yaml: Parse error at 1:2 near token [ ([)"),
    ("c.yaml", ("del", "c.yaml", "$.nothing"), None, "nothing in c.yaml matches $.nothing"),
    ("c.yaml", ("del", "c.yaml", "$.items[*]", "--index", "4"),
     None, "$.items[*] matches 3 value(s) in c.yaml, not 4"),
    ("bad.json", ("set", "bad.json", "$.a", "1"), ("bad.json", "{not json"),
     "bad.json is not valid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("bad.yaml", ("set", "bad.yaml", "$.a", "1"), ("bad.yaml", "a: [1\n"), None),
    ("list.yaml", ("set", "list.yaml", "$.a", "1"), ("list.yaml", "- 1\n"),
     "$.a names no place in list.yaml where a value can be set"),
    # a lone surrogate has no UTF-8 form
    ("d.json", ("set", "d.json", "$.s", '"\\ud800"'), None,
     "cannot write d.json: the new content is not valid UTF-8 (surrogates not allowed)"),
    ("c.yaml", ("set", "c.yaml", "$.name", "5"), "representer",
     "cannot write c.yaml as YAML: ('cannot represent an object', 5)"),
])
def test_a_failed_edit_leaves_the_file_untouched(tavrin, files, name, command, setup, message):
    python_code = None
    if setup == "representer":
        python_code = failing_representer_code()
    elif setup is not None:
        (files / setup[0]).write_text(setup[1], encoding="utf-8")
    snapshot = Snapshot(files / name)
    got = tavrin.fails(*command, python_code=python_code)
    if message is not None:
        assert got == message
    assert snapshot.unchanged()


@pytest.mark.parametrize("command", [("set", "c.yaml", "$.name", "x"), ("del", "d.json", "$.s")])
def test_an_unwritable_directory_leaves_the_file_untouched(tavrin, files, no_dac_override, command):
    snapshot = Snapshot(files / command[1])
    os.chmod(files, 0o555)
    try:
        message = tavrin.fails(*command, prefix=no_dac_override)
    finally:
        os.chmod(files, 0o755)
    assert message == (f"cannot edit {command[1]}: its directory {os.path.realpath(files)} is not writable, "
                       "so no temporary file can be made there")
    assert snapshot.unchanged()
