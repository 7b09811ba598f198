"""Bank runs end to end over real Polars frames: the dtypes each role reads,
nulls, chunked and sliced frames, temporal clocks, the refusals of extraction
and of ordered group keys, closed-form references and groups. (The checks
every kind passes, the pool's size and the input's cut among them, are in
test_kinds.py.)"""

import datetime as dt
import pickle

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_series_equal

import kestrune._kestrune as kr
from conftest import (all_kind_specs, assert_outputs_equal, bank, heavy_frame, output_bits, refusal,
                      ridge, run, child)

N = 48


def numbers_frame(seed=0, n=N + 10):
    rng = np.random.default_rng(seed)
    x = rng.integers(-4, 5, n).astype(np.float64)
    return pl.DataFrame({
        "x": x,
        "y": 2 * x + rng.integers(-2, 3, n),
        "v": rng.integers(0, 4, n).astype(np.float64),
        "t": np.cumsum(rng.integers(0, 3, n)).astype(np.float64),
    })


def with_nulls(s, every=5):
    mask = pl.Series([i % every == 2 for i in range(len(s))])
    return pl.select(pl.when(mask).then(None).otherwise(s).alias(s.name)).to_series()


def odd_pieces(df):
    """The same rows as an odd-offset slice, and as a frame of two chunks cut at
    an odd row: the validity bitmaps and buffers start mid-byte."""
    sliced = df.slice(3, N)
    chunked = pl.concat([df.slice(3, 7), df.slice(10, N - 7)], rechunk=False)
    assert chunked.n_chunks() == 2
    return [sliced, chunked]


# ---- what each role reads ---------------------------------------------------------

NUMERIC_DTYPES = [pl.Boolean, pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.Int128, pl.UInt8,
                  pl.UInt16, pl.UInt32, pl.UInt64, pl.UInt128, pl.Float16, pl.Float32,
                  pl.Float64, pl.Decimal(12, 3), pl.Decimal(38, 10)]

NUMERIC_ROLES = {
    "target": ridge(targets=["v"]),
    "weight": ridge(weight="v"),
    "relative_to": ridge(targets=[{"column": "y", "relative_to": "v"}]),
    "clock": ridge(clock="v", max_dclock=2),
}


@pytest.mark.parametrize("role", NUMERIC_ROLES)
def test_numeric_roles_read_every_numeric_dtype_as_its_f64_cast(role):
    spec = NUMERIC_ROLES[role]
    for dtype in NUMERIC_DTYPES:
        v = numbers_frame()["v"]
        if role == "clock":
            v = v.cum_sum()  # a clock must not be null and should not run back
        else:
            v = with_nulls(v)
        df = numbers_frame().with_columns(v.cast(dtype))
        for piece in odd_pieces(df):
            want = run(piece.with_columns(pl.col("v").cast(pl.Float64)).rechunk(), spec)
            assert_outputs_equal(run(piece, spec), want)
    # The Null dtype reads as all-null numbers: as a target, weight or
    # relative_to it is NaN throughout, and as a clock it is refused.
    df = numbers_frame().with_columns(pl.lit(None).alias("v"))
    if role == "clock":
        assert refusal(lambda: run(df, spec)) == (
            'spec "m": clock column "v" has a null/non-finite value at row 0')
    else:
        want = run(df.with_columns(pl.lit(float("nan")).alias("v")), spec)
        assert_outputs_equal(run(df, spec), want)


KEY_COLUMNS = {
    "str": pl.Series(["a", "bb", "", "a string longer than twelve bytes", "é", "a"]),
    "cat": pl.Series(["b", "a", "c", "a", "b", "b"]).cast(pl.Categorical),
    "enum": pl.Series(["b", "a", "c", "a", "b", "b"]).cast(pl.Enum(["c", "b", "a"])),
    "i8": pl.Series([-3, 0, 5, -3, 1, 0], dtype=pl.Int8),
    "u32": pl.Series([3, 0, 5, 3, 1, 0], dtype=pl.UInt32),
    "u64": pl.Series([2**64 - 1, 0, 2**63, 2**64 - 1, 7, 0], dtype=pl.UInt64),
    # Past the 64-bit range, each value still keys its own group.
    "i128": pl.Series([2**80, 2**80 + 1, -(2**100), 2**80, -(2**63) - 1, 5], dtype=pl.Int128),
    "u128": pl.Series([2**128 - 1, 2**128 - 2, 0, 2**64, 2**128 - 1, 1], dtype=pl.UInt128),
    "bool": pl.Series([True, False, True, True, False, False]),
    "f64": pl.Series([0.5, -1.0, 1e300, 0.5, float("inf"), -0.0]),
    "f16": pl.Series([0.5, -1.0, 2.0, 0.5, 3.0, 1.0]).cast(pl.Float16),
    "decimal": pl.Series([1.5, -2.25, 3.0, 1.5, 0.0, 7.125]).cast(pl.Decimal(10, 3)),
    "date": pl.Series([dt.date(2020, 1, d) for d in (1, 2, 3, 1, 5, 2)]),
    "datetime_tz": pl.Series([dt.datetime(2024, 3, 31, h) for h in (0, 1, 2, 0, 3, 1)])
    .dt.replace_time_zone("Europe/Paris", ambiguous="earliest", non_existent="null"),
    "binary": pl.Series([b"a", b"b", b"", b"a", b"\x00", b"b"]),
    "struct": pl.struct(a=pl.Series([1, 2, 3, 1, 2, 3]), b=pl.Series(["x", "y", "x", "x", "y", "y"]),
                        eager=True),
    "null": pl.Series([None] * 6, dtype=pl.Null),
}


def keyed_frame(keys):
    base = numbers_frame(seed=1)
    cycle = pl.Series("k", [i % len(keys) for i in range(base.height)])
    values = keys.gather(cycle)
    if keys.dtype != pl.Null:
        values = with_nulls(values, every=7)
    return base.with_columns(values.alias("k"))


@pytest.mark.parametrize("dtype", KEY_COLUMNS)
def test_key_roles_read_every_dtype_as_polars_text(dtype):
    """A group or session column of any dtype Polars can cast to String splits
    the rows exactly as that String column does (nulls apart from every text)."""
    df = keyed_frame(KEY_COLUMNS[dtype])
    as_text = df.with_columns(pl.col("k").cast(pl.String))
    specs = [ridge("g", group="k"), ridge("s", session="k", session_gap="reset"),
             ridge("both", group="k", session="k", session_gap="reset")]
    for piece, text_piece in zip(odd_pieces(df), odd_pieces(as_text)):
        assert_outputs_equal(run(piece, *specs), run(text_piece.rechunk(), *specs))


