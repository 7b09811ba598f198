"""Loading under an address-space limit: a sound state that cannot be loaded
for want of memory is a MemoryError, never a refusal of the file, and leaves
nothing behind; a load that fits gives what a load without a limit gives.

Each sweep runs in a child process. The child loads the state once without a
limit (which also builds the bank pool), then once per room with the limit
set that many MiB over its own mapping, read from /proc/self/statm."""

import hashlib
import json
import os
import pickle
import subprocess
import sys
from collections import Counter

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))
pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer's allocator stops the process instead of failing an allocation")

SAMPLER_NAMES = ["a", "b", "c"]
SAMPLER_ARGS = {"names": SAMPLER_NAMES, "series": "s", "clock": "t", "value": "v", "group": "g", "pairs": True}

# Each try runs in a process forked from one that has loaded nothing, so the
# room is not padded by memory an earlier load freed but kept mapped; the try
# builds the bank pool before the limit is set. One line a try: [room in MiB,
# outcome, message]; the outcome is "loaded" (the state saved again equals the
# one loaded without a limit), "differs", the exception's class, or how the
# process died.
CHILD = r"""
import gc, hashlib, json, os, pickle, resource, sys, tempfile
import kestrune._kestrune as kr

args = json.loads(sys.argv[1])
road = args["road"]
with open(args["state"], "rb") as f:
    data = f.read()
scratch = tempfile.mkdtemp()

if road == "sampler":
    def load():
        return kr.RefreshTime.load_bytes(data, **args["sampler"])
    def saved(rt):
        path = os.path.join(scratch, "back")
        rt.save(path)
        with open(path, "rb") as f:
            return f.read()
elif road == "save_json_string":
    bank = kr.ModelBank.load_bytes(data)
    def load():
        return bank.save_json_string(pretty=False)
    def saved(text):
        return text.encode()
else:
    if road == "unpickle":
        def load():
            return pickle.loads(data)
    elif road == "specs_json":
        def load():
            return kr.ModelBank.load_bytes(data, args["specs_json"])
    else:
        def load():
            return kr.ModelBank.load_bytes(data)
    def saved(b):
        return b.save_bytes()

def one_try(room):
    kr.thread_pool_size()
    gc.collect()
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    got = err = None
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room * 2**20, hard))
    try:
        got = load()
    except BaseException as e:
        err = e
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    if err is not None:
        return [room, type(err).__name__, str(err)]
    same = hashlib.sha256(saved(got)).hexdigest() == args["want"]
    return [room, "loaded" if same else "differs", ""]

for room in args["rooms"]:
    err_path = os.path.join(scratch, "stderr")
    pid = os.fork()
    if pid == 0:
        fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        os.dup2(fd, 2)
        row = one_try(room)
        os.write(1, (json.dumps(row) + "\n").encode())
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        with open(err_path, errors="replace") as f:
            err = f.read()
        if os.WIFSIGNALED(status):
            how = f"died: signal {os.WTERMSIG(status)}"
        elif os.WEXITSTATUS(status) == 127 and "cannot allocate memory for thread-local data" in err:
            how = THREAD_DEATH
        else:
            how = f"died: status {os.WEXITSTATUS(status)}"
        print(json.dumps([room, how, err[-500:]]), flush=True)
"""

# A pool thread whose first throw finds no memory for its thread-local
# exception state ends the process; that is the pool's fault, not the
# loader's, and is counted apart.
THREAD_DEATH = "died: no memory for a pool thread's thread-local data"


def sweep(road, state, want, rooms, threads, specs_json=None, python=sys.executable, pythonpath=None,
          one_arena=True, one_core=False):
    """[room, outcome, message] for every room, loading the file `state` by
    `road`; `want` is the sha256 of what a load without a limit saves.

    With `one_arena` every thread allocates from the C library's main arena:
    a thread's own arena holds some 64 MiB of address space mapped ahead of
    use, which would let a load that finds no room grow into it unseen, so
    that the room over the mapping would not be the room the load has."""
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads))
    if one_arena:
        env["MALLOC_ARENA_MAX"] = "1"
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    args = {"road": road, "state": str(state), "want": want, "rooms": list(rooms), "sampler": SAMPLER_ARGS,
            "specs_json": specs_json}
    code = f"THREAD_DEATH = {THREAD_DEATH!r}\n" + CHILD
    # one_core: the child may run on one core of this process's only.
    pin = (lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})) if one_core else None
    proc = subprocess.run([python, "-c", code, json.dumps(args)], capture_output=True, text=True, env=env,
                          timeout=900, preexec_fn=pin)
    assert proc.returncode == 0, proc.stderr[-3000:]
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert [r[0] for r in rows] == list(rooms), proc.stderr[-3000:]
    return rows


