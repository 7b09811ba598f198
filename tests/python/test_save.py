"""Saving a bank: save_bytes gives the same bytes for the same state whatever
the thread count, and saving changes nothing of the bank; save writes those
bytes to a path whole or not at all, even when the process is killed
mid-write; a bank stopped by a refused chunk is never saved. The refresh-time
sampler's state file, byte for byte."""

import errno
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, bank, heavy_frame, output_bits, ridge, specs_text

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def heavy():
    return heavy_frame(6000)


# ---- the bytes ----------------------------------------------------------------------

def test_save_bytes_is_deterministic_and_changes_nothing(kind, heavy):
    specs = KIND_SPECS[kind]
    saver, twin, never = bank(*specs), bank(*specs), bank(*specs)
    first, second, probe = heavy.slice(0, 2500), heavy.slice(2500, 3000), heavy.slice(1000, 700)
    for b in (saver, twin, never):
        b.fit_predict(first)
    mid = saver.save_bytes()
    assert type(mid) is bytes
    assert saver.save_bytes() == mid
    assert twin.save_bytes() == mid
    # Saving in the middle leaves every later output and the next state as
    # they are in a bank that never saved.
    assert output_bits(saver.predict(probe)) == output_bits(never.predict(probe))
    got = output_bits(saver.fit_predict(second, row_base=2500))
    assert got == output_bits(never.fit_predict(second, row_base=2500))
    twin.fit_predict(second, row_base=2500)
    end = never.save_bytes()
    assert end != mid
    assert saver.save_bytes() == end
    assert twin.save_bytes() == end
    assert output_bits(saver.predict(probe)) == output_bits(never.predict(probe))


# The pool is sized once per process: the same chunks learned on pools of one
# and of four threads give the same bytes for every row of the kind table.
THREADS_SCRIPT = """
import hashlib, json, sys
sys.path[:0] = {path!r}
from conftest import KIND_SPECS, bank, heavy_frame, kind_built
df = heavy_frame(6000)
out = {{}}
for kind, specs in KIND_SPECS.items():
    if not kind_built(specs[0]):
        continue
    b = bank(*specs)
    digests = []
    for start, length in [(0, 2500), (2500, 3500)]:
        b.fit_predict(df.slice(start, length), row_base=start)
        digests.append(hashlib.sha256(b.save_bytes()).hexdigest())
    out[kind] = digests
print(json.dumps(out))
"""


