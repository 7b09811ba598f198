"""Banks across processes and at exit: a forked child runs banks as its parent
does (the parent's pool keeps working), and the interpreter exits cleanly while
a daemon thread is inside a bank call. Every case runs in an interpreter of its
own with a time limit, so a hang fails its test instead of stalling the suite."""

import json
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

SANITIZED = bool(os.environ.get("KESTRUNE_SANITIZED"))

PRELUDE = """
import hashlib, json, os, signal, sys, threading, time
sys.path[:0] = {path!r}
import numpy as np
import polars as pl
import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, heavy_frame, ridge

DF = heavy_frame(6000)
# Every kind, and a monitoring boundary whose critical value is solved once
# and kept for the whole process: every process-wide store is in use.
BOUNDARY = {{"model": {{"type": "corrchange", "kind": "sequential", "span_rows": 30, "scalar": True,
                       "boundary_gamma": 0.25}}, "halflife": 50}}
SPECS = KIND_SPECS["together"] + [dict(BOUNDARY, name="boundary", features=["f0", "f1"], group="g")]

def exact(v):
    return v.hex() if isinstance(v, float) else [exact(x) for x in v] if isinstance(v, list) else v

def bits(outputs):
    # One digest per spec over every field's validity and exact values, made
    # with none of Polars' operations that use its thread pool: a child
    # forked after the parent's Polars started that pool hangs in them.
    digests = []
    for series in outputs:
        h = hashlib.sha256()
        for name, col in series.struct.unnest().to_dict().items():
            null = col.is_null().to_numpy()
            h.update(name.encode() + null.tobytes())
            if col.dtype == pl.Float64:
                values = col.to_numpy().copy()
                values[null] = 0.0
                h.update(values.view(np.uint64).tobytes())
            else:
                h.update(repr(exact(col.to_list())).encode())
        digests.append(h.hexdigest())
    return digests

def learn(b, lo, hi):
    return bits(b.fit_predict(DF.slice(lo, hi - lo), row_base=lo))

def score(b):
    return bits(b.predict(DF.slice(1000, 2000)))

def in_child(fn):
    # Forks; the child sends back fn's JSON result (or its failure), or the
    # parent reports how it ended. A child that hangs is ended by its alarm.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(120)
        try:
            out = {{"ok": fn()}}
        except BaseException as e:
            out = {{"error": repr(e)}}
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    data = b""
    while part := os.read(r, 1 << 16):
        data += part
    os.close(r)
    _, status = os.waitpid(pid, 0)
    return json.loads(data) if data else {{"status": status}}

# A bank of 20000 groups over 80000 rows: its calls and its drop (over the
# pool, without the interpreter lock) each last a good fraction of a second.
GROUPS = 20000
rng = np.random.default_rng(3)
BIG = pl.DataFrame({{"g": np.arange(4 * GROUPS) % GROUPS, "a": rng.normal(size=4 * GROUPS),
                    "b": rng.normal(size=4 * GROUPS), "y": rng.normal(size=4 * GROUPS)}})

def big_bank():
    b = bank(ridge("m", features=["a", "b"], group="g", halflife=[5, 10, 20]),
             dict(BOUNDARY, name="c", features=["a", "b"], group="g"))
    b.fit_predict(BIG)
    return b
"""


def python(script, threads, timeout=240, leak_check=True, memory_kib=None):
    """Runs the prelude and `script` in a fresh interpreter with the pool
    sized `threads` (and its address space capped at `memory_kib`); gives the
    finished process."""
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads))
    if threads is None:  # the default: one thread per core
        del env["KESTRUNE_MAX_THREADS"]
    if SANITIZED and not leak_check:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if memory_kib is not None:
        # Polars' own threads, one a core, reserve their memory as they start,
        # and Polars ends the process itself when they cannot: a cap of a few
        # GB that holds them on 8 cores did not on 10 or more. Held to 8, what
        # Polars takes is the same on every machine, and the pool is still
        # sized by the machine.
        env.setdefault("POLARS_MAX_THREADS", "8")
    code = PRELUDE.format(path=[os.path.dirname(__file__)] + sys.path) + textwrap.dedent(script)

    def limit():
        if memory_kib is not None:
            resource.setrlimit(resource.RLIMIT_AS, (memory_kib * 1024, memory_kib * 1024))

    # A session of its own, so that a hang ends with every process it forked
    # (which would otherwise keep its output pipes open).
    return subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=limit), timeout


