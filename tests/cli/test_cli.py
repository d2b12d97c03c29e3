"""tavrin: help, usage errors, time, tree, id, digest, encrypt and decrypt."""
import base64
import hashlib
import json
import os
import subprocess
import time

import pytest
from Crypto.Cipher import AES
from Crypto.Util.Padding import pad

from support.filetrees import FIFO, Link, build

COMMANDS = ["time", "get", "set", "del", "tree", "id", "digest", "encrypt", "decrypt"]
KEY = "0123456789abcdef"


# ---- help and the command line itself ---------------------------------------


def test_help_lists_every_command(tavrin):
    out = tavrin.ok("--help")
    assert out.startswith("usage: tavrin ")
    for name in COMMANDS:
        assert f"\n    {name} " in out


@pytest.mark.parametrize("name", COMMANDS)
def test_every_command_has_help(tavrin, name):
    out = tavrin.ok(name, "--help")
    assert out.startswith(f"usage: tavrin {name} ")
    assert "options:" in out


def test_version(tavrin):
    assert tavrin.ok("--version").startswith("tavrin ")


@pytest.mark.parametrize("args, message", [
    ((), "the following arguments are required: COMMAND (see 'tavrin --help')"),
    # argparse's own words in the middle, ours around them
    (("frobnicate",), "argument COMMAND: invalid choice: 'frobnicate' (choose from ... (see 'tavrin --help')"),
    (("time",), "the following arguments are required: VALUE (see 'tavrin time --help')"),
    (("time", "now", "--date", "--timestamp"),
     "argument --timestamp: not allowed with argument --date (see 'tavrin time --help')"),
    (("id", "-n", "0"), "argument -n: expected a count of at least 1, got 0 (see 'tavrin id --help')"),
    (("id", "-n", "two"), "argument -n: expected a whole number, got 'two' (see 'tavrin id --help')"),
    (("id", "--machine", "32"),
     "argument --machine: expected a number from 0 to 31, got 32 (see 'tavrin id --help')"),
    (("id", "--datacenter", "-1"),
     "argument --datacenter: expected a number from 0 to 31, got -1 (see 'tavrin id --help')"),
    (("del", "a.yaml", "$.a", "--index", "-1"),
     "argument --index: expected 0 or more, got -1 (see 'tavrin del --help')"),
])
def test_usage_errors_are_one_line_with_status_2(tavrin, args, message):
    got = tavrin.fails(*args, code=2)
    start, _, end = message.partition("...")
    assert got.startswith(start) and got.endswith(end), got


# ---- time ---------------------------------------------------------------------


@pytest.mark.parametrize("args, expected", [
    # a timestamp, shown in the zone
    (("86400", "--tz", "UTC"), "1970-01-02 00:00:00.000000"),
    (("1.5", "--tz", "UTC", "--fmt", "%S.%f"), "01.500000"),
    (("0", "--tz", "Asia/Shanghai", "--fmt", "%Y-%m-%d %H:%M %z"), "1970-01-01 08:00 +0800"),
    # a time with an offset is converted to the zone, one without is wall time there
    (("2025-06-25T08:00:00Z", "--tz", "Asia/Shanghai", "--fmt", "%Y-%m-%d %H:%M %z"), "2025-06-25 16:00 +0800"),
    (("2025-06-25 10:30:00", "--tz", "Asia/Shanghai", "--timestamp"), "1750818600"),
    (("2025-06-25", "--tz", "UTC", "--timestamp"), "1750809600"),
    (("2025-06-25T23:30:00-05:00", "--date"), "2025-06-25"),
    (("2025-06-25T23:30:00-05:00", "--date", "--tz", "UTC"), "2025-06-26"),
    # a wall time that the zone skips moves to the same instant after the gap
    (("2021-03-14 02:30", "--tz", "America/New_York", "--fmt", "%H:%M %z"), "03:30 -0400"),
    (("2025-06-25 10:30:45.000042",), "2025-06-25 10:30:45.000042"),
    (("2025-06-25", "--fmt", "%j"), "176"),
    (("2025-06-25T08:00:00.250000Z", "--timestamp"), "1750838400.25"),
])
def test_time(tavrin, args, expected):
    assert tavrin.ok("time", *args) == expected + "\n"


