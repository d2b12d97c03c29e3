"""The type stubs shipped with the package, against the built modules.

stubtest compares every stub with the module it describes; it leaves out the
helpers whose names start with an underscore (nearly all of ours) unless the
stub names them, and it does not compare the defaults of overloads.  The
second group of tests closes both gaps.  The last one runs mypy over code
that uses the facade, as a user's project would.
"""
import ast
import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import tavrin_bases

pytest.importorskip("mypy", reason="mypy is not installed: pip install 'tavrin_bases[test]'")

PACKAGE = Path(tavrin_bases.__file__).parent
MODULES = [
    "tavrin_bases.hubvane",
    *(f"tavrin_bases.bases.{name}" for name in
      ("guardvane", "callvane", "castvane", "filvane", "chronvane", "mapvane", "seqvane", "keyvane")),
]
# What every class has at run time and no stub lists.
CLASS_BOOKKEEPING = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
                     "__firstlineno__", "__static_attributes__"}


def stub_path(module):
    return PACKAGE.joinpath(*module.split(".")[1:]).with_suffix(".pyi")


def mypy(*args, cwd):
    # Run away from the checkout, so that only the installed package is seen,
    # and with a configuration of its own, so that no other one is read.
    config = Path(cwd) / "mypy.ini"
    config.write_text("[mypy]\n", encoding="utf-8")
    command = [sys.executable, "-m", args[0], "--config-file" if args[0] == "mypy" else "--mypy-config-file",
               str(config), *args[1:]]
    return subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=600)


# ---- stubtest ------------------------------------------------------------------


def test_stubtest_finds_the_stubs_true_to_the_built_modules(tmp_path):
    done = mypy("mypy.stubtest", "tavrin_bases", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    checked = int(done.stdout.removeprefix("Success: no issues found in ").split()[0])
    assert checked >= len(MODULES) + 2, done.stdout  # the two package initialisers too


def test_the_package_is_marked_typed():
    assert (PACKAGE / "py.typed").is_file()
    for module in MODULES:
        assert stub_path(module).is_file(), module


# ---- what stubtest leaves out ------------------------------------------------------


def stub_tree(module):
    return ast.parse(stub_path(module).read_text(encoding="utf-8"))


def is_stub_only_helper(node):
    """Type variables, aliases and protocols that exist only for the checker."""
    if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call):
        return getattr(node.value.func, "id", "") in {"TypeVar", "ParamSpec"}
    if isinstance(node, ast.AnnAssign):
        return getattr(node.annotation, "id", "") == "TypeAlias"
    if isinstance(node, ast.ClassDef):
        return any(getattr(base, "id", "") == "Protocol" for base in node.bases)
    return False


def exported_names(tree):
    """Names the stub gives its module (imports count only as `import x as x`)."""
    names = {}
    for node in tree.body:
        if is_stub_only_helper(node):
            continue
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname is not None and alias.asname == alias.name.rpartition(".")[2]:
                    names[alias.asname] = node
    return names


def class_members(node):
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members.setdefault(item.name, []).append(item)
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = [item]
    return members


def decorators(function):
    return {getattr(d, "id", "") for d in function.decorator_list} - {"overload"}


def stub_parameters(function):
    """(name, kind, default node or None) for every parameter of a def."""
    a = function.args
    plain = a.posonlyargs + a.args
    defaults = [None] * (len(plain) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, "positional", d) for p, d in zip(plain, defaults)]
    if a.vararg:
        out.append((a.vararg.arg, "*", None))
    out += [(p.arg, "keyword", d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, "**", None))
    return out


def runtime_function(name, raw):
    """The function under a class attribute, and the kind of method it is
    (__new__ is a static method without saying so)."""
    if name == "__new__":
        return raw.__func__, "method"
    if isinstance(raw, classmethod):
        return raw.__func__, "classmethod"
    if isinstance(raw, staticmethod):
        return raw.__func__, "staticmethod"
    return raw, "method"


