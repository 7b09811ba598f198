"""Under an address-space limit, a call that does not fit raises MemoryError:
never a signal or an abort of the process, whatever the room left, the pool's
size, and whether the limit was set before the first call or lowered once the
pool was built.

Each try runs in a child process of its own with numpy and Polars loaded; the
child sets the limit at its mapping plus the room, makes the call, and lifts
the limit again. Nothing of Polars runs between the limit and the module's
call. Run as a script, this file tries the whole grid and prints the outcomes:

    PYTHONPATH=build/pkg .venv/bin/python tests/python/test_out_of_memory_signals.py --tries 5
"""

import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from conftest import child_outcome

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))

# argv: entry, room in MiB, "first" (the limit set before the module's first
# call, which then makes what the entry needs under it) or "lowered" (set
# once the pool is built and the entry's bank is ready), rows of the chunk.
CHILD = r"""
import json, os, resource, sys
entry, room, timing, rows = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
import numpy as np
import polars as pl
import kestrune._kestrune as kr

rng = np.random.default_rng(1)
i = np.arange(rows)
# An integer key of groups that close one after another, one of groups that
# stay open, and four features.
DF = pl.DataFrame({"g": i // 200, "h": i % 5000,
                   **{f"f{k}": rng.normal(size=rows) for k in range(4)}, "y": rng.normal(size=rows)})
F = ["f0", "f1", "f2", "f3"]
SPECS = json.dumps([
    {"name": "r", "model": {"type": "ew_ridge"}, "features": F, "targets": ["y"], "halflife": [5, 50],
     "group": "g", "group_close": "monotone"},
    {"name": "c", "model": {"type": "ew_cov"}, "features": F, "halflife": 20, "group": "h"},
    {"name": "m", "model": {"type": "marginal", "lags": [1]}, "features": F[:2], "targets": ["y"],
     "halflife": 20, "group": "h"},
])
SPEC_OF = {"summary": 1, "describe": 1, "marginal": 2, "last_row": 1}


def ready():
    # What the entry needs, made by the module's own calls; gives the call.
    b = kr.ModelBank(SPECS)
    if entry in ("fit_predict", "fit_predict_arrow"):
        return lambda: getattr(b, entry)(DF)
    if entry in ("predict", "predict_arrow"):
        b.fit_predict(DF.slice(0, 1000))
        return lambda: getattr(b, entry)(DF)
    b.fit_predict(DF)
    if entry == "load_bytes":
        state = b.save_bytes()
        return lambda: kr.ModelBank.load_bytes(state)
    if entry == "closed_groups":
        return b.closed_groups
    return lambda: getattr(b, entry)(SPEC_OF[entry])


def limit(room):
    # The hard limit stays open, so the child lifts the limit before it exits.
    mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (room << 20), resource.RLIM_INFINITY))


try:
    if timing == "first":
        limit(room)
        call = ready()
    else:
        kr.ModelBank(SPECS).fit_predict(DF.slice(0, 1000))  # builds the pool
        call = ready()
        limit(room)
    call()
    out = "ok"
except MemoryError as e:
    out = "MemoryError: " + str(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(out))
"""

ENTRIES = ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow", "load_bytes", "summary",
           "describe", "marginal", "closed_groups", "last_row"]


def try_cell(entry, room, threads, timing, rows, timeout=300):
    """One try in a child: its outcome ("ok", "MemoryError: ...", or how the
    process ended) and its standard error's tail."""
    return child_outcome([sys.executable, "-c", CHILD, entry, str(room), timing, str(rows)],
                         dict(os.environ, KESTRUNE_MAX_THREADS=str(threads)), timeout)


def run_cells(cells, rows, workers, log=None):
    """Tries every (entry, room, threads, timing) cell of `cells`; gives
    [(cell, outcome, stderr tail)] in order, and writes each to `log` (a file)
    as a JSON line as soon as it is known."""
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {pool.submit(try_cell, *cell, rows): cell for cell in cells}
        if log is not None:
            for f in concurrent.futures.as_completed(futures):
                log.write(json.dumps([futures[f], *f.result()]) + "\n")
                log.flush()
        return [(cell, *f.result()) for f, cell in futures.items()]


