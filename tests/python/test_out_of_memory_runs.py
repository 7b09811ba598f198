"""Running out of memory part way through a learning run or a sampler's feed:
the call either runs, or raises MemoryError with the bank (the sampler) exactly
as it was, so that the same chunk fed again gives what a call that never failed
gives; or, once the bank had begun to learn the chunk, raises MemoryError with
the bank stopped, every later run and save refused. Never a changed bank or
sampler that goes on.

The address-space caps run in child processes: the room a try gets is
measured over the child's mapping as it stands just before the try. The runs
that make and close groups fail each of the module's own allocations in turn,
in a child with a failing operator new preloaded (tests/support/
failing_new_preload.cpp). Run as a script, this file prints that sweep's
outcomes per run shape:

    PYTHONPATH=build/pkg .venv/bin/python tests/python/test_out_of_memory_runs.py [--threads 8] [--stride 1]
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import OUT_OF_MEMORY_RAISED, child, output_bits, ridge

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))
needs_caps = pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any cap")

STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, so its "
           "state holds rows whose output was never returned; rebuild it from its last save. The refusal "
           "was: ")
NOTE = ("the bank had begun to learn this chunk, so it is stopped: every later run and save is refused; "
        "rebuild it from its last save")
# Said once, last, on every MemoryError of a run or a feed: the same chunk
# under the same limit mostly fails again. Fewer threads helped only where
# the pool was built under an address-space cap (docs/limits.md has the
# figures). A feed runs on the calling thread.
ADVICE = ("to fit in memory: feed smaller chunks or raise the memory limit; under an address-space limit "
          "(ulimit -v), a process started with fewer threads (KESTRUNE_MAX_THREADS) also leaves the run the room "
          "those threads would take")
FEED_ADVICE = "to fit in memory: feed smaller chunks or raise the memory limit"


# What every child shares: a cap of `room` MB over the mapping as it stands.
CAPS = """
import gc, hashlib, json, os, resource, sys
import numpy as np
import polars as pl
import kestrune._kestrune as kr

SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")

def start_allocator_threads():
    # Polars' allocator starts a helper thread as threads first allocate from
    # it, and a thread started under the cap can find no room for its
    # thread-local data, which ends the process (status 127). So, once per
    # process: several threads allocate from it at once, then the process's
    # threads are waited on until their number holds.
    import threading, time
    gate = threading.Barrier(9)
    def allocate():
        pl.Series(range(64)).cast(pl.String)
        gate.wait()
    workers = [threading.Thread(target=allocate) for _ in range(8)]
    for worker in workers:
        worker.start()
    gate.wait()
    for worker in workers:
        worker.join()
    count, since, deadline = None, time.monotonic(), time.monotonic() + 3
    while time.monotonic() < deadline:
        now = len(os.listdir("/proc/self/task"))
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since > 0.2:
            break
        time.sleep(0.02)

ALLOCATOR_THREADS = []

def capped(room_mb, call):
    # The call's result, or the MemoryError it raised; the cap is lifted
    # before anything else runs.
    if not ALLOCATOR_THREADS:
        start_allocator_threads()
        ALLOCATOR_THREADS.append(True)
    gc.collect()
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (room_mb << 20), HARD))
    try:
        return call(), None
    except MemoryError as e:
        return None, e
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
"""

# ---- learning runs -------------------------------------------------------------------

# Two million rows of 40 groups through a bank whose outputs take every kind of
# column (floats, lists, texts, enums, flags, integers), so that a run needs
# some 0.7 to 0.9 GB more than the mapping holds: the rooms reach from failing
# before any stream learns to running.
BANK = CAPS + """
from conftest import output_bits

SPECS = [
    {"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
     "halflife": [20, 200], "group": "g", "emit_selected": True},
    {"name": "cc", "model": {"type": "corrchange", "span_rows": 20}, "features": ["x", "y"], "group": "g"},
]

