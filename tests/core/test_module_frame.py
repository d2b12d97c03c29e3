"""The module frame: one exported symbol, one interpreter, single execution,
harmless re-imports."""
import ctypes
import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from support.modules import built_modules, load, shared_object

MODULES = built_modules()
REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
@pytest.mark.parametrize("dotted", MODULES)
def test_the_only_exported_symbol_is_the_init_function(dotted):
    listing = subprocess.run(["nm", "-D", "--defined-only", shared_object(dotted)],
                             check=True, capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_" + dotted.rsplit(".", 1)[1]]


@pytest.mark.parametrize("dotted", MODULES)
def test_a_second_interpreter_is_refused(dotted):
    _interpreters = pytest.importorskip("_interpreters")
    load(dotted)  # this interpreter loaded it first
    for config in ("isolated", "legacy"):
        interp = _interpreters.create(config)
        try:
            failure = _interpreters.exec(interp, f"import {dotted}")
        finally:
            _interpreters.destroy(interp)
        assert failure is not None
        assert failure.type.__name__ == "ImportError"
        assert failure.msg == REFUSAL


@pytest.mark.parametrize("dotted", MODULES)
def test_reload_and_reimport_do_no_harm(dotted):
    module = load(dotted)
    assert importlib.reload(module) is module
    saved = sys.modules.pop(dotted)
    try:
        again = importlib.import_module(dotted)
        assert again is not saved
        assert again.__name__ == dotted
    finally:
        sys.modules[dotted] = saved


def test_reimported_module_works_and_the_old_one_still_does():
    from tavrin_bases.bases import castvane as first

    saved = sys.modules.pop("tavrin_bases.bases.castvane")
    try:
        second = importlib.import_module("tavrin_bases.bases.castvane")
        assert second.CommonBase is not first.CommonBase
        assert second.CommonBase._to_int(2.5) == first.CommonBase._to_int(2.5) == 3
    finally:
        sys.modules["tavrin_bases.bases.castvane"] = saved


@pytest.mark.parametrize("dotted", MODULES)
def test_executing_a_module_object_twice_is_refused(dotted):
    module = load(dotted)
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    bare = dotted.rsplit(".", 1)[1]
    with pytest.raises(RuntimeError) as caught:
        api.PyModule_ExecDef(module, api.PyModule_GetDef(module))
    assert str(caught.value) == (
        f"Module '{bare}' has already been imported. Re-initialisation is not supported.")
    assert module.__dict__  # still intact


@pytest.mark.parametrize("dotted", MODULES)
def test_a_fresh_process_imports_without_warnings(dotted):
    code = textwrap.dedent(f"""
        import warnings
        warnings.simplefilter("error")
        import {dotted}
    """)
    subprocess.run([sys.executable, "-c", code], check=True)
