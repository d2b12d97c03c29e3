"""Every public callable of the library with every hostile value in every
parameter position (contract.violations says what each call must do).

One test per callable: its table of calls runs as a loop and every violation
is reported at once.  Hostile values go in by position and by keyword in
turn; guarded methods also get a hostile `except_result` on a failing call;
callables without parameters get a hostile surplus argument.  Path methods
work in a sandbox under tmp_path (the process's cwd is moved there for the
call), and never get an int or a bool where a path goes: that names one of
the process's own file descriptors, which open() and shutil would take over
and close.  The identifier generator reads a fake clock, so a hostile
`last_timestamp` never makes it wait.
"""
import os

import pytest

from reliability import contract, hostile

CATALOGUE = hostile.build_catalogue()
# The sanitizer build checks what the native code does with memory: the
# outcomes were already held to the twins' by the normal suite, and the twins,
# pure Python, run far slower there.
COMPARE_TWIN = not os.environ.get("TAVRIN_SANITIZED")
# Through the facade, the class methods only, their first parameter only.
FACADE = [e for e in hostile.build_catalogue(facade=True)
          if e.params and getattr(e.call, "__self__", None) is hostile.hubvane.TavrinBasesMain]


def calls_of(entry, first_only=False):
    """The hostile calls of one entry."""
    out = []
    names = list(hostile.HOSTILE)
    for position, param in enumerate(entry.params[:1] if first_only else entry.params):
        for turn, name in enumerate(names):
            if param in entry.paths and name in hostile.FD_LIKE:
                continue
            if name in entry.slow:
                continue
            by_keyword = (turn + position) % 2 == 1

            def make(param=param, name=name, by_keyword=by_keyword):
                values = entry.base_args()
                values[param] = hostile.HOSTILE[name]()
                if by_keyword:
                    return (), values
                return tuple(values[p] for p in entry.params), {}

            out.append(contract.Call(entry, make, f"{param}={name}{' (keyword)' if by_keyword else ''}"))
    if not entry.params:
        for name in ("None", "keyboard_interrupt", "self_list"):
            out.append(contract.Call(entry, lambda name=name: ((hostile.HOSTILE[name](),), {}), f"surplus {name}"))
    if entry.guard is not None and entry.params and entry.name not in contract.NO_FALLBACK_PARAMETER:
        # a failing call whose fallback itself is hostile: comparing it with
        # the sentinel may raise, and that error (or interrupt) comes out
        for name in ("eq_raises", "bool_raises", "keyboard_interrupt", "system_exit", "nan", "self_dict",
                     "sentinel_str", "None"):
            def make(name=name):
                values = entry.base_args()
                values[entry.params[0]] = hostile.raiser(hostile.Boom)()
                values["except_result"] = hostile.HOSTILE[name]()
                return (), values

            out.append(contract.Call(entry, make, f"failing, except_result={name}"))
    return out


def run_entry(entry, root, first_only=False):
    found = []
    for call in calls_of(entry, first_only):
        found.extend(contract.violations(call, root, compare_twin=COMPARE_TWIN))
    return found


@pytest.fixture(autouse=True)
def generator_state():
    with hostile.saved_generator_state(hostile.keyvane.AuthBase, hostile.twin_key.AuthBase):
        yield


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("entry", CATALOGUE, ids=lambda e: e.name)
def test_hostile_arguments(entry, tmp_path):
    found = run_entry(entry, str(tmp_path))
    assert not found, f"{len(found)} violations:\n" + "\n".join(found[:40])


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("entry", FACADE, ids=lambda e: e.name)
def test_hostile_arguments_through_the_facade(entry, tmp_path):
    found = run_entry(entry, str(tmp_path), first_only=True)
    assert not found, f"{len(found)} violations through TavrinBasesMain:\n" + "\n".join(found[:40])


def test_the_catalogue_holds_every_public_callable():
    """A method added to a class without an entry here fails this test."""
    from tavrin_bases.bases import castvane, chronvane, filvane, guardvane, keyvane, mapvane, seqvane

    named = {e.name for e in CATALOGUE}
    for cls in (castvane.CommonBase, chronvane.TimeBase, filvane.PathBase, mapvane.DictBase, seqvane.ListBase,
                keyvane.AuthBase, guardvane.DecoratorBase, guardvane._Undefined):
        for attr in vars(cls):
            if attr.startswith("__") and cls is not guardvane._Undefined:
                continue
            if attr in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__",
                        "__firstlineno__", "__static_attributes__"):
                continue
            if attr in ("machine_id", "datacenter_id", "sequence", "last_timestamp"):
                continue
            assert f"{cls.__name__}.{attr}" in named, f"{cls.__name__}.{attr} has no entry"
    for function in ("_tavrin_except", "_parse_time_str", "TavrinBasesMain"):
        assert function in named


def test_interrupts_are_checked(tmp_path):
    """The checker itself: a helper that swallowed an interrupt raised
    inside it would be reported."""
    def swallowing(obj, except_result=None):
        try:
            str(obj)
        except BaseException:
            return except_result
        return "text"

    entry = hostile.Entry("swallowing", swallowing, ["obj"], {"obj": lambda: 1}, guard="<message>")
    call = contract.Call(entry, lambda: ((), {"obj": hostile.HOSTILE["keyboard_interrupt"]()}), "obj")
    found = contract.violations(call, str(tmp_path))
    assert found and "did not come out untouched" in found[0]
