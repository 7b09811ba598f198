"""A process may fork while another of its threads is in the middle of any
call, its first one included (a thread warming a bank while the process forks
its workers). What the module makes once per process is therefore made as it
is imported: made on a first use instead, a making that the fork cuts in two
is never finished in the child, and the child's threads wait on it for good.

The same holds for what the module's calls make once inside Polars (its
lazily made cells): the import makes it by building each shape of Series and
frame that the calls hand out.

Run as a script, this file tries forks in fresh interpreters while another
thread makes its first call of each kind, and counts the children that did
not finish their own first calls (hung, or ended otherwise):

    PYTHONPATH=build/pkg .venv/bin/python tests/python/test_fork_during_first_calls.py \
        --tries 50 --threads 8,64 --workers 4
"""

import argparse
import collections
import concurrent.futures
import ctypes
import json
import os
import random
import subprocess
import sys

import pytest

import kestrune._kestrune as kr
from conftest import child, child_outcome

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))

# ---- nothing waits for a first use ---------------------------------------------

GUARDS = r"""
import ctypes, json, os, subprocess
import polars as pl
import kestrune._kestrune as kr

path = os.path.realpath(kr.__file__)
with open("/proc/self/maps") as f:
    base = next(int(line.split("-")[0], 16) for line in f
                if len(line.split()) >= 6 and os.path.realpath(line.split()[5]) == path
                and int(line.split()[2], 16) == 0)
# The tools run without what this interpreter has preloaded (a sanitizer's
# runtime would report on them).
tools = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
symbols = subprocess.run(["nm", "--defined-only", "-P", path], capture_output=True, text=True,
                         check=True, env=tools).stdout.splitlines()
# A function-local static's guard: its first byte is set once the static is
# made (the C++ ABI's guard variables, "_ZGV...").
guards = [s.split()[:3:2] for s in symbols if s.startswith("_ZGV")]
unmade = [name for name, value in guards if ctypes.c_ubyte.from_address(base + int(value, 16)).value == 0]
names = subprocess.run(["c++filt"], input="\n".join(unmade), capture_output=True, text=True,
                       env=tools).stdout
print(json.dumps({"guards": len(guards), "unmade": names.split("\n")[:len(unmade)]}))
"""


def test_every_static_of_the_module_is_made_by_its_import():
    """Right after `import`, before any call, every function-local static of
    the module (its own, and those of the libraries compiled into it) is made:
    none is left to a first call, which a fork on another thread could cut in
    two."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    outcome, stderr = child_outcome([sys.executable, "-c", GUARDS], env, timeout=120)
    assert isinstance(outcome, dict), (outcome, stderr)
    # The module has some (it would mean the symbols went missing otherwise).
    assert outcome["guards"] > 0
    assert outcome["unmade"] == []


# ---- forks during first calls ---------------------------------------------------

TRY = r"""
import builtins, json, os, pickle, re, signal, subprocess, sys, tempfile, threading, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr
from conftest import KIND_SPECS, heavy_frame

CALL = sys.argv[1]
# Seconds between the call's start and the fork, or INSIDE: the fork comes
# while the call is inside the making of one of Polars' lazily made cells
# (or once the call is over, if it makes none).
INSIDE = "inside"
DELAY = sys.argv[2]

DF = heavy_frame(4000)
# Every kind, and a monitoring boundary whose critical value is solved once
# and kept for the whole process.
BOUNDARY = {"model": {"type": "corrchange", "kind": "sequential", "span_rows": 30, "scalar": True,
                      "boundary_gamma": 0.25}, "halflife": 50}
SPECS = json.dumps(KIND_SPECS["together"] + [dict(BOUNDARY, name="boundary", features=["f0", "f1"],
                                                  group="g")])
rng = np.random.default_rng(2)
TICKS = pl.DataFrame({"s": rng.choice(["a", "b"], 2000), "t": np.arange(2000, dtype=np.float64),
                      "v": rng.normal(size=2000)})
PATH = os.path.join(tempfile.mkdtemp(), "bank.kst")


def learned():
    b = kr.ModelBank(SPECS)
    b.fit_predict(DF.slice(0, 2000))
    return b


MARGINAL = kr.ModelBank(SPECS).spec_names().index("marginal")


