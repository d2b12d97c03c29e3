"""List set operations against their pure-Python twins."""
from baseline.seq import ListBase as Twin
from harness import NOT_SLOWER, Case
from tavrin_bases.bases.seqvane import ListBase

# Integers with repeats, and half of them again on the right.
SETUP = """
left = [(i * 7919) % {n} for i in range({n})] + list(range({n} // 4))
right = list(range(0, {n}, 2))
"""


def case(name, call, n):
    return Case("seqvane", f"{name} ({n:,} elements)", "ours." + call, "twin." + call,
                {"ours": ListBase, "twin": Twin}, NOT_SLOWER, setup=SETUP.format(n=n))


def cases():
    result = []
    for n in (10, 100_000):
        result += [
            case("_list_diff", "_list_diff(left, right)", n),
            case("_list_set", "_list_set(left)", n),
            case("_list_intersect", "_list_intersect(left, right)", n),
        ]
    return result
