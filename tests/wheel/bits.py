"""Prints one JSON line of digests of what the module gives on a fixed
workload: the README's first run (what it prints, its outputs, its saved
state), and a bank of each row of the kind table fed the same chunks, with
the bytes it saves and what a bank loaded from them gives next. Two builds of
the same source must print the same line, whatever their assertions and
build directories.

    python tests/wheel/bits.py [--installed PREFIX]

The line names the oneTBB libraries the process mapped, which must be the
same too. With --installed, it fails unless the module and each of them come
from under PREFIX (a venv the wheel went into)."""

import contextlib
import hashlib
import io
import json
import os
import sys

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
sys.path.insert(0, TESTS)

import kestrune._kestrune as kr  # noqa: E402
from conftest import KIND_SPECS, bank, heavy_frame, output_bits, specs_text  # noqa: E402
from test_newcomer import readme_example  # noqa: E402


def sha(data):
    return hashlib.sha256(data).hexdigest()


def readme_run():
    printed = io.StringIO()
    names = {}
    with contextlib.redirect_stdout(printed):
        exec(compile(readme_example(), "README.md", "exec"), names)
    return {"printed": sha(printed.getvalue().encode()), "outputs": output_bits(names["out"]),
            "state": sha(names["state"])}


def kind_runs():
    df = heavy_frame(12000)
    runs = {}
    for kind, specs in KIND_SPECS.items():
        b = bank(*specs)
        got = [output_bits(b.fit_predict(df.slice(start, length), row_base=start))
               for start, length in [(0, 4000), (4000, 3000)]]
        state = b.save_bytes()
        loaded = kr.ModelBank.load_bytes(state, specs_text(*specs))
        got.append(output_bits(loaded.fit_predict(df.slice(7000, 5000), row_base=7000)))
        got.append(output_bits(loaded.predict(df.slice(2000, 6000))))
        runs[kind] = {"outputs": got, "state": sha(state), "next state": sha(loaded.save_bytes())}
    return runs


def mapped_tbb():
    """The paths of the oneTBB libraries the process maps."""
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)  # the path is the sixth, when there is one
            if len(fields) == 6 and os.path.basename(fields[5].strip()).startswith("libtbb"):
                paths.add(os.path.realpath(fields[5].strip()))
    return paths


def library_name(path):
    """libtbbmalloc of libtbbmalloc.so.2.8, libtbb of a repaired wheel's libtbb-4d79fbbd.so.12.8."""
    return os.path.basename(path).split(".")[0].split("-")[0]


def main():
    args = sys.argv[1:]
    prefix = None
    if args[:1] == ["--installed"] and len(args) == 2:
        prefix = args[1]
    elif args:
        raise SystemExit(__doc__)
    digests = {"readme": readme_run(), "kinds": kind_runs(), "pool": kr.thread_pool_size()}
    # Which of oneTBB's libraries the runs loaded: the same in every build.
    tbb = mapped_tbb()
    digests["oneTBB"] = sorted({library_name(p) for p in tbb})
    if prefix is not None:
        prefix = os.path.realpath(prefix) + os.sep
        elsewhere = sorted(p for p in tbb | {os.path.realpath(kr.__file__)} if not p.startswith(prefix))
        if elsewhere:
            raise SystemExit(f"bits: loaded from outside {prefix}: {', '.join(elsewhere)}")
    print(json.dumps(digests, sort_keys=True))


if __name__ == "__main__":
    main()