def test_save_bytes_do_not_depend_on_the_thread_count():
    script = THREADS_SCRIPT.format(path=[HERE] + sys.path)
    procs = []
    for threads in ("1", "4"):
        env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_TIMING"}
        env["KESTRUNE_MAX_THREADS"] = threads
        procs.append(subprocess.Popen([sys.executable, "-c", script], env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    results = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=300)
        assert proc.returncode == 0, stderr
        results.append(json.loads(stdout))
    assert results[0].keys() == results[1].keys()
    for kind in results[0]:
        assert results[0][kind] == results[1][kind], kind


# What a save_bytes adds to the process's peak resident memory, the peak reset
# (clear_refs) just before it: the bytes are made once, in room of their own,
# and go into the bytes object moved or copied a step at a time. A bank under
# the size whose pages are moved held its bytes twice at the peak.
SAVE_PEAK_SCRIPT = """
import json, sys
import numpy as np, polars as pl
import kestrune._kestrune as kr

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

groups = int(sys.argv[1])
bank = kr.ModelBank(json.dumps([{"name": "h", "model": {"type": "holt"}, "features": [], "targets": ["y"],
                                 "halflife": 20, "group": "k"}]))
bank.fit_predict(pl.DataFrame({"k": np.arange(groups), "y": np.random.default_rng(1).normal(size=groups)}))
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS")
saved = bank.save_bytes()
print(json.dumps([len(saved), status("VmHWM") - before]))
"""


# Streams for about 24 MiB (copied into the bytes object) and 70 MiB (moved).
@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="the peak is read from /proc")
@pytest.mark.parametrize("groups", [28_000, 82_000])
def test_save_bytes_holds_its_bytes_about_once_at_the_peak(groups):
    proc = subprocess.run([sys.executable, "-c", SAVE_PEAK_SCRIPT, str(groups)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    size, peak = json.loads(proc.stdout)
    assert size > 20 << 20
    assert peak < 1.5 * size, f"{peak / 2**20:.1f} MiB at the peak for {size / 2**20:.1f} MiB of bytes"


def str_header(text):
    data = text.encode()
    assert len(data) < 32
    return bytes([0xA0 + len(data)]) + data


def test_a_fresh_bank_saves_to_a_map_of_seven_entries():
    spec = ridge("m")
    data = kr.ModelBank(specs_text(spec)).save_bytes()
    head = (b"\x87" + str_header("magic") + str_header("kestrune-bank")
            + str_header("format_version") + b"\x02"
            + str_header("schema_version") + b"\x14"
            + str_header("package_version") + str_header(kr.native_version())
            + str_header("specs") + b"\x91")
    assert data.startswith(head)
    # One empty list of streams for the one spec, and no rows fed: the five
    # trailing lists are left out.
    assert data.endswith(str_header("states") + b"\x91\x90" + str_header("rows_fed") + b"\x00")
    # Two specs: one empty list each.
    two = kr.ModelBank(specs_text(spec, ridge("n"))).save_bytes()
    assert two[0] == 0x87
    assert two.endswith(str_header("states") + b"\x92\x90\x90" + str_header("rows_fed") + b"\x00")


def test_a_fed_bank_saves_its_rows_fed():
    b = kr.ModelBank(specs_text(ridge("m", group="g", features=["a"])))
    b.fit_predict(pl.DataFrame({"a": [1.0, 2, 3, 4], "y": [1.0, 0, 1, 0], "g": ["b", None, "", "b"]}))
    data = b.save_bytes()
    assert data[0] == 0x87
    assert data.endswith(str_header("rows_fed") + b"\x04")


# ---- to a path ------------------------------------------------------------------------

@pytest.fixture()
def saved_bank():
    b = kr.ModelBank(specs_text(ridge("m")))
    b.fit_predict(pl.DataFrame({"x": [1.0, 2, 3], "y": [2.0, 4, 6.5]}))
    return b


def test_save_writes_the_bytes_whole(tmp_path, saved_bank):
    data = saved_bank.save_bytes()
    # A new file.
    target = tmp_path / "state.bin"
    assert saved_bank.save(str(target)) is None
    assert target.read_bytes() == data
    # Over an existing file, and no temporary left beside it.
    target.write_bytes(b"old")
    saved_bank.save(str(target))
    assert target.read_bytes() == data
    assert os.listdir(tmp_path) == ["state.bin"]
    # Through a symbolic link: the file it points to is replaced, the link stays.
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = real_dir / "state.bin"
    real.write_bytes(b"old")
    link = tmp_path / "link.bin"
    link.symlink_to(real)
    saved_bank.save(str(link))
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_bytes() == data
    assert os.listdir(real_dir) == ["state.bin"]


def savers():
    """A bank and a sampler, each fed a little, with the bytes save writes."""
    b = kr.ModelBank(specs_text(ridge("m")))
    b.fit_predict(pl.DataFrame({"x": [1.0, 2, 3], "y": [2.0, 4, 6.5]}))
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    rt.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [7.0, 8.0]}))
    return [(b, b.save_bytes()), (rt, None)]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@pytest.mark.parametrize("old_mode", [None, 0o600, 0o640, 0o664, 0o444],
                         ids=lambda m: "new" if m is None else oct(m))
def test_save_keeps_the_permission_bits_of_the_file_it_replaces(tmp_path, old_mode):
    for i, (saver, _) in enumerate(savers()):
        target = tmp_path / f"state{i}.bin"
        if old_mode is not None:
            target.write_bytes(b"old")
            target.chmod(old_mode)
        saver.save(str(target))
        want = 0o666 & ~current_umask() if old_mode is None else old_mode
        assert target.stat().st_mode & 0o7777 == want, type(saver)
        # Through a link the file it resolves to keeps its bits.
        link = tmp_path / f"link{i}.bin"
        link.symlink_to(target)
        saver.save(str(link))
        assert link.is_symlink() and target.stat().st_mode & 0o7777 == want


def test_save_to_the_longest_file_names(tmp_path):
    for name in ["a" * 255, "\u00e9" * 127 + "x", "\u20ac" * 85]:
        assert len(name.encode()) == 255
        for saver, data in savers():
            target = tmp_path / name
            saver.save(str(target))
            if data is not None:
                assert target.read_bytes() == data
            assert os.listdir(tmp_path) == [name]
            target.unlink()


