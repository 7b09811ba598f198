#!/usr/bin/env python3
"""The layer check finds each kind of upward include in a small made-up tree
and passes the includes the layers allow."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# Headers every case's tree has, one per layer, and a support header that
# reaches into the bank.
BASE = {
    "src/codec/text.h": "",
    "src/codec/text.cpp": '#include "text.h"\n#include "tables.inc"\n#include <vector>\n',
    "src/codec/tables.inc": "",
    "src/core/model.h": '#include "codec/text.h"\n',
    "src/arrow/abi.h": '#include "core/model.h"\n',
    "src/pool/pool.h": "#include <core/model.h>\n",
    "src/spec/spec.h": '#include "codec/text.h"\n',
    "src/bank/bank.h": '#include "arrow/abi.h"\n#include "pool/pool.h"\n#include "spec/spec.h"\n',
    "src/python/module.cpp": '#include "bank/bank.h"\n#include <Python.h>\n',
    "tests/support/core_fixture.h": '#include "core/model.h"\n',
    "tests/support/bank_fixture.h": '#include "core_fixture.h"\n#include "bank/bank.h"\n',
    "tests/cpp/core/model_test.cpp": '#include "core_fixture.h"\n#include <gtest/gtest.h>\n',
    "tests/cpp/bank/bank_test.cpp": '#include "bank_fixture.h"\n',
    "bench/bank_bench.cpp": '#include "bank/bank.h"\n#include "bank_fixture.h"\n',
    "tools/spec_echo.cpp": '#include "spec/spec.h"\n',
}

# (name, files added to BASE, what the findings name; empty when none)
CASES = [
    ("the layers as they are", {}, []),
    ("core reaches the bank", {"src/core/solve.h": '#include "bank/bank.h"\n'},
     ["src/core/solve.h:1: core includes bank/bank.h of layer bank"]),
    ("an angle-bracket include counts too", {"src/codec/x.cpp": "#include <core/model.h>\n"},
     ["src/codec/x.cpp:1: codec includes core/model.h of layer core"]),
    ("arrow beside pool", {"src/arrow/run.cpp": '#include "arrow/abi.h"\n#include "pool/pool.h"\n'},
     ["src/arrow/run.cpp:2: arrow includes pool/pool.h of layer pool"]),
    ("spec beside arrow", {"src/spec/plan.h": ' #  include "arrow/abi.h"\n'},
     ["src/spec/plan.h:1: spec includes arrow/abi.h"]),
    ("the bank reaches the module", {"src/bank/glue.cpp": '#include "python/module.h"\n',
                                     "src/python/module.h": ""},
     ["src/bank/glue.cpp:1: bank includes python/module.h"]),
    ("a core test through a bank fixture",
     {"tests/cpp/core/kernel_test.cpp": '#include "bank_fixture.h"\n'},
     ["tests/support/bank_fixture.h:2 via tests/cpp/core/kernel_test.cpp:1: core includes "
      "bank/bank.h"]),
    ("a test folder of no layer", {"tests/cpp/misc/a_test.cpp": ""},
     ["tests/cpp/misc/a_test.cpp: no layer rule covers this file (misc)"]),
    ("a benchmark reaches the module", {"bench/py_bench.cpp": '#include "python/module.h"\n',
                                        "src/python/module.h": ""},
     ["bench/py_bench.cpp:1: bank includes python/module.h"]),
    ("a tool without a row", {"tools/other.cpp": ""},
     ["tools/other.cpp: no layer rule covers this file (unlisted)"]),
    ("the spec tool reaches the bank", {"tools/spec_echo.cpp": '#include "bank/bank.h"\n'},
     ["tools/spec_echo.cpp:1: spec includes bank/bank.h"]),
]


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for rel, text in {**BASE, **extra}.items():
                    path = pathlib.Path(root) / rel
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text(text)
                found = check_layers.Tree(root).violations()
                self.assertEqual(len(found), len(expected), found)
                for line, want in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(want), (line, want))

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            bad = pathlib.Path(root) / "src/codec/a.h"
            bad.parent.mkdir(parents=True)
            bad.write_text('#include "core/b.h"\n')
            (pathlib.Path(root) / "src/core").mkdir()
            (pathlib.Path(root) / "src/core/b.h").write_text("")
            self.assertEqual(check_layers.main(["check_layers.py", root]), 1)
            bad.write_text("")
            self.assertEqual(check_layers.main(["check_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
