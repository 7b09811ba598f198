"""The bank pool's start under an allocator that fails, as under strict
overcommit (an allocation returns null; no address-space cap): one failed
allocation anywhere in a process's first run, the pool's start included,
never ends the process. The call raises MemoryError, named by what was being
allocated once the pool's build has begun, or runs; the next call builds the
pool and runs.

Each try is an interpreter of its own with tests/support/failing_malloc.c
preloaded, armed just before the first call to fail its n-th allocation from
then on, in any thread (but those the C library ends the process for when
they fail, which it makes for a module's thread-local data: see there; the
module's own readiness is checked to need none in the C++ tests of
core/kernels/thread_scratch). Those are counted on the pool's workers once
they have started (made ready and named), where there must be none: a worker
that makes a library's thread-local data in a run (Polars', at its first
buffer from Polars' allocator) ends the process when that allocation fails.

Refusing every anonymous mapping from the n-th on instead, as at the
process's limit of mappings, must likewise leave a MemoryError at worst; and
so must memory run out for good from the n-th allocation on, with the C
library's allocator doing the allocating (the address space capped at what
the process has mapped then).

Run as a script, this file tries every n of the ranges given, at each thread
count, as many times as asked, and prints the outcomes, how each process that
died ended included (its signal or status and its last words):

    PYTHONPATH=build/pkg .venv/bin/python tests/python/test_out_of_memory_pool_start.py \
        --last 400 --threads 1,4,8 --repeat 2

`--failing` chooses what fails (see FAILING): `mappings` for the refusals,
`cap` and `cap-hidden` for the lasting shortage (the cap hidden from
getrlimit, as under strict overcommit, or not), `room` for n MiB of address
space over what is mapped, `cgroup` for a memory cgroup of n MiB made beneath
the process's own (version 1, where the kernel's OOM killer ends a process
that goes over); `--fork` makes the first call in a child forked after the
imports. `--entries import` arms it right before the module's import instead,
with Polars imported first (`import-before-polars`: left to the module's
start), and imports the module again once memory is back.
"""

import argparse
import collections
import concurrent.futures
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import uuid

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import child_outcome

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))
SOURCE = pathlib.Path(__file__).resolve().parents[1] / "support" / "failing_malloc.c"

# argv: entry, n, what fails (one of FAILING), and "fork" to make the first
# call in a child forked after the imports (its parent tells how it ended).
# One JSON line: the first call's outcome, whether the pool's build had begun
# when it ended and whether the pool stood then (its workers are named
# "kestrune-{i}" as they start; a build that fails ends them), whether the
# armed allocation failed (or the limit was set), the next call's outcome,
# the pool's size then and the allocations for thread-local data its workers
# made after they started. What fails fails only during the first call.
CHILD = r"""
import ctypes, json, os, resource, signal, sys, threading, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr

entry, n, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
failing = ctypes.CDLL(os.environ["FAILING_MALLOC"])
soft, hard = resource.getrlimit(resource.RLIMIT_AS)


def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")


def asleep(task):
    try:
        with open(f"/proc/self/task/{task}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except (FileNotFoundError, ProcessLookupError):  # ended
        return True


def cap_room(mib):
    # Once every other thread sleeps: one of Polars' still starting would
    # need memory of its own, and Polars ends the process when it finds none.
    me = str(threading.get_native_id())
    while not all(asleep(t) for t in os.listdir("/proc/self/task") if t != me):
        time.sleep(0.01)
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (mib << 20), hard))


def uncap():
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return 1


def move_to(group):
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    return 1


arm, disarm = {
    "allocation": (failing.failing_malloc_arm, failing.failing_malloc_disarm),
    "lasting": (failing.failing_malloc_arm_lasting, failing.failing_malloc_disarm),
    "mappings": (failing.failing_malloc_refuse_mappings, failing.failing_malloc_allow_mappings),
    "cap": (lambda n: failing.failing_malloc_cap_at(n, 0), failing.failing_malloc_disarm),
    "cap-hidden": (lambda n: failing.failing_malloc_cap_at(n, 1), failing.failing_malloc_disarm),
    "room": (cap_room, uncap),
    # The group (made with a limit of n MiB) is charged what the process
    # takes once it has moved in; what it held stays charged where it was.
    "cgroup": (lambda n: move_to(os.environ["CGROUP"]), lambda: move_to(os.path.dirname(os.environ["CGROUP"]))),
}[what]
if sys.argv[4:] == ["fork"]:
    child = os.fork()
    if child:
        status = os.waitpid(child, 0)[1]
        if os.WIFSIGNALED(status):
            print(json.dumps(signal.Signals(os.WTERMSIG(status)).name))
        elif os.WEXITSTATUS(status):
            print(json.dumps(f"status {os.WEXITSTATUS(status)}"))
        sys.exit(0)
rng = np.random.default_rng(1)
rows = 2000
DF = pl.DataFrame({"g": np.arange(rows) % 7, "x": rng.normal(size=rows), "y": rng.normal(size=rows)})
SPECS = json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
                     "halflife": [5, 20], "group": "g"}])
if entry == "load_bytes":
    with open(os.environ["STATE"], "rb") as f:
        state = f.read()
    call = lambda: kr.ModelBank.load_bytes(state)
else:
    bank = kr.ModelBank(SPECS)
    call = lambda: getattr(bank, entry)(DF)


def attempt(armed=False):
    # Armed here, once this frame stands; the failure is told once memory is
    # back: under a lasting shortage even its text could not be made.
    if armed:
        arm(n)
    try:
        call()
    except Exception as e:
        return e
    return None


def outcome(failure):
    return "ran" if failure is None else f"{type(failure).__name__}: {failure}"


def name_of(task):
    # A thread that ended since the listing has no name.
    try:
        with open(f"/proc/self/task/{task}/comm") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return ""


def pool_stands():
    return any(name_of(t).startswith("kestrune-") for t in os.listdir("/proc/self/task"))


def first_try():
    # In locals: a name new to the module would grow its dict while armed.
    failure = attempt(armed=True)
    fired = disarm()
    return failure, fired


failure, fired = first_try()
first = outcome(failure)
del failure
probed, built = kr._pool_probe() is not None, pool_stands()
again = outcome(attempt())
print(json.dumps([first, probed, built, bool(fired), again, kr.thread_pool_size(),
                  failing.failing_malloc_late_thread_data()]), flush=True)
if sys.argv[4:] == ["fork"]:
    # Polars' handler at exit waits, in a forked child, for a thread of its
    # own that the fork did not copy.
    os._exit(0)
"""

