"""The change detectors (bocpd, corrchange) end to end in a bank: each sees a
break it must report and a steady stretch it must leave alone."""

import json

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr


def bank(model, features, **fields):
    return kr.ModelBank(json.dumps([{"name": "m", "model": model, "features": features, **fields}]))


def out(b, df):
    return b.fit_predict(df)[0].struct.unnest()


def test_bocpd_sees_a_mean_shift():
    rng = np.random.default_rng(1)
    a = rng.normal(size=400)
    a[200:] += 4.0
    df = pl.DataFrame({"a": a, "b": rng.normal(size=400)})
    o = out(bank({"type": "bocpd", "hazard": 100}, ["a", "b"]), df)
    p = o["p_change"].to_numpy()
    run_mode = o["run_mode"].to_numpy()
    assert p[200] > 2 * p[20:200].max()
    # The segment before the shift is kept whole; after it a new one runs.
    assert run_mode[199] > 100 and run_mode[230] < 40


def test_bocpd_scores_with_the_rows_hazard():
    rng = np.random.default_rng(2)
    df = pl.DataFrame({"a": rng.normal(size=100), "h": [None] * 100},
                      schema={"a": pl.Float64, "h": pl.Float64})
    b = bank({"type": "bocpd", "hazard": 100, "hazard_col": "h"}, ["a"])
    b.fit_predict(df)
    row = lambda h: b.predict(pl.DataFrame({"a": [3.0], "h": [h]}))[0].struct.field("p_change")[0]
    # A row's own hazard is read when scoring, as when learning; a null
    # falls back to the spec's.
    assert row(2.0) > row(1000.0)
    assert row(None) == row(100.0)


def correlated(n, rho_after, at, seed=0):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 2))
    rho = np.where(np.arange(n) < at, 0.8, rho_after)
    return pl.DataFrame({"a": z[:, 0], "b": rho * z[:, 0] + np.sqrt(1 - rho**2) * z[:, 1]})


def test_corrchange_flags_a_correlation_break_only():
    model = {"type": "corrchange", "span_rows": 200, "alpha": 0.01}
    # Spans end at rows 199, 399, ...; the break at row 500 lies inside the third.
    steady = out(bank(model, ["a", "b"]), correlated(1000, 0.8, 500))
    broken = out(bank(model, ["a", "b"]), correlated(1000, -0.5, 500))
    assert steady["flag"].drop_nulls().to_list() == [False] * 5
    assert broken["flag"].drop_nulls().to_list() == [False, False, True, False, False]
    flagged = broken.row(599, named=True)
    assert flagged["stat"] > flagged["crit"]
    assert 90 <= flagged["since_change"] <= 110


@pytest.mark.parametrize("fields, span_ends", [
    ({}, [199, 399, 599, 799, 999]),
    # A session change at row 100 and a capped clock step at row 300 start
    # the span again.
    ({"session": "s", "session_gap": 1}, [299, 499, 699, 899]),
    ({"clock": "t", "max_dclock": 3}, [199, 499, 699, 899]),
])
def test_corrchange_spans_start_again_at_clock_breaks(fields, span_ends):
    rng = np.random.default_rng(0)
    i = np.arange(1000)
    df = pl.DataFrame({"a": rng.normal(size=1000), "b": rng.normal(size=1000),
                       "s": (i >= 100).astype(np.int64),
                       "t": np.where(i < 300, i, i + 50).astype(np.float64)})
    o = out(bank({"type": "corrchange", "span_rows": 200}, ["a", "b"], **fields), df)
    assert np.flatnonzero(o["stat"].is_not_null().to_numpy()).tolist() == span_ends
