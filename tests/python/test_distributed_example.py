"""examples/distributed_banks.py: banks partitioned by group on dask.distributed
workers give what one bank gives, through a lost worker and a lost driver that
a new one takes over from the checkpoints; another run's files are never taken
for this one's; and the guards it leans on refuse pieces that arrive out of
order."""

import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys

import polars as pl
import pytest
from polars.testing import assert_frame_equal

import kestrune._kestrune as kr

# Worker processes under the sanitizer would each report what dask and
# CPython keep until exit, and so would the test process itself once dask has
# loaded OpenSSL; the example runs no native code that the rest of the suite
# does not run there.
if os.environ.get("KESTRUNE_SANITIZED"):
    pytest.skip("dask under the sanitizer", allow_module_level=True)

pytest.importorskip("dask")
dd = pytest.importorskip("dask.distributed")

# The workers import the example by name: they start with this sys.path.
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import distributed_banks as example  # noqa: E402

# A driver's own interpreter finds the module this one runs.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [str(pathlib.Path(kr.__file__).resolve().parents[1]), os.environ.get("PYTHONPATH", "")]))

THREADS_PER_WORKER = 2


# Any free port for the scheduler's web server: shares run side by side, and
# 8787, its default (even with no dashboard), would be taken by the first.
@pytest.fixture(scope="module")
def client():
    with dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                         env={"KESTRUNE_MAX_THREADS": str(THREADS_PER_WORKER)}) as cluster, \
            dd.Client(cluster) as c:
        yield c


def test_partitioned_banks_through_a_lost_worker_give_one_banks_outputs(client, tmp_path):
    df = example.demo_frame(n=3000, symbols=30, seed=4)
    directory = example.new_run(tmp_path, partitions=3, chunk_rows=400)
    stood, rebuilt = example.run(client, df, directory, checkpoint_every=2, lose_after=3)
    assert stood == [0, 0, 0] and rebuilt >= 1
    assert_frame_equal(example.outputs(directory), example.one_bank(df, chunk_rows=400))
    # Each worker's bank pool is its own share, as the cluster's env set it.
    assert set(client.run(kr.thread_pool_size).values()) == {THREADS_PER_WORKER}
    # Everything is on storage, in the run's own directory: its marker, each
    # piece's outputs and the last checkpoint of each partition only. 8
    # chunks, saved after every second, so each bank stands before piece 8
    # and holds its partition's groups.
    assert [p.name for p in tmp_path.iterdir()] == [os.path.basename(directory)]
    assert sorted(os.listdir(directory)) == sorted(
        ["run.json"] + [f"part{p:03d}-next000008.kst" for p in range(3)]
        + [f"part{p:03d}-piece{c:06d}.parquet" for p in range(3) for c in range(8)])
    for p in range(3):
        saved = example.BankActor(json.dumps(example.SPECS),
                                  os.path.join(directory, f"part{p:03d}-next000008.kst"))
        assert saved.next_piece == 8
        assert {example.partition_of(g, 3) for g, _, _ in saved.bank.groups()[0]} == {p}


class DriverLost(Exception):
    pass


def lose_driver_at_save(monkeypatch, call):
    """The driver ends with its `call`-th save of a bank, before it."""
    real, calls = example.Partition.save, [0]

    def save(self):
        calls[0] += 1
        if calls[0] == call:
            raise DriverLost
        real(self)
    monkeypatch.setattr(example.Partition, "save", save)


