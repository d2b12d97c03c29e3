"""Fails unless a built wheel installs where it promises to.

    python scripts/check_wheel.py WHEEL [--sdist SDIST] [--glibc 2.17]

Checks, each a line of the report:
  * every platform tag of the wheel's name is manylinux_2_N_x86_64 (or the
    legacy alias of one) with N no newer than the given glibc;
  * no extension module needs a glibc symbol version newer than that (read
    from each module's ELF version-needs section, as the dynamic loader
    reads it);
  * every extension module exports exactly one defined symbol,
    PyInit_<module name>;
  * the wheel's metadata names the license file and carries it, and the
    sdist carries it too.

Reads the ELF files with pyelftools, which auditwheel brings along.
"""
import argparse
import io
import os
import re
import sys
import tarfile
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

# The names pip also accepts for the first manylinux policies.
LEGACY = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def version(text):
    return tuple(int(part) for part in text.split("."))


def platform_glibc(tag):
    """(major, minor) of a manylinux platform tag of x86_64, else None."""
    found = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", tag)
    if found:
        return int(found.group(1)), int(found.group(2))
    found = re.fullmatch(r"(manylinux\w+?)_x86_64", tag)
    if found and found.group(1) in LEGACY:
        return LEGACY[found.group(1)]
    return None


def glibc_versions_needed(elf):
    needed = set()
    for section in elf.iter_sections():
        if isinstance(section, GNUVerNeedSection):
            for _, auxiliaries in section.iter_versions():
                for aux in auxiliaries:
                    name = aux.name
                    if name.startswith("GLIBC_") and re.fullmatch(r"GLIBC_\d+(\.\d+)*", name):
                        needed.add(version(name[len("GLIBC_"):]))
    return needed


def exported_symbols(elf):
    table = elf.get_section_by_name(".dynsym")
    names = []
    for symbol in table.iter_symbols():
        if symbol["st_shndx"] == "SHN_UNDEF" or not symbol.name:
            continue
        if symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK"):
            names.append(symbol.name)
    return sorted(names)


def is_shared_object(elf):
    return any(isinstance(s, DynamicSection) for s in elf.iter_sections())


def check(wheel, sdist, glibc):
    failures = []
    name = os.path.basename(wheel)
    platforms = name[:-len(".whl")].split("-")[-1].split(".")
    for tag in platforms:
        found = platform_glibc(tag)
        if found is None:
            failures.append(f"{name}: platform tag {tag} is not a manylinux tag of x86_64")
        elif found > glibc:
            failures.append(f"{name}: platform tag {tag} needs glibc {found[0]}.{found[1]}, "
                            f"newer than {glibc[0]}.{glibc[1]}")
    print(f"wheel tags: {', '.join(platforms)}")

    with zipfile.ZipFile(wheel) as archive:
        modules = [entry for entry in archive.namelist() if entry.endswith(".so")]
        if not modules:
            failures.append(f"{name}: holds no extension module")
        for entry in modules:
            elf = ELFFile(io.BytesIO(archive.read(entry)))
            if not is_shared_object(elf):
                failures.append(f"{entry}: not a shared object")
                continue
            needed = glibc_versions_needed(elf)
            newest = max(needed, default=(0,))
            newest_text = ".".join(map(str, newest)) if needed else "none"
            exports = exported_symbols(elf)
            print(f"{entry}: newest glibc symbol version GLIBC_{newest_text}; exports {' '.join(exports)}")
            too_new = sorted(v for v in needed if v > glibc)
            if too_new:
                failures.append(f"{entry}: needs glibc symbol versions newer than "
                                f"{glibc[0]}.{glibc[1]}: "
                                + ", ".join("GLIBC_" + ".".join(map(str, v)) for v in too_new))
            module = os.path.basename(entry).split(".", 1)[0]
            if exports != ["PyInit_" + module]:
                failures.append(f"{entry}: exports {exports}, not only PyInit_{module}")

        metadata = [entry for entry in archive.namelist() if entry.endswith(".dist-info/METADATA")]
        text = archive.read(metadata[0]).decode("utf-8") if metadata else ""
        if "License-File: LICENSE" not in text.splitlines():
            failures.append(f"{name}: the metadata names no License-File: LICENSE")
        if not any(entry.endswith(".dist-info/licenses/LICENSE") for entry in archive.namelist()):
            failures.append(f"{name}: carries no LICENSE in its .dist-info/licenses")

    if sdist is not None:
        with tarfile.open(sdist) as archive:
            members = archive.getnames()
        if not any(member.count("/") == 1 and member.endswith("/LICENSE") for member in members):
            failures.append(f"{os.path.basename(sdist)}: carries no LICENSE at its top")

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return not failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel")
    parser.add_argument("--sdist")
    parser.add_argument("--glibc", default="2.17", type=version,
                        help="the oldest glibc the wheel must load on (default: 2.17)")
    args = parser.parse_args(argv)
    return 0 if check(args.wheel, args.sdist, args.glibc) else 1


if __name__ == "__main__":
    sys.exit(main())