def test_nothing_planted_beside_the_target_is_written_through(tmp_path):
    # Hard links to another file at the temporary names a process would use
    # if they were derived from its id and a count.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    planted = tmp_path / "planted"
    planted.mkdir()
    for n in range(3000):
        os.link(victim, planted / f".state.bin.tmp{os.getpid()}-{n}")
    for saver, _ in savers():
        saver.save(str(planted / "state.bin"))
        assert victim.read_bytes() == b"keep"
        assert os.stat(planted / "state.bin").st_ino != victim.stat().st_ino
    assert len(os.listdir(planted)) == 3001


def permission_denied(path):
    """True when creating a file at `path` is refused with EACCES (even as root)."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o666)
    except OSError as e:
        return e.errno == errno.EACCES
    os.close(fd)
    os.unlink(path)
    return False


def test_save_failures_name_the_path(tmp_path, saved_bank):
    (tmp_path / "old.bin").write_bytes(b"old")
    cases = [
        (str(tmp_path / "missing" / "state.bin"), FileNotFoundError,
         "No such file or directory (os error 2)"),
        (str(tmp_path), IsADirectoryError, "Is a directory (os error 21)"),
        (str(tmp_path / "old.bin") + "/state.bin", NotADirectoryError,
         "Not a directory (os error 20)"),
        (str(tmp_path / "a\0b"), OSError, "path contains a NUL character"),
        (str(tmp_path) + "/..", OSError, str(tmp_path) + "/..: not a file path"),
    ]
    if permission_denied("/sys/x"):
        cases.append(("/sys/x", PermissionError, "Permission denied (os error 13)"))
    for path, cls, text in cases:
        with pytest.raises(OSError) as info:
            saved_bank.save(path)
        assert type(info.value) is cls, path
        assert str(info.value) == f"{path}: {text}"
    assert os.listdir(tmp_path) == ["old.bin"]
    assert (tmp_path / "old.bin").read_bytes() == b"old"


# Stands in front of the C library's fsync in a child process: forcing a
# directory to the device fails with EIO, as on a failing disk.
FAILING_DIRECTORY_SYNC = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) { errno = EIO; return -1; }
  return (int)syscall(SYS_fsync, fd);
}
"""

SAVE_BOTH = """
import json, sys
import polars as pl
import kestrune._kestrune as kr
bank = kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "ew_ridge"}, "features": ["x"],
                                 "targets": ["y"], "halflife": 5}]))
bank.fit_predict(pl.DataFrame({"x": [1.0, 2.0, 3.0], "y": [1.0, 2.5, 2.0]}))
sampler = kr.RefreshTime(["a", "b"], "s", "t", "v")
sampler.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0]}))
for what, path in ((bank, sys.argv[1]), (sampler, sys.argv[2])):
    try:
        what.save(path)
    except OSError as e:
        print(type(e).__name__, e, sep="|")
print(bank.save_bytes().hex())
"""


def test_a_save_whose_directory_sync_fails_says_the_file_is_saved(tmp_path):
    """The rename is done when the directory is forced to the device: the
    error says the new file is in place."""
    shim = tmp_path / "failing_sync.so"
    source = tmp_path / "failing_sync.c"
    source.write_text(FAILING_DIRECTORY_SYNC)
    try:
        # The compiler runs without the sanitizer's runtime the tests may run under.
        built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source)],
                               capture_output=True, text=True,
                               env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    except FileNotFoundError:
        pytest.skip("no C compiler to build the failing fsync")
    assert built.returncode == 0, built.stderr
    states = tmp_path / "states"
    states.mkdir()
    paths = [str(states / "bank.bin"), str(states / "sampler.bin")]
    for p in paths:
        with open(p, "wb") as f:
            f.write(b"old")
    # After the sanitizer's runtime, when the tests run under it.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)]))
    done = subprocess.run([sys.executable, "-c", SAVE_BOTH, *paths], capture_output=True, text=True,
                          env=dict(os.environ, LD_PRELOAD=preload), timeout=120)
    assert done.returncode == 0, done.stderr
    *errors, saved = done.stdout.splitlines()
    assert errors == [f"OSError|{p}: saved; the directory could not be synced: Input/output error (os error 5)"
                      for p in paths]
    with open(paths[0], "rb") as f:
        assert f.read() == bytes.fromhex(saved)
    with open(paths[1], "rb") as f:
        assert f.read() != b"old"
    assert sorted(os.listdir(states)) == ["bank.bin", "sampler.bin"]