def faults(results):
    return [(cell, outcome, tail) for cell, outcome, tail in results
            if outcome != "ok" and not outcome.startswith("MemoryError")]


# Cells that reach the faults looked for: engine blocks asked of Polars'
# allocator (which crashes when the limit leaves it no room) on pools of
# several threads, and report frames built by Polars with no room for its own
# allocations. Loading a state hands Polars nothing: it is in the grid only.
CI_CELLS = [(entry, room, threads, timing)
            for entry in ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow"]
            for room, threads, timing in [(0, 8, "lowered"), (24, 64, "lowered"), (64, 64, "first"),
                                          (128, 8, "first")]] + [
           (entry, room, 8, "lowered")
           for entry in ["summary", "describe", "marginal", "closed_groups", "last_row"]
           for room in (0, 8, 16, 24, 64)]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any limit")
def test_a_call_that_does_not_fit_is_a_memory_error_never_a_signal():
    results = run_cells(CI_CELLS, rows=200_000, workers=2)
    found = faults(results)
    assert not found, "\n".join(f"{cell}: {outcome}\n{tail}" for cell, outcome, tail in found)
    # The rooms reach from nothing to enough for some of the calls.
    assert {outcome.split(":")[0] for _, outcome, _ in results} >= {"ok", "MemoryError"}


# Each call once with the limit a few MiB over the mapping (room for the
# module's own work on a small bank, not for Polars' margin), then without
# one: its MemoryError's text, whether the bank is as it was, and the call's
# result once the limit is gone.
REFUSED = r"""
import json, os, resource, sys, threading, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr


def asleep(task):
    # The pool's workers made all they need per thread as they started, and
    # on a loaded machine they spin (yielding) a long while before they sleep.
    try:
        with open(f"/proc/self/task/{task}/comm") as f:
            if f.read().startswith("kestrune-"):
                return True
        with open(f"/proc/self/task/{task}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except (FileNotFoundError, ProcessLookupError):  # ended
        return True


def settle():
    # Until every other thread sleeps. The pool's build has Polars' allocator
    # set its background threads to work (as the workers first ask it), and
    # such a thread makes its thread-local block as it goes, after the build
    # has returned on a loaded machine: under the limit, the C library ends
    # the process when it finds no room for it (status 127).
    me, deadline = str(threading.get_native_id()), time.monotonic() + 60
    while not all(asleep(t) for t in os.listdir("/proc/self/task") if t != me):
        assert time.monotonic() < deadline, "the process's threads never settled"
        time.sleep(0.01)


n = 600
rng = np.random.default_rng(2)
DF = pl.DataFrame({"g": np.arange(n) // 100, "h": np.arange(n) % 3, "a": rng.normal(size=n),
                   "b": rng.normal(size=n), "y": rng.normal(size=n)})
SPECS = json.dumps([
    {"name": "r", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"],
     "halflife": 8, "group": "g", "group_close": "monotone"},
    {"name": "m", "model": {"type": "marginal"}, "features": ["a"], "targets": ["y"], "halflife": 8,
     "group": "h"},
])
NEXT = DF.with_columns(pl.col("g") + 6)
b = kr.ModelBank(SPECS)
b.fit_predict(DF)
CALLS = {
    "fit_predict": lambda: b.fit_predict(NEXT, row_base=n),
    "predict_arrow": lambda: b.predict_arrow(DF),
    "summary": lambda: b.summary(0),
    "describe": lambda: b.describe(1),
    "marginal": lambda: b.marginal(1),
    "last_row": lambda: b.last_row(0),
    "closed_groups": lambda: b.closed_groups(),
}
out = {}
for name, call in CALLS.items():
    before = b.save_bytes()
    settle()
    mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (6 << 20), resource.RLIM_INFINITY))
    try:
        call()
        text = None
    except MemoryError as e:
        text = str(e)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    unchanged = b.save_bytes() == before
    got = call()
    got = got[1] if name == "last_row" else got
    out[name] = [text, unchanged, len(got)]
print(json.dumps(out))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any limit")
def test_work_polars_has_no_room_for_is_refused_before_it_starts():
    proc = subprocess.run([sys.executable, "-c", REFUSED], text=True, capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    frame = "out of memory while allocating the Polars frame of ModelBank."
    want = {
        # Refused before the run: nothing learned.
        "fit_predict": ["out of memory while allocating Polars' export of the input frame", True, 2],
        "predict_arrow": ["out of memory while allocating Polars' export of the input frame", True, 2],
        "summary": [frame + "summary", True, 1],
        "describe": [frame + "describe", True, 6],
        "marginal": [frame + "marginal", True, 3],
        "last_row": ['out of memory while allocating the Polars Series "r"', True, 1],
        # The groups a refused frame would have shown stay queued.
        "closed_groups": [frame + "closed_groups", True, 11],
    }
    assert out == want


# Outputs made under a roomy limit (the engine's buffers then come from the
# system allocator, not Polars') and freed once it is lifted: the same bits as
# without a limit, and each buffer goes back to the allocator that gave it.
ROOMY = r"""
import json, os, resource, sys
sys.path[:0] = {path!r}
import polars as pl
import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, heavy_frame, output_bits

