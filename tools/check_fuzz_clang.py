#!/usr/bin/env python3
"""Fails when a unit the fuzz harnesses link does not compile under clang.

    python3 tools/check_fuzz_clang.py --cmake CMAKE --generator GEN [--make-program MAKE]
        --python PY --source SRC --work DIR [--compiler CXX] [--jobs N] [--batch N]

The fuzz build (scripts/fuzz.sh) is the project's one clang build, and the
tests otherwise only build with g++: a construct g++ takes and clang refuses
went unnoticed there until someone fuzzed. This configures the fuzz build
(configure only, into DIR) for its compile commands, then runs each command
of the harnesses and the layers they link with -fsyntax-only: the same flags
and preprocessor state as the fuzz build, every template instantiated, no
code generated (a fraction of the build's cost). What it cannot see is what
only code generation or the link would refuse. A unit whose command and
preprocessed text passed before is not checked again (DIR/passed.json), so
a run after a small change costs the preprocessing and the changed units.

Most of a unit's cost is instantiating the record codec's templates, which
every unit of a layer instantiates again. Units of one target with the same
flags are therefore checked together, up to --batch at a time, in one run
over a file that includes them in turn (DIR/unity/), so those templates are
instantiated once a batch. The names each unit keeps to itself are renamed
apart by macros, so that two units' same-named helpers do not clash. A batch
that fails is checked again: the units its errors stand in alone, the others
together, or every unit alone when an error stands in a header. Only a unit
that clang refuses alone fails the check, and it is named; a clash that only
putting units together makes costs time, not a failure. What a batch can
hide is an error that hangs on the order of includes: a header's template
that finds a declaration only because an earlier unit of the batch included
it, where the unit alone would not; --batch 1 checks every unit alone.
"""

import argparse
import concurrent.futures
import hashlib
import itertools
import json
import os
import pathlib
import re
import resource
import shlex
import shutil
import subprocess
import sys
import time

# The targets the harnesses are made of: their own units and the layers'
# libraries kestrune_bank links (the module's units are not among them).
TARGETS = ("kestrune_codec", "kestrune_core", "kestrune_spec", "kestrune_arrow", "kestrune_pool",
           "kestrune_bank", "fuzz_")

# Units checked in one run at most. Measured cold on 2 cores: 134 s at 8,
# 114 s at 16, 99 s at 32, 87 s at 64, with the largest clang at 0.76, 0.89,
# 1.06 and 1.5 GB; past 32 little time is left to win, and larger batches
# leave more cores idle and cost more to split when one fails.
DEFAULT_BATCH = 32


def target_of(entry: dict) -> str:
    out = entry.get("output", "")
    if not out:
        args = shlex.split(entry["command"])
        out = args[args.index("-o") + 1]
    for part in pathlib.PurePath(out).parts:
        if part.endswith(".dir"):
            return part[:-4]
    return ""


def syntax_command(entry: dict) -> list[str]:
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        else:
            kept.append(a)
    return kept + ["-fsyntax-only"]