def frame(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pl.DataFrame({"x": x, "y": 2 * x + rng.normal(size=n),
                         "g": pl.Series(rng.integers(0, 40, n)).cast(pl.String)})

first = kr.ModelBank(json.dumps(SPECS))
first.fit_predict(frame(5000, 1))
STATE = first.save_bytes()
del first
CHUNK = frame(2_000_000, 2)

def run(bank, form):
    if form == "arrow":
        return bank.fit_predict_arrow(CHUNK)
    return bank.fit_predict(CHUNK, row_base=5000)

def bits(out, form):
    # Polars' own import of the Arrow form runs once the cap is lifted: it
    # aborts the process when its allocations fail.
    if form == "arrow":
        out = [pl.Series(s).alias(s.name) for s in out]
    return output_bits(out)

def digest(bank):
    return hashlib.sha256(bank.save_bytes()).hexdigest()
"""

# What a run that never failed gives.
REFERENCE = BANK + """
bank = kr.ModelBank.load_bytes(STATE)
print(json.dumps([bits(run(bank, "frame"), "frame"), digest(bank)]))
"""

# One try: its outcome, and whether what it left is right.
ONE_TRY = """
bank = kr.ModelBank.load_bytes(STATE)
out, error = capped(ROOM, lambda: run(bank, FORM))
if error is None:
    print(json.dumps(["ran", bits(out, FORM) == WANT and digest(bank) == AFTER]))
    sys.exit(0)
del out
text, notes = str(error), getattr(error, "__notes__", [])
named = text.startswith("out of memory while allocating ")
try:
    unchanged = bank.save_bytes() == STATE
except ValueError as refusal:
    print(json.dumps(["stopped", named and notes == [NOTE, ADVICE] and str(refusal) == STOPPED + text]))
    sys.exit(0)
if not unchanged:
    print(json.dumps(["changed and going on", text]))
    sys.exit(0)
# Fed again, the chunk gives what a run that never failed gives.
again = bits(run(bank, FORM), FORM)
print(json.dumps(["unchanged", named and notes == [ADVICE] and again == WANT and digest(bank) == AFTER]))
"""
TRY = BANK + ONE_TRY


@needs_caps
def test_a_learning_run_that_runs_out_of_memory_ran_left_the_bank_as_it_was_or_stopped_it():
    # It used to raise MemoryError after its streams had learned part of the
    # chunk and leave the bank going on, changed: fed again, the chunk was
    # learned twice. Each try has a process of its own, so its room is the
    # room over a mapping no earlier try has grown.
    want, after = child(REFERENCE, 8)
    tries = [(8, "frame", 150), (8, "arrow", 450), (8, "arrow", 1000), (1, "frame", 600), (1, "arrow", 950)]
    seen = []
    for threads, form, room in tries:
        code = (f"STOPPED = {STOPPED!r}\nNOTE = {NOTE!r}\nADVICE = {ADVICE!r}\nWANT = {want!r}\nAFTER = {after!r}\n"
                f"FORM = {form!r}\nROOM = {room}\n" + TRY)
        got = child(code, threads)
        seen.append(got)
        assert got[0] in ("ran", "unchanged", "stopped") and got[1] is True, \
            (threads, form, room, got)
    outcomes = {got[0] for got in seen}
    assert "unchanged" in outcomes and "ran" in outcomes, seen


# A user's job: a regression with its conformal band, a robust one, the
# covariances with the Mahalanobis distance and k-means, over 500 text-keyed
# groups, fed 200,000-row chunks (outputs of floats, lists and enums).
# The first chunk warms Polars and the module (and leaves the allocators
# holding what its run took, as a stream of chunks does); the cap on the
# second comes once Polars' threads have settled, as the README advises.
JOB = CAPS + """
import time
from conftest import output_bits

N = 200_000
KEYS = np.array([f"desk-{i:04d}/book" for i in range(500)])
F = [f"x{i}" for i in range(1, 9)]
SPECS = [
    {"name": "ridge", "model": {"type": "ew_ridge"}, "features": F, "targets": ["y"], "halflife": [50, 500],
     "group": "g", "conformal": 0.9},
    {"name": "hub", "model": {"type": "huber"}, "features": F, "targets": ["y"], "halflife": 200, "group": "g"},
    {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "std", "cov", "corr", "mahal"],
     "precision_prior": 1.0}, "features": F, "halflife": 100, "group": "g"},
    {"name": "km", "model": {"type": "kmeans", "k": 3, "warm_rows": 50}, "features": F, "halflife": 300,
     "group": "g"},
]

