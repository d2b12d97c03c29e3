"""A randomized driver over every public callable: hypothesis draws the
callable, for each parameter a valid value, a generated one or a hostile one,
and whether they go by position or by keyword; contract.violations says what
the call must do (the guard's contract, the twin's outcome, interrupts that
come out untouched).

    python tests/reliability/random_driver.py [examples] [--seed S]

runs the driver for that many examples (default 20 000) and prints how many
inputs it tried and what it found.  The suite runs a bounded number.
"""
import copy
import os
import string
import sys
import tempfile
from datetime import date, datetime, timedelta, timezone
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (os.path.dirname(HERE), os.path.join(os.path.dirname(os.path.dirname(HERE)), "bench")):
    if path not in sys.path:
        sys.path.insert(0, path)

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from reliability import contract, hostile  # noqa: E402

CATALOGUE = hostile.build_catalogue()
FACADE = {e.name: e for e in hostile.build_catalogue(facade=True)}

# Text near the forms the helpers read: dates, zones, JsonPaths, boolean
# words, numbers, file names of the sandbox.
WORDS = ["2025-06-25", "2025-6-5 1:2", "2025-06-25T10:30:45.5Z", "2025-06-25 10:30-05:30", "２０２５-０６-２５",
         "now", "today", "tomorrow", "UTC", "Asia/Shanghai", "No/Such_Zone", "local", "$.a.b[0]", "$..*",
         "$.items[*]", "$[?(@.c)]", "$.a.x", "yes", " Off ", "1", "3.14159", "1e-3", "-0", "%Y-%m-%d", "%f",
         "file.txt", "tree", "tree/sub", "data.yaml", "missing", "new.txt", "", "tavrin_except_result", "r", "rb",
         "w", "a", "utf-8", "latin-1", "k" * 16, "k" * 24]
SURROGATES = ["\ud800", "\udcff", "a\udc80b"]

scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(), st.integers(min_value=-(2**70), max_value=2**70), st.sampled_from([0, 1, -1, 2**63, 10**30]),
    st.floats(), st.decimals(allow_nan=True, allow_infinity=True),
    st.text(max_size=30), st.text(alphabet=string.digits + "-:T .Z+", max_size=32), st.sampled_from(WORDS),
    st.sampled_from(SURROGATES), st.binary(max_size=20),
    st.datetimes(timezones=st.sampled_from([None, timezone.utc, timezone(timedelta(hours=-5, minutes=-30))])),
    st.dates(), st.timedeltas(), st.sampled_from([timezone.utc, timezone(timedelta(hours=8))]),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.tuples(inner, inner),
                            st.dictionaries(st.sampled_from(["a", "b", "items", "c", 1]), inner, max_size=4)),
    max_leaves=8,
)
path_values = st.one_of(
    st.sampled_from(["file.txt", "tree", "tree/sub", "tree/a.txt", "data.yaml", "missing", "new", "", ".",
                     "tree/../file.txt", "x" * 300, "a\x00b", "\udcff"]),
    st.sampled_from([b"file.txt", b"tree", b"\xff"]), st.integers(max_value=-1),
    st.sampled_from(["file.txt", "tree"]).map(hostile.FsPath),
)
hostile_names = st.sampled_from(sorted(hostile.HOSTILE))


@st.composite
def calls(draw):
    entry = draw(st.sampled_from(CATALOGUE))
    if draw(st.integers(0, 4)) == 0 and entry.name in FACADE:
        entry = FACADE[entry.name]
    chosen = {}
    for param in entry.params:
        kind = draw(st.sampled_from(["base", "base", "drawn", "hostile"]))
        if kind == "drawn":
            chosen[param] = ("value", draw(path_values if param in entry.paths else values))
        elif kind == "hostile":
            name = draw(hostile_names.filter(lambda n: not (param in entry.paths and n in hostile.FD_LIKE)))
            if name in entry.slow:
                name = "None"
            chosen[param] = ("hostile", name)
    by_keyword = draw(st.booleans())
    label = ", ".join(f"{p}={v[1]!r:.60}" for p, v in chosen.items()) or "base"

    def make():
        args = entry.base_args()
        for param, (kind, value) in chosen.items():
            # each call gets its own copy: the native call may change what it is given
            args[param] = hostile.HOSTILE[value]() if kind == "hostile" else copy.deepcopy(value)
        if by_keyword:
            return (), args
        return tuple(args[p] for p in entry.params), {}

    return contract.Call(entry, make, label + (" (keyword)" if by_keyword else ""))


TRIED = [0]


def check_one(call, root):
    TRIED[0] += 1
    found = contract.violations(call, root)
    assert not found, "\n".join(found)


def drive(examples, seed=None):
    root = tempfile.mkdtemp(prefix="tavrin-driver-")

    @settings(max_examples=examples, deadline=None, database=None, derandomize=seed is not None,
              suppress_health_check=list(HealthCheck))
    @given(calls())
    def run(call):
        with hostile.saved_generator_state(hostile.keyvane.AuthBase, hostile.twin_key.AuthBase):
            check_one(call, root)

    run()
    return TRIED[0]


if __name__ == "__main__":
    import warnings

    warnings.simplefilter("ignore", DeprecationWarning)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    count = int(sys.argv[1]) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else 20_000
    tried = drive(count)
    print(f"{tried} inputs tried over {len(CATALOGUE)} callables: no violation")