def test_save_takes_the_path_as_text(tmp_path, saved_bank):
    with pytest.raises(TypeError) as info:
        saved_bank.save(tmp_path / "state.bin")
    assert "while processing 'path'" in info.value.__notes__
    with pytest.raises(TypeError):
        saved_bank.save()
    with pytest.raises(TypeError):
        saved_bank.save_bytes(1)
    assert kr.ModelBank.save.__text_signature__ == "($self, path)"
    assert kr.ModelBank.save_bytes.__text_signature__ == "($self)"
    assert os.listdir(tmp_path) == []


# A child saves two states of about 20 MB in turn, over and over, until it is killed.
KILL_SCRIPT = """
import json, sys
sys.path[:0] = {path!r}
import numpy as np, polars as pl
import kestrune._kestrune as kr
target, ref = sys.argv[1], sys.argv[2]
specs = json.dumps([{{"name": "m", "model": {{"type": "ew_ridge"}}, "group": "g",
                      "features": [f"f{{i}}" for i in range(16)], "targets": ["y"],
                      "halflife": 50}}])
rng = np.random.default_rng(1)
n = 60000
df = pl.DataFrame({{f"f{{i}}": rng.normal(size=n) for i in range(16)}}).with_columns(
    y=pl.Series(rng.normal(size=n)), g=pl.Series([f"g{{i % 3000}}" for i in range(n)]))
old, new = kr.ModelBank(specs), kr.ModelBank(specs)
old.fit_predict(df.head(n // 2))
new.fit_predict(df)
for name, b in (("old", old), ("new", new)):
    with open(ref + name, "wb") as f:
        f.write(b.save_bytes())
old.save(target)
print("ready", flush=True)
while True:
    new.save(target)
    old.save(target)
"""


def unnamed_files_in(directory):
    """True when `directory`'s file system makes unnamed files, as saves do where they can."""
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600)
    except OSError:
        return False
    os.close(fd)
    return True


