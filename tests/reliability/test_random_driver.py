"""The randomized driver, bounded: a few hundred generated calls of every
public callable, each held to its contract (see random_driver.py for the
long run)."""
import pytest

from reliability import random_driver


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_generated_calls_keep_their_contracts():
    assert random_driver.drive(250) >= 250
