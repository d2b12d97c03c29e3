"""Threads calling a mix of every helper at once.

    python tests/reliability/stress.py [seconds] [threads]

Each task is a call and the result it must give, worked out once on the main
thread before the threads start; every thread runs the tasks in its own
shuffled order until the time is up and checks each result.  Identifiers of
`id_` are collected per thread: together they must be distinct, and each
thread's must increase.  Files live in a directory of the thread's own.
"""
import itertools
import os
import random
import sys
import tempfile
import threading
import time
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench")):
    if path not in sys.path:
        sys.path.insert(0, path)

from tavrin_bases.bases.castvane import CommonBase  # noqa: E402
from tavrin_bases.bases.chronvane import TimeBase, _parse_time_str  # noqa: E402
from tavrin_bases.bases.filvane import PathBase  # noqa: E402
from tavrin_bases.bases.guardvane import DecoratorBase, _tavrin_except, _Undefined  # noqa: E402
from tavrin_bases.bases.keyvane import AuthBase  # noqa: E402
from tavrin_bases.bases.mapvane import DictBase  # noqa: E402
from tavrin_bases.bases.seqvane import ListBase  # noqa: E402
from tavrin_bases.hubvane import TavrinBasesMain  # noqa: E402

MISSING = object()


class Generator(AuthBase):
    """Identifiers of the stress run, counted apart from AuthBase's own."""

    machine_id = 3
    datacenter_id = 7
    sequence = 0
    last_timestamp = -1


def _failing(x):
    raise LookupError(x)


def tasks(workdir):
    """(label, helper calls it makes, call) triples; `call(ctx)` returns a value compared with the one
    the same call gave on the main thread.  `ctx` holds the thread's own
    directory and a counter for unique names."""
    key = "k" * 16
    guarded = _tavrin_except("期望")(_failing)
    data = lambda: {"a": {"b": [1, 2, {"c": 3}]}, "items": [1, 2, 3]}  # noqa: E731
    marker = "fallback"

    def own(ctx, name):
        return os.path.join(ctx["dir"], name)

    def fresh(ctx, name):
        ctx["n"] += 1
        return own(ctx, f"{name}{ctx['n']}")

    def write_read(ctx):
        path = fresh(ctx, "w")
        PathBase._path_write(path, "one  \ntwo\n")
        PathBase._path_writelines(path, ["three\n"], mode="a")
        result = (PathBase._path_read(path), PathBase._path_readlines(path), list(PathBase._path_readline(path)),
                  PathBase._path_exists(path), PathBase._path_file(path), PathBase._path_dir(path))
        return result

    def copy_move_delete(ctx):
        src = os.path.join(fresh(ctx, "d"), "tree")  # the dict's keys start with the tree's own name
        os.makedirs(os.path.join(src, "sub"))
        PathBase._path_write(os.path.join(src, "sub", "f.txt"), "x")
        copied, moved = src + "-copy", src + "-moved"
        steps = (PathBase._path_copy(src, copied), PathBase._path_copy(src, copied),
                 PathBase._path_move(copied, moved), PathBase._path_move(src, moved),
                 sorted(os.path.relpath(p, moved) for p in PathBase._path_file_list(moved)),
                 PathBase._path_file_dict(moved, skip_file=["nothing"]),
                 PathBase._path_delete(moved), PathBase._path_delete(src), PathBase._path_exists(src))
        return steps

    def yaml_round(ctx):
        path = fresh(ctx, "y")
        DictBase._dict_write_yaml({"名字": [1, 2], "b": {"c": None}}, path)
        return DictBase._dict_read_yaml(path)

    def json_paths(ctx):
        # new paths now and then: the parser runs and the memo turns over
        n = random.randrange(400)
        obj = {f"k{n}": {"v": [n, n + 1]}}
        return (str(DictBase._dict_parse(f"$.k{n}.v[1]")),
                [m.value for m in DictBase._dict_parse_find(obj, f"$.k{n}.v[*]")],
                DictBase._dict_find(obj, f"$.k{n}.v[1]"),
                DictBase._dict_find_all(obj, f"$.k{n}.v[*]"),
                DictBase._dict_update(obj, f"$.k{n}.w", 5),
                DictBase._dict_delete(obj, f"$.k{n}.v[*]", 1)) == (
            f"k{n}.v.[1]", [n, n + 1], n + 1, [n, n + 1], obj, {f"k{n}": {"v": [n + 1], "w": 5}})

    return [
        ("guard fallback", 1, lambda ctx: guarded(1, except_result=marker)),
        ("guard none", 1, lambda ctx: guarded(1)),
        ("guard made", 3, lambda ctx: _tavrin_except("期望")(_failing)(2, except_result=marker)),
        ("get_tavrin_except", 1, lambda ctx: DecoratorBase._get_tavrin_except() is _tavrin_except),
        ("undefined", 3, lambda ctx: (bool(DecoratorBase._undefined()), repr(_Undefined()), _Undefined.__nonzero__())),
        ("to_str", 1, lambda ctx: CommonBase._to_str(b"ab")),
        ("to_int", 3, lambda ctx: (CommonBase._to_int(2.5), CommonBase._to_int(-7.6, absolute=True),
                                CommonBase._to_int("x", except_result=marker))),
        ("to_float", 2, lambda ctx: (CommonBase._to_float("3.14159"), CommonBase._to_float(3.14159, 3))),
        ("to_decimal", 2, lambda ctx: (CommonBase._to_decimal("2.675"), CommonBase._to_decimal(10**26, 2))),
        ("to_bool", 2, lambda ctx: (CommonBase._to_bool("  YES "), CommonBase._to_bool("maybe", except_result=marker))),
        ("parse", 1, lambda ctx: _parse_time_str("2025-06-25 10:30:45.5+08:00")),
        ("time_datetime", 2, lambda ctx: (TimeBase._time_datetime(86400, tz="UTC"),
                                       TimeBase._time_datetime("2025-06-25T08:00:00Z", tz="Asia/Shanghai"))),
        ("time_timestamp", 1, lambda ctx: TimeBase._time_timestamp("2025-06-25T00:00:00Z")),
        ("time_ceil", 1, lambda ctx: TimeBase._time_ceil("2025-06-25 23:59:59.5")),
        ("time_date", 1, lambda ctx: TimeBase._time_date("2025-06-25T23:30:00-05:00")),
        ("time_str", 2, lambda ctx: (TimeBase._time_str("2025-06-25"), TimeBase._time_str(timezone.utc))),
        ("time_timezone", 1, lambda ctx: TimeBase._time_timezone("Asia/Shanghai")),
        ("time_seconds", 1, lambda ctx: TimeBase._time_seconds(timedelta(days=1, microseconds=5))),
        ("time_normalize", 1, lambda ctx: TimeBase._time_normalize(datetime(2025, 6, 25, tzinfo=timezone.utc))),
        ("time_localize", 2, lambda ctx: TimeBase._time_localize(datetime(2021, 3, 14, 2, 30),
                                                              TimeBase._time_timezone("America/New_York"))),
        ("json paths", 6, json_paths),
        ("yaml", 2, yaml_round),
        ("lists", 4, lambda ctx: (sorted(ListBase._list_diff([3, 1, 2, 1], [2])), sorted(ListBase._list_set("aab")),
                               sorted(ListBase._list_intersect([1, 2, 3], (3, 4, 1))),
                               ListBase._list_set(5, except_result=marker))),
        ("paths", 2, lambda ctx: (PathBase._path_normal("a//b/../c"), PathBase._path_exists(""))),
        ("files", 8, write_read),
        ("trees", 11, copy_move_delete),
        ("cipher", 2, lambda ctx: AuthBase.auth_decode(AuthBase.auth_encode("明文 text", key), key)),
        ("digest", 1, lambda ctx: AuthBase.auth_union("text")),
        ("id_config", 1, lambda ctx: Generator.id_config(3, 7)),
        ("wait", 1, lambda ctx: AuthBase._wait_for_next_millisecond(-1) > 1_700_000_000_000),
        ("facade", 4, lambda ctx: (TavrinBasesMain() is TavrinBasesMain(), TavrinBasesMain._to_str(5),
                                TavrinBasesMain._time_date(date(2025, 6, 25)))),
    ]


