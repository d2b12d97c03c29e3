"""Side-by-side timing of the library against its pure-Python twins.

Each case names a statement for our module and the same statement for the
baseline in bench/baseline; both run in the same process, alternately, and
the best of several rounds is kept for each.  Statements are timed as text
(not wrapped in a lambda) so that no extra call is added to either side.
"""
from __future__ import annotations

import dataclasses
import json
import math
import timeit
from typing import Callable


@dataclasses.dataclass(frozen=True)
class Goal:
    """What a case must show: baseline/ours >= ratio, or ours - baseline <= ns."""

    kind: str  # "ratio" or "overhead"
    value: float

    def met(self, ours: float, base: float) -> bool:
        if self.kind == "ratio":
            return base / ours >= self.value
        return (ours - base) * 1e9 <= self.value

    def text(self) -> str:
        return f">= {self.value:g}x" if self.kind == "ratio" else f"<= +{self.value:g} ns"


def faster(times: float) -> Goal:
    return Goal("ratio", times)


NOT_SLOWER = Goal("ratio", 1.0)


def overhead_at_most(ns: float) -> Goal:
    return Goal("overhead", ns)


@dataclasses.dataclass
class Case:
    group: str
    name: str
    ours: str | Callable[[], object]
    base: str | Callable[[], object]
    env: dict
    goal: Goal
    setup: str = "pass"
    # Runs before each timing round (e.g. to rebuild a file tree); not timed.
    before_round: Callable[[], None] | None = None
    number: int | None = None


@dataclasses.dataclass
class Result:
    group: str
    name: str
    ours: float  # seconds per call
    base: float
    goal: Goal

    @property
    def ratio(self) -> float:
        return self.base / self.ours

    @property
    def met(self) -> bool:
        return self.goal.met(self.ours, self.base)

    def as_dict(self) -> dict:
        return {"group": self.group, "name": self.name, "ours_ns": self.ours * 1e9,
                "base_ns": self.base * 1e9, "ratio": self.ratio, "goal": self.goal.text(),
                "met": self.met}


def _calibrate(timer: timeit.Timer, budget: float) -> int:
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= budget or number >= 10**7:
            return max(1, int(number * budget / max(elapsed, 1e-9)))
        number *= 4 if elapsed < budget / 16 else 2


def measure(case: Case, rounds: int = 7, budget: float = 0.04) -> Result:
    ours = timeit.Timer(case.ours, setup=case.setup, globals=case.env)
    base = timeit.Timer(case.base, setup=case.setup, globals=case.env)
    if case.before_round:
        case.before_round()
    number = case.number or _calibrate(base, budget)
    best_ours = best_base = math.inf
    for _ in range(rounds):
        for timer, is_ours in ((ours, True), (base, False)):
            if case.before_round:
                case.before_round()
            per_call = timer.timeit(number) / number
            if is_ours:
                best_ours = min(best_ours, per_call)
            else:
                best_base = min(best_base, per_call)
    return Result(case.group, case.name, best_ours, best_base, case.goal)


def _format_time(seconds: float) -> str:
    ns = seconds * 1e9
    if ns < 10_000:
        return f"{ns:.0f} ns"
    if ns < 10_000_000:
        return f"{ns / 1000:.1f} us"
    return f"{ns / 1e6:.1f} ms"


def table(results: list[Result]) -> str:
    rows = ["| module | case | ours | baseline | ratio | goal | met |",
            "|---|---|---:|---:|---:|---|:-:|"]
    for r in results:
        rows.append(f"| {r.group} | {r.name} | {_format_time(r.ours)} | {_format_time(r.base)} "
                    f"| {r.ratio:.2f}x | {r.goal.text()} | {'yes' if r.met else 'NO'} |")
    return "\n".join(rows)


def run(cases: list[Case], rounds: int = 7, budget: float = 0.04, echo=print) -> list[Result]:
    results = []
    for case in cases:
        result = measure(case, rounds=rounds, budget=budget)
        echo(f"  {case.group:10s} {case.name:48s} {result.ratio:7.2f}x  {case.goal.text():>12s}"
             f"  {'' if result.met else '<- below goal'}")
        results.append(result)
    return results


def dump(results: list[Result], path: str) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        json.dump([r.as_dict() for r in results], handle, indent=2, ensure_ascii=False)