@pytest.mark.parametrize(
    "role, column",
    [
        ("group", pl.Series([dt.timedelta(seconds=s) for s in range(N + 10)])),
        ("session", pl.Series([dt.timedelta(seconds=s) for s in range(N + 10)])),
        ("group", pl.Series([[1, 2]] * (N + 10)).cast(pl.Array(pl.Int64, 2))),
    ],
)
def test_key_columns_polars_cannot_cast_are_refused_with_its_text(role, column):
    df = numbers_frame().with_columns(column.alias("k"))
    with pytest.raises(pl.exceptions.PolarsError) as polars_failure:
        column.cast(pl.String, strict=False)
    spec = ridge(**{role: "k"}, **({"session_gap": "reset"} if role == "session" else {}))
    assert refusal(lambda: run(df, spec)) == (
        f'spec "m": {role} column "k" has dtype {column.dtype._string_repr()}, which cannot be '
        f"used as a key: {polars_failure.value}")


@pytest.mark.parametrize("cast", [pl.String, pl.Categorical])
def test_null_and_empty_text_are_different_keys(cast):
    # n_eff counts the rows a stream learned before each row: it restarts
    # wherever the rows move to another group or session.
    keys = pl.Series(["x", "x", None, None, "", "", "x"]).cast(cast)
    df = pl.DataFrame({"x": np.arange(7.0), "y": np.arange(7.0), "k": keys})
    by_group, by_session = run(df, ridge("g", group="k", halflife="inf"),
                               ridge("s", session="k", session_gap="reset", halflife="inf"))
    assert by_group.struct.field("n_eff").to_list() == [0, 1, 0, 1, 0, 1, 2]
    assert by_session.struct.field("n_eff").to_list() == [0, 1, 0, 1, 0, 1, 0]


def test_session_labels_of_one_hash_are_one_session():
    # Sessions are told apart by the 64-bit FNV-1a hash of their label, the
    # key the saved state keeps; these two labels share one (a collision
    # search found them). Groups compare the texts themselves.
    first, twin = "ppuw-MeyoGP", "B9iTn4JbaGH"
    specs = [ridge("g", group="k", halflife="inf"), ridge("s", session="k", session_gap="reset", halflife="inf")]
    for second, by_group, by_session in [
        (twin, [0, 1, 0, 1], [0, 1, 2, 3]),
        ("other", [0, 1, 0, 1], [0, 1, 0, 1]),
    ]:
        df = pl.DataFrame({"x": np.arange(4.0), "y": np.arange(4.0), "k": [first, first, second, second]})
        out = run(df, *specs)
        assert out[0].struct.field("n_eff").to_list() == by_group, second
        assert out[1].struct.field("n_eff").to_list() == by_session, second
        # Saved between the labels, the bank goes on alike.
        b = bank(*specs)
        b.fit_predict(df[:2])
        resumed = kr.ModelBank.load_bytes(b.save_bytes()).fit_predict(df[2:], row_base=2)
        assert resumed[1].struct.field("n_eff").to_list() == by_session[2:], second


def test_nulls_read_as_nan():
    rng = np.random.default_rng(7)
    df = numbers_frame(seed=7).with_columns(w=pl.Series(rng.uniform(0, 2, N + 10)))
    spec = ridge(features=["x", "v"], targets=["y", {"column": "t", "relative_to": "v"}],
                 weight="w")
    holes = df.with_columns(with_nulls(df[c], every) for c, every in
                            [("x", 5), ("y", 6), ("v", 7), ("t", 4), ("w", 3)])
    nans = holes.with_columns(pl.col(c).fill_null(float("nan")) for c in ["x", "y", "v", "t", "w"])
    assert holes.null_count().sum_horizontal().item() > 0
    assert_outputs_equal(run(holes, spec), run(nans, spec))
    # Weights of -0.0 and -inf, and null ones, pass the weight check.
    odd = df.with_columns(pl.Series("w", [-0.0, float("-inf"), None] + [1.0] * (N + 7)))
    assert len(run(odd, spec)[0]) == N + 10


def test_columns_read_in_several_roles_and_specs():
    """One column read as a number, a key and text by different specs is read
    each way from the same input."""
    df = numbers_frame(seed=2).with_columns(k=pl.col("v").cast(pl.Int32))
    specs = [ridge("a", features=["x", "k"]), ridge("b", group="k", weight="k"),
             ridge("c", session="k", session_gap="reset", group="k")]
    alone = [run(df, s)[0] for s in specs]
    assert_outputs_equal(run(df, *specs), alone)