def chunk(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, len(F)))
    return pl.DataFrame({"g": KEYS[rng.integers(0, len(KEYS), n)], **{f: x[:, i] for i, f in enumerate(F)},
                         "y": x @ np.linspace(-1, 1, len(F)) + rng.normal(size=n)})

first = kr.ModelBank(json.dumps(SPECS))
df = chunk(N, 1)
df.with_columns(first.fit_predict(df)).select(pl.all().null_count())
STATE = first.save_bytes()
del first, df
CHUNK = chunk(N, 2)
gc.collect()
time.sleep(1)

def run(bank, form):
    return bank.fit_predict(CHUNK, row_base=N)

def bits(out, form):
    return output_bits(out)

def digest(bank):
    return hashlib.sha256(bank.save_bytes()).hexdigest()
"""

# What the second chunk gives without a cap, and the address space its run
# maps over what the first left (MiB).
JOB_REFERENCE = JOB + """
def status(field):
    return next(int(line.split()[1]) << 10 for line in open("/proc/self/status") if line.startswith(field))

bank = kr.ModelBank.load_bytes(STATE)
before = status("VmSize")
out = run(bank, "frame")
print(json.dumps([bits(out, "frame"), digest(bank), (status("VmPeak") - before) >> 20]))
"""


@needs_caps
def test_a_job_that_does_not_fit_its_cap_seldom_stops_the_bank():
    # Polars' import of the outputs used to meet its room check only after
    # the streams had learned: 5 of the 11 MemoryErrors of this sweep stopped
    # the bank. The import's room is now held from before the first stream
    # learns: only the models' own growth as they learn may stop it.
    want, after, need = child(JOB_REFERENCE, 8)
    # Twenty rooms from a third of what the run maps to a third more, past
    # where it begins to fit.
    rooms = sorted({max(1, need * (35 + 5 * k) // 100) for k in range(20)})

    def attempt(room):
        return child(f"STOPPED = {STOPPED!r}\nNOTE = {NOTE!r}\nADVICE = {ADVICE!r}\nWANT = {want!r}\nAFTER = {after!r}\n"
                     f"FORM = 'frame'\nROOM = {room}\n" + JOB + ONE_TRY, 8)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        results = list(pool.map(attempt, rooms))
    for room, got in zip(rooms, results):
        assert got[0] in ("ran", "unchanged", "stopped") and got[1] is True, (room, got)
    outcomes = [got[0] for got in results]
    seen = (need, list(zip(rooms, outcomes)))
    assert "ran" in outcomes and "unchanged" in outcomes, seen
    assert outcomes.count("stopped") <= 2, seen


# A bank's result that cannot be handed back loses the outputs of rows it
# has learned: the bank stops. A scoring run's changes nothing; out of
# memory, both say what they were building. Polars' panic on an object the
# interpreter could not make, and the interpreter's report of a call that
# lost its MemoryError, are running out of memory too.
OUT_OF_MEMORY = "out of memory while building the Series of fit_predict's outputs"


@pytest.mark.parametrize("make, text", [
    *[(make, OUT_OF_MEMORY) for make in OUT_OF_MEMORY_RAISED.values()],
    (lambda: RuntimeError("no Series today"),
     "the outputs of fit_predict could not be handed back: RuntimeError: no Series today"),
], ids=[*OUT_OF_MEMORY_RAISED, "another failure"])
def test_outputs_that_cannot_be_handed_back_stop_the_bank(monkeypatch, make, text):
    raised = make()
    df = pl.DataFrame({"x": np.arange(50.0), "y": np.arange(50.0) % 7})
    bank = kr.ModelBank(json.dumps([ridge("m", features=["x"])]))
    bank.fit_predict(df.head(20))
    state = bank.save_bytes()

    def refuse(*args, **kwargs):
        raise raised

    monkeypatch.setattr(pl, "Series", refuse)
    kind = MemoryError if text == OUT_OF_MEMORY else type(raised)
    with pytest.raises(kind) as info:
        bank.predict(df)
    assert bank.save_bytes() == state
    if kind is MemoryError:
        assert str(info.value) == text.replace("fit_predict", "predict")
        assert info.value.__cause__ is raised and info.value.__notes__ == [ADVICE]
    with pytest.raises(kind) as info:
        bank.fit_predict(df.tail(30), row_base=20)
    monkeypatch.undo()
    if kind is MemoryError:
        assert str(info.value) == text and info.value.__cause__ is raised
    # Stopped, and then what makes a chunk fit; only a MemoryError says that.
    assert info.value.__notes__ == [NOTE] + ([ADVICE] if kind is MemoryError else [])
    for call in (bank.save_bytes, lambda: bank.fit_predict(df), lambda: bank.predict(df)):
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == STOPPED + text


# Polars' own MemoryError, as the input's export raises it: its text stays,
# the argument is named, and the note on what makes a chunk fit comes last.
@pytest.mark.parametrize("method", ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow"])
def test_a_run_whose_input_does_not_fit_says_what_makes_it_fit(monkeypatch, method):
    df = pl.DataFrame({"x": np.arange(50.0), "y": np.arange(50.0) % 7})
    bank = kr.ModelBank(json.dumps([ridge("m", features=["x"])]))
    bank.fit_predict(df.head(20))
    state = bank.save_bytes()

    def refuse(*args, **kwargs):
        raise MemoryError("no room for the export")

    monkeypatch.setattr(pl.DataFrame, "__arrow_c_stream__", refuse)
    with pytest.raises(MemoryError) as info:
        getattr(bank, method)(df.tail(30))
    monkeypatch.undo()
    assert str(info.value) == "no room for the export"
    assert info.value.__notes__ == ["while processing 'df'", ADVICE]
    assert bank.save_bytes() == state


# ---- every allocation of a run that makes and closes groups ---------------------------

# Built beside the module's package (build/pkg) by the tests' build.
LIBRARY = pathlib.Path(kr.__file__).resolve().parents[2] / "test-support" / "libks_failing_new.so"

# argv: the shape (key kind, close rule), the stride once the bank has
# stopped, and the texts of a stop. A
# bank of a marginal and a ridge grouped by g is fed 320 rows over 8 keys;
# the run swept is a second chunk of 60 rows over the last old key and 4
# new ones. Keys are long enough that each copy of one allocates (an integer
# key is kept as its decimal text). Each try loads the fed bank, fails the
# run's n-th allocation of ours, and gives its outcome: "ran" (the bits and
# the state of a run that never failed), "unchanged" (MemoryError, the saved
# state and groups() as before, and the chunk fed again leaves the state of a
# run that never failed), "stopped" (MemoryError, every save refused with the
# stop text) or what went wrong.
SWEEP = r"""
import ctypes, json, os, sys
import numpy as np
import polars as pl
import kestrune._kestrune as kr
from conftest import output_bits

