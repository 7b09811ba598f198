"""Adds shared libraries to a wheel, in place: each under FOLDER with its
soname as the file name (the name a loader asks for it by), listed in the
wheel's RECORD and, where auditwheel left a software bill of materials, in
that too, as the Debian package it came from.

    python tools/wheel_add_libs.py WHEEL FOLDER LIBRARY...

A file that is no shared library with a soname is refused, as is a library
the wheel already holds under that name; a refusal leaves the wheel as it
was."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile

SBOM = ".dist-info/sboms/auditwheel.cdx.json"


def soname(path):
    read = subprocess.run(["readelf", "-d", path], capture_output=True, text=True)
    for line in read.stdout.splitlines() if read.returncode == 0 else []:
        if "(SONAME)" in line:
            return line.split("[", 1)[1].rstrip("]")
    raise SystemExit(f"wheel_add_libs: {path} is no shared library with a soname")


def debian_package(path):
    """(distribution, package, version) of the package holding path, or None."""
    found = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True, text=True)
    if found.returncode != 0:
        return None
    package = found.stdout.split(":", 1)[0]
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                             text=True, check=True).stdout
    with open("/etc/os-release") as f:
        release = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    return release.get("ID", "debian").strip('"'), package, version


def with_components(sbom, libraries):
    """The bill of materials with a component for each library's package."""
    bom = json.loads(sbom)
    root = bom["metadata"]["component"]["bom-ref"]
    depends = next(d for d in bom["dependencies"] if d["ref"] == root).setdefault("dependsOn", [])
    for path, data in libraries:
        package = debian_package(path)
        if package is None:
            continue
        distro, name, version = package
        purl = f"pkg:deb/{distro}/{name}@{urllib.parse.quote(version)}"
        ref = f"{purl}#{hashlib.sha256(data).hexdigest()}"
        bom["components"].append({"type": "library", "bom-ref": ref, "name": name, "version": version,
                                  "purl": purl})
        depends.append(ref)
        bom["dependencies"].append({"ref": ref})
    return json.dumps(bom, indent=2).encode()


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def add(wheel, folder, libraries):
    with zipfile.ZipFile(wheel) as src:
        infos = src.infolist()
        records = [i.filename for i in infos if i.filename.endswith(".dist-info/RECORD")]
        if len(records) != 1:
            raise SystemExit(f"wheel_add_libs: {wheel} has {len(records)} RECORD files, not one")
        record = records[0]
        files = {i.filename: (i, src.read(i)) for i in infos if i.filename != record}
        added = []
        for path in libraries:
            name = f"{folder}/{soname(path)}"
            if name in files:
                raise SystemExit(f"wheel_add_libs: {wheel} already holds {name}")
            with open(path, "rb") as f:
                data = f.read()
            info = zipfile.ZipInfo(name, date_time=infos[0].date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (os.stat(path).st_mode & 0xFFFF) << 16
            files[name] = (info, data)
            added.append((path, data))
        for name, (info, data) in files.items():
            if name.endswith(SBOM):
                files[name] = (info, with_components(data, added))
        lines = [record_line(name, data) for name, (_, data) in files.items() if not name.endswith("/")]
        lines.append(f"{record},,")
        # Written beside the wheel and renamed over it: an interrupted run
        # leaves the wheel as it was.
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(wheel)), suffix=".whl")
        os.close(fd)
        try:
            with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
                for info, data in files.values():
                    dst.writestr(info, data)
                dst.writestr(src.getinfo(record), "\n".join(lines) + "\n")
            os.chmod(tmp, os.stat(wheel).st_mode & 0o7777)
            os.replace(tmp, wheel)
        except BaseException:
            os.unlink(tmp)
            raise


if __name__ == "__main__":
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    add(sys.argv[1], sys.argv[2], sys.argv[3:])