# The module's import with what fails armed right before it (argv: n, what
# fails, and "after" to import Polars first or "before" to leave it to the
# module's start). Two JSON lines: the import's outcome, whether the armed
# allocation failed (or the cap was set) and whether oneTBB's allocator
# library was loaded once the import ended; then, once the module has been
# imported again with memory back and has made a first fit_predict, the
# outcomes of those two added. Kept in locals, as in CHILD, so that only the
# import meets the shortage.
IMPORT_CHILD = r"""
import ctypes, json, os, sys

n, what, order = int(sys.argv[1]), sys.argv[2], sys.argv[3]
failing = ctypes.CDLL(os.environ["FAILING_MALLOC"])
if order == "after":
    import numpy as np
    import polars as pl
arm, disarm = {
    "allocation": (failing.failing_malloc_arm, failing.failing_malloc_disarm),
    "lasting": (failing.failing_malloc_arm_lasting, failing.failing_malloc_disarm),
    "mappings": (failing.failing_malloc_refuse_mappings, failing.failing_malloc_allow_mappings),
    "cap": (lambda n: failing.failing_malloc_cap_at(n, 0), failing.failing_malloc_disarm),
    "cap-hidden": (lambda n: failing.failing_malloc_cap_at(n, 1), failing.failing_malloc_disarm),
}[what]


def attempt(armed=False):
    if armed:
        arm(n)
    try:
        import kestrune._kestrune
    except BaseException as e:
        return e
    return None


def outcome(failure):
    return "ran" if failure is None else f"{type(failure).__name__}: {failure}"


def first_try():
    failure = attempt(armed=True)
    fired = disarm()
    return failure, fired


failure, fired = first_try()
first = outcome(failure)
del failure
with open("/proc/self/maps") as f:
    loaded = "/libtbbmalloc.so" in f.read()
print(json.dumps([first, bool(fired), loaded]), flush=True)
again = outcome(attempt())
try:
    import numpy as np
    import polars as pl
    import kestrune._kestrune as kr
    df = pl.DataFrame({"g": np.arange(200) % 7, "x": np.arange(200) * 0.5, "y": np.arange(200) % 3 * 1.0})
    bank = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                     "targets": ["y"], "halflife": 5, "group": "g"}]))
    bank.fit_predict(df)
    ran = "ran"
except BaseException as e:
    ran = f"{type(e).__name__}: {e}"
print(json.dumps([first, bool(fired), loaded, again, ran]), flush=True)
"""

# The import's entries: Polars imported first, or by the module's start.
IMPORT_ENTRIES = {"import": "after", "import-before-polars": "before"}


# What may fail in a first run, each armed with n: the n-th allocation;
# every allocation from the n-th on, until the call returns (memory that ran
# out for good, the failing allocator failing them); every anonymous mapping from the n-th on (as at the process's limit of
# mappings); the address space capped at what is mapped at the n-th
# allocation (hidden from getrlimit, or not); n MiB of address space over
# what is mapped (RLIMIT_AS); a memory cgroup of n MiB.
FAILING = ["allocation", "lasting", "mappings", "cap", "cap-hidden", "room", "cgroup"]

