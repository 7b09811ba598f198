"""Running out of memory while a query builds its frame (describe, summary,
marginal, closed_groups and last_row hand Polars what it builds them from):
the query runs, or raises MemoryError saying what it was building, and the
bank is as it was. Never a Polars abort, a SystemError or a ValueError.

The address-space caps run in child processes (see
test_out_of_memory_runs.py); the failed allocations are the interpreter's,
made to fail one at a time by its test hooks, in a child too."""

import concurrent.futures
import json
import os

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import child

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))

FRAME = "out of memory while allocating the frame of ModelBank."
POLARS_FRAME = "out of memory while allocating the Polars frame of ModelBank."

# marginal() over 6,000 groups with lags and bins: a frame of 60,000 rows whose
# list columns Polars builds a Series of every list for, some 20 times what
# their values take. The cap comes once Polars' threads have settled.
MARGINAL = """
import gc, json, os, resource, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr

N = 300_000
F = [f"x{i}" for i in range(5)]
SPECS = [{"name": "m", "model": {"type": "marginal", "lags": [1, 2, 3], "serial_rule": "bartlett", "bins": 8,
          "bin_warm_rows": 10}, "features": F, "targets": ["y", "y2"], "halflife": 50, "group": "g"},
         {"name": "r", "model": {"type": "ew_ridge"}, "features": F, "targets": ["y"], "halflife": 50,
          "group": "g"}]
rng = np.random.default_rng(3)
x = rng.normal(size=(N, len(F)))
df = pl.DataFrame({"g": rng.integers(0, 6000, N).astype(str), **{f: x[:, i] for i, f in enumerate(F)},
                   "y": x.sum(1) + rng.normal(size=N), "y2": rng.normal(size=N)})
bank = kr.ModelBank(json.dumps(SPECS))
bank.fit_predict(df)
del df, x
one = bank.marginal(0, "5")
rows = one.height * len(bank.groups()[0])
state = bank.save_bytes()
gc.collect()
time.sleep(1)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + (ROOM << 20), hard))
try:
    out, error = bank.marginal(0), None
except MemoryError as e:
    out, error = None, e
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if error is None:
    got = ["ran", out.height == rows and out.filter(pl.col("group") == "5").equals(one)]
else:
    got = ["MemoryError", str(error)]
print(json.dumps(got + [bank.save_bytes() == state]))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any cap")
def test_marginal_under_a_cap_runs_or_raises_memory_error():
    # Polars' Series constructor used to end the process at some of these
    # rooms (the room check counted a list as its values), and the query's
    # own frame raised a MemoryError that said nothing.
    rooms = [100, 115, 130, 145, 160, 175, 300]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda room: child(f"ROOM = {room}\n" + MARGINAL, 8), rooms))
    for room, (outcome, detail, unchanged) in zip(rooms, results):
        assert unchanged, room
        if outcome == "MemoryError":
            assert detail in (FRAME + "marginal", POLARS_FRAME + "marginal"), (room, detail)
        else:
            assert detail is True, room
    assert results[-1][0] == "ran", results


# Every query that builds a frame, every other allocation of the interpreter's
# made to fail in turn (from the first the call makes to past its last; each
# kind of failure recurs at every column, so the other half adds nothing but
# time): the call runs
# and gives what it gives without the failure, or raises MemoryError naming
# what it was building, and leaves the bank as it was. closed_groups' rows stay
# queued when their frame fails.
INJECTED = """
import json
import _testcapi
import numpy as np
import polars as pl
import kestrune._kestrune as kr

n = 300
rng = np.random.default_rng(2)
DF = pl.DataFrame({"g": np.arange(n) // 100, "a": rng.normal(size=n), "b": rng.normal(size=n),
                   "y": rng.normal(size=n)})
