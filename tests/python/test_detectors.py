"""The detectors as a bank runs them, against independent references: deco's
log-likelihood is the Gaussian density of the row's standardised values under
the block-equicorrelation matrix its levels describe, and hmm's filter gives
probabilities that sum to one and states that follow a regime switch."""

import numpy as np
import polars as pl
import pytest
from scipy.stats import multivariate_normal

from conftest import bank, run


def deco_frame(n, seed=11):
    # Two blocks with their own common factor, and a little shared by both.
    rng = np.random.default_rng(seed)
    common, f1, f2 = rng.normal(size=(3, n))
    x = np.column_stack([0.3 * common + f1 + rng.normal(size=n) for _ in range(2)]
                        + [0.3 * common + 0.8 * f2 + rng.normal(size=n) for _ in range(3)])
    return x, pl.DataFrame({f"c{i}": x[:, i] for i in range(5)})


@pytest.mark.parametrize("blocks", [None, [["lo", ["c0", "c1"]], ["hi", ["c2", "c3", "c4"]]]])
def test_deco_logl_is_the_gaussian_density_of_the_standardised_row(blocks):
    x, df = deco_frame(300)
    model = {"type": "deco"}
    if blocks:
        model["blocks"] = blocks
    # lam 1: the scaler before row t holds the plain mean and population
    # variance of the rows before it.
    spec = {"name": "d", "model": model, "features": list(df.columns), "lam": 1}
    out = run(df, spec)[0].struct.unnest()
    members = [[0, 1, 2, 3, 4]] if not blocks else [[0, 1], [2, 3, 4]]
    names = ["rho"] if not blocks else ["rho_lo", "rho_hi", "rho_lo_hi"]
    checked = 0
    for t in range(5, len(df)):
        logl = out["logl"][t]
        if logl is None:
            continue
        prev = x[:t]
        z = (x[t] - prev.mean(axis=0)) / prev.std(axis=0)
        rho = [out[name][t] for name in names]
        r = np.empty((5, 5))
        for a, ia in enumerate(members):
            for b, ib in enumerate(members):
                level = rho[a] if a == b else rho[len(members) + min(a, b)]
                r[np.ix_(ia, ib)] = level
        np.fill_diagonal(r, 1.0)
        assert logl == pytest.approx(multivariate_normal(np.zeros(5), r).logpdf(z), rel=1e-9, abs=1e-9), t
        checked += 1
    assert checked > 250


def test_hmm_posteriors_sum_to_one_and_its_states_follow_a_regime_switch():
    rng = np.random.default_rng(4)
    regime = np.repeat(np.arange(12) % 2, 50)  # switches every 50 rows
    centres = np.array([[0.0, 0.0], [6.0, -6.0]])
    x = centres[regime] + rng.normal(size=(len(regime), 2))
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1]})
    spec = {"name": "h", "model": {"type": "hmm", "k": 2, "precision_prior": 1, "warm_rows": 100},
            "features": ["a", "b"], "halflife": 1000}
    out = run(df, spec)[0].struct.unnest()
    ready = out.filter(pl.col("p_0").is_not_null())
    assert ready.height > 450
    for prefix in ["p", "p1"]:
        total = ready[f"{prefix}_0"] + ready[f"{prefix}_1"]
        np.testing.assert_allclose(total.to_numpy(), 1.0, rtol=0, atol=1e-12)
    # The state is the likeliest under the row's prediction (p1), so it
    # trails each switch by a row.
    predicted = ready.select("p1_0", "p1_1").to_numpy()
    np.testing.assert_array_equal(ready["state"].to_numpy(), predicted.argmax(axis=1))
    # Labels are the seeding's, so either matching of states to regimes counts.
    truth = regime[out["p_0"].is_not_null().to_numpy()]
    agree = (ready["state"].to_numpy() == truth).mean()
    assert max(agree, 1 - agree) > 0.95


def test_hmm_scores_a_row_with_its_exogenous_value_as_learning_does():
    # The transition rule reads y: scoring a row must read it too, so a
    # prediction equals the output the same row gets when it is learned.
    rng = np.random.default_rng(8)
    n = 240
    df = pl.DataFrame({"a": rng.normal(size=n) + np.repeat([0.0, 5.0], n // 2),
                       "y": rng.normal(size=n)})
    spec = {"name": "h", "model": {"type": "hmm", "k": 2, "precision_prior": 1, "warm_rows": 40,
                                   "exog_tvtp": "y", "tvtp_coef": [[2, -2, -2, 2], [1, 0, 0, -1]]},
            "features": ["a"], "halflife": 500}
    b = bank(spec)
    b.fit_predict(df.head(200))
    tail = df.slice(200, 1)
    scored = b.predict(tail)[0].struct.unnest()
    shifted = b.predict(tail.with_columns(y=pl.col("y") + 3))[0].struct.unnest()
    learned = b.fit_predict(tail, row_base=200)[0].struct.unnest()
    assert scored["p1_0"][0] is not None
    for name in ["p_0", "p_1", "p1_0", "p1_1", "state", "logl"]:
        assert scored[name][0] == learned[name][0], name
    assert shifted["p1_0"][0] != scored["p1_0"][0]