failing = ctypes.CDLL(os.environ["LD_PRELOAD"])
failing.ks_fail_new.argtypes = [ctypes.c_int64, ctypes.c_int64]
failing.ks_fail_new_stop.restype = ctypes.c_uint64

(keys, close), stride = json.loads(sys.argv[1]), int(sys.argv[2])
STOPPED, NOTE, ADVICE = json.loads(sys.argv[3])
rules = {} if close is None else {"group_close": close}
if close == "session":
    rules["session"] = "day"
F = [f"f{i}" for i in range(5)]
SPECS = json.dumps([
    {"name": "m", "model": {"type": "marginal", "lags": [1], "bins": 3, "bin_warm_rows": 5}, "features": F[:2],
     "targets": ["y"], "halflife": 8, "group": "g", **rules},
    {"name": "r", "model": {"type": "ew_ridge"}, "features": F, "targets": ["y"], "halflife": 3,
     "max_error_inflation": 1.05, "group": "g", **rules},
])
KEYS = [f"a group key long enough {i:02d}" for i in range(12)] if keys == "text" else [10**17 + i for i in range(12)]
rng = np.random.default_rng(4)

def chunk(ks, per, start):
    # Sessions of 25 rows: under "session" groups close within each chunk.
    n = len(ks) * per
    return pl.DataFrame({"g": np.repeat(ks, per), "day": np.arange(start, start + n) // 25,
                         **{f: rng.normal(size=n) for f in F}, "y": rng.normal(size=n)})