def finish(started):
    proc, timeout = started
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        pytest.fail(f"hung; standard error:\n{stderr}")
    return proc.returncode, stdout, stderr


def output_of(started):
    code, stdout, stderr = finish(started)
    assert code == 0, stderr
    return json.loads(stdout)


# ---- a pool larger than the system allows ------------------------------------------

SMALL_RUN = """
unbuilt = kr._pool_probe()
small = pl.DataFrame({"g": [1, 1], "a": [0.5, 1.5], "b": [1.0, 2.0], "y": [1.0, 3.0]})
# The pool's probe takes the process's last room for threads for a moment:
# a thread of Polars' pool still starting then fails its own allocation and
# ends the process. So the pool is built once every other thread sleeps.
def asleep(task):
    try:
        with open(f"/proc/self/task/{task}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except (FileNotFoundError, ProcessLookupError):  # ended
        return True
deadline = time.monotonic() + 60
while not all(asleep(t) for t in os.listdir("/proc/self/task") if int(t) != threading.get_native_id()):
    assert time.monotonic() < deadline, "Polars' threads never settled"
    time.sleep(0.01)
two_rows = bits(bank(ridge("m", features=["a", "b"], group="g", halflife=[5])).fit_predict(small))
print(json.dumps([[unbuilt, kr._pool_probe()], kr.thread_pool_size(), two_rows,
                  learn(bank(*SPECS), 0, 3000)]))
"""


def check_probe(probes, threads):
    """The probe's counts: none before the pool's build; then it asked for an
    eighth more than the pool and one, and never started more threads at once
    (before those it had started were running) than an eighth of those it
    ended with, and one. Gives those that started."""
    unbuilt, probe = probes
    assert unbuilt is None
    threads = min(threads, 65535)  # the most a pool has
    assert probe["asked"] == threads + threads // 8 + 1
    assert probe["most_at_once"] <= probe["started"] // 8 + 1, probe
    return probe["started"]


CAPPED_RUN = """
# A process as a batch job has it: Polars has run (its threads have started
# and reserved their memory) before the first bank does.
DF.sort("g").write_ipc(None)
outputs = learn(bank(*SPECS), 0, 3000)
print(json.dumps([kr._pool_probe(), kr.thread_pool_size(), outputs]))
"""

GIB = 1 << 20  # in KiB


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any cap")
@pytest.mark.parametrize("cap_gib", [3, 4, 6])
def test_under_an_address_space_cap_the_pool_leaves_the_run_room(cap_gib):
    # A job capped at a few GB of address space (ulimit -v), Polars already
    # holding about 2 GB of it. The pool's threads take at most half of what
    # is left, measured as they start (each thread's stack and the arena its
    # first allocation reserves), so the run, Polars' threads and the outputs
    # keep the rest: every pool size asked for runs to the bits of one
    # thread. It used to keep all the room its probe found: the process died
    # in Polars' allocator (SIGSEGV) or could not give a thread its
    # thread-local data (status 127).
    one_thread = output_of(python(CAPPED_RUN, 1))[2]
    asked = [None, 16, 32, 64, 65535]
    runs = [python(CAPPED_RUN, threads, memory_kib=cap_gib * GIB) for threads in asked]
    for threads, started in zip(asked, runs):
        code, stdout, stderr = finish(started)
        assert code == 0, (threads, code, stderr[-2000:])
        probe, size, outputs = json.loads(stdout)
        assert outputs == one_thread, threads
        share = probe["share"]
        assert 1 <= size <= (threads or size), (threads, size)
        assert probe["most_held"] <= share, probe
        # What is kept is what fit; a thread costs no less than its stack.
        assert size == min(threads or size, probe["fit"]), (size, probe)
        assert probe["thread_bytes"] >= 1 << 20, probe


NO_ROOM = """
import resource
DF.sort("g").write_ipc(None)
b = bank(*SPECS)
before = b.save_bytes()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
# Room for the outputs' import, which is held first, but not for a thread.
resource.setrlimit(resource.RLIMIT_AS, (mapped + (ROOM_MIB << 20), hard))
try:
    b.fit_predict(DF.slice(0, ROWS))
    refused = None
except MemoryError as e:
    refused = [str(e), getattr(e, "__notes__", [])]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps([refused, b.save_bytes() == before, kr._pool_probe()["started"],
                  learn(b, 0, 3000), learn(bank(*SPECS), 0, 3000)]))
"""


