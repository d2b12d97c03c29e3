"""Import time of the facade: a fresh interpreter importing hubvane (the whole
package: eight modules, their classes and the facade class) against a fresh
interpreter importing only what those modules import (the standard-library
modules, PyYAML, the JsonPath parser and PyCryptodome's AES and padding).

Both sides start a new process each time, so interpreter start-up is in both
and the ratio shows what the package adds on top of its dependencies.
"""
import subprocess
import sys

from harness import Case, faster

DEPENDENCIES = ("import math, re, os, shutil, hashlib, time, typing\n"
                "from functools import wraps\n"
                "from collections import deque\n"
                "from decimal import Decimal, ROUND_HALF_UP\n"
                "from datetime import date, datetime, timedelta, timezone, tzinfo\n"
                "from zoneinfo import ZoneInfo\n"
                "from Crypto.Cipher import AES\n"
                "from Crypto.Util.Padding import pad, unpad\n"
                "import yaml\n"
                "from jsonpath_ng.parser import parse\n"
                "import jsonpath_ng.jsonpath\n")
PACKAGE = "import tavrin_bases.hubvane"


def fresh_interpreter(code):
    command = [sys.executable, "-I", "-c", code]

    def run():
        subprocess.run(command, check=True)

    return run


def cases():
    # within 10% of the dependencies alone
    return [Case("hubvane", "import hubvane against importing its dependencies alone",
                 fresh_interpreter(PACKAGE), fresh_interpreter(DEPENDENCIES), {}, faster(1 / 1.1), number=5)]
