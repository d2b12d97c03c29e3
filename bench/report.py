"""The benchmark report: every benchmark side by side in one run, one table of
ratios, the table written into README.md and a bar chart into docs/bench.png.

    python bench/report.py                    # every bench_*.py
    python bench/report.py castvane seqvane   # only these modules
    python bench/report.py --no-write         # print the table, touch no file

The table goes into README.md between the lines <!-- bench:start --> and
<!-- bench:end -->; nothing else in the README changes, and without those
lines the README is left alone (the table is still printed).  The chart
needs matplotlib in the environment that runs this script (for example
`.venv/bin/pip install matplotlib`); it is not a dependency of the package.
"""
from __future__ import annotations

import argparse
import datetime
import os
import platform
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import harness  # noqa: E402
import run  # noqa: E402

START = "<!-- bench:start -->"
END = "<!-- bench:end -->"
README = os.path.join(ROOT, "README.md")
CHART = os.path.join(ROOT, "docs", "bench.png")


# ---- where it ran ---------------------------------------------------------------


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Hardware", "Processor") and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "an unknown CPU"


def machine() -> dict:
    return {
        "cpu": cpu_model(),
        "cores": os.cpu_count() or 1,
        "python": f"{platform.python_implementation()} {platform.python_version()}",
        "date": datetime.datetime.now(datetime.timezone.utc).date().isoformat(),
    }


def busy_warning(cores: int) -> str | None:
    try:
        load = os.getloadavg()[0]
    except OSError:
        return None
    if load > cores / 2:
        return (f"note: the machine is busy (load {load:.2f} on {cores} cores); "
                "ratios are measured side by side but may still be noisy")
    return None


# ---- the text ---------------------------------------------------------------------


def block(results: list[harness.Result], where: dict, modules: list[str], everything: bool,
          chart: str | None) -> str:
    """The README's benchmark section, markers included."""
    scope = "every benchmark in `bench/`" if everything else "the benchmarks of " + ", ".join(
        f"`{name}`" for name in modules)
    lines = [
        START,
        f"Ratios are baseline time / our time, {scope} measured side by side in one run of "
        "`python bench/report.py`, "
        f"on {where['date']} with {where['python']} on {where['cpu']} ({where['cores']} cores).",
        "",
        harness.table(results),
    ]
    if chart:
        lines += ["", f"![Benchmark ratios, log scale]({chart})"]
    lines.append(END)
    return "\n".join(lines)


def splice(text: str, section: str) -> str | None:
    """text with the lines from START to END (both included) replaced by
    section; None when the markers are missing, repeated or out of order."""
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.strip() == START]
    ends = [i for i, line in enumerate(lines) if line.strip() == END]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        return None
    first, last = starts[0], ends[0]
    newline = "\r\n" if lines[first].endswith("\r\n") else "\n"  # the file's own line ends
    ending = newline if lines[last].endswith("\n") else ""
    return "".join(lines[:first]) + section.replace("\n", newline) + ending + "".join(lines[last + 1:])


def write_readme(path: str, section: str) -> bool:
    with open(path, encoding="utf-8", newline="") as handle:
        text = handle.read()
    updated = splice(text, section)
    if updated is None:
        return False
    if updated != text:
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="utf-8", newline="") as handle:
            handle.write(updated)
        os.replace(temporary, path)
    return True


# ---- the chart ---------------------------------------------------------------------


def draw_chart(results: list[harness.Result], where: dict, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    labels = [f"{r.group}: {r.name}" for r in results]
    ratios = [r.ratio for r in results]
    rows = list(range(len(results)))[::-1]  # the first case at the top
    fig, ax = plt.subplots(figsize=(11, 1.2 + 0.32 * len(results)))
    colours = ["#4c9a5b" if r.met else "#c8553d" for r in results]
    # Each bar runs from 1x (as fast as the baseline) to the case's ratio:
    # to the right when faster, to the left when slower.
    ax.barh(rows, [ratio - 1.0 for ratio in ratios], left=1.0, color=colours, height=0.7)
    ax.set_xscale("log")
    low = min(min(ratios), 1.0) / 1.6
    high = max(max(ratios), *(r.goal.value for r in results if r.goal.kind == "ratio"), 1.0) * 1.8
    ax.set_xlim(low, high)
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}x"))
    ax.xaxis.set_minor_formatter(matplotlib.ticker.FuncFormatter(
        lambda x, _: f"{x:g}x" if round(x * 10) in (2, 5, 20, 30, 50) else ""))
    ax.axvline(1.0, color="black", linewidth=1)

    goal_rows = [row for row, r in zip(rows, results) if r.goal.kind == "ratio"]
    goal_values = [r.goal.value for r in results if r.goal.kind == "ratio"]
    ax.scatter(goal_values, goal_rows, marker="|", s=260, color="black", zorder=3, label="goal")
    for row, r in zip(rows, results):
        if r.goal.kind == "ratio":
            note = f" {r.ratio:.2f}x"
        else:  # a cost in nanoseconds, not a ratio: written out instead of drawn
            note = f" {(r.ours - r.base) * 1e9:+.0f} ns (goal {r.goal.text()})"
        ax.text(max(r.ratio, 1.0), row, note, va="center", fontsize=8)

    ax.set_yticks(rows, labels, fontsize=8)
    ax.set_xlabel("baseline time / our time (log scale): right of 1x we are faster, left of it slower")
    ax.set_title(f"tavrin_bases against its pure-Python baselines: {where['python']}, {where['cpu']}, "
                 f"{where['cores']} cores, {where['date']}", fontsize=9)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---- the command -------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="*", help="module names, e.g. castvane (default: all)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--budget", type=float, default=0.04, help="seconds per timing round")
    parser.add_argument("--readme", default=README, help="the README to write the table into")
    parser.add_argument("--chart", default=CHART, help="where to write the bar chart (PNG)")
    parser.add_argument("--no-write", action="store_true", help="only print the table")
    args = parser.parse_args(argv)

    names = run.module_names(args.modules)
    where = machine()
    print(f"{where['python']} on {where['cpu']}, {where['cores']} cores, {where['date']}")
    warning = busy_warning(where["cores"])
    if warning:
        print(warning)
    cases = [case for name in names for case in run.load_cases(name)]
    results = harness.run(cases, rounds=args.rounds, budget=args.budget)

    chart_link = None
    if not args.no_write:
        try:
            draw_chart(results, where, args.chart)
        except ImportError:
            print(f"\nmatplotlib is not installed here, so {args.chart} was not drawn: install it into the "
                  f"environment that runs this script ({sys.executable} -m pip install matplotlib).")
        else:
            chart_link = os.path.relpath(args.chart, os.path.dirname(os.path.abspath(args.readme)))

    section = block(results, where, names, everything=not args.modules, chart=chart_link)
    print()
    print(section)
    if not args.no_write:
        if write_readme(args.readme, section):
            print(f"\nwritten into {args.readme}" + (f", chart in {args.chart}" if chart_link else ""))
        else:
            print(f"\n{args.readme} has no single pair of benchmark markers, so it was left as it is. "
                  "To have this table written into it, put these two lines, in this order, where the "
                  f"table belongs:\n{START}\n{END}")
    missed = [r for r in results if not r.met]
    if missed:
        print(f"\n{len(missed)} case(s) below their goal: " + "; ".join(f"{r.group} {r.name}" for r in missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