SPECS = [
    {"name": "m", "model": {"type": "marginal", "lags": [1], "bins": 3, "bin_warm_rows": 5}, "features": ["a", "b"],
     "targets": ["y"], "halflife": 8, "group": "g", "group_close": "monotone"},
    {"name": "r", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"], "halflife": 8,
     "group": "g", "group_close": "monotone"},
]
first = kr.ModelBank(json.dumps(SPECS))
first.fit_predict(DF)
STATE = first.save_bytes()
CALLS = {
    "describe": lambda b: b.describe(1),
    "summary": lambda b: b.summary(1),
    "marginal": lambda b: b.marginal(0),
    "closed_groups": lambda b: b.closed_groups(1),
    "last_row": lambda b: b.last_row(1),
}
# What shows the bank as it was without changing it.
PEEK = dict(CALLS, closed_groups=lambda b: b.closed_groups(1, drop=False))
NAMED = {name: "out of memory while allocating the Polars frame of ModelBank." + name for name in CALLS}
NAMED["last_row"] = 'out of memory while allocating the Polars Series "r"'


def same(a, b):
    if isinstance(a, tuple):
        return a[0] == b[0] and a[1].equals(b[1])
    return a.equals(b)


out = {}
for name, call in CALLS.items():
    want = call(kr.ModelBank.load_bytes(STATE))
    seen = {"ran": 0, "named": 0}
    wrong = []
    start, ran_in_a_row = 1, 0
    bank = kr.ModelBank.load_bytes(STATE)
    while ran_in_a_row < 150 and start < 20_000:
        _testcapi.set_nomemory(start, start + 1)
        try:
            got, error = call(bank), None
        except BaseException as e:
            got, error = None, e
        finally:
            _testcapi.remove_mem_hooks()
        if error is None:
            ran_in_a_row += 1
            outcome = "ran" if same(got, want) else "other result"
            if name == "closed_groups":
                bank = kr.ModelBank.load_bytes(STATE)
        else:
            ran_in_a_row = 0
            text = f"{type(error).__name__}: {error}"
            outcome = "named" if isinstance(error, MemoryError) and str(error) == NAMED[name] else text
            # As it was: the same result once memory is back, the closed rows still queued.
            if not (bank.save_bytes() == STATE and same(PEEK[name](bank), want)):
                outcome = "changed after " + text
        if outcome in seen:
            seen[outcome] += 1
        else:
            wrong.append([start, outcome])
        start += 2
    out[name] = [seen, wrong[:5]]
print(json.dumps(out))
"""


def test_a_failed_allocation_while_a_query_builds_its_frame_is_a_named_memory_error():
    # It used to raise SystemError (a NULL without an exception, from the
    # frame's failure text taken with no traceback to take) or a ValueError
    # with no text (any failure of the frame's build became one).
    pytest.importorskip("_testcapi")
    for name, (seen, wrong) in child(INJECTED, 2).items():
        assert wrong == [], (name, wrong)
        assert seen["named"] > 0 and seen["ran"] > 0, (name, seen)


# What Polars' frame call raises, and what the query raises then: running out
# of memory, and the interpreter's SystemError for a call that lost its
# MemoryError (it says nothing was raised), are the named MemoryError; any
# other failure is the query's ValueError with Polars' text.
@pytest.mark.parametrize("raised, kind, text", [
    (MemoryError(), MemoryError, POLARS_FRAME + "summary"),
    (SystemError("error return without exception set"), MemoryError, POLARS_FRAME + "summary"),
    (SystemError("<built-in method f> returned NULL without setting an exception"), MemoryError,
     POLARS_FRAME + "summary"),
    (SystemError("attempted to fetch exception but none was set"), ValueError,
     "attempted to fetch exception but none was set"),
], ids=["MemoryError", "the interpreter's SystemError", "the interpreter's SystemError of a call",
        "Polars' SystemError"])
def test_a_frame_polars_fails_to_build_says_why(monkeypatch, raised, kind, text):
    b = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["a"], "targets": ["y"],
                                  "halflife": 8, "group": "g"}]))
    b.fit_predict(pl.DataFrame({"g": [1, 2, 1], "a": [0.5, 1.0, 2.0], "y": [1.0, 0.0, 3.0]}))
    want = b.summary(0)

    def refuse(*args, **kwargs):
        raise raised

    monkeypatch.setattr(pl, "DataFrame", refuse)
    with pytest.raises(Exception) as info:
        b.summary(0)
    monkeypatch.undo()
    assert (type(info.value), str(info.value)) == (kind, text)
    assert b.summary(0).equals(want)