@pytest.mark.parametrize("stop_after, lost_at_save, stood, symbols", [
    # Stopped mid-stream: piece 4 fed, its outputs written, not saved.
    (5, None, [4, 4, 4], 30),
    # Lost in the third round of saves, partition 0's bank saved: each
    # partition goes on from its own piece.
    (None, 8, [6, 4, 4], 30),
    # Two groups in three partitions: a bank of no groups, fed empty pieces.
    (5, None, [4, 4, 4], 2),
])
def test_a_new_driver_goes_on_from_each_partitions_newest_checkpoint(
        client, tmp_path, monkeypatch, stop_after, lost_at_save, stood, symbols):
    df = example.demo_frame(n=3000, symbols=symbols, seed=5)
    directory = example.new_run(tmp_path, partitions=3, chunk_rows=300)
    with monkeypatch.context() as m:
        if lost_at_save:
            lose_driver_at_save(m, lost_at_save)
        try:
            example.run(client, df, directory, checkpoint_every=2, stop_after=stop_after)
        except DriverLost:
            pass
    # What a driver lost on the way may leave: an older checkpoint beside the
    # newest (lost before removing it) and a save's temporary file.
    older = os.path.join(directory, "part001-next000002.kst")
    shutil.copy(os.path.join(directory, f"part001-next{stood[1]:06d}.kst"), older)
    stray = os.path.join(directory, ".part002-next000010.kst.tmp00000000deadbeef")
    with open(stray, "wb") as f:
        f.write(b"half a state")
    # A new driver knows the run by its directory alone.
    again = example.open_run(tmp_path, os.path.basename(directory))
    assert example.run(client, df, again, checkpoint_every=2) == (stood, 0)
    assert not os.path.exists(older) and not os.path.exists(stray)
    assert_frame_equal(example.outputs(directory), example.one_bank(df, chunk_rows=300))
    assert sorted(n for n in os.listdir(directory) if n.endswith(".kst")) == \
        [f"part{p:03d}-next000010.kst" for p in range(3)]


def test_another_runs_files_are_never_taken_for_this_ones(client, tmp_path):
    df = example.demo_frame(n=1200, symbols=12, seed=6)
    first = example.new_run(tmp_path, partitions=2, chunk_rows=300)
    example.run(client, df, first)
    before = {n: open(os.path.join(first, n), "rb").read() for n in os.listdir(first)}
    # A second run into the same directory: its own, cut and split otherwise.
    second = example.new_run(tmp_path, partitions=3, chunk_rows=200)
    assert second != first
    example.run(client, df, second, stop_after=2)
    assert example.run(client, df, example.open_run(tmp_path, os.path.basename(second))) == \
        ([0, 0, 0], 0)
    assert_frame_equal(example.outputs(second), example.one_bank(df, chunk_rows=200))
    assert {n: open(os.path.join(first, n), "rb").read() for n in os.listdir(first)} == before


