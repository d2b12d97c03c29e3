"""The leak check over every public callable of the library, in one place:
the call that succeeds, the call that fails (through the guard's fallback, or
raising where nothing is guarded) and, for guarded methods, the call that an
interrupt leaves."""
import io
import os

import pytest

from reliability import hostile
from support.leakcheck import assert_no_leak

CATALOGUE = hostile.build_catalogue()
# Reading and writing real files grows traced memory for a while before it
# settles, plain Python's open() too (longer under the sanitizer build, with
# PYTHONMALLOC=malloc): those calls warm up longer.
SANITIZED = bool(os.environ.get("TAVRIN_SANITIZED"))
REAL_FILES = {"PathBase._path_read", "PathBase._path_readlines", "PathBase._path_write", "PathBase._path_writelines",
              "PathBase._path_readline (drained)"}
SLOW = {"DictBase._dict_parse", "DictBase._dict_parse_find", "DictBase._dict_read_yaml",
        "DictBase._dict_write_yaml", "PathBase._path_copy", "PathBase._path_move", "PathBase._path_delete",
        "PathBase._path_file_dict", "PathBase._path_file_list", "AuthBase.auth_decode"}


def survive(fn):
    """fn without its errors, interrupts included (they are the path tested);
    the hostile objects' record of what they raised is emptied each time."""
    def run():
        try:
            fn()
        except BaseException:
            pass
        del hostile.RAISED[:]
    return run


def leak_case(entry, path):
    """A zero-argument call of `entry` down `path`."""
    def call():
        values = entry.base_args()
        extra = {}
        if path == "failure":
            if not entry.params:
                return entry.call(None)  # a surplus argument fails at binding
            values[entry.params[0]] = hostile.raiser(hostile.Boom)()
        elif path == "interrupt":
            values[entry.params[0]] = hostile.raiser(KeyboardInterrupt)()
        if entry.guard is not None and entry.name not in ("TimeBase._time_normalize", "TimeBase._time_localize"):
            extra["except_result"] = None
        return entry.call(**values, **extra)
    return call


# Calls that change the sandbox get it back to where it was, so every
# repetition does the same work.
RESTORE = {
    "PathBase._path_delete": lambda: os.makedirs("tree", exist_ok=True),
    "PathBase._path_copy": lambda: os.path.isdir("copy") and __import__("shutil").rmtree("copy"),
    "PathBase._path_move": lambda: os.path.exists("moved") and os.rename("moved", "file.txt"),
}


def cases():
    out = []
    for entry in CATALOGUE:
        out.append(pytest.param(entry, "success", id=f"{entry.name}-success"))
        out.append(pytest.param(entry, "failure", id=f"{entry.name}-failure"))
        if entry.guard is not None and entry.params:
            out.append(pytest.param(entry, "interrupt", id=f"{entry.name}-interrupt"))
    return out


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("entry, path", cases())
def test_no_leak(entry, path, tmp_path, monkeypatch):
    box = hostile.make_sandbox(str(tmp_path / "box"))
    monkeypatch.chdir(box)
    if entry.name.startswith("DictBase._dict_") and "yaml" in entry.name:
        # PyYAML over real files grows traced memory by itself (its twin
        # too): the YAML methods get in-memory files through their global open
        monkeypatch.setattr(hostile.mapvane, "open", lambda *args, **kwargs: io.StringIO("a: 1\nb: [x, y]\n"),
                            raising=False)
    restore = RESTORE.get(entry.name, lambda: None)
    call = leak_case(entry, path)

    def once():
        call()
        restore()

    if path == "success":
        once()  # it must succeed here, or the case tests nothing
    with hostile.fake_clock(), hostile.saved_generator_state(hostile.keyvane.AuthBase):
        if entry.name in SLOW:
            assert_no_leak(survive(once), calls=300, rounds=4, warmup=100)
        elif entry.name in REAL_FILES:
            # opening real files grows traced memory one round now and then
            # (a plain open() in Python code too): a leak grows every round,
            # so a long warm-up and more rounds tell them apart
            assert_no_leak(survive(once), calls=500, rounds=6, warmup=1000)
        else:
            assert_no_leak(survive(once), calls=300 if SANITIZED else 500, rounds=3, warmup=100)
