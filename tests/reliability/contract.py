"""What a call of a catalogued helper must do, checked for one set of
arguments: shared by the hostile-input matrix and the randomized driver.

For a guarded method the call is made with a fallback of its own; a failure
must answer with that very fallback, and then the same call with the
sentinel must raise a new error of the cause's class whose text is the
method's message, "，异常原因：{", the cause's text and "}" (or the error of
a class that cannot be built from one string).  The outcome, a value or an
error's class and text, must equal the pure-Python twin's.  A KeyboardInterrupt
or SystemExit that a hostile argument raised must come out of the call as the
very object that was raised.
"""
import contextlib
import datetime
import decimal
import os
import re
import shutil
import stat
import sys

from reliability import hostile

_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


class Fallback:
    """The caller's own fallback: compared by identity only."""

    def __repr__(self):
        return "<fallback>"


def _text(value):
    try:
        return _ADDRESS.sub("0x?", str(value))
    except BaseException:  # an error whose text itself fails
        return "<no text>"


def normal(value, depth=0, seen=()):
    """A comparable form of a result: structure and values of the plain
    types, the class name of anything else."""
    if depth > 30 or id(value) in seen:
        return ("...",)
    t = type(value)
    if value is None or t in (bool, int, bytes):
        return (t.__name__, value)
    if t is str:
        return ("str", _ADDRESS.sub("0x?", value))
    if t is float:
        return ("float", "nan" if value != value else value)
    if t is decimal.Decimal:
        return ("Decimal", str(value))
    if t in (datetime.datetime, datetime.date, datetime.timedelta):
        return (t.__name__, repr(value), getattr(value, "fold", None))
    if isinstance(value, datetime.tzinfo):
        return ("tzinfo", repr(value))
    seen = seen + (id(value),)
    if t in (list, tuple):
        return (t.__name__, tuple(normal(v, depth + 1, seen) for v in value))
    if t is dict:
        return ("dict", tuple((normal(k, depth + 1, seen), normal(v, depth + 1, seen)) for k, v in value.items()))
    return ("object", t.__name__)


def outcome(fn, args, kwargs):
    """('value', normal form) or ('error', class, text), and the error itself
    (None for a value).  Interrupts are caught here too: the caller checks them."""
    try:
        value = fn(*args, **kwargs)
    except BaseException as error:  # the outcome includes every error
        return ("error", type(error).__name__, _text(error)), error, None
    try:
        return ("value", normal(value)), None, value
    except RecursionError:
        return ("value", "too deep to compare"), None, value


def _fingerprint(box):
    """Every entry below box (links not followed) with what a change to it
    alters: kind and permissions, size, modification time, link target."""
    found = []
    for here, dirs, files in os.walk(box):
        for name in dirs + files:
            path = os.path.join(here, name)
            info = os.lstat(path)
            target = os.readlink(path) if stat.S_ISLNK(info.st_mode) else None
            found.append((os.path.relpath(path, box), info.st_mode, info.st_size, info.st_mtime_ns, target))
    return sorted(found)


# box -> its fingerprint when it was made
_PRISTINE = {}


