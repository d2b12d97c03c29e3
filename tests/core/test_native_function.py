"""The native function type: attributes, binding, signatures and argument
errors, checked against what a def does wherever the two should agree."""
import functools
import inspect
import sys
import weakref

import pytest

from tavrin_bases.bases import castvane, guardvane
from tavrin_bases.bases.castvane import CommonBase
from tavrin_bases.bases.guardvane import DecoratorBase, _tavrin_except, _Undefined

INNER_TO_FLOAT = CommonBase.__dict__["_to_float"].__func__.__wrapped__
NATIVE_TYPE = type(_tavrin_except)


def a_def(obj, digits=2):
    """doc"""


def fresh_native():
    """A native function nobody else holds: a decorator made just now."""
    return _tavrin_except("m")


# ---- attributes, as writable as a def's, with the same refusals -------------------

ATTRIBUTE_WRITES = [
    ("__name__", 1),
    ("__name__", None),
    ("__qualname__", 1),
    ("__annotations__", 1),
    ("__annotations__", []),
    ("__type_params__", [1]),
    ("__dict__", 1),
]


@pytest.mark.parametrize("attr, value", ATTRIBUTE_WRITES)
def test_bad_attribute_writes_fail_as_for_a_def(attr, value):
    def expected_error():
        try:
            setattr(lambda: 0, attr, value)
        except Exception as err:
            return type(err), str(err)
        return None

    with pytest.raises(Exception) as caught:
        setattr(fresh_native(), attr, value)
    assert (type(caught.value), str(caught.value)) == expected_error()


@pytest.mark.parametrize("attr", ["__name__", "__qualname__", "__type_params__", "__dict__"])
def test_deleting_a_required_attribute_fails_as_for_a_def(attr):
    with pytest.raises(TypeError) as ours:
        delattr(fresh_native(), attr)
    with pytest.raises(TypeError) as theirs:
        delattr(lambda: 0, attr)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("attr, after", [("__doc__", None), ("__module__", None), ("__annotations__", {})])
def test_deleting_an_optional_attribute_leaves_the_default(attr, after):
    fn = fresh_native()
    delattr(fn, attr)
    assert getattr(fn, attr) == after


def test_attributes_can_be_written_and_read_back():
    fn = fresh_native()
    fn.__name__ = "renamed"
    fn.__qualname__ = "Outer.renamed"
    fn.__doc__ = 42
    fn.__module__ = "elsewhere"
    fn.__annotations__ = {"x": int}
    fn.__type_params__ = ()
    fn.custom = [1]
    assert (fn.__name__, fn.__qualname__, fn.__doc__, fn.__module__) == (
        "renamed", "Outer.renamed", 42, "elsewhere")
    assert fn.__annotations__ == {"x": int}
    assert fn.__dict__ == {"custom": [1]}
    assert repr(fn).startswith("<function Outer.renamed at 0x")


def test_annotations_are_made_once_and_kept():
    fn = INNER_TO_FLOAT
    assert fn.__annotations__ == {"digits": "int"}
    assert fn.__annotations__ is fn.__annotations__


def test_weak_references_and_garbage_collection():
    fn = fresh_native()
    ref = weakref.ref(fn)
    fn.cycle = fn  # a cycle through __dict__ must still be collected
    del fn
    import gc

    gc.collect()
    assert ref() is None


def test_type_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError):
        NATIVE_TYPE()
    with pytest.raises(TypeError):
        type("Sub", (NATIVE_TYPE,), {})


# ---- functools.wraps sees a def --------------------------------------------------

def test_wraps_copies_the_same_attributes_as_onto_a_def():
    def target(a, b=1) -> int:
        """target doc"""

    target.extra = "kept"

    def py_wrapper(*args, **kwargs):
        return target(*args, **kwargs)

    ours = _tavrin_except("m")(target)
    theirs = functools.wraps(target)(py_wrapper)
    for attr in functools.WRAPPER_ASSIGNMENTS + ("__wrapped__",):
        assert getattr(ours, attr) == getattr(theirs, attr), attr
    assert ours.__dict__ == theirs.__dict__
    assert inspect.signature(ours) == inspect.signature(theirs)


def test_wrapper_has_no_signature_of_its_own():
    wrapper = CommonBase.__dict__["_to_str"].__func__
    assert not hasattr(wrapper, "__signature__")
    assert inspect.unwrap(wrapper) is wrapper.__wrapped__
    wrapper_copy = _tavrin_except("m")(a_def)
    wrapper_copy.__signature__ = inspect.Signature()
    assert str(inspect.signature(wrapper_copy)) == "()"