FIRST, SECOND = chunk(KEYS[:8], 40, 0), chunk(KEYS[7:], 12, 320)

fed = kr.ModelBank(SPECS)
fed.fit_predict(FIRST)
BEFORE, GROUPS = fed.save_bytes(), fed.groups()

def fresh():
    return kr.ModelBank.load_bytes(BEFORE)

def run(b):
    return b.fit_predict(SECOND, row_base=320)

run(fed)  # what a process makes once is made before counting
clean = fresh()
failing.ks_fail_new(1 << 62, 0)
want = run(clean)
count = failing.ks_fail_new_stop()
WANT, AFTER = output_bits(want), clean.save_bytes()

def attempt(k):
    b = fresh()
    failing.ks_fail_new(k, 0)
    try:
        out, error = run(b), None
    except BaseException as e:
        out, error = None, e
    finally:
        failing.ks_fail_new_stop()
    if error is None:
        return "ran" if output_bits(out) == WANT and b.save_bytes() == AFTER else "ran with another answer"
    text, notes = f"{type(error).__name__}: {error}", getattr(error, "__notes__", [])
    if not isinstance(error, MemoryError) or not str(error).startswith("out of memory while "):
        return text
    try:
        state = b.save_bytes()
    except ValueError as refusal:
        run(fresh())  # the process's stores as a run leaves them
        if str(refusal) != STOPPED + str(error) or notes != [NOTE, ADVICE]:
            return f"stopped otherwise after {text}: {refusal}; {notes}"
        return "stopped"
    if state != BEFORE or b.groups() != GROUPS:
        return f"changed after {text}: groups {b.groups()}"
    if notes != [ADVICE]:
        return f"notes {notes} after {text}"
    run(b)
    if b.save_bytes() != AFTER:
        return "learned otherwise when fed again after " + text
    return "unchanged"

# Every n up to the first that stops the bank; from there on, where a failure
# can only stop it, every stride-th, and the last n, which fails nothing.
seen, wrong = {"ran": 0, "unchanged": 0, "stopped": 0}, []
k = 0
while k <= count:
    outcome = attempt(k)
    if outcome in seen:
        seen[outcome] += 1
    else:
        wrong.append([k, outcome])
    step = stride if seen["stopped"] > 0 else 1
    k = count if k < count < k + step else k + step