def test_a_run_that_is_not_this_ones_is_refused(tmp_path):
    directory = example.new_run(tmp_path, partitions=2, chunk_rows=300)
    run_id = os.path.basename(directory)
    with open(os.path.join(directory, "run.json")) as f:
        marker = json.load(f)
    # A run copied under another name holds the marker of the first.
    shutil.copytree(directory, tmp_path / "run-copy")
    other_specs = tmp_path / "run-other"
    other_specs.mkdir()
    specs = [dict(s, halflife=10) for s in example.SPECS]
    (other_specs / "run.json").write_text(json.dumps(dict(marker, run="run-other", specs=specs)))
    for given, message in [
        ("run-none", f"no run run-none in {tmp_path}"),
        ("../" + run_id, f"'../{run_id}' is not a run id (run-...)"),
        ("run-copy", f"holds the marker of run {run_id}, not of run-copy"),
        ("run-other", "run run-other was started with other specs than this driver's"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            example.open_run(tmp_path, given)
    assert example.open_run(tmp_path, run_id) == directory


@pytest.fixture(scope="module")
def stopped_run(client, tmp_path_factory):
    """A run of 3 partitions cut in 300-row chunks, stopped after 5 chunks and
    saved after every second: each bank's checkpoint is past chunk 3."""
    df = example.demo_frame(n=3000, symbols=30, seed=7)
    directory = example.new_run(tmp_path_factory.mktemp("stopped"), partitions=3, chunk_rows=300)
    example.run(client, df, directory, checkpoint_every=2, stop_after=5)
    return df, directory


def files_of(directory):
    return {n: open(os.path.join(directory, n), "rb").read() for n in os.listdir(directory)}


KEPT = ("; a run keeps the partition count and chunk size it was started with: put those back, or start "
        "a new run")


@pytest.mark.parametrize("edit, message", [
    # Chunks cut otherwise would leave rows never learned, or learn them twice.
    pytest.param({"chunk_rows": 400}, "run.json disagrees with the run's files: it gives chunks "
                 "of 400 rows, so chunk 3 is rows 1200 to 1599, and the outputs of its pieces, "
                 "which part000-next000004.kst is past, hold rows 900 to 1199", id="longer chunks"),
    pytest.param({"chunk_rows": 200}, "run.json disagrees with the run's files: it gives chunks "
                 "of 200 rows, so chunk 3 is rows 600 to 799, and the outputs of its pieces",
                 id="shorter chunks"),
    pytest.param({"chunk_rows": 1000}, "run.json disagrees with the run's files: it gives chunks "
                 "of 1000 rows, so a stream of 3000 rows has 3 chunks, and part000-next000004.kst "
                 "is past chunk 3", id="checkpoints past the stream"),
    # Partitions added would be fed from the start beside the others'
    # checkpoints; dropped, their files would be left out.
    pytest.param({"partitions": 6}, "run.json disagrees with the run's files: it gives 6 "
                 "partitions, and part003-piece000003.parquet is missing, though "
                 "part000-next000004.kst is past chunk 3", id="more partitions"),
    pytest.param({"partitions": 2}, "run.json disagrees with the run's files: it gives 2 "
                 "partitions, and part002-next000004.kst is of partition 2", id="fewer partitions"),
    pytest.param({"partitions": 0}, 'run.json: "partitions" must be a whole number of at least 1, '
                 "not 0", id="no partitions"),
    pytest.param({"partitions": True}, 'run.json: "partitions" must be a whole number of at least '
                 "1, not true", id="Boolean partitions"),
    pytest.param({"chunk_rows": "300"}, 'run.json: "chunk_rows" must be a whole number of at least '
                 '1, not "300"', id="chunk size as text"),
    pytest.param({"chunk_rows": None}, 'run.json: not a run marker (no "chunk_rows")',
                 id="no chunk size"),
    pytest.param("[]", "run.json: not a run marker (not a JSON object)", id="a list"),
    pytest.param("truncated", "run.json: not a run marker (Unterminated string starting at: ",
                 id="truncated"),
])
def test_a_marker_that_disagrees_with_the_runs_files_or_does_not_parse_is_refused(
        client, stopped_run, tmp_path, edit, message):
    df, stopped = stopped_run
    directory = str(tmp_path / os.path.basename(stopped))
    shutil.copytree(stopped, directory)
    path = os.path.join(directory, "run.json")
    with open(path) as f:
        text = f.read()
    if edit == "truncated":
        text = text[:text.index('"run-') + 8]
    elif isinstance(edit, dict):
        marker = dict(json.loads(text), **edit)
        text = json.dumps({k: v for k, v in marker.items() if v is not None})
    else:
        text = edit
    with open(path, "w") as f:
        f.write(text)
    before = files_of(directory)
    with pytest.raises(ValueError) as refused:
        example.run(client, df, directory)
    # The marker's file is named first; a marker that parses but cuts or
    # splits the stream otherwise than the run's files says what to do.
    assert str(refused.value).startswith(path)
    assert message in str(refused.value)
    assert str(refused.value).endswith(KEPT) == ("disagrees" in message)
    assert files_of(directory) == before


@pytest.mark.parametrize("damage, message", [
    # Learned by every partition's checkpoint (each is past chunk 3): nothing
    # can write it again.
    pytest.param("remove part002-piece000001.parquet", "{d}/part002-piece000001.parquet is "
                 "missing, though part002-next000004.kst is past chunk 1: its outputs are lost, "
                 "and the partition has no checkpoint before that chunk to learn it again; put "
                 "the file back, or start a new run", id="an earlier chunk's outputs removed"),
    pytest.param("truncate part001-piece000000.parquet",
                 "{d}/part001-piece000000.parquet: not a readable outputs file (",
                 id="outputs truncated"),
    pytest.param("truncate part001-next000004.kst", "{d}/part001-next000004.kst: not a kestrune "
                 "bank state file (", id="a checkpoint truncated"),
])
def test_a_damaged_file_of_the_run_is_refused_naming_it(client, stopped_run, tmp_path, damage,
                                                         message):
    df, stopped = stopped_run
    directory = str(tmp_path / os.path.basename(stopped))
    shutil.copytree(stopped, directory)
    what, name = damage.split()
    path = os.path.join(directory, name)
    if what == "remove":
        os.remove(path)
    else:
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) // 2)
    with pytest.raises(ValueError) as refused:
        example.run(client, df, directory)
    assert str(refused.value).startswith(message.format(d=directory))


def test_an_outputs_file_a_partition_will_write_again_is_no_fault(client, tmp_path, monkeypatch):
    """Lost in a round of saves, partition 0 stands past chunk 4 and the
    others before it: their outputs of chunk 4 are written again as they are
    fed it, so one removed is no fault."""
    df = example.demo_frame(n=3000, symbols=30, seed=5)
    directory = example.new_run(tmp_path, partitions=3, chunk_rows=300)
    lose_driver_at_save(monkeypatch, 8)
    with pytest.raises(DriverLost):
        example.run(client, df, directory, checkpoint_every=2)
    monkeypatch.undo()
    os.remove(os.path.join(directory, "part001-piece000004.parquet"))
    assert example.run(client, df, directory, checkpoint_every=2) == ([6, 4, 4], 0)
    assert_frame_equal(example.outputs(directory), example.one_bank(df, chunk_rows=300))


KILLED_AT_ITS_FIRST_CHUNK = """
import contextlib, os, signal, sys
import dask.distributed
sys.path.insert(0, {examples!r})
import distributed_banks as example

class NoCluster(contextlib.nullcontext):  # the driver is lost before it uses one
    def __init__(self, *args, **kwargs):
        super().__init__()

def run(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGKILL)

dask.distributed.LocalCluster = dask.distributed.Client = NoCluster
example.run = run
sys.argv[:] = ["distributed_banks.py", *{argv!r}]
example.main()
"""


def driver(tmp_path, script, *args):
    return subprocess.run([sys.executable, "-c", script.format(
        examples=str(EXAMPLES), argv=["--checkpoints", str(tmp_path), *args])],
        env=ENV, capture_output=True, text=True, timeout=120)


def test_a_driver_names_its_run_as_it_starts(tmp_path):
    lost = driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK)
    assert lost.returncode == -9, lost.stderr
    (run_id,) = os.listdir(tmp_path)
    assert lost.stdout == (f"{run_id}: a new run in {tmp_path / run_id}; if this driver is lost, "
                           f"go on with --resume {run_id}\n")
    # A marker that does not parse is refused before any worker starts.
    marker = tmp_path / run_id / "run.json"
    marker.write_text(marker.read_text()[:20])
    refused = driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK, "--resume", run_id)
    assert refused.returncode == 1 and refused.stdout == ""
    assert refused.stderr.startswith(f"distributed_banks.py: {marker}: not a run marker (")


