"""examples/process_pool.py: a worker process per partition of the groups,
each with a bank of its own, gives one bank's outputs in the chunks' row order
(started after this process used Polars, which a fork would not survive); each
worker's bank pool is its share of the cores; a refused piece or a lost worker
is an error in the driver, not a hang."""

import json
import os
import pathlib
import re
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


def keys_arriving_late(n=1200, seed=3):
    """demo_frame's rows whose group is one of more symbols as the stream goes
    on (later chunks bring keys the driver has not seen), a few of them null."""
    df = example.demo_frame(n=n, symbols=40, seed=seed)
    ranks = [None if i % 97 == 5 else (i * 7919) % (3 + i // 40) for i in range(n)]
    return df.with_columns(sym=pl.Series(ranks, dtype=pl.Int64))


@pytest.mark.parametrize("keys", ["String", "Categorical", "Enum", "Int64", "Boolean"])
def test_every_key_type_goes_to_its_hashed_partition_in_every_chunk(keys):
    df = keys_arriving_late()
    if keys == "Boolean":
        df = df.with_columns(pl.col("sym") % 2 == 0)
    elif keys != "Int64":
        df = df.with_columns(pl.format("S{}", "sym"))
        if keys != "String":
            dtype = pl.Categorical if keys == "Categorical" else \
                pl.Enum(sorted(df["sym"].drop_nulls().unique()))
            df = df.with_columns(pl.col("sym").cast(dtype))
    # A column of the user's under the name the driver splits by.
    df = df.with_columns(_part=pl.lit("mine"))
    chunks = chunks_of(df, 150)
    with example.BankPool(example.SPECS, 3, "sym") as pool:
        got = pl.concat([pool.feed(c) for c in chunks])
        banks = pool.close()
    _, want = one_bank(chunks)
    assert output_bits(got.get_columns()) == output_bits(want.get_columns())
    # Each key learned by the bank of its partition, whatever chunk brought it
    # (groups() names a Boolean key by its text).
    def text(k):
        return k if k is None else str(k).lower() if isinstance(k, bool) else str(k)

    for p, bank in enumerate(banks):
        want_keys = {text(k) for k in df["sym"].to_list() if example.partition_of(k, 3) == p}
        assert {text(g[0]) for g in bank.groups()[0]} == want_keys


def test_partitions_follow_a_stable_hash_of_the_key():
    # CRC-32 of the key's text: the same in every process and run, unlike hash().
    assert [example.partition_of(k, 4) for k in ["S000", "S001", "AAPL", "", 7, None]] == \
        [3, 1, 0, 0, 2, 0]


@pytest.fixture
def pool():
    with example.BankPool(example.SPECS, 2, "sym") as p:
        yield p


def test_a_refused_piece_is_raised_in_the_driver(pool):
    first, second, third = chunks_of(example.demo_frame(n=600, symbols=5), 200)
    pool.feed(second)
    # Refused in both partitions: each bank is left as it was, like one bank,
    # and the pool goes on in step.
    with pytest.raises(ValueError, match='clock column "t" goes backwards'):
        pool.feed(first)
    got = pool.feed(third)
    one = kr.ModelBank(json.dumps(example.SPECS))
    one.fit_predict(second)
    with pytest.raises(ValueError):
        one.fit_predict(first)
    want = pl.DataFrame(one.fit_predict(third))
    assert output_bits(got.get_columns()) == output_bits(want.get_columns())


def clock_back_at(chunk, row):
    """`chunk` with the clock of its row `row` set before every clock of the stream."""
    at = pl.int_range(pl.len()) == row
    return chunk.with_columns(t=pl.when(at).then(-1.0).otherwise(pl.col("t")))


def past_the_spec(message):
    """The refusal without the spec it names: when a row's clock steps back,
    every spec on that clock refuses it, and the clock pass names whichever
    one its threads met first."""
    name, rest = re.fullmatch(r'spec "([^"]+)": (.*)', message, re.S).groups()
    assert name in {s["name"] for s in example.SPECS}
    return rest


@pytest.mark.parametrize("symbols, stops", [
    # The other partition took its piece: the pool no longer stands where one
    # bank would.
    (5, True),
    # One group: the other partition's piece is empty, so nothing was learned
    # and the pool goes on as one bank does.
    (1, False),
])
def test_a_chunk_refused_after_partitions_learned_their_pieces_stops_the_pool(
        pool, symbols, stops):
    first, second, third = chunks_of(example.demo_frame(n=900, symbols=symbols, seed=1), 300)
    # Row 207 of the chunk is a later row of its partition's piece when the
    # chunk's other rows go to the other partition.
    second = clock_back_at(second, 207)
    one = kr.ModelBank(json.dumps(example.SPECS))
    one.fit_predict(first)
    with pytest.raises(ValueError) as want:
        one.fit_predict(second)
    assert "at row 207 " in str(want.value)
    pool.feed(first)
    with pytest.raises(ValueError) as got:
        pool.feed(second)
    stopped = ("this pool cannot go on: a chunk was refused after some partitions had learned "
               "their pieces of it, so their banks hold rows whose output was never returned; "
               "go back to the banks' last checkpoints. The refusal was: ")
    # Said by the refusal itself: the refused partition's own text says its
    # bank was not updated, which is not the pool's case.
    assert str(got.value).startswith(stopped) == stops
    refusal = str(got.value).removeprefix(stopped)
    # The row the user can find in the chunk, not the row of the piece.
    assert past_the_spec(refusal) == past_the_spec(str(want.value))
    if stops:
        for call in (lambda: pool.feed(third), pool.close):
            with pytest.raises(ValueError) as again:
                call()
            assert str(again.value) == str(got.value)
    else:
        got = pool.feed(third)
        want = pl.DataFrame(one.fit_predict(third))
        assert output_bits(got.get_columns()) == output_bits(want.get_columns())


def test_a_partition_whose_bank_stopped_stops_the_pool():
    # A window over its budget is refused while the group's rows are being
    # learned: the bank of the piece's only group has learned some of them.
    specs = [{"name": "w", "model": {"type": "ew_ridge", "window": 1000,
                                     "window_budget": {"refuse": 0.01}},
              "features": ["x"], "targets": ["y"], "halflife": 50, "emit_drift": True,
              "drift_action": "reset", "group": "sym"}]
    df = example.demo_frame(n=2000, symbols=1)
    with example.BankPool(specs, 2, "sym") as pool:
        with pytest.raises(ValueError, match="past window_budget") as refused:
            pool.feed(df)
        assert str(refused.value).startswith("this pool cannot go on: ")
        with pytest.raises(ValueError) as again:
            pool.feed(df.head(10))
        assert str(again.value) == str(refused.value)


def test_a_lost_worker_is_an_error_not_a_hang(pool):
    pool.workers[1].kill()
    with pytest.raises(RuntimeError, match=r"partition 1's worker ended \(exit code -9\)"):
        pool.feed(example.demo_frame(n=200, symbols=5))
