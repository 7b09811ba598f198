#!/usr/bin/env python3
"""The text hash check finds each form of a text-keyed or number-keyed
container without the keyed hash, and std::hash of a text, and passes the
containers that take it and those keyed by anything else."""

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
    ("keys that are neither text nor number", "std::unordered_map<group::GroupKey, int, group::GroupKeyHash> m;\n"
     "std::unordered_map<std::pair<std::string, int>, int, PairHash> p;\n"
     "std::unordered_set<Kind> kinds;\nstd::unordered_set<char> c;\nstd::unordered_set<std::uint8_t> b;\n", []),
    # Numbers
    ("a set of bit patterns", "std::unordered_set<std::uint64_t> seen;\n", [1]),
    ("integer and float keys",
     "std::unordered_map<std::int32_t, V> a;\nstd::unordered_set<unsigned long long> b;\n"
     "std::unordered_multiset<const double> c;\nstd::unordered_map<size_t, int, IdHash> d;\n"
     "std::unordered_set<unsigned __int128> e;\nstd::unordered_set<int> f;\n", [1, 2, 3, 4, 5, 6]),
    ("pairs, tuples and arrays of numbers",
     "std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, double, KeyHash> a;\n"
     "std::unordered_set<std::tuple<int, double, long>, TupleHash> b;\n"
     "std::unordered_set<std::array<std::int64_t, 4>, ArrayHash> c;\n", [1, 2, 3]),
    ("a name an alias gives a number",
     "using CacheKey = std::pair<std::uint64_t, std::uint64_t>;\ntypedef double Level;\n"
     "std::unordered_map<CacheKey, double, KeyHash> a;\nstd::unordered_set<detail::Level> b;\n"
     "using Name = std::string;\nstd::unordered_set<Name, KeyedTextHash> c;\n", [3, 4]),
    ("numbers by the keyed hash",
     "using CacheKey = std::pair<std::uint64_t, std::uint64_t>;\n"
     "std::unordered_map<CacheKey, double, KeyedNumberHash> a;\n"
     "std::unordered_set<std::uint64_t, core::KeyedNumberHash> b;\ncore::NumberSet seen;\n"
     "split_values<std::int64_t, std::hash<std::int64_t>>(values, valid, text);\n", []),
    ("the other family's keyed hash does not do",
     "std::unordered_set<std::uint64_t, core::KeyedTextHash> a;\n"
     "std::unordered_set<std::string, core::KeyedNumberHash> b;\n", [1, 2]),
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
            bad.write_text("\n\nstd::unordered_set<std::uint64_t> seen;\n")
            self.assertEqual(check_text_hash.findings(root),
                             ["src/spec/check.cpp:3: a container keyed by std::uint64_t without "
                              "core::KeyedNumberHash"])
            self.assertEqual(check_text_hash.main(["check_text_hash.py", root]), 1)


if __name__ == "__main__":
    unittest.main()
