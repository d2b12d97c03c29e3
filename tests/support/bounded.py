"""Calls whose fault would run without end (a quadratic conversion, a copy
that recurses), made in a forked child with a time limit."""
import os
import pickle
import select
import signal
import time

# The sanitizer build runs everything several times slower.
SLOWDOWN = 5 if os.environ.get("TAVRIN_SANITIZED") else 1


class Hung(AssertionError):
    """The child did not finish in time (it was killed)."""


def _outcome(fn, args):
    try:
        return ("value", fn(*args))
    except BaseException as error:  # the outcome includes every error
        return ("error", type(error), str(error))


def in_child(fn, *args, timeout=10):
    """fn(*args) in a forked child: ("value", result) or ("error", class,
    text), the result and class coming back pickled.  Raises Hung when the
    child needs more than `timeout` seconds (times the sanitizer's slowdown)."""
    limit = timeout * SLOWDOWN
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        code = 0
        try:
            os.close(read_end)
            signal.alarm(int(limit) + 2)  # the default action ends the child even inside C code
            try:
                data = pickle.dumps(_outcome(fn, args))
            except Exception as error:
                data = pickle.dumps(("error", type(error), "the outcome could not be pickled: " + str(error)))
            view = memoryview(data)
            while view:
                view = view[os.write(write_end, view):]
        except BaseException:
            code = 3
        os._exit(code)
    os.close(write_end)
    chunks = []
    finished = False
    deadline = time.monotonic() + limit
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Hung(f"{getattr(fn, '__name__', fn)} did not finish within {limit:g} s")
            ready, _, _ = select.select([read_end], [], [], left)
            if ready:
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    finished = True
                    break
                chunks.append(chunk)
    finally:
        os.close(read_end)
        if not finished:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    if not chunks:
        raise AssertionError(f"the child died without an answer (status {status})")
    return pickle.loads(b"".join(chunks))
