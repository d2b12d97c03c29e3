"""keyvane: AuthBase's snowflake identifiers, AES texts and SHA-512 digests."""
import hashlib
import signal
import subprocess
import sys
import threading
import time
import types

import pytest
from Crypto.Cipher import AES
from Crypto.Util import Padding
from Crypto.Util.Padding import pad, unpad
from hypothesis import example, given, settings, strategies as st

from baseline import key as twin_module
from baseline.key import AuthBase as Twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases import keyvane
from tavrin_bases.bases.keyvane import AuthBase

REENTERED = "id_() 不可重入：同一线程在生成标识期间（例如在替换的时钟中）再次调用了 id_() 或 id_config()"
FRESH = dict(machine_id=0, datacenter_id=0, sequence=0, last_timestamp=-1)


def generator(base=AuthBase, metaclass=type, **attrs):
    """A subclass with its own generator state, so tests do not share counters."""
    return metaclass("Gen", (base,), {**FRESH, **attrs})


class FakeClock:
    """Stands in for the module `time`: time() reads the scripted milliseconds
    one by one (as seconds, half a millisecond in), then stays at `then` or moves forward
    one millisecond per read."""

    def __init__(self, *millis, then=None, leap=0):
        self.script = list(millis)
        self.leap = leap  # added once the script ran out, so no wait lasts long
        self.reads = 0
        self.last = 0
        self.then = then

    def time(self):
        self.reads += 1
        if self.script:
            self.last = self.script.pop(0)
        elif self.then is not None:
            self.last = self.then
        else:
            self.last += 1 + self.leap
            self.leap = 0
        return (self.last + (0.5 if self.last >= 0 else -0.5)) / 1000  # int() truncates to .last


@pytest.fixture
def clock(monkeypatch):
    """Installs a fake clock frozen at millisecond 1000 (call .set to move it)."""
    fake = FakeClock(then=1000)
    fake.set = lambda ms: setattr(fake, "then", ms)
    monkeypatch.setattr(keyvane, "time", fake)
    return fake


def parts(snowflake):
    return snowflake >> 22, (snowflake >> 17) & 31, (snowflake >> 12) & 31, snowflake & 4095


# ---- the layout ---------------------------------------------------------------------------------------

LAYOUT = [
    # ms, machine_id, datacenter_id
    (1_700_000_000_123, 0, 0),
    (1_700_000_000_123, 3, 7),
    (1_700_000_000_123, 31, 31),
    (1_700_000_000_123, 32, 0),           # spills into the lowest datacenter bit
    (1_700_000_000_123, 0, 32),           # spills into the lowest timestamp bit
    (1_700_000_000_123, -1, 0),           # a negative value swamps every higher bit
    (1_700_000_000_123, 2**32 - 1, 0),    # the largest part kept in 64 bits
    (1_700_000_000_123, 2**32, 2**40),
    (1_700_000_000_123, 10**30, 0),
    (2**41, 1, 1),                        # about seventy years in: past 2**63
    (2**42 - 1, 31, 31),                  # the last timestamp kept in 64 bits
    (2**42, 31, 31),
    (2**70, 0, 0),
    (0, 0, 0),
    (-5, 0, 0),                           # a clock before the epoch
]


@pytest.mark.parametrize("ms, machine_id, datacenter_id", LAYOUT)
def test_layout_of_the_first_identifier(clock, ms, machine_id, datacenter_id):
    # (a clock before the epoch is behind the initial -1: start lower still)
    gen = generator(last_timestamp=min(-1, ms - 1))
    gen.id_config(machine_id, datacenter_id)
    clock.set(ms)
    expected = (ms << 22) | (datacenter_id << 17) | (machine_id << 12) | 0
    assert gen.id_() == expected
    assert type(gen.id_()) is int


def test_first_identifier_with_the_default_configuration(clock):
    gen = generator()
    assert gen.id_() == 1000 << 22
    assert (gen.sequence, gen.last_timestamp) == (0, 1000)


def test_spilled_bits_are_set_in_every_identifier(clock):
    gen = generator()
    gen.id_config(32, 0)
    clock.set(1000)
    first, second = gen.id_(), gen.id_()
    clock.set(1001)
    third = gen.id_()
    assert all(i & (1 << 17) for i in (first, second, third))
    assert parts(third) == (1001, 1, 0, 0)


def test_identifiers_of_one_millisecond_differ_in_the_sequence_only(clock):
    gen = generator()
    gen.id_config(3, 7)
    ids = [gen.id_() for _ in range(5)]
    assert [parts(i) for i in ids] == [(1000, 7, 3, n) for n in range(5)]
    clock.set(1001)
    assert parts(gen.id_()) == (1001, 7, 3, 0)
    assert gen.sequence == 0 and gen.last_timestamp == 1001


# ---- the clock ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("seconds, ms", [
    (1.001, 1000),                # 1.001 * 1000 is 1000.9999999999999: the float product, truncated
    (1_700_000_000.0005, 1_700_000_000_000),
    (1_700_000_000, 1_700_000_000_000),     # an int clock
    (-0.0015, -1),                # truncated towards zero
])
def test_the_timestamp_is_int_of_the_float_product(monkeypatch, seconds, ms):
    monkeypatch.setattr(keyvane, "time", types.SimpleNamespace(time=lambda: seconds))
    assert generator().id_() >> 22 == ms