def compare_signature(where, function, runtime):
    """Every overload of a stub names the run-time parameters in their order,
    and every default it writes out equals the run-time default."""
    expected = list(inspect.signature(runtime).parameters.values())
    written = stub_parameters(function)
    names = [name for name, _, _ in written]
    assert names == [p.name for p in expected], f"{where}: parameters {names}"
    for (name, kind, default), param in zip(written, expected):
        if param.kind is param.VAR_POSITIONAL:
            assert kind == "*", f"{where}: {name} should be *{name}"
        elif param.kind is param.VAR_KEYWORD:
            assert kind == "**", f"{where}: {name} should be **{name}"
        if default is None:
            continue
        assert param.default is not param.empty, f"{where}: {name} has no default at run time"
        if isinstance(default, ast.Constant) and default.value is not Ellipsis:
            assert type(default.value) is type(param.default) and default.value == param.default, (
                f"{where}: {name} defaults to {param.default!r}, the stub says {default.value!r}")


@pytest.mark.parametrize("module", MODULES)
def test_stubs_name_everything_the_module_defines(module):
    runtime = importlib.import_module(module)
    names = exported_names(stub_tree(module))
    defined = {name for name in vars(runtime) if not (name.startswith("__") and name.endswith("__"))}
    assert set(names) == defined


@pytest.mark.parametrize("module", MODULES)
def test_stubs_match_every_method_kind_parameter_and_default(module):
    runtime = importlib.import_module(module)
    for name, node in exported_names(stub_tree(module)).items():
        value = getattr(runtime, name)
        if isinstance(node, ast.FunctionDef):
            compare_signature(f"{module}.{name}", node, value)
        if not isinstance(node, ast.ClassDef) or value.__module__ != module.rpartition(".")[2]:
            continue  # a re-exported class is checked where it is defined
        members = class_members(node)
        own = set(vars(value)) - CLASS_BOOKKEEPING
        assert set(members) == own, f"{module}.{name}"
        for member, defs in members.items():
            raw = vars(value)[member]
            if isinstance(defs[0], ast.AnnAssign):
                assert not callable(raw) and not isinstance(raw, (classmethod, staticmethod))
                continue
            function, kind = runtime_function(member, raw)
            for definition in defs:
                where = f"{module}.{name}.{member}"
                assert (decorators(definition) or {"method"}) == {kind}, f"{where} is a {kind}"
                compare_signature(where, definition, function)


def union(annotation):
    return set(ast.unparse(annotation).split(" | "))


def test_guarded_helpers_say_what_a_failure_returns():
    # A helper with an except_result parameter answers a failure with the
    # caller's fallback or None.  Its stub says so with three overloads (the
    # sentinel keyword: the helper's own result; another keyword: that value
    # added; no keyword: None added), or returns Any.
    guarded = 0
    for module in MODULES[1:]:
        runtime = importlib.import_module(module)
        for node in stub_tree(module).body:
            if not isinstance(node, ast.ClassDef) or is_stub_only_helper(node):
                continue
            for member, defs in class_members(node).items():
                helper = getattr(getattr(runtime, node.name), member)
                if not callable(helper) or "except_result" not in inspect.signature(helper).parameters:
                    continue
                guarded += 1
                if len(defs) == 1:
                    assert ast.unparse(defs[0].returns) == "Any", member
                    continue
                assert len(defs) % 3 == 0, member
                for raising, other, absent in zip(defs[::3], defs[1::3], defs[2::3]):
                    own = union(raising.returns)
                    assert [ast.unparse(d.args.kwonlyargs[-1].annotation) for d in (raising, other)] == [
                        "_Raise", "_T"], member
                    assert union(other.returns) == own | {"_T"}, member
                    assert union(absent.returns) == own | {"None"}, member
                    assert absent.args.args[-1].arg == "except_result", member
    assert guarded == 35


# ---- mypy over code that uses the facade ----------------------------------------------

