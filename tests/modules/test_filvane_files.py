"""filvane: reading and writing files, and the lazy line generator."""
import codecs
import collections.abc
import gc
import os
import weakref

import pytest

from baseline.fil import PathBase as Twin
from support.leakcheck import assert_no_leak, quietly
from tavrin_bases.bases.filvane import PathBase

SENTINEL = "tavrin_except_result"
FAILED = object()


def write_bytes(path, data):
    with open(path, "wb") as handle:
        handle.write(data)
    return str(path)


def read_bytes(path):
    with open(path, "rb") as handle:
        return handle.read()


def open_handles(path):
    """How many descriptors of this process point at `path`."""
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(os.path.join("/proc/self/fd", fd)) == target
        except OSError:
            pass
    return count


# ---- whole files -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("data, mode, encoding, read, readlines", [
    (b"", "r", None, "", []),
    (b"", "rb", None, b"", []),
    (b"one\ntwo", "r", None, "one\ntwo", ["one\n", "two"]),
    (b"a\r\nb\rc\n", "r", None, "a\nb\nc\n", ["a\n", "b\n", "c\n"]),  # universal newlines
    (b"a\r\nb\rc\n", "rb", None, b"a\r\nb\rc\n", [b"a\r\n", b"b\rc\n"]),
    ("中文\n字".encode("gbk"), "r", "gbk", "中文\n字", ["中文\n", "字"]),
    ("中文".encode("utf-16"), "r", "utf-16", "中文", ["中文"]),
])
def test_read_and_readlines(tmp_path, data, mode, encoding, read, readlines):
    path = write_bytes(tmp_path / "f", data)
    for result, expected in [(PathBase._path_read(path, mode, encoding), read),
                             (PathBase._path_readlines(path, mode=mode, encoding=encoding), readlines)]:
        assert result == expected
        assert type(result) is type(expected)
    assert open_handles(path) == 0


