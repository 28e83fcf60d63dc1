#!/usr/bin/env python3
"""Packs a Pd library folder as `deken package --version VERSION` does
(deken's package format 1, unsigned), for where deken itself cannot run:
Debian's deken installs its language (hy) from PyPI on first use.

OUTDIR/NAME[vVERSION](OS-CPU-FLOATSIZE).dek   a ZIP of the folder, paths
                                              beginning with NAME/
OUTDIR/....dek.sha256                         its SHA-256, in hex
OUTDIR/....dek.txt                            one line per help patch:
                                              object, tab, description

The architectures come from the Pd binaries at the top of the folder, as
deken takes them: the ELF header's CPU, and Pd's float size from the
class_new (32) or class_new64 (64) that the binary calls.

Usage: dek.py FOLDER VERSION OUTDIR  (prints the .dek's path)
"""
import hashlib
import os
import re
import sys
import zipfile

from elftools.common.exceptions import ELFError
from elftools.elf.elffile import ELFFile

CPUS = {("EM_X86_64", 64): "amd64", ("EM_386", 32): "i386", ("EM_AARCH64", 64): "arm64",
        ("EM_X86_64", 32): "x32", ("EM_PPC64", 64): "ppc64el", ("EM_RISCV", 64): "riscv64"}
FLOAT_SIZES = {"class_new": 32, "class_new64": 64}
DESCRIPTION = re.compile(r"^#X text -?[0-9]+ -?[0-9]+ DESCRIPTION (.*)")


def fail(message):
    sys.exit(f"dek.py: {message}")


def architecture(path):
    """(OS, CPU, float size) of one Pd binary, one for each float size it
    is made for."""
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            osabi = elf.header.e_ident.EI_OSABI
            if osabi not in ("ELFOSABI_SYSV", "ELFOSABI_LINUX"):
                fail(f"{path}: an ELF file for {osabi}, not for Linux")
            cpu = CPUS.get((elf.header.e_machine, elf.elfclass))
            if cpu is None:
                fail(f"{path}: no deken name for the CPU {elf.header.e_machine} ({elf.elfclass}-bit)")
            dynsym = elf.get_section_by_name(".dynsym")
            sizes = {FLOAT_SIZES[s.name] for s in (dynsym.iter_symbols() if dynsym else []) if s.name in FLOAT_SIZES}
    except (OSError, ELFError) as e:
        fail(f"{path}: {e}")
    if not sizes:
        fail(f"{path}: cannot tell Pd's float size (it calls neither class_new nor class_new64)")
    return {("Linux", cpu, size) for size in sizes}


def architectures(folder):
    archs = set()
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and re.search(r"\.(pd_linux|so|l_[^.]*)$", name):
            archs |= architecture(path)
    if not archs:
        fail(f"{folder}: no Pd binary (.pd_linux, .so, .l_*) at the top of the folder")
    return "".join("(%s-%s-%d)" % a for a in sorted(archs))


def description(helpfile):
    """The help patch's DESCRIPTION text, or deken's stand-in."""
    with open(helpfile, errors="ignore") as f:
        for record in f.read().split(";\n"):
            m = DESCRIPTION.match(re.sub(r"([^\\]), f [0-9]+$", r"\1", " ".join(record.splitlines())))
            if m:
                return m.group(1).replace("\t", " ").replace("\n", " ")
    return "DEKEN GENERATED"


def main():
    if len(sys.argv) != 4:
        fail("usage: dek.py FOLDER VERSION OUTDIR")
    folder, version, outdir = os.path.normpath(sys.argv[1]), sys.argv[2].removeprefix("v"), sys.argv[3]
    if not os.path.isdir(folder):
        fail(f"{folder} is not a folder")
    name = os.path.basename(folder)
    dek = os.path.join(outdir, f"{name}[v{version}]{architectures(folder)}.dek")
    for f in (dek, dek + ".sha256", dek + ".txt"):
        if os.path.exists(f):
            os.remove(f)

    with zipfile.ZipFile(dek, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for f in sorted(files):
                path = os.path.join(root, f)
                z.write(path, os.path.relpath(path, os.path.dirname(folder)))
    with open(dek, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    with open(dek + ".sha256", "w") as f:
        f.write(digest)
    helps = sorted(f for f in os.listdir(folder) if f.endswith("-help.pd"))
    if helps:
        with open(dek + ".txt", "w") as f:
            for h in helps:
                f.write("%s\t%s\n" % (h[: -len("-help.pd")], description(os.path.join(folder, h))))
    print(dek)


if __name__ == "__main__":
    main()
