"""The query methods of ModelBank over real banks: groups, clocks and solve
failures against the input; coefficients against the closed-form references;
accumulators against numpy's decayed sums; summaries and column statistics
against Polars' own aggregations; last rows against the run's own output;
dropping groups against a bank that never saw them; argument conversion."""

import inspect
import json
import os
import subprocess
import sys
import threading
import time
from fractions import Fraction

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_frame_equal, assert_series_equal

import kestrune._kestrune as kr
from conftest import assert_outputs_equal, bank, refusal, ridge
import test_model_references as refs

N = 120
KEYS = ["9", "10", None, "b", "a"]


def grouped_frame(n=N, seed=1):
    """Features a and b (a with some nulls), targets y and z, weights, a clock
    counting in halves and five groups in a fixed rotation, null included."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.normal(size=n)
    df = pl.DataFrame({
        "a": a,
        "b": b,
        "y": 1.0 + 2 * a - b + 0.3 * rng.normal(size=n),
        "z": rng.normal(size=n),
        "w": rng.uniform(0.5, 2.0, n),
        "t": np.arange(n) * 0.5,
        "g": [KEYS[i % len(KEYS)] for i in range(n)],
    })
    return df.with_columns(a=pl.when(pl.int_range(n) % 7 == 3).then(None).otherwise(pl.col("a")))


RIDGE = {"name": "r", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y", "z"],
         "halflife": 10, "group": "g", "weight": "w", "clock": "t", "max_dclock": 5}
COV = {"name": "c", "model": {"type": "ew_cov", "lags": [1]}, "features": ["a", "b"], "halflife": 10,
       "group": "g"}
BOCPD = {"name": "k", "model": {"type": "bocpd", "hazard": 50, "max_run": 40}, "features": ["a", "b"],
         "group": "g"}


def fed(*specs, df=None):
    b = bank(*specs)
    b.fit_predict(grouped_frame() if df is None else df)
    return b


def key_sorted(keys):
    """The key order: null first, then the texts by their bytes."""
    return sorted(keys, key=lambda k: (k is not None, (k or "").encode()))


# ---- groups, clocks, solve failures -----------------------------------------------------

def test_groups_clocks_and_failures_follow_the_input():
    df = grouped_frame()
    b = fed(RIDGE, COV, BOCPD)
    # A row with a null feature is fed but not processed; its clock still counts.
    per_group = df.group_by("g").agg(n=pl.col("a").count(), last=pl.col("t").last())
    want = {r["g"]: (r["n"], r["last"]) for r in per_group.to_dicts()}
    order = key_sorted(want)
    assert order == [None, "10", "9", "a", "b"]
    groups, clocks, failures = b.groups(), b.last_clocks(), b.solve_failures()
    assert len(groups) == len(clocks) == len(failures) == 3
    # The ridge spec has a clock; the others count rows and have no reading.
    assert groups[0] == [(k, want[k][0], want[k][1]) for k in order]
    assert clocks[0] == [(k, want[k][1], None) for k in order]
    for i in (1, 2):
        assert groups[i] == [(k, want[k][0], None) for k in order]
        assert clocks[i] == [(k, None, None) for k in order]
    assert all(type(n) is int and type(c) is float for _, n, c in groups[0])
    for spec_failures in failures:
        assert [k for k, _ in spec_failures] == order
        assert all(type(n) is int and n >= 0 for _, n in spec_failures)
    assert [k for k, *_ in b.coef(0)] == order  # one instance, one row a group
    # A bank not fed yet has one empty list per spec.
    fresh = bank(RIDGE, COV)
    assert fresh.groups() == fresh.last_clocks() == fresh.solve_failures() == [[], []]
    assert fresh.coef(0) == fresh.gram(1) == []


def test_temporal_clocks_in_nanoseconds_and_seconds():
    ns = [-1_500_000_000, -500_000_000, 1_500_000_000]
    df = pl.DataFrame({"a": [1.0, 2.0, 3.0], "y": [1.0, 0.0, 2.0], "g": ["p", "q", "r"],
                       "t": pl.Series(ns).cast(pl.Datetime("ns"))})
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["a"], "targets": ["y"],
            "halflife": "10s", "clock": "t", "max_dclock": "1h", "group": "g"}
    b = fed(spec, df=df)
    assert b.last_clocks() == [[("p", None, ns[0]), ("q", None, ns[1]), ("r", None, ns[2])]]
    assert b.groups() == [[("p", 1, -1.5), ("q", 1, -0.5), ("r", 1, 1.5)]]
    assert b.summary(0)["last_clock"].to_list() == [-1.5, -0.5, 1.5]


def test_integer_keys_are_ordered_and_selected_as_text():
    df = grouped_frame(40).with_columns(g=pl.Series([[9, 10, None, -5][i % 4] for i in range(40)]))
    b = fed(COV, df=df)
    assert [k for k, *_ in b.groups()[0]] == [None, "-5", "10", "9"]
    assert [r[0][0] for r in b.gram(0, "10")] == ["10"]
    assert b.gram(0, "010") == []


# ---- coefficients and accumulators ----------------------------------------------------------

def test_coef_is_the_closed_form_solution_at_the_last_row():
    spec = refs.spec_of(refs.ridge(ridge=[3.0]), targets=("y", "z"), **refs.NO_GATE)
    b = kr.ModelBank(json.dumps([spec]))
    b.fit_predict(refs.DF)
    d = refs.W * refs.ages(refs.factor(spec), refs.N)
    want = np.concatenate([
        refs.ridge_solution(refs.X, refs.YS[t], d, 3.0, intercept=True, standardize=False, prior=None)
        for t in ("y", "z")])
    ((group, instance, weight, coef),) = b.coef(0)
    assert (group, instance) == ("", "")
    assert weight == pytest.approx(d.sum(), rel=1e-12)
    np.testing.assert_allclose(coef, want, rtol=1e-9, atol=1e-12)


def test_coef_of_a_kind_without_coefficients_keeps_the_weight():
    rows = fed(BOCPD).coef(0, "a")
    assert len(rows) == 1
    group, _, weight, coef = rows[0]
    assert group == "a" and coef is None and weight > 0


def decayed(df, halflife):
    """Per row of df, its decay as seen at the last row (one clock unit a row)."""
    return 0.5 ** (np.arange(len(df) - 1, -1, -1) / halflife)


def test_gram_rows_are_the_decayed_weighted_moments():
    rng = np.random.default_rng(4)
    n = 80
    df = pl.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "y": rng.normal(size=n),
                       "w": rng.uniform(0.5, 2, n)})
    cov = {"name": "c", "model": {"type": "ew_cov", "lags": [1, 2]}, "features": ["a", "b"],
           "halflife": 10, "weight": "w"}
    ridge = {"name": "r", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"],
             "halflife": 10, "weight": "w"}
    b = fed(cov, ridge, df=df)
    x = df.select("a", "b").to_numpy()
    y = df["y"].to_numpy()
    d = df["w"].to_numpy() * decayed(df, 10)
    total = d.sum()
    m = d @ x / total

    ((first, lag, last),) = b.gram(0)
    group, instance, k, n_eff, n_kish, means, comoments, cross, tw, tmeans, tvars, tkish = first
    assert (group, instance, k) == ("", "", 2)
    assert n_eff == pytest.approx(total, rel=1e-12)
    assert n_kish == pytest.approx(total ** 2 / (d ** 2).sum(), rel=1e-12)
    np.testing.assert_allclose(means, m, rtol=1e-10)
    np.testing.assert_allclose(comoments, ((((x - m).T * d) @ (x - m)) / total).ravel(), rtol=1e-9,
                               atol=1e-14)
    assert lag is not None and lag[0] == [1, 2] and len(lag[1]) == 2 * 2 * 2

    ((first, lag, last),) = b.gram(1)
    assert lag is None
    _, _, k, n_eff, _, means, comoments, cross, tw, tmeans, tvars, tkish = first
    z = np.column_stack([np.ones(n), x])
    mz = d @ z / total
    my = d @ y / total
    assert k == 3 and n_eff == pytest.approx(total, rel=1e-12)
    np.testing.assert_allclose(means, mz, rtol=1e-10)
    np.testing.assert_allclose(np.reshape(comoments, (3, 3)), ((z - mz).T * d) @ (z - mz) / total,
                               rtol=1e-9, atol=1e-14)
    np.testing.assert_allclose(cross, [d @ (z * y[:, None]) / total], rtol=1e-9)
    np.testing.assert_allclose(tw, [total], rtol=1e-12)
    np.testing.assert_allclose(tmeans, [my], rtol=1e-10)
    np.testing.assert_allclose(tvars, [d @ (y - my) ** 2 / total], rtol=1e-9)
    assert tkish[0] == pytest.approx(total ** 2 / (d ** 2).sum(), rel=1e-12)
    targets, by_target, centred = last
    assert targets == [0]
    np.testing.assert_allclose(by_target, [mz], rtol=1e-10)
    np.testing.assert_allclose(centred, [((z - mz).T * d) @ (y - my) / total], rtol=1e-9, atol=1e-14)
    # Kinds without accumulators have none.
    assert fed(BOCPD).gram(0) == []


# ---- summary and describe ------------------------------------------------------------------

SUMMARY_SCHEMA = {
    "group": pl.String, "rows_fed": pl.UInt64, "rows_processed": pl.UInt64, "rows_skipped": pl.UInt64,
    "rows_learned": pl.UInt64, "rows_zero_weight": pl.UInt64, "weight_sum": pl.Float64,
    "clock_min": pl.Float64, "clock_max": pl.Float64, "last_clock": pl.Float64,
    "session_changes": pl.UInt64, "clock_backwards": pl.UInt64, "resets": pl.UInt64,
    "settled_frac": pl.Float64, "error_inflation": pl.Float64, "min_support_coef": pl.Float64,
    "min_support_coef_feature": pl.String, "n_coef": pl.UInt64,
}
DESCRIBE_SCHEMA = {
    "group": pl.String, "column": pl.String, "role": pl.String, "count": pl.UInt64,
    "null_count": pl.UInt64, "mean": pl.Float64, "std": pl.Float64, "min": pl.Float64,
    "max": pl.Float64,
}


def test_summary_counts_what_each_group_was_fed():
    df = grouped_frame()
    b = fed(RIDGE)
    got = b.summary(0)
    assert dict(got.schema) == SUMMARY_SCHEMA
    want = (df.group_by("g").agg(rows_fed=pl.len(), processed=pl.col("a").count(),
                                 weight_sum=pl.col("w").filter(pl.col("a").is_not_null()).sum(),
                                 clock_min=pl.col("t").min(), clock_max=pl.col("t").max(),
                                 last_clock=pl.col("t").last())
            .sort(pl.col("g").cast(pl.Binary), nulls_last=False))
    assert got["group"].to_list() == want["g"].to_list()
    assert got["rows_fed"].to_list() == want["rows_fed"].to_list()
    assert got["rows_processed"].to_list() == got["rows_learned"].to_list() == want["processed"].to_list()
    assert (got["rows_skipped"] == got["rows_fed"] - got["rows_processed"]).all()
    assert got["rows_skipped"].sum() == df["a"].null_count() > 0
    np.testing.assert_allclose(got["weight_sum"], want["weight_sum"], rtol=1e-12)
    assert got["clock_min"].to_list() == want["clock_min"].to_list()
    assert got["clock_max"].to_list() == want["clock_max"].to_list()
    assert got["last_clock"].to_list() == want["last_clock"].to_list()
    assert got["n_coef"].to_list() == [3] * 5
    assert b.summary(0, "b").height == 1
    empty = b.summary(0, "nope")
    assert empty.height == 0 and dict(empty.schema) == SUMMARY_SCHEMA


def test_describe_matches_polars_aggregations():
    df = grouped_frame()
    got = fed(RIDGE).describe(0)
    assert dict(got.schema) == DESCRIBE_SCHEMA
    columns = [("a", "feature"), ("b", "feature"), ("y", "target"), ("z", "target"), ("w", "weight")]
    want = pl.concat([
        df.group_by("g").agg(
            column=pl.lit(c), role=pl.lit(r), count=pl.col(c).count().cast(pl.UInt64),
            null_count=pl.col(c).null_count().cast(pl.UInt64), mean=pl.col(c).mean(),
            std=pl.col(c).std(), min=pl.col(c).min(), max=pl.col(c).max())
        for c, r in columns
    ]).rename({"g": "group"})
    order = {c: i for i, (c, _) in enumerate(columns)}
    want = want.sort(pl.col("group").cast(pl.Binary), pl.col("column").replace_strict(order),
                     nulls_last=False)
    assert_frame_equal(got, want, check_exact=False, rel_tol=1e-10, abs_tol=1e-12)
    assert got.filter(column="a")["null_count"].sum() == df["a"].null_count() > 0


def test_describe_leaves_out_or_blanks_targets_by_kind():
    df = grouped_frame()
    cov = fed(COV).describe(0)
    assert set(cov["role"]) == {"feature"}
    ew_class = {"name": "e", "model": {"type": "ew_class", "classes": ["down", "up"],
                                         "precision_prior": 1.0}, "features": ["a", "b"], "targets": ["k"],
                "halflife": 20}
    got = fed(ew_class, df=df.with_columns(k=pl.when(pl.col("z") > 0).then(pl.lit("up")).otherwise(pl.lit("down")))).describe(0)
    target = got.filter(role="target")
    assert target["count"].to_list() == [N] and target["null_count"].to_list() == [0]
    assert target.select("mean", "std", "min", "max").row(0) == (None, None, None, None)
    assert got.filter(role="feature")["mean"].null_count() == 0


# ---- last_row ---------------------------------------------------------------------------

def test_last_row_is_each_groups_output_on_its_last_row():
    df = grouped_frame()
    b = bank(RIDGE, COV)
    outputs = b.fit_predict(df)
    # The last row each group learned from: its last with every feature set.
    last_at = (df.with_row_index().drop_nulls("a").group_by("g").agg(pl.col("index").last())
               .sort(pl.col("g").cast(pl.Binary), nulls_last=False))
    for spec, out in enumerate(outputs):
        keys, series = b.last_row(spec)
        assert keys == last_at["g"].to_list()
        assert_series_equal(series, out.gather(last_at["index"]))
        keys, series = b.last_row(spec, "a")
        assert keys == ["a"] and series.len() == 1
        keys, series = b.last_row(spec, "nope")
        assert keys == [] and series.len() == 0 and series.name == out.name
        assert series.dtype == out.dtype


def test_last_row_of_a_stream_that_learned_nothing_is_not_ready():
    df = pl.DataFrame({"a": [1.0, None, 2.0, None], "y": [1.0, 2.0, 3.0, 4.0], "g": ["p", "q", "p", "q"]})
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["a"], "targets": ["y"],
            "halflife": 5, "group": "g", "emit_sigma": True}
    b = bank(spec)
    (out,) = b.fit_predict(df)
    keys, series = b.last_row(0)
    assert keys == ["p", "q"]
    assert_series_equal(series.head(1), out.gather([2]))
    row = series.struct.unnest().row(1, named=True)
    assert row["pred_y"] is None and row["sigma_y"] is None and row["coef"] is None


# ---- marginal ---------------------------------------------------------------------------

def test_marginal_refuses_other_kinds_after_the_index():
    b = fed(COV)
    assert refusal(lambda: b.marginal(0)) == (
        'spec "c" has model type ew_cov, not "marginal"; its pairs are not kept (an ew_cov\'s Gram is '
        "read with gram())")
    assert refusal(lambda: b.marginal(1)) == "spec index 1 out of range"


# ---- notices, specs, counters --------------------------------------------------------------

def test_notices_are_taken_once():
    rng = np.random.default_rng(0)
    df = pl.DataFrame({f"f{i}": rng.normal(size=200) for i in range(5)}).with_columns(
        y=pl.Series(rng.normal(size=200)))
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": [f"f{i}" for i in range(5)],
            "targets": ["y"], "halflife": 3, "max_error_inflation": 1.05}
    b = fed(spec, df=df)
    notices = b.take_notices()
    assert len(notices) == 1 and "max_error_inflation = 1.050 cannot be met" in notices[0]
    assert b.take_notices() == []


# Groups in the order of their first rows: neither the keys' order nor a hash's.
NOTICE_KEYS = ["k5", None, "k12", "k0", "a", "k9"]
NOTICES_SCRIPT = """
import json, sys
sys.path[:0] = {path!r}
import numpy as np, polars as pl
from conftest import bank
keys = {keys!r}
rng = np.random.default_rng(0)
n = 40 * len(keys)
df = pl.DataFrame({{f"f{{i}}": rng.normal(size=n) for i in range(5)}}).with_columns(
    y=pl.Series(rng.normal(size=n)), g=pl.Series([keys[i % len(keys)] for i in range(n)]))
