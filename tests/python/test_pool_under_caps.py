"""The bank pool under a cap on the address space: threads that run module
code throw once memory is gone, and the process goes on (a MemoryError or the
call's own refusal, never an exit from the C library). Every case runs in an
interpreter of its own with a time limit."""

import json
import os
import resource
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(bool(os.environ.get("KESTRUNE_SANITIZED")),
                                reason="the sanitizer reserves far more address space than any cap")

PRELUDE = """
import ctypes, json, os, resource, sys, threading, time
sys.path[:0] = {path!r}
import numpy as np
import polars as pl
if {system_allocator!r}:
    # The engine's buffers from the system allocator: Polars' own, which
    # the engine takes otherwise, ends the process itself when it finds no
    # room, and that is not the pool's to mend.
    del pl.polars._allocator
import kestrune._kestrune as kr
from conftest import bank, ridge

def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")

def asleep(task):
    try:
        with open(f"/proc/self/task/{{task}}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except (FileNotFoundError, ProcessLookupError):  # ended
        return True

def cap(room_mb):
    # Once every other thread sleeps: a thread of Polars' still starting
    # would need memory of its own, and Polars' threads end the process when
    # they find none.
    me, deadline = str(threading.get_native_id()), time.monotonic() + 60
    while not all(asleep(t) for t in os.listdir("/proc/self/task") if t != me):
        assert time.monotonic() < deadline, "the process's threads never settled"
        time.sleep(0.01)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (room_mb << 20), hard))

def outcome(call):
    try:
        call()
        return "ran"
    except (MemoryError, ValueError, TypeError) as e:
        return f"{{type(e).__name__}}: {{e}}"
"""

# A bank of 20,000 groups: loading its state makes its streams on the pool.
THROWS = """
rng = np.random.default_rng(1)
n, groups = 200_000, 20_000
df = pl.DataFrame({"k": np.arange(n) % groups, "x": rng.normal(size=n), "y": rng.normal(size=n),
                   "wt": np.where(np.arange(n) == n - 5, -1.0, 1.0)})
def grouped():
    return bank(ridge("m", group="k", halflife=[5, 10, 20]))
b = grouped()
b.fit_predict(df.slice(0, 100_000))  # the pool is built
state = b.save_bytes()
weighted = bank(ridge("w", group="k", weight="wt"))
kept = []

def fill():
    # Loaded banks, kept until no more fit.
    while True:
        kept.append(kr.ModelBank.load_bytes(state))

def run():
    if CASE != "load":
        outcome(fill)
    if CASE == "refused":
        weighted.fit_predict(df)
    elif CASE == "out of memory":
        grouped().fit_predict(df)
    else:
        fill()

cap(ROOM_MB)
print(json.dumps(outcome(run)))
os._exit(0)  # the banks are not freed one by one
"""

# A thread of the caller's whose first call into the module finds no memory
# left: the argument check's refusal is a throw inside the module.
NEW_THREAD = """
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
b = bank(ridge("m"))
b.fit_predict(pl.DataFrame({"x": [1.0, 2.0], "y": [1.0, 3.0]}))  # the pool is built
go, out = threading.Event(), []

def take_all():
    held, count, size = [0] * 100_000, 0, 1 << 20
    while size >= 16:
        try:
            p = libc.malloc(size)
        except MemoryError:  # ctypes itself found none
            break
        if p:
            held[count] = p
            count += 1
        else:
            size //= 2
    return held

def first_call():
    go.wait()
    held = take_all()
    out.append(outcome(lambda: b.fit_predict()))

thread = threading.Thread(target=first_call)
thread.start()
cap(0)
go.set()
thread.join()
print(json.dumps(out[0]))
os._exit(0)
"""


def child(script, threads, system_allocator=False, arenas=None, cap=None, **names):
    """Starts `script` after the prelude in a fresh interpreter, with the
    pool sized `threads`, the C library's arenas held to `arenas` and the
    address space capped at `cap` bytes from the start; `names` are set as
    the script's globals."""
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads))
    if arenas is not None:
        env["MALLOC_ARENA_MAX"] = str(arenas)
    code = PRELUDE.format(path=[os.path.dirname(__file__)] + sys.path,
                          system_allocator=system_allocator)
    code += "".join(f"{name} = {value!r}\n" for name, value in names.items())

    def limit():
        if cap is not None:
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    return subprocess.Popen([sys.executable, "-c", code + textwrap.dedent(script)], env=env,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=limit)


def finish(proc):
    try:
        stdout, stderr = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        return "hung", stderr
    if proc.returncode != 0:
        return f"status {proc.returncode}", stderr
    return json.loads(stdout), stderr


def run_all(started, at_once=3):
    """Runs the children `started` (a list of (label, start)) a few at a time;
    gives each label's outcome and standard error."""
    results, queue, running = [], list(started), []
    while queue or running:
        while queue and len(running) < at_once:
            label, start = queue.pop(0)
            running.append((label, start()))
        label, proc = running.pop(0)
        results.append((label, *finish(proc)))
    return results


