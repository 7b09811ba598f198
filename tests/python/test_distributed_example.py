"""examples/distributed_banks.py: banks partitioned by group on dask.distributed
workers give what one bank gives, through a lost worker; and the guards it
leans on refuse pieces that arrive out of order."""

import json
import os
import pathlib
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
    got, rebuilt = example.run(client, df, tmp_path, partitions=3, chunk_rows=400,
                               checkpoint_every=2, lose_after=3)
    assert rebuilt >= 1
    assert_frame_equal(got, example.one_bank(df, chunk_rows=400))
    # Each worker's bank pool is its own share, as the cluster's env set it.
    assert set(client.run(kr.thread_pool_size).values()) == {THREADS_PER_WORKER}
    # The checkpoints are on storage, the last one of each partition only:
    # 8 chunks, saved after every second, so each bank stands before piece 8
    # and holds its partition's groups.
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"part{p:03d}-next000008.kst" for p in range(3)]
    for p in range(3):
        saved = example.BankActor(json.dumps(example.SPECS), str(tmp_path / f"part{p:03d}-next000008.kst"))
        assert saved.next_piece == 8
        assert {example.partition_of(g, 3) for g, _, _ in saved.bank.groups()[0]} == {p}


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
        actor.feed(1, pieces[1])
    actor.feed(0, pieces[0])
    resumed = example.BankActor(specs, actor.checkpoint(str(tmp_path), 0))
    assert resumed.feed(1, pieces[1]).equals(actor.feed(1, pieces[1]))
