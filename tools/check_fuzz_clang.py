#!/usr/bin/env python3
"""Fails when a unit the fuzz harnesses link does not compile under clang.

    python3 tools/check_fuzz_clang.py --cmake CMAKE --generator GEN [--make-program MAKE]
        --python PY --source SRC --work DIR [--compiler CXX] [--jobs N]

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
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import time

# The targets the harnesses are made of: their own units and the layers'
# libraries kestrune_bank links (the module's units are not among them).
TARGETS = ("kestrune_codec", "kestrune_core", "kestrune_spec", "kestrune_arrow", "kestrune_pool",
           "kestrune_bank", "fuzz_")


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
    # A record codec unit takes up to ~2 GB in clang's front end.
    with open("/proc/meminfo") as f:
        mem_kb = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
    return max(1, min(cores, mem_kb // (3 * 1024 * 1024)))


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
    entries = json.loads(pathlib.Path(a.work, "compile_commands.json").read_text())
    units = [e for e in entries if target_of(e).startswith(TARGETS)]
    if not any(target_of(e).startswith("fuzz_") for e in units):
        print("no harness among the fuzz build's compile commands", file=sys.stderr)
        return 1

    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
    passed_file = pathlib.Path(a.work, "passed.json")
    try:
        passed = set(json.loads(passed_file.read_text()))
    except (OSError, ValueError):
        passed = set()

    def check(entry: dict) -> tuple[str, str, int, str]:
        cmd = syntax_command(entry)
        pre = subprocess.run(cmd[:-1] + ["-E", "-o", "-"], cwd=entry["directory"],
                             capture_output=True)
        key = ""
        if pre.returncode == 0:
            h = hashlib.sha256(version.encode() + b"\0" + "\0".join(cmd).encode() + b"\0")
            h.update(pre.stdout)
            key = h.hexdigest()
            if key in passed:
                return entry["file"], key, 0, ""
        r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], key, r.returncode, r.stderr

    jobs = a.jobs or default_jobs()
    failed, now_passed, checked = [], set(), 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for path, key, rc, err in pool.map(check, units):
            if rc != 0:
                failed.append(path)
                lines = err.splitlines()
                print(f"== {path}\n" + "\n".join(lines[:60]) + ("\n..." if len(lines) > 60 else ""),
                      file=sys.stderr)
            elif key:
                checked += key not in passed
                now_passed.add(key)
    passed_file.write_text(json.dumps(sorted(now_passed)))
    took = time.monotonic() - start
    if failed:
        print(f"{len(failed)} of {len(units)} units of the fuzz harnesses do not compile under "
              f"{a.compiler} (scripts/fuzz.sh build)", file=sys.stderr)
        return 1
    print(f"{len(units)} units of the fuzz harnesses compile under {a.compiler} "
          f"({checked} checked, the others unchanged since they passed; {jobs} jobs, {took:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
