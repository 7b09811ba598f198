#!/usr/bin/env python3
"""The clang check's batches: units that differ only in their source share a
run, their internal names renamed apart; a batch that fails for a clash
nothing renamed is split and passes; a unit refused alone fails the check,
named, and its batch-mates pass; a unit whose flags break it is never
checked under another's flags; a run after that checks only what changed.

    python3 tools/check_fuzz_clang_test.py [CXX]    # clang++-14 by default, as the check
"""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_fuzz_clang  # noqa: E402

CXX = sys.argv[1] if len(sys.argv) > 1 else "clang++-14"

SOURCES = {
    # Same-named internal helpers: fine alone, a redefinition together.
    "a.cpp": "static int helper() { return 1; }\nint a() { return helper(); }\n",
    "b.cpp": "namespace {\nint helper() { return 2; }\n}  // namespace\nint b() { return helper(); }\n",
    "c.cpp": "int c() { return 3; }\n",
    # A constant of a header that only h1.cpp includes, and h2.cpp's own of the same name.
    "h.h": "#pragma once\nnamespace n {\ninline constexpr int kMax = 1;\n}\n",
    "h1.cpp": '#include "h.h"\nint h1() { return n::kMax; }\n',
    "h2.cpp": ("namespace n {\nnamespace {\nconstexpr int kMax = 2;\n}\n"
               "int h2() { return kMax; }\n}  // namespace n\n"),
    # Enumerators of anonymous enums clash together; nothing renames them.
    "e1.cpp": "enum {\n  kShared = 1\n};\nint e1() { return kShared; }\n",
    "e2.cpp": "enum {\n  kShared = 2\n};\nint e2() { return kShared; }\n",
    "bad.cpp": "int bad() { return not_declared; }\n",
    # Refused only under its own flag (-DBROKEN).
    "flagged.cpp": "#ifdef BROKEN\nint broken() { return nope; }\n#endif\nint flagged() { return 0; }\n",
}


def entry(tmp: pathlib.Path, name: str, flags: str = "", target: str = "t") -> dict:
    out = f"CMakeFiles/{target}.dir/{name}.o"
    src = tmp / name
    return {"directory": str(tmp), "file": str(src), "output": out,
            "command": f"{CXX} -std=c++20 {flags} -o {out} -c {src}".replace("  ", " ")}


def check(tmp: pathlib.Path, units: list[dict], passed: set[str] = frozenset(), batch: int = 8):
    return check_fuzz_clang.check_units(units, "v", set(passed), tmp, 2, batch)


class Batches(unittest.TestCase):
    def test_grouping(self):
        tmp = pathlib.Path("/src")
        # (name, units as (file, flags, target), batch size, the batches by file)
        cases = [
            ("one flag set, split evenly, largest first",
             [(n, "", "t") for n in "abcde"], 2, [["b", "c"], ["d", "e"], ["a"]]),
            ("other flags, other batch", [("a", "", "t"), ("b", "-DX", "t"), ("c", "", "t")], 8,
             [["a", "c"], ["b"]]),
            ("other target, other batch", [("a", "", "t"), ("b", "", "u"), ("c", "", "t")], 8,
             [["a", "c"], ["b"]]),
        ]
        for name, specs, size, expected in cases:
            with self.subTest(name):
                units = [entry(tmp, f, flags, target) for f, flags, target in specs]
                got = check_fuzz_clang.make_batches(units, size)
                self.assertEqual([[pathlib.Path(u["file"]).name for u in b] for b in got], expected)


class CheckUnits(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self._tmp.name)
        for name, text in SOURCES.items():
            (self.tmp / name).write_text(text)

    def tearDown(self):
        self._tmp.cleanup()

    def test_cases(self):
        # (name, units as (file, flags), whether their one run together passes, the files the check names)
        cases = [
            ("units that pass together", [("a.cpp", ""), ("c.cpp", "")], True, []),
            ("internal helpers of one name, renamed apart", [("a.cpp", ""), ("b.cpp", ""), ("c.cpp", "")],
             True, []),
            ("a unit's own constant, a header's of another unit", [("h1.cpp", ""), ("h2.cpp", "")], True, []),
            ("a clash nothing renamed apart", [("e1.cpp", ""), ("e2.cpp", ""), ("c.cpp", "")], False, []),
            ("a unit refused alone, among others", [("a.cpp", ""), ("bad.cpp", ""), ("c.cpp", "")], False,
             ["bad.cpp"]),
            ("a unit refused under its own flags",
             [("a.cpp", ""), ("c.cpp", ""), ("flagged.cpp", "-DBROKEN")], None, ["flagged.cpp"]),
        ]
        for name, specs, together, named in cases:
            with self.subTest(name):
                units = [entry(self.tmp, f, flags) for f, flags in specs]
                if together is not None:
                    rc, err = check_fuzz_clang.run_together(units, self.tmp / "together.cpp")
                    self.assertEqual(rc == 0, together, err)
                failed, passed, checked = check(self.tmp, units)
                self.assertEqual([pathlib.Path(f).name for f, _ in failed], named)
                for _, err in failed:
                    self.assertIn("error", err)
                self.assertEqual(len(passed), len(units) - len(named))
                self.assertEqual(checked, len(units) - len(named))

    def test_only_what_changed_is_checked_again(self):
        units = [entry(self.tmp, f) for f in ("a.cpp", "b.cpp", "c.cpp")]
        _, passed, _ = check(self.tmp, units)
        failed, again, checked = check(self.tmp, units, passed)
        self.assertEqual((failed, again, checked), ([], passed, 0))
        (self.tmp / "c.cpp").write_text("int c() { return undeclared; }\n")
        failed, again, checked = check(self.tmp, units, passed)
        self.assertEqual([pathlib.Path(f).name for f, _ in failed], ["c.cpp"])
        self.assertEqual((len(again), checked), (2, 0))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