def test_time_without_zone_is_local(tavrin):
    env = {"TZ": "Asia/Tokyo"}
    assert tavrin.ok("time", "0", env=env) == "1970-01-01 09:00:00.000000\n"
    assert tavrin.ok("time", "1970-01-01 09:00", "--timestamp", env=env) == "0\n"


@pytest.mark.parametrize("zone", ["UTC", "Asia/Shanghai", "America/Los_Angeles"])
def test_now_is_the_current_instant_in_any_zone(tavrin, zone):
    # A keyword names an instant: --tz shows it in the zone rather than
    # relabelling the local wall clock.
    before = time.time()
    shown = float(tavrin.ok("time", "now", "--tz", zone, "--timestamp", env={"TZ": "Europe/Berlin"}))
    assert before - 1 <= shown <= time.time() + 1


def test_keywords_are_a_day_apart(tavrin):
    days = {word: tavrin.ok("time", word, "--tz", "UTC", "--timestamp") for word in
            ("yesterday", "today", "tomorrow")}
    today = float(days["today"])
    assert abs(float(days["tomorrow"]) - today - 86400) < 5
    assert abs(today - float(days["yesterday"]) - 86400) < 5


@pytest.mark.parametrize("args, message", [
    # the command's words, then the helper's cause
    (("bogus",), "cannot read 'bogus' as a time: 无效的日期字符串：bogus，请确保日期格式正确。"),
    (("2025-13-01",), "cannot read '2025-13-01' as a time: month must be in 1..12"),
    (("now", "--tz", "Nowhere/Zone"), 'unknown time zone \'Nowhere/Zone\': 无效的时区字符串: "Nowhere/Zone"'),
    (("1e30", "--tz", "UTC"), "cannot read '1e30' as a time: ..."),  # far beyond the dates a datetime can hold
])
def test_time_errors(tavrin, args, message):
    got = tavrin.fails("time", *args)
    start, _, end = message.partition("...")
    assert got.startswith(start) and got.endswith(end), got


# ---- tree -----------------------------------------------------------------------


@pytest.fixture
def tree(tmp_path):
    return build(tmp_path / "proj", {
        "a.txt": "a",
        "sub": {"b.txt": "b", "deep": {"c.txt": "c"}},
        "cache": {"x.bin": "x"},
        "cache.txt": "not a directory",
    })


def test_tree_maps_directories_to_their_files(tavrin, tree):
    listing = json.loads(tavrin.ok("tree", "proj"))
    assert {key: sorted(names) for key, names in listing.items()} == {
        "proj": ["a.txt", "cache.txt"],
        "proj/sub": ["b.txt"],
        "proj/sub/deep": ["c.txt"],
        "proj/cache": ["x.bin"],
    }
    assert next(iter(listing)) == "proj"


def test_tree_skips_by_name_and_repeats(tavrin, tree):
    listing = json.loads(tavrin.ok("tree", "proj", "--skip-dir", "cache", "--skip-dir", "deep",
                                   "--skip-file", "a.txt", "--skip-file", "b.txt"))
    assert listing == {"proj": ["cache.txt"], "proj/sub": []}


def test_tree_files_lists_paths_bottom_up(tavrin, tree):
    paths = json.loads(tavrin.ok("tree", "proj", "--files"))
    assert sorted(paths) == sorted(["proj/a.txt", "proj/cache.txt", "proj/sub/b.txt",
                                    "proj/sub/deep/c.txt", "proj/cache/x.bin"])
    assert paths.index("proj/sub/deep/c.txt") < paths.index("proj/sub/b.txt") < paths.index("proj/a.txt")


def test_tree_keeps_undecodable_names_as_bytes(tavrin, tmp_path):
    (tmp_path / "raw").mkdir()
    with open(os.path.join(os.fsencode(tmp_path / "raw"), b"caf\xe9"), "w"):
        pass
    code, out, err = tavrin.run("tree", "raw")
    assert (code, err) == (0, "")
    assert out.encode("utf-8", "surrogateescape") == b'{\n  "raw": [\n    "caf\xe9"\n  ]\n}\n'


