#!/usr/bin/env python3
"""The text hash check finds each form of a text-keyed container without the
keyed hash, and std::hash of a text, and passes the containers that take it
and those keyed by anything else."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_text_hash  # noqa: E402

# (name, source text, lines of the findings)
CASES = [
    ("a set of borrowed names", "std::unordered_set<std::string_view> seen;\n", [1]),
    ("a map of owned names", "std::unordered_map<std::string, std::vector<std::size_t>> index;\n", [1]),
    ("a const key, a multimap", "std::unordered_multimap<const std::string, int> m;\n", [1]),
    ("a C string key", "std::unordered_set<const char*> s;\n", [1]),
    ("an unqualified name after a using",
     "using namespace std;\nunordered_map<string_view, Instant, TextHash> moved;\n", [2]),
    ("arguments over lines",
     "std::unordered_map<\n    std::string,\n    std::pair<int, int>,\n    OtherHash> m;\n", [1]),
    ("std::hash of a text", "const std::hash<std::string_view> hasher;\nstd::hash<std::string>{}(s);\n", [1, 2]),
    ("the keyed hash", "std::unordered_map<std::string, V, core::KeyedTextHash, std::equal_to<>> texts_;\n"
     "std::unordered_set<std::string_view, KeyedTextHash> s;\n", []),
    ("the keyed set", "core::TextSet seen;\n", []),
    ("keys that are no text", "std::unordered_set<std::uint64_t> seen;\n"
     "std::unordered_map<group::GroupKey, int, group::GroupKeyHash> m;\n"
     "std::unordered_map<std::pair<std::string, int>, int, PairHash> p;\n", []),
    ("an include and a comment", "#include <unordered_set>\n// std::unordered_set<std::string> was here\n"
     "/* std::hash<std::string> */\n", []),
]


class TextHashCheck(unittest.TestCase):
    def test_cases(self):
        for name, text, lines in CASES:
            with self.subTest(name):
                self.assertEqual([line for line, _ in check_text_hash.findings_in(text)], lines)

    def test_tree_and_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            bad = pathlib.Path(root) / "src/spec/check.cpp"
            bad.parent.mkdir(parents=True)
            bad.write_text("\nstd::unordered_set<std::string_view> seen;\n")
            self.assertEqual(check_text_hash.findings(root),
                             ["src/spec/check.cpp:2: a container keyed by std::string_view without "
                              "core::KeyedTextHash"])
            self.assertEqual(check_text_hash.main(["check_text_hash.py", root]), 1)
            bad.write_text("core::TextSet seen;\n")
            self.assertEqual(check_text_hash.main(["check_text_hash.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
