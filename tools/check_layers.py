#!/usr/bin/env python3
"""Fails on an include that reaches up the layers.

    python3 tools/check_layers.py [ROOT]

Layers, lowest first: codec; core; then arrow, pool and spec side by side;
bank; python. Code in a layer includes its own layer and those below it,
never one above or beside it. A C++ test under tests/cpp/<layer>/ is held to
its layer (tests/support is open to it, but what a support header includes
counts as the test's own include); the benchmarks, fuzz harnesses and tools
are held to the layer library their CMake targets link. Prints one line per offending
include and exits 1 when there is any.
"""

import pathlib
import re
import sys

# What each layer may include, itself included.
ALLOWED = {
    "codec": {"codec"},
    "core": {"codec", "core"},
    "arrow": {"codec", "core", "arrow"},
    "pool": {"codec", "core", "pool"},
    "spec": {"codec", "core", "spec"},
    "bank": {"codec", "core", "arrow", "pool", "spec", "bank"},
    "python": {"codec", "core", "arrow", "pool", "spec", "bank", "python"},
}

# C++ outside src/ and tests/cpp/, by the layer library its CMake target
# links (see CMakeLists.txt): a new file here needs a row.
LINKED = {
    "bench": "bank",
    "fuzz": "bank",
    "tools/spec_echo.cpp": "spec",
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def includes(path):
    """(line number, form, name) of each include directive in `path`."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


class Tree:
    def __init__(self, root):
        self.root = pathlib.Path(root).resolve()
        self.src = self.root / "src"
        self.support = self.root / "tests" / "support"

    def resolve(self, path, form, name):
        """The repository file an include names, or None for a header from
        outside (the standard library, Python, Eigen...). A quoted name is
        looked up beside the including file first, as the compiler does."""
        bases = [path.parent] if form == '"' else []
        bases += [self.src, self.support]
        for base in bases:
            candidate = (base / name).resolve()
            if candidate.is_file() and self.root in candidate.parents:
                return candidate
        return None

    def layer_of(self, path):
        """The src layer a file belongs to, or None outside src/."""
        if self.src not in path.parents:
            return None
        return path.relative_to(self.src).parts[0]

    def rule_of(self, path):
        """The layer whose allowance binds `path`, or None when nothing binds it."""
        rel = path.relative_to(self.root).as_posix()
        if rel.startswith("src/"):
            if path.parent == self.src:
                return None  # the build's placeholder source, in no layer
            layer = self.layer_of(path)
            return layer if layer in ALLOWED else f"?{layer}"
        parts = rel.split("/")
        if parts[:2] == ["tests", "cpp"] and len(parts) > 3:
            return parts[2] if parts[2] in ALLOWED else f"?{parts[2]}"
        for prefix, layer in LINKED.items():
            if rel == prefix or rel.startswith(prefix + "/"):
                return layer
        if parts[0] in ("bench", "fuzz", "tools"):
            return "?unlisted"
        return None

    def files(self):
        for top in ("src", "tests/cpp", "bench", "fuzz", "tools"):
            base = self.root / top
            if base.is_dir():
                for path in sorted(base.rglob("*")):
                    if path.suffix in SOURCE_SUFFIXES and path.is_file():
                        yield path

    def reached(self, path):
        """Every src file `path` includes, directly or through tests/support
        headers, with the chain of includes that reaches it."""
        seen, out = set(), []
        todo = [(path, [])]
        while todo:
            current, chain = todo.pop()
            for number, form, name in includes(current):
                target = self.resolve(current, form, name)
                if target is None or target in seen:
                    continue
                seen.add(target)
                step = chain + [f"{current.relative_to(self.root).as_posix()}:{number}"]
                if self.support in target.parents:
                    todo.append((target, step))
                elif self.src in target.parents:
                    out.append((target, step))
        return out

    def violations(self):
        found = []
        for path in self.files():
            rule = self.rule_of(path)
            rel = path.relative_to(self.root).as_posix()
            if rule is None:
                continue
            if rule.startswith("?"):
                found.append(f"{rel}: no layer rule covers this file ({rule[1:]}); "
                             "give it a row in tools/check_layers.py")
                continue
            for target, chain in self.reached(path):
                layer = self.layer_of(target)
                if layer not in ALLOWED[rule]:
                    what = target.relative_to(self.src).as_posix()
                    via = " via ".join(reversed(chain))
                    found.append(f"{via}: {rule} includes {what} of layer {layer}, "
                                 f"which {rule} may not reach (allowed: "
                                 f"{', '.join(sorted(ALLOWED[rule]))})")
        return found


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = Tree(root).violations()
    for line in found:
        print(line)
    if found:
        print(f"layers: {len(found)} finding(s)")
        return 1
    print("layers: no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