# What the thread is given ready, and its first call of a kind. A call on a
# bank that learned comes after the process's first run (the pool's build):
# its own first making is what the fork may land in.
CALLS = {
    "fit_predict": (lambda: kr.ModelBank(SPECS), lambda b: b.fit_predict(DF)),
    "predict": (lambda: kr.ModelBank(SPECS), lambda b: b.predict(DF)),
    "fit_predict_arrow": (lambda: kr.ModelBank(SPECS), lambda b: b.fit_predict_arrow(DF)),
    "predict_arrow": (lambda: kr.ModelBank(SPECS), lambda b: b.predict_arrow(DF)),
    "save_bytes": (learned, lambda b: b.save_bytes()),
    "save": (learned, lambda b: b.save(PATH)),
    "load_bytes": (lambda: learned().save_bytes(), kr.ModelBank.load_bytes),
    "query": (learned, lambda b: (b.groups(), b.summary(0), b.last_row(0))),
    "describe": (learned, lambda b: b.describe(0)),
    "marginal": (learned, lambda b: b.marginal(MARGINAL)),
    "closed_groups": (learned, lambda b: b.closed_groups()),
    "pickle": (learned, pickle.dumps),
    "feed": (lambda: kr.RefreshTime(["a", "b"], "s", "t", "v"), lambda rt: rt.feed(TICKS)),
}


def first_calls():
    # A bank's every call, on a bank of the child's own (one that another
    # thread was using at the fork is refused in the child), with none of
    # Polars' operations that use its thread pool, which no fork keeps.
    b = kr.ModelBank(SPECS)
    b.fit_predict(DF.slice(0, 1000))
    b.predict(DF.slice(1000, 500))
    b.fit_predict_arrow(DF.slice(1500, 500))
    again = kr.ModelBank.load_bytes(pickle.loads(pickle.dumps(b)).save_bytes())
    again.fit_predict(DF.slice(2000, 500))
    again.groups()
    again.summary(0)
    again.describe(0)
    again.marginal(MARGINAL)
    again.closed_groups()
    again.last_row(0)


make, call = CALLS[CALL]
subject = make()
started = threading.Event()


def in_thread():
    started.set()
    call(subject)


thread = threading.Thread(target=in_thread)
inside, go_on = threading.Event(), threading.Event()
if DELAY == INSIDE:
    # The cell that holds Polars' own module is made by importing it, from
    # Polars' code inside the making: held there, the making waits for the
    # fork. (Our own imports of it come from this file's code.)
    plain_import = builtins.__import__

    def holding_import(name, globals=None, locals=None, fromlist=(), level=0):
        if (name == "polars" and isinstance(fromlist, list) and threading.current_thread() is thread
                and (globals or {}).get("__name__", "").startswith("polars.")):
            inside.set()
            go_on.wait(60)
        return plain_import(name, globals, locals, fromlist, level)

    builtins.__import__ = holding_import
thread.start()
started.wait()
if DELAY == INSIDE:
    while thread.is_alive() and not inside.wait(0.001):
        pass
else:
    until = time.perf_counter() + float(DELAY)
    while time.perf_counter() < until:
        pass
pid = os.fork()
if pid == 0:
    # A backstop only: the parent reads the stacks of a child that hangs first.
    signal.alarm(120)
    try:
        first_calls()
        code = 0
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        code = 3
    os._exit(code)
go_on.set()
thread.join()


