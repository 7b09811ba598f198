#!/usr/bin/env python3
"""The undefined-symbol check fails a module that calls one of our own
functions defined nowhere, names it and removes the module; it passes the
interpreter's symbols, which a module always leaves undefined.

    python3 tools/check_undefined_test.py CXX NM
"""

import contextlib
import io
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_undefined  # noqa: E402

CXX, NM = sys.argv[1], sys.argv[2]

# A module's code: what it calls of ours (declared, defined or not) and of
# the interpreter (always left to the import).
HEAD = """
namespace kestrune::bank::kinds { struct Ctx {}; int build(const Ctx&, int); }
extern "C" int PyLong_AsLong(void*);
int defined_here(int x) { return x + 1; }
"""
CASES = [
    # (name, body, what the check names; empty when it passes)
    ("only the interpreter's symbols", "int f(void* p) { return PyLong_AsLong(p); }", []),
    ("a builder declared, called and defined",
     "namespace kestrune::bank::kinds { int build(const Ctx&, int x) { return x; } }\n"
     "int f(int x) { return kestrune::bank::kinds::build({}, x) + defined_here(x); }", []),
    ("a builder declared and called, defined nowhere",
     "int f(void* p) { return kestrune::bank::kinds::build({}, 1) + PyLong_AsLong(p); }",
     ["kestrune::bank::kinds::build(kestrune::bank::kinds::Ctx const&, int)"]),
]


class CheckUndefined(unittest.TestCase):
    def test_cases(self):
        for name, body, named in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                src = pathlib.Path(tmp, "m.cpp")
                module = pathlib.Path(tmp, "m.so")
                src.write_text(HEAD + body + "\n")
                subprocess.run([CXX, "-std=c++20", "-shared", "-fPIC", "-o", str(module), str(src)],
                               check=True)
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    rc = check_undefined.main(["check_undefined.py", NM, str(module)])
                self.assertEqual(rc, 1 if named else 0)
                self.assertEqual(module.exists(), not named)
                for symbol in named:
                    self.assertIn(f"declared and used but defined nowhere: {symbol}", err.getvalue())
                self.assertEqual(len(err.getvalue().splitlines()), len(named))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
