"""The randomized driver under atheris: libFuzzer's mutations choose the
callable, its arguments and how they are passed, and every call is held to
its contract (tests/reliability/contract.py).

    python fuzz/atheris_driver.py -runs=N [libFuzzer options]

The library's modules are native and not instrumented here; the Python code
they call into (the twins, jsonpath-ng, PyYAML, os.path, the standard
library) is, so coverage of those steers the search.  A violation raises and
libFuzzer stops with the input that shows it.  run_atheris.sh installs atheris
and runs this.
"""
import os
import sys
import tempfile
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "bench")):
    sys.path.insert(0, path)

import atheris  # noqa: E402

with atheris.instrument_imports():
    import jsonpath_ng  # noqa: F401,E402
    import yaml  # noqa: F401,E402
    from baseline import cast, chron, fil, guard, key, map, seq  # noqa: F401,E402

from reliability import contract, hostile  # noqa: E402

CATALOGUE = hostile.build_catalogue()
FACADE = {e.name: e for e in hostile.build_catalogue(facade=True)}
NAMES = sorted(hostile.HOSTILE)
PATHS = ["file.txt", "tree", "tree/sub", "data.yaml", "missing", "new", "", ".", "x" * 300, "a\x00b", "\udcff",
         b"file.txt", b"\xff", -1]
ROOT_DIR = tempfile.mkdtemp(prefix="tavrin-atheris-")
TRIED = [0]


def value(fdp, is_path):
    kind = fdp.ConsumeIntInRange(0, 9)
    if is_path:
        return PATHS[fdp.ConsumeIntInRange(0, len(PATHS) - 1)]
    if kind == 0:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 16))
    if kind == 1:
        return fdp.ConsumeFloat()
    if kind == 2:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 40))
    if kind == 3:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 40))
    if kind == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20))
    if kind == 5:
        return [value(fdp, False) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 6:
        return {fdp.ConsumeUnicodeNoSurrogates(3): value(fdp, False) for _ in range(fdp.ConsumeIntInRange(0, 3))}
    if kind == 7:
        return fdp.ConsumeBool()
    return None


def test_one(data):
    fdp = atheris.FuzzedDataProvider(data)
    entry = CATALOGUE[fdp.ConsumeIntInRange(0, len(CATALOGUE) - 1)]
    if fdp.ConsumeBool() and entry.name in FACADE:
        entry = FACADE[entry.name]
    chosen = {}
    for param in entry.params:
        kind = fdp.ConsumeIntInRange(0, 3)
        if kind == 1:
            chosen[param] = ("value", value(fdp, param in entry.paths))
        elif kind == 2:
            name = NAMES[fdp.ConsumeIntInRange(0, len(NAMES) - 1)]
            if (param in entry.paths and name in hostile.FD_LIKE) or name in entry.slow:
                name = "None"
            chosen[param] = ("hostile", name)
    by_keyword = fdp.ConsumeBool()

    def make():
        import copy

        args = entry.base_args()
        for param, (kind, v) in chosen.items():
            args[param] = hostile.HOSTILE[v]() if kind == "hostile" else copy.deepcopy(v)
        if by_keyword:
            return (), args
        return tuple(args[p] for p in entry.params), {}

    TRIED[0] += 1
    with hostile.saved_generator_state(hostile.keyvane.AuthBase, hostile.twin_key.AuthBase):
        found = contract.violations(contract.Call(entry, make, repr(chosen)), ROOT_DIR)
    if found:
        raise AssertionError("\n".join(found))


def main():
    import atexit

    warnings.simplefilter("ignore")
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))
    atexit.register(lambda: print(f"{TRIED[0]} inputs tried", flush=True))  # Fuzz() ends the process
    atheris.Setup(sys.argv, test_one)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