ENTRIES = ["fit_predict", "predict", "load_bytes"]
# A build for which the system refuses threads.
THREADS_REFUSED = ("the system refused to start the bank's threads (a limit on threads, such as a cgroup's "
                   "pids.max, or on memory) and left room for none: raise the limit, or lower "
                   "KESTRUNE_MAX_THREADS in the other processes under it")


def build_failing_malloc(into):
    """The preloadable allocator, compiled into the directory `into`; None
    without a C compiler."""
    lib = os.path.join(into, "failing_malloc.so")
    try:
        # The compiler runs without anything the tests may have preloaded.
        built = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", lib, str(SOURCE), "-ldl"],
                               capture_output=True, text=True,
                               env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    except FileNotFoundError:
        return None
    assert built.returncode == 0, built.stderr
    return lib


def saved_state(into):
    rng = np.random.default_rng(2)
    df = pl.DataFrame({"g": np.arange(300) % 7, "x": rng.normal(size=300), "y": rng.normal(size=300)})
    b = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                  "targets": ["y"], "halflife": [5, 20], "group": "g"}]))
    b.fit_predict(df)
    path = os.path.join(into, "state.bin")
    with open(path, "wb") as f:
        f.write(b.save_bytes())
    return path


def memory_cgroup():
    """The directory of this process's memory cgroup (version 1), or None."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                at = "/sys/fs/cgroup/memory" + path
                return at if os.path.isdir(at) else None
    return None


@contextlib.contextmanager
def cgroup_of(mib):
    """A memory cgroup limited to `mib` MiB beneath this process's, removed
    afterwards."""
    group = os.path.join(memory_cgroup(), f"kestrune-try-{uuid.uuid4().hex}")
    os.mkdir(group)
    try:
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as f:
            f.write(str(mib << 20))
        yield group
    finally:
        os.rmdir(group)


def child_env(lib, state, threads):
    # One for every child: what a child allocates before the n-th allocation
    # moves with its environment.
    return dict(os.environ, FAILING_MALLOC=lib, STATE=state, KESTRUNE_MAX_THREADS=str(threads), LD_PRELOAD=lib)


def try_n(lib, state, what, entry, n, threads, timeout=120, fork=False):
    """One try: its outcome as the child printed it, or how the process ended
    ("hung", a signal's name, "status N"), and its standard error's tail."""
    env = child_env(lib, state, threads)
    if entry in IMPORT_ENTRIES:
        return child_outcome([sys.executable, "-c", IMPORT_CHILD, str(n), what, IMPORT_ENTRIES[entry]], env, timeout)
    argv = [sys.executable, "-c", CHILD, entry, str(n), what] + (["fork"] if fork else [])
    if what != "cgroup":
        return child_outcome(argv, env, timeout)
    with cgroup_of(n) as group:
        return child_outcome(argv, dict(env, CGROUP=group), timeout)


def sweep(lib, state, cells, workers=3, what="allocation", fork=False):
    """[(cell, outcome, stderr tail)] for every (entry, n, threads) cell."""
    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        futures = [(cell, ex.submit(try_n, lib, state, what, *cell, fork=fork)) for cell in cells]
        return [(cell, *f.result()) for cell, f in futures]


# What fails as a limit the process can read: the pool's workers then skip
# Polars' allocator as they start, and make its data at a later call, once
# there is no limit.
READABLE_LIMITS = ("cap", "room")


def wrong(cell, outcome, what="allocation"):
    """What is wrong with one try's outcome, or None."""
    if isinstance(outcome, str):
        return f"the process ended: {outcome}"
    if cell[0] in IMPORT_ENTRIES:
        return wrong_import(cell, outcome)
    first, probed, built, _, again, threads, late = outcome
    if late and what not in READABLE_LIMITS:
        return f"pool workers made thread-local data {late} times after they started"
    if what == "lasting":
        # Nothing more can be asked of a call under a lasting shortage: what
        # names the failure may not fit either.
        if first != "ran" and not first.startswith("MemoryError"):
            return "the first call neither ran nor raised MemoryError"
        if again != "ran" or threads < 1:
            return "the next call did not build the pool and run"
        return None
    named = first.startswith("MemoryError: out of memory while allocating ")
    # A thread the system refused may have met a limit on threads as well as
    # on memory: the text says both.
    refused = first.startswith("MemoryError: " + THREADS_REFUSED)
    if first != "ran" and not (first.startswith("MemoryError: out of memory") or refused):
        return "the first call neither ran nor raised MemoryError"
    # A call whose pool's build began and failed failed in it; one that
    # failed before (reading its input) or after (in the run, or handing
    # the outputs over) is named by what it was doing then.
    if probed and not built and not (named or refused):
        return "the pool's build failed with a MemoryError that does not say what was being allocated"
    if again != "ran" or threads < 1:
        return "the next call did not build the pool and run"
    return None


def wrong_import(cell, outcome):
    """What is wrong with one import try's outcome (the process did not end),
    or None. What the failed import raised is not judged: before the module
    is loaded the interpreter's import system raises what it raises (a lock
    or a path it could not allocate), and so does Polars imported by the
    module's start; the module's own start raises MemoryError."""
    _, _, _, again, ran = outcome
    if again != "ran":
        return "the import failed once memory was back"
    if cell[0] == "import" and ran != "ran":
        return "the first run after the import failed"
    return None


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    at = tmp_path_factory.mktemp("failing_malloc")
    lib = build_failing_malloc(str(at))
    if lib is None:
        pytest.skip("no C compiler to build the failing allocator")
    return lib, saved_state(str(at))


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_one_failed_allocation_in_a_first_run_never_ends_the_process(failing_malloc):
    # The pool's start takes the allocations from about the 20th (the 5th for
    # load_bytes) to the 140th at 4 threads. Over fit_predict's first 300 at
    # 4 threads this used to end the process 7 times (a oneTBB worker that
    # failed to allocate as it started the next: terminate; glibc's abort
    # when it could not allocate the record that frees a worker's scratch at
    # the thread's end), hang once (oneTBB's one-time set-up, left half done
    # by a failure, waited on for good by the next call's build) and raise
    # SystemError ("could not spawn the bank's threads") 9 times; predict
    # also died of SIGSEGV when the splits a run keeps could not be listed.
    # A worker's first buffer from Polars' allocator made Polars'
    # thread-local data in the run, which the C library ends the process
    # for when it cannot allocate it ("cannot allocate memory for
    # thread-local data: ABORT", status 127): at one n of each sweep of
    # fit_predict and predict at each thread count, and in every try that
    # reached the run as a worker's late allocation.
    lib, state = failing_malloc
    # Every other n over the pool's start; the script below tries them all.
    cells = [("fit_predict", n, 4) for n in range(1, 151, 2)] + \
            [("predict", n, 4) for n in range(2, 301, 6)] + \
            [("load_bytes", n, 4) for n in range(1, 121, 8)] + \
            [("fit_predict", n, 1) for n in range(2, 121, 10)] + \
            [("fit_predict", n, 8) for n in range(5, 400, 40)]
    results = sweep(lib, state, cells)
    found = [(cell, outcome, tail) for cell, outcome, tail in results if wrong(cell, outcome)]
    assert not found, "\n".join(f"{cell}: {wrong(cell, outcome)}: {outcome}\n{tail}" for cell, outcome, tail in found)
    firsts = collections.Counter(outcome[0].split(":")[0] for _, outcome, _ in results)
    # The sweep reaches the pool's start, and past it.
    assert any(outcome[0].startswith("MemoryError: out of memory while allocating the bank's threads")
               for _, outcome, _ in results), firsts
    assert any(outcome[0] == "ran" and outcome[3] for _, outcome, _ in results), firsts


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_at_the_limit_of_mappings_a_first_run_never_ends_the_process(failing_malloc):
    # Every anonymous mapping refused from the n-th on, as at the process's
    # limit of mappings. Polars' allocator, asked for the first time on a
    # thread when it cannot map the arena it gives that thread, returns null
    # for a small block but crashes for a larger one, and crashes as the
    # thread ends: a worker's first buffer from it, in the run, ended the
    # process (SIGSEGV) at n 4 to 7 of every sweep. A worker now asks it
    # first, for a small block, as it starts, and one that got null is kept
    # (parked) when the build fails.
    lib, state = failing_malloc
    cells = [("fit_predict", n, 8) for n in range(1, 11)] + [("predict", n, 4) for n in range(1, 11)]
    results = sweep(lib, state, cells, what="mappings")
    found = [(cell, outcome, tail) for cell, outcome, tail in results if wrong(cell, outcome)]
    assert not found, "\n".join(f"{cell}: {wrong(cell, outcome)}: {outcome}\n{tail}" for cell, outcome, tail in found)
    firsts = collections.Counter(outcome[0].split(":")[0] for _, outcome, _ in results)
    assert any(outcome[0].startswith("MemoryError: out of memory while allocating the bank's threads")
               for _, outcome, _ in results), firsts


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_memory_that_runs_out_for_good_in_a_first_run_never_ends_the_process(failing_malloc):
    # Every allocation from the n-th on failing until the call returns. The
    # pool's first build used to do oneTBB's once-per-process set-up, which
    # loads oneTBB's allocator library: the C library's loader, out of memory
    # as that library's initializer opened it again, read a null pointer
    # (SIGSEGV) at one n of each sweep, here about the 52nd allocation at 1
    # thread, the 92nd at 8 (load_bytes: the 31st, the 71st). The set-up is
    # now the import's (see the test below).
    lib, state = failing_malloc
    cells = [("fit_predict", n, 1) for n in range(40, 65)] + [("fit_predict", n, 8) for n in range(80, 105)] + \
            [("load_bytes", n, 1) for n in range(20, 41)] + [("load_bytes", n, 8) for n in range(60, 81)]
    results = sweep(lib, state, cells, what="lasting")
    found = [(cell, outcome, tail) for cell, outcome, tail in results if wrong(cell, outcome, "lasting")]
    assert not found, "\n".join(f"{cell}: {wrong(cell, outcome, 'lasting')}: {outcome}\n{tail}"
                                for cell, outcome, tail in found)
    # The sweep reaches into the pool's build.
    assert any(outcome[1] and not outcome[2] and outcome[0] != "ran" for _, outcome, _ in results)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_memory_that_runs_out_as_the_module_is_imported_never_ends_the_process(failing_malloc):
    # Polars imported first, the import's ~100 allocations here: the C
    # library's load of the module from about the 20th, the module's start
    # from about the 30th, its set-up of the thread library from about the
    # 35th. The set-up has oneTBB do its once-per-process work, which loaded
    # oneTBB's allocator library, whose initializer opens itself again: with
    # every allocation from the n-th on failing, out of memory in that inner
    # load, the C library's loader read a null pointer as the outer load
    # ended (SIGSEGV, about the 55th). Loading the module, with one
    # allocation failing, the loader ended the process itself as it grew its
    # table of the module's unique symbols (status 127, "out of memory", 4
    # n), and a load it gave up after its point of no return left the module
    # half loaded, which the next import met (SIGSEGV in oneTBB). The set-up's
    # load of the library ends at the first n from which the library is
    # loaded when the import ends, found by halving.
    lib, state = failing_malloc

    def tried(n):
        outcome, tail = try_n(lib, state, "lasting", "import", n, 4)
        assert not isinstance(outcome, str), f"n {n}: the process ended: {outcome}\n{tail}"
        return outcome

    low, high = 1, 400
    assert not tried(low)[2] and tried(high)[2]
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if tried(middle)[2] else (middle, high)
    # Memory run out for good over the set-up: the library's load and the 24
    # allocations after it. (Over the module's load the loader cannot always
    # undo a load it gave up: it can keep its lock, which another thread then
    # waits on for good; docs/limits.md says so.)
    setting_up = sweep(lib, state, [("import", n, 4) for n in range(max(1, high - 8), high + 25)], what="lasting")
    # One failed allocation over the module's load.
    loading = sweep(lib, state, [("import", n, 4) for n in range(max(1, high - 40), high - 8)])
    ended = [(cell, outcome, tail) for cell, outcome, tail in setting_up + loading if isinstance(outcome, str)]
    assert not ended, "\n".join(f"{cell}: the process ended: {outcome}\n{tail}" for cell, outcome, tail in ended)
    # In the module's start: its own MemoryError at worst, and the next
    # import and run go on.
    found = [(cell, outcome) for cell, outcome, _ in setting_up
             if outcome[0].split(":")[0] not in ("ran", "MemoryError") or outcome[3:] != ["ran", "ran"]]
    # A load of the module the C library gave up early can leave the next
    # load unable to find the C++ runtime's symbols (docs/limits.md says so);
    # nothing else may keep the module from being imported again.
    found += [(cell, outcome) for cell, outcome, _ in loading
              if outcome[3] != "ran" and "undefined symbol" not in outcome[3]]
    assert not found, found
    # The shortage began inside the library's load, and after it.
    assert any(not outcome[2] for _, outcome, _ in setting_up)
    assert any(outcome[2] and outcome[1] for _, outcome, _ in setting_up)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_a_lasting_shortage_as_many_workers_start_never_ends_the_process(failing_malloc):
    # Memory run out for good from the n-th allocation of a first load at 64
    # threads on, the C library's allocator and Polars' reusing what they
    # hold (the address space capped at what is mapped then, the cap hidden
    # from getrlimit as under strict overcommit), over the n at which the
    # workers start on an 8-core machine. Every worker asked Polars'
    # allocator for the first time at once: it could make neither a
    # thread's cache nor its arena, and read a null arena (SIGSEGV in 4 and
    # 5 of these 29 tries). Polars makes fewer arenas on fewer cores, where
    # this cannot fail. load_bytes hands Polars no work of its own, which
    # Polars ends the process for when it finds no memory.
    lib, state = failing_malloc
    cells = [("load_bytes", n, 64) for n in range(736, 852, 4)]
    # The n above are those of 8 cores: Polars makes its arenas by the cores
    # it may use, so the tries run on 8 of them (the children take this
    # thread's affinity) whatever the machine has.
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(cpus)[:8])
    try:
        results = sweep(lib, state, cells, what="cap-hidden")
    finally:
        os.sched_setaffinity(0, cpus)
    found = [(cell, outcome, tail) for cell, outcome, tail in results if wrong(cell, outcome)]
    assert not found, "\n".join(f"{cell}: {wrong(cell, outcome)}: {outcome}\n{tail}" for cell, outcome, tail in found)