def default_jobs() -> int:
    cores = len(os.sched_getaffinity(0))
    # A batch of record codec units takes up to ~1.1 GB in clang's front end
    # (1.5 GB at twice that batch): room for one at 3 GB a job.
    with open("/proc/meminfo") as f:
        mem_kb = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
    return max(1, min(cores, mem_kb // (3 * 1024 * 1024)))


# A declaration at the start of a line of a unit: what it names.
_DECL = re.compile(r"(?:template\s*<.*>\s*)?(?:(?:static|inline|constexpr|constinit|const|extern|"
                   r"\[\[[^\]]*\]\])\s+)*(?:(?:struct|class|union|enum(?:\s+class)?|using)\s+([\w:]+)|"
                   r"[^=;({]*?([\w:~]+)\s*(?:\(|=|\{|\[|;))")
# Comments and literals, whose braces and words are not code.
_NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                       r"'(?:\\.|[^'\\\n])*'", re.S)


_KEYWORDS = set("""alignas alignof asm auto bool break case catch char char8_t char16_t char32_t class
concept const consteval constexpr constinit const_cast continue co_await co_return co_yield decltype
default delete do double dynamic_cast else enum explicit export extern false float for friend goto if
inline int long mutable namespace new noexcept nullptr operator private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while __attribute__""".split())


def internal_names(text: str) -> set[str]:
    """The names a unit gives things of its own at namespace scope: in an
    anonymous namespace, or static or const there. Two units of a batch that
    both have one, or a unit and a header another unit included, clash. Read
    from declarations that start a line (this code base does not indent
    namespaces); one it misses costs a failed batch, not a wrong result."""
    code = _NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    names, depth, spaces = set(), 0, []  # spaces: (anonymous, depth inside)
    for line in code.splitlines():
        at_scope = depth == (spaces[-1][1] if spaces else 0)
        if at_scope and line and line[0] not in " \t#}":
            m = _DECL.match(line)
            internal = any(anon for anon, _ in spaces) or re.match(r"(static|constexpr|const)\s", line)
            if m and internal and not line.startswith("namespace"):
                name = m.group(1) or m.group(2)
                if name.isidentifier() and not name.isupper() and name not in _KEYWORDS:
                    names.add(name)
        for m in re.finditer(r"\bnamespace\s*([\w:]*)\s*\{|[{}]", line):
            if m.group(0).startswith("namespace"):
                depth += 1
                spaces.append((not m.group(1), depth))
            elif m.group(0) == "{":
                depth += 1
            else:
                if spaces and spaces[-1][1] == depth:
                    spaces.pop()
                depth -= 1
    # A name the unit also reaches as a member or through a scope is another
    # thing's as well: renaming it would break that.
    return {n for n in names if not re.search(r"(::|\.|->)\s*" + n + r"\b", code)}


def error_units(err: str, files: set[str]) -> set[str]:
    """The units of a batch that clang's errors over it stand in; empty when
    one stands elsewhere (a header)."""
    where = set()
    for m in re.finditer(r"^(.+?):\d+:\d+: (?:fatal )?error: ", err, re.M):
        if m.group(1) not in files:
            return set()
        where.add(m.group(1))
    return where


def make_batches(units: list[dict], size: int) -> list[list[dict]]:
    """Splits units into runs of at most `size`: only units whose commands
    differ in nothing but the source (same target, directory and flags) share
    one, neighbours in the source tree together, as they share the most
    templates. A unit whose command does not name its source plainly runs alone.
    Largest batches first, so the last to finish are short."""
    groups: dict[tuple, list[dict]] = {}
    alone = []
    for u in units:
        cmd = syntax_command(u)
        if cmd.count(u["file"]) != 1:
            alone.append([u])
            continue
        i = cmd.index(u["file"])
        key = (target_of(u), u["directory"], tuple(cmd[:i]), tuple(cmd[i + 1:]))
        groups.setdefault(key, []).append(u)
    batches = []
    for members in groups.values():
        members.sort(key=lambda u: u["file"])
        n = -(-len(members) // max(1, size))
        batches += [members[len(members) * k // n:len(members) * (k + 1) // n] for k in range(n)]
    batches += alone
    batches.sort(key=len, reverse=True)
    return batches


def run_alone(entry: dict) -> tuple[int, str]:
    r = subprocess.run(syntax_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return r.returncode, r.stderr


def leading_includes(path: pathlib.Path, text: str) -> list[str]:
    """The unconditional #include lines a unit starts with, quoted ones next
    to it made absolute."""
    out, depth = [], 0
    for line in text.splitlines():
        t = line.strip()
        if not t or t.startswith("//"):
            continue
        if not t.startswith("#"):
            break
        word = t[1:].lstrip()
        if word.startswith("if"):
            depth += 1
        elif word.startswith("endif"):
            depth -= 1
        elif word.startswith("include") and depth == 0:
            m = re.match(r'include\s*"([^"]+)"', word)
            if m and (path.parent / m.group(1)).is_file():
                word = f"include {json.dumps(str(path.parent / m.group(1)))}"
            out.append("#" + word)
    return out


def unity_text(batch: list[dict]) -> str:
    """A file that includes every unit of the batch in turn. The names a unit
    keeps to itself (internal helpers, constants) are renamed in its own text
    by macros, after its headers are in, so that they clash neither with
    another unit's nor with a header's that only another unit includes."""
    lines = ["// Units checked together (tools/check_fuzz_clang.py)."]
    for k, u in enumerate(batch):
        path = pathlib.Path(u["directory"], u["file"])
        try:
            text = path.read_text()
        except OSError:
            text = ""
        own = sorted(internal_names(text))
        if own:
            lines += leading_includes(path, text)
            lines += [f"#define {n} {n}_unit{k}_" for n in own]
        lines.append(f"#include {json.dumps(u['file'])}")
        lines += [f"#undef {n}" for n in own]
    return "\n".join(lines) + "\n"


def run_together(batch: list[dict], unity: pathlib.Path) -> tuple[int, str]:
    """One -fsyntax-only run over a file that includes every unit of the batch."""
    first = batch[0]
    unity.write_text(unity_text(batch))
    cmd = syntax_command(first)
    # All of the errors, so that every unit they stand in is found at once.
    cmd[cmd.index(first["file"])] = str(unity)
    cmd.append("-ferror-limit=0")
    r = subprocess.run(cmd, cwd=first["directory"], capture_output=True, text=True)
    return r.returncode, r.stderr


def check_units(units: list[dict], version: str, passed: set[str], work: pathlib.Path, jobs: int,
                batch: int) -> tuple[list[tuple[str, str]], set[str], int]:
    """Checks the units not among `passed` (keys of command and preprocessed
    text). Returns the units clang refuses alone (file, clang's messages), the
    keys of those that pass and how many of those were checked this time."""

    def key_of(entry: dict) -> str:
        cmd = syntax_command(entry)
        pre = subprocess.run(cmd[:-1] + ["-E", "-o", "-"], cwd=entry["directory"],
                             capture_output=True)
        if pre.returncode != 0:
            return ""  # its own run names the error
        h = hashlib.sha256(version.encode() + b"\0" + "\0".join(cmd).encode() + b"\0")
        h.update(pre.stdout)
        return h.hexdigest()

    unity_dir = work / "unity"
    shutil.rmtree(unity_dir, ignore_errors=True)
    unity_dir.mkdir(parents=True)
    failed, now_passed, checked = [], set(), 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keys = dict(zip(map(id, units), pool.map(key_of, units)))
        todo = []
        for u in units:
            if keys[id(u)] in passed:
                now_passed.add(keys[id(u)])
            else:
                todo.append(u)

        def passes(u: dict) -> None:
            nonlocal checked
            if keys[id(u)]:
                checked += 1
                now_passed.add(keys[id(u)])

        running, names = {}, itertools.count()

        def submit(b: list[dict]) -> None:
            if len(b) == 1:
                running[pool.submit(run_alone, b[0])] = b
            else:
                running[pool.submit(run_together, b, unity_dir / f"batch{next(names)}.cpp")] = b

        for b in make_batches(todo, batch):
            submit(b)
        while running:
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in done:
                b = running.pop(f)
                rc, err = f.result()
                if rc == 0:
                    for u in b:
                        passes(u)
                elif len(b) == 1:
                    failed.append((b[0]["file"], err))
                else:
                    # The units clang's errors stand in are checked alone and
                    # the others together again (a clash of two units that
                    # nothing renamed apart stands in the later one); an
                    # error in a header, and each unit is checked alone.
                    where = error_units(err, {u["file"] for u in b})
                    subs = [[u] for u in b if not where or u["file"] in where]
                    if where:
                        subs += make_batches([u for u in b if u["file"] not in where], batch)
                    for sub in subs:
                        submit(sub)
    failed.sort()
    return failed, now_passed, checked


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--make-program", default="")
    ap.add_argument("--python", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--compiler", default="clang++-14")
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--batch", type=int, default=DEFAULT_BATCH)
    a = ap.parse_args()

    compiler = shutil.which(a.compiler)
    if compiler is None:
        print(f"{a.compiler} not found: bash scripts/setup.sh installs it", file=sys.stderr)
        return 1
    start = time.monotonic()
    configure = [a.cmake, "-S", a.source, "-B", a.work, "-G", a.generator,
                 f"-DCMAKE_CXX_COMPILER={compiler}", "-DCMAKE_BUILD_TYPE=Release",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", "-DKESTRUNE_FUZZ=ON",
                 "-DKESTRUNE_BUILD_TESTS=OFF", "-DKESTRUNE_BUILD_BENCH=OFF",
                 f"-DPython_EXECUTABLE={a.python}"]
    if a.make_program:
        configure.append(f"-DCMAKE_MAKE_PROGRAM={a.make_program}")
    done = subprocess.run(configure, capture_output=True, text=True)
    if done.returncode != 0:
        print(f"the fuzz build does not configure with {a.compiler}:\n{done.stdout}{done.stderr}",
              file=sys.stderr)
        return 1
    work = pathlib.Path(a.work)
    entries = json.loads((work / "compile_commands.json").read_text())
    units = [e for e in entries if target_of(e).startswith(TARGETS)]
    if not any(target_of(e).startswith("fuzz_") for e in units):
        print("no harness among the fuzz build's compile commands", file=sys.stderr)
        return 1

    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
    passed_file = work / "passed.json"
    try:
        passed = set(json.loads(passed_file.read_text()))
    except (OSError, ValueError):
        passed = set()
    jobs = a.jobs or default_jobs()
    failed, now_passed, checked = check_units(units, version, passed, work, jobs, a.batch)
    passed_file.write_text(json.dumps(sorted(now_passed)))
    took = time.monotonic() - start
    for path, err in failed:
        lines = err.splitlines()
        print(f"== {path}\n" + "\n".join(lines[:60]) + ("\n..." if len(lines) > 60 else ""),
              file=sys.stderr)
    if failed:
        print(f"{len(failed)} of {len(units)} units of the fuzz harnesses do not compile under "
              f"{a.compiler} (scripts/fuzz.sh build)", file=sys.stderr)
        return 1
    peak_gb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / (1 << 20)
    print(f"{len(units)} units of the fuzz harnesses compile under {a.compiler} "
          f"({checked} checked, the others unchanged since they passed; {jobs} jobs, "
          f"batches of up to {a.batch}, {took:.0f} s, the largest run {peak_gb:.1f} GB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