print(json.dumps({"allocations": count, "seen": seen, "wrong": wrong}))
"""

# Text and integer keys; groups that close as the keys move on, at a session
# change, or never.
SHAPES = {
    "text keys: monotone": ["text", "monotone"],
    "integer keys: monotone": ["integer", "monotone"],
    "text keys: session": ["text", "session"],
    "integer keys: session": ["integer", "session"],
    "text keys: never closed": ["text", None],
}


def sweep_shape(shape, stride, threads):
    paths = [os.path.dirname(os.path.abspath(__file__))] + [os.path.abspath(p) for p in sys.path if p]
    env = dict(os.environ, LD_PRELOAD=str(LIBRARY), KESTRUNE_MAX_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join(paths))
    proc = subprocess.run([sys.executable, "-c", SWEEP, json.dumps(SHAPES[shape]), str(stride),
                           json.dumps([STOPPED, NOTE, ADVICE])], env=env, text=True, capture_output=True, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's operator new cannot be preloaded over")
def test_a_run_that_fails_before_learning_leaves_its_new_and_closed_groups_as_they_were():
    # The run filed each new stream before it recorded the key's copy to take
    # it back by: a failure of that copy left a group of 0 rows in the bank,
    # which went on with a changed state (8 of the 1,036 allocations of the
    # text keys' monotone run).
    assert LIBRARY.exists(), f"{LIBRARY} is built with the tests (target ks_failing_new)"
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = dict(zip(SHAPES, pool.map(lambda shape: sweep_shape(shape, 4, 1), SHAPES)))
    for shape, got in results.items():
        assert got["wrong"] == [], (shape, got)
        seen = got["seen"]
        assert seen["unchanged"] > 0 and seen["stopped"] > 0 and seen["ran"] > 0, (shape, got)


# ---- the sampler ---------------------------------------------------------------------

# Ticks of six series in 50 groups: a grid over all of them, or one per pair
# (whose points take far more room than the chunk).
FEED = CAPS + """
N = 300_000
NAMES = ["a", "b", "c", "d", "e", "f"]
rng = np.random.default_rng(4)
FRAME = pl.DataFrame({"s": rng.choice(NAMES, N), "t": np.arange(N, dtype=np.float64),
                      "v": rng.normal(size=N), "g": rng.integers(0, 50, N).astype(str)})
PATH = os.path.join(TMP, "state.rt")

def sampler(state=None):
    args = dict(names=NAMES, series="s", clock="t", value="v", group="g", pairs=PAIRS)
    return kr.RefreshTime(**args) if state is None else kr.RefreshTime.load_bytes(state, **args)

def saved(rt):
    rt.save(PATH)
    return open(PATH, "rb").read()

first = sampler()
first.feed(FRAME.head(1000))
state = saved(first)
clean = sampler(state)
want = clean.feed(FRAME.slice(1000))
after = saved(clean)
del first, clean
rt = sampler(state)
got, error = capped(ROOM, lambda: rt.feed(FRAME.slice(1000)))
now = saved(rt)
if error is None:
    print(json.dumps(["ran", got.equals(want) and now == after]))
    sys.exit(0)
del got
again = rt.feed(FRAME.slice(1000))
print(json.dumps(["unchanged" if now == state else "changed", again.equals(want) and saved(rt) == after]))
"""


@needs_caps
def test_a_feed_that_runs_out_of_memory_leaves_the_sampler_as_it_was(tmp_path):
    # It used to apply part of the chunk first: the retry was then refused as
    # out of clock order.
    seen = []
    for pairs, rooms in ((False, [0, 1, 2, 8]), (True, [1, 2, 4, 8, 16, 32])):
        for room in rooms:
            got = child(f"TMP = {str(tmp_path)!r}\nPAIRS = {pairs}\nROOM = {room}\n" + FEED, 4)
            seen.append(got)
            assert got[0] in ("ran", "unchanged") and got[1] is True, (pairs, room, got)
    assert any(got[0] == "unchanged" for got in seen), seen


# Columns that Polars converts for the feed (categorical names and groups as
# text, an integer clock and value as floats): each conversion is a new column
# of Polars' own, which ended the process when it did not fit.
CONVERTED = CAPS + """
N = 3_000_000
NAMES = ["a", "b", "c", "d"]
rng = np.random.default_rng(4)
FRAME = pl.DataFrame({"s": pl.Series(rng.choice(NAMES, N)).cast(pl.Categorical), "t": np.arange(N),
                      "v": rng.integers(0, 100, N),
                      "g": pl.Series(rng.integers(0, 50, N).astype(str)).cast(pl.Categorical)})
