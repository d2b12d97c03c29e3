"""Every public callable of the library with every hostile value in every
parameter position, and with pairs of them (contract.violations says what
each call must do).

Hostile values go in by position and by keyword in turn; pairs of them
(hostile.HOSTILE_PAIRS) go into every ordered pair of the leading parameters; guarded
methods also get a hostile `except_result` on a failing call; callables
without parameters get a hostile surplus argument.  Path methods work in a
sandbox (the process's cwd is moved there for the call), and never get an int
or a bool where a path goes: that names one of the process's own file
descriptors, which open() and shutil would take over and close.  The
identifier generator reads a fake clock, so a hostile `last_timestamp` never
makes it wait.

Some hostile values once bought work that grew far faster than their size (a
Decimal of a few characters converted to a million-digit int, a copy of a
tree that links back into itself).  So the whole matrix runs in one forked
child with one time limit for the run: two minutes, five times that under
the sanitizer.  The child reports each callable as it goes; one test per
callable then shows its violations, and a run cut off by the limit names the
callable it was in.
"""
import json
import os
import select
import signal
import sys
import time

import pytest

from reliability import contract, hostile
from support.bounded import SLOWDOWN

CATALOGUE = hostile.build_catalogue()
# The sanitizer build checks what the native code does with memory: the
# outcomes were already held to the twins' by the normal suite, and the twins,
# pure Python, run far slower there.
COMPARE_TWIN = not os.environ.get("TAVRIN_SANITIZED")
# Through the facade, the class methods only, their first parameter only.
FACADE = [e for e in hostile.build_catalogue(facade=True)
          if e.params and getattr(e.call, "__self__", None) is hostile.hubvane.TavrinBasesMain]
RUN_LIMIT = 120 * SLOWDOWN  # seconds for the whole matrix


def _usable(entry, param, name):
    return not (param in entry.paths and name in hostile.FD_LIKE) and name not in entry.slow


def calls_of(entry, first_only=False):
    """The hostile calls of one entry."""
    out = []
    names = list(hostile.HOSTILE)
    for position, param in enumerate(entry.params[:1] if first_only else entry.params):
        for turn, name in enumerate(names):
            if not _usable(entry, param, name):
                continue
            by_keyword = (turn + position) % 2 == 1

            def make(param=param, name=name, by_keyword=by_keyword):
                values = entry.base_args()
                values[param] = hostile.HOSTILE[name]()
                if by_keyword:
                    return (), values
                return tuple(values[p] for p in entry.params), {}

            out.append(contract.Call(entry, make, f"{param}={name}{' (keyword)' if by_keyword else ''}"))
    if not first_only:
        out += pair_calls_of(entry)
    if not entry.params:
        for name in ("None", "keyboard_interrupt", "self_list"):
            out.append(contract.Call(entry, lambda name=name: ((hostile.HOSTILE[name](),), {}), f"surplus {name}"))
    if entry.guard is not None and entry.params and entry.name not in contract.NO_FALLBACK_PARAMETER:
        # a failing call whose fallback itself is hostile: comparing it with
        # the sentinel may raise, and that error (or interrupt) comes out
        for name in ("eq_raises", "bool_raises", "keyboard_interrupt", "system_exit", "nan", "self_dict",
                     "sentinel_str", "None"):
            def make(name=name):
                values = entry.base_args()
                values[entry.params[0]] = hostile.raiser(hostile.Boom)()
                values["except_result"] = hostile.HOSTILE[name]()
                return (), values

            out.append(contract.Call(entry, make, f"failing, except_result={name}"))
    return out


# Pairs go into the leading parameters only: the values a call works on and
# the flags that steer it (the rest are formatting options).
PAIRED_PARAMETERS = 4


def pair_calls_of(entry):
    """Two hostile values at once, in every ordered pair of the leading parameters."""
    out = []
    params = entry.params[:PAIRED_PARAMETERS]
    for label, (first_name, second_name) in hostile.HOSTILE_PAIRS.items():
        for first in params:
            for second in params:
                if first == second or not (_usable(entry, first, first_name) and _usable(entry, second, second_name)):
                    continue

                def make(first=first, second=second, first_name=first_name, second_name=second_name):
                    values = entry.base_args()
                    values[first] = hostile.HOSTILE[first_name]()
                    values[second] = hostile.HOSTILE[second_name]()
                    return (), values

                out.append(contract.Call(entry, make, f"{first}={first_name}, {second}={second_name} ({label})"))
    return out


def run_entry(entry, root, first_only=False):
    found = []
    for call in calls_of(entry, first_only):
        found.extend(contract.violations(call, root, compare_twin=COMPARE_TWIN))
    return found


# ---- the run, in one child with one time limit ---------------------------------------------------------------

RUNS = [("direct", e) for e in CATALOGUE] + [("facade", e) for e in FACADE]


def run_id(kind, entry):
    return f"{kind}:{entry.name}"