DRIVER = """
import sys
sys.path.insert(0, {examples!r})
import distributed_banks as example
sys.argv[:] = ["distributed_banks.py", *{argv!r}]
example.main()
"""


def test_a_checkpoint_that_does_not_load_ends_the_driver_naming_it(client, tmp_path):
    # The demo's stream as the command line cuts it, saved after chunk 2.
    directory = example.new_run(tmp_path)
    example.run(client, example.demo_frame(), directory, stop_after=3)
    path = os.path.join(directory, "part002-next000003.kst")
    with open(path, "r+b") as f:
        f.truncate(100)
    done = driver(tmp_path, DRIVER, "--resume", os.path.basename(directory))
    assert done.returncode == 1
    # Its last words, not a worker's traceback.
    assert done.stderr.splitlines()[-1].startswith(
        f"distributed_banks.py: {path}: not a kestrune bank state file ("), done.stderr


def test_a_run_is_fed_by_one_driver_at_a_time(tmp_path):
    # A driver killed at its first chunk has passed the lock; it holds the run
    # until it ends, however it ends.
    first = driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK)
    assert first.returncode == -9, first.stderr
    (run_id,) = os.listdir(tmp_path)
    again = driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK, "--resume", run_id)
    assert again.returncode == -9, again.stderr
    # While another driver feeds it, the run is refused at once, naming the
    # run and that driver; nothing of the run is touched.
    directory = tmp_path / run_id
    held = example.hold_run(str(directory))
    try:
        before = files_of(directory)
        refused = driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK, "--resume", run_id)
        assert files_of(directory) == before
    finally:
        held.close()
    assert refused.returncode == 1 and refused.stdout == ""
    lock = directory / "run.lock"
    assert re.fullmatch(
        rf"distributed_banks.py: run {run_id} is held by another driver \(pid {os.getpid()} on "
        rf"{re.escape(socket.gethostname())}, since [-0-9]+ [:0-9]+; {re.escape(str(lock))}\): "
        r"wait for it to end, or stop it, before going on with the run\n", refused.stderr)
    # Let go, the run goes on.
    assert driver(tmp_path, KILLED_AT_ITS_FIRST_CHUNK, "--resume", run_id).returncode == -9


