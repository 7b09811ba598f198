#!/usr/bin/env python3
"""Every relative link of the user's pages resolves: README.md and docs/*.md.

A link's file must exist, and a link's anchor (into a Markdown page, or
alone, into its own page) must be one a heading of that page gives, made as
GitHub makes them: the heading's text as shown (code spans, emphasis and link
markup dropped), lowercased, every character but letters, digits, spaces,
hyphens and underscores dropped, each space a hyphen; a repeated anchor gets
-1, -2 and so on. A link to a heading whose text another heading of its page
repeats is refused too, by any of those anchors: which one a reader lands on
hangs on the order of the page, and a link written for one lands on another
(qualify the headings instead). Links with a scheme (https:, mailto:) are
not followed. Code blocks and code spans are no links.

    python3 tools/check_links.py [ROOT]

prints one line per broken link and exits 1 when there is one."""

import pathlib
import re
import sys

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
# An inline link or image: [text](target "title"); the target may be <...>.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)", re.M)
HTML_ANCHOR = re.compile(r"<a\s[^>]*\b(?:id|name)=\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def pages(root):
    root = pathlib.Path(root)
    found = [root / "README.md"] if (root / "README.md").is_file() else []
    return found + sorted((root / "docs").glob("*.md"))


def prose_lines(text):
    """(line number, line) of the lines outside fenced and indented code blocks."""
    fence = None
    after_blank = True
    for number, line in enumerate(text.splitlines(), 1):
        mark = FENCE.match(line)
        if fence:
            if mark and mark.group(1)[0] == fence[0] and len(mark.group(1)) >= len(fence):
                fence = None
            continue
        if mark:
            fence = mark.group(1)
            continue
        # An indented line after a blank one opens a code block; one that
        # follows prose goes on with its paragraph.
        if line.startswith(("    ", "\t")) and after_blank:
            continue
        after_blank = not line.strip()
        yield number, line


def shown_text(markup):
    """A heading's text as shown: code spans by their contents, links by
    their text, emphasis marks and HTML tags dropped."""
    spans = []

    def keep_span(m):
        spans.append(m.group(2).strip())
        return f"\0{len(spans) - 1}\0"

    text = CODE_SPAN.sub(keep_span, markup)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)
    return re.sub(r"\0(\d+)\0", lambda m: spans[int(m.group(1))], text)


def slug(markup):
    text = shown_text(markup).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(text):
    """The page's anchors, each with the anchor its heading's text gives
    before any -1 (None for an HTML anchor) and how many of the page's
    headings give that text."""
    seen = {}
    out = {}
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            out.setdefault(base if count == 0 else f"{base}-{count}", base)
        for name in HTML_ANCHOR.findall(line):
            out[name] = None
    return {anchor: (base, seen[base] if base is not None else 1) for anchor, base in out.items()}


def links(text):
    """(line number, target) of every link in the prose."""
    out = []
    for number, line in prose_lines(text):
        bare = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        for m in INLINE.finditer(bare):
            out.append((number, m.group(1)))
        for m in REFERENCE_DEF.finditer(bare):
            out.append((number, m.group(1)))
    return [(n, t[1:-1] if t.startswith("<") else t) for n, t in out]


def broken(root):
    root = pathlib.Path(root).resolve()
    cache = {}

    def anchors_of(path):
        if path not in cache:
            cache[path] = anchors(path.read_text(encoding="utf-8"))
        return cache[path]

    found = []
    for page in pages(root):
        text = page.read_text(encoding="utf-8")
        where = page.relative_to(root)
        for number, target in links(text):
            if not target or SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = (page.parent / file_part).resolve() if file_part else page
            if not dest.exists():
                found.append(f"{where}:{number}: link to {target}: no file {file_part}")
                continue
            if not anchor or dest.suffix != ".md":
                continue
            name = dest.relative_to(root) if dest.is_relative_to(root) else dest
            given = anchors_of(dest).get(anchor)
            if given is None:
                found.append(f"{where}:{number}: link to {target}: no heading of {name} "
                             f"gives #{anchor}")
            elif given[1] > 1:
                found.append(f"{where}:{number}: link to {target}: {given[1]} headings of {name} "
                             f"give #{given[0]}; make them unique")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[1]
    found = broken(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