# Fit again and again with anonymous mappings refused from the n-th on, then
# once they are let through, and wait for the pool to stand alone. One JSON
# line: the workers standing after each refused call, then after the first
# that could map, the pool's size, and the workers standing at the end.
KEPT_CHILD = r"""
import ctypes, json, os, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr

failing = ctypes.CDLL(os.environ["FAILING_MALLOC"])
rng = np.random.default_rng(1)
DF = pl.DataFrame({"g": np.arange(2000) % 7, "x": rng.normal(size=2000), "y": rng.normal(size=2000)})
bank = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                 "targets": ["y"], "halflife": [5, 20], "group": "g"}]))

def workers():
    n = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                n += f.read().startswith("kestrune-")
        except (FileNotFoundError, ProcessLookupError):
            pass
    return n

standing = []
for i in range(12):
    failing.failing_malloc_refuse_mappings(1 + i % 4)
    try:
        bank.fit_predict(DF)
    except MemoryError:
        pass
    failing.failing_malloc_allow_mappings()
    standing.append(workers())
bank.fit_predict(DF)
after = workers()
for _ in range(40):
    if workers() == kr.thread_pool_size():
        break
    time.sleep(0.1)
print(json.dumps([standing, after, kr.thread_pool_size(), workers()]))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator stands in front of any preloaded one")
def test_workers_kept_by_failed_starts_are_bounded_and_leave(failing_malloc):
    # A worker whose first call into Polars' allocator fails must not end
    # until a call of its own succeeds. Such workers used to stay for good:
    # twelve refused calls at 8 threads left 24 of them beside the pool;
    # later up to 8 waited, with one build's workers besides. Now the
    # workers ask one at a time, none while one waits, so one waits, and it
    # leaves once memory is back, without ending the process.
    lib, state = failing_malloc
    env = dict(os.environ, FAILING_MALLOC=lib, STATE=state, KESTRUNE_MAX_THREADS="8", LD_PRELOAD=lib)
    outcome, tail = child_outcome([sys.executable, "-c", KEPT_CHILD], env, 120)
    assert not isinstance(outcome, str), f"{outcome}\n{tail}"
    standing, after, size, end = outcome
    assert max(standing) > 0, standing  # the refusals kept a worker
    assert max(standing) <= 8 + 1, standing  # a pool that stood and the one kept
    assert size == 8 and after >= size, outcome
    assert end == size, outcome


# A first run at a limit of threads that leaves the pool room for none, as a
# cgroup's pids.max can: a user of its own whose cap on tasks is the threads
# the process has (the system refuses the first), or one more (the one it
# starts leaves no room). Then the cap is lifted, and the address space capped
# below what one thread takes: the pool's other refusal, for want of memory.
# Then that cap is lifted too: the next run builds the pool. The user is
# made from the child's process id, so that no other child running at once
# (under the other Polars) counts against its cap.
THREAD_CAP_CHILD = r"""
import json, os, resource, sys
import numpy as np
import polars as pl
import kestrune._kestrune as kr

