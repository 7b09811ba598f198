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
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import distributed_banks as example  # noqa: E402

THREADS_PER_WORKER = 2


@pytest.fixture(scope="module")
def client():
    with dd.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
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