@pytest.mark.parametrize("method, message", [
    ("_path_read", "期望获取 obj 文件内容"),
    ("_path_readlines", "期望读取 obj 文件所有行"),
])
@pytest.mark.parametrize("setup, args, error, cause", [
    (None, ("r", None), FileNotFoundError, "[Errno 2] No such file or directory: '{path}'"),
    (b"x", ("rb", "utf-8"), ValueError, "binary mode doesn't take an encoding argument"),
    (b"x", ("q",), ValueError, "invalid mode: 'q'"),
    (b"\xff\xfe\xfa", ("r", "utf-8"), UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (b"x", ("r", "no-such-codec"), LookupError, "unknown encoding: no-such-codec"),
])
def test_reader_failures(tmp_path, method, message, setup, args, error, cause):
    path = str(tmp_path / "f")
    if setup is not None:
        write_bytes(path, setup)
    fn = getattr(PathBase, method)
    assert fn(path, *args) is None
    assert fn(path, *args, except_result=FAILED) is FAILED
    if error is UnicodeDecodeError:
        # UnicodeDecodeError cannot be built from one string: the guard's
        # attempt fails with the constructor's own TypeError
        with pytest.raises(TypeError):
            fn(path, *args, except_result=SENTINEL)
    else:
        with pytest.raises(error) as caught:
            fn(path, *args, except_result=SENTINEL)
        assert str(caught.value) == message + "，异常原因：{" + cause.format(path=path) + "}"
    assert open_handles(path) == 0


@pytest.mark.parametrize("method, content, mode, encoding, expected", [
    ("_path_write", "héllo\n", "w", None, "héllo\n".encode()),
    ("_path_write", "中", "w", "gbk", "中".encode("gbk")),
    ("_path_write", b"\x00\xff", "wb", None, b"\x00\xff"),
    ("_path_writelines", ["a\n", "b", "c\n"], "w", None, b"a\nbc\n"),  # no separators added
    ("_path_writelines", (line for line in ["x", "y"]), "w", None, b"xy"),
    ("_path_writelines", [b"\x01", b"\x02"], "wb", None, b"\x01\x02"),
    ("_path_writelines", [], "w", None, b""),
])
def test_writers(tmp_path, method, content, mode, encoding, expected):
    path = write_bytes(tmp_path / "f", b"previous content")
    assert getattr(PathBase, method)(path, content, mode, encoding, except_result=FAILED) is None
    assert read_bytes(path) == expected  # the default and 'w' replace
    assert open_handles(path) == 0


def test_writers_append_and_take_keywords(tmp_path):
    path = write_bytes(tmp_path / "f", b"start.")
    PathBase._path_write(path, content="one.", mode="a")
    PathBase._path_writelines(obj=path, content=["two.", "three."], mode="a", encoding="ascii")
    assert read_bytes(path) == b"start.one.two.three."


@pytest.mark.parametrize("method, message", [
    ("_path_write", "期望写入内容到 obj 文件"),
    ("_path_writelines", "期望写入多行内容到 obj 文件"),
])
@pytest.mark.parametrize("content, args, error, cause, left", [
    ("x", ("wb", "utf-8"), ValueError, "binary mode doesn't take an encoding argument", b"old"),
    ("x", ("r",), OSError, "not writable", b"old"),
    (123, ("w",), TypeError, None, b""),  # opened in 'w' first: emptied
    ("ok中", ("w", "ascii"), UnicodeEncodeError, None, b""),
])
def test_writer_failures(tmp_path, method, message, content, args, error, cause, left):
    path = write_bytes(tmp_path / "f", b"old")
    fn = getattr(PathBase, method)
    if method == "_path_writelines":
        content = [content]
    assert fn(path, content, *args) is None
    assert fn(path, content, *args, except_result=FAILED) is FAILED
    if cause is not None:
        with pytest.raises(error) as caught:
            fn(path, content, *args, except_result=SENTINEL)
        assert str(caught.value) == message + "，异常原因：{" + cause + "}"
    assert read_bytes(path) == left
    assert open_handles(path) == 0


def test_a_writer_without_content_is_a_binding_failure(tmp_path):
    path = str(tmp_path / "f")
    assert PathBase._path_write(path) is None
    with pytest.raises(TypeError) as caught:
        PathBase._path_writelines(path, except_result=SENTINEL)
    assert str(caught.value) == ("期望写入多行内容到 obj 文件，异常原因：{_path_writelines() takes at least 3 "
                                 "positional arguments (2 given)}")
    assert not os.path.exists(path)


def test_open_is_the_builtin_found_at_import(tmp_path, monkeypatch):
    import builtins

    path = write_bytes(tmp_path / "f", b"data")
    monkeypatch.setattr(builtins, "open", lambda *a, **k: 1 / 0)
    assert PathBase._path_read(path) == "data"


# ---- the line generator -------------------------------------------------------------------------------------

def test_lines_are_stripped_at_the_end_only(tmp_path):
    path = write_bytes(tmp_path / "f", b"  first  \n\n\tmid\t \r\nlast")
    assert list(PathBase._path_readline(path)) == ["  first", "", "\tmid", "last"]
    assert list(PathBase._path_readline(path, "rb")) == [b"  first", b"", b"\tmid", b"last"]
    assert list(PathBase._path_readline(write_bytes(tmp_path / "g", "甲 \n乙".encode("gbk")),
                                        encoding="gbk")) == ["甲", "乙"]
    assert list(PathBase._path_readline(write_bytes(tmp_path / "e", b""))) == []


def test_the_generator_object():
    gen = PathBase._path_readline("/no/such/file")
    assert gen.__name__ == "_path_readline" and gen.__qualname__ == "PathBase._path_readline"
    assert repr(gen).startswith("<generator object PathBase._path_readline at 0x")
    assert isinstance(gen, collections.abc.Generator) and isinstance(gen, collections.abc.Iterator)
    assert iter(gen) is gen and gen.gi_running is False
    assert type(gen).__module__ == "filvane"
    with pytest.raises(TypeError):
        type(gen)()
    assert weakref.ref(gen)() is gen
    gen.__name__ = "renamed"
    assert gen.__name__ == "renamed"
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        gen.__qualname__ = 5


def test_the_file_is_opened_at_the_first_request(tmp_path):
    path = str(tmp_path / "later")
    gen = PathBase._path_readline(path, except_result=FAILED)
    assert not os.path.exists(path)
    write_bytes(path, b"made after the call\n")
    assert open_handles(path) == 0
    assert next(gen) == "made after the call"
    assert open_handles(path) == 1
    with pytest.raises(StopIteration):
        next(gen)
    assert open_handles(path) == 0


def test_errors_while_running_reach_the_consumer_unchanged(tmp_path):
    gen = PathBase._path_readline(str(tmp_path / "missing"), except_result=FAILED)
    with pytest.raises(FileNotFoundError) as caught:
        next(gen)
    assert str(caught.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'missing'}'"
    with pytest.raises(StopIteration):
        next(gen)
    # only the call that makes the generator is guarded
    assert PathBase._path_readline() is None
    with pytest.raises(TypeError) as caught:
        PathBase._path_readline("f", bogus=1, except_result=SENTINEL)
    assert str(caught.value) == ("期望逐行读取 obj 文件内容，异常原因：{_path_readline() got an unexpected "
                                 "keyword argument 'bogus'}")


def test_a_decoding_error_comes_at_the_request_that_meets_it(tmp_path):
    lines = [f"line {i}\n".encode() for i in range(3000)]  # well past the first read of the text layer
    path = write_bytes(tmp_path / "f", b"".join(lines) + b"\xff\n")
    gen = PathBase._path_readline(path, encoding="utf-8")
    got = []
    with pytest.raises(UnicodeDecodeError):
        for line in gen:
            got.append(line)
    assert 0 < len(got) <= 3000 and got[:2] == ["line 0", "line 1"]
    assert open_handles(path) == 0
    assert list(gen) == []


@pytest.mark.parametrize("how", ["exhausted", "close", "throw", "dropped", "collected"])
def test_the_file_is_closed_on_every_way_out(tmp_path, how):
    path = write_bytes(tmp_path / "f", b"a\nb\nc\n")
    gen = PathBase._path_readline(path)
    assert next(gen) == "a" and open_handles(path) == 1
    if how == "exhausted":
        assert list(gen) == ["b", "c"]
    elif how == "close":
        assert gen.close() is None
        assert list(gen) == []
    elif how == "throw":
        with pytest.raises(KeyError):
            gen.throw(KeyError("k"))
    elif how == "dropped":
        del gen
    elif how == "collected":
        holder = [gen]
        holder.append(holder)  # only the collector can free it now
        del gen, holder
        gc.collect()
    assert open_handles(path) == 0


# Every interaction of the generator protocol, next to a generator function
# with the same body: same values, same errors, same final state.
class Boom(Exception):
    pass


def run_script(make, script):
    gen = make()
    seen = []
    for step in script:
        try:
            if step == "next":
                result = next(gen)
            elif step == "send None":
                result = gen.send(None)
            elif step == "send 1":
                result = gen.send(1)
            elif step == "close":
                result = gen.close()
            elif step == "throw":
                result = gen.throw(Boom("b"))
            elif step == "throw class":
                result = gen.throw(Boom)
            elif step == "throw stop":
                result = gen.throw(StopIteration("s"))
            elif step == "throw exit":
                result = gen.throw(GeneratorExit)
            elif step == "throw bad":
                result = gen.throw(42)
            elif step == "throw instance+value":
                result = gen.throw(Boom("b"), "v")
            seen.append(("value", result))
        except BaseException as err:  # the protocol's errors are compared too
            cause = err.__cause__
            seen.append(("error", type(err), str(err), type(cause) if cause else None))
    return seen


SCRIPTS = [
    ["next", "next", "next", "next", "next"],
    ["send 1", "next"],
    ["send None", "send 1", "next"],
    ["close", "next", "close"],
    ["next", "close", "next"],
    ["throw", "next"],
    ["next", "throw", "next"],
    ["next", "throw class"],
    ["throw stop", "next"],
    ["next", "throw stop", "next"],
    ["next", "throw exit", "next"],
    ["next", "throw bad", "next"],
    ["next", "throw instance+value", "next"],
    ["next", "next", "next", "next", "throw", "close", "send None"],
]


@pytest.mark.filterwarnings("ignore:the \\(type, exc, tb\\) signature:DeprecationWarning")
@pytest.mark.parametrize("script", SCRIPTS, ids=[",".join(s) for s in SCRIPTS])
def test_protocol_matches_a_generator_function(tmp_path, script):
    path = write_bytes(tmp_path / "f", b"one\ntwo \nthree")
    ours = run_script(lambda: PathBase._path_readline(path), script)
    assert open_handles(path) == 0
    theirs = run_script(lambda: Twin._path_readline(path), script)
    assert ours == theirs


def test_throw_with_the_old_signature(tmp_path):
    path = write_bytes(tmp_path / "f", b"one\ntwo\n")
    for gen in (PathBase._path_readline(path), Twin._path_readline(path)):
        next(gen)
        with pytest.warns(DeprecationWarning):
            with pytest.raises(Boom) as caught:
                gen.throw(Boom, Boom("given"), None)
        assert str(caught.value) == "given"
        with pytest.raises(StopIteration):
            next(gen)
    assert open_handles(path) == 0


_reentry = {}


def _reentrant_codec(name):
    if name != "filvane_reenter":
        return None

    class Decoder(codecs.IncrementalDecoder):
        def decode(self, data, final=False):
            gen = _reentry.get("gen")
            if gen is not None:
                try:
                    next(gen)
                except ValueError as err:
                    _reentry["error"] = str(err)
            return data.decode("ascii")

    return codecs.CodecInfo(name=name, encode=codecs.ascii_encode, decode=codecs.ascii_decode,
                            incrementaldecoder=Decoder)


def test_a_generator_cannot_be_resumed_from_inside_itself(tmp_path):
    path = write_bytes(tmp_path / "f", b"one\ntwo\n")
    codecs.register(_reentrant_codec)
    try:
        gen = PathBase._path_readline(path, encoding="filvane_reenter")
        _reentry["gen"] = gen
        assert list(gen) == ["one", "two"]
    finally:
        _reentry.pop("gen", None)
        codecs.unregister(_reentrant_codec)
    assert _reentry.pop("error") == "generator already executing"
    assert open_handles(path) == 0


# ---- nothing leaks ----------------------------------------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    path = write_bytes(tmp_path / "f", b"one\ntwo\nthree\n")
    return path, str(tmp_path / "missing"), str(tmp_path / "out")


def drop_after_one(path):
    gen = PathBase._path_readline(path, "rb")
    next(gen)


def throw_into(path):
    gen = PathBase._path_readline(path, "rb")
    next(gen)
    try:
        gen.throw(Boom("b"))
    except Boom:
        pass


# Binary modes throughout: the helpers do the same whatever the mode, and
# making a text layer grows traced memory by itself under the sanitized run
# (plain `open(path, encoding="utf-8")` does, with the sanitizer runtime
# preloaded into the uninstrumented interpreter).  Appending: replacing a
# file's data makes ext4 flush it at close, slowly.
LEAK_CASES = [
    ("read", lambda p, m, o: PathBase._path_read(p, "rb")),
    ("read missing", lambda p, m, o: PathBase._path_read(m)),
    ("read raises", lambda p, m, o: quietly(PathBase._path_read, m, except_result=SENTINEL)()),
    ("readlines", lambda p, m, o: PathBase._path_readlines(p, "rb")),
    ("readlines bad mode", lambda p, m, o: PathBase._path_readlines(p, "rb", "utf-8")),
    ("write", lambda p, m, o: PathBase._path_write(o, b"data", "ab")),
    ("write fails", lambda p, m, o: PathBase._path_write(o, 1, "ab", except_result=0)),
    ("writelines", lambda p, m, o: PathBase._path_writelines(o, [b"a", b"b"], "ab")),
    ("writelines fails", lambda p, m, o: quietly(PathBase._path_writelines, o, [1], "ab", except_result=SENTINEL)()),
    ("readline consumed", lambda p, m, o: list(PathBase._path_readline(p, "rb"))),
    ("readline dropped", lambda p, m, o: drop_after_one(p)),
    ("readline thrown", lambda p, m, o: throw_into(p)),
    ("readline missing", lambda p, m, o: quietly(list, PathBase._path_readline(m))()),
    ("readline binding", lambda p, m, o: PathBase._path_readline(p, nope=1)),
]


@pytest.mark.parametrize("name, call", LEAK_CASES, ids=[c[0] for c in LEAK_CASES])
def test_no_leaks(files, name, call):
    assert_no_leak(lambda: call(*files), calls=500, warmup=100)