rng = np.random.default_rng(1)
DF = pl.DataFrame({"g": np.arange(2000) % 7, "x": rng.normal(size=2000), "y": rng.normal(size=2000)})
DF.group_by("g").agg(pl.col("x").sum())  # Polars' threads start before the cap
bank = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                 "targets": ["y"], "halflife": 8, "group": "g"}]))

def first_run():
    try:
        bank.fit_predict(DF)
        return "ran"
    except MemoryError as e:
        return [str(e), getattr(e, "__notes__", [])]

os.setgid(100000 + os.getpid())
os.setuid(100000 + os.getpid())
_, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + int(sys.argv[1]), hard))
refused = first_run()
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
soft_as, hard_as = resource.getrlimit(resource.RLIMIT_AS)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (24 << 20), hard_as))
no_room = first_run()
resource.setrlimit(resource.RLIMIT_AS, (soft_as, hard_as))
bank.fit_predict(DF)
print(json.dumps([refused, no_room, kr.thread_pool_size()]))
"""

# What a run's MemoryError says last, but for the refusal of its threads.
ADVICE = ("to fit in memory: feed smaller chunks or raise the memory limit; under an address-space limit "
          "(ulimit -v), a process started with fewer threads (KESTRUNE_MAX_THREADS) also leaves the run the room "
          "those threads would take")
NO_ROOM = ("out of memory while allocating the bank's threads: the address-space limit (ulimit -v) leaves no room "
           "for one; raise the limit")


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="becoming a user of its own, whose tasks alone the cap counts, takes root")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer cannot write its log, in root's folder, as that user")
@pytest.mark.parametrize("room", [0, 1])
def test_a_limit_of_threads_that_leaves_no_room_says_so_and_what_to_do(room):
    # It said "out of memory while allocating the bank's threads: the system
    # started none", with one thread started too; then it said what to do
    # about memory besides, which cannot help: a one-row chunk meets the same
    # refusal. The refusal for want of address space says its own remedy,
    # and no other (it kept that note, which cannot help either).
    env = dict(os.environ, KESTRUNE_MAX_THREADS="8")
    outcome, tail = child_outcome([sys.executable, "-c", THREAD_CAP_CHILD, str(room)], env, 120)
    assert outcome == [[THREADS_REFUSED, []], [NO_ROOM, []], 8], f"{outcome}\n{tail}"


# A first run under an address-space cap that leaves room for less than one
# thread, then the same run again under it. The refused probe leaves its
# thread's heap with the C library (and its stack cached), and a second build
# that reused them fit a pool of one, kept after the cap was lifted (at some
# of these rooms in each series, as what else was mapped left it). The
# refusal holds while the cap and the room it leaves stay; memory given back
# under the same cap, or the cap lifted, lets the next run build the pool.
SAME_CAP_CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import polars as pl
import kestrune._kestrune as kr

rng = np.random.default_rng(1)
big = pl.DataFrame({"g": np.arange(200_000) % 97, "x": rng.normal(size=200_000)})
big.group_by("g").agg(pl.col("x").sum())
time.sleep(1)  # Polars' threads settle before the cap
df = pl.DataFrame({"g": np.arange(10_000) % 40, "x": rng.normal(size=10_000), "y": rng.normal(size=10_000)})
bank = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                 "targets": ["y"], "halflife": 8, "group": "g"}]))
held = bytearray(256 << 20)

def attempt(call):
    try:
        call()
        return "ran"
    except MemoryError as e:
        return str(e)

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + (int(sys.argv[1]) << 20), hard))
out = [attempt(lambda: bank.fit_predict(df)), attempt(lambda: bank.fit_predict(df)), attempt(kr.thread_pool_size)]
if sys.argv[2] == "freed":
    del held
else:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
out.append(attempt(lambda: bank.fit_predict(df)))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps(out + [kr.thread_pool_size()]))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps no heap of the C library's per thread")
@pytest.mark.parametrize("room", [110, 125, 140])
@pytest.mark.parametrize("then", ["freed", "lifted"])
def test_a_refusal_for_want_of_address_space_holds_until_the_room_changes(room, then):
    env = dict(os.environ, KESTRUNE_MAX_THREADS="8")
    outcome, tail = child_outcome([sys.executable, "-c", SAME_CAP_CHILD, str(room), then], env, 120)
    assert isinstance(outcome, list), f"{outcome}\n{tail}"
    assert outcome[:4] == [NO_ROOM, NO_ROOM, NO_ROOM, "ran"], f"{outcome}\n{tail}"
    # Under the cap the pool takes its share of the room given back; without
    # it, all it was asked for.
    assert 1 <= outcome[4] < 8 if then == "freed" else outcome[4] == 8, outcome


# A first run at a limit of threads that leaves room for a short pool, in a
# process whose Polars has run on no thread of its own yet. Polars' allocator
# starts a background thread for each new thread that allocates from it, up
# to four in all (two stand once Polars is imported), and retries one that
# the system refuses at once and without end, writing a line each time. The
# pool used to take all but an eighth and one of the room: at a limit of 3
# threads over those standing, 2 workers and a line on standard error some
# 80,000 times a second for as long as the process lived.
SHORT_POOL_CHILD = r"""
import json, os, resource, sys
import numpy as np
import polars as pl
import kestrune._kestrune as kr

