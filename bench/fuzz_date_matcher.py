"""The native date matcher against `re` on many random strings.

    python bench/fuzz_date_matcher.py [N] [--seed S]

Each string is parsed twice by chronvane._parse_time_str: once as it is (the
native matcher) and once with `_DATE_REGEX` replaced by a forwarding object,
which makes the parser call `re` and build everything through the globals.
The two outcomes (the pair, or the error's class and text) must be equal, and
both must equal the pure-Python twin's.  Exits non-zero on the first
difference and prints it.
"""
import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Decimal digits of several scripts: ASCII, full-width, Arabic-Indic,
# Devanagari, mathematical bold.
ZEROS = [0x30, 0xFF10, 0x0660, 0x0966, 0x1D7CE]
SEPARATORS = ["-", " ", "T", ":", ".", "Z", "+", "t", "z", "/", "\t", "\n", "\r", "\u3000", "x", "_", "١"]
ENDINGS = ["", "", "", "\n", "\r\n", "\n\n", " ", "Z", "x"]


def digit(rng, ascii_bias=0.8):
    value = rng.randrange(10)
    if rng.random() < ascii_bias:
        return chr(0x30 + value)
    return chr(rng.choice(ZEROS) + value)


def digits(rng, low, high):
    return "".join(digit(rng) for _ in range(rng.randint(low, high)))


def zone(rng):
    kind = rng.random()
    if kind < 0.3:
        return "Z"
    if kind < 0.8:
        return rng.choice("+-") + digits(rng, 2, 2) + ":" + digits(rng, 2, 2)
    return rng.choice(["+", "-", "+0800", "+08:0", "-5:30", "Z0", "+08:00:00", " +08:00"])


def run(rng, low, high, wide_low, wide_high, valid=0.9):
    """Digits, mostly of a length the pattern takes, sometimes of any."""
    if rng.random() < valid:
        return digits(rng, low, high)
    return digits(rng, wide_low, wide_high)


def templated(rng):
    """Close to the accepted form, with lengths and parts varied."""
    text = run(rng, 4, 4, 3, 5) + rng.choice("-----/") + run(rng, 1, 2, 0, 3) + "-" + run(rng, 1, 2, 0, 3)
    if rng.random() < 0.8:
        text += rng.choice([" ", "T"] * 6 + ["t", "  ", ""])
        text += run(rng, 1, 2, 0, 3)
        text += rng.choice([":", ":", ":", "", "::"])
        text += run(rng, 1, 2, 0, 3)
        if rng.random() < 0.7:
            text += rng.choice([":", ":", ":", ""])
            text += run(rng, 0, 2, 0, 3)
        if rng.random() < 0.5:
            text += "." + run(rng, 1, 6, 0, 8)
        if rng.random() < 0.5:
            text += zone(rng)
    return text + rng.choice(ENDINGS)


def tokens(rng):
    """Free mixtures of digit runs and separators."""
    parts = []
    for _ in range(rng.randint(0, 14)):
        parts.append(digits(rng, 1, 4) if rng.random() < 0.6 else rng.choice(SEPARATORS))
    return "".join(parts)


def random_date_string(rng):
    return templated(rng) if rng.random() < 0.75 else tokens(rng)


class Forward:
    """Passes every attribute through: the parser cannot tell it from the
    pattern, but it is not the pattern the module compiled."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


def outcome(fn, text):
    try:
        naive, tz = fn(text)
    except Exception as err:  # the outcome includes the error
        return ("error", type(err), str(err))
    return ("value", naive, naive.fold, type(naive), tz)


def compare(text):
    """None when the three agree, else a description of the difference."""
    from baseline import chron as twin
    from tavrin_bases.bases import chronvane

    native = outcome(chronvane._parse_time_str, text)
    saved = chronvane._DATE_REGEX
    chronvane._DATE_REGEX = Forward(saved)
    try:
        generic = outcome(chronvane._parse_time_str, text)
    finally:
        chronvane._DATE_REGEX = saved
    reference = outcome(twin._parse_time_str, text)
    if native == generic == reference:
        return None
    return f"{text!r}:\n  native   {native}\n  generic  {generic}\n  twin     {reference}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("n", nargs="?", type=int, default=200_000)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    rng = random.Random(seed)
    matched = 0
    from baseline import chron as twin

    for i in range(args.n):
        text = random_date_string(rng)
        difference = compare(text)
        if difference:
            print(f"difference after {i} cases (seed {seed}):\n{difference}")
            return 1
        matched += twin._DATE_REGEX.match(text) is not None
    print(f"{args.n} cases agree (seed {seed}); {matched} of them match the pattern")
    return 0


if __name__ == "__main__":
    sys.exit(main())
