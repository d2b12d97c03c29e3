"""Shared set-up: the suite runs against the installed package; `support`
(test helpers) and the pure-Python twins in bench/baseline are importable."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (HERE, os.path.join(ROOT, "bench")):
    if path not in sys.path:
        sys.path.insert(0, path)

# The checkout's src/ must never shadow the installed, compiled package.
import tavrin_bases  # noqa: E402

assert "site-packages" in (tavrin_bases.__file__ or ""), (
    "tavrin_bases must be imported from the installed package, not from the checkout: "
    + str(tavrin_bases.__file__)
)