def _restore(box):
    """Puts back what the last call changed: the top-level entries that
    differ from the box as made are removed and made again.  Removing and
    remaking the whole box for every call cost most of the matrix's time (most
    calls fail before they touch it, and removing files is slow on disks that
    discard freed blocks)."""
    now = _fingerprint(box)
    if now == _PRISTINE[box]:
        return
    changed = {entry[0].split(os.sep)[0] for entry in set(now) ^ set(_PRISTINE[box])}
    for name in changed:
        path = os.path.join(box, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    hostile.make_sandbox(box, names=changed)
    _PRISTINE[box] = _fingerprint(box)


@contextlib.contextmanager
def sandbox(root, fresh):
    """cwd in `root`/box (put back as it was made first when `fresh`), for
    the path methods."""
    box = os.path.join(root, "box")
    made = os.path.isdir(box) and box in _PRISTINE
    if made and fresh:
        try:
            _restore(box)
        except OSError:
            made = False
    if not made:
        shutil.rmtree(box, ignore_errors=True)
        hostile.make_sandbox(box)
        _PRISTINE[box] = _fingerprint(box)
    home = os.getcwd()
    os.chdir(box)
    try:
        yield box
    finally:
        os.chdir(home)


DESTRUCTIVE = {"PathBase._path_delete", "PathBase._path_copy", "PathBase._path_move", "PathBase._path_write",
               "PathBase._path_writelines", "DictBase._dict_write_yaml"}
# No except_result parameter: passing one fails the call at binding.
NO_FALLBACK_PARAMETER = {"TimeBase._time_normalize", "TimeBase._time_localize"}


def _interrupts_met(start):
    return [e for e in hostile.RAISED[start:] if hostile.is_interrupt(e)]


class Call:
    """One call of an entry: `make()` gives fresh (args, kwargs) each time."""

    def __init__(self, entry, make, label):
        self.entry, self.make, self.label = entry, make, label


def violations(call, root, compare_twin=True):
    """What the call does against its contract: a list of texts, empty when
    it keeps it.  Runs in a sandbox under `root`, with the fake clock."""
    entry = call.entry
    found = []
    # a reader given a writing mode changes the sandbox too: every call of a
    # path method starts from a fresh one
    fresh_box = entry.name in DESTRUCTIVE or bool(entry.paths)
    guarded = entry.guard is not None and entry.name not in NO_FALLBACK_PARAMETER
    where = f"{entry.name} {call.label}"

    def run(fn, extra):
        args, kwargs = call.make()
        kwargs = {**kwargs, **extra}
        start = len(hostile.RAISED)
        with sandbox(root, fresh_box), hostile.fake_clock():
            result, error, value = outcome(fn, args, kwargs)
        met = _interrupts_met(start)
        if met:
            if error is None or not any(error is m for m in met):
                found.append(f"{where}: an interrupt ({type(met[0]).__name__}) was raised inside and did not "
                             f"come out untouched: {result}")
        elif error is not None and hostile.is_interrupt(error):
            found.append(f"{where}: {result} raised without a hostile object raising it")
        return result, error, value, bool(met)

    if guarded:
        mine = Fallback()
        result, error, value, interrupted = run(entry.call, {"except_result": mine})
        if interrupted:
            return found
        if error is not None:
            found.append(f"{where}: raised {result} although a fallback was given")
            return found
        if value is mine:
            # a failure: the sentinel turns the fallback off
            result, error, value, interrupted = run(entry.call, {"except_result": hostile.SENTINEL})
            if interrupted:
                return found
            if error is None:
                found.append(f"{where}: failed with a fallback, returned {result} with the sentinel")
                return found
            found.extend(_check_reraised(where, entry, error))
    else:
        result, error, value, interrupted = run(entry.call, {})
        if interrupted:
            return found
        if entry.guard is not None and error is not None:
            found.append(f"{where}: raised {result} through its guard")
    if compare_twin and entry.twin is not None:
        # the twin with the sentinel: its value, or the error a caller asking for errors sees
        twin_result, _, _, _ = run(entry.twin, {"except_result": hostile.SENTINEL} if guarded else {})
        if entry.compare == "kind" and result[0] == "value" and twin_result[0] == "value":
            return found
        if _binding_error(result) and _binding_error(twin_result):
            return found  # the wording of binding errors is the callable's own
        if result != twin_result:
            found.append(f"{where}: native {str(result)[:300]} but twin {str(twin_result)[:300]}")
    return found


_BINDING = re.compile(r"takes .*positional argument|got an unexpected keyword|got multiple values|"
                      r"missing \d+ required")


def _binding_error(result):
    return result[0] == "error" and result[1] == "TypeError" and _BINDING.search(result[2]) is not None


def _check_reraised(where, entry, error):
    cause = error.__context__
    if cause is None:
        return [f"{where}: the re-raised {type(error).__name__} has no cause as its context"]
    if type(error) is not type(cause):
        # The new error is built from str(message), str(cause) and the
        # cause's class called with one string; whichever of them fails
        # raises instead.  The twin, making the same steps, says which.
        if entry.twin is not None:
            return []
        try:
            type(cause)("text")
        except Exception:
            return []
        return [f"{where}: re-raised {type(error).__name__} for a {type(cause).__name__}"]
    message = entry.guard if entry.guard != "<message>" else None
    if message is None:
        return []
    want = _text(type(cause)(message + hostile.CAUSE_OPEN + _text(cause) + hostile.CAUSE_CLOSE))
    if _text(error) != want:
        return [f"{where}: re-raised text {_text(error)[:200]!r}, expected {want[:200]!r}"]
    return []