rng = np.random.default_rng(1)
DF = pl.DataFrame({"g": np.arange(2000) % 7, "x": rng.normal(size=2000), "y": rng.normal(size=2000)})
bank = kr.ModelBank(json.dumps([{"name": "r", "model": {"type": "ew_ridge"}, "features": ["x"],
                                 "targets": ["y"], "halflife": 8, "group": "g"}]))
os.setgid(100000 + os.getpid())
os.setuid(100000 + os.getpid())
_, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + int(sys.argv[1]), hard))
for _ in range(3):
    bank.fit_predict(DF)
print(json.dumps(kr.thread_pool_size()))
"""


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                    reason="becoming a user of its own, whose tasks alone the cap counts, takes root")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer cannot write its log, in root's folder, as that user")
@pytest.mark.parametrize("room", [3, 8])
def test_a_limit_of_threads_that_leaves_a_short_pool_leaves_the_host_its_threads(room):
    env = dict(os.environ, KESTRUNE_MAX_THREADS="8")
    outcome, tail = child_outcome([sys.executable, "-c", SHORT_POOL_CHILD, str(room)], env, 120)
    assert isinstance(outcome, int) and 1 <= outcome < room, f"{outcome}\n{tail}"
    # A refused background thread is retried for as long as the process
    # lives: any such line is in the tail.
    complaints = [line for line in tail.splitlines() if "background thread creation failed" in line]
    assert not complaints, f"{len(complaints)} lines in the tail alone, as {complaints[0]!r}"


# What the C library, the C++ runtime and Polars' allocator write as they end
# the process.
LAST_WORDS = ["cannot allocate memory for thread-local data", "failed to register TLS destructor",
              "<jemalloc>: Failed to allocate tcache data", "terminate called", "memory allocation of"]


def ended_by(outcome, tail):
    """How a process ended: its signal or status and its last known words."""
    said = [w for line in tail.splitlines() for w in LAST_WORDS if w in line]
    return f"{outcome} ({said[-1]})" if said else outcome


def main():
    parser = argparse.ArgumentParser(description="Every n of a first run's allocations, each failed in turn.")
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, default=300)
    parser.add_argument("--step", type=int, default=1)
    parser.add_argument("--threads", default="4")
    parser.add_argument("--entries", default=",".join(ENTRIES),
                        help="of " + ", ".join(ENTRIES + list(IMPORT_ENTRIES)) + " (the import: Polars "
                             "imported first, or by the module's start)")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=1, help="sweeps of each range")
    parser.add_argument("--failing", choices=FAILING, default="allocation",
                        help="the n-th allocation; every allocation from the n-th on; every anonymous "
                             "mapping from the n-th on; the address "
                             "space capped at what is mapped at the n-th allocation, hidden from getrlimit "
                             "or not; n MiB of address space over what is mapped; a memory cgroup of n MiB")
    parser.add_argument("--fork", action="store_true", help="the first call in a child forked after the imports")
    args = parser.parse_args()
    if args.failing == "cgroup" and memory_cgroup() is None:
        sys.exit("no memory cgroup (version 1) to make a group beneath")
    with tempfile.TemporaryDirectory() as at:
        lib = build_failing_malloc(at)
        if lib is None:
            sys.exit("no C compiler to build the failing allocator")
        state = saved_state(at)
        cells = [(entry, n, int(threads)) for entry in args.entries.split(",")
                 for threads in args.threads.split(",") for n in range(args.first, args.last + 1, args.step)
                 for _ in range(args.repeat)]
        results = sweep(lib, state, cells, args.workers, args.failing, args.fork)
    counts = collections.defaultdict(collections.Counter)
    for (entry, _, threads), outcome, tail in results:
        if isinstance(outcome, str):
            kind = ended_by(outcome, tail)
        elif entry in IMPORT_ENTRIES:
            kind = ("imported" if outcome[1] else "imported (nothing failed)") if outcome[0] == "ran" else \
                f"{outcome[0][:100]}"
            if outcome[3] != "ran":
                kind += f"; then the import: {outcome[3][:100]}"
            elif outcome[4] != "ran":
                kind += f"; then the run: {outcome[4][:100]}"
        elif outcome[0] == "ran":
            kind = "ran" if outcome[3] else "ran (nothing failed)"
        else:
            phase = "in the pool's build" if outcome[1] and not outcome[2] else \
                "after the pool's build" if outcome[2] else "before the pool's build"
            kind = f"{phase}: {outcome[0][:100]}"
        counts[(entry, threads)][kind] += 1
    for (entry, threads), c in counts.items():
        print(f"{entry}, {threads} threads:")
        for kind, k in c.most_common():
            print(f"  {k:4d}  {kind}")
    faults = [(cell, outcome, tail) for cell, outcome, tail in results if wrong(cell, outcome, args.failing)]
    for cell, outcome, tail in faults:
        print(cell, wrong(cell, outcome, args.failing), outcome, tail.strip().splitlines()[-1:] if tail.strip() else "")
    ended = sum(isinstance(outcome, str) for _, outcome, _ in results)
    print(f"{len(results)} children, {ended} ended otherwise than by their script, {len(faults)} wrong")


if __name__ == "__main__":
    main()