# Threads asked for, the chunk's rows, the room the cap leaves (MiB), and
# the threads the probe started: none, or one that then proved larger than
# the pool's share of the room (half of it).
NO_ROOM_CASES = [(4, 3000, 24, 0), (1, 1, 60, 1)]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any cap")
@pytest.mark.parametrize("threads, rows, room_mib, started_threads", NO_ROOM_CASES)
def test_a_pool_with_no_room_for_a_thread_is_a_memory_error_and_the_next_run_builds_it(threads, rows, room_mib,
                                                                                        started_threads):
    # A one-row chunk on a pool of one meets the same refusal, so the error
    # names the one remedy; it used to add that a smaller chunk or fewer
    # threads might help.
    script = f"ROWS, ROOM_MIB = {rows}, {room_mib}\n" + NO_ROOM
    refused, unchanged, started, going_on, fresh = output_of(python(script, threads))
    assert refused == ["out of memory while allocating the bank's threads: the address-space limit (ulimit -v) "
                       "leaves no room for one; raise the limit", []]
    assert unchanged and started == started_threads
    assert going_on == fresh


SAVE_UNDER_CAPS = """
import pickle, resource, tempfile
b = bank(ridge("m", features=["a", "b"], group="g", halflife=[5, 10]))
b.fit_predict(BIG.filter(pl.col("g") < 2000))
state = b.save_bytes()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
folder = tempfile.mkdtemp()
path = os.path.join(folder, "bank.kst")
def mapped():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
seen = []
for k in range(40):
    for form in ("bytes", "file", "pickle"):
        with open(path, "wb") as f:
            f.write(b"old")
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + k * len(state) // 12, hard))
        try:
            got = b.save(path) if form == "file" else b.save_bytes() if form == "bytes" else pickle.dumps(b)
            outcome = "ok"
        except (MemoryError, ValueError, OSError) as e:
            outcome = type(e).__name__ + ": " + str(e).replace(path + ": ", "")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        if outcome == "ok" and form != "file":
            back = got if form == "bytes" else pickle.loads(got).save_bytes()
            outcome = "ok" if back == state else "other bytes"
        on_disk = open(path, "rb").read()
        seen.append([form, outcome, on_disk == (state if (form, outcome) == ("file", "ok") else b"old"),
                     os.listdir(folder) == ["bank.kst"], b.save_bytes() == state])
print(json.dumps(seen))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves far more address space than any cap")
def test_a_save_that_runs_out_of_memory_says_so_and_changes_nothing():
    # Caps from no room at all to room for the state three times over: every
    # save, to bytes, to a file or pickled, either succeeds or raises the
    # MemoryError that names the saved state (it used to be a ValueError or
    # OSError, as if the state could not be written), and leaves the bank,
    # the file and its folder as they were.
    seen = output_of(python(SAVE_UNDER_CAPS, 2))
    failure = "MemoryError: out of memory while allocating the bank's saved state"
    # The pickle module's own copy of the saved bytes, past our part, may fail
    # too, at some caps and not at others: its MemoryError has no text.
    pickles_own = ("pickle", "MemoryError: ")
    for form, outcome, file_right, folder_clean, bank_same in seen:
        assert outcome in ("ok", failure) or (form, outcome) == pickles_own, (form, outcome)
        assert file_right and folder_clean and bank_same, (form, outcome)
    # Every form ran, and those that hold the state met our own failure,
    # whether or not the pickle module's failed as well. A save to a file
    # holds one small buffer, not the state, so no cap here need reach it.
    outcomes = {(form, outcome) for form, outcome, *_ in seen} - {pickles_own}
    assert outcomes - {("file", failure)} == \
        {(form, outcome) for form in ("bytes", "pickle") for outcome in ("ok", failure)} | {("file", "ok")}


def test_the_pool_probe_starts_its_threads_in_small_steps():
    # Room for all: the pool is as asked, the probe started every thread it
    # asked for, and never all of them at once.
    probes, size, *_ = output_of(python(SMALL_RUN, 600))
    assert size == 600
    assert check_probe(probes, 600) == 676


# ---- forked children --------------------------------------------------------------

FORKS = """
out = {}
# Before the parent has run anything.
out["before"] = in_child(lambda: [learn(bank(*SPECS), 0, 3000), kr.thread_pool_size()])
parents = bank(*SPECS)
out["first"] = learn(parents, 0, 3000)
# After: a bank of the child's own, one at another pool size, the parent's
# bank going on in the child, and a grandchild forked after the child ran.
out["after"] = in_child(lambda: [learn(bank(*SPECS), 0, 3000), kr.thread_pool_size()])
def resized():
    os.environ["KESTRUNE_MAX_THREADS"] = "3"
    return [learn(bank(*SPECS), 0, 3000), kr.thread_pool_size()]