DF = heavy_frame(3000)
SPECS = KIND_SPECS["together"]
free = bank(*SPECS)
want = [output_bits(free.fit_predict(DF)), output_bits(free.predict(DF))]
b = bank(*SPECS)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (2 << 30), resource.RLIM_INFINITY))
made = [b.fit_predict(DF), b.predict(DF), b.predict_arrow(DF)]
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
arrow = [pl.Series(s.name, s) for s in made.pop()]
got = [output_bits(made[0]), output_bits(made[1])]
print(json.dumps([got == want, output_bits(arrow) == want[1], b.save_bytes() == free.save_bytes()]))
del made, arrow
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any limit")
def test_outputs_made_under_a_limit_have_the_same_bits_and_outlive_it():
    script = ROOMY.format(path=[os.path.dirname(__file__)] + sys.path)
    proc = subprocess.run([sys.executable, "-c", script], text=True, capture_output=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == [True, True, True]


def main():
    parser = argparse.ArgumentParser(description="The whole grid of entries, rooms, threads and timings.")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--rooms", default="0,8,32,64,256,600,1000,1300,1600")
    parser.add_argument("--threads", default="1,8,64")
    parser.add_argument("--entries", default=",".join(ENTRIES))
    parser.add_argument("--timings", default="first,lowered")
    parser.add_argument("--log", help="a file for every try's outcome, as JSON lines")
    args = parser.parse_args()
    cells = [(entry, int(room), int(threads), timing)
             for entry in args.entries.split(",") for room in args.rooms.split(",")
             for threads in args.threads.split(",") for timing in args.timings.split(",")
             for _ in range(args.tries)]
    with open(args.log or os.devnull, "w") as log:
        results = run_cells(cells, args.rows, args.workers, log)
    counts = collections.defaultdict(collections.Counter)
    for (entry, _, _, _), outcome, _ in results:
        kind = "status 0" if outcome == "ok" or outcome.startswith("MemoryError") else outcome
        counts[entry][kind] += 1
    kinds = sorted({k for c in counts.values() for k in c}, key=lambda k: (k != "status 0", k))
    print("| entry | " + " | ".join(kinds) + " |")
    print("|---" * (len(kinds) + 1) + "|")
    for entry in args.entries.split(","):
        print(f"| {entry} | " + " | ".join(str(counts[entry][k]) for k in kinds) + " |")
    for cell, outcome, tail in faults(results):
        print(cell, outcome, tail.strip().splitlines()[-1:] if tail.strip() else "")


if __name__ == "__main__":
    main()
