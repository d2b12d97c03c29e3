import sys

import pytest


@pytest.fixture(autouse=True)
def deep_enough():
    """The deep hostile values are 50 000 levels deep: the interpreter
    refuses them with RecursionError at any limit; the limit is raised only
    so that pytest's and hypothesis's own frames leave room."""
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(max(saved, 3000))
    yield
    sys.setrecursionlimit(saved)