@pytest.mark.parametrize("args, message", [
    (("missing",), "missing: no such directory"),
    (("proj/a.txt/x",), "cannot read the directory proj/a.txt/x: Not a directory"),
    (("proj/a.txt",), "proj/a.txt: not a directory"),
    (("proj", "--files", "--skip-dir", "cache"), "--skip-dir and --skip-file apply to the tree, not to --files"),
])
def test_tree_errors(tavrin, tree, args, message):
    assert tavrin.fails("tree", *args) == message


def test_the_two_tree_modes_follow_their_documented_rules(tavrin, tmp_path):
    # The tree follows links to directories and lists only files; --files does
    # not follow them and lists every entry that is not a directory.
    build(tmp_path / "elsewhere", {"e.txt": "e"})
    build(tmp_path / "proj", {
        "f.txt": "f",
        "to-file": Link("f.txt"),
        "to-dir": Link("../elsewhere"),
        "broken": Link("nowhere"),
        "pipe": FIFO,
        "sub": {"up": Link(".."), "g.txt": "g"},  # leads back up the walk: not followed
    })
    listing = json.loads(tavrin.ok("tree", "proj"))
    assert {key: sorted(names) for key, names in listing.items()} == {
        "proj": ["f.txt", "to-file"], "proj/to-dir": ["e.txt"], "proj/sub": ["g.txt"]}
    assert sorted(json.loads(tavrin.ok("tree", "proj", "--files"))) == [
        "proj/broken", "proj/f.txt", "proj/pipe", "proj/sub/g.txt", "proj/to-file"]


def test_tree_help_states_the_rules_of_both_modes(tavrin):
    help_text = " ".join(tavrin.ok("tree", "--help").split())
    for rule in ("links to directories are followed", "links to directories are not followed",
                 "fails the whole command", "are left out silently", "DIRECTORY itself must be readable"):
        assert rule in help_text


@pytest.mark.parametrize("mode, args, expected", [
    # an unreadable root is an error in both modes
    (0o000, ("locked",), "cannot read the directory locked: Permission denied"),
    (0o000, ("locked", "--files"), "cannot read the directory locked: Permission denied"),
    (0o111, ("locked/",), "cannot read the directory locked/: Permission denied"),  # searchable, not readable
    # an unreadable directory below it fails the tree, and is left out of --files
    (0o000, ("proj",), "cannot read the directory proj/locked: Permission denied"),
    (0o000, ("proj", "--files"), ["proj/a.txt"]),
])
def test_unreadable_directories(tavrin, tmp_path, no_dac_override, mode, args, expected):
    build(tmp_path / "proj", {"a.txt": "a", "locked": {"b.txt": "b"}})
    os.symlink("proj/locked", tmp_path / "locked")
    os.chmod(tmp_path / "proj" / "locked", mode)
    try:
        if isinstance(expected, str):
            assert tavrin.fails("tree", *args, prefix=no_dac_override) == expected
        else:
            assert json.loads(tavrin.ok("tree", *args, prefix=no_dac_override)) == expected
    finally:
        os.chmod(tmp_path / "proj" / "locked", 0o755)


# ---- id -------------------------------------------------------------------------


def test_id_places_machine_and_datacenter(tavrin):
    before = int(time.time() * 1000)
    ids = [int(line) for line in tavrin.ok("id", "-n", "5", "--machine", "3", "--datacenter", "7").split()]
    after = int(time.time() * 1000)
    assert len(ids) == 5 and ids == sorted(set(ids))
    for snowflake in ids:
        assert (snowflake >> 12) & 31 == 3 and (snowflake >> 17) & 31 == 7
        assert before <= snowflake >> 22 <= after


def test_id_defaults_to_one_with_zero_numbers(tavrin):
    (snowflake,) = map(int, tavrin.ok("id").split())
    assert (snowflake >> 12) & 1023 == 0


# ---- digest, encrypt, decrypt -------------------------------------------------------


def sha512(text):
    return hashlib.sha512(text.encode("utf-8")).hexdigest().upper()


def sealed(text, key=KEY):
    cipher = AES.new(key.encode("utf-8"), AES.MODE_ECB)
    return base64.b64encode(cipher.encrypt(pad(text.encode("utf-8"), 16))).decode("ascii")