out["resized"] = in_child(resized)
out["inherited"] = in_child(lambda: [learn(parents, 3000, 6000), score(parents)])
out["grandchild"] = in_child(
    lambda: [learn(bank(*SPECS), 0, 3000), in_child(lambda: [learn(parents, 3000, 6000), score(parents)])])
# The parent's own pool and bank go on as its children's copies did.
out["parent"] = [learn(parents, 3000, 6000), score(parents), kr.thread_pool_size()]
print(json.dumps(out))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_forked_children_run_banks_as_their_parent(threads):
    out = output_of(python(FORKS, threads))
    first = out["first"]
    going_on = out["parent"][:2]
    assert out["parent"][2] == threads
    assert out["before"] == {"ok": [first, threads]}
    assert out["after"] == {"ok": [first, threads]}
    assert out["resized"] == {"ok": [first, 3]}
    assert out["inherited"] == {"ok": going_on}
    assert out["grandchild"] == {"ok": [first, {"ok": going_on}]}


POOLS = """
import concurrent.futures as cf
import multiprocessing as mp
SHARED = bank(*SPECS)
first = learn(SHARED, 0, 3000)
def fresh(_):
    return learn(bank(*SPECS), 0, 3000)
def going_on():
    return [learn(SHARED, 3000, 6000), score(SHARED)]
fork = mp.get_context("fork")
with fork.Pool(2) as p:
    pool_out = [p.map(fresh, range(4)), p.apply(going_on)]
with cf.ProcessPoolExecutor(2, mp_context=fork) as ex:
    executor_out = [list(ex.map(fresh, range(4))), ex.submit(going_on).result()]
print(json.dumps([first, going_on(), pool_out, executor_out]))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_process_pools_that_fork_run_banks(threads):
    first, going_on, *pools = output_of(python(POOLS, threads))
    for fresh, continued in pools:
        assert fresh == [first] * 4
        assert continued == going_on


IN_USE_AT_FORK = """
busy = big_bank()
stop = threading.Event()
def keep_busy():
    while not stop.is_set():
        busy.{call}(BIG)
threading.Thread(target=keep_busy).start()
def child():
    out = []
    for call in (busy.fit_predict, busy.predict):
        try:
            call(BIG.head(10))
            out.append("ran")
        except RuntimeError as e:
            out.append(str(e))
    out.append(learn(bank(*SPECS), 0, 3000))
    return out
# Runs take most of the time, so a fork soon lands inside one.
for attempt in range(50):
    got = in_child(child)
    if got.get("ok", ["?"])[0] != "ran":
        break
stop.set()
print(json.dumps([got, learn(bank(*SPECS), 0, 3000)]))
"""

FORKED_IN_USE = (
    "this object was in use on another thread when this process was forked from its parent; that "
    "call does not go on here, so the object stays in use in this process and its state may be "
    "partly updated. Build or load it again in this process, or fork while no other thread uses "
    "it.")


# The sanitizer's own allocator keeps, in the child, a lock that another
# thread of the parent held at the fork (the C library's allocator releases
# its locks across a fork; this one does not), so a fork that lands inside an
# allocation of the busy thread leaves the child waiting in the sanitizer.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe while another thread allocates")
@pytest.mark.parametrize("call", ["fit_predict", "predict"])
def test_a_bank_in_use_when_the_process_forked_is_refused_in_the_child(call):
    # Its state there is whatever the other thread's call had made of it, and
    # that call never ends there; other banks work.
    got, fresh = output_of(python(IN_USE_AT_FORK.format(call=call), 4))
    assert got == {"ok": [FORKED_IN_USE, FORKED_IN_USE, fresh]}


SPAWNED = """
import multiprocessing as mp
import pickle
import concurrent.futures as cf

def going_on(payload):
    # A process that never saw the parent's memory: the bank arrives as bytes.
    b = pickle.loads(payload)
    return [learn(b, 3000, 6000), score(b)]

if __name__ == "__main__":
    parents = bank(*SPECS)
    learn(parents, 0, 3000)
    payload = pickle.dumps(parents)
    with cf.ProcessPoolExecutor(1, mp_context=mp.get_context("{method}")) as ex:
        child = ex.submit(going_on, payload).result()
    print(json.dumps([child, going_on(payload), [learn(parents, 3000, 6000), score(parents)]]))
