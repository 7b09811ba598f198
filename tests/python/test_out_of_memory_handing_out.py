"""Calls that hand state out (the closed-group reports, the notices, the
dropping of groups, a sampler's points, an output struct's export) and run
out of memory: the call raises MemoryError naming what it was allocating and
changes nothing, so the next call answers as it would have where nothing
failed, and the saved state is the same. The queries that only read say what
they were allocating too.

Every allocation of each call is made to fail in turn, in a child: the
module's own by the operator new preloaded there (tests/support/
failing_new_preload.cpp), the interpreter's by its test hooks. Run as a
script, this file prints each call's outcomes:

    PYTHONPATH=build/pkg .venv/bin/python tests/python/test_out_of_memory_handing_out.py [--how interpreter]
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

import pytest

import kestrune._kestrune as kr

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))

# Built beside the module's package (build/pkg) by the tests' build.
LIBRARY = pathlib.Path(kr.__file__).resolve().parents[2] / "test-support" / "libks_failing_new.so"

# argv: the calls, the way to fail ("new" or "interpreter"), the stride and
# the first n. Each call runs on a fresh object once with nothing failing
# (its answer and the state after it are what every try must come to), then
# once per n with the n-th allocation failing. A try's outcome is "ran" (the
# call got past the failure, with the answer of a clean call), "failed" (a
# MemoryError, the object as it was, and the call made again answering as a
# clean one) or what went wrong. Per call: its allocations of ours (counted
# with the preloaded allocator), the outcomes, and the MemoryErrors' texts
# and notes.
CHILD = r"""
import ctypes, gc, json, os, sys, tempfile
import numpy as np
import polars as pl
import kestrune._kestrune as kr

calls, how, stride, first = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if how == "new":
    failing = ctypes.CDLL(os.environ["LD_PRELOAD"])
    failing.ks_fail_new.argtypes = [ctypes.c_int64, ctypes.c_int64]
    failing.ks_fail_new_stop.restype = ctypes.c_uint64
    arm = lambda n: failing.ks_fail_new(n, 0)
    disarm = failing.ks_fail_new_stop
else:
    import _testcapi
    arm = lambda n: _testcapi.set_nomemory(n, n + 1)
    disarm = _testcapi.remove_mem_hooks