# ---- signatures ------------------------------------------------------------------

@pytest.mark.parametrize("fn, expected", [
    (CommonBase._to_str, "(obj, except_result='tavrin_except_result')"),
    (CommonBase._to_int,
     "(obj, ceil=False, floor=False, absolute=False, except_result='tavrin_except_result')"),
    (CommonBase._to_float, "(obj, digits: 'int' = 2, except_result='tavrin_except_result')"),
    (CommonBase._to_decimal, "(obj, digits: 'int' = 2, except_result='tavrin_except_result')"),
    (CommonBase._to_bool, "(obj, except_result='tavrin_except_result')"),
    (INNER_TO_FLOAT, "(cls, obj, digits: 'int' = 2, except_result='tavrin_except_result')"),
    (_tavrin_except, "(exception)"),
    (_tavrin_except("m"), "(func)"),
    (DecoratorBase._undefined, "()"),
    (_Undefined.__nonzero__, "()"),
    (_Undefined.__repr__, "(self)"),
])
def test_signatures(fn, expected):
    assert str(inspect.signature(fn)) == expected


# ---- binding as a class attribute ------------------------------------------------

def test_binds_like_a_def_on_classes_and_instances():
    u = _Undefined()
    assert _Undefined.__dict__["__repr__"].__get__(None, _Undefined) is _Undefined.__dict__["__repr__"]
    bound = u.__repr__
    assert bound.__self__ is u and bound() == "<undefined>"

    class Host:
        describe = _Undefined.__dict__["__repr__"]

    assert Host().describe() == "<undefined>"
    assert Host.describe(object()) == "<undefined>"


# ---- argument errors -----------------------------------------------------------------

def call_error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as caught:
        fn(*args, **kwargs)
    return str(caught.value)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "_to_float() takes at least 2 positional arguments (1 given)"),
    ((1, 2, 3, 4), {}, "_to_float() takes at most 4 positional arguments (5 given)"),
    ((), {"digits": 3}, "_to_float() takes at least 2 positional arguments (1 given)"),
    ((1,), {"obj": 2}, "_to_float() got multiple values for argument 'obj'"),
    ((1,), {"nope": 2}, "_to_float() got an unexpected keyword argument 'nope'"),
    ((1, 2.0), {}, "Argument 'digits' has incorrect type (expected int, got float)"),
    ((1, True), {}, "Argument 'digits' has incorrect type (expected int, got bool)"),
    ((1, None), {}, "Argument 'digits' has incorrect type (expected int, got NoneType)"),
])
def test_binding_errors_of_a_table_function(args, kwargs, message):
    assert call_error(INNER_TO_FLOAT, CommonBase, *args, **kwargs) == message


@pytest.mark.parametrize("call, message", [
    (lambda: _tavrin_except(), "_tavrin_except() takes exactly 1 positional argument (0 given)"),
    (lambda: _tavrin_except(1, 2), "_tavrin_except() takes exactly 1 positional argument (2 given)"),
    (lambda: _tavrin_except("m")(), "decorator() takes exactly 1 positional argument (0 given)"),
    (lambda: DecoratorBase._undefined(1), "_undefined() takes exactly 1 positional argument (2 given)"),
    (lambda: _Undefined.__nonzero__(1), "__nonzero__() takes exactly 0 positional arguments (1 given)"),
])
def test_binding_errors_count_the_bound_class(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_keywords_bind_by_name_and_by_equal_name():
    key = "".join(["di", "gits"])  # not the interned parameter name
    assert INNER_TO_FLOAT(CommonBase, "1.234", **{key: 1}) == 1.2
    assert _tavrin_except(exception="m")(a_def).__name__ == "a_def"


def test_endless_mutual_calls_end_in_recursion_error_not_a_crash():
    class Loop(CommonBase):
        # _to_float calls cls._to_decimal, which is _to_float again
        _to_decimal = CommonBase.__dict__["_to_float"]

    # Deep down the C recursion limit raises RecursionError; each guard on the
    # way back turns it into None and float(None) fails again.
    assert Loop._to_float(1) is None
    with pytest.raises(TypeError, match="NoneType"):
        Loop.__dict__["_to_decimal"].__func__.__wrapped__(Loop, 1)
