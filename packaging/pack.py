#!/usr/bin/env python3
"""Makes the delivered installer: the built executable, stripped, with its data folder appended
as a tar.gz whose first member is a manifest of digests. The archive's offset, size and SHA-256
go into the slot the program reserves for them (a 32-byte marker followed by the fields), so the
file stays an ordinary executable that finds its own data without any outside file.

    pack.py --exe BUILT --data DIR [--beside GLOB] [--strip STRIP] --out FILE

Writes FILE and FILE.sha256 (the format of sha256sum). The archive is reproducible: fixed
times, owners and order, so the same inputs give the same file.
"""
import argparse
import glob
import gzip
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile

MARKER = b"TAVRO-PAYLOAD-SLOT-1:3f9c51e7a2b"
MANIFEST = "tavro_payload.json"
assert len(MARKER) == 32


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def collect(data_dir, beside):
    """Relative name -> path of every regular file to carry; links are refused."""
    files = {}
    for top, dirs, names in os.walk(data_dir):
        dirs[:] = sorted(d for d in dirs if d not in ("CMakeFiles", "__pycache__"))
        for n in names:
            p = os.path.join(top, n)
            rel = os.path.relpath(p, data_dir).replace(os.sep, "/")
            if n.endswith(".cmake") or n.endswith(".pyc"):
                continue
            if os.path.islink(p) or not os.path.isfile(p):
                sys.exit(f"pack: not a regular file: {p}")
            files[rel] = p
    for p in beside:
        files[os.path.basename(p)] = p
    if MANIFEST in files:
        sys.exit(f"pack: {MANIFEST} is reserved")
    return dict(sorted(files.items()))


def member(name, data, mode):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 0
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def read_stripped(path, strip, tmp):
    """A shared module is carried without its symbol tables, like the program."""
    if not strip or not path.endswith(".so"):
        return open(path, "rb").read()
    copy = os.path.join(tmp, "module.so")
    shutil.copyfile(path, copy)
    subprocess.run([strip, "--strip-unneeded", copy], check=True)
    return open(copy, "rb").read()


def archive(files, strip, tmp):
    contents = {rel: read_stripped(p, strip, tmp) for rel, p in files.items()}
    manifest = {"files": {rel: sha256(b) for rel, b in contents.items()}}
    raw = io.BytesIO()
    with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            text = json.dumps(manifest, indent=2, sort_keys=True).encode()
            tar.addfile(member(MANIFEST, text, 0o644), io.BytesIO(text))
            for rel, b in contents.items():
                mode = 0o755 if os.access(files[rel], os.X_OK) else 0o644
                tar.addfile(member(rel, b, mode), io.BytesIO(b))
    return raw.getvalue()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--beside", action="append", default=[],
                    help="glob of files next to the executable carried at the payload's top")
    ap.add_argument("--strip", default="strip", help="strip tool; empty to keep symbols")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    exe_dir = os.path.dirname(os.path.abspath(a.exe))
    beside = sorted(p for g in a.beside for p in glob.glob(os.path.join(exe_dir, g)))
    files = collect(a.data, beside)

    out_dir = os.path.dirname(os.path.abspath(a.out))
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out_dir) as tmp:
        work = os.path.join(tmp, "exe")
        shutil.copyfile(a.exe, work)
        if a.strip:
            subprocess.run([a.strip, "--strip-all", work], check=True)
        program = bytearray(open(work, "rb").read())
        at = program.find(MARKER)
        if at < 0 or program.find(MARKER, at + 1) >= 0:
            sys.exit("pack: the payload slot is missing or not unique in " + a.exe)
        blob = archive(files, a.strip, tmp)
        fields = struct.pack("<QQ", len(program), len(blob)) + hashlib.sha256(blob).digest()
        program[at + 32:at + 32 + len(fields)] = fields
        final = os.path.join(tmp, "final")
        with open(final, "wb") as f:
            f.write(program)
            f.write(blob)
        os.chmod(final, 0o755)
        digest = sha256(open(final, "rb").read())
        os.replace(final, a.out)
    with open(a.out + ".sha256", "w") as f:
        f.write(f"{digest}  {os.path.basename(a.out)}\n")
    print(f"pack: {a.out} ({os.path.getsize(a.out)} bytes, {len(files)} data files, "
          f"payload {len(blob)} bytes) sha256 {digest}")


if __name__ == "__main__":
    main()
