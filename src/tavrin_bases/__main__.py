"""python -m tavrin_bases: the tavrin command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
