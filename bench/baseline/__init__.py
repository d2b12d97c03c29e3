"""Pure-Python twins of the library's helpers: the same steps, written as a
Python developer would write them.  The benchmarks measure against them and
the tests use them as oracles."""