def _child_run(root, write_end, runs, limit):  # pragma: no cover - runs in the child
    signal.alarm(int(limit) + 5)  # the default action ends the child even inside C code
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    out = os.fdopen(write_end, "w", encoding="utf-8", buffering=1)
    for index, (kind, entry) in enumerate(runs):
        key = run_id(kind, entry)
        out.write(json.dumps({"start": key}) + "\n")
        box = os.path.join(root, str(index))
        os.makedirs(box)
        with hostile.saved_generator_state(hostile.keyvane.AuthBase, hostile.twin_key.AuthBase):
            try:
                found = run_entry(entry, box, first_only=kind == "facade")
            except BaseException as error:  # the checker itself broke: report, go on
                found = [f"the checker raised {type(error).__name__}: {error}"]
        out.write(json.dumps({"done": key, "violations": found}) + "\n")
    out.close()


def run_matrix(root, runs, limit):
    """Runs `runs` in a forked child: {"results": {run id: violations} for
    every run it finished, "stopped": None, or where a run cut off by the
    time limit was}."""
    import warnings

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.close(read_end)
        code = 0
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                _child_run(root, write_end, runs, limit)
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_end)
    started = time.monotonic()
    results, current, buffer, finished = {}, None, b"", False
    try:
        while True:
            left = started + limit - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([read_end], [], [], left)
            if not ready:
                continue
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                finished = True
                break
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                record = json.loads(line)
                if "start" in record:
                    current = record["start"]
                else:
                    results[record["done"]] = record["violations"]
                    current = None
    finally:
        os.close(read_end)
        if not finished:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    elapsed = time.monotonic() - started
    stopped = None
    if not finished or current is not None:
        stopped = (f"the matrix run was cut off after {elapsed:.0f} s (limit {limit} s)"
                   + (f" while in {current}" if current else ""))
    return {"results": results, "stopped": stopped}


@pytest.fixture(scope="module")
def matrix(tmp_path_factory):
    return run_matrix(str(tmp_path_factory.mktemp("matrix")), RUNS, RUN_LIMIT)


def check(matrix, key):
    if key not in matrix["results"]:
        pytest.fail(matrix["stopped"] or f"the matrix run ended without reaching {key}")
    found = matrix["results"][key]
    return found


@pytest.mark.parametrize("entry", CATALOGUE, ids=lambda e: e.name)
def test_hostile_arguments(matrix, entry):
    found = check(matrix, run_id("direct", entry))
    assert not found, f"{len(found)} violations:\n" + "\n".join(found[:40])


@pytest.mark.parametrize("entry", FACADE, ids=lambda e: e.name)
def test_hostile_arguments_through_the_facade(matrix, entry):
    found = check(matrix, run_id("facade", entry))
    assert not found, f"{len(found)} violations through TavrinBasesMain:\n" + "\n".join(found[:40])


def test_the_whole_matrix_ran_within_its_time_limit(matrix):
    assert matrix["stopped"] is None, matrix["stopped"]
    assert len(matrix["results"]) == len(RUNS)


def test_every_pair_names_hostile_values():
    for label, names in hostile.HOSTILE_PAIRS.items():
        assert len(names) == 2 and all(n in hostile.HOSTILE for n in names), label


def test_the_catalogue_holds_every_public_callable():
    """A method added to a class without an entry here fails this test."""
    from tavrin_bases.bases import castvane, chronvane, filvane, guardvane, keyvane, mapvane, seqvane

    named = {e.name for e in CATALOGUE}
    for cls in (castvane.CommonBase, chronvane.TimeBase, filvane.PathBase, mapvane.DictBase, seqvane.ListBase,
                keyvane.AuthBase, guardvane.DecoratorBase, guardvane._Undefined):
        for attr in vars(cls):
            if attr.startswith("__") and cls is not guardvane._Undefined:
                continue
            if attr in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
                        "__firstlineno__", "__static_attributes__"):
                continue
            if attr in ("machine_id", "datacenter_id", "sequence", "last_timestamp"):
                continue
            assert f"{cls.__name__}.{attr}" in named, f"{cls.__name__}.{attr} has no entry"
    for function in ("_tavrin_except", "_parse_time_str", "TavrinBasesMain"):
        assert function in named


def test_interrupts_are_checked(tmp_path):
    """The checker itself: a helper that swallowed an interrupt raised
    inside it would be reported."""
    def swallowing(obj, except_result=None):
        try:
            str(obj)
        except BaseException:
            return except_result
        return "text"

    entry = hostile.Entry("swallowing", swallowing, ["obj"], {"obj": lambda: 1}, guard="<message>")
    call = contract.Call(entry, lambda: ((), {"obj": hostile.HOSTILE["keyboard_interrupt"]()}), "obj")
    found = contract.violations(call, str(tmp_path))
    assert found and "did not come out untouched" in found[0]


def test_a_run_that_never_ends_is_cut_off_and_named(tmp_path):
    """The runner itself: a callable that hangs stops the run at the limit,
    and the report names it; what finished before is kept."""
    def hangs(obj, except_result=None):
        while True:
            time.sleep(0.05)

    quick = hostile.Entry("quick", lambda obj, except_result=None: 1, ["obj"], {"obj": lambda: 1})
    stuck = hostile.Entry("hangs", hangs, ["obj"], {"obj": lambda: 1})
    result = run_matrix(str(tmp_path), [("direct", quick), ("direct", stuck)], limit=3)
    assert result["results"] == {"direct:quick": []}
    assert result["stopped"].startswith("the matrix run was cut off after")
    assert result["stopped"].endswith("(limit 3 s) while in direct:hangs")
