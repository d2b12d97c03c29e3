"""The guard and the conversions against their pure-Python twins."""
from baseline.cast import CommonBase as Twin
from harness import Case, faster, overhead_at_most
from tavrin_bases.bases.castvane import CommonBase

ENV = {"ours": CommonBase, "twin": Twin}


def case(name, call, goal):
    return Case("castvane", name, "ours." + call, "twin." + call, ENV, goal)


def cases():
    wrapper = CommonBase.__dict__["_to_str"].__func__
    return [
        case("_to_str('x'): a guarded call that succeeds", "_to_str('x')", faster(2.0)),
        case("_to_int(2.5)", "_to_int(2.5)", faster(1.8)),
        case("_to_decimal('2.675')", "_to_decimal('2.675')", faster(1.8)),
        case("_to_float('3.14159')", "_to_float('3.14159')", faster(1.8)),
        case("_to_bool(' yes ')", "_to_bool(' yes ')", faster(1.5)),
        case("_to_int('abc', except_result=0): fallback", "_to_int('abc', except_result=0)", faster(1.5)),
        case("_to_bool('maybe', except_result=0): fallback", "_to_bool('maybe', except_result=0)",
             faster(1.5)),
        Case("castvane", "guard cost over __wrapped__ (_to_str)", "wrapper(cls, 'x')", "inner(cls, 'x')",
             {"wrapper": wrapper, "inner": wrapper.__wrapped__, "cls": CommonBase}, overhead_at_most(30)),
    ]
