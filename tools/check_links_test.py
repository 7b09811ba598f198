#!/usr/bin/env python3
"""The link check finds a broken anchor and a broken file link in a small
made-up tree, and passes the links and anchors GitHub resolves."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_links  # noqa: E402

README = """# Front page

See [the limits](docs/limits.md#a-limit-on-threads), [the kinds](docs/reference.md#ew_ridge),
[one below](#two-commands), [the ridge's options](docs/reference.md#ew_ridge-options) and
[the example](examples/demo.py). Outside: [a site](https://example.org/#nowhere).

## Two commands

`[not a link](#nowhere)`

    [nor this](#nowhere)

```
[nor this](missing.md)
```
"""

REFERENCE = """# Reference

### `ew_ridge`

#### `ew_ridge` options

#### Notices

### `lasso`

#### `lasso` options

#### Notices

## Notices

### 2.1 Estimation error and *max_error_inflation*
"""

LIMITS = """# Limits

## A limit on threads

Back to [the front page](../README.md#front-page).
"""

BASE = {
    "README.md": README,
    "docs/reference.md": REFERENCE,
    "docs/limits.md": LIMITS,
    "examples/demo.py": "",
}

# (name, files replaced or added, what the findings name; empty when none)
CASES = [
    ("the pages as they are", {}, []),
    ("an anchor no heading gives",
     {"docs/limits.md": LIMITS + "\nSee [the pool](#the-pools-start).\n"},
     ["docs/limits.md:7: link to #the-pools-start: no heading of docs/limits.md gives "
      "#the-pools-start"]),
    ("an anchor into another page",
     {"README.md": README.replace("#a-limit-on-threads", "#a-limit-of-threads")},
     ["README.md:3: link to docs/limits.md#a-limit-of-threads: no heading of docs/limits.md"]),
    ("a file that is not there",
     {"README.md": README.replace("examples/demo.py", "examples/demo2.py")},
     ["README.md:5: link to examples/demo2.py: no file examples/demo2.py"]),
    ("a heading qualified by its kind that is not there",
     {"README.md": README.replace("#ew_ridge-options", "#holt-options")},
     ["README.md:4: link to docs/reference.md#holt-options: no heading of docs/reference.md"]),
    # Three headings give #notices, #notices-1 and #notices-2: a link to
    # either lands on whichever the page's order puts there.
    ("a link to a heading whose text the page repeats",
     {"README.md": README.replace("#ew_ridge-options", "#notices")},
     ["README.md:4: link to docs/reference.md#notices: 3 headings of docs/reference.md give "
      "#notices; make them unique"]),
    ("a link to a repeated heading by its numbered anchor",
     {"README.md": README.replace("#ew_ridge-options", "#notices-2")},
     ["README.md:4: link to docs/reference.md#notices-2: 3 headings of docs/reference.md give "
      "#notices"]),
    ("an anchor past the repeats that is not there",
     {"README.md": README.replace("#ew_ridge-options", "#notices-3")},
     ["README.md:4: link to docs/reference.md#notices-3: no heading of docs/reference.md"]),
    ("a link within its page to a repeated heading",
     {"docs/reference.md": REFERENCE + "\nSee [the notices](#notices-1).\n"},
     ["docs/reference.md:19: link to #notices-1: 3 headings of docs/reference.md give #notices"]),
    ("a heading's code and emphasis marks dropped, its number's dot too",
     {"docs/limits.md": LIMITS + "\n[a](reference.md#21-estimation-error-and-max_error_inflation)\n"},
     []),
    ("a heading inside a fence gives no anchor",
     {"docs/limits.md": LIMITS + "\n```\n## Fenced\n```\n[b](#fenced)\n"},
     ["docs/limits.md:10: link to #fenced"]),
    ("a page under docs/ is checked too",
     {"docs/other.md": "# Other\n\n[c](nowhere.md)\n"},
     ["docs/other.md:3: link to nowhere.md: no file nowhere.md"]),
]

SLUGS = [
    ("Running out of memory: measured", "running-out-of-memory-measured"),
    ("Using the module: a first run", "using-the-module-a-first-run"),
    ("`ew_ridge`", "ew_ridge"),
    ("The `marginal()` query", "the-marginal-query"),
    ("Fork, spawn and forkserver", "fork-spawn-and-forkserver"),
    ("1. Warm-up", "1-warm-up"),
    ("The pool's start", "the-pools-start"),
    ("Under a container's memory limit (`memory.max`)", "under-a-containers-memory-limit-memorymax"),
    ("[Linked](x.md) heading", "linked-heading"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = pathlib.Path(root) / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class LinkCheck(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**BASE, **extra})
                found = check_links.broken(root)
                self.assertEqual(len(found), len(expected), found)
                for line, want in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(want), (line, want))

    def test_slugs(self):
        for heading, want in SLUGS:
            with self.subTest(heading):
                self.assertEqual(check_links.slug(heading), want)

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, BASE)
            self.assertEqual(check_links.main(["check_links.py", root]), 0)
            write_tree(root, {"README.md": README + "\n[gone](#gone)\n"})
            self.assertEqual(check_links.main(["check_links.py", root]), 1)


if __name__ == "__main__":
    unittest.main()