def test_a_save_killed_midway_leaves_a_whole_state_and_nothing_else(tmp_path):
    script = KILL_SCRIPT.format(path=[HERE] + sys.path)
    directory = tmp_path / "saves"
    directory.mkdir()
    target, ref = directory / "state.bin", str(tmp_path / "ref.")
    named_left = not unnamed_files_in(directory)
    for delay in (0.0, 0.004, 0.011, 0.025, 0.05, 0.09, 0.14, 0.2):
        proc = subprocess.Popen([sys.executable, "-c", script, str(target), ref],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "ready\n", proc.stderr.read()
            time.sleep(delay)
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
        old, new = (open(ref + name, "rb").read() for name in ("old", "new"))
        assert old != new
        assert target.read_bytes() in (old, new), delay
        # The temporary is named only once whole, just before the rename: a
        # kill in that moment may leave a whole copy, never a partial one.
        # Where the file system cannot make unnamed files, temporaries are
        # named from the start and a killed save leaves its own.
        for name in os.listdir(directory):
            if name == "state.bin":
                continue
            assert name.startswith(".state.bin.tmp"), (delay, name)
            if not named_left:
                assert (directory / name).read_bytes() in (old, new), (delay, name)
            os.unlink(directory / name)


# ---- a stopped bank ---------------------------------------------------------------------

STOPPED = ("this bank cannot go on: a chunk was refused after some of its rows had been learned, "
           "so its state holds rows whose output was never returned; rebuild it from its last "
           "save. The refusal was: ")


# The spec that stops the bank below (it reads feature a and target y).
STOPPING = {"name": "w", "model": {"type": "ew_ridge", "window": 1000,
                                   "window_budget": {"refuse": 0.01}},
            "features": ["a"], "targets": ["y"], "halflife": 50, "emit_drift": True,
            "drift_action": "reset"}


def stopped_bank(*others, columns=None):
    """A bank stopped by a chunk refused while its rows were being learned: a drift reset
    cannot be foreseen, so the window budget is refused only in the process phase.
    `others` are specs after the stopping one, `columns` a function adding their columns
    to the chunk. Returns the bank and the refusal's text."""
    b = kr.ModelBank(specs_text(STOPPING, *others))
    rng = np.random.default_rng(0)
    df = pl.DataFrame({"a": rng.normal(size=2000), "y": rng.normal(size=2000)})
    if columns is not None:
        df = columns(df)
    with pytest.raises(ValueError) as info:
        b.fit_predict(df)
    reason = str(info.value)
    assert reason.startswith('spec "w": the window\'s snapshots hold ')
    with pytest.raises(ValueError, match="^this bank cannot go on"):
        b.fit_predict(df.head(3))
    return b, reason


def test_a_stopped_bank_is_not_saved(tmp_path):
    b, reason = stopped_bank()
    with pytest.raises(ValueError) as info:
        b.save_bytes()
    assert type(info.value) is ValueError
    assert str(info.value) == STOPPED + reason
    target = tmp_path / "state.bin"
    target.write_bytes(b"old")
    with pytest.raises(OSError) as info:
        b.save(str(target))
    assert type(info.value) is OSError
    assert str(info.value) == f"{target}: {STOPPED}{reason}"
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["state.bin"]


# ---- the busy guard ---------------------------------------------------------------------

def test_saving_is_refused_while_a_learning_run_holds_the_bank(tmp_path):
    specs = specs_text(*[ridge(f"m{i}", features=["a", "b", "t"], halflife=[5, 10, 20, 40])
                         for i in range(4)])
    b = kr.ModelBank(specs)
    rng = np.random.default_rng(0)
    n = 300_000
    big = pl.DataFrame({"t": np.arange(n, dtype=np.float64), "a": rng.normal(size=n),
                        "b": rng.normal(size=n), "y": rng.normal(size=n)})
    done = threading.Event()

    def learn():
        try:
            b.fit_predict(big)
        finally:
            done.set()

    runner = threading.Thread(target=learn)
    runner.start()
    path = str(tmp_path / "state.bin")
    pending = {"save_bytes": lambda: b.save_bytes(), "save": lambda: b.save(path)}
    seen = {}
    while pending and not done.is_set():
        for name in list(pending):
            try:
                pending[name]()
            except RuntimeError as e:
                seen[name] = str(e)
                del pending[name]
        time.sleep(0.005)
    runner.join(120)
    if pending:
        pytest.skip("the learning run ended before every save was refused")
    for name, message in seen.items():
        assert message.startswith(f"ModelBank.{name}: the bank is in use on another thread")
    # Saves that ran before the run took the bank wrote a whole state; the
    # run's end state saves too.
    b.save(path)
    assert open(path, "rb").read() == b.save_bytes()


# ---- the refresh-time sampler's state file ------------------------------------------------

def mp_str(text):
    data = text.encode()
    assert len(data) < 32
    return bytes([0xA0 + len(data)]) + data


def mp_uint(n):
    assert 0 <= n < 128
    return bytes([n])


def mp_f64(x):
    return b"\xcb" + struct.pack(">d", x)


def mp_map(*entries):
    return bytes([0x80 + len(entries)]) + b"".join(mp_str(k) + v for k, v in entries)


def mp_array(*items):
    return bytes([0x90 + len(items)]) + b"".join(items)


NIL, TRUE, FALSE = b"\xc0", b"\xc3", b"\xc2"


def series(last, seen, ticks):
    return mp_map(("last", mp_f64(last)), ("seen", TRUE if seen else FALSE), ("ticks", mp_uint(ticks)))


def grid(pending, *members):
    return mp_map(("series", mp_array(*members)), ("pending", mp_uint(pending)))


def refresh_file(names, pairs, grouped, kind, states, last_time):
    return mp_map(("magic", mp_str("kestrune refresh_time")), ("version", b"\x01"),
                  ("names", mp_array(*map(mp_str, names))), ("pairs", TRUE if pairs else FALSE),
                  ("grouped", TRUE if grouped else FALSE),
                  ("kind", NIL if kind is None else mp_str(kind)),
                  ("states", mp_array(*states)), ("last_time", mp_array(*last_time)))


def key(k):
    return NIL if k is None else mp_str(k)


def saved(rt, path):
    assert rt.save(str(path)) is None
    return path.read_bytes()


def test_sampler_state_file_bytes(tmp_path):
    target = tmp_path / "rt.bin"
    # Never fed: grouped as made, no kind, no groups.
    assert saved(kr.RefreshTime(["a", "b"], "s", "t", "v"), target) == refresh_file(
        ["a", "b"], False, False, None, [], [])
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group="g")
    assert saved(rt, target) == refresh_file(["a", "b"], False, True, None, [], [])

    # Grouped on a temporal clock, groups met in the order b, null, a: saved
    # null first, then a, then b. The null group completed a point at its
    # second row; a clock before 1970 is a negative count of nanoseconds.
    df = pl.DataFrame({
        "s": ["b", "a", "a", "b", "a"],
        "t": pl.Series([10, 20, -50, -5, 40]).cast(pl.Datetime("ns")),
        "v": [2.0, 3.0, 1.0, 4.0, 5.0],
        "g": ["b", "a", None, None, "a"],
    })
    assert len(rt.feed(df)) == 1
    assert saved(rt, target) == refresh_file(
        ["a", "b"], False, True, "Temporal",
        [mp_array(key(None), mp_array(grid(2, series(1.0, False, 0), series(4.0, False, 0)))),
         mp_array(key("a"), mp_array(grid(1, series(5.0, True, 2), series(0.0, False, 0)))),
         mp_array(key("b"), mp_array(grid(1, series(0.0, False, 0), series(2.0, True, 1))))],
        [mp_array(key(None), mp_map(("Nanos", b"\xfb"))),
         mp_array(key("a"), mp_map(("Nanos", mp_uint(40)))),
         mp_array(key("b"), mp_map(("Nanos", mp_uint(10))))])

    # Pairs over three names without a group column: the one key is the
    # empty text, and it holds a grid per pair, (a, b), (a, c), (b, c).
    rt = kr.RefreshTime(["a", "b", "c"], "s", "t", "v", pairs=True)
    rt.feed(pl.DataFrame({"s": ["a"], "t": [1.5], "v": [7.0]}))
    ticked = grid(1, series(7.0, True, 1), series(0.0, False, 0))
    assert saved(rt, target) == refresh_file(
        ["a", "b", "c"], True, False, "Numeric",
        [mp_array(key(""), mp_array(ticked, ticked,
                                    grid(2, series(0.0, False, 0), series(0.0, False, 0))))],
        [mp_array(key(""), mp_map(("Number", mp_f64(1.5))))])
    assert os.listdir(tmp_path) == ["rt.bin"]


