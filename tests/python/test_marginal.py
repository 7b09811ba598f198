"""The marginal kind in a bank: its configuration refusals and bin memory
estimates with their exact texts, its n_eff (the window weight) against a
numpy reference, and outputs that no shard count or chunking changes. Its
pair statistics are checked against numpy and pandas references in the C++
tests (tests/cpp/core/marginal_test.cpp, tests/cpp/bank/marginal_stream_test.cpp)."""

import json

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import bank, heavy_frame, output_bits, refusal

FEATURES = [f"f{i}" for i in range(5)]


def marginal(model, **fields):
    spec = {"name": "m", "model": {"type": "marginal", **model}, "features": ["a", "b"],
            "targets": ["y"], "halflife": 10}
    if "lam" in fields:
        del spec["halflife"]
    spec.update(fields)
    return spec


@pytest.mark.parametrize("model, fields, message", [
    ({"serial_rule": "parzen"}, {},
     'marginal: unknown serial_rule "parzen"; expected "truncated", "bartlett" or "geometric"'),
    ({"bin_rule": "even"}, {}, 'marginal: unknown bin_rule "even"; expected "quantile" or "fixed"'),
    ({"feature_moments": "pooled"}, {},
     'marginal feature_moments must be "per_target" or "shared", got "pooled"'),
    ({"lags": [0, 1]}, {}, "marginal: lags must be >= 1 (lag 0 is the pair itself)"),
    ({"lags": [3, 3]}, {}, "marginal: lags must be strictly increasing"),
    ({"lags": [1, 3], "cross_lags": [2]}, {},
     "marginal: cross_lags must each be one of lags, and 2 is not: a cross term reads the ring "
     "`lags` keeps"),
    ({"serial_rule": "geometric"}, {},
     "marginal: serial_rule needs `lags`; the correction is built from the autocorrelations at "
     "those lags"),
    ({"bins": 1}, {}, "marginal: bins must be at least 2, got 1"),
    ({"bins": 16, "bin_warm_rows": 15}, {},
     "marginal: bin_warm_rows (15) must be at least bins (16); the edges are quantiles of the held "
     "rows and cannot be found from fewer"),
    ({"bin_edges": [[1.0, 0.5], [0.0]]}, {},
     "marginal: feature 0's bin edges must be finite and strictly increasing"),
    ({"bins": 4, "window": 10}, {},
     "marginal: bins and window cannot be combined. A window subtracts an old snapshot of the "
     "accumulators, and a snapshot of the histogram is bins times the size of one -- too large to "
     "keep per snapshot. Use one or the other."),
    ({"window": 0}, {}, "window must be > 0 (got 0)"),
    ({"window": 5, "window_every": 0}, {}, "window_every must be >= 1"),
    ({}, {"min_periods": [-1]}, 'min_periods must be >= 0'),
])
def test_configuration_refusals(model, fields, message):
    assert refusal(lambda: bank(marginal(model, **fields))) == 'spec "m": ' + message


# 12 targets x 400 features: H = 4e6 x (16 x 12 + 8 x 400 + 64) bytes = 12.87 GiB; the
# histogram of 10^6 bins of 200 features and 2 targets: N = 2e8 slots per target and
# 32 N 2 + 8 (N - 200) + 24 200 + 8 201 + 8 200 bytes = 13.41 GiB.
@pytest.mark.parametrize("model, n_features, n_targets, message", [
    ({"bins": 16, "bin_warm_rows": 4_000_000}, 400, 12,
     "marginal: the bin warm-up hold would need 12.87 GiB (bin_warm_rows 4000000 of 400 features "
     "and 12 targets), over the 256 MiB each group's model is held to; raise bin_budget, or ask for "
     "fewer bins, targets or features"),
    ({"bins": 1_000_000, "bin_warm_rows": 1_000_000, "bin_budget": 10000}, 200, 2,
     "marginal: the bin histogram would need 13.41 GiB (200 features x 2 targets x 1000000 bins), "
     "over the 10000 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
     "targets or features"),
    ({"bin_edges": [[0.0]], "bin_budget": 1e-5}, 1, 1,
     "marginal: the bin histogram would need 0.00 GiB (2 bins over 1 features x 1 targets), over "
     "the 0.00001 MiB each group's model is held to; raise bin_budget, or ask for fewer bins, "
     "targets or features"),
    ({"bins": 4, "bin_budget": "nan"}, 1, 1,
     "marginal: bin_budget must be a positive number of MiB, or inf for no bound; got NaN"),
])
def test_bin_memory_estimates(model, n_features, n_targets, message):
    spec = marginal(model, features=[f"x{i}" for i in range(n_features)],
                    targets=[f"y{j}" for j in range(n_targets)])
    assert refusal(lambda: bank(spec)) == 'spec "m": ' + message