@pytest.mark.parametrize("text", ["", "abc", "中文 ✓", "line\n"])
def test_digest_of_argument_and_of_standard_input(tavrin, text):
    assert tavrin.ok("digest", text) == sha512(text) + "\n"
    assert tavrin.ok("digest", input=text) == sha512(text) + "\n"
    assert tavrin.ok("digest", "-", input=text) == sha512(text) + "\n"


@pytest.mark.parametrize("text", ["", "secret", "秘密 text", "x" * 16])
def test_encrypt_gives_base64_of_the_cipher(tavrin, text):
    assert tavrin.ok("encrypt", text, "--key", KEY) == sealed(text) + "\n"


@pytest.mark.parametrize("key", [KEY, "k" * 24, "ключ" * 4])  # the last: 32 bytes in UTF-8
def test_round_trip_through_standard_input_with_the_key_from_the_environment(tavrin, key):
    text = "first line\n第二行\n"
    encrypted = tavrin.ok("encrypt", input=text, env={"TAVRIN_KEY": key})
    assert tavrin.ok("decrypt", input=encrypted, env={"TAVRIN_KEY": key}) == text


def test_key_option_wins_over_the_environment(tavrin):
    assert tavrin.ok("encrypt", "x", "--key", KEY, env={"TAVRIN_KEY": "z" * 16}) == sealed("x") + "\n"
    assert tavrin.ok("decrypt", sealed("no newline"), "--key", KEY, newline=False) == "no newline"


@pytest.mark.parametrize("command, args, env, message", [
    ("encrypt", ("x",), {}, "no key: pass --key or set TAVRIN_KEY"),
    ("decrypt", (sealed("x"),), {"TAVRIN_KEY": ""}, "no key: pass --key or set TAVRIN_KEY"),
    ("encrypt", ("x", "--key", "short"), {}, "the key must be 16, 24 or 32 bytes long in UTF-8, not 5"),
    # sixteen characters, seventeen bytes
    ("encrypt", ("x",), {"TAVRIN_KEY": "é" + "a" * 15}, "the key must be 16, 24 or 32 bytes long in UTF-8, not 17"),
    ("decrypt", ("not base64!", "--key", KEY), {}, "the text is not Base64"),
    # bytes on the command line that are not UTF-8
    ("digest", ("caf\udce9",), {}, "the text is not UTF-8 text"),
    ("encrypt", ("x", "--key", "\udcff" * 16), {}, "the key is not UTF-8 text"),
    ("decrypt", (sealed("x"), "--key", "fedcba9876543210"), {},
     "cannot decrypt: a wrong key or a damaged text (Padding is incorrect.)"),
    ("decrypt", ("AAAA", "--key", KEY), {},
     "cannot decrypt: a wrong key or a damaged text (Data must be aligned to block boundary in ECB mode)"),
])
def test_cipher_errors(tavrin, command, args, env, message):
    assert tavrin.fails(command, *args, env=env) == message


@pytest.mark.parametrize("text", ["x", "", "two\nlines", "a newline at the end\n", "crlf\r\n", "中文 ✓"])
def test_decrypt_gives_back_exactly_what_was_encrypted(tavrin, text):
    # printf x | tavrin encrypt | tavrin decrypt: x, without a newline added
    encrypted = tavrin.ok("encrypt", input=text, env={"TAVRIN_KEY": KEY})
    assert tavrin.ok("decrypt", input=encrypted, env={"TAVRIN_KEY": KEY}, newline=False) == text


def test_decrypt_refuses_bytes_that_are_not_text(tavrin):
    cipher = AES.new(KEY.encode("utf-8"), AES.MODE_ECB)
    garbage = base64.b64encode(cipher.encrypt(pad(b"\xff\xfe", 16))).decode("ascii")
    assert tavrin.fails("decrypt", garbage, "--key", KEY) == "the decrypted bytes are not UTF-8 text: a wrong key?"


def test_standard_input_must_be_utf8(tavrin):
    assert tavrin.fails("digest", input=b"\xff") == "standard input is not UTF-8 text"


def test_a_reader_that_goes_away_ends_the_command_quietly(tavrin):
    # `tavrin id -n 200000 | head -1`: the pipe closes before the output is written.
    process = subprocess.Popen([*tavrin.launcher, "id", "-n", "200000"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=tavrin.cwd)
    process.stdout.close()
    err = process.stderr.read()
    assert process.wait(timeout=60) == 1
    assert err == b""
