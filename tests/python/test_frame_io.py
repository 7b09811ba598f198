"""Frames in and Series out: every input dtype a role accepts, chunked and
sliced frames, temporal clocks, text keys made by Polars, and the dtypes of
the output struct."""

import functools

import numpy as np
import polars as pl
import pytest
from polars.series.struct import StructNameSpace
from polars.testing import assert_series_equal

import conftest
from conftest import OUT_OF_MEMORY_RAISED, assert_outputs_equal, run

N = 60


def base_frame(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.integers(-5, 6, size=N).astype(np.float64)
    return pl.DataFrame(
        {
            "x": x,
            "z": rng.normal(size=N),
            "y": 2.0 * x + rng.normal(size=N),
            "g": rng.integers(0, 3, size=N),
            "t": np.arange(N, dtype=np.float64),
        }
    )


ridge = functools.partial(conftest.ridge, features=["x", "z"], halflife=20)


@pytest.mark.parametrize(
    "dtype",
    [pl.Int8, pl.Int16, pl.Int32, pl.Int64, pl.Int128, pl.UInt8, pl.UInt32, pl.UInt64, pl.Float32, pl.Decimal(12, 3)],
)
def test_numeric_features_read_as_their_f64_cast(dtype):
    df = base_frame()
    typed = df.with_columns((pl.col("x") + 5).cast(dtype).alias("x"))
    want = run(typed.with_columns(pl.col("x").cast(pl.Float64)), ridge())
    assert_outputs_equal(run(typed, ridge()), want)


def test_boolean_and_null_features():
    df = base_frame().with_columns((pl.col("x") > 0).alias("b"), pl.lit(None, dtype=pl.Null).alias("n"))
    spec = ridge(features=["x", "b", "n"])
    want = run(df.with_columns(pl.col("b").cast(pl.Float64), pl.col("n").cast(pl.Float64)), spec)
    assert_outputs_equal(run(df, spec), want)


def test_chunked_and_sliced_frames_read_like_one_chunk():
    df = base_frame()
    pieces = pl.concat([df.slice(0, 7), df.slice(7, 30), df.slice(37, 23)], rechunk=False)
    assert pieces.n_chunks() == 3
    spec = ridge(group="g")
    assert_outputs_equal(run(pieces, spec), run(df.rechunk(), spec))


@pytest.mark.parametrize(
    "cast",
    [
        pl.col("g").cast(pl.String).cast(pl.Categorical),
        pl.col("g").cast(pl.String).cast(pl.Enum(["2", "0", "1"])),
        pl.col("g").cast(pl.Float64),  # text made by Polars: "0.0", "1.0", ...
        pl.col("g").cast(pl.UInt64),
        pl.col("g").cast(pl.Int16),
        pl.col("g").cast(pl.Boolean),
    ],
)
def test_group_keys_of_every_key_dtype(cast):
    df = base_frame().with_columns(cast.alias("k"))
    spec = ridge(group="k")
    want = run(df.with_columns(pl.col("k").cast(pl.String)), spec)
    assert_outputs_equal(run(df, spec), want)


def test_temporal_clocks_with_and_without_time_zone():
    df = base_frame().with_columns(
        (pl.datetime(2024, 1, 1) + pl.duration(seconds=pl.col("t").cast(pl.Int64))).alias("ts")
    )
    spec = ridge(clock="ts", halflife="20s", max_dclock="1m")
    naive = run(df.with_columns(pl.col("ts").cast(pl.Datetime("ns"))), spec)
    for unit, tz in [("ms", "UTC"), ("us", "Asia/Kolkata"), ("ns", None)]:
        assert_outputs_equal(run(df.with_columns(pl.col("ts").cast(pl.Datetime(unit, tz))), spec), naive)
    as_duration = df.with_columns((pl.col("ts") - pl.datetime(2024, 1, 1)).cast(pl.Duration("ms")).alias("ts"))
    assert_outputs_equal(run(as_duration, spec), naive)


def test_refusals_name_polars_dtypes_and_texts():
    df = base_frame().with_columns(
        pl.col("x").cast(pl.String).alias("s"),
        pl.col("x").map_elements(lambda v: [v], return_dtype=pl.List(pl.Float64)).alias("l"),
        pl.time(1).alias("tod"),
    )
    cases = [
        (ridge(features=["s"]), 'spec "m": feature column "s" has dtype str; it must be numeric (cast it, e.g. pl.col("s").cast(pl.Float64))'),
        (
            ridge(session="l", session_gap="reset"),
            "spec \"m\": session column \"l\" has dtype list[f64], which cannot be used as a key: "
            "cannot cast List type (inner: 'Float64', to: 'String')",
        ),
        (ridge(clock="tod", max_dclock=5), 'spec "m": clock column "tod" is a time of day, which starts again at midnight, so it cannot be a clock; combine it with its date into a Datetime, e.g. pl.col("date").dt.combine(pl.col("tod"))'),
        (ridge(group="nope"), 'not found: spec "m": group column "nope"; the input has columns '
                              '["x", "z", "y", "g", "t", "s", "l", "tod"]'),
    ]
    for spec, message in cases:
        with pytest.raises(ValueError) as err:
            run(df, spec)
        assert str(err.value) == message


def test_output_dtypes():
    spec = ridge(emit_drift=True, emit_sigma=True)
    (out,) = run(base_frame(), spec)
    assert out.name == "m"
    assert out.len() == N
    dtypes = dict(out.dtype.to_schema())
    assert dtypes["withheld_reason"] == pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
    assert dtypes["coef"] == pl.List(pl.Float64)
    assert dtypes["pred_y"] == pl.Float64
    assert dtypes["drift_y"] == pl.Boolean
    # Outputs of two chunks concatenate: every enum carries the same categories.
    assert pl.concat([out, out]).len() == 2 * N


def late_group(df):
    """The chunk with its last row but one a group of its own, withheld as it starts."""
    return df.with_columns(pl.when(pl.int_range(pl.len()) == pl.len() - 2).then(99).otherwise(pl.col("g")).alias("g"))


@pytest.mark.parametrize(
    "fields, withheld",
    [
        # Rows withheld in each of two chunks: every row; most, then one in
        # the last byte of the validity; a few of two reasons, then none;
        # with a coefficient list on every row (no null list) or on a group's
        # last row only (mostly null).
        (dict(min_periods=1000, group="g"), [60, 60]),
        (dict(min_periods=4, min_settled_frac=0.3, group="g"), [36, 1]),
        (dict(min_periods=2, coef_every=1), [4, 0]),
        (dict(min_periods=2, coef_every=1, group="g"), [12, 1]),
    ],
)
def test_output_struct_reads_as_polars_import_of_the_whole_struct(fields, withheld):
    # The struct Polars makes of the whole exported struct (the ArrowStruct
    # form) is the reference: fit_predict's must read the same through every
    # view, its enum the same dtype with the same codes, its nulls where the
    # reference has them, on the fields and never on the struct.
    series_bank, arrow_bank = conftest.bank(ridge(**fields)), conftest.bank(ridge(**fields))
    for df, want_withheld in zip([base_frame(0), late_group(base_frame(1))], withheld):
        (got,) = series_bank.fit_predict(df)
        (exported,) = arrow_bank.fit_predict_arrow(df)
        want = pl.Series(exported).alias(exported.name)
        assert_series_equal(got, want)
        assert got.dtype == want.dtype and got.n_chunks() == want.n_chunks() == 1
        assert got.null_count() == 0
        fields_got, fields_want = got.struct.unnest(), want.struct.unnest()
        assert fields_got.schema == fields_want.schema
        reasons = fields_got["withheld_reason"]
        assert reasons.dtype == pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
        assert reasons.is_not_null().sum() == want_withheld
        assert reasons.to_physical().to_list() == fields_want["withheld_reason"].to_physical().to_list()
        assert reasons.to_list() == fields_want["withheld_reason"].to_list()
        for name in fields_got.columns:
            g, w = fields_got[name], fields_want[name]
            assert g.is_null().to_list() == w.is_null().to_list(), name
            if g.dtype == pl.List(pl.Float64):
                assert g.list.len().to_list() == w.list.len().to_list(), name
                items_got = g.explode(empty_as_null=False, keep_nulls=False)
                items_want = w.explode(empty_as_null=False, keep_nulls=False)
                assert items_got.is_null().to_list() == items_want.is_null().to_list(), name
                assert items_got.to_list() == items_want.to_list(), name


def short_group(df, every):
    """The chunk with group 3 on every `every`-th row."""
    return df.with_columns(pl.when(pl.int_range(pl.len()) % every == 0).then(3).otherwise(pl.col("g")).alias("g"))


# Polars' methods the module calls as it builds a struct from its fields, and
# those they call in turn: each is a step a failure can stop.
FIELD_STEPS = [(pl.Series, "__init__"), (pl.Series, "struct"), (StructNameSpace, "unnest"), (pl.Series, "to_frame"),
               (pl.Series, "dtype"), (pl.Series, "cast"), (pl.Series, "scatter"), (pl.DataFrame, "insert_column"),
               (pl.DataFrame, "to_struct")]


class FailingSteps:
    """The field steps, counted while a call runs; the `at`-th call of one raises what `make` makes."""

    def __init__(self, monkeypatch, make):
        self.taken, self.at, self.armed, self.make, self.raised = [], 0, False, make, None
        for owner, name in FIELD_STEPS:
            original = owner.__dict__[name]
            is_property = isinstance(original, property)
            monkeypatch.setattr(owner, name, self.wrap(name, original.fget if is_property else original, is_property))

    def wrap(self, name, fn, is_property):
        def step(*args, **kwargs):
            if self.armed:
                self.taken.append(name)
                if len(self.taken) == self.at:
                    self.raised = self.make()
                    raise self.raised
            return fn(*args, **kwargs)

        return property(step) if is_property else step

    def run(self, call, at=0):
        self.taken, self.at, self.armed = [], at, True
        try:
            return call()
        finally:
            self.armed = False


@pytest.mark.parametrize("make", OUT_OF_MEMORY_RAISED.values(), ids=OUT_OF_MEMORY_RAISED)
@pytest.mark.parametrize(
    "call, named",
    [
        (lambda b, df: b.predict(df)[0], "out of memory while building the Series of predict's outputs"),
        (lambda b, df: b.last_row(0)[1], 'out of memory while allocating the Polars Series "m"'),
    ],
    ids=["predict", "last_row"],
)
def test_a_failure_at_each_step_of_a_struct_built_from_its_fields_is_the_named_memory_error(monkeypatch, call, named,
                                                                                             make):
    # Group 3, too short to predict, on a few rows: the enum of reasons
    # withheld has a few valid rows, scattered into a null column; predict's
    # coefficient list, null but on each group's last row, goes alone. A
    # failure at any step, as the library or the interpreter raises it where
    # memory runs out, is the MemoryError the whole struct's import gives,
    # naming what was being built; what was exported is released (the
    # sanitized build's leak check sees it), the bank is as it was and the
    # call then gives what it gives untouched.
    b = conftest.bank(ridge(min_periods=4, group="g"))
    b.fit_predict(short_group(base_frame(0), 20))
    df = short_group(base_frame(1), 8)
    state = b.save_bytes()
    steps = FailingSteps(monkeypatch, make)
    want = steps.run(lambda: call(b, df))
    taken = steps.taken
    assert {"insert_column", "cast", "scatter", "to_struct"} <= set(taken), taken
    for at in range(1, len(taken) + 1):
        with pytest.raises(MemoryError) as info:
            steps.run(lambda: call(b, df), at)
        assert str(info.value) == named and info.value.__cause__ is steps.raised, (at, taken[at - 1])
        assert steps.taken == taken[:at]
        assert b.save_bytes() == state, (at, taken[at - 1])
    assert_series_equal(steps.run(lambda: call(b, df)), want)
    monkeypatch.undo()
    assert_series_equal(call(b, df), want)


def test_empty_chunk():
    (out,) = run(base_frame().head(0), ridge())
    assert out.len() == 0
    assert out.name == "m"