LOAD_REFUSED = ("ValueError: not a kestrune bank state file (memory allocation failed while "
                "reading)")
WEIGHT_REFUSED = ('ValueError: spec "w": weight column "wt" has a negative value (-1) at row '
                  "199995; weights must be >= 0 (use null to skip a row)")
# What each call may end with: a MemoryError, or what the call says when it
# does not need the memory it lacks.
ENDINGS = {
    "load": (LOAD_REFUSED,),
    "refused": (WEIGHT_REFUSED,),
    "out of memory": ("ran",),
}


def test_pool_threads_that_throw_once_memory_is_gone_leave_the_process_running():
    # Under a cap lowered below what the process needs after the pool was
    # built, the pool's threads throw while they make streams (load_bytes),
    # read a chunk the run then refuses, or learn one that does not fit.
    # The C library's arenas are held to 8, so that filling the memory left
    # takes hundreds of megabytes, not gigabytes, at 64 threads.
    # A pool thread used to make its exception state at its first throw,
    # and the C library ended the process when it could not ("cannot
    # allocate memory for thread-local data: ABORT", status 127) in 26 of
    # 81 tries of these cells, at every thread count.
    started = [((case, room, threads),
                lambda case=case, room=room, threads=threads: child(
                    THROWS, threads, system_allocator=case != "load", arenas=8, CASE=case,
                    ROOM_MB=room))
               for case in ENDINGS for room in (0, 32, 128) for threads in (1, 8, 64)]
    for (case, room, threads), got, stderr in run_all(started):
        assert got in ENDINGS[case] or got.startswith("MemoryError"), \
            (case, room, threads, got, stderr[-2000:])


@pytest.mark.parametrize("threads", [1, 8, 64])
def test_a_callers_thread_whose_first_call_finds_no_memory_gets_a_memory_error(threads):
    # The thread's first throw used to end the process as a pool thread's
    # did (status 127, every try). Should the thread find a little room
    # after all, the call goes as far as its argument check.
    endings = ("MemoryError: out of memory while allocating the calling thread's thread-local data",
               "TypeError: fit_predict() missing required argument 'df' (pos 1)")
    for label, got, stderr in run_all([(k, lambda: child(NEW_THREAD, threads)) for k in range(2)]):
        assert got in endings, (label, got, stderr[-2000:])


# Ten threads of the caller's, each with a bank of its own, all started (so
# that the process is the same in both forms); then either one of them or
# all ten at once run their banks' first chunks.
TEN_THREADS = """
n = 200_000
rng = np.random.default_rng(3)
df = pl.DataFrame({"g": np.arange(n) % 1000, "a": rng.normal(size=n), "b": rng.normal(size=n),
                   "y": rng.normal(size=n)})
ready, done = threading.Barrier(10), threading.Event()
ran = []

def run(i):
    b = bank(ridge("m", features=["a", "b"], group="g", halflife=[5, 10, 20]),
             {"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "group": "g",
              "halflife": [5, 20]})
    ready.wait()
    if ALL or i == 0:
        try:
            ran.append(outcome(lambda: b.fit_predict(df)))
        finally:
            done.set()
    else:
        done.wait()  # alive, with all it holds, until the one run is over

threads = [threading.Thread(target=run, args=(i,)) for i in range(10)]
for t in threads:
    t.start()
for t in threads:
    t.join()
probe = kr._pool_probe()
print(json.dumps([kr.thread_pool_size(), probe["thread_bytes"], probe["share"], ran]))
"""


def test_banks_first_run_from_ten_threads_at_once_get_the_pool_of_one_run_alone():
    # Under a 4 GB cap. The probe used to take all the process mapped while
    # it started its threads as their cost, the other runs' buffers and
    # arenas and Polars' threads starting included: a thread seemed to cost
    # 140 to 230 MB instead of its 72 MiB, a different figure at each try,
    # and ten runs at once got 13 to 15 threads where one alone got 17. A
    # thread is now measured by what it adds itself, the same at every try.
    started = [(all_at_once, lambda all_at_once=all_at_once: child(
                    TEN_THREADS, 65535, cap=4 << 30, ALL=all_at_once))
               for all_at_once in (False, True, True)]
    # What the pool leaves is for the runs; ten at once, with their threads'
    # heaps, can come near it on a machine of many cores, where one of them
    # meets the shortage (a MemoryError, in some tries on 15 cores). The one
    # run alone always fits.
    (_, (alone_size, *_), stderr), *together = results = run_all(started, at_once=1)
    for all_at_once, got, stderr in results:
        assert not isinstance(got, str), (got, stderr[-2000:])
        size, thread_bytes, share, ran = got
        assert len(ran) == (10 if all_at_once else 1) and "ran" in ran, (ran, stderr[-2000:])
        assert all(r == "ran" or r.startswith("MemoryError: out of memory while allocating ") for r in ran), \
            (ran, stderr[-2000:])
        assert thread_bytes == results[0][1][1], [got for _, got, _ in results]
        assert abs(size - alone_size) <= alone_size / 5, [got for _, got, _ in results]
