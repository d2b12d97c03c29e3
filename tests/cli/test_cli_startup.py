"""tavrin's start-up: each subcommand imports what it needs and nothing more.

What a run imports is read from the interpreter's own import log
(PYTHONPROFILEIMPORTTIME, as `python -X importtime` gives it), for the
console script and for `python -m tavrin_bases`.  Times are not tested here:
bench/bench_cli.py measures them against the bare interpreter.
"""
import pytest

HEAVY = ["yaml", "jsonpath_ng", "Crypto"]  # PyYAML, the JsonPath parser, PyCryptodome


def imported(tavrin, *args, **kwargs):
    """The names of the modules a successful run imported."""
    code, out, err = tavrin.run(*args, env={"PYTHONPROFILEIMPORTTIME": "1"}, **kwargs)
    assert code == 0, err
    names = {line.rsplit("|", 1)[-1].strip() for line in err.splitlines() if line.startswith("import time:")}
    names.discard("imported package")  # the log's header
    assert "tavrin_bases.cli" in names  # the log covers the command
    return names


def within(names, packages):
    return sorted(name for name in names if any(name == p or name.startswith(p + ".") for p in packages))


@pytest.mark.parametrize("args, absent", [
    (("--version",), ["argparse", "json", "tavrin_bases.bases", *HEAVY]),
    (("--help",), ["tavrin_bases.bases", *HEAVY]),
    (("time", "--help"), ["tavrin_bases.bases", *HEAVY]),
    (("id", "-n", "2"), ["yaml", "jsonpath_ng"]),
    (("digest", "some text"), ["yaml", "jsonpath_ng"]),
    (("time", "now"), HEAVY),
    (("time", "2025-06-25T08:00:00Z", "--tz", "Asia/Shanghai", "--timestamp"), HEAVY),
])
def test_a_subcommand_imports_only_what_it_needs(tavrin, args, absent):
    assert within(imported(tavrin, *args), absent) == []


def test_the_import_log_sees_what_a_subcommand_does_import(tavrin, tmp_path):
    # get needs PyYAML and the JsonPath parser: the probe above would see them
    (tmp_path / "c.yaml").write_text("a: 1\n", encoding="utf-8")
    assert {"yaml", "jsonpath_ng"} <= set(imported(tavrin, "get", "c.yaml", "$.a"))


@pytest.mark.parametrize("args", [("--version", "time"), ("--version", "--help")])
def test_version_without_argparse_prints_what_argparse_prints(tavrin, args):
    # `--version` alone skips the parser; followed by anything, argparse handles it
    # and exits at --version all the same
    assert tavrin.ok("--version") == tavrin.ok(*args) == f"tavrin {__import__('tavrin_bases').__version__}\n"
