"""seqtest and rcov in a bank: seqtest's outputs against a numpy loop of the
sign test (on its targets, and on the residual differences of a comparison),
rcov's weights and the weight it reports per row."""

import numpy as np
import polars as pl
import pytest

from conftest import bank, refusal


def sign_test(values, min_periods=0.0, weights=None):
    """Per row, the state before it: log_e_pos, log_e_neg, n_pos, n_neg (NaN
    while the weight seen is below min_periods), and the weight seen."""
    n_pos = n_neg = log_pos = log_neg = w_sum = 0.0
    out = []
    for i, y in enumerate(values):
        w = 1.0 if weights is None else weights[i]
        ready = min_periods <= w_sum
        out.append([log_pos, log_neg, n_pos, n_neg] if ready else [np.nan] * 4)
        out[-1].append(w_sum)
        if not w > 0:
            continue
        if y is not None and not np.isnan(y) and y != 0:
            s = 1.0 if y > 0 else -1.0
            d = n_pos + n_neg + 1
            up, down = max((n_pos - n_neg) / d, 0.0), max((n_neg - n_pos) / d, 0.0)
            log_pos += np.log1p(s * up)
            log_neg += np.log1p(-s * down)
            if s > 0:
                n_pos += 1
            else:
                n_neg += 1
        w_sum += w
    return np.array(out, dtype=float)


def columns(series, words, target):
    frame = series.struct.unnest()
    got = [frame[f"{w}_{target}"].cast(pl.Float64).to_numpy() for w in words]
    return np.column_stack(got + [frame["n_eff"].to_numpy()])


def test_seqtest_follows_the_sign_test_per_group():
    rng = np.random.default_rng(3)
    n = 400
    y = rng.normal(0.2, 1.0, n)
    y[rng.uniform(size=n) < 0.05] = 0.0
    z = rng.normal(-0.1, 1.0, n)
    z_null = rng.uniform(size=n) < 0.1
    g = rng.integers(0, 3, n)
    z_col = pl.Series([None if m else v for m, v in zip(z_null, z)], dtype=pl.Float64)
    df = pl.DataFrame({"y": y, "z": z_col, "g": g})
    spec = {"name": "s", "model": {"type": "seqtest"}, "features": [], "targets": ["y", "z"],
            "group": "g", "min_periods": [0, 25]}
    b = bank(spec)
    first, second = b.fit_predict(df.head(150))[0], b.fit_predict(df.slice(150))[0]
    out = pl.concat([first, second])
    words = ["log_e_pos", "log_e_neg", "n_pos", "n_neg"]
    for key in range(3):
        rows = np.flatnonzero(g == key)
        for target, values, mp in [("y", y, 0.0), ("z", np.where(z_null, np.nan, z), 25.0)]:
            want = sign_test(values[rows], min_periods=mp)
            got = columns(out, words, target)[rows]
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert out.struct.field("n_pos_y").dtype == pl.Int64


def test_seqtest_compares_the_residuals_of_two_specs():
    rng = np.random.default_rng(8)
    n = 300
    a, b2 = rng.normal(size=n), rng.normal(size=n)
    df = pl.DataFrame({"a": a, "b": b2, "y": 2 * a - b2 + rng.normal(0, 0.5, n)})
    good = {"name": "good", "model": {"type": "ew_ridge"}, "features": ["a", "b"], "targets": ["y"],
            "halflife": 50}
    poor = {"name": "poor", "model": {"type": "ew_ridge"}, "features": ["b"], "targets": ["y"],
            "halflife": 50}
    test = {"name": "ab", "model": {"type": "seqtest", "a": "good", "b": "poor"}, "features": [],
            "targets": ["y"]}
    out = bank(good, poor, test).fit_predict(df)
    resid = [s.struct.field("resid_y").to_numpy() for s in out[:2]]
    # A row where a's residual is the smaller is a win for a.
    d = np.abs(resid[1]) - np.abs(resid[0])
    want = sign_test(d)
    got = columns(out[2], ["log_e_a", "log_e_b", "wins_a", "wins_b"], "y")
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)
    assert got[-1, 2] > got[-1, 3]  # the full model wins most rows
    assert got[-1, 0] > 5  # and the e-process betting on it has grown


def rcov_spec(**fields):
    spec = {"name": "r", "model": {"type": "rcov", "kind": "plain"}, "features": ["a", "b"],
            "group": "g", "group_close": "monotone", "weight": "w"}
    spec.update(fields)
    return spec


@pytest.mark.parametrize("weights, row", [
    ([0.0, 1.0, None, 1e-320], 3),
    ([1.0, 1.0, 1.0, 0.5, 1.0, 1.0, 1.0, -2.0], 7),  # a negative weight is reported first
    ([1.0, -0.0, 2.0], 2),
])
def test_rcov_takes_weights_of_zero_or_one(weights, row):
    n = len(weights)
    df = pl.DataFrame({"a": np.arange(n, dtype=float), "b": np.ones(n), "g": np.zeros(n, dtype=int),
                       "w": pl.Series(weights, dtype=pl.Float64)})
    value = weights[row]
    if value < 0:
        want = (f'spec "r": weight column "w" has a negative value (-2) at row {100 + row}; '
                "weights must be >= 0 (use null to skip a row)")
    else:
        text = "0." + "0" * 319 + "1" if value < 1e-300 else "2"  # never an exponent
        want = (f'spec "r": weight column "w" has {text} at row {100 + row}; rcov takes 0 or 1 '
                "(a realised covariance is a sum over returns, not a weighted mean)")
    assert refusal(lambda: bank(rcov_spec()).fit_predict(df, row_base=100)) == want


def test_rcov_counts_its_learned_rows_per_group():
    w = np.array([1, 0, 1, 1, np.nan, 1, 1, 0, 1, 1], dtype=float)
    g = np.array([1, 1, 1, 1, 1, 2, 2, 2, 3, 3])
    df = pl.DataFrame({"a": np.linspace(-1, 1, 10), "b": np.cos(np.arange(10.0)), "g": g, "w": w})
    out = bank(rcov_spec()).fit_predict(df)[0]
    assert out.struct.fields == ["n_eff"]
    # The weight before each row: rows of weight 0 are not learned, a null
    # weight skips its row.
    assert out.struct.field("n_eff").to_list() == [0, 1, 1, 2, None, 0, 1, 2, 0, 1]