def test_an_infinite_bin_budget_never_refuses():
    bank(marginal({"bins": 1_000_000, "bin_warm_rows": 1_000_000, "bin_budget": "inf"},
                  features=[f"x{i}" for i in range(200)], targets=["y0", "y1"]))


def test_n_eff_is_the_weight_before_each_row():
    rng = np.random.default_rng(2)
    n = 300
    w = rng.uniform(0, 2, n)
    df = pl.DataFrame({"t": np.arange(n, dtype=float), "a": rng.normal(size=n),
                       "b": rng.normal(size=n), "y": rng.normal(size=n), "w": w})
    spec = marginal({"lags": [1, 2], "shards": 2}, clock="t", max_dclock=5, weight="w",
                    halflife=12)
    got = bank(spec).fit_predict(df)[0].struct.field("n_eff").to_numpy()
    lam = 2.0 ** (-1.0 / 12.0)
    want = np.zeros(n)
    for r in range(1, n):
        want[r] = lam * want[r - 1] + w[r - 1]
    # The weight before row r, not yet decayed by row r's step.
    np.testing.assert_allclose(got[1:], want[1:], rtol=1e-12)
    assert got[0] == 0.0


def test_window_weight_counts_the_rows_inside_the_window():
    n = 60
    df = pl.DataFrame({"t": np.arange(n, dtype=float), "a": np.sin(np.arange(n)),
                       "b": np.cos(np.arange(n)), "y": np.arange(n, dtype=float)})
    spec = marginal({"window": 10}, clock="t", max_dclock=5, lam=1)
    got = bank(spec).fit_predict(df)[0].struct.field("n_eff").to_list()
    # Before row r the window (clock r - 1 - 10, r - 1] holds rows r - 11 .. r - 1.
    assert got[:3] == [0.0, 1.0, 2.0]
    assert got[30:] == [11.0] * (n - 30)


@pytest.mark.parametrize("shards", [2, 4, 8, "auto"])
def test_shard_counts_and_chunkings_give_the_same_outputs(shards):
    df = heavy_frame(3000)
    base = {"lags": [1, 4], "bins": 6, "bin_warm_rows": 40}
    def spec(s):
        return {"name": "m", "model": {"type": "marginal", **base, "shards": s},
                "features": FEATURES, "targets": ["y", "y2"], "halflife": 50, "group": "g",
                "weight": "w", "clock": "t", "max_dclock": 3, "session": "s",
                "session_gap": "reset"}
    want = output_bits(bank(spec(1)).fit_predict(df))
    for cuts in ([3000], [1, 1499, 1500], [997] * 3 + [9]):
        b, start, outs = bank(spec(shards)), 0, []
        for length in cuts:
            outs.append(b.fit_predict(df.slice(start, length), row_base=start))
            start += length
        assert output_bits([pl.concat([o[0] for o in outs])]) == want


def test_output_is_n_eff_alone():
    index = json.loads(kr.spec_output_index(json.dumps(marginal({"lags": [1]}))))
    assert [e["field"] for e in index] == ["n_eff"]