def where_it_waits(pid):
    # The functions on the stack of the child's one thread that runs Python
    # (the first), innermost first: where a hang waits.
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread 1", "-ex", "bt 40"],
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError) as e:
        return f"no stack ({e!r})"
    frames = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?([^\s(]+)", out, re.M)
    return " < ".join(f[:60] for f in frames) or out[-300:]


deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        print("the child hung in: " + where_it_waits(pid), file=sys.stderr, flush=True)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        status = None
        break
    time.sleep(0.01)
if status is None:
    child = "hung"
elif os.WIFSIGNALED(status):
    child = "hung" if os.WTERMSIG(status) == signal.SIGALRM else signal.Signals(os.WTERMSIG(status)).name
else:
    child = "ran" if os.WEXITSTATUS(status) == 0 else f"status {os.WEXITSTATUS(status)}"
print(json.dumps({"child": child}))
"""

CALL_NAMES = ["fit_predict", "predict", "fit_predict_arrow", "predict_arrow", "save_bytes", "save",
              "load_bytes", "query", "describe", "marginal", "closed_groups", "pickle", "feed"]
INSIDE = "inside"


def try_fork(call, threads, delay):
    """One interpreter: another thread starts `call` as its first of that
    kind; the process forks `delay` seconds later (or, at INSIDE, while the
    call is inside a making of Polars'), and the child makes its own first
    calls. Gives how the child ended."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads),
               PYTHONPATH=os.pathsep.join([here] + [p for p in sys.path if p]))
    outcome, stderr = child_outcome([sys.executable, "-c", TRY, call, str(delay)], env, timeout=300)
    # Else the parent itself did not finish.
    return outcome["child"] if isinstance(outcome, dict) else f"parent {outcome}", stderr


@pytest.mark.skipif(SANITIZED, reason="64 pool threads under the sanitizer take minutes a try")
@pytest.mark.parametrize("call", CALL_NAMES)
def test_a_child_forked_during_another_threads_first_call_makes_its_own(call):
    """The fork lands early in the call (the pool's build, at 64 threads, or
    the first makings of a run); the child then makes every first call of its
    own, within its time."""
    for delay in (0.0, 0.002):
        outcome, stderr = try_fork(call, 64, delay)
        assert outcome == "ran", (delay, stderr)


# A run, and the queries whose frames hold lists (the first to reach those
# makings). The other calls that build a Polars object reach none of them
# (the sweep below tries them all); the feed's gathers run on Polars' query
# engine and thread pool, which no fork carries over.
BUILDING_CALLS = ["fit_predict", "marginal", "closed_groups"]


@pytest.mark.parametrize("call", BUILDING_CALLS)
def test_a_child_forked_while_another_threads_first_call_is_inside_a_making_of_polars_makes_its_own(call):
    """Where the timing of the forks above puts them, a making of Polars' is
    over in microseconds; here the fork is held for inside one. Polars makes
    some things once per process on their first use (the interned names of
    its dtypes, its handle on its own module), and the first query frames
    with lists were what first reached them: a child forked inside such a
    making waited on it for good in its own first query. The import now
    makes them; the call then reaches no such making, and the fork comes as
    it ends."""
    outcome, stderr = try_fork(call, 8, INSIDE)
    assert outcome == "ran", stderr


# ---- a fork waits for another thread's call to leave Polars -----------------------

HELD = r"""
import json, os, threading, time
import polars as pl
import kestrune._kestrune as kr

inside, left = threading.Event(), []


class Held(pl.DataFrame):
    # Keeps the call inside Polars without the interpreter lock, as Polars'
    # own calls do while they hold a lock of theirs for the whole process.
    def __arrow_c_stream__(self, requested_schema=None):
        inside.set()
        time.sleep(0.3)
        left.append(time.monotonic())
        return super().__arrow_c_stream__(requested_schema)


SPEC = json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
                    "halflife": 20}])
bank = kr.ModelBank(SPEC)
frame = Held(pl.DataFrame({"x": [0.5, 1.0, 2.0], "y": [1.0, 2.0, 4.5]}))
thread = threading.Thread(target=bank.fit_predict, args=(frame,))
thread.start()
inside.wait(60)
pid = os.fork()
if pid == 0:
    # The child's own first run, with Polars' locks as the parent left them.
    out = kr.ModelBank(SPEC).fit_predict(pl.DataFrame({"x": [1.0], "y": [2.0]}))
    os._exit(0 if len(out) == 1 else 3)
forked = time.monotonic()
_, status = os.waitpid(pid, 0)
thread.join()
print(json.dumps({"waited": bool(left) and forked >= left[0], "child": os.waitstatus_to_exitcode(status)}))
"""


def test_a_fork_waits_until_another_threads_call_has_left_polars():
    """Polars 2 builds a Series from Arrow without the interpreter lock while
    it holds its registry of enum categories, a lock for the whole process:
    a child forked then waited on it for good in its own first run, which
    makes an enum. os.fork now waits until no other thread is inside one of
    the module's calls (here held inside its read of the frame)."""
    outcome = child(HELD, 2)
    assert outcome == {"waited": True, "child": 0}


# ---- the sweep --------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tries", type=int, default=20, help="interpreters per call and thread count")
    parser.add_argument("--threads", default="8,64")
    parser.add_argument("--calls", default=",".join(CALL_NAMES))
    parser.add_argument("--most-delay", type=float, default=0.005,
                        help="the fork comes 0 to this many seconds after the call starts")
    parser.add_argument("--inside", action="store_true",
                        help="fork while the call is inside a making of Polars' instead (or as it ends)")
    parser.add_argument("--workers", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    args = parser.parse_args()
    rng = random.Random(7)
    jobs = [(call, int(t), INSIDE if args.inside else rng.uniform(0, args.most_delay))
            for call in args.calls.split(",") for t in args.threads.split(",") for _ in range(args.tries)]
    counts = collections.Counter()
    last_words = {}
    with concurrent.futures.ThreadPoolExecutor(args.workers) as ex:
        for (call, threads, _), (outcome, stderr) in zip(jobs, ex.map(lambda j: try_fork(*j), jobs)):
            counts[(call, threads, outcome)] += 1
            if outcome != "ran":
                hung_in = [line for line in stderr.splitlines() if line.startswith("the child hung in:")]
                last_words[(call, threads, outcome)] = hung_in[-1][:1500] if hung_in else stderr[-400:]
    for (call, threads, outcome), n in sorted(counts.items()):
        print(f"{call:18} {threads:3} threads  {outcome:10} {n}")
    bad = sum(n for (_, _, outcome), n in counts.items() if outcome != "ran")
    print(f"{bad} of {len(jobs)} children did not finish their first calls")
    for key, words in last_words.items():
        print(key, words)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