@pytest.mark.parametrize("clock_module", [
    time,                                                # read natively
    types.SimpleNamespace(time=time.time),               # the genuine function elsewhere: natively too
    types.SimpleNamespace(time=lambda: time.time()),     # called
])
def test_the_clock_is_read_at_each_call(monkeypatch, clock_module):
    monkeypatch.setattr(keyvane, "time", clock_module)
    gen = generator()
    for _ in range(200):
        before = int(time.time() * 1000)
        stamp = gen.id_() >> 22
        after = int(time.time() * 1000)
        assert before <= stamp <= after


def test_a_replaced_time_function_of_the_time_module_is_used(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 12.3456)
    assert generator().id_() >> 22 == 12345
    assert AuthBase._wait_for_next_millisecond(12344) == 12345


@pytest.mark.parametrize("reading, error, text", [
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (None, TypeError, "unsupported operand type(s) for *: 'NoneType' and 'int'"),
])
def test_clock_errors_reach_the_caller(monkeypatch, reading, error, text):
    monkeypatch.setattr(keyvane, "time", types.SimpleNamespace(time=lambda: reading))
    gen = generator()
    with pytest.raises(error) as caught:
        gen.id_()
    assert str(caught.value) == text
    assert (gen.sequence, gen.last_timestamp) == (0, -1)


def test_without_the_time_global_the_name_error_shows(monkeypatch):
    monkeypatch.delattr(keyvane, "time")
    with pytest.raises(NameError, match=r"^name 'time' is not defined$"):
        generator().id_()


# ---- a full millisecond, and the wait -------------------------------------------------------------------

def test_the_4097th_identifier_of_a_millisecond_waits_for_the_next(clock):
    gen = generator()
    ids = [gen.id_() for _ in range(4096)]
    assert [parts(i)[3] for i in ids] == list(range(4096))
    reads = clock.reads
    clock.script = [1000] * 4  # the call's read, then the wait sees the same millisecond thrice
    clock.then = 1001
    wrapped = gen.id_()
    assert parts(wrapped) == (1001, 0, 0, 0)
    assert wrapped > ids[-1]
    assert clock.reads - reads == 1 + 4  # the call's read, then the wait's
    assert (gen.sequence, gen.last_timestamp) == (0, 1001)


def test_the_wait_goes_through_cls_and_its_result_is_the_timestamp(clock):
    seen = []

    class Custom(generator()):
        @staticmethod
        def _wait_for_next_millisecond(last_timestamp):
            seen.append(last_timestamp)
            return 5000

    Custom.sequence, Custom.last_timestamp = 4095, 1000
    assert parts(Custom.id_()) == (5000, 0, 0, 0)
    assert seen == [1000]
    assert Custom.last_timestamp == 5000


@pytest.mark.parametrize("script, last, expected, reads", [
    ([7], -1, 7, 1),
    ([5, 5, 6, 6, 7], 6, 7, 5),
    ([3, 9], 5, 9, 2),            # a clock behind is waited out too
])
def test_wait_for_next_millisecond_reads_until_past(monkeypatch, script, last, expected, reads):
    fake = FakeClock(*script)
    monkeypatch.setattr(keyvane, "time", fake)
    assert AuthBase._wait_for_next_millisecond(last) == expected
    assert fake.reads == reads


def test_wait_for_next_millisecond_on_the_real_clock():
    now = int(time.time() * 1000)
    assert AuthBase._wait_for_next_millisecond(-1) >= now
    assert AuthBase._wait_for_next_millisecond(last_timestamp=now + 3) > now + 3
    assert AuthBase()._wait_for_next_millisecond(now - 1) >= now  # a static method


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_a_long_wait_is_interrupted_by_a_signal():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        started = time.monotonic()
        with pytest.raises(Stop):
            AuthBase._wait_for_next_millisecond(int(time.time() * 1000) + 60_000)
        assert time.monotonic() - started < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_other_threads_run_during_a_wait():
    progress = []
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            progress.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        AuthBase._wait_for_next_millisecond(int(time.time() * 1000) + 100)
        count = len(progress)
    finally:
        stop.set()
        thread.join()
    assert count > 5


# ---- a clock that goes back ------------------------------------------------------------------------------

def test_a_clock_set_back_keeps_counting_in_the_last_millisecond(clock):
    gen = generator()
    before = [gen.id_() for _ in range(3)]
    clock.set(0)  # a second back
    after = [gen.id_() for _ in range(3)]
    assert [parts(i) for i in after] == [(1000, 0, 0, n) for n in (3, 4, 5)]
    assert before + after == sorted(set(before + after))
    assert gen.last_timestamp == 1000
    clock.set(1001)
    assert parts(gen.id_()) == (1001, 0, 0, 0)


