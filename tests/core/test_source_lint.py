"""Reference-counting rules of the native sources, checked by reading them."""
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCES = []
for base in ("src/core", "src/modules", "src/chrono"):
    for folder, _, names in sorted(os.walk(os.path.join(ROOT, base))):
        SOURCES += [os.path.relpath(os.path.join(folder, name), ROOT) for name in sorted(names)
                    if name.endswith((".cpp", ".hpp"))]

RULES = [
    # (pattern, files allowed to match, why)
    (r"\bPy_(X)?DECREF\b|\bPy_CLEAR\b|\bPy_SETREF\b", {"src/core/ref.hpp"},
     "references are released by Ref alone"),
    (r"\bPyModule_AddObject\b", set(), "steals only on success"),
    (r"\bPyDict_GetItem\s*\(|\bPyDict_GetItemString\s*\(|\bPyDict_GetItemWithError\b", set(),
     "borrowed dict lookups: use PyDict_GetItemRef"),
    (r"\bstatic\s+PyObject\s*\*", set(), "no process-wide Python objects: module state holds them"),
]


@pytest.mark.skipif(not SOURCES, reason="sources are not beside the tests")
@pytest.mark.parametrize("pattern, allowed, why", RULES)
def test_sources_follow_the_rule(pattern, allowed, why):
    offenders = []
    for rel in SOURCES:
        if rel in allowed:
            continue
        with open(os.path.join(ROOT, rel), encoding="utf-8") as handle:
            for number, line in enumerate(handle, 1):
                if re.search(pattern, line.split("//", 1)[0]):
                    offenders.append(f"{rel}:{number}: {line.strip()}")
    assert not offenders, why + "\n" + "\n".join(offenders)
