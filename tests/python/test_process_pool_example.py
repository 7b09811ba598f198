"""examples/process_pool.py: a worker process per partition of the groups,
each with a bank of its own, gives one bank's outputs in the chunks' row order
(started after this process used Polars, which a fork would not survive); each
worker's bank pool is its share of the cores; a refused piece or a lost worker
is an error in the driver, not a hang."""

import json
import os
import pathlib
import sys

import polars as pl
import pytest
from conftest import output_bits

import kestrune._kestrune as kr

# The workers import the example by name: they start with this sys.path.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import process_pool as example  # noqa: E402


def chunks_of(df, rows):
    return [df.slice(start, rows) for start in range(0, df.height, rows)]


def one_bank(chunks):
    bank = kr.ModelBank(json.dumps(example.SPECS))
    return bank, pl.concat([pl.DataFrame(bank.fit_predict(c)) for c in chunks])


@pytest.mark.parametrize("method, partitions, symbols, chunk_rows", [
    ("forkserver", 3, 40, 700),
    # More partitions than groups in some chunks: empty pieces.
    ("spawn", 4, 3, 50),
])
def test_partitions_in_worker_processes_give_one_banks_outputs(method, partitions, symbols,
                                                               chunk_rows):
    chunks = chunks_of(example.demo_frame(n=3000, symbols=symbols, seed=2), chunk_rows)
    with example.BankPool(example.SPECS, partitions, "sym", method=method) as pool:
        got = pl.concat([pool.feed(c) for c in chunks])
        banks = pool.close()
    one, want = one_bank(chunks)
    assert output_bits(got.get_columns()) == output_bits(want.get_columns())
    share = max(1, len(os.sched_getaffinity(0)) // partitions)
    assert pool.threads == [share] * partitions
    # The banks that came back hold every group, each once.
    for spec, groups in enumerate(one.groups()):
        assert sorted(g for b in banks for g in b.groups()[spec]) == groups


def test_partitions_follow_a_stable_hash_of_the_key():
    # CRC-32 of the key's text: the same in every process and run, unlike hash().
    assert [example.partition_of(k, 4) for k in ["S000", "S001", "AAPL", "", 7, None]] == \
        [3, 1, 0, 0, 2, 0]


@pytest.fixture
def pool():
    with example.BankPool(example.SPECS, 2, "sym") as p:
        yield p


def test_a_refused_piece_is_raised_in_the_driver(pool):
    first, second = chunks_of(example.demo_frame(n=400, symbols=5), 200)
    pool.feed(second)
    with pytest.raises(ValueError, match='clock column "t" goes backwards'):
        pool.feed(first)


def test_a_lost_worker_is_an_error_not_a_hang(pool):
    pool.workers[1].kill()
    with pytest.raises(RuntimeError, match=r"partition 1's worker ended \(exit code -9\)"):
        pool.feed(example.demo_frame(n=200, symbols=5))