USER_CODE = '''\
from datetime import date, datetime, timedelta, timezone, tzinfo
from decimal import Decimal
from typing import Literal, assert_type

from tavrin_bases.bases.chronvane import _DATE_REGEX, _parse_time_str
from tavrin_bases.bases.guardvane import _tavrin_except
from tavrin_bases.hubvane import TavrinBasesMain as Main

# the result of a guarded helper: its own with the sentinel, the fallback's
# type added with another keyword, None added without one
assert_type(Main._time_str("now"), str | None)
assert_type(Main._time_str("2025-06-25", "%Y", except_result="tavrin_except_result"), str)
assert_type(Main._to_int("12", except_result=0), int)
assert_type(Main._to_decimal("2.675", except_result=""), Decimal | str)
assert_type(Main._time_datetime(86400, "UTC", except_result=None), datetime | None)
assert_type(Main._time_date(date(2025, 6, 25), except_result="tavrin_except_result"), date)
assert_type(Main._time_seconds(timedelta(days=1)), float | None)
assert_type(Main._time_timezone("UTC"), tzinfo | None)
assert_type(Main._path_read("notes.txt", except_result=""), str)
assert_type(Main._path_read("notes.txt", "rb", except_result=b""), bytes)
assert_type(Main._path_readlines("notes.txt", "r", "utf-8"), list[str] | None)
assert_type(Main._path_normal("a//b", except_result="."), str)
assert_type(Main._path_exists("a"), bool | None)
assert_type(Main._path_file_dict(".", ["build"], except_result={}), dict[str, list[str]])
assert_type(Main._list_set([1, 1, 2], except_result="tavrin_except_result"), list[int])
assert_type(Main._dict_update({"a": 1}, "$.a", 2, except_result="tavrin_except_result"), dict[str, int])
assert_type(Main._dict_write_yaml({"a": 1}, "a.yaml"), None)
assert_type(Main.auth_encode("text", "0123456789abcdef"), bytes)
assert_type(Main.auth_decode(b"...", "0123456789abcdef"), str)
assert_type(Main.id_(), int)
assert_type(Main.machine_id, int)
assert_type(Main(), Main)
assert_type(Main._instance, Main | None)
assert_type(_parse_time_str("2025-06-25"), tuple[datetime, timezone | None])
assert_type(_DATE_REGEX.match("2025-06-25") is None, bool)
assert_type(Main._undefined().__bool__(), Literal[False])


@_tavrin_except("期望转换")
def halve(value: int) -> float:
    return value / 2


reveal_type(halve)
'''

WRONG_CALLS = '''\
from datetime import datetime

from tavrin_bases.hubvane import TavrinBasesMain as Main

Main._time_str(datetime.now(), fmt=5)
Main._time_str("now", tz="UTC")
Main._to_float(1.0, digits="2")
Main._time_seconds(86400)
Main._path_read("notes.txt", "rb", encoding="utf-8")
Main._list_set([[1], [2]])
Main._dict_find_all({"a": 1}, 5)
Main.auth_decode("not bytes", "0123456789abcdef")
Main.id_config("3", 7)
Main._time_normalize(datetime.now(), except_result=None)
Main._to_bool()
'''


def test_mypy_accepts_correct_use_and_infers_the_results(tmp_path):
    (tmp_path / "use.py").write_text(USER_CODE, encoding="utf-8")
    done = mypy("mypy", "--strict", "--no-incremental", "use.py", cwd=tmp_path)
    # the guard keeps the parameters of what it wraps, and adds the fallback
    line = USER_CODE.splitlines().index("reveal_type(halve)") + 1
    assert done.stdout.splitlines()[0] == (
        f'use.py:{line}: note: Revealed type is "def (value: int) -> float | Any"'), done.stdout
    assert done.stdout.splitlines()[1] == "Success: no issues found in 1 source file", done.stdout


def test_mypy_rejects_every_wrong_argument(tmp_path):
    (tmp_path / "wrong.py").write_text(WRONG_CALLS, encoding="utf-8")
    done = mypy("mypy", "--strict", "--no-incremental", "wrong.py", cwd=tmp_path)
    flagged = {int(line.split(":")[1]) for line in done.stdout.splitlines() if ": error:" in line}
    calls = {number for number, line in enumerate(WRONG_CALLS.splitlines(), 1) if line.startswith("Main.")}
    assert flagged == calls, done.stdout


def test_the_command_line_tool_type_checks_against_the_stubs(tmp_path):
    done = mypy("mypy", "--strict", "--no-incremental", "-p", "tavrin_bases.cli", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