def test_scoring_needs_no_targets_weights_or_sessions():
    spec = ridge(targets=["y", {"column": "t", "relative_to": "v"}], weight="w", session="s",
                 session_gap="reset")
    df = numbers_frame(seed=3).with_columns(w=pl.lit(1.0),
                                            s=(pl.int_range(pl.len()) // 25).cast(pl.String))
    b = bank(spec)
    b.fit_predict(df)
    # An absent target, or an absent relative_to base, scores as a NaN target;
    # weights are not read. Without its column every row is in the last session.
    unknown = df.with_columns(pl.lit(float("nan")).alias(c) for c in ["y", "t", "w"])
    for kept in [["x", "s"], ["x", "t", "s"], ["x", "v", "w", "s"]]:
        assert_outputs_equal(b.predict(df.select(kept)), b.predict(unknown))
    last = unknown.with_columns(s=pl.lit(df["s"][-1]))
    assert_outputs_equal(b.predict(df.select("x")), b.predict(last))
    assert b.predict(last)[0].struct.field("pred_y").null_count() == 0
    assert refusal(lambda: b.fit_predict(df.drop("w"))) == (
        'not found: spec "m": weight column "w"; the input has columns '
        '["x", "y", "v", "t", "s"]')
    assert refusal(lambda: b.predict(df.drop("x"))) == (
        'not found: spec "m": feature column "x"; the input has columns '
        '["y", "v", "t", "w", "s"]')


def test_categoricals_built_apart_read_as_one_column():
    rng = np.random.default_rng(6)

    def piece(n, labels):
        return pl.DataFrame({"x": rng.normal(size=n), "y": rng.normal(size=n),
                             "k": rng.choice(labels, n)})

    raw = [piece(30, ["p", "q"]), piece(25, ["r", "q", "s"]), piece(0, ["p"]), piece(20, ["s", "p"])]
    specs = [ridge("g", group="k"), ridge("s", session="k", session_gap="reset")]
    want = run(pl.concat(raw), *specs)
    for cast in [pl.Categorical, pl.Enum(["s", "r", "q", "p"])]:
        chunked = pl.concat([p.with_columns(pl.col("k").cast(cast)) for p in raw], rechunk=False)
        assert chunked.n_chunks() == 3
        assert_outputs_equal(run(chunked, *specs), want)


# ---- temporal clocks --------------------------------------------------------------

def test_temporal_clocks_measure_the_same_steps_as_a_numeric_clock():
    rng = np.random.default_rng(4)
    secs = np.cumsum(rng.integers(0, 30, N))
    days = np.cumsum(rng.integers(0, 3, N))
    df = pl.DataFrame({"x": rng.normal(size=N), "y": rng.normal(size=N),
                       "s": secs.astype(np.float64), "d": days.astype(np.float64)})
    in_seconds = run(df, ridge(clock="s", halflife=20, max_dclock=60))
    by_time = ridge(clock="ts", halflife="20s", max_dclock="1m")
    epoch = pl.from_epoch(pl.col("s").cast(pl.Int64), time_unit="s")
    for unit in ["ms", "us", "ns"]:
        for tz in [None, "UTC", "Asia/Kathmandu"]:
            clocked = df.with_columns(epoch.cast(pl.Datetime(unit)).dt.replace_time_zone(tz)
                                      .alias("ts"))
            assert_outputs_equal(run(clocked, by_time), in_seconds)
    as_duration = df.with_columns(pl.duration(seconds=pl.col("s").cast(pl.Int64)).alias("ts"))
    assert_outputs_equal(run(as_duration, by_time), in_seconds)
    as_dates = df.with_columns(
        (pl.date(2000, 1, 1) + pl.duration(days=pl.col("d").cast(pl.Int64))).alias("day"))
    assert_outputs_equal(run(as_dates, ridge(clock="day", halflife="2d", max_dclock="5d")),
                         run(df, ridge(clock="d", halflife=2, max_dclock=5)))


CLOCK_FRAME = pl.DataFrame({"x": [1.0, 2, 3, 4], "y": [2.0, 4, 6, 8], "s": [0, 1, 2, 3]}).with_columns(
    ts=pl.from_epoch("s", time_unit="s"),
    tms=pl.from_epoch("s", time_unit="s").cast(pl.Datetime("ms", "UTC")),
    day=pl.date(2020, 1, 1) + pl.duration(days="s"),
    f=pl.col("s").cast(pl.Float64),
)
EPOCH_HINT = 'e.g. pl.col("{0}").dt.epoch("s").cast(pl.Float64)'


@pytest.mark.parametrize(
    "specs, message",
    [
        ([{**{k: v for k, v in ridge(clock="ts", max_dclock=5).items() if k != "halflife"},
           "lam": 0.9}],
         'spec "m": clock column "ts" has dtype datetime[μs], a temporal clock, but lam is a rate '
         "per clock unit, which has no duration form; leave it out and give halflife as a "
         'duration, e.g. pl.duration(minutes=10), timedelta(minutes=10) or "10m"; or cast the '
         "clock to the unit you mean, " + EPOCH_HINT.format("ts") + ", and use that column."),
        ([ridge(clock="ts", max_dclock=5)],
         'spec "m": clock column "ts" has dtype datetime[μs], a temporal clock, but halflife is a '
         "plain number, which it cannot read: a number has no unit, and the column's own (e.g. "
         "epoch microseconds) would silently become it. Give halflife and the other clock "
         "parameters as durations, e.g. pl.duration(minutes=10), timedelta(minutes=10) or "
         '"10m"; or cast the clock to the unit you mean, ' + EPOCH_HINT.format("ts")
         + ", and use that column."),
        ([ridge(clock="ts", max_dclock="1m")],
         'spec "m": max_dclock is a duration but halflife is a plain number, and a number says '
         "nothing about its unit; give every clock parameter the same way -- durations for a "
         "Datetime, Date or Duration clock, numbers for a numeric one"),
        ([ridge(clock="tms", halflife="10s", max_dclock="500us")],
         'spec "m": max_dclock is 500us, less than a millisecond, the smallest step clock column '
         '"tms" (datetime[ms, UTC]) can take: every step would be capped to it, so the clock '
         "would count rows rather than measure time"),
        ([ridge(clock="day", halflife="10d", max_dclock="30d", on_clock_reset="reset_state",
                min_backwards_jump="1h")],
         'spec "m": min_backwards_jump is 1h, less than a day, the smallest step clock column '
         '"day" (date) can take: no step back could be as small, so every one would start the '
         "model over, which 0 says directly"),
        ([ridge(clock="f", halflife="10s", max_dclock="1m")],
         'spec "m": halflife is a duration, but clock column "f" has dtype f64, which has no unit '
         "to measure it in. Use a temporal clock -- a Datetime, Date or Duration column, e.g. "
         'pl.from_epoch("f", time_unit="s") -- or give halflife as a number of the clock\'s own '
         "units."),
    ]
    + [
        ([ridge("a", clock="ts", halflife="10s", max_dclock="1m"), ridge("b", **fields)],
         'spec "b": column "ts" has dtype datetime[μs], and b reads it as ' + use + ", which must "
         "be numeric; a temporal column can only be a clock (cast it for the other role, "
         + EPOCH_HINT.format("ts") + ")")
        for fields, use in [
            ({"features": ["x", "ts"]}, "a feature"),
            ({"weight": "ts"}, "a weight"),
            ({"targets": ["ts"]}, "a target"),
            ({"targets": [{"column": "y", "relative_to": "ts"}]}, "a relative_to reference"),
        ]
    ],
)
def test_clock_settings_refused_against_the_clock_dtype(specs, message):
    assert refusal(lambda: run(CLOCK_FRAME, *specs)) == message


def test_clock_values_refused_with_their_input_row():
    spec = ridge(clock="ts", halflife="10s", max_dclock="1m")
    holed = CLOCK_FRAME.with_columns(pl.when(pl.col("s") == 2).then(None).otherwise("ts").alias("ts"))
    assert refusal(lambda: run(holed, spec, row_base=1000)) == (
        'spec "m": clock column "ts" has a null/non-finite value at row 1002')
    far = CLOCK_FRAME.with_columns(
        pl.Series("day", [dt.date(2000, 1, 1), dt.date(2262, 4, 11), dt.date(2300, 1, 1),
                          dt.date(1600, 1, 1)]))
    far = pl.concat([far.slice(0, 1), far.slice(1)], rechunk=False)
    # The reading is shared by every spec that reads the clock, so it names none.
    assert refusal(lambda: run(far, ridge(clock="day", halflife="2d", max_dclock="5d"),
                               row_base=7)) == (
        'clock column "day" has an instant at row 9 that nanoseconds cannot hold (before 1677 '
        "or after 2262)")
    back = CLOCK_FRAME.with_columns(
        pl.Series("tms", [0, 1500, 250, 3000]).cast(pl.Datetime("ms", "UTC")))
    assert refusal(lambda: run(back, ridge(clock="tms", halflife="10s", max_dclock="1m"),
                               row_base=10)) == (
        'spec "m": clock column "tms" goes backwards by 1s250ms at row 12 (on_clock_reset = '
        '"error", the default); the bank was not updated. Sort each group by the clock; to resume '
        "a saved state on input that overlaps it, feed ModelBank.skip_learned(frame); or, if a "
        'step back starts the stream over, set on_clock_reset = "reset_state" with a '
        "min_backwards_jump.")



def test_of_many_clocks_stepping_back_the_first_stream_is_named_on_any_pool():
    # Every group from the 20,000th steps back at its second row, so threads
    # that start far along the streams meet a fault long before the one that
    # starts at the first reaches the leftmost.
    code = """
        import json
        import numpy as np, polars as pl
        import kestrune._kestrune as kr
        groups, first_back = 60_000, 20_000
        g = np.tile(np.arange(groups), 2)
        t = np.repeat([0.0, 1.0], groups)
        t[groups + first_back:] = -1.0
        frame = pl.DataFrame({"g": g, "t": t, "x": np.ones(2 * groups), "y": np.ones(2 * groups)})
        spec = [{"name": "s", "model": {"type": "sgd"}, "features": ["x"], "targets": ["y"],
                 "halflife": 5, "group": "g", "clock": "t", "max_dclock": 10}]
        seen = set()
        for _ in range(8):
            try:
                kr.ModelBank(json.dumps(spec)).fit_predict(frame)
            except ValueError as e:
                seen.add(str(e).split(" (")[0])
        print(json.dumps(sorted(seen)))
    """
    named = ['spec "s": clock column "t" goes backwards by 1 at row 80000']
    for threads in (1, 8):
        assert child(code, threads) == named, threads


# ---- refusals of extraction -------------------------------------------------------

MONOTONE_REFUSED = ('spec "m": group_close = "monotone" needs a group column it can order, and "k" '
                    "is {}; use an integer, String or Categorical key (a float or a temporal "
                    "column can be cast to one)")


@pytest.mark.parametrize(
    "column, dtype_name",
    [
        (pl.Series([1.0, 2, 2, 3]), "f64"),
        (pl.Series([False, True, True, True]), "bool"),
        (pl.Series([1, 2, 2, 3]).cast(pl.Decimal(5, 1)), "decimal[5,1]"),
        (pl.Series([1, 2, 2, 3], dtype=pl.Int128), None),
        (pl.Series([1, 2, 2, 3], dtype=pl.UInt8), None),
        (pl.Series(["a", "b", "b", "c"]).cast(pl.Categorical), None),
    ],
)
def test_monotone_group_dtypes(column, dtype_name):
    df = CLOCK_FRAME.with_columns(column.alias("k"))
    spec = ridge(group="k", group_close="monotone")
    if dtype_name is None:
        assert len(run(df, spec)[0]) == 4
    else:
        assert refusal(lambda: run(df, spec)) == MONOTONE_REFUSED.format(dtype_name)


ODD_COLUMNS = {
    "str": pl.Series(["a", "b", "c", "d"]),
    "cat": pl.Series(["a", "b", "c", "d"]).cast(pl.Categorical),
    "enum": pl.Series(["a", "b", "c", "d"]).cast(pl.Enum(["d", "c", "b", "a"])),
    "date": pl.Series([dt.date(2020, 1, d) for d in range(1, 5)]),
    "datetime": pl.Series([dt.datetime(2020, 1, d) for d in range(1, 5)])
    .cast(pl.Datetime("ms", "Asia/Tokyo")),
    "duration": pl.Series([dt.timedelta(seconds=d) for d in range(4)]).cast(pl.Duration("ns")),
    "time": pl.Series([dt.time(d) for d in range(4)]),
    "binary": pl.Series([b"a", b"", None, b"\x00"]),
    "list": pl.Series([[1.0], [], None, [2.0, 3.0]]),
    "list_struct": pl.Series([[{"a": 1}], [], None, [{"a": 2}]]),
    "array": pl.Series([[1, 2]] * 4).cast(pl.Array(pl.Int64, 2)),
    "array_2d": pl.Series([[[1, 2, 3], [4, 5, 6]]] * 4).cast(pl.Array(pl.Int64, (2, 3))),
    "struct": pl.struct(a=pl.Series([1, 2, 3, 4]), b=pl.Series(["x"] * 4), eager=True),
    "object": pl.Series([object()] * 4, dtype=pl.Object),
}


@pytest.mark.parametrize("name", ODD_COLUMNS)
def test_columns_no_spec_reads_may_be_anything_and_readers_name_polars_dtypes(name):
    column = ODD_COLUMNS[name]
    df = CLOCK_FRAME.with_columns(column.alias("o"))
    assert len(run(df, ridge())[0]) == 4
    polars_name = column.dtype._string_repr()
    if name != "time":  # a time of day is refused as a clock by its own message
        assert refusal(lambda: run(df, ridge(features=["x", "o"]))) == (
            f'spec "m": feature column "o" has dtype {polars_name}; it must be numeric (cast it, '
            'e.g. pl.col("o").cast(pl.Float64))')
    if name not in ("str", "cat"):
        assert refusal(lambda: run(df, ridge(group="o", group_close="monotone"))) == (
            MONOTONE_REFUSED.replace('"k"', '"o"').format(polars_name))


def test_extraction_refusals_name_the_first_reader():
    df = CLOCK_FRAME.with_columns(e=pl.col("s").cast(pl.String).cast(pl.Enum(["0", "1", "2", "3"])))
    numeric = 'spec "{}": {} column "{}" has dtype {}; it must be numeric (cast it, e.g. pl.col("{}").cast(pl.Float64))'
    cases = [
        ([ridge(weight="e")], numeric.format("m", "weight", "e", "enum", "e")),
        ([ridge(targets=["ts"])], numeric.format("m", "target", "ts", "datetime[μs]", "ts")),
        # The first spec that names the column, in the role it names it in.
        ([ridge("a", session="e", session_gap="reset"), ridge("b", features=["e"])],
         numeric.format("a", "session", "e", "enum", "e")),
        ([ridge(name='q"uote', features=["no\\pe"])],
         'not found: spec "q\\"uote": feature column "no\\\\pe"; the input has columns '
         '["x", "y", "s", "ts", "tms", "day", "f", "e"]'),
        ([ridge("x")],
         'duplicate: spec "x" has the same name as an input column; the output struct would '
         "replace it. Rename the spec."),
        # A clock the frame lacks passes the dtype checks and is missed where it is read.
        ([ridge(clock="nope", halflife="10s", max_dclock="1m")],
         'not found: spec "m": clock column "nope"; the input has columns '
         '["x", "y", "s", "ts", "tms", "day", "f", "e"]'),
    ]
    for specs, message in cases:
        b = bank(*specs)
        for method in (b.fit_predict, b.predict):
            assert refusal(lambda: method(df)) == message


def test_weight_refusal_names_the_input_row_in_group_order():
    # Groups interleave, so the rows are read as 0, 2, 1, 3: the first
    # negative weight met that way is chunk row 2.
    df = pl.DataFrame({"x": [1.0, 2, 3, 4], "y": [1.0, 2, 3, 4], "k": ["A", "B", "A", "B"],
                       "w": [1.0, -1.0, -2.5, 1.0]})
    message = ('spec "m": weight column "w" has a negative value ({}) at row {}; weights must be '
               ">= 0 (use null to skip a row)")
    assert refusal(lambda: run(df, ridge(weight="w", group="k"), row_base=100)) == \
        message.format(-2.5, 102)
    assert refusal(lambda: run(df, ridge(weight="w"), row_base=100)) == message.format(-1, 101)


# ---- ordered group keys -----------------------------------------------------------

KEY_ORDER = ('spec "m": row {}: group {} after group {} -- group_close = "monotone" needs the keys '
             "in non-decreasing order, read as numbers for an integer column and as text "
             'otherwise (sort the input by "k" under that same order -- a Categorical column '
             "sorts by its physical order unless you cast it to String -- or use group_close = "
             '"session")')
NULL_KEY = ('spec "m": row {} has a null group; group_close = "monotone" orders the keys, and a '
            'null has no place in that order (a null key is an ordinary group under group_close '
            '= "session")')
CLOSED_PAST = ('spec "m": row {}: group {} is below {}, which this bank has already closed past; '
               "a closed group cannot be reopened")
KIND = ('spec "m": the high-water key {} was saved under a {} group column "k" and this chunk\'s '
        "is {}; the two order keys differently, so the mark cannot be honoured")
# Long keys as the messages show them: the first and last 100 characters.
LONG_A, LONG_B = "a" + "\u00e9" * 500 + "1", "b" + "\u00e9" * 500 + "2"
SHOWN_A, SHOWN_B = (k[:100] + "\u2026" + k[-100:] for k in (LONG_A, LONG_B))


@pytest.mark.parametrize(
    "chunks, dtype, message",
    [
        ([[9, 9, 10]], pl.Int64, None),
        ([["9", "9", "10"]], pl.String, KEY_ORDER.format(52, 10, 9)),
        ([["A", "B", "A"]], pl.String, KEY_ORDER.format(52, "A", "B")),
        ([["b", "a"]], pl.Categorical, KEY_ORDER.format(51, "a", "b")),
        ([[0, -(2**63)]], pl.Int64, KEY_ORDER.format(51, -(2**63), 0)),
        ([[2**64 - 1, 5]], pl.UInt64, KEY_ORDER.format(51, 5, 2**64 - 1)),
        ([[2**80, 2**80 + 1], [2**80 + 1, 2**90]], pl.Int128, None),
        ([[2**90, 2**80]], pl.Int128, KEY_ORDER.format(51, 2**80, 2**90)),
        ([[-3, -5]], pl.Int8, KEY_ORDER.format(51, -5, -3)),
        ([[1, None, 2]], pl.Int64, NULL_KEY.format(51)),
        ([["a", "b", None]], pl.String, NULL_KEY.format(52)),
        ([[1, 2, 3], [3, 4]], pl.Int64, None),
        ([[1, 2, 3], [2, 3]], pl.Int64, CLOSED_PAST.format(50, 2, 3)),
        ([[1, 2], [], [2, 3]], pl.Int64, None),
        ([[1, 2], [], [1]], pl.Int64, CLOSED_PAST.format(50, 1, 2)),
        ([["1", "2"], [3]], None, KIND.format(2, "text", "integer")),
        ([[1, 2], ["3"]], None, KIND.format(2, "integer", "text")),
        ([[LONG_B, LONG_A]], pl.String, KEY_ORDER.format(51, SHOWN_A, SHOWN_B)),
        ([[LONG_B], [LONG_A]], pl.String, CLOSED_PAST.format(50, SHOWN_A, SHOWN_B)),
        ([["9" * 400], [1]], None, KIND.format("9" * 100 + "\u2026" + "9" * 100, "text", "integer")),
    ],
)
def test_monotone_key_checks(chunks, dtype, message):
    b = bank(ridge(group="k", group_close="monotone"))

    def feed(keys, learn=True):
        n = len(keys)
        df = pl.DataFrame({"x": np.arange(n, dtype=np.float64), "y": np.ones(n),
                           "k": pl.Series(keys, dtype=dtype)})
        return (b.fit_predict if learn else b.predict)(df, row_base=50)

    for keys in chunks[:-1]:
        feed(keys)
    before = b.save_bytes()
    if message is None:
        assert len(feed(chunks[-1])[0]) == len(chunks[-1])
    else:
        assert refusal(lambda: feed(chunks[-1])) == message
        # The key kind the checks read from the chunk is not kept.
        assert b.save_bytes() == before
        # Ordering is learning's concern: scoring the same chunk refuses nothing.
        assert len(feed(chunks[-1], learn=False)[0]) == len(chunks[-1])


def test_refusals_before_learning_leave_the_bank_as_it_was():
    spec = ridge(group="g", clock="t", max_dclock=5)
    first = pl.DataFrame({"x": [1.0, 2, 3, 4], "y": [2.0, 4, 6, 8], "g": ["A"] * 4,
                          "t": [0.0, 1, 2, 3]})
    probe = pl.DataFrame({"x": [5.0, 5], "y": [1.0, 1], "g": ["A", "B"], "t": [10.0, 10]})
    b, twin = bank(spec), bank(spec)
    for each in (b, twin):
        each.fit_predict(first)
    state = b.save_bytes()
    # Group B is new in the refused chunk; A's clock goes back.
    refused = pl.DataFrame({"x": [1.0, 2, 3], "y": [1.0, 1, 1], "g": ["B", "A", "B"],
                            "t": [4.0, 2.5, 5]})
    assert "goes backwards by 0.5 at row 5" in refusal(lambda: b.fit_predict(refused, row_base=4))
    assert b.save_bytes() == state
    # Clock order is learning's concern: the same chunk scores without refusal.
    assert len(b.predict(refused, row_base=4)[0]) == 3
    # B got no stream, A learned nothing: the bank scores and learns as its twin.
    scored = b.predict(probe)
    n_eff = scored[0].struct.field("n_eff").to_list()
    assert n_eff[0] > 3 and n_eff[1] is None
    assert_outputs_equal(scored, twin.predict(probe))
    assert_outputs_equal(b.fit_predict(probe, row_base=4), twin.fit_predict(probe, row_base=4))

    # A window past its refuse budget is refused before any row is learned.
    windowed = {"name": "c", "model": {"type": "ew_cov", "window": 300,
                                       "window_budget": {"refuse": 0.002}},
                "features": ["x", "y"], "halflife": 50}
    df = numbers_frame(n=100)
    b, twin = bank(windowed), bank(windowed)
    state = b.save_bytes()
    assert refusal(lambda: b.fit_predict(df)).startswith(
        'spec "c": the window\'s snapshots hold 0.0021 MiB, past window_budget = '
        '{"refuse": 0.002}.')
    assert b.save_bytes() == state
    assert_outputs_equal(b.fit_predict(df.head(20)), twin.fit_predict(df.head(20)))

    # A "monotone" spec records its key column's kind as the run checks the
    # keys; a later refusal takes that back too.
    ordered = ridge(group="g", group_close="monotone", clock="t", max_dclock=5)
    b = bank(ordered)
    state = b.save_bytes()
    back = pl.DataFrame({"x": [1.0, 2, 3], "y": [1.0, 1, 1], "g": ["A", "A", "B"], "t": [3.0, 2.5, 5]})
    assert "goes backwards by 0.5 at row 1" in refusal(lambda: b.fit_predict(back))
    assert b.save_bytes() == state


@pytest.mark.parametrize("sizes, fillers, named", [
    ({"a": 10, "c": 80, "b": 80, "d": 3}, 0, "c"),
    ({"a": 10, "c": 80, "b": 81, "d": 3}, 0, "b"),
    ({"a": 90, "c": 80, "b": 80, "d": 3}, 0, "a"),
    # Many groups of a row or two beside them.
    ({"a": 10, "c": 80, "b": 80, "d": 3}, 120, "c"),
    ({"a": 10, "c": 80, "b": 81, "d": 3}, 120, "b"),
])
def test_window_refusal_names_the_largest_group_first_seen(sizes, fillers, named):
    """Groups past the window budget: the one refused is the first in task
    order, the largest group of the chunk, the first seen among equals."""
    left = dict(sizes) | {f"f{i}": 1 + i % 2 for i in range(fillers)}
    keys = []
    while any(left.values()):
        for k in left:
            if left[k]:
                keys.append(k)
                left[k] -= 1
    windowed = {"name": "c", "model": {"type": "ew_cov", "window": 300,
                                       "window_budget": {"refuse": 0.002}},
                "features": ["x", "y"], "halflife": 50, "group": "g"}
    df = numbers_frame(n=len(keys)).with_columns(g=pl.Series(keys))
    assert refusal(lambda: bank(windowed).fit_predict(df)).startswith(
        f'spec "c" group "{named}": the window\'s snapshots hold')


# ---- a closed-form reference ------------------------------------------------------

def test_ew_cov_matches_decayed_weighted_moments():
    """Each row reports the moments of its group's earlier rows, each weighted by
    its weight times 2^(-age / halflife), the age measured on a Datetime clock
    with a time zone; readiness compares that total weight with min_periods."""
    n, halflife, min_periods = 80, 5.0, 2.0
    rng = np.random.default_rng(3)
    a = rng.normal(size=n)
    b = 0.5 * a + rng.normal(size=n)
    w = rng.uniform(0.2, 2, n)
    secs = np.cumsum(rng.integers(1, 5, n))
    g = rng.integers(0, 2, n)
    df = pl.DataFrame({"a": a, "b": b, "w": w, "g": g,
                       "ts": pl.from_epoch(pl.Series(secs), time_unit="s")
                       .dt.replace_time_zone("UTC").dt.convert_time_zone("America/New_York")})
    spec = {"name": "c", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": "5s",
            "max_dclock": "1h", "clock": "ts", "weight": "w", "group": "g",
            "min_periods": min_periods}
    out = run(pl.concat([df.slice(0, 33), df.slice(33)], rechunk=False), spec)[0].struct.unnest()
    shown = 0
    for i in range(n):
        earlier = np.nonzero(g[:i] == g[i])[0]
        row = out.row(i, named=True)
        if len(earlier) == 0:
            assert row["n_eff"] == 0 and row["mean_a"] is None
            continue
        decayed = w[earlier] * 2.0 ** (-(secs[earlier[-1]] - secs[earlier]) / halflife)
        total = decayed.sum()
        xs = np.stack([a[earlier], b[earlier]], axis=1)
        mean = decayed @ xs / total
        cov = ((xs - mean).T * decayed) @ (xs - mean) / total
        assert row["n_eff"] == pytest.approx(total, rel=1e-12)
        if total < min_periods:
            assert row["mean_a"] is None and row["withheld_reason"] == "below_min_periods"
            continue
        shown += 1
        assert row["withheld_reason"] is None
        got = [row["mean_a"], row["mean_b"], row["std_a"], row["std_b"], row["corr_a_b"]]
        want = [mean[0], mean[1], np.sqrt(cov[0, 0]), np.sqrt(cov[1, 1]),
                cov[0, 1] / np.sqrt(cov[0, 0] * cov[1, 1])]
        assert got == pytest.approx(want, rel=1e-11, abs=1e-13), i
    assert shown > n // 2


# ---- groups -----------------------------------------------------------------------

def assert_groups_learn_alone(df, specs):
    """Every row's output is the one a bank fed only its group's rows gives it."""
    alone = [{k: v for k, v in s.items() if k != "group"} for s in specs]
    indexed = df.with_row_index("row")
    parts = []
    for key in df["g"].unique().to_list():
        rows = indexed.filter(pl.col("g").is_null() if key is None else pl.col("g") == key)
        out = run(rows.drop("row", "g"), *alone)
        parts.append(pl.DataFrame(out).with_columns(rows["row"]))
    scattered = pl.concat(parts).sort("row")
    for series in run(df, *specs):
        assert_series_equal(scattered[series.name], series)
    return len(parts)


def test_interleaved_groups_learn_as_banks_of_their_own():
    df = heavy_frame(2500).with_columns(
        g=pl.when(pl.int_range(pl.len()) % 17 == 3).then(None).otherwise(pl.col("g")))
    grouped = [s for s in all_kind_specs() if s.get("group") == "g"]
    assert assert_groups_learn_alone(df, grouped) == 24
    # Wide enough that the rows are gathered in tiles over several feature blocks.
    rng = np.random.default_rng(9)
    wide = pl.DataFrame(rng.normal(size=(5000, 70)), schema=[f"c{i}" for i in range(70)])
    wide = wide.with_columns(g=pl.Series(rng.integers(0, 4, 5000)))
    spec = {"name": "wide", "model": {"type": "ew_cov", "stats": ["mean", "var"]},
            "features": wide.columns[:70], "halflife": 50, "group": "g"}
    assert assert_groups_learn_alone(wide, [spec]) == 4


def test_scored_groups_score_as_banks_of_their_own():
    """Scoring a chunk of many small groups gives every row what the bank that
    learned only its group gives it."""
    df = heavy_frame(3000)
    learned, probe = df.head(2400), df.tail(600)
    specs = [s for s in all_kind_specs() if s.get("group") == "g"]
    alone_specs = [{k: v for k, v in s.items() if k != "group"} for s in specs]
    grouped = bank(*specs)
    grouped.fit_predict(learned)
    indexed = probe.with_row_index("row")
    parts = []
    for key in probe["g"].unique().to_list():
        alone = bank(*alone_specs)
        alone.fit_predict(learned.filter(pl.col("g") == key).drop("g"))
        rows = indexed.filter(pl.col("g") == key)
        out = alone.predict(rows.drop("row", "g"), row_base=2400)
        parts.append(pl.DataFrame(out).with_columns(rows["row"]))
    scattered = pl.concat(parts).sort("row")
    for series in grouped.predict(probe, row_base=2400):
        assert_series_equal(scattered[series.name], series)


def test_groups_go_on_across_chunks_whose_groups_differ():
    """Chunks of many groups, then of two, then of many again (null keys, texts
    longer than a string's inline room and wide integers among them) learn
    what one chunk of all their rows learns."""
    n = 1400
    rng = np.random.default_rng(4)
    draws = np.concatenate([np.arange(400), [5, 7] * 4, rng.integers(0, 900, n - 408)])
    g = [None if d % 97 == 13 else f"instrument-{d:06d}-of-the-long-keys" for d in draws]
    k = [None if d % 89 == 2 else (d - 450) * 10**15 for d in draws]
    df = numbers_frame(seed=3, n=n).with_columns(g=pl.Series(g, dtype=pl.String),
                                                 k=pl.Series(k, dtype=pl.Int64))
    specs = [ridge("by_text", group="g"), ridge("by_int", group="k")]
    chunked = bank(*specs)
    cuts = [0, 400, 408, 1000, n]
    parts = [chunked.fit_predict(df.slice(a, z - a), row_base=a) for a, z in zip(cuts, cuts[1:])]
    whole = bank(*specs)
    want = whole.fit_predict(df)
    # Coefficients are reported at each group's last row of a chunk.
    cut_dependent = ("coef", "support_coef")
    joined = [pl.concat([p[i] for p in parts]) for i in range(len(specs))]
    assert output_bits(joined, skip=cut_dependent) == output_bits(want, skip=cut_dependent)
    # Every row is usable and no notice is given, so the saved states agree too
    # (where they do not: test_rows_cut_otherwise_differ_only_where_coefficients_are_written).
    assert chunked.save_bytes() == whole.save_bytes()
    assert_outputs_equal(chunked.predict(df.tail(50)), whole.predict(df.tail(50)))


# ---- the same rows cut otherwise --------------------------------------------------

CUT_DEPENDENT = ("coef", "support_coef")


def two_groups(n=240, nan_ends=False, weight_ends=False, collinear_rows=0, seed=11):
    """Groups A and B, rows alternating, x and x2 on a clock t. `nan_ends`:
    each group's last two rows have a NaN feature; `weight_ends`: an infinite
    weight; either leaves them unusable. `collinear_rows`: x2 repeats x on
    the first rows, so the design does not tell their coefficients apart."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    x2 = rng.normal(size=n)
    x2[:collinear_rows] = x[:collinear_rows]
    y = x - 0.5 * x2 + 0.1 * rng.normal(size=n)
    w = np.ones(n)
    if nan_ends:
        x[n - 4:] = np.nan
    if weight_ends:
        w[n - 4:] = np.inf
    return pl.DataFrame({"g": np.where(np.arange(n) % 2, "A", "B"), "t": np.arange(n, dtype=np.float64),
                         "x": x, "x2": x2, "y": y, "w": w})


def fed(df, spec, cuts, row_base=0, into=None):
    """A bank (or `into`) fed `df` cut at `cuts`, and its outputs joined."""
    b = into if into is not None else bank(spec)
    outs = [b.fit_predict(df.slice(a, z - a), row_base=row_base + a) for a, z in zip(cuts, cuts[1:])]
    return b, [pl.concat([o[0] for o in outs])]


def unnest(outputs, skip=()):
    u = outputs[0].struct.unnest() if isinstance(outputs, list) else outputs.struct.unnest()
    return u.select(c for c in u.columns if c.split("@")[0] not in skip)


CUT_SPEC = ridge(features=["x", "x2"], halflife=20, group="g", clock="t", max_dclock=5)

# (frame, spec, cuts, the last rows' coefficients agree, the support notice agrees)
CUT_CASES = {
    # Every group's last rows are usable: nothing but where coefficients are
    # written depends on the cut.
    "usable ends": (two_groups(), CUT_SPEC, [0, 77, 150, 240], True, True),
    # Each group's last usable row ends the first chunk and the second chunk
    # has only unusable rows of it: that row, the last emitted, carries its
    # coefficients when cut and not when whole.
    "NaN feature ends": (two_groups(nan_ends=True), CUT_SPEC, [0, 236, 240], False, True),
    "infinite weight ends": (two_groups(weight_ends=True), dict(CUT_SPEC, weight="w"), [0, 236, 240],
                             False, True),
    # The support notice is judged on the rows that report coefficients: a cut
    # within the collinear start gives it, the whole chunk (judged at its end)
    # never does, and the saved state keeps whether it was given.
    "support notice": (two_groups(collinear_rows=60), CUT_SPEC, [0, 40, 240], True, False),
}


@pytest.mark.parametrize("case", CUT_CASES)
def test_rows_cut_otherwise_differ_only_where_coefficients_are_written(case):
    """The promise of the README: the same rows in the same order give the
    same outputs for any chunking, apart from where `coef` and `support_coef`
    are written; the last row (and its saved and exported form) and the
    support notice may differ by cut; a state saved after either cut goes on
    to give the same outputs and scores."""
    df, spec, cuts, same_last_row, same_notice = CUT_CASES[case]
    whole, want = fed(df, spec, [0, df.height])
    cut, got = fed(df, spec, cuts)
    assert output_bits(got, skip=CUT_DEPENDENT) == output_bits(want, skip=CUT_DEPENDENT)
    # Where the whole chunk reports coefficients (each group's last row, when
    # usable), the cut one reports the same.
    reported = unnest(want)["coef"].is_not_null()
    assert_series_equal(unnest(got)["coef"].filter(reported), unnest(want)["coef"].filter(reported))
    # repr: exact digits, and a NaN equal to itself.
    for query in ("coef", "gram"):
        assert repr(getattr(cut, query)(0)) == repr(getattr(whole, query)(0)), query
    for query in ("summary", "describe"):
        assert getattr(cut, query)(0).equals(getattr(whole, query)(0)), query
    assert cut.groups() == whole.groups()

    keys, last_cut = cut.last_row(0)
    assert keys == whole.last_row(0)[0] == ["A", "B"]
    last_whole = whole.last_row(0)[1]
    assert unnest(last_cut, CUT_DEPENDENT).equals(unnest(last_whole, CUT_DEPENDENT))
    assert last_cut.equals(last_whole) == same_last_row
    notices_cut, notices_whole = cut.take_notices(), whole.take_notices()
    assert (notices_cut == notices_whole) == same_notice
    if not same_notice:
        assert notices_whole == [] and len(notices_cut) == 2
        assert all("support_coef < 0.5" in n for n in notices_cut)
    same_state = same_last_row and same_notice
    assert (cut.save_bytes() == whole.save_bytes()) == same_state
    assert (cut.save_json_string() == whole.save_json_string()) == same_state

    # Later: the next rows, cut the same, give the same outputs and scores
    # from either state, whether it goes on, is loaded or is unpickled.
    later = two_groups(seed=12).with_columns(pl.col("t") + df.height)
    later_cuts = [0, 100, later.height]
    goes_on = []
    for b in (whole, cut):
        for again in (b, kr.ModelBank.load_bytes(b.save_bytes()), pickle.loads(pickle.dumps(b))):
            scores = again.predict(later, row_base=df.height)
            again, out = fed(later, spec, later_cuts, df.height, into=again)
            goes_on.append((output_bits(scores), output_bits(out), again.save_bytes()))
    assert all(g[:2] == goes_on[0][:2] for g in goes_on)
    # Every group's last rows are usable again, so the last rows agree; the
    # support notice's flag stays as it was given.
    assert (goes_on[0][2] == goes_on[-1][2]) == same_notice


def test_integer_keys_are_their_decimal_text():
    """A group goes on in the next chunk whatever dtype writes its key."""
    df = numbers_frame(seed=8).with_columns(g=(pl.col("v") - 1).cast(pl.Int64))
    spec = ridge(group="g")
    reference = bank(spec)
    reference.fit_predict(df.head(20))
    want = reference.fit_predict(df.slice(20), row_base=20)
    for later in [pl.String, pl.Int8, pl.Int128]:
        b = bank(spec)
        b.fit_predict(df.head(20))
        got = b.fit_predict(df.slice(20).with_columns(pl.col("g").cast(later)), row_base=20)
        assert_outputs_equal(got, want)


SHARED_SPLIT_SCRIPT = """
import json
import numpy as np, polars as pl
from conftest import bank, output_bits, ridge
n = 40_000
rng = np.random.default_rng(12)
draw = rng.integers(0, 3000, n)
x = rng.normal(size=n)
df = pl.DataFrame({
    "x": x, "y": 2 * x + rng.normal(size=n),
    # Many text keys with nulls, first seen all through the chunk; a few
    # integer keys, one of them in half the rows, with nulls of their own.
    "g": pl.Series([None if d % 211 == 5 else f"key-{d}" for d in draw], dtype=pl.String),
    "k": pl.Series([None if d % 97 == 1 else (0 if d % 2 else int(d) % 7) for d in draw], dtype=pl.Int64),
})
specs = [ridge("by_g", group="g"), ridge("by_k", group="k"),
         {"name": "sgd_by_g", "model": {"type": "sgd"}, "features": ["x"], "targets": ["y"], "group": "g",
          "halflife": 20},
         ridge("alone"), ridge("by_g_again", group="g", halflife=3)]
together = output_bits(bank(*specs).fit_predict(df))
print(json.dumps([together, [output_bits(bank(s).fit_predict(df))[0] for s in specs]]))
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_specs_of_one_key_column_share_a_split_and_learn_as_alone(threads):
    """A bank whose specs group by the same column, by another, or by none
    gives each spec what it learns alone, on one thread and on several."""
    from conftest import child
    together, alone = child(SHARED_SPLIT_SCRIPT, threads)
    assert together == alone


SCORE_RUNS = """
import json
import numpy as np
import polars as pl
import kestrune._kestrune as kr
def rss_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
rng = np.random.default_rng(3)
n = 400_000
x = rng.normal(size=(n, 2))
frame = pl.DataFrame({"x0": x[:, 0], "x1": x[:, 1], "y": x[:, 0] - 0.5 * x[:, 1]})
bank = kr.ModelBank(json.dumps([
    {"name": "r", "model": {"type": "ew_ridge"}, "features": ["x0", "x1"], "targets": ["y"], "halflife": [20, 200]},
    {"name": "c", "model": {"type": "ew_cov"}, "features": ["x0", "x1"], "halflife": 50}]))
bank.fit_predict(frame)
seen = []
for _ in range(16):
    bank.predict(frame)
    seen.append(rss_kib())
print(json.dumps({"kib": seen}))
"""


def test_scoring_long_streams_on_a_pool_holds_no_more_run_after_run():
    # Each long stream's scoring lists a row's event each, tens of MiB; grown
    # in whichever pool thread's heap scored it, they stayed there after the
    # run, one heap after another, so the process grew run after run.
    kib = child(SCORE_RUNS, 4)["kib"]
    assert max(kib[4:]) - kib[3] < 24 * 1024, kib