spec = {{"model": {{"type": "ew_ridge"}}, "features": [f"f{{i}}" for i in range(5)], "targets": ["y"],
        "halflife": 3, "max_error_inflation": 1.05, "group": "g"}}
b = bank({{"name": "m", **spec}}, {{"name": "n", **spec}})
b.fit_predict(df)
print(json.dumps(b.take_notices()))
"""


def test_notices_of_one_chunk_come_in_group_order_on_any_pool():
    """Every group of the chunk gives a notice: by spec, then by the group's
    first row in the chunk, whatever the pool's size."""
    script = NOTICES_SCRIPT.format(path=[os.path.dirname(__file__)] + sys.path, keys=NOTICE_KEYS)
    runs = []
    for threads in ("1", "4"):
        env = {k: v for k, v in os.environ.items() if k != "KESTRUNE_TIMING"}
        env["KESTRUNE_MAX_THREADS"] = threads
        done = subprocess.run([sys.executable, "-c", script], env=env, text=True, capture_output=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr
        runs.append(json.loads(done.stdout))
    assert runs[0] == runs[1]
    named = [text.split(": ", 1)[0] for text in runs[0]]
    # The null group is named by its spec alone.
    assert named == [f'spec "{s}"' + ("" if k is None else f' group "{k}"') for s in "mn" for k in NOTICE_KEYS]


def closing_groups_frame(constant_feature):
    """Groups 1, 2 and 3 of 40 rows each, in key order, on five features;
    `constant_feature`: the last feature is 0 throughout."""
    rng = np.random.default_rng(0)
    n = 120
    cols = {f"f{i}": rng.normal(size=n) for i in range(5)}
    if constant_feature:
        cols["f4"] = np.zeros(n)
    y = cols["f0"] - 0.5 * cols["f1"] + 0.1 * rng.normal(size=n)
    return pl.DataFrame(cols).with_columns(y=pl.Series(y), k=pl.Series(np.repeat([1, 2, 3], 40)))


CLOSING = {"name": "m", "model": {"type": "ew_ridge"}, "features": [f"f{i}" for i in range(5)],
           "targets": ["y"], "group": "k", "group_close": "monotone"}
# (spec, the last feature constant, what every notice says)
CLOSING_NOTICES = {
    # A halflife too short for the error-inflation limit.
    "error inflation": (dict(CLOSING, halflife=3, max_error_inflation=1.05), False,
                        "max_error_inflation = 1.050 cannot be met"),
    # A constant feature: the data do not determine its coefficient.
    "support": (dict(CLOSING, halflife=10), True, "the coefficient of f4 is 0.00 data and 1.00 ridge"),
}


@pytest.mark.parametrize("case", CLOSING_NOTICES)
def test_notices_of_groups_closed_in_their_chunk_are_kept(case):
    """A group closed by the chunk that queued its notice still gives it: fed
    whole (two groups closed there) or cut inside each group (each notice
    queued before its group closes), the same notices in group order."""
    spec, constant_feature, says = CLOSING_NOTICES[case]
    df = closing_groups_frame(constant_feature)

    def fed(cuts):
        b = bank(spec)
        notices = []
        for a, z in zip(cuts, cuts[1:]):
            b.fit_predict(df.slice(a, z - a), row_base=a)
            notices += b.take_notices()
        return notices, b.save_bytes()

    whole, whole_state = fed([0, 120])
    cut, cut_state = fed([0, 20, 60, 100, 120])
    assert whole == cut
    assert [n.split(": ", 1)[0] for n in whole] == [f'spec "m" group "{k}"' for k in (1, 2, 3)]
    assert all(says in n for n in whole)
    assert whole_state == cut_state


def test_specs_fields_and_rows_seen():
    b = bank(RIDGE, COV)
    assert b.spec_names() == ["r", "c"]
    assert b.output_fields() == [json.loads(json.dumps(kr.spec_output_fields(json.dumps(s))))
                                 for s in (RIDGE, COV)]
    specs = json.loads(b.specs_json())
    assert [len(s) for s in specs] == [37, 37] and specs[0]["targets"] == ["y", "z"]
    assert kr.ModelBank(b.specs_json()).specs_json() == b.specs_json()
    df = grouped_frame()
    b.fit_predict(df.head(10))
    b.fit_predict(df.slice(10, 15), row_base=10)
    b.predict(df)
    assert b.rows_seen() == 25


# ---- drop_groups --------------------------------------------------------------------------

def test_drop_groups_removes_exactly_the_named_streams():
    df = grouped_frame()
    first, later = df.head(60), df.slice(60)
    dropped = bank(RIDGE, COV, BOCPD)
    dropped.fit_predict(first)
    twin = bank(RIDGE, COV, BOCPD)
    twin.fit_predict(first.filter(pl.col("g").is_in(["b", "10"]).not_().fill_null(True)))
    assert dropped.drop_groups(["b", "10", "b", "nope"]) == 6  # two keys in each of three specs
    for spec in range(3):
        assert dropped.coef(spec) == twin.coef(spec)
        assert dropped.gram(spec) == twin.gram(spec)
    assert dropped.groups() == twin.groups()
    assert dropped.rows_seen() == 60  # rows fed stay counted
    # Later chunks, dropped keys included, come out as from the bank that never saw them.
    assert_outputs_equal(dropped.fit_predict(later, row_base=60), twin.fit_predict(later, row_base=60))
    assert dropped.groups() == twin.groups()


def test_drop_groups_by_spec_and_the_null_group():
    b = fed(RIDGE, COV)
    assert b.drop_groups([None], spec=1) == 1
    assert [k for k, *_ in b.groups()[1]] == ["10", "9", "a", "b"]
    assert b.drop_groups([None]) == 1
    assert None not in [k for k, *_ in b.groups()[0]]
    assert b.drop_groups([], spec=1) == 0
    assert refusal(lambda: b.drop_groups([], spec=2)) == "spec index 2 out of range"
    assert refusal(lambda: b.drop_groups(["a"], spec=7)) == "spec index 7 out of range"
    assert len(b.groups()[0]) == 4  # nothing removed by a refusal


# A key that is no text names the method and its argument; an integer is shown
# the key text its group has under an integer key column.
NOT_A_KEY = "ModelBank.drop_groups: argument 'keys' holds an item of type {}; a group key is a str or None"
KEY_REFUSALS = [
    (2, NOT_A_KEY.format("int") + " (the group 2 of an integer key column is the key '2')"),
    (np.int64(-7), NOT_A_KEY.format("numpy.int64") + " (the group -7 of an integer key column is the key '-7')"),
    (2**70, NOT_A_KEY.format("int") + f" (the group {2**70} of an integer key column is the key '{2**70}')"),
    (True, NOT_A_KEY.format("bool")),
    (1.0, NOT_A_KEY.format("float")),
    (b"a", NOT_A_KEY.format("bytes")),
    (Fraction(1), NOT_A_KEY.format("fractions.Fraction")),
]


@pytest.mark.parametrize("key, text", KEY_REFUSALS)
def test_drop_groups_refuses_a_key_that_is_no_text_by_name(key, text):
    df = pl.DataFrame({"x": [0.5, 1.0, 2.0, 3.0], "y": [1.0, 2.0, 4.0, 6.5], "k": [2, 2, -7, 9]})
    b = fed(ridge(group="k"), df=df)
    with pytest.raises(TypeError) as info:
        b.drop_groups(["2", key])
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'keys'"]
    assert [k for k, *_ in b.groups()[0]] == ["-7", "2", "9"]  # nothing removed
    # The key text of an integer group drops it.
    assert b.drop_groups(["2", "-7"]) == 2
    assert [k for k, *_ in b.groups()[0]] == ["9"]


# ---- closed groups -------------------------------------------------------------------------

LEADING = ["spec", "group", "instance", "session", "n_eff", "n_kish", "rows_fed", "rows_learned",
           "clock_min", "clock_max"]
GRAM = ["columns", "means", "comoments", "targets", "target_means", "target_vars", "target_weights",
        "target_n_kish", "cross_moments", "means_by_target", "cross_centred"]
LEADING_DTYPES = [pl.String] * 4 + [pl.Float64] * 2 + [pl.Int64] * 2 + [pl.Float64] * 2


def closing_frame(n=60, seed=2):
    rng = np.random.default_rng(seed)
    return pl.DataFrame({
        "a": rng.normal(size=n), "b": rng.normal(size=n), "y": rng.normal(size=n),
        "g": np.repeat(["g1", "g2", "g3"], n // 3),
        "s": np.tile(np.repeat(["s1", "s2"], n // 6), 3),
        "t": np.arange(n, dtype=np.float64),
    })


def closing(kind_options, group_close, name, **fields):
    spec = {"name": name, "model": kind_options, "features": ["a", "b"], "halflife": [8, 16],
            "group": "g", "group_close": group_close, **fields}
    if kind_options["type"] == "ew_ridge":
        spec["targets"] = ["y"]
    if group_close == "session":
        spec["session"] = "s"
    return spec


@pytest.mark.parametrize("group_close", ["monotone", "session"])
def test_closed_groups_report_every_instance_of_a_closed_group(group_close):
    df = closing_frame()
    ridge = closing({"type": "ew_ridge"}, group_close, "r")
    cov = closing({"type": "ew_cov", "lags": [1], "pca": 1}, group_close, "c", clock="t",
                  max_dclock=2)
    b = fed(ridge, cov, df=df)
    f = b.closed_groups(drop=False)
    assert f.columns == LEADING + GRAM + ["lags", "lag_comoments", "coef", "eig_vals", "eig_vecs"]
    assert f.dtypes[:10] == LEADING_DTYPES
    assert f.schema["lags"] == pl.List(pl.Int64) and f.schema["columns"] == pl.List(pl.String)
    # Monotone closes g1 and g2 (g3 is still open); session closes each group's
    # first session, at the change to s2 (each group's last session is still open).
    closed = [("g1", "s1"), ("g2", "s1"), ("g3", "s1")] if group_close == "session" else [
        ("g1", None), ("g2", None)]
    rows = 10 if group_close == "session" else 20
    want = [(spec, g, inst, s) for g, s in closed for spec, inst in
            [("r", "@h16"), ("r", "@h8"), ("c", "@h16"), ("c", "@h8")]]
    got = f.select("spec", "group", "instance", "session").rows()
    assert sorted(got, key=str) == sorted(want, key=str)
    assert f["rows_fed"].to_list() == f["rows_learned"].to_list() == [rows] * len(want)
    ridge_rows = f.filter(spec="r")
    assert ridge_rows["columns"].to_list() == [["intercept", "a", "b"]] * len(closed) * 2
    assert ridge_rows["targets"].to_list() == [["y"]] * len(closed) * 2
    assert ridge_rows["comoments"].list.len().to_list() == [6] * len(closed) * 2
    assert ridge_rows["coef"].list.len().to_list() == [3] * len(closed) * 2
    assert ridge_rows["lags"].null_count() == ridge_rows.height
    assert ridge_rows["eig_vals"].null_count() == ridge_rows.height
    cov_rows = f.filter(spec="c")
    assert cov_rows["columns"].to_list() == [["a", "b"]] * len(closed) * 2
    assert cov_rows["coef"].null_count() == cov_rows.height
    assert cov_rows["eig_vals"].list.len().to_list() == [1] * len(closed) * 2
    assert cov_rows["eig_vecs"].list.len().to_list() == [2] * len(closed) * 2
    assert cov_rows["lags"].to_list() == [[1]] * len(closed) * 2
    assert (cov_rows["clock_max"] - cov_rows["clock_min"]).to_list() == [rows - 1.0] * len(closed) * 2

    # Read again without drop: the same; with drop: the same once, then nothing.
    assert_frame_equal(b.closed_groups(drop=False), f)
    assert_frame_equal(b.closed_groups(), f)
    empty = b.closed_groups()
    assert empty.height == 0 and empty.schema == f.schema


def test_closed_groups_of_one_spec_leave_the_others_queued():
    df = closing_frame()
    b = fed(closing({"type": "ew_cov"}, "monotone", "c0"), closing({"type": "ew_cov"}, "monotone", "c1"),
            df=df)
    everything = b.closed_groups(drop=False)
    assert everything["spec"].to_list() == ["c0", "c0", "c1", "c1"] * 2  # by close, then spec
    one = b.closed_groups(spec=1)
    assert_frame_equal(one, everything.filter(spec="c1"))
    assert_frame_equal(b.closed_groups(drop=False), everything.filter(spec="c0"))
    assert b.closed_groups(spec=1).height == 0
    assert refusal(lambda: b.closed_groups(spec=2)) == "spec index 2 out of range"
    assert b.closed_groups(drop=False).height == 4


def test_closed_groups_without_closing_specs_have_the_eleven_columns():
    b = fed(RIDGE)
    for _ in range(2):
        f = b.closed_groups()
        assert f.columns == LEADING + ["coef"] and f.height == 0
        assert f.dtypes == LEADING_DTYPES + [pl.List(pl.Float64)]


def test_closed_groups_put_rows_back_when_the_frame_cannot_be_built(monkeypatch):
    b = fed(closing({"type": "ew_cov"}, "monotone", "c0"), closing({"type": "ew_cov"}, "monotone", "c1"),
            df=closing_frame())
    before = b.closed_groups(drop=False)

    def refuse(*args, **kwargs):
        raise RuntimeError("no frames today")

    monkeypatch.setattr(pl, "DataFrame", refuse)
    assert refusal(lambda: b.closed_groups(spec=1)) == "no frames today"
    monkeypatch.undo()
    assert_frame_equal(b.closed_groups(drop=False), before)  # the same rows, in the same order


# ---- the Python surface -------------------------------------------------------------------

SIGNATURES = [
    ("take_notices", "($self)"), ("output_fields", "($self)"), ("solve_failures", "($self)"),
    ("gram", "($self, spec, group=None)"), ("coef", "($self, spec, group=None)"),
    ("last_row", "($self, spec, group=None)"), ("summary", "($self, spec, group=None)"),
    ("describe", "($self, spec, group=None)"), ("closed_groups", "($self, spec=None, drop=True)"),
    ("marginal", "($self, spec, group=None)"), ("spec_names", "($self)"), ("specs_json", "($self)"),
    ("groups", "($self)"), ("last_clocks", "($self)"), ("drop_groups", "($self, keys, spec=None)"),
    ("rows_seen", "($self)"),
]


def test_query_methods_are_registered_in_order_with_their_signatures():
    names = [n for n in vars(kr.ModelBank) if n in dict(SIGNATURES)]
    assert names == [n for n, _ in SIGNATURES]
    for name, signature in SIGNATURES:
        assert getattr(kr.ModelBank, name).__text_signature__ == signature
    assert str(inspect.signature(kr.ModelBank.coef)) == "(self, /, spec, group=None)"


PER_SPEC = ["coef", "gram", "summary", "describe", "last_row", "marginal"]


@pytest.mark.parametrize("method", PER_SPEC)
def test_spec_index_past_the_last_spec_is_refused(method):
    b = fed(RIDGE, COV, BOCPD)
    assert refusal(lambda: getattr(b, method)(3)) == "spec index 3 out of range"
    assert refusal(lambda: getattr(b, method)(2**64 - 1, "a")) == (
        f"spec index {2**64 - 1} out of range")


class Index:
    def __index__(self):
        return 1


CONVERSIONS = [
    ("coef", ("0",), {}, TypeError, "spec"),
    ("gram", (-1,), {}, OverflowError, "spec"),
    ("summary", (1.5,), {}, TypeError, "spec"),
    ("describe", (0,), {"group": 5}, TypeError, "group"),
    ("last_row", (0, b"a"), {}, TypeError, "group"),
    ("closed_groups", (), {"drop": 1}, TypeError, "drop"),
    ("closed_groups", (-2,), {}, OverflowError, "spec"),
    ("drop_groups", ("ab",), {}, TypeError, "keys"),
    ("drop_groups", (5,), {}, TypeError, "keys"),
    ("drop_groups", (["a", 1],), {}, TypeError, "keys"),
    ("drop_groups", ([],), {"spec": "0"}, TypeError, "spec"),
]


@pytest.mark.parametrize("method, args, kwargs, error, param", CONVERSIONS)
def test_argument_conversion_failures_name_their_parameter(method, args, kwargs, error, param):
    b = fed(RIDGE)
    with pytest.raises(error) as info:
        getattr(b, method)(*args, **kwargs)
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])
    assert b.groups()[0] != []  # nothing changed


NP_BOOL = "numpy.bool" if np.__version__ >= "2" else "numpy.bool_"


# A type made where no module name is known has no __module__: named bare.
Moduleless = (lambda ns: (exec("T = type('Moduleless', (), {})", ns), ns["T"])[1])({})


@pytest.mark.parametrize("value, shown", [
    (1, "int"), (None, "NoneType"), ("yes", "str"), (np.bool_(True), NP_BOOL),
    (np.int64(1), "numpy.int64"), (Fraction(1), "fractions.Fraction"), (Moduleless(), "Moduleless"),
])
def test_bool_arguments_name_the_type_they_refuse(value, shown):
    # A type that shares a builtin's name is named with its module.
    b = fed(RIDGE)
    calls = [("drop", lambda: b.closed_groups(drop=value)),
             ("pretty", lambda: b.save_json_string(pretty=value))]
    if not isinstance(value, np.bool_):  # the sampler takes a numpy bool
        calls.append(("pairs", lambda: kr.RefreshTime(["a", "b"], "s", "t", "v", pairs=value)))
    for param, call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == f"expected bool, got {shown}", param
        assert info.value.__notes__ == [f"while processing '{param}'"]


def test_keys_given_as_text_and_index_like_specs():
    b = fed(RIDGE, COV)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        b.drop_groups("a")
    assert b.coef(Index(), "a") == b.coef(1, "a")
    assert b.drop_groups(("a",), spec=Index()) == 1
    with pytest.raises(TypeError) as info:
        b.drop_groups(iter(["b"]))  # an iterator is not a sequence
    assert "while processing 'keys'" in info.value.__notes__
    with pytest.raises(TypeError):
        b.coef()


QUERIES = [
    ("coef", (0,)), ("gram", (0,)), ("summary", (0,)), ("describe", (0,)), ("last_row", (0,)),
    ("marginal", (0,)), ("groups", ()), ("last_clocks", ()), ("solve_failures", ()),
    ("output_fields", ()), ("spec_names", ()), ("specs_json", ()), ("rows_seen", ()),
    ("take_notices", ()), ("closed_groups", ()), ("drop_groups", ([],)),
]


def test_queries_are_refused_while_a_learning_run_holds_the_bank():
    heavy = [{"name": f"m{i}", "model": {"type": "ew_ridge"}, "features": ["a", "b", "y"],
              "targets": ["z"], "halflife": [5, 10, 20, 40]} for i in range(4)]
    b = bank(*heavy)
    big = grouped_frame(300_000).drop("g")
    done = threading.Event()
    box = {}

    def learn():
        try:
            while True:  # a probe may hold the bank just as the run starts
                try:
                    box["out"] = b.fit_predict(big)
                    return
                except RuntimeError:
                    time.sleep(0.001)
        finally:
            done.set()

    runner = threading.Thread(target=learn)
    runner.start()
    pending = dict(QUERIES)
    seen = {}
    deadline = time.monotonic() + 60
    while pending and not done.is_set() and time.monotonic() < deadline:
        for name in list(pending):
            try:
                getattr(b, name)(*pending[name])
            except RuntimeError as e:
                seen[name] = str(e)
                del pending[name]
            except ValueError:
                pass  # marginal on a ridge spec, once the run is over
        time.sleep(0.005)
    runner.join(120)
    assert "out" in box
    for name, message in seen.items():
        assert message.startswith(f"ModelBank.{name}: the bank is in use on another thread")
    assert not pending, f"never seen refused: {sorted(pending)}"


def test_closed_groups_carry_the_realised_covariance_of_each_group():
    # Plain realised covariance: the sum of the rows' outer products, packed
    # row by row from the diagonal, and its correlations.
    spec = {"name": "r", "model": {"type": "rcov", "kind": "plain", "psd": False},
            "features": ["a", "b", "c"], "group": "g", "group_close": "monotone"}
    rng = np.random.default_rng(3)
    x = rng.normal(size=(9, 3))
    b = bank(spec)
    b.fit_predict(pl.DataFrame({"g": ["x"] * 5 + ["y"] * 4, "a": x[:, 0], "b": x[:, 1], "c": x[:, 2]}))
    b.fit_predict(pl.DataFrame({"g": ["z"], "a": [0.1], "b": [0.2], "c": [0.3]}))
    f = b.closed_groups()
    assert f["group"].to_list() == ["x", "y"]
    iu = np.triu_indices(3)
    for row, part in zip(f.iter_rows(named=True), (x[:5], x[5:])):
        r = part.T @ part
        sd = np.sqrt(np.diag(r))
        np.testing.assert_allclose(row["rcov"], r[iu], rtol=1e-12)
        np.testing.assert_allclose(row["rcorr"], np.clip(r / np.outer(sd, sd), -1, 1)[iu], rtol=1e-12)
        assert (row["rcov_n"], row["rcov_kind"], row["psd_repaired"]) == (len(part), "plain", False)
    assert f.schema["rcov"] == pl.List(pl.Float64)


def test_marginal_pairs_against_numpy_without_decay():
    spec = {"name": "m", "model": {"type": "marginal", "lags": [1]}, "features": ["a", "b"],
            "targets": ["y"], "lam": 1.0}
    rng = np.random.default_rng(1)
    n = 500
    a, b_ = rng.normal(size=n), rng.normal(size=n)
    y = 0.5 * a - b_ + rng.normal(size=n)
    bk = bank(spec)
    bk.fit_predict(pl.DataFrame({"a": a, "b": b_, "y": y}))
    f = bk.marginal(0)
    assert f["feature"].to_list() == ["a", "b"] and f["target"].to_list() == ["y", "y"]
    for row, x in zip(f.iter_rows(named=True), (a, b_)):
        c = np.cov(x, y, bias=True)
        want = {"n_eff": n, "mean_x": x.mean(), "var_x": np.var(x), "mean_y": y.mean(),
                "var_y": np.var(y), "cov": c[0, 1], "corr": np.corrcoef(x, y)[0, 1],
                "beta": c[0, 1] / c[0, 0]}
        for k, v in want.items():
            assert row[k] == pytest.approx(v, rel=1e-10), k


def test_closed_marginal_group_reports_the_pairs_the_query_gave():
    spec = {"name": "m", "model": {"type": "marginal"}, "features": ["a", "b"], "targets": ["y"],
            "lam": 1.0, "group": "g", "group_close": "monotone"}
    rng = np.random.default_rng(2)
    n = 50
    bk = bank(spec)
    bk.fit_predict(pl.DataFrame({"g": ["x"] * n, "a": rng.normal(size=n), "b": rng.normal(size=n),
                                 "y": rng.normal(size=n)}))
    live = bk.marginal(0)
    bk.fit_predict(pl.DataFrame({"g": ["y"], "a": [0.1], "b": [0.2], "y": [0.3]}))
    closed = bk.closed_groups()
    assert closed["group"].to_list() == ["x"]
    row = closed.row(0, named=True)
    assert row["pair_feature"] == live["feature"].to_list()
    assert row["pair_target"] == live["target"].to_list()
    for k in ("n_eff", "n_kish", "mean_x", "var_x", "mean_y", "var_y", "cov", "corr", "beta", "t"):
        assert row[f"pair_{k}"] == live[k].to_list(), k
