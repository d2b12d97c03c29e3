"""Leak check: repeat a call and watch the memory that the interpreter's
allocators hand out (tracemalloc sees them all).

A call that leaks one small object leaks at least 16 bytes per call, so after
a warm-up (caches, interned strings, lazily built attributes) the traced size
must stay flat over thousands of further calls.
"""
import gc
import tracemalloc

# Bytes per call above which the growth counts as a leak.  A genuine leak of
# one object is 16 bytes or more; noise (free lists, dict resizes) is far
# below one byte per call once averaged over the rounds.
LEAK_BYTES_PER_CALL = 4.0


def traced_growth(fn, calls=2000, rounds=4, warmup=300):
    """Growth of traced memory, in bytes per call, after warm-up: the least
    of the rounds after the first.

    A leak grows every round by at least its size per call; a one-off (a
    dict resizing, a free list filling) grows one round only, so the least
    round tells the two apart.  The warm-up and a first round run traced but
    unmeasured: a cache that replaces its entries frees blocks made before
    tracing began (not counted) and makes traced ones, which looks like growth
    until it has turned over once under tracing.
    """
    assert rounds >= 3, "at least two measured rounds"
    was_tracing = tracemalloc.is_tracing()
    if not was_tracing:
        tracemalloc.start()
    try:
        for _ in range(warmup + calls):
            fn()
        gc.collect()
        sizes = [tracemalloc.get_traced_memory()[0]]
        for _ in range(rounds - 1):
            for _ in range(calls):
                fn()
            gc.collect()
            sizes.append(tracemalloc.get_traced_memory()[0])
    finally:
        if not was_tracing:
            tracemalloc.stop()
    return min(later - earlier for earlier, later in zip(sizes, sizes[1:])) / calls


def assert_no_leak(fn, calls=2000, rounds=4, warmup=300):
    """Fails when repeating fn() makes traced memory grow."""
    growth = traced_growth(fn, calls=calls, rounds=rounds, warmup=warmup)
    assert growth < LEAK_BYTES_PER_CALL, f"memory grows by {growth:.1f} bytes per call"


def quietly(fn, *args, **kwargs):
    """A zero-argument callable running fn and swallowing Exceptions, for
    leak checks of failure paths that raise."""

    def run():
        try:
            fn(*args, **kwargs)
        except Exception:
            pass

    return run
