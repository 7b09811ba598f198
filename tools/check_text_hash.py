#!/usr/bin/env python3
"""Fails on a hash container keyed by text or by numbers that does not place
its keys by the keyed hash.

    python3 tools/check_text_hash.py [ROOT]

Texts in the module come from outside (group keys, and the names a spec or a
sampler gives), and std::hash of a text is the same function and seed in
every process, so texts of one std::hash are cheap to make and turn a set of
them into a list. Every std::unordered_set/map (or multiset/multimap) under
src/ whose key is std::string, std::string_view or a C string takes
core::KeyedTextHash (core/kernels/keyed_hash.h) among its arguments, and no
code names std::hash of a text.

Numbers come from outside too (the values of a spec's grids, its settings),
and std::hash of an integer is the integer itself: values spaced by a table's
bucket count all land in one bucket. Every such container whose key is a
number wider than a byte (an integer type, a float or double, a pair, tuple
or array of them, or a name the same file gives one of these by `using` or
`typedef`) takes core::KeyedNumberHash. std::hash of a number is not flagged
on its own: the group tables take it as the first step of a seeded placement.

Prints one line per offence and exits 1 when there is any.
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
CONTAINER = re.compile(r"\bunordered_(?:multi)?(?:set|map)\s*<")
STD_HASH = re.compile(r"\bhash\s*<\s*(?:const\s+)?(?:std::)?(?:string|string_view|u8string|u8string_view|char\s*\*)\s*>")
TEXT_KEY = re.compile(r"^(?:const\s+)?(?:std::)?(?:string|string_view|u8string|u8string_view)$|^(?:const\s+)?char\s*(?:const\s*)?\*$")
NUMBER_KEY = re.compile(
    r"^(?:std::)?(?:u?int(?:16|32|64)_t|u?int_(?:fast|least)(?:8|16|32|64)_t|size_t|ptrdiff_t|u?intptr_t|u?intmax_t)$"
    r"|^(?:(?:un)?signed )?(?:short|int|long|long long|__int128)(?: int)?$|^(?:un)?signed$"
    r"|^(?:float|double|long double)$")
NUMBER_TUPLE = re.compile(r"^(?:std::)?(pair|tuple|array)\s*<")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*([^;{}]+);|\btypedef\s+([^;{}]+?)\s+(\w+)\s*;")
LINE_COMMENT = re.compile(r"//[^\n]*")
BLOCK_COMMENT = re.compile(r"/\*.*?\*/", re.S)


def without_comments(text):
    """The text with its comments blanked, lines kept where they were."""
    text = BLOCK_COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    return LINE_COMMENT.sub("", text)


def template_arguments(text, start):
    """The top-level arguments of the template list whose '<' is at `start`."""
    depth, args, current = 0, [], []
    for c in text[start:]:
        if c in "<([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ">)]}":
            depth -= 1
            if depth == 0:
                args.append("".join(current).strip())
                return args
        elif c == "," and depth == 1:
            args.append("".join(current).strip())
            current = []
            continue
        current.append(c)
    return args


def aliases_in(code):
    """The type each `using X = T;` or `typedef T X;` of one source names."""
    out = {}
    for m in ALIAS.finditer(code):
        name, target = (m.group(1), m.group(2)) if m.group(1) else (m.group(4), m.group(3))
        out[name] = " ".join(target.split())
    return out


def is_number(key, aliases, depth=0):
    """Whether a key type is a number wider than a byte, or a pair, tuple or
    array of them; names given by the file's aliases are followed."""
    key = " ".join(key.split())
    key = re.sub(r"^const |(?<=\S) const$", "", key)
    if NUMBER_KEY.match(key):
        return True
    if depth < 8:
        name = key.rsplit("::", 1)[-1]
        if key in aliases or name in aliases:
            return is_number(aliases.get(key, aliases.get(name)), aliases, depth + 1)
    m = NUMBER_TUPLE.match(key)
    if m:
        args = template_arguments(key, m.end() - 1)
        parts = args[:1] if m.group(1) == "array" else args
        return bool(parts) and all(is_number(a, aliases, depth + 1) for a in parts)
    return False


def findings_in(text):
    """(line, what) of each offence in one source's text."""
    code = without_comments(text)
    aliases = aliases_in(code)
    found = []
    for m in CONTAINER.finditer(code):
        args = template_arguments(code, m.end() - 1)
        if not args:
            continue
        line = code.count("\n", 0, m.start()) + 1
        if TEXT_KEY.match(" ".join(args[0].split())) and not any("KeyedTextHash" in a for a in args[1:]):
            found.append((line, f"a container keyed by {args[0]} without core::KeyedTextHash"))
        elif is_number(args[0], aliases) and not any("KeyedNumberHash" in a for a in args[1:]):
            found.append((line, f"a container keyed by {args[0]} without core::KeyedNumberHash"))
    for m in STD_HASH.finditer(code):
        line = code.count("\n", 0, m.start()) + 1
        found.append((line, "std::hash of a text; use core::KeyedTextHash"))
    return sorted(found)


def findings(root):
    src = pathlib.Path(root).resolve() / "src"
    out = []
    for path in sorted(src.rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file():
            rel = path.relative_to(src.parent).as_posix()
            for line, what in findings_in(path.read_text(encoding="utf-8")):
                out.append(f"{rel}:{line}: {what}")
    return out


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = findings(root)
    for line in found:
        print(line)
    if found:
        print(f"text hash: {len(found)} finding(s)")
        return 1
    print("text hash: every container of texts or numbers takes the keyed hash")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