"""


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_a_pickled_bank_goes_on_exactly_in_a_new_process(method, tmp_path):
    # Spawned children import the main script again, so it lives in a file.
    script = tmp_path / "spawned.py"
    script.write_text(PRELUDE.format(path=[os.path.dirname(__file__)] + sys.path)
                      + textwrap.dedent(SPAWNED.format(method=method)))
    proc = subprocess.run([sys.executable, str(script)], env=dict(os.environ, KESTRUNE_MAX_THREADS="2"),
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr
    child, here, parent = json.loads(proc.stdout)
    assert child == here == parent


# ---- a bank loaded on pools of other sizes ------------------------------------------

LOADS = """
data = big_bank().save_bytes()
loaded = kr.ModelBank.load_bytes(data)
print(json.dumps([hashlib.sha256(data).hexdigest(), hashlib.sha256(loaded.save_bytes()).hexdigest(),
                  bits(loaded.predict(BIG.head(4000)))]))
"""


def test_a_bank_of_many_streams_loads_the_same_on_every_pool():
    # 40000 streams: a load on several threads finds their bytes over many
    # windows, each cut in parts found in parallel.
    started = [python(LOADS, threads) for threads in (1, 2, 5)]
    outs = [output_of(s) for s in started]
    saved, resaved, _ = outs[0]
    assert resaved == saved
    assert outs[1] == outs[0]
    assert outs[2] == outs[0]


# ---- exit with a daemon thread in a call ---------------------------------------------

IN_CALL_AT_EXIT = """
b = big_bank()
start = time.perf_counter()
{measure}
took = time.perf_counter() - start
if "{call}" == "drop":
    held = [b]
    del b
    work = lambda: held.pop()  # the last reference goes on the thread
else:
    work = lambda: b.{call}(BIG)
threading.Thread(target=work, daemon=True).start()
time.sleep({fraction} * took)
"""

MEASURE = {
    "fit_predict": "b.fit_predict(BIG)",
    "predict": "b.predict(BIG)",
    "drop": "del_me = big_bank(); start = time.perf_counter(); del del_me",
}


@pytest.mark.parametrize("call", ["fit_predict", "predict", "drop"])
def test_exit_with_a_daemon_thread_inside_a_call_is_clean(call):
    # Exit lands before the thread lets the lock go, while it works without
    # it, as it takes it back, and after the call.
    fractions = [0, 0.25, 0.5, 0.9, 1.5]
    started = [python(IN_CALL_AT_EXIT.format(call=call, fraction=f, measure=MEASURE[call]), 4,
                      leak_check=False)
               for f in fractions]
    for fraction, proc in zip(fractions, started):
        code, _, stderr = finish(proc)
        assert (code, "terminate" in stderr, "Fatal Python error" in stderr) == (0, False, False), \
            (fraction, stderr)


# The thread is ended while the call hands its outputs back: Polars is asked
# for a Series (here a stand-in that lets the lock go until the interpreter
# finalizes), and taking the lock back then ends the thread through the
# module's frames. An object kept as builtins._, which the finalizing
# interpreter drops first, opens the gate and waits until the thread is gone.
IN_HAND_BACK_AT_EXIT = """
import _thread, builtins
b = bank(ridge("m", features=["a", "b"], group="g"))
b.fit_predict(BIG.head(1000))
gate, entered = _thread.allocate_lock(), _thread.allocate_lock()
gate.acquire()
entered.acquire()
series = pl.Series

def held_series(*args, **kwargs):
    entered.release()
    gate.acquire()
    return series(*args, **kwargs)

class Opener:
    def __init__(self, gate, task, stat, sleep):
        self.gate, self.task, self.stat, self.sleep = gate, task, stat, sleep

    def __del__(self):
        self.gate.release()
        for _ in range(12000):
            try:
                self.stat(self.task)
            except OSError:
                return
            self.sleep(0.01)

pl.Series = held_series
thread = threading.Thread(target=lambda: b.{call}(BIG.head(1000)), daemon=True)
thread.start()
entered.acquire()
builtins._ = Opener(gate, "/proc/self/task/%d" % thread.native_id, os.stat, time.sleep)
"""


@pytest.mark.parametrize("call", ["fit_predict", "predict"])
def test_exit_while_a_daemon_thread_hands_back_its_outputs_is_clean(call):
    code, _, stderr = finish(python(IN_HAND_BACK_AT_EXIT.format(call=call), 4, leak_check=False))
    assert (code, "terminate" in stderr, "Fatal Python error" in stderr, "runtime error" in stderr) == \
        (0, False, False, False), stderr