def test_a_clock_behind_waits_past_the_last_millisecond_when_the_sequence_wraps(clock):
    gen = generator(sequence=4094, last_timestamp=1000)
    clock.set(400)
    assert parts(gen.id_()) == (1000, 0, 0, 4095)
    clock.script = [400, 700, 1000]
    clock.then = 1001
    assert parts(gen.id_()) == (1001, 0, 0, 0)


# ---- the same steps as the pure-Python twin -----------------------------------------------------------------

INTS = st.integers(min_value=-3, max_value=4100)
STATE_VALUES = st.one_of(INTS, st.integers(min_value=2**63 - 2, max_value=2**64 + 2),
                         st.floats(min_value=-2, max_value=8).map(lambda f: round(f, 1)))
CONFIG_VALUES = st.one_of(st.integers(min_value=-2, max_value=40), st.just(2**40), st.just(2**70),
                          st.just(1.5), st.just("x"))


class Meta(type):
    """A metaclass of no consequence: class attributes are then read and
    written through getattr and setattr."""


def run_steps(base, clock_module, state, script, steps, metaclass=type):
    """Issues identifiers on a fresh subclass of `base` under a scripted clock;
    returns each outcome and the state left behind."""
    gen = generator(base, metaclass, **state)
    fake = FakeClock(*script, leap=2**66)
    saved, clock_module.time = clock_module.time, fake
    outcomes = []
    for step in steps:
        try:
            if step == "id":
                outcomes.append(gen.id_())
            else:
                outcomes.append(gen.id_config(*step))
        except Exception as err:
            outcomes.append((type(err), str(err)))
    clock_module.time = saved
    own = {name: vars(gen).get(name) for name in FRESH}
    return outcomes, own, fake.reads


@settings(max_examples=300, deadline=None)
@given(
    state=st.fixed_dictionaries({
        "sequence": st.one_of(INTS, st.sampled_from([4094, 4095]), STATE_VALUES),
        "last_timestamp": st.one_of(st.integers(min_value=-1, max_value=8), STATE_VALUES),
        "machine_id": CONFIG_VALUES,
        "datacenter_id": CONFIG_VALUES,
    }),
    script=st.lists(st.integers(min_value=-2, max_value=8), max_size=12),
    steps=st.lists(st.one_of(st.just("id"), st.tuples(CONFIG_VALUES, CONFIG_VALUES)), min_size=1, max_size=10),
)
@example(state={"sequence": 4095, "last_timestamp": 5, "machine_id": 1, "datacenter_id": 2},
         script=[5, 5, 2, 6], steps=["id", "id"])
def test_identifiers_match_the_twin(state, script, steps):
    ours = run_steps(AuthBase, keyvane, state, script, steps)
    theirs = run_steps(Twin, twin_module, state, script, steps)
    assert ours == theirs
    assert run_steps(AuthBase, keyvane, state, script, steps, metaclass=Meta) == theirs


def test_bad_configuration_fails_at_the_shift_after_the_state_moved(clock):
    gen = generator()
    gen.id_config("m", 1.5)
    assert (gen.machine_id, gen.datacenter_id) == ("m", 1.5)
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for <<: 'float' and 'int'$"):
        gen.id_()
    assert (gen.sequence, gen.last_timestamp) == (0, 1000)
    gen.id_config(machine_id="m", datacenter_id=1)
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for <<: 'str' and 'int'$"):
        gen.id_()
    assert gen.sequence == 1


@pytest.mark.parametrize("call", [
    lambda: AuthBase.id_config(1),
    lambda: AuthBase.id_config(1, 2, 3),
    lambda: AuthBase.id_config(1, machine_id=2),
    lambda: AuthBase.id_(1),
    lambda: AuthBase._wait_for_next_millisecond(),
    lambda: AuthBase.auth_union("a", "b"),
    lambda: AuthBase.auth_encode("a"),
    lambda: AuthBase.auth_decode(b"", key="k", other=1),
])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


# ---- per-class state ------------------------------------------------------------------------------------------

def test_a_subclass_counts_separately_once_it_has_written(clock, monkeypatch):
    for name, value in FRESH.items():
        monkeypatch.setattr(AuthBase, name, value)

    class Sub(AuthBase):
        pass

    assert parts(AuthBase.id_()) == (1000, 0, 0, 0)
    # Sub starts from what it inherits, then owns its counters
    assert parts(Sub.id_()) == (1000, 0, 0, 1)
    assert {n: vars(Sub)[n] for n in ("sequence", "last_timestamp")} == {"sequence": 1, "last_timestamp": 1000}
    assert "machine_id" not in vars(Sub)
    assert parts(Sub.id_()) == (1000, 0, 0, 2)
    assert parts(AuthBase.id_()) == (1000, 0, 0, 1)
    Sub.id_config(4, 5)
    assert (vars(Sub)["machine_id"], vars(Sub)["datacenter_id"]) == (4, 5)
    assert (AuthBase.machine_id, AuthBase.datacenter_id) == (0, 0)
    assert parts(Sub.id_()) == (1000, 5, 4, 3)
    AuthBase.id_config(9, 9)
    assert parts(Sub.id_()) == (1000, 5, 4, 4)


