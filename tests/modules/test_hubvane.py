"""hubvane: the facade class TavrinBasesMain."""
import inspect
import subprocess
import sys
import textwrap
from decimal import Decimal

import pytest

from support.leakcheck import assert_no_leak
from support.modules import ALL_MODULES, built_modules

if built_modules() != ALL_MODULES:
    pytest.skip("the facade needs every module built", allow_module_level=True)

from tavrin_bases import hubvane
from tavrin_bases.bases.callvane import CallableBase
from tavrin_bases.bases.castvane import CommonBase
from tavrin_bases.bases.chronvane import TimeBase
from tavrin_bases.bases.filvane import PathBase
from tavrin_bases.bases.guardvane import DecoratorBase
from tavrin_bases.bases.keyvane import AuthBase
from tavrin_bases.bases.mapvane import DictBase
from tavrin_bases.bases.seqvane import ListBase
from tavrin_bases.hubvane import TavrinBasesMain

MIXINS = [AuthBase, CallableBase, CommonBase, DecoratorBase, DictBase, ListBase, PathBase, TimeBase]


@pytest.fixture
def fresh_facade():
    """TavrinBasesMain with no instance yet; the previous one is put back after."""
    saved = TavrinBasesMain.__dict__["_instance"]
    TavrinBasesMain._instance = None
    try:
        yield TavrinBasesMain
    finally:
        TavrinBasesMain._instance = saved


# ---- layout ---------------------------------------------------------------------------------------

def test_imports_in_order_and_the_class():
    names = [n for n in vars(hubvane) if not n.startswith("__")]
    assert names == [cls.__name__ for cls in MIXINS] + ["TavrinBasesMain"]
    for cls in MIXINS:
        assert getattr(hubvane, cls.__name__) is cls


def test_bases_and_method_resolution_order():
    assert TavrinBasesMain.__bases__ == tuple(MIXINS)
    assert TavrinBasesMain.__mro__ == (TavrinBasesMain, *MIXINS, object)
    assert type(TavrinBasesMain) is type
    assert TavrinBasesMain.__module__ == "hubvane"
    assert TavrinBasesMain.__qualname__ == "TavrinBasesMain"
    assert [n for n in vars(TavrinBasesMain) if n in ("_instance", "__new__", "__init__")] == [
        "_instance", "__new__"]


def test_new_is_a_static_method_with_its_signature_line():
    assert isinstance(vars(TavrinBasesMain)["__new__"], staticmethod)
    assert TavrinBasesMain.__new__.__doc__.splitlines()[0] == "TavrinBasesMain.__new__(cls, *args, **kwargs)"
    assert str(inspect.signature(TavrinBasesMain.__new__)) == "(cls, *args, **kwargs)"


# ---- the single instance ---------------------------------------------------------------------------

def test_single_instance(fresh_facade):
    assert fresh_facade._instance is None
    first = fresh_facade()
    assert type(first) is TavrinBasesMain
    assert fresh_facade._instance is first
    assert fresh_facade(1, x=2) is first and fresh_facade() is first


def test_a_false_instance_makes_the_next_call_create_one(fresh_facade):
    first = fresh_facade()
    fresh_facade._instance = 0
    second = fresh_facade()
    assert second is not first and fresh_facade._instance is second


def test_subclass_called_after_the_facade_gets_the_facade_instance(fresh_facade):
    class Sub(TavrinBasesMain):
        pass

    first = fresh_facade()
    assert Sub() is first
    assert "_instance" not in vars(Sub)


def test_subclass_called_first_keeps_its_own_instance(fresh_facade):
    class Sub(TavrinBasesMain):
        pass

    made = Sub()
    assert type(made) is Sub and vars(Sub)["_instance"] is made
    assert fresh_facade._instance is None
    assert type(fresh_facade()) is TavrinBasesMain


def test_init_runs_only_for_instances_of_the_class_called(fresh_facade):
    calls = []

    class Sub(TavrinBasesMain):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

    fresh_facade()
    Sub(1, k=2)  # returns the TavrinBasesMain instance: not an instance of Sub
    assert calls == []


# ---- every helper, through the facade --------------------------------------------------------------

def public_helpers():
    for mixin in MIXINS:
        for name, member in vars(mixin).items():
            if isinstance(member, classmethod):
                yield mixin, name


@pytest.mark.parametrize("mixin, name", list(public_helpers()))
def test_every_helper_is_reached_with_the_facade_as_cls(mixin, name):
    bound = getattr(TavrinBasesMain, name)
    assert bound.__self__ is TavrinBasesMain
    assert bound.__func__ is vars(mixin)[name].__func__
    instance_bound = getattr(TavrinBasesMain(), name)
    assert instance_bound.__self__ is TavrinBasesMain


def test_class_methods_work_without_an_instance(fresh_facade):
    assert TavrinBasesMain._to_str(5) == "5"
    assert fresh_facade._instance is None


def test_sibling_calls_go_through_the_facade():
    class Facade(TavrinBasesMain):
        @classmethod
        def _to_decimal(cls, obj, digits=2):
            return Decimal(100)

        @classmethod
        def _time_datetime(cls, obj, tz=None):
            return TimeBase._time_datetime("2000-01-02 03:04:05")

    assert Facade._to_int(2.5) == 100
    assert Facade._time_str("ignored", fmt="%Y/%m/%d") == "2000/01/02"


def test_the_facade_answers_like_the_mixins():
    assert TavrinBasesMain._to_int(2.5) == CommonBase._to_int(2.5) == 3
    assert TavrinBasesMain._list_set([1, 1]) == [1]
    assert TavrinBasesMain._dict_find({"a": 1}, "$.a") == 1
    assert TavrinBasesMain._path_normal("a//b") == PathBase._path_normal("a//b")
    assert TavrinBasesMain.auth_union("") == AuthBase.auth_union("")
    assert bool(TavrinBasesMain._undefined()) is False


# ---- import failures --------------------------------------------------------------------------------

def run_isolated(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_a_missing_mixin_fails_the_import():
    result = run_isolated("""
        import sys
        sys.modules["tavrin_bases.bases.callvane"] = None
        try:
            import tavrin_bases.hubvane
        except ImportError as err:
            print("ImportError")
    """)
    assert result.stdout.strip() == "ImportError", result.stderr


def test_the_metaclass_the_bases_agree_on_makes_the_class():
    # As for a class statement: the winning metaclass prepares the namespace
    # and is called to make the class.
    result = run_isolated("""
        import sys, types
        seen = []
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases):
                seen.append("prepare " + name)
                return {}
            def __init__(cls, name, bases, ns):
                seen.append("init " + name)
                super().__init__(name, bases, ns)
        stand_in = types.ModuleType("tavrin_bases.bases.callvane")
        stand_in.CallableBase = Meta("CallableBase", (), {})
        sys.modules["tavrin_bases.bases.callvane"] = stand_in
        from tavrin_bases.hubvane import TavrinBasesMain
        print(type(TavrinBasesMain).__name__, seen)
    """)
    assert result.stdout.strip() == (
        "Meta ['init CallableBase', 'prepare TavrinBasesMain', 'init TavrinBasesMain']"), result.stderr


def test_no_leaks():
    assert_no_leak(lambda: TavrinBasesMain(1, key=2))
    assert_no_leak(lambda: TavrinBasesMain._to_int(2.5))