def test_sampler_save_to_a_path(tmp_path):
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    target = tmp_path / "rt.bin"
    target.write_bytes(b"old")
    first = saved(rt, target)
    assert first != b"old"
    rt.feed(pl.DataFrame({"s": ["a"], "t": [1.0], "v": [7.0]}))
    assert saved(rt, target) != first
    assert os.listdir(tmp_path) == ["rt.bin"]
    missing = str(tmp_path / "missing" / "rt.bin")
    with pytest.raises(FileNotFoundError) as info:
        rt.save(missing)
    assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
    with pytest.raises(TypeError) as info:
        rt.save(target)
    assert "while processing 'path'" in info.value.__notes__
    assert kr.RefreshTime.save.__text_signature__ == "($self, path)"
    methods = [k for k in vars(kr.RefreshTime) if not k.startswith("__")]
    assert methods.index("save") < methods.index("feed")


def test_sampler_save_changes_nothing(tmp_path):
    rng = np.random.default_rng(3)
    n = 3000
    df = pl.DataFrame({"s": rng.choice(["a", "b", "c"], n), "t": np.arange(n, dtype=np.float64),
                       "v": rng.normal(size=n),
                       "g": [[None, "x", "y"][i] for i in rng.integers(0, 3, n)]})
    saver, never = (kr.RefreshTime(["a", "b", "c"], "s", "t", "v", group="g", pairs=True)
                    for _ in range(2))
    saver.feed(df.head(1000))
    never.feed(df.head(1000))
    mid = saved(saver, tmp_path / "mid.bin")
    assert saved(saver, tmp_path / "again.bin") == mid
    assert saver.feed(df.slice(1000)).equals(never.feed(df.slice(1000)))
    end = saved(never, tmp_path / "never.bin")
    assert end != mid
    assert saved(saver, tmp_path / "end.bin") == end
