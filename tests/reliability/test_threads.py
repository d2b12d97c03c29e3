"""Threads: every helper called from eight threads at once, and a fork taken
while another thread is inside a helper that holds a lock."""
import os
import signal
import threading
import time
import tracemalloc

import pytest

import jsonpath_ng.parser as jsonpath_parser
from reliability import stress
from support.leakcheck import traced_growth
from tavrin_bases.bases import keyvane
from tavrin_bases.bases.keyvane import AuthBase
from tavrin_bases.bases.mapvane import DictBase

SANITIZED = bool(os.environ.get("TAVRIN_SANITIZED"))


def test_eight_threads_mixing_every_helper():
    """Results checked, identifiers distinct and increasing per thread (the
    run raises otherwise); every thread got through the whole mix."""
    report = stress.run(seconds=2.0, threads=8, seed=20260625)
    assert min(report["rounds"]) >= 1


def test_threads_leave_no_leak():
    """A threaded round after a first one (which fills caches, the memo and
    the free lists) leaves traced memory where it was."""
    rounds = []

    def one_round():
        rounds.append(stress.run(seconds=0.3, threads=8, seed=len(rounds)))

    # The JsonPath mix draws from 1,600 path texts against a memo of 256, and
    # the memo's turnover settles only after some 25,000 helper calls, which
    # a sanitized build makes in four times as many rounds: the warm-up is
    # counted in calls.  It runs traced: an entry made before tracing began
    # and replaced after it frees an untraced block and makes a traced one,
    # which reads as growth (8 KB a round in a sanitized run, falling slowly)
    # until every cache has turned over under tracing.  Files read and
    # written under PYTHONMALLOC=malloc settle later, and grow one round now
    # and then: a leak grows every round.
    tracemalloc.start()
    try:
        while sum(r["calls"] for r in rounds) < 25_000 and len(rounds) < 60:
            one_round()
        warmed = len(rounds)
        growth = traced_growth(one_round, calls=2, rounds=6 if SANITIZED else 3, warmup=2)
    finally:
        tracemalloc.stop()
    calls = min(r["calls"] for r in rounds[warmed:])
    assert growth / calls < 4.0, f"{growth:.0f} bytes per threaded round of {calls} calls"


def test_eight_threads_sharing_one_document_and_one_kept_tree():
    """JsonPath calls of eight threads over one document, through the same
    kept trees: each call is whole to the others (a find sees every `seen` or
    none), and every key a thread adds and
    deletes is gone at the end."""
    doc = {"store": {"book": [{"title": f"T{i}", "price": i} for i in range(20)]}}
    errors = []

    def work(k):
        try:
            for n in range(300 if SANITIZED else 1500):
                titles = DictBase._dict_find_all(doc, "$..title", except_result=SENTINEL_RAISES)
                assert titles == [f"T{i}" for i in range(20)]
                DictBase._dict_update(doc, "$.store.book[*].seen", n, except_result=SENTINEL_RAISES)
                seen = DictBase._dict_find_all(doc, "$.store.book[*].seen", except_result=SENTINEL_RAISES)
                assert len(seen) in (0, 20) and all(isinstance(v, int) for v in seen)
                DictBase._dict_update(doc, f"$.store.t{k}", n, except_result=SENTINEL_RAISES)
                assert DictBase._dict_find(doc, f"$.store.t{k}", except_result=SENTINEL_RAISES) == n
                DictBase._dict_delete(doc, f"$.store.t{k}", except_result=SENTINEL_RAISES)
                DictBase._dict_delete(doc, "$.store.book[*].seen", except_result=SENTINEL_RAISES)
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:3]
    assert set(doc["store"]) == {"book"}
    assert [b["title"] for b in doc["store"]["book"]] == [f"T{i}" for i in range(20)]


SENTINEL_RAISES = "tavrin_except_result"


# ---- fork while another thread holds a lock ------------------------------------------------

def in_child(fn, timeout=10):
    """Runs fn in a forked child; its exit status, or 'hung' when it did not
    finish in time (the child is killed then)."""
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        signal.alarm(timeout)
        try:
            fn()
        except BaseException:
            os._exit(2)
        os._exit(0)
    deadline = time.monotonic() + timeout + 5
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            return "hung" if code == -signal.SIGALRM else code
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


class Gate:
    """Holds the thread that enters it until released."""

    def __init__(self):
        self.inside, self.release = threading.Event(), threading.Event()

    def hold(self):
        self.inside.set()
        assert self.release.wait(30)


def fork_while(start_holder, child_call):
    """Starts a thread that parks inside `hold`, forks while it is there and
    returns what `child_call` did in the child."""
    gate = Gate()
    holder = threading.Thread(target=start_holder, args=(gate,))
    holder.start()
    try:
        assert gate.inside.wait(10)
        return in_child(child_call)
    finally:
        gate.release.set()
        holder.join()


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with threads running
def test_identifiers_after_a_fork_taken_while_another_thread_generates_one(monkeypatch):
    class Gen(AuthBase):
        pass

    class HeldClock:
        def __init__(self, gate):
            self.gate = gate

        def time(self):
            self.gate.hold()
            return time.time()

    def start_holder(gate):
        keyvane.time = HeldClock(gate)
        Gen.id_()

    def child():
        keyvane.time = time
        AuthBase.id_()
        Gen.id_config(1, 2)

    monkeypatch.setattr(keyvane, "time", time)
    # the thread is inside id_ (and so holds its lock) when the fork comes
    assert fork_while(start_holder, child) == 0


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_json_paths_after_a_fork_taken_while_another_thread_parses(monkeypatch):
    original = jsonpath_parser.JsonPathParser.parse

    def start_holder(gate):
        def held(self, *args, **kwargs):
            gate.hold()
            return original(self, *args, **kwargs)

        monkeypatch.setattr(jsonpath_parser.JsonPathParser, "parse", held)
        DictBase._dict_parse("$.held.by.another.thread")

    def child():
        jsonpath_parser.JsonPathParser.parse = original
        assert DictBase._dict_find({"x": {"y": 1}}, "$.x.y.fresh.path", except_result="tavrin_except_result") is None
        assert DictBase._dict_find({"x": {"y": 1}}, "$.x.y") == 1

    assert fork_while(start_holder, child) == 0


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_fork_from_inside_a_helper_leaves_the_child_working(monkeypatch):
    """The forking thread's own hold on the lock unwinds in the child as in the parent."""
    children = []

    class ForkingClock:
        def time(self):
            if not children:
                pid = os.fork()
                if pid == 0:  # the child goes on inside id_, then proves the lock is free
                    keyvane.time = time
                    return time.time()
                children.append(pid)
            return time.time()

    class Gen(AuthBase):
        pass

    monkeypatch.setattr(keyvane, "time", ForkingClock())
    Gen.id_()
    if not children:  # pragma: no cover - the child, out of id_ again
        try:
            Gen.id_()
            Gen.id_config(0, 0)
        except BaseException:
            os._exit(2)
        os._exit(0)
    _, status = os.waitpid(children[0], 0)
    assert os.waitstatus_to_exitcode(status) == 0
