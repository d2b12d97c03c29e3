"""Runs the benchmarks side by side and prints one table of ratios.

    python bench/run.py                 # every bench_*.py
    python bench/run.py castvane        # only the named modules
    python bench/run.py --json out.json # also write the results as JSON
"""
import argparse
import glob
import importlib
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402


def module_names(requested=()):
    """The modules with a bench_<name>.py here, or those requested (checked)."""
    available = sorted(os.path.basename(p)[len("bench_"):-3] for p in glob.glob(os.path.join(HERE, "bench_*.py")))
    unknown = [name for name in requested if name not in available]
    if unknown:
        raise SystemExit(f"no benchmarks for {', '.join(unknown)}: choose from {', '.join(available)}")
    return list(requested) or available


def load_cases(name):
    return importlib.import_module(f"bench_{name}").cases()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="*", help="module names, e.g. castvane (default: all)")
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--budget", type=float, default=0.04, help="seconds per timing round")
    args = parser.parse_args(argv)

    names = module_names(args.modules)
    print(f"Python {platform.python_version()} on {platform.machine()}, {os.cpu_count()} cores")
    results = []
    for name in names:
        print(f"{name}:")
        results += harness.run(load_cases(name), rounds=args.rounds, budget=args.budget)
    print()
    print(harness.table(results))
    if args.json:
        harness.dump(results, args.json)
    return 0 if all(r.met for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