def run(seconds=2.0, threads=8, seed=None):
    """Runs the mix; returns a report dict.  Raises AssertionError on a wrong
    result, a lost or repeated identifier, or a thread that died."""
    seed = random.randrange(2**32) if seed is None else seed
    base = tempfile.mkdtemp(prefix="tavrin-stress-")
    table = tasks(base)
    # the expected results, from the main thread
    expected = {}
    own_dir = os.path.join(base, "main")
    os.makedirs(own_dir)
    ctx = {"dir": own_dir, "n": 0}
    for label, _, call in table:
        expected[label] = call(ctx)
    ids = [[] for _ in range(threads)]
    calls = [0] * threads
    rounds = [0] * threads
    failures = []
    start = threading.Barrier(threads)
    deadline = [0.0]

    def worker(index):
        rng = random.Random(seed + index)
        ctx = {"dir": os.path.join(base, f"t{index}"), "n": 0}
        os.makedirs(ctx["dir"])
        order = list(table)
        start.wait()
        try:
            while time.monotonic() < deadline[0]:
                rng.shuffle(order)
                for label, count, call in order:
                    got = call(ctx)
                    if got != expected[label]:
                        failures.append(f"thread {index}, {label}: {got!r} != {expected[label]!r}")
                        return
                    ids[index].append(Generator.id_())
                    calls[index] += count + 1
                rounds[index] += 1
        except BaseException as error:  # a thread that dies is a failure
            failures.append(f"thread {index} died: {type(error).__name__}: {error}")

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    deadline[0] = time.monotonic() + seconds
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    import shutil

    shutil.rmtree(base, ignore_errors=True)
    assert not failures, failures[:5]
    every = list(itertools.chain.from_iterable(ids))
    assert len(set(every)) == len(every), f"{len(every) - len(set(every))} identifiers issued twice"
    for index, mine in enumerate(ids):
        assert all(a < b for a, b in zip(mine, mine[1:])), f"identifiers of thread {index} do not increase"
    return {"threads": threads, "seconds": seconds, "calls": sum(calls), "rounds": rounds,
            "identifiers": len(every), "seed": seed}


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    report = run(seconds, count)
    print(f"{report['threads']} threads, {report['seconds']:.0f}s: {report['calls']} helper calls "
          f"({min(report['rounds'])} to {max(report['rounds'])} rounds of the mix per thread), "
          f"{report['identifiers']} distinct identifiers (seed {report['seed']})")
