"""The tavrin command, run as a user runs it: a subprocess, started both as the
console script next to this interpreter and as `python -m tavrin_bases`."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

SCRIPT = Path(sys.executable).parent / "tavrin"
LAUNCHERS = {
    "script": [str(SCRIPT)],
    "module": [sys.executable, "-m", "tavrin_bases"],
}


class Tavrin:
    """Runs the command and checks what every run must satisfy: output that
    ends in a newline, and a failure told in one line without a traceback."""

    def __init__(self, launcher, cwd, prefix=()):
        self.launcher = launcher
        self.cwd = cwd
        self.prefix = tuple(prefix)  # runs every command under this one (setpriv ...)

    def run(self, *args, input=None, env=None, prefix=(), python_code=None, newline=True):
        environment = dict(os.environ)
        environment.pop("TAVRIN_KEY", None)
        environment.update(env or {})
        command = list(self.launcher)
        if python_code is not None:  # the command with something changed before it starts
            command = [sys.executable, "-c", python_code]
        done = subprocess.run(
            [*self.prefix, *prefix, *command, *map(str, args)],
            input=input.encode("utf-8") if isinstance(input, str) else input,
            capture_output=True,
            cwd=self.cwd,
            env=environment,
            timeout=60,
        )
        out, err = done.stdout.decode("utf-8", "surrogateescape"), done.stderr.decode("utf-8", "replace")
        assert "Traceback" not in err, err
        if out and newline:  # decrypt alone writes its bytes as they are
            assert out.endswith("\n"), repr(out)
        return done.returncode, out, err

    def ok(self, *args, **kwargs):
        code, out, err = self.run(*args, **kwargs)
        assert (code, err) == (0, ""), err
        return out

    def fails(self, *args, code=1, **kwargs):
        """Runs a command that must fail; returns its one error line without
        the "tavrin: error: " in front."""
        got, out, err = self.run(*args, **kwargs)
        assert got == code, (got, out, err)
        assert out == ""
        assert err.endswith("\n") and err.count("\n") == 1, err
        assert err.startswith("tavrin: error: "), err
        return err[len("tavrin: error: "):-1]


@pytest.fixture(params=sorted(LAUNCHERS))
def tavrin(request, tmp_path):
    if request.param == "script" and not SCRIPT.exists():
        pytest.skip(f"the console script is not installed next to {sys.executable}")
    return Tavrin(LAUNCHERS[request.param], tmp_path)


@pytest.fixture
def no_dac_override():
    """A command prefix under which permission bits bind even for root: root
    ignores them unless its capability to override them is dropped."""
    if os.geteuid() != 0:
        return ()
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root without setpriv: an unwritable directory cannot be made")
    return (setpriv, "--bounding-set=-dac_override,-dac_read_search", "--")


NOBODY = 65534  # the unprivileged user and group of Debian and most systems


@pytest.fixture(scope="session")
def as_nobody():
    """A command prefix that runs as the user and group 65534, in no other group.

    When the interpreter lies below a directory that only root may enter
    (pyenv's under /root), the user keeps one capability, to read and search
    any directory, so that it can start Python at all; it changes nothing about
    writing a file, owning it or setting its attributes, which is what these
    tests are about."""
    if os.geteuid() != 0:
        pytest.skip("files that belong to another user can only be made by root")
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("setpriv is not installed")
    user = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    reach = ["--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search", "--bounding-set=-all,+dac_read_search"]
    for prefix in ([*user, "--"], [*user, *reach, "--"]):
        probe = subprocess.run([*prefix, sys.executable, "-c", "import tavrin_bases.cli"],
                               capture_output=True, cwd="/", timeout=60)
        if probe.returncode == 0:
            return tuple(prefix)
    pytest.skip(f"the user {NOBODY} cannot run {sys.executable}: {probe.stderr.decode(errors='replace')}")


@pytest.fixture
def nobody(tavrin, as_nobody):
    """The command run as the unprivileged user, in a directory of its own:
    pytest's temporary directories are private to the user running pytest,
    so this one is made under the system's temporary directory, open to all."""
    home = tempfile.mkdtemp(prefix="tavrin-cli-")
    try:
        os.chmod(home, 0o755)
        os.chown(home, NOBODY, NOBODY)
        yield Tavrin(tavrin.launcher, Path(home), prefix=as_nobody)
    finally:
        shutil.rmtree(home, ignore_errors=True)
