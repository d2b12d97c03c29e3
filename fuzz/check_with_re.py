"""Holds the date matcher (and the fuzz target's reference engine, which the
replay binary checks against it first) to Python's `re`.

    python fuzz/check_with_re.py REPLAY_BINARY PATH...

Runs the replay build of date_matcher_fuzz.cpp over the given files or
directories of inputs, decodes each input with the same byte table as the
target, matches it with `re` and the module's pattern, and compares the eight
group spans, the end of the match and the fraction in microseconds.  Prints
the number of inputs checked; exits 1 at the first difference.
"""
import re
import subprocess
import sys

PATTERN = re.compile(
    r"(?P<year>\d{4})-(?P<month>\d{1,2})-(?P<day>\d{1,2})(?:[ T](?P<hour>\d{1,2}):?(?P<minute>\d{1,2}):?"
    r"(?P<second>\d{1,2})?(?:\.(?P<microsecond>\d{1,6}))?(?P<timezone>Z|[+-]\d\d:\d\d)?)?$"
)
GROUPS = ["year", "month", "day", "hour", "minute", "second", "microsecond", "timezone"]

ZEROS = [0xFF10, 0x0660, 0x0966, 0x1D7CE]
OTHERS = [0x3000, 0x00A0, 0x2028, 0xFF1A, 0xFF0D, 0x00B2, 0x0131, 0xD800, 0x0085, 0x2212, 0xFF34, 0x065F]


def decode(data):
    """The fuzz target's byte table, in Python."""
    chars = []
    for b in data:
        if b < 0x80:
            chars.append(chr(b))
        elif b < 0xC0:
            index = b - 0x80
            chars.append(chr(ZEROS[index >> 4] + (index & 15) % 10))
        else:
            chars.append(chr(OTHERS[(b - 0xC0) % 12]))
    return "".join(chars)


def expected(text):
    """What `re` says, in the replay binary's format."""
    m = PATTERN.match(text)
    if m is None:
        return "-"
    spans = []
    for name in GROUPS:
        begin, end = m.span(name)
        spans.append("-" if begin < 0 else f"{begin}:{end}")
    fraction = m.group("microsecond")
    micro = int(fraction.ljust(6, "0")) if fraction else 0
    # `$` may stand before a final newline, which is not part of the match
    return " ".join(spans + [str(m.end()), str(micro)])


def main(argv):
    binary, paths = argv[1], argv[2:]
    done = subprocess.run([binary, *paths], capture_output=True, text=True)
    if done.returncode != 0:
        print(done.stderr, file=sys.stderr)
        print("the replay binary failed: the matcher and the reference disagree", file=sys.stderr)
        return 1
    count = 0
    for line in done.stdout.splitlines():
        hex_bytes, _, got = line.partition(" ")
        data = b"" if hex_bytes == "_" else bytes.fromhex(hex_bytes)
        want = expected(decode(data))
        if got != want:
            print(f"{decode(data)!r}: matcher {got}, re {want}", file=sys.stderr)
            return 1
        count += 1
    print(f"{count} inputs agree with re")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