def test_a_subclass_reads_configuration_inherited_through_several_bases(clock):
    base = generator()
    base.id_config(6, 2)

    class Mixin:
        pass

    class Leaf(Mixin, type("Middle", (base,), {})):
        pass

    assert parts(Leaf.id_()) == (1000, 2, 6, 0)
    base.id_config(7, 3)
    assert parts(Leaf.id_()) == (1000, 3, 7, 1)
    assert "sequence" in vars(Leaf) and "sequence" not in vars(Leaf.__mro__[2])


class Tracing(type):
    """A metaclass that sees every class attribute write."""

    writes = []

    def __setattr__(cls, name, value):
        Tracing.writes.append((name, value))
        super().__setattr__(name, value)


def test_a_class_with_its_own_metaclass_uses_plain_attribute_access(clock):
    Tracing.writes.clear()
    gen = Tracing("Traced", (AuthBase,), dict(FRESH))
    gen.id_(), gen.id_()
    clock.set(1001)
    gen.id_()
    gen.id_config(1, 2)
    # Every write happens, unchanged values included
    assert Tracing.writes == [
        ("sequence", 0), ("last_timestamp", 1000),
        ("sequence", 1), ("last_timestamp", 1000),
        ("sequence", 0), ("last_timestamp", 1001),
        ("machine_id", 1), ("datacenter_id", 2),
    ]
    other = Meta("Other", (AuthBase,), dict(FRESH))
    assert [parts(other.id_()) for _ in range(2)] == [(1001, 0, 0, 0), (1001, 0, 0, 1)]


def test_attributes_that_are_not_ints_are_read_as_python_reads_them(clock):
    class Odd(generator()):
        last_timestamp = 1000.0  # equal to the clock's 1000
        sequence = True          # True + 1 == 2

    assert parts(Odd.id_()) == (1000, 0, 0, 2)
    assert type(Odd.last_timestamp) is int and Odd.last_timestamp == 1000


# ---- threads ----------------------------------------------------------------------------------------------------

def hammer(target, threads=4, per_thread=3000):
    results = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads)

    def work(out):
        barrier.wait()
        for _ in range(per_thread):
            out.append(target())

    pool = [threading.Thread(target=work, args=(out,)) for out in results]
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for t in pool:
            t.start()
        for t in pool:
            t.join(60)
    finally:
        sys.setswitchinterval(old)
    assert not any(t.is_alive() for t in pool)
    return results


def check_unique_and_increasing(results):
    for ids in results:
        assert ids == sorted(ids) and len(set(ids)) == len(ids)
    everything = [i for ids in results for i in ids]
    assert len(set(everything)) == len(everything)


def test_threads_on_the_real_clock_get_distinct_increasing_identifiers():
    gen = generator()
    check_unique_and_increasing(hammer(gen.id_))


def test_threads_with_a_python_clock_that_yields_mid_call(monkeypatch):
    class Yielding:
        reads = 0

        def time(self):
            time.sleep(0)  # hands the interpreter to another thread
            self.reads += 1
            return (self.reads // 1000 + 0.5) / 1000  # a thousand reads a millisecond

    monkeypatch.setattr(keyvane, "time", Yielding())
    gen = generator(sequence=4000, last_timestamp=0)  # wraps after 95 identifiers
    check_unique_and_increasing(hammer(gen.id_, per_thread=500))


def test_a_waiting_caller_lets_the_clock_of_the_holder_run(monkeypatch):
    gen = generator()
    started, results = threading.Event(), {}

    def other():
        started.set()
        results["other"] = gen.id_()

    class HandsOver:
        def time(self):
            # The lock is held: the other caller waits for it, and this clock
            # needs the interpreter back to finish.
            if "thread" not in results:
                results["thread"] = threading.Thread(target=other)
                results["thread"].start()
                started.wait(5)
                time.sleep(0.05)
            return 5.0005

    monkeypatch.setattr(keyvane, "time", HandsOver())
    first = gen.id_()
    results["thread"].join(10)
    assert not results["thread"].is_alive()
    assert results["other"] == first + 1


# ---- re-entry --------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("inner", [
    lambda: AuthBase.id_(),
    lambda: generator().id_(),
    lambda: AuthBase.id_config(1, 2),
])
def test_a_clock_calling_back_into_the_generator_gets_a_runtime_error(monkeypatch, inner):
    caught = []

    class Reentrant:
        def time(self):
            try:
                inner()
            except RuntimeError as err:
                caught.append(err)
            return 0.0075

    monkeypatch.setattr(keyvane, "time", Reentrant())
    gen = generator()
    assert gen.id_() == 7 << 22  # the outer call goes on
    assert [str(e) for e in caught] == [REENTERED]
    monkeypatch.setattr(keyvane, "time", FakeClock(8))
    assert gen.id_() == 8 << 22  # and released the lock


def test_an_override_of_the_wait_calling_id_fails_and_releases_the_lock(clock):
    class Impatient(generator(sequence=4095, last_timestamp=1000)):
        @staticmethod
        def _wait_for_next_millisecond(last_timestamp):
            return Impatient.id_()

    with pytest.raises(RuntimeError) as caught:
        Impatient.id_()
    assert str(caught.value) == REENTERED
    clock.set(1001)
    assert parts(Impatient.id_()) == (1001, 0, 0, 0)