rt = kr.RefreshTime(names=NAMES, series="s", clock="t", value="v", group="g")
rt.feed(FRAME.head(10))  # Polars' own threads start outside the cap
got, error = capped(ROOM, lambda: rt.feed(FRAME.slice(10)))
print(json.dumps("ran" if error is None else str(error)))
"""


@needs_caps
@pytest.mark.parametrize("room", [32, 96, 160])
def test_a_feed_whose_columns_polars_converts_raises_memory_error(room):
    got = child(f"ROOM = {room}\n" + CONVERTED, 4)
    assert got == "ran" or got.startswith("out of memory while allocating Polars' "), got


# What Polars' call raises, and what the feed raises then: running out of
# memory is the feed's MemoryError (the interpreter's SystemError for a call
# that failed with nothing raised too), a SystemError of Polars' own keeps its
# class, a refusal of Polars' is the feed's ValueError.
FEED_MEMORY = "out of memory while allocating the working memory and points of RefreshTime.feed"


@pytest.mark.parametrize("raised, kind, text, notes", [
    (MemoryError(), MemoryError, FEED_MEMORY, [FEED_ADVICE]),
    (SystemError("error return without exception set"), MemoryError, FEED_MEMORY, [FEED_ADVICE]),
    (SystemError("<function f at 0x7f00> returned NULL without setting an exception"), MemoryError, FEED_MEMORY,
     [FEED_ADVICE]),
    (SystemError("attempted to fetch exception but none was set"), SystemError,
     "attempted to fetch exception but none was set", None),
    (pl.exceptions.ComputeError("no gather today"), ValueError, "no gather today", None),
], ids=["MemoryError", "the interpreter's SystemError", "the interpreter's SystemError of a call",
        "Polars' SystemError", "Polars' refusal"])
def test_a_feed_whose_points_cannot_be_handed_back_is_taken_back(monkeypatch, tmp_path, raised, kind, text, notes):
    frame = pl.DataFrame({"s": ["a", "b", "a", "b", "b", "a"] * 5, "t": np.arange(30.0),
                          "v": np.arange(30.0), "g": ["x", "y", "y"] * 10})
    args = dict(names=["a", "b"], series="s", clock="t", value="v", group="g")
    fresh = kr.RefreshTime(**args)
    fresh.feed(frame.head(12))
    path = tmp_path / "state.rt"
    fresh.save(str(path))
    state = path.read_bytes()
    want = fresh.feed(frame.tail(18))

    rt = kr.RefreshTime.load_bytes(state, **args)

    def refuse(*args, **kwargs):
        raise raised

    monkeypatch.setattr(pl.Series, "gather", refuse)
    with pytest.raises(Exception) as info:
        rt.feed(frame.tail(18))
    monkeypatch.undo()
    assert (type(info.value), str(info.value), getattr(info.value, "__notes__", None)) == (kind, text, notes)
    rt.save(str(path))
    assert path.read_bytes() == state
    assert rt.feed(frame.tail(18)).equals(want)


def main():
    parser = argparse.ArgumentParser(description="Every allocation of ours of each run shape, failed in turn.")
    parser.add_argument("--shapes", default=",".join(SHAPES), help="comma-separated")
    parser.add_argument("--stride", type=int, default=1)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    if not LIBRARY.exists():
        sys.exit(f"{LIBRARY} is built with the tests (target ks_failing_new)")
    shapes = args.shapes.split(",")
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = pool.map(lambda shape: sweep_shape(shape, args.stride, args.threads), shapes)
    for shape, r in zip(shapes, results):
        print(f"{shape}: {r['allocations']} allocations of ours; {r['seen']}; wrong at {len(r['wrong'])} n: {r['wrong'][:3]}")


if __name__ == "__main__":
    main()
