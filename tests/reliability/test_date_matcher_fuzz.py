"""The date matcher's fuzz target, bounded: its replay build runs the seed
corpus and a few thousand generated inputs through the matcher and the
target's own reference engine (aborting on any difference), and
check_with_re.py holds every answer to Python's `re`.  The long run with
libFuzzer is fuzz/run_date_matcher.sh."""
import os
import random
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FUZZ = os.path.join(ROOT, "fuzz")
sys.path.insert(0, FUZZ)

import check_with_re  # noqa: E402

PIECES = [b"2025", b"-", b"06", b"6", b"-", b"25", b" ", b"T", b"10", b":", b"30", b"45", b".", b"5", b"123456",
          b"1234567", b"Z", b"+08:00", b"-05:30", b"+0800", b"\n", b"\x82\x80\x82\x85", b"\x90\x96", b"\xc0", b"\xc5",
          b"t", b"z", b" ", b"::", b"1"]


def generated(rng, count):
    """Inputs near the accepted form: pieces of it, in order with a few
    changed, or shuffled."""
    out = []
    for _ in range(count):
        pieces = PIECES[:14] if rng.random() < 0.6 else rng.sample(PIECES, rng.randint(1, 12))
        pieces = [rng.choice(PIECES) if rng.random() < 0.15 else p for p in pieces]
        out.append(b"".join(pieces)[: rng.randint(0, 48)])
    return out


def build_replay(out_dir, matcher_source):
    compiler = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    binary = os.path.join(out_dir, "date_matcher_replay")
    flags = ["-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-DDATE_MATCHER_REPLAY"]
    if os.environ.get("TAVRIN_SANITIZED"):
        flags += ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"]
    # the sanitized suite preloads the sanitizer runtime: the tools must not inherit it
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    done = subprocess.run([compiler, *flags, "-I", os.path.join(ROOT, "src"),
                           os.path.join(FUZZ, "date_matcher_fuzz.cpp"), matcher_source, "-o", binary],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return binary, env


@pytest.fixture(scope="module")
def replay(tmp_path_factory):
    return build_replay(str(tmp_path_factory.mktemp("fuzz")),
                        os.path.join(ROOT, "src", "chrono", "date_matcher.cpp"))


def test_matcher_reference_and_re_agree(replay, tmp_path, monkeypatch):
    binary, env = replay
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    for i, data in enumerate(generated(random.Random(20250625), 3000)):
        (inputs / f"g{i:05d}").write_bytes(data)
    for key in ("LD_PRELOAD", "PYTHONMALLOC"):
        monkeypatch.delenv(key, raising=False)
    assert check_with_re.main(["check", binary, os.path.join(FUZZ, "corpus", "date_matcher"), str(inputs)]) == 0


def test_a_matcher_that_splits_digits_otherwise_is_caught(tmp_path):
    """The target itself: a matcher whose hour takes one digit before two
    (not greedy, as the pattern's repeat is) disagrees with the reference on
    the seed corpus, and the replay build aborts saying so."""
    with open(os.path.join(ROOT, "src", "chrono", "date_matcher.cpp"), encoding="utf-8") as handle:
        source = handle.read()
    greedy = "for (std::int32_t hour = 2; hour >= 1; --hour)"
    assert greedy in source
    broken = tmp_path / "date_matcher.cpp"
    broken.write_text(source.replace(greedy, "for (std::int32_t hour = 1; hour <= 2; ++hour)"), encoding="utf-8")
    binary, env = build_replay(str(tmp_path), str(broken))
    done = subprocess.run([binary, os.path.join(FUZZ, "corpus", "date_matcher")], capture_output=True, text=True,
                          env=env)
    assert done.returncode != 0
    assert "date matcher and reference disagree" in done.stderr


def test_the_byte_table_reads_as_the_target_reads_it():
    assert check_with_re.expected(check_with_re.decode(b"2025-06-25 10")) == "0:4 5:7 8:10 11:12 12:13 - - - 13 0"
    # other scripts' digits are digits, the look-alikes are not
    assert check_with_re.expected(check_with_re.decode(b"\x82\x80\x82\x85-\x90\x96-\x92\x95")).startswith("0:4 5:7")
    assert check_with_re.expected(check_with_re.decode(b"2025-06-2\xc5")) == "-"  # superscript two
    assert check_with_re.expected(check_with_re.decode(b"2025-06-25\xc0")) == "-"
