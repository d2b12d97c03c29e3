"""bench/report.py: the README gets the benchmark section between its two
markers and nothing else changes; without the markers it is left alone."""
import pytest

import harness
import report

SECTION = f"{report.START}\nnew table\n{report.END}"


@pytest.mark.parametrize("text, expected", [
    (f"# Title\n\nintro\n{report.START}\nold\nrows\n{report.END}\n\n## Next\n",
     f"# Title\n\nintro\n{SECTION}\n\n## Next\n"),
    # the markers may be indented or followed by blanks; the file's line ends are kept
    (f"a\r\n  {report.START}  \r\nold\r\n{report.END}\r\nb\r\n", "a\r\n" + SECTION.replace("\n", "\r\n") + "\r\nb\r\n"),
    (f"{report.START}\n{report.END}", SECTION),
    # no markers, one of them, two pairs, or the end before the start: nothing is written
    ("# Title\n\nno markers\n", None),
    (f"{report.START}\nold\n", None),
    (f"{report.START}\n{report.END}\n{report.START}\n{report.END}\n", None),
    (f"{report.END}\nold\n{report.START}\n", None),
    # a marker quoted inside a line is not a marker
    (f"write `{report.START}` here\n", None),
])
def test_splice(text, expected):
    assert report.splice(text, SECTION) == expected
    if expected is not None:
        assert report.splice(expected, SECTION) == expected


def test_readme_without_markers_is_left_untouched(tmp_path):
    readme = tmp_path / "README.md"
    readme.write_bytes(b"# Title\r\n\r\nbody\n")
    assert report.write_readme(str(readme), SECTION) is False
    assert readme.read_bytes() == b"# Title\r\n\r\nbody\n"
    readme.write_text(f"# Title\n{report.START}\nold\n{report.END}\ntail\n", encoding="utf-8")
    assert report.write_readme(str(readme), SECTION) is True
    assert readme.read_text("utf-8") == f"# Title\n{SECTION}\ntail\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["README.md"]


def test_section_says_where_and_when_it_was_measured():
    results = [harness.Result("castvane", "_to_str('x')", 1e-7, 2.5e-7, harness.faster(2.0))]
    where = {"cpu": "Some CPU 3000", "cores": 2, "python": "CPython 3.13.0", "date": "2026-01-02"}
    text = report.block(results, where, ["castvane"], everything=False, chart="docs/bench.png")
    lines = text.splitlines()
    assert lines[0] == report.START and lines[-1] == report.END
    assert "on 2026-01-02 with CPython 3.13.0 on Some CPU 3000 (2 cores)" in lines[1]
    assert "the benchmarks of `castvane`" in lines[1]
    assert "| castvane | _to_str('x') | 100 ns | 250 ns | 2.50x | >= 2x | yes |" in lines
    assert lines[-2] == "![Benchmark ratios, log scale](docs/bench.png)"
    everything = report.block(results, where, ["castvane"], everything=True, chart=None)
    assert "every benchmark in `bench/`" in everything and "![" not in everything