def grouped_bank_state(groups, seed=1):
    """A bank of a ridge and a covariance spec over `groups` groups."""
    rng = np.random.default_rng(seed)
    n = groups * 3
    df = pl.DataFrame({"g": [f"k{i}" for i in np.tile(np.arange(groups), 3)], "a": rng.normal(size=n),
                       "b": rng.normal(size=n), "y": rng.normal(size=n)})
    specs = [{"name": "r", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"],
              "halflife": 8, "group": "g"},
             {"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b", "y"], "halflife": 8,
              "group": "g"}]
    b = kr.ModelBank(json.dumps(specs))
    b.fit_predict(df)
    return b.save_bytes()


def sampler_state(groups, path, seed=2):
    """A grouped sampler of pairs holding a pending point in each of `groups` groups."""
    rng = np.random.default_rng(seed)
    n = groups * 4
    df = pl.DataFrame({"s": rng.choice(SAMPLER_NAMES, n), "t": np.arange(n, dtype=np.float64),
                       "v": rng.normal(size=n), "g": [f"k{i}" for i in rng.integers(0, groups, n)]})
    names = SAMPLER_ARGS["names"]
    rt = kr.RefreshTime(names, "s", "t", "v", group="g", pairs=True)
    rt.feed(df)
    rt.save(str(path))
    return path.read_bytes()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def states(tmp_path_factory):
    """road -> (file the child loads, sha256 of what loading it without a
    limit saves)."""
    at = tmp_path_factory.mktemp("oom")
    bank_path = at / "bank.bin"
    bank_path.write_bytes(grouped_bank_state(6000))
    loaded = kr.ModelBank.load_bytes(bank_path.read_bytes())
    want = sha256(loaded.save_bytes())
    pickled = at / "bank.pickle"
    pickled.write_bytes(pickle.dumps(loaded))
    sampler_path = at / "sampler.bin"
    sampler_state(20000, sampler_path)
    back = at / "sampler.back"
    kr.RefreshTime.load_bytes(sampler_path.read_bytes(), **SAMPLER_ARGS).save(str(back))
    return {"load_bytes": (bank_path, want), "unpickle": (pickled, want),
            "sampler": (sampler_path, sha256(back.read_bytes()))}


ROOMS = [0, 2, 4, 8, 16, 24, 32, 48, 64, 128, 256]


@pytest.mark.parametrize("road, threads, one_core", [("load_bytes", 1, False), ("load_bytes", 8, False),
                                                     ("unpickle", 8, False), ("sampler", 1, False),
                                                     ("load_bytes", 8, True)],
                         ids=["load_bytes-1", "load_bytes-8", "unpickle-8", "sampler-1", "load_bytes-8-one_core"])
def test_a_load_short_of_memory_is_a_memory_error(states, road, threads, one_core):
    # On one core oneTBB starts a thread of its own for work queued into an
    # arena: under the limit that start failed out of the queueing (a
    # SystemError), and the queued work ran after the call had unwound.
    path, want = states[road]
    rows = sweep(road, path, want, ROOMS, threads, one_core=one_core)
    seen = Counter(outcome for _, outcome, _ in rows)
    wrong = [row for row in rows if row[1] not in ("loaded", "MemoryError", THREAD_DEATH)]
    assert wrong == [], seen
    # The sweep reaches both sides: rooms too small to load and rooms that fit.
    assert seen["MemoryError"] > 0 and seen["loaded"] > 0, seen
    for _, outcome, message in rows:
        if outcome == "MemoryError" and message:
            assert message.startswith("out of memory"), message