def test_partitions_follow_a_stable_hash_of_the_key():
    # CRC-32 of the key's text: the same in every process and run, unlike hash().
    keys = ["S000", "S001", "AAPL", "", 7]
    assert [example.partition_of(k, 4) for k in keys] == [3, 1, 0, 0, 2]
    assert example.partition_of(7, 4) == example.partition_of("7", 4)
    assert example.partition_of(None, 4) == 0


def specs_without_clock():
    return [{k: v for k, v in s.items() if k not in ("clock", "max_dclock")} for s in example.SPECS]


@pytest.mark.parametrize("clocked, refused", [(True, True), (False, False)])
def test_a_chunk_fed_out_of_order_is_refused_only_under_a_clock(clocked, refused):
    """What the example's order guards are for: without a clock a bank learns
    a chunk that arrived late as if it came next, and says nothing."""
    df = example.demo_frame(n=900)
    specs = json.dumps(example.SPECS if clocked else specs_without_clock())
    first, second, third = (df.slice(a, 300) for a in (0, 300, 600))
    bank = kr.ModelBank(specs)
    bank.fit_predict(first)
    bank.fit_predict(third, row_base=600)
    before = bank.save_bytes()
    if refused:
        with pytest.raises(ValueError, match='clock column "t" goes backwards'):
            bank.fit_predict(second, row_base=300)
        assert bank.save_bytes() == before
    else:
        bank.fit_predict(second, row_base=300)
        in_order = kr.ModelBank(specs)
        for a, piece in ((0, first), (300, second), (600, third)):
            in_order.fit_predict(piece, row_base=a)
        assert bank.save_bytes() != in_order.save_bytes()


def test_an_actor_refuses_a_piece_that_is_not_the_next(tmp_path):
    specs = json.dumps(example.SPECS)
    actor = example.BankActor(specs)
    pieces = [p.with_row_index("_row") for p in (example.demo_frame(n=200).slice(a, 100) for a in (0, 100))]
    with pytest.raises(ValueError, match="piece 1 arrived where piece 0 was due"):
        actor.feed(1, pieces[1], str(tmp_path / "a1.parquet"))
    assert not (tmp_path / "a1.parquet").exists()
    assert actor.feed(0, pieces[0], str(tmp_path / "a0.parquet")) == 100
    resumed = example.BankActor(specs, actor.checkpoint(str(tmp_path), 0))
    resumed.feed(1, pieces[1], str(tmp_path / "r1.parquet"))
    actor.feed(1, pieces[1], str(tmp_path / "a1.parquet"))
    assert pl.read_parquet(tmp_path / "r1.parquet").equals(pl.read_parquet(tmp_path / "a1.parquet"))