# Eight groups in key order, closed one after another; keys long enough that
# copies of them are allocated. Every ridge group queues a notice.
n = 320
F = [f"f{i}" for i in range(5)]
rng = np.random.default_rng(4)
KEYS = [f"a group key long enough {i:02d}" for i in range(8)]
DF = pl.DataFrame({"g": np.repeat(KEYS, n // 8), **{f: rng.normal(size=n) for f in F},
                   "y": rng.normal(size=n)})
SPECS = json.dumps([
    {"name": "m", "model": {"type": "marginal", "lags": [1], "bins": 3, "bin_warm_rows": 5}, "features": F[:2],
     "targets": ["y"], "halflife": 8, "group": "g", "group_close": "monotone"},
    {"name": "r", "model": {"type": "ew_ridge"}, "features": F, "targets": ["y"], "halflife": 3,
     "max_error_inflation": 1.05, "group": "g", "group_close": "monotone"},
])


class Bank:
    def fresh(self):
        b = kr.ModelBank(SPECS)
        b.fit_predict(DF)
        return b

    def state(self, b):
        return b.save_bytes()


# Ticks of three series in two groups, fed in two chunks: the call is the
# second feed, or with `first` the first.
NAMES = ["a", "b", "c"]
m = 400
TICKS = pl.DataFrame({"s": rng.choice(NAMES, m), "t": np.arange(m, dtype=np.float64), "v": rng.normal(size=m),
                      "g": rng.choice(["x", "y"], m), "k": np.arange(m)})
PATH = os.path.join(tempfile.mkdtemp(), "state.rt")


class Sampler:
    def __init__(self, first=False, **args):
        self.first = first
        self.args = dict(names=NAMES, series="s", clock="t", value="v", **args)

    def fresh(self):
        rt = kr.RefreshTime(**self.args)
        if not self.first:
            rt.feed(HEAD)
        return rt

    def state(self, rt):
        rt.save(PATH)
        with open(PATH, "rb") as f:
            return f.read()


# One spec's output struct of a run, which exports once: the call exports
# it, and its capsules are read as a Series once nothing fails.
class Output:
    def fresh(self):
        return kr.ModelBank(SPECS).fit_predict_arrow(DF)[1]

    def state(self, _):
        return None

    def read(self, capsules):
        return pl.Series(Exported(capsules))


# Hands Polars capsules made already. One class for all: Polars keeps the
# classes it is shown in a cache, and a class made per call would keep its
# capsules with it to the end.
class Exported:
    def __init__(self, capsules):
        self.capsules = capsules

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules


class Nothing:
    def fresh(self):
        return None

    def state(self, _):
        return None


BANK = Bank()
# Arguments made before anything is made to fail.
DROPPED = [KEYS[1], None, KEYS[7], KEYS[1]]
KEPT = [KEYS[7], KEYS[0]]
HEAD, REST = TICKS.head(150), TICKS.slice(150)
SAVED_BANK = BANK.fresh().save_bytes()
SAVED_SAMPLER = Sampler(group="g").state(Sampler(group="g").fresh())
CALLS = {
    "closed_groups": (BANK, lambda b: b.closed_groups()),
    "closed_groups(1)": (BANK, lambda b: b.closed_groups(1)),
    "closed_groups(drop=False)": (BANK, lambda b: b.closed_groups(drop=False)),
    "take_notices": (BANK, lambda b: b.take_notices()),
    "drop_groups": (BANK, lambda b: b.drop_groups(DROPPED)),
    "drop_groups(spec=1)": (BANK, lambda b: b.drop_groups(KEPT, spec=1)),
    "ArrowStruct": (Output(), lambda s: s.__arrow_c_array__()),
    "feed": (Sampler(), lambda rt: rt.feed(REST)),
    # Grouped, a grid per pair, a kept column and a limit.
    "feed grouped": (Sampler(group="g", pairs=True, keep=["k"]), lambda rt: rt.feed(REST, limit=40)),
    "first feed": (Sampler(first=True), lambda rt: rt.feed(HEAD)),
    "first feed grouped": (Sampler(first=True, group="g", pairs=True, keep=["k"]), lambda rt: rt.feed(HEAD, limit=40)),
    "coef": (BANK, lambda b: b.coef(1)),
    "gram": (BANK, lambda b: b.gram(1)),
    "groups": (BANK, lambda b: b.groups()),
    "last_clocks": (BANK, lambda b: b.last_clocks()),
    "solve_failures": (BANK, lambda b: b.solve_failures()),
    "output_fields": (BANK, lambda b: b.output_fields()),
    "spec_names": (BANK, lambda b: b.spec_names()),
    "specs_json": (BANK, lambda b: b.specs_json()),
    "summary": (BANK, lambda b: b.summary(1)),
    "describe": (BANK, lambda b: b.describe(1)),
    "save_json_string": (BANK, lambda b: b.save_json_string()),
    "RefreshTime": (Nothing(), lambda _: type(kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=True)).__name__),
    "RefreshTime.load_bytes": (Nothing(), lambda _: type(kr.RefreshTime.load_bytes(SAVED_SAMPLER, NAMES, "s", "t", "v",
                                                                                   group="g")).__name__),
    "ModelBank.load_bytes": (Nothing(), lambda _: type(kr.ModelBank.load_bytes(SAVED_BANK)).__name__),
    # What pickling and deep copies call.
    "__reduce__": (BANK, lambda b: b.__reduce__()),
}

