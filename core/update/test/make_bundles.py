"""Writes the test archives of the bundle unpacker into the directory given as argument."""
import io
import sys
import tarfile

out = sys.argv[1]


def add_file(tar, name, data=b"x", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def add_special(tar, name, kind, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    tar.addfile(info)


def bundle(name, version=b"0.1.15\n", extra=None):
    with tarfile.open(f"{out}/{name}.tar.gz", "w:gz") as tar:
        d = tarfile.TarInfo("./lib")
        d.type = tarfile.DIRTYPE
        d.mode = 0o755
        tar.addfile(d)
        add_file(tar, "./ternvale-hub", b"#!/bin/sh\n", 0o4755)
        add_file(tar, "lib/libx.so", b"lib")
        if version is not None:
            add_file(tar, "VERSION", version)
        if extra:
            extra(tar)


bundle("good")
bundle("dotdot", extra=lambda t: add_file(t, "../x"))
bundle("dotdot_inner", extra=lambda t: add_file(t, "lib/../../x"))
bundle("absolute", extra=lambda t: add_file(t, "/tmp/x"))
bundle("symlink", extra=lambda t: add_special(t, "lib/link", tarfile.SYMTYPE, "/etc/passwd"))
bundle("hardlink", extra=lambda t: add_special(t, "lib/hard", tarfile.LNKTYPE, "VERSION"))
bundle("device", extra=lambda t: add_special(t, "lib/dev", tarfile.CHRTYPE))
bundle("fifo", extra=lambda t: add_special(t, "lib/fifo", tarfile.FIFOTYPE))
bundle("wrong_version", version=b"0.1.16\n")
bundle("no_version", version=None)
bundle("oversize", extra=lambda t: add_file(t, "lib/big", b"\0" * 200_000))
with open(f"{out}/not_gzip.tar.gz", "wb") as f:
    f.write(b"not an archive")
with open(f"{out}/good.tar.gz", "rb") as f:
    data = f.read()
with open(f"{out}/truncated.tar.gz", "wb") as f:
    f.write(data[: len(data) // 2])
with tarfile.open(f"{out}/runnable.tar.gz", "w:gz") as tar:
    add_file(tar, "ternvale-hub", b'#!/bin/sh\necho "$*" > "$(dirname "$0")/started"\n', 0o755)
    add_file(tar, "VERSION", b"0.1.15\n")
