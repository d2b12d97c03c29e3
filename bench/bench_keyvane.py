"""Identifiers, ciphers and digests against their pure-Python twins.

The generator can issue at most 4096 identifiers a millisecond; the
throughput case times blocks of 4096 calls over one second against a spin of
one millisecond, so its ratio is the share of that ceiling reached.  Run this
file directly for the identifiers per millisecond of one second of calls.
"""
import sys
import time

from baseline.key import AuthBase as Twin
from baseline.key import UnserialisedAuthBase as Unserialised
from harness import NOT_SLOWER, Case, faster
from tavrin_bases.bases.keyvane import AuthBase

KEY = "0123456789abcdef"
TEXT = "hello, 世界"
CEILING_PER_MS = 4096

BLOCK = "for _ in block: id_()"
ONE_MILLISECOND = "end = clock() + 0.001\nwhile clock() < end: pass"


def case(name, call, goal):
    env = {"ours": AuthBase, "twin": Twin, "key": KEY, "text": TEXT,
           "secret": AuthBase.auth_encode(TEXT, KEY)}
    return Case("keyvane", name, "ours." + call, "twin." + call, env, goal)


def cases():
    return [
        case("id_() against the same steps in Python", "id_()", faster(2.0)),
        Case("keyvane", "id_() against Python without lock or clock rule", "ours.id_()", "plain.id_()",
             {"ours": AuthBase, "plain": Unserialised}, faster(1.5)),
        Case("keyvane", "id_ share of the 4096/ms ceiling, 1 s of calls", BLOCK, ONE_MILLISECOND,
             {"id_": AuthBase.id_, "block": range(CEILING_PER_MS), "clock": time.perf_counter},
             faster(0.8), number=1000),
        case("auth_union(short text)", "auth_union(text)", NOT_SLOWER),
        case("auth_encode(short text, 16-byte key)", "auth_encode(text, key)", NOT_SLOWER),
        case("auth_decode(one block, 16-byte key)", "auth_decode(secret, key)", NOT_SLOWER),
    ]


def identifiers_per_millisecond(id_, seconds=1.0):
    """Calls id_ for `seconds` and returns how many identifiers came out per
    millisecond."""
    count, block = 0, range(1000)
    clock = time.perf_counter
    start = clock()
    end = start + seconds
    while clock() < end:
        for _ in block:
            id_()
        count += 1000
    return count / ((clock() - start) * 1000)


def main():
    class Sub(AuthBase):
        pass

    rows = [("AuthBase.id_", AuthBase.id_), ("a subclass's id_", Sub.id_),
            ("Python, same steps", Twin.id_), ("Python, no lock or clock rule", Unserialised.id_)]
    print(f"identifiers per millisecond over one second of calls (ceiling {CEILING_PER_MS}):")
    for name, id_ in rows:
        rate = identifiers_per_millisecond(id_)
        print(f"  {name:32s} {rate:7.0f} ids/ms  ({rate / CEILING_PER_MS:.0%} of the ceiling)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
