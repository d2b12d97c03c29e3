"""scripts/check_wheel.py, the gate of the wheel build: it passes a wheel
that loads on glibc 2.17 and exports one entry point, and stops every other."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check_wheel.py")

pytestmark = pytest.mark.skipif(not os.path.exists(SCRIPT), reason="the scripts are not beside the tests")
elftools = pytest.importorskip("elftools")


def load_checker():
    spec = importlib.util.spec_from_file_location("check_wheel", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("tag, glibc", [
    ("manylinux_2_17_x86_64", (2, 17)),
    ("manylinux2014_x86_64", (2, 17)),
    ("manylinux2010_x86_64", (2, 12)),
    ("manylinux_2_36_x86_64", (2, 36)),
    ("manylinux_2_17_aarch64", None),
    ("linux_x86_64", None),
    ("musllinux_1_2_x86_64", None),
])
def test_platform_tags(tag, glibc):
    assert load_checker().platform_glibc(tag) == glibc


SOURCES = {
    # one entry point, nothing from the C library
    "good": "int PyInit_good(void) { return 0; }\n",
    # a symbol of glibc 2.36 and a second export
    "bad": "#include <stdlib.h>\nunsigned PyInit_bad(void) { return arc4random(); }\nint stray(void) { return 1; }\n",
}


def shared_object(tmp_path, name, hidden):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    source = tmp_path / f"{name}.c"
    source.write_text(SOURCES[name])
    output = tmp_path / f"{name}.cpython-313-x86_64-linux-gnu.so"
    args = [compiler, "-shared", "-fPIC", "-o", str(output), str(source)]
    if hidden:
        script = tmp_path / f"{name}.exports"
        script.write_text(f"{{ global: PyInit_{name}; local: *; }};\n")
        args.append(f"-Wl,--version-script,{script}")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD",)}
    done = subprocess.run(args, capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        pytest.skip("the C compiler cannot build this: " + done.stderr[-300:])
    return output


def wheel(tmp_path, so, platform, license=True):
    path = tmp_path / f"pkg-1.0-cp313-cp313-{platform}.whl"
    with zipfile.ZipFile(path, "w") as archive:
        archive.write(so, "pkg/" + so.name)
        lines = ["Metadata-Version: 2.4", "Name: pkg", "Version: 1.0"]
        if license:
            lines.append("License-File: LICENSE")
            archive.writestr("pkg-1.0.dist-info/licenses/LICENSE", "MIT License\n")
        archive.writestr("pkg-1.0.dist-info/METADATA", "\n".join(lines) + "\n")
    return str(path)


def run(*args):
    done = subprocess.run([sys.executable, SCRIPT, *args],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def test_a_wheel_for_glibc_2_17_passes(tmp_path):
    so = shared_object(tmp_path, "good", hidden=True)
    code, out, err = run(wheel(tmp_path, so, "manylinux_2_17_x86_64.manylinux2014_x86_64"))
    assert (code, err) == (0, "")
    assert "exports PyInit_good" in out


def test_every_fault_is_named(tmp_path):
    so = shared_object(tmp_path, "bad", hidden=False)
    sdist = tmp_path / "pkg-1.0.tar.gz"
    with tarfile.open(sdist, "w:gz") as archive:
        archive.add(so, "pkg-1.0/pkg/" + so.name)
    code, _, err = run(wheel(tmp_path, so, "manylinux_2_36_x86_64", license=False), "--sdist", str(sdist))
    assert code == 1
    for fault in ("platform tag manylinux_2_36_x86_64 needs glibc 2.36, newer than 2.17",
                  "needs glibc symbol versions newer than 2.17: GLIBC_2.36",
                  "exports ['PyInit_bad', 'stray'], not only PyInit_bad",
                  "the metadata names no License-File: LICENSE",
                  "carries no LICENSE in its .dist-info/licenses",
                  "pkg-1.0.tar.gz: carries no LICENSE at its top"):
        assert fault in err