def test_the_wait_itself_takes_no_lock(monkeypatch):
    calls = []

    class Clock:
        inside = False

        def time(self):
            if not self.inside:
                self.inside = True
                calls.append(AuthBase._wait_for_next_millisecond(-1))
                self.inside = False
            return 0.0035

    monkeypatch.setattr(keyvane, "time", Clock())
    assert generator().id_() == 3 << 22
    assert calls == [3]


# ---- AES ---------------------------------------------------------------------------------------------------------

def reference_encode(value, key):
    return AES.new(key.encode("utf-8"), AES.MODE_ECB).encrypt(pad(value.encode("utf-8"), 16))


TEXTS = ["", "a", "x" * 15, "x" * 16, "x" * 17, "é" * 8, "中文与 emoji 🎉", "line\nbreak\x00nul", "y" * 1000]
KEYS = [
    "k" * 16,
    "k" * 24,
    "k" * 32,
    "é" * 8,        # 16 bytes
    "密" * 8,       # 24 bytes: AES-192
    "é" * 16,       # 16 characters, 32 bytes: AES-256
]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("text", TEXTS)
def test_round_trip(text, key):
    secret = AuthBase.auth_encode(text, key)
    assert type(secret) is bytes
    assert secret == reference_encode(text, key)
    assert len(secret) == 16 * (len(text.encode()) // 16 + 1)
    assert AuthBase.auth_decode(secret, key) == text


def test_keywords_and_block_sizes():
    assert len(AuthBase.auth_encode(value="", key="k" * 16)) == 16
    assert len(AuthBase.auth_encode("x" * 16, "k" * 16)) == 32
    assert AuthBase.auth_decode(key="k" * 16, value=AuthBase.auth_encode("hi", "k" * 16)) == "hi"


def test_ecb_gives_equal_blocks_for_equal_blocks():
    secret = AuthBase.auth_encode("A" * 16 + "A" * 16 + "B" * 16, "k" * 16)
    blocks = [secret[i:i + 16] for i in range(0, len(secret), 16)]
    assert len(blocks) == 4
    assert blocks[0] == blocks[1] != blocks[2]
    assert blocks[3] == AuthBase.auth_encode("", "k" * 16)  # a whole block of padding


K16 = "k" * 16
CIPHER = AES.new(K16.encode(), AES.MODE_ECB)

ERRORS = [
    # encode: the key
    ("auth_encode", ("x", "k" * 15), ValueError, "Incorrect AES key length (15 bytes)"),
    ("auth_encode", ("x", ""), ValueError, "Incorrect AES key length (0 bytes)"),
    ("auth_encode", ("x", "k" * 33), ValueError, "Incorrect AES key length (33 bytes)"),
    ("auth_encode", ("x", "中" * 16), ValueError, "Incorrect AES key length (48 bytes)"),
    ("auth_encode", ("x", K16.encode()), AttributeError, "'bytes' object has no attribute 'encode'"),
    ("auth_encode", (5, "k" * 15), ValueError, "Incorrect AES key length (15 bytes)"),  # the key first
    # encode: the value
    ("auth_encode", (5, K16), AttributeError, "'int' object has no attribute 'encode'"),
    ("auth_encode", ("\udc80", K16), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"),
    # decode
    ("auth_decode", (b"x" * 16, "k" * 17), ValueError, "Incorrect AES key length (17 bytes)"),
    ("auth_decode", ("text" * 4, K16), TypeError, "Object type <class 'str'> cannot be passed to C code"),
    ("auth_decode", (b"x" * 15, K16), ValueError, "Data must be aligned to block boundary in ECB mode"),
    ("auth_decode", (b"", K16), ValueError, "Zero-length input cannot be unpadded"),
    ("auth_decode", (CIPHER.encrypt(b"a" * 15 + b"\x00"), K16), ValueError, "Padding is incorrect."),
    ("auth_decode", (CIPHER.encrypt(b"a" * 15 + b"\x11"), K16), ValueError, "Padding is incorrect."),
    ("auth_decode", (CIPHER.encrypt(b"a" * 14 + b"\x03\x02"), K16), ValueError, "PKCS#7 padding is incorrect."),
    ("auth_decode", (CIPHER.encrypt(b"a" * 13 + b"\x01\x03\x03"), K16), ValueError,
     "PKCS#7 padding is incorrect."),
    ("auth_decode", (AuthBase.auth_encode("secret", K16), "j" * 16), ValueError, None),  # wrong key
    ("auth_decode", (CIPHER.encrypt(b"\xff" + b"\x0f" * 15), K16), UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ("auth_decode", (CIPHER.encrypt(b"ok\xe4\xb8" + b"\x0c" * 12), K16), UnicodeDecodeError,
     "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"),
    # digest
    ("auth_union", (b"bytes",), AttributeError, "'bytes' object has no attribute 'encode'"),
    ("auth_union", (None,), AttributeError, "'NoneType' object has no attribute 'encode'"),
    ("auth_union", ("\ud800",), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
]


@pytest.mark.parametrize("method, args, error, text", ERRORS)
def test_library_errors_reach_the_caller(method, args, error, text):
    with pytest.raises(error) as caught:
        getattr(AuthBase, method)(*args)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value) == text


def test_a_decode_error_carries_the_unpadded_bytes():
    with pytest.raises(UnicodeDecodeError) as caught:
        AuthBase.auth_decode(CIPHER.encrypt(b"ok\xff" + b"\x0d" * 13), K16)
    assert caught.value.object == b"ok\xff"
    assert (caught.value.start, caught.value.end) == (2, 3)


# ---- SHA-512 -------------------------------------------------------------------------------------------------------

EMPTY_SHA512 = ("CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
                "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E")


@pytest.mark.parametrize("text", ["", "abc", "中文", "🎉" * 100, "x" * 10_000])
def test_digest(text):
    result = AuthBase.auth_union(value=text)
    assert result == hashlib.sha512(text.encode()).hexdigest().upper()
    assert len(result) == 128 and result == result.upper()


def test_digest_of_the_empty_string():
    assert AuthBase.auth_union("") == EMPTY_SHA512


# ---- globals are looked up at call time; the native steps equal the Python ones ----------------------------------------

def wrapped_globals(monkeypatch):
    """Replaces AES, pad, unpad and hashlib by wrappers that do the same through Python."""
    monkeypatch.setattr(keyvane, "AES", types.SimpleNamespace(
        new=lambda key, mode: AES.new(key, mode), MODE_ECB=AES.MODE_ECB, block_size=AES.block_size))
    monkeypatch.setattr(keyvane, "pad", lambda data, size: pad(data, size))
    monkeypatch.setattr(keyvane, "unpad", lambda data, size: unpad(data, size))
    monkeypatch.setattr(keyvane, "hashlib", types.SimpleNamespace(sha512=lambda: hashlib.sha512()))


def outcome(fn, *args):
    try:
        return ("value", fn(*args))
    except Exception as err:
        return ("error", type(err), str(err))


TEXT = st.text(max_size=40)
KEY = st.one_of(st.text(min_size=4, max_size=16).map(lambda s: (s * 32)[:16]),
                st.sampled_from(KEYS), st.text(max_size=34))


@settings(max_examples=200, deadline=None)
@given(text=TEXT, key=KEY, raw=st.binary(max_size=48))
@example(text="", key="k" * 16, raw=b"\x00" * 16)
@example(text="\ud800", key="é" * 16, raw=b"")
def test_native_steps_equal_the_python_steps(text, key, raw):
    key16 = ("k" + key.encode("utf-8", "surrogatepass").hex())[:16].ljust(16, "k")
    # ciphertexts whose plaintext is anything: bad padding, bad UTF-8, good text
    secrets = [raw, AES.new(key16.encode(), AES.MODE_ECB).encrypt(raw[: len(raw) // 16 * 16])]
    calls = [(AuthBase.auth_encode, text, key), (AuthBase.auth_union, text)]
    calls += [(AuthBase.auth_decode, s, k) for s in secrets for k in (key, key16)]
    native = [outcome(*call) for call in calls]
    with pytest.MonkeyPatch.context() as m:
        wrapped_globals(m)
        generic = [outcome(*call) for call in calls]
    assert native == generic


def test_replaced_globals_are_called(monkeypatch):
    calls = []

    def spy(name, fn):
        def wrapper(*args, **kwargs):
            calls.append(name)
            return fn(*args, **kwargs)
        return wrapper

    monkeypatch.setattr(keyvane, "pad", spy("pad", pad))
    monkeypatch.setattr(keyvane, "unpad", spy("unpad", unpad))
    monkeypatch.setattr(keyvane, "AES", types.SimpleNamespace(
        new=spy("new", AES.new), MODE_ECB=AES.MODE_ECB, block_size=16))
    monkeypatch.setattr(keyvane, "hashlib", types.SimpleNamespace(sha512=spy("sha512", hashlib.sha512)))
    assert AuthBase.auth_decode(AuthBase.auth_encode("t", K16), K16) == "t"
    assert AuthBase.auth_union("t") == hashlib.sha512(b"t").hexdigest().upper()
    assert calls == ["new", "pad", "new", "unpad", "sha512"]


def test_replaced_attributes_of_the_aes_module_and_its_cipher_are_called(monkeypatch):
    calls = []
    genuine_new = AES.new
    monkeypatch.setattr(AES, "new", lambda key, mode: calls.append(("new", key, mode)) or genuine_new(key, mode))
    mode_class = type(genuine_new(b"k" * 16, AES.MODE_ECB))
    for name in ("encrypt", "decrypt"):
        genuine = getattr(mode_class, name)
        monkeypatch.setattr(mode_class, name,
                            lambda self, data, _f=genuine, _n=name: calls.append((_n, data)) or _f(self, data))
    secret = AuthBase.auth_encode("abc", K16)
    assert AuthBase.auth_decode(secret, K16) == "abc"
    assert calls == [("new", K16.encode(), AES.MODE_ECB), ("encrypt", b"abc" + b"\x0d" * 13),
                     ("new", K16.encode(), AES.MODE_ECB), ("decrypt", secret)]


def test_changed_attributes_of_the_genuine_modules_are_honoured(monkeypatch):
    cipher = AES.new(K16.encode(), AES.MODE_ECB)
    with monkeypatch.context() as m:
        # another block size
        m.setattr(AES, "block_size", 32)
        assert AuthBase.auth_encode("abc", K16) == cipher.encrypt(b"abc" + b"\x1d" * 29)
        assert AuthBase.auth_decode(AuthBase.auth_encode("abc", K16), K16) == "abc"
        m.setattr(AES, "block_size", 300)  # more than a byte of padding: the library's own error
        with pytest.raises(ValueError, match=r"^bytes must be in range\(0, 256\)$"):
            AuthBase.auth_encode("abc", K16)
    # a different padding style by default: the function is called, not imitated
    monkeypatch.setattr(Padding.pad, "__defaults__", ("x923",))
    monkeypatch.setattr(Padding.unpad, "__defaults__", ("x923",))
    secret = AuthBase.auth_encode("abc", K16)
    assert secret == cipher.encrypt(b"abc" + b"\x00" * 12 + b"\x0d")
    assert AuthBase.auth_decode(secret, K16) == "abc"
    # another digest
    monkeypatch.setattr(hashlib, "sha512", hashlib.sha256)
    assert AuthBase.auth_union("") == hashlib.sha256().hexdigest().upper()


STAND_INS = [
    ("len", lambda real: lambda data: real(data)),                       # counting
    ("bytes", lambda real: lambda *args: real(*args)),                   # counting
    ("len", lambda real: lambda data: 1 / 0),                            # raising
    ("len", lambda real: lambda data: real(data) + 1),                   # misbehaving
    ("bytes", lambda real: lambda values: real([values[0] ^ 1])),        # misbehaving
]
STAND_IN_IDS = ["len counted", "bytes counted", "len raises", "len lies", "bytes lie"]


# A builtins.bytes that is no type breaks the cipher library's own isinstance
# checks first: among the builtins only len is replaced.
@pytest.mark.parametrize("where, name, stand_in",
                         [("padding module", n, f) for n, f in STAND_INS]
                         + [("builtins", n, f) for n, f in STAND_INS if n == "len"],
                         ids=[f"{i} in the padding module" for i in STAND_IN_IDS]
                         + [f"{i} in builtins" for (n, _), i in zip(STAND_INS, STAND_IN_IDS) if n == "len"])
def test_names_the_padding_functions_read_are_honoured(monkeypatch, where, name, stand_in):
    """pad() and unpad() read len, bytes, min and ValueError when they run: a
    replacement in the padding module or among the builtins is called as often
    as the functions themselves call it, and its answers count."""
    import builtins

    real = getattr(builtins, name)
    calls = []
    inner = stand_in(real)
    plain = (bytes, int, list)  # read now: `bytes` itself may be the stand-in below

    def counted(*args):
        # the cipher library calls them too, with objects of its own: kept by kind
        calls.append(tuple(a if isinstance(a, plain) else type(a).__name__ for a in args))
        return inner(*args)

    def outcomes(encode, decode):
        found = []
        for text in ("abc", "", "x" * 16):
            try:
                secret = encode(text, K16)
                found.append(("encoded", secret, decode(secret, K16)))
            except Exception as error:
                found.append(("error", type(error), str(error)))
        return found

    def plain_encode(text, key):
        return AES.new(key.encode("utf-8"), AES.MODE_ECB).encrypt(Padding.pad(text.encode("utf-8"), AES.block_size))

    def plain_decode(secret, key):
        plain = AES.new(key.encode("utf-8"), AES.MODE_ECB).decrypt(secret)
        return Padding.unpad(plain, AES.block_size).decode()

    target = Padding if where == "padding module" else builtins
    with monkeypatch.context() as m:
        m.setattr(target, name, counted, raising=False)
        native = outcomes(AuthBase.auth_encode, AuthBase.auth_decode)
        native_calls, calls[:] = calls[:], []
        reference = outcomes(plain_encode, plain_decode)
    assert native == reference
    assert native_calls == calls and calls  # the same calls, and some were made


def test_a_str_subclass_is_encoded_by_its_own_method():
    class Shouting(str):
        def encode(self, *args, **kwargs):
            assert (args, kwargs) in [(("utf-8",), {}), ((), {"encoding": "utf-8"})]
            return b"X" * 16

    assert AuthBase.auth_union(Shouting("abc")) == hashlib.sha512(b"X" * 16).hexdigest().upper()
    assert AuthBase.auth_encode("abc", Shouting("key")) == AuthBase.auth_encode("abc", "X" * 16)


# ---- layout and introspection ----------------------------------------------------------------------------------------

def test_module_namespace_and_class_layout():
    # in a fresh interpreter: tests here delete and restore globals
    code = "from tavrin_bases.bases import keyvane; print([n for n in vars(keyvane) if n[:2] != '__'])"
    names = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    assert names.strip() == str(["hashlib", "time", "AES", "pad", "unpad", "AuthBase"])
    assert keyvane.time is time and keyvane.hashlib is hashlib
    assert keyvane.AES is AES and keyvane.pad is pad and keyvane.unpad is unpad
    assert AuthBase.__bases__ == (object,)
    assert AuthBase.__module__ == "keyvane" and AuthBase.__qualname__ == "AuthBase"
    members = [n for n in vars(AuthBase) if not n.startswith("__")]
    assert members == ["machine_id", "datacenter_id", "sequence", "last_timestamp", "id_config", "id_",
                       "_wait_for_next_millisecond", "auth_encode", "auth_decode", "auth_union"]
    kinds = {n: type(vars(AuthBase)[n]) for n in members[4:]}
    assert kinds.pop("_wait_for_next_millisecond") is staticmethod
    assert set(kinds.values()) == {classmethod}
    for name in members[4:]:
        function = getattr(AuthBase, name)
        assert function.__module__ == "keyvane"
        assert function.__qualname__ == "AuthBase." + name
        assert not hasattr(function, "__wrapped__")  # nothing is guarded


@pytest.mark.parametrize("name, first_line", [
    ("id_config", "AuthBase.id_config(cls, machine_id, datacenter_id)"),
    ("id_", "AuthBase.id_(cls)"),
    ("_wait_for_next_millisecond", "AuthBase._wait_for_next_millisecond(last_timestamp)"),
    ("auth_encode", "AuthBase.auth_encode(cls, value, key)"),
    ("auth_decode", "AuthBase.auth_decode(cls, value, key)"),
    ("auth_union", "AuthBase.auth_union(cls, value)"),
])
def test_docstrings(name, first_line):
    lines = getattr(AuthBase, name).__doc__.splitlines()
    assert lines[0] == first_line and lines[1] == "" and lines[2].strip()


# ---- nothing leaks -------------------------------------------------------------------------------------------------------

def fill_sequence_cache():
    """Runs a full millisecond once, so every sequence number's int exists."""
    saved = keyvane.time
    keyvane.time = FakeClock(then=1)
    try:
        gen = generator()
        for _ in range(4096):
            gen.id_()
    finally:
        keyvane.time = saved


LEAKY_GEN = generator()
LEAKY_SUB = type("LeakySub", (LEAKY_GEN,), {})
SECRET = AuthBase.auth_encode("some text", K16)
BAD_PADDING = CIPHER.encrypt(b"a" * 15 + b"\x00")

LEAK_CALLS = [
    ("id_", lambda: LEAKY_GEN.id_()),
    ("id_ inherited state", lambda: LEAKY_SUB.id_()),
    ("id_ big parts", lambda: (LEAKY_SUB.id_config(2**40, 2**70), LEAKY_SUB.id_(), LEAKY_SUB.id_config(1, 2))),
    ("id_ bad config", quietly(lambda: (LEAKY_SUB.id_config("x", 0), LEAKY_SUB.id_()))),
    ("id_config", lambda: LEAKY_GEN.id_config(3, 4)),
    ("wait", lambda: AuthBase._wait_for_next_millisecond(-1)),
    ("auth_encode", lambda: AuthBase.auth_encode("some text", K16)),
    ("auth_encode bad key", quietly(AuthBase.auth_encode, "x", "short")),
    ("auth_decode", lambda: AuthBase.auth_decode(SECRET, K16)),
    ("auth_decode bad padding", quietly(AuthBase.auth_decode, BAD_PADDING, K16)),
    ("auth_decode bad utf-8", quietly(AuthBase.auth_decode, CIPHER.encrypt(b"\xff" * 15 + b"\x01"), K16)),
    ("auth_union", lambda: AuthBase.auth_union("some text")),
    ("auth_union fails", quietly(AuthBase.auth_union, b"x")),
    ("binding", quietly(AuthBase.id_config, 1)),
]


@pytest.mark.parametrize("name, call", LEAK_CALLS)
def test_no_leaks(name, call):
    fill_sequence_cache()
    assert_no_leak(call)


@pytest.mark.parametrize("name", ["id_", "wait", "reentry"])
def test_no_leaks_with_a_python_clock(monkeypatch, name):
    fill_sequence_cache()
    gen = generator()  # its own counters: this clock starts at millisecond 0
    if name == "reentry":
        monkeypatch.setattr(keyvane, "time", types.SimpleNamespace(time=lambda: gen.id_()))
    else:
        monkeypatch.setattr(keyvane, "time", FakeClock())
    call = {"id_": gen.id_, "wait": lambda: AuthBase._wait_for_next_millisecond(-1),
            "reentry": quietly(gen.id_)}[name]
    assert_no_leak(call)


def test_no_leaks_through_the_python_steps(monkeypatch):
    wrapped_globals(monkeypatch)
    assert_no_leak(lambda: AuthBase.auth_decode(AuthBase.auth_encode("abc", K16), K16))
    assert_no_leak(lambda: AuthBase.auth_union("abc"))