def same(a, b):
    if isinstance(a, (pl.DataFrame, pl.Series)):
        return type(a) is type(b) and a.equals(b)
    if isinstance(a, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return repr(a) == repr(b)  # a NaN is its own match


def read(kind, got):
    return kind.read(got) if hasattr(kind, "read") else got


def attempt(kind, call, k, want, before, after, texts, notes):
    obj = kind.fresh()
    arm(k)
    try:
        got, error = call(obj), None
    except BaseException as e:
        got, error = None, e
    finally:
        disarm()
    if error is None:
        return "ran" if same(read(kind, got), want) and kind.state(obj) == after else "ran with another answer"
    text = f"{type(error).__name__}: {error}"
    if kind.state(obj) != before:
        return "changed after " + text
    try:
        again = read(kind, call(obj))
    except Exception as e:
        return f"{type(e).__name__}: {e} when made again after " + text
    if not (same(again, want) and kind.state(obj) == after):
        return "answered otherwise after " + text
    if not isinstance(error, MemoryError):
        return text
    texts.add(str(error))
    notes.add(" | ".join(getattr(error, "__notes__", [])))
    return "failed"


out = {}
for name in calls:
    kind, call = CALLS[name]
    clean = kind.fresh()
    before = kind.state(clean)
    if how == "new":
        arm(1 << 62)
    got = call(clean)
    count = disarm()
    want = read(kind, got)
    after = kind.state(clean)
    seen, wrong, texts, notes = {"ran": 0, "failed": 0}, [], set(), set()

    def record(k, outcome):
        if outcome in seen:
            seen[outcome] += 1
        else:
            wrong.append([k, outcome])

    if how == "new":
        for k in sorted(set(range(first, count, stride)) | {count - 1} - {-1}):
            record(k, attempt(kind, call, k, want, before, after, texts, notes))
    else:
        # The interpreter's allocations are not counted: on until the call
        # has run many times in a row.
        k, ran_in_a_row = first, 0
        while ran_in_a_row < 60 and k <= 5000:
            outcome = attempt(kind, call, k, want, before, after, texts, notes)
            ran_in_a_row = ran_in_a_row + 1 if outcome == "ran" else 0
            record(k, outcome)
            k += stride
    out[name] = {"allocations": count, "seen": seen, "wrong": wrong[:5], "texts": sorted(texts),
                 "notes": sorted(notes)}
# What is still held at exit is not freed; under the leak checker that would
# read as leaked.
del clean, got, want
gc.collect()
print(json.dumps(out))
"""


def sweep(calls, how, stride, first):
    env = dict(os.environ)
    if how == "new":
        env["LD_PRELOAD"] = str(LIBRARY)
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(calls), how, str(stride), str(first)],
                          env=env, text=True, capture_output=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def sweeps(jobs, how):
    """(calls, stride, first) for each child, two at a time: one dict."""
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda job: sweep(job[0], how, job[1], job[2]), jobs))
    merged = {}
    for got in results:
        for name, result in got.items():
            if name in merged:
                for outcome, k in result["seen"].items():
                    merged[name]["seen"][outcome] += k
                merged[name]["wrong"] += result["wrong"]
                merged[name]["texts"] = sorted(set(merged[name]["texts"]) | set(result["texts"]))
                merged[name]["notes"] = sorted(set(merged[name]["notes"]) | set(result["notes"]))
            else:
                merged[name] = result
    return merged


# Each call that hands state out, and what its failures say ("out of memory
# while allocating ..."): when our allocations fail, and when the
# interpreter's do (None: not swept so).
HANDING_OUT = {
    "closed_groups": (["the frame of ModelBank.closed_groups"], None),
    "closed_groups(1)": (["the frame of ModelBank.closed_groups"], None),
    "closed_groups(drop=False)": (["the frame of ModelBank.closed_groups"], None),
    # The notices were moved out of the streams as the run ended: taking them
    # makes nothing of ours.
    "take_notices": ([], ["the notices of ModelBank.take_notices"]),
    # The count is one of the interpreter's small ints, which it never makes.
    "drop_groups": (["the keys of ModelBank.drop_groups"], None),
    "drop_groups(spec=1)": (["the keys of ModelBank.drop_groups"], None),
    # The interpreter's failures in Polars' work are swept by hand (see the
    # script): the library meets some of them with a SystemError of its own.
    "ArrowStruct": (["the Arrow export of the ArrowStruct"],) * 2,
    # The interpreter's failures in a feed are FEEDS' below.
    "feed": (["the working memory and points of RefreshTime.feed"], None),
    "feed grouped": (["the working memory and points of RefreshTime.feed"], None),
}
# Queries that read only, and what their failures say, as above; the
# frames' sweep of the interpreter's allocations is test_out_of_memory_queries.py's.
READING = {
    "coef": (["the rows of ModelBank.coef"],) * 2,
    "gram": (["the rows of ModelBank.gram"],) * 2,
    "groups": (["the lists of ModelBank.groups"],) * 2,
    "last_clocks": (["the lists of ModelBank.last_clocks"],) * 2,
    "solve_failures": (["the lists of ModelBank.solve_failures"],) * 2,
    "output_fields": (["the lists of ModelBank.output_fields", 'the output fields of spec "m"',
                       'the output fields of spec "r"'], ["the lists of ModelBank.output_fields"]),
    # Its names are the interpreter's one-letter texts, which it never makes.
    "spec_names": (["the list of ModelBank.spec_names"], None),
    "specs_json": (["the text of ModelBank.specs_json"],) * 2,
    "summary": (["the frame of ModelBank.summary"], None),
    "describe": (["the frame of ModelBank.describe"], None),
    # The export's own allocations said so already: the str did not.
    "save_json_string": (None, ["the JSON export"]),
    "RefreshTime": (["the sampler (its names and pairs)"],) * 2,
    "RefreshTime.load_bytes": (["the loaded sampler"],) * 2,
    # Its own allocations were named already; the object's was not.
    "ModelBank.load_bytes": (None, ["the loaded bank"]),
    "__reduce__": (["the bank's saved state"], ["the bank's saved state", "the bank's __reduce__ value"]),
}


# Calls whose first allocation of the interpreter's is theirs (the others'
# is the interpreter's packing of their arguments): swept from it.
FIRST_IS_OURS = {"RefreshTime.load_bytes", "ModelBank.load_bytes", "__reduce__"}


def check(got, want):
    for name, result in got.items():
        assert result["wrong"] == [], (name, result)
        assert result["texts"] == sorted(want[name]), (name, result)
        assert (result["seen"]["failed"] > 0) == bool(want[name]), (name, result)


def expected(table, which):
    return {name: ["out of memory while allocating " + t for t in both[which]]
            for name, both in table.items() if both[which] is not None}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new cannot be preloaded over")
def test_a_failed_allocation_of_ours_while_state_is_handed_out_changes_nothing():
    # closed_groups() used to empty the queue before it made its frame: a
    # failure at any of its first 11 allocations here left none of its 14
    # rows queued. drop_groups dropped the groups before the one whose key
    # could not be copied, and said only "out of memory (an allocation
    # failed)".
    assert LIBRARY.exists(), f"{LIBRARY} is built with the tests (target ks_failing_new)"
    # Every allocation: the even ones in one child, the odd in the other.
    want = expected(HANDING_OUT, 0)
    check(sweeps([(list(want), 2, 0), (list(want), 2, 1)], "new"), want)


def test_a_failed_allocation_of_the_interpreter_while_state_is_handed_out_changes_nothing():
    # take_notices used to take the notices out before it made their list:
    # a failure lost them, with a MemoryError that said nothing.
    pytest.importorskip("_testcapi")
    want = expected(HANDING_OUT, 1)
    check(sweeps([(list(want), 1, 1)], "interpreter"), want)


# Feeds, a sampler's first and a later one, plain and grouped (a grid per
# pair, a kept column, a limit), with every allocation of the interpreter's
# failed in turn: each failure is the feed's MemoryError with its note.
FEED = ["the working memory and points of RefreshTime.feed"]
FEEDS = {"first feed": FEED, "feed": FEED, "first feed grouped": FEED, "feed grouped": FEED}
FEED_NOTE = "to fit in memory: feed smaller chunks or raise the memory limit"


def test_a_failed_allocation_of_the_interpreter_in_a_feed_is_the_feeds_memory_error():
    # Polars runs Python code for a feed's casts and gathers. The interpreter
    # lost the exception a frame of it raised when, as the frame was left,
    # its caller's frame object could not be allocated, and said so with a
    # SystemError ("error return without exception set"), which came
    # through: 2 of 634 tries of a feed, 8 of 945 grouped (Polars 1.44).
    pytest.importorskip("_testcapi")
    if SANITIZED:
        # The frames Polars makes of a feed's points keep our export's nodes
        # in Polars' own mappings, which the leak checker does not scan: even
        # a feed that never failed reads as leaked there.
        pytest.skip("a feed's frames read as leaked under the leak checker")
    want = {name: ["out of memory while allocating " + t for t in texts] for name, texts in FEEDS.items()}
    got = sweeps([(["first feed", "feed grouped"], 1, 1), (["feed", "first feed grouped"], 1, 1)], "interpreter")
    check(got, want)
    for name, result in got.items():
        assert result["notes"] == [FEED_NOTE], (name, result)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new cannot be preloaded over")
def test_a_failed_allocation_of_ours_in_a_query_is_named():
    # These said only "out of memory (an allocation failed)".
    assert LIBRARY.exists(), f"{LIBRARY} is built with the tests (target ks_failing_new)"
    want = expected(READING, 0)
    check(sweeps([(list(want), 2, 0), (list(want), 2, 1)], "new"), want)


def test_a_failed_allocation_of_the_interpreter_in_a_query_is_named():
    # The interpreter's MemoryError came through with no text; so did the
    # loads' and __reduce__'s (pickle.dumps and copy.deepcopy of a bank).
    pytest.importorskip("_testcapi")
    want = expected(READING, 1)
    names = [name for name in want if name not in FIRST_IS_OURS]
    check(sweeps([(names[::2], 1, 1), (names[1::2], 1, 1), (sorted(FIRST_IS_OURS), 1, 0)], "interpreter"), want)


def main():
    parser = argparse.ArgumentParser(description="Every allocation of each call, failed in turn.")
    calls = dict.fromkeys(list(HANDING_OUT) + list(FEEDS) + list(READING))
    parser.add_argument("--calls", default=",".join(calls), help="comma-separated")
    parser.add_argument("--how", choices=["new", "interpreter"], default="new")
    parser.add_argument("--stride", type=int, default=1)
    args = parser.parse_args()
    if args.how == "new" and not LIBRARY.exists():
        sys.exit(f"{LIBRARY} is built with the tests (target ks_failing_new)")
    first = 0 if args.how == "new" else 1
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda c: sweep([c], args.how, args.stride, first), args.calls.split(",")))
    for got in results:
        for name, r in got.items():
            print(f"{name}: {r['allocations']} allocations of ours; {r['seen']}; texts {r['texts']}; "
                  f"wrong: {r['wrong']}")


if __name__ == "__main__":
    main()
