#!/usr/bin/env python3
"""Adding a library to a wheel: the library lands under its soname, RECORD
lists every file of the new wheel with its hash and size (and itself last,
unhashed), the bill of materials gains the library's Debian package, and a
refused addition leaves the wheel as it was.

    python3 tools/wheel_add_libs_test.py LIBRARY

LIBRARY is a Debian-packaged shared library with a soname (the build passes
oneTBB's allocator library)."""

import base64
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wheel_add_libs  # noqa: E402

LIBRARY = sys.argv[1]
INFO = "demo-1.0.dist-info"
ROOT_REF = "pkg:pypi/demo@1.0"


def make_wheel(path):
    sbom = {"metadata": {"component": {"bom-ref": ROOT_REF}},
            "components": [{"bom-ref": ROOT_REF, "name": "demo"}],
            "dependencies": [{"ref": ROOT_REF}]}
    files = {"demo/__init__.py": b"", f"{INFO}/WHEEL": b"Wheel-Version: 1.0\n",
             f"{INFO}/sboms/auditwheel.cdx.json": json.dumps(sbom).encode()}
    with zipfile.ZipFile(path, "w") as z:
        for name, data in files.items():
            z.writestr(name, data)
        z.writestr(f"{INFO}/RECORD", "stale\n")


def contents(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


class AddLibs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.wheel = os.path.join(self.dir.name, "demo-1.0-py3-none-any.whl")
        make_wheel(self.wheel)

    def tearDown(self):
        self.dir.cleanup()

    def test_the_library_is_added_under_its_soname_and_recorded(self):
        wheel_add_libs.add(self.wheel, "demo.libs", [LIBRARY])
        got = contents(self.wheel)
        name = f"demo.libs/{wheel_add_libs.soname(LIBRARY)}"
        self.assertEqual(got[name], pathlib.Path(LIBRARY).read_bytes())
        lines = got[f"{INFO}/RECORD"].decode().splitlines()
        self.assertEqual(lines[-1], f"{INFO}/RECORD,,")
        recorded = {}
        for line in lines[:-1]:
            path, digest, size = line.rsplit(",", 2)
            recorded[path] = (digest, int(size))
        want = {}
        for path, data in got.items():
            if path != f"{INFO}/RECORD":
                b64 = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                want[path] = (f"sha256={b64}", len(data))
        self.assertEqual(recorded, want)

    def test_the_bill_of_materials_names_the_package(self):
        package = subprocess.run(["dpkg", "-S", os.path.realpath(LIBRARY)], capture_output=True,
                                 text=True, check=True).stdout.split(":", 1)[0]
        wheel_add_libs.add(self.wheel, "demo.libs", [LIBRARY])
        bom = json.loads(contents(self.wheel)[f"{INFO}/sboms/auditwheel.cdx.json"])
        added = [c for c in bom["components"] if c["name"] == package]
        self.assertEqual(len(added), 1)
        ref = added[0]["bom-ref"]
        self.assertTrue(ref.endswith(hashlib.sha256(pathlib.Path(LIBRARY).read_bytes()).hexdigest()))
        root = next(d for d in bom["dependencies"] if d["ref"] == ROOT_REF)
        self.assertEqual(root["dependsOn"], [ref])
        self.assertIn({"ref": ref}, bom["dependencies"])

    def test_a_refused_addition_leaves_the_wheel_as_it_was(self):
        not_a_library = os.path.join(self.dir.name, "notes.txt")
        pathlib.Path(not_a_library).write_text("text\n")
        wheel_add_libs.add(self.wheel, "demo.libs", [LIBRARY])
        before = pathlib.Path(self.wheel).read_bytes()
        cases = [([LIBRARY], "already holds demo.libs/"),
                 ([not_a_library], "is no shared library with a soname"),
                 ([not_a_library, LIBRARY], "is no shared library with a soname")]
        for libraries, message in cases:
            with self.subTest(libraries=libraries):
                with self.assertRaises(SystemExit) as refused:
                    wheel_add_libs.add(self.wheel, "demo.libs", libraries)
                self.assertIn(message, str(refused.exception))
                self.assertEqual(pathlib.Path(self.wheel).read_bytes(), before)
                # Nor a half-written copy beside it.
                self.assertEqual(sorted(os.listdir(self.dir.name)),
                                 ["demo-1.0-py3-none-any.whl", "notes.txt"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
