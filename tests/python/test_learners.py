"""The incremental learners (ftrl, sgd, pa, holt) in a bank: their configuration
checks as validate_spec and ModelBank give them, their outputs against
independent references (row i is predicted from rows 0..i-1), and rows whose
weight is NaN, which no model may see."""

import json
import math

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import FEATURES, bank, heavy_frame, output_bits, refusal, run


def spec_of(model, **fields):
    spec = {"name": "m", "model": model, "features": ["a", "b"], "targets": ["y"], "halflife": 10}
    spec.update(fields)
    return {k: v for k, v in spec.items() if v is not None}


# ---- configuration checks -------------------------------------------------------------
# One table per kind, in the order the kind checks its configuration: (model
# options, spec fields, message after the spec's name, which the spec check's
# refusals and the model build's alike start with). Rules the spec check
# already covers are refused there first.

FTRL_CHECKS = [
    ({"loss": "hinge"}, {}, 'unknown ftrl loss "hinge"; expected "logistic" or "squared"'),
    ({}, {"features": []}, 'features must be non-empty'),
    ({"alpha": 0}, {}, 'ftrl alpha must be finite and > 0'),
    ({"beta": -1}, {}, 'ftrl beta must be finite and >= 0'),
    ({"l1": -1, "l2": -1}, {}, 'ftrl l1 must be finite and >= 0'),
    ({"l2": -0.5}, {}, 'ftrl l2 must be finite and >= 0'),
    ({"loss": "squared", "strict_binary": True}, {},
     "ftrl: strict_binary applies to the logistic loss only"),
]

SGD_CHECKS = [
    ({"loss": "hinge"}, {}, 'unknown sgd loss "hinge"; expected one of squared, huber, '
     "quantile, epsilon_insensitive, poisson, logistic"),
    ({"loss": "quantile"}, {}, 'sgd loss "quantile" needs a `quantile` level'),
    ({"schedule": "cosine"}, {},
     'unknown sgd schedule "cosine"; expected constant, inv_scaling or adagrad'),
    ({}, {"features": []}, 'features must be non-empty'),
    ({"learning_rate": 0}, {}, 'learning_rate must be finite and > 0'),
    ({"l2": -1, "clip_gradient": 0}, {}, "sgd: l2 must be >= 0"),
    ({"clip_gradient": 0}, {}, "sgd: clip_gradient must be > 0 (use inf to disable)"),
    ({"loss": "huber", "huber_delta": 0}, {},
     'huber_delta must be > 0 ("inf" is the squared loss)'),
    ({"loss": "quantile", "quantile": 1}, {}, "sgd: quantile must be in (0, 1)"),
    ({"loss": "quantile", "quantile": 0}, {}, "sgd: quantile must be in (0, 1)"),
    ({"loss": "epsilon_insensitive", "eps": -1, "schedule": "inv_scaling", "power": -1}, {},
     "sgd: eps must be >= 0"),
    ({"schedule": "inv_scaling", "power": -1, "coef_min": [0]}, {},
     "sgd: inv_scaling power must be >= 0"),
    ({"coef_min": [0]}, {}, "sgd: coef_min lists 1 bounds for 2 features"),
    ({"coef_min": ["nan", 0]}, {}, "sgd: coef_min[0] is NaN"),
    ({"coef_max": [1, 2, 3]}, {}, "sgd: coef_max lists 3 bounds for 2 features"),
    ({"coef_max": [1, "nan"]}, {}, "sgd: coef_max[1] is NaN"),
    ({"coef_min": "inf"}, {}, "sgd: coef_min[0] is inf (use -inf for no bound)"),
    ({"coef_max": "-inf"}, {}, "sgd: coef_max[0] is -inf (use inf for no bound)"),
    ({"coef_min": [0, 2], "coef_max": 1}, {}, "sgd: coef_min[1] = 2 is above coef_max[1] = 1"),
    ({"coef_max": 1, "coef_sum": 3}, {},
     "sgd: coef_sum = 3 is outside what the bounds allow, [-inf, 2]"),
]

PA_CHECKS = [
    ({"mode": "pa3"}, {}, 'unknown pa mode "pa3"; expected pa, pa1 or pa2'),
    ({}, {"features": []}, 'features must be non-empty'),
    ({"c": 0}, {}, 'pa c must be > 0 ("inf" caps nothing: mode "pa")'),
    ({"eps": -1}, {}, 'pa eps must be finite and >= 0'),
    ({"coef_min": [0, 0, 0]}, {}, "pa: coef_min lists 3 bounds for 2 features"),
    ({"coef_min": 1, "coef_max": [2, 0.5]}, {}, "pa: coef_min[1] = 1 is above coef_max[1] = 0.5"),
    ({"coef_min": -1, "coef_sum": -3}, {},
     "pa: coef_sum = -3 is outside what the bounds allow, [-2, inf]"),
]

HOLT = {"features": []}
HOLT_CHECKS = [
    ({}, {**HOLT, "targets": []}, 'targets must be non-empty'),
    ({"level_halflife": 0}, {**HOLT, "halflife": None}, 'level_halflife must be > 0'),
    ({"level_halflife": "nan"}, {**HOLT, "halflife": None}, 'level_halflife must be > 0'),
    ({"trend_halflife": -2}, HOLT, 'trend_halflife must be > 0 ("inf" forgets no slope)'),
]

CHECKS = [(kind, *row) for kind, rows in
          [("ftrl", FTRL_CHECKS), ("sgd", SGD_CHECKS), ("pa", PA_CHECKS), ("holt", HOLT_CHECKS)]
          for row in rows]


@pytest.mark.parametrize("kind, options, fields, message", CHECKS)
def test_configuration_checks_refuse_with_the_kinds_messages(kind, options, fields, message):
    spec = spec_of({"type": kind, **options}, **fields)
    want = 'spec "m": ' + message
    assert refusal(lambda: kr.validate_spec(json.dumps(spec))) == want
    assert refusal(lambda: bank(spec)) == want


@pytest.mark.parametrize("model, fields", [
    ({"type": "ftrl", "alpha": 1e300, "l1": 0, "l2": 0, "beta": 0}, {}),
    ({"type": "sgd", "clip_gradient": "inf", "loss": "quantile", "quantile": 0.5,
      "coef_min": [0, "-inf"], "coef_max": ["inf", 1], "coef_sum": 1}, {}),
    ({"type": "pa", "c": "inf", "eps": 0, "mode": "pa"}, {}),
    ({"type": "holt", "trend_halflife": "inf"}, {**HOLT, "halflife": "inf"}),
    ({"type": "holt", "level_halflife": 1e-300}, {**HOLT, "halflife": None}),
])
def test_limits_of_the_configuration_checks_are_accepted(model, fields):
    spec = spec_of(model, **fields)
    assert kr.validate_spec(json.dumps(spec)) is None
    bank(spec)


# ---- references -------------------------------------------------------------------

def learner_frame(n, seed=3, binary=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    y = 0.5 + 1.5 * x[:, 0] - x[:, 1] + 0.3 * rng.standard_t(3, size=n)
    if binary:
        y = (y > 0.5).astype(np.float64)
    return pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "y": y, "w": rng.uniform(0.2, 1.0, n),
                         "t": np.cumsum(rng.uniform(0.1, 2.0, n))})


def preds(df, spec):
    return run(df, spec)[0].struct.field("pred_y").to_numpy()


def sklearn_row_by_row(model, df, weighted, first):
    """Each row's prediction from a model fitted on the rows before it."""
    x = df.select("a", "b").to_numpy()
    y = df["y"].to_numpy()
    w = df["w"].to_numpy()
    classifier = hasattr(model, "predict_proba")
    out = []
    for i in range(len(y)):
        if i == 0:
            out.append(first)
        elif classifier:
            out.append(model.predict_proba(x[i:i + 1])[0, 1])
        else:
            out.append(model.predict(x[i:i + 1])[0])
        extra = {"classes": [0.0, 1.0]} if classifier and i == 0 else {}
        if weighted:
            extra["sample_weight"] = w[i:i + 1]
        model.partial_fit(x[i:i + 1], y[i:i + 1], **extra)
    return np.array(out)


SGD_CASES = [
    # (our options, scikit-learn's, weighted)
    ({"loss": "squared", "l2": 0.01}, {"loss": "squared_error", "penalty": "l2", "alpha": 0.01}, False),
    ({"loss": "squared"}, {"loss": "squared_error", "penalty": None}, True),
    ({"loss": "huber", "huber_delta": 0.5, "l2": 0.001},
     {"loss": "huber", "epsilon": 0.5, "penalty": "l2", "alpha": 0.001}, True),
    ({"loss": "epsilon_insensitive", "eps": 0.2},
     {"loss": "epsilon_insensitive", "epsilon": 0.2, "penalty": None}, False),
    ({"loss": "logistic", "l2": 0.01}, {"loss": "log_loss", "penalty": "l2", "alpha": 0.01}, True),
    ({"loss": "logistic"}, {"loss": "log_loss", "penalty": None}, False),
]


@pytest.mark.parametrize("ours, theirs, weighted", SGD_CASES)
def test_sgd_steps_as_scikit_learn_does_row_by_row(ours, theirs, weighted):
    linear_model = pytest.importorskip("sklearn.linear_model")
    logistic = ours["loss"] == "logistic"
    df = learner_frame(300, binary=logistic)
    spec = spec_of({"type": "sgd", "learning_rate": 0.05, "clip_gradient": "inf", **ours},
                   min_periods=0, weight="w" if weighted else None)
    kind = linear_model.SGDClassifier if logistic else linear_model.SGDRegressor
    reference = kind(learning_rate="constant", eta0=0.05, fit_intercept=True, **theirs)
    want = sklearn_row_by_row(reference, df, weighted, 0.5 if logistic else 0.0)
    np.testing.assert_allclose(preds(df, spec), want, rtol=1e-9, atol=1e-12)


@pytest.mark.filterwarnings("ignore::FutureWarning")  # the class is deprecated, not its numbers
@pytest.mark.parametrize("mode, c, loss", [
    ("pa", math.inf, "epsilon_insensitive"),
    ("pa1", 0.05, "epsilon_insensitive"),
    ("pa2", 0.3, "squared_epsilon_insensitive"),
])
def test_pa_steps_as_scikit_learn_does_row_by_row(mode, c, loss):
    linear_model = pytest.importorskip("sklearn.linear_model")
    df = learner_frame(300)
    # The row norm takes no intercept there, so the model has none here.
    spec = spec_of({"type": "pa", "mode": mode, "c": "inf" if math.isinf(c) else c, "eps": 0.1},
                   min_periods=0, add_intercept=False)
    reference = linear_model.PassiveAggressiveRegressor(C=c, epsilon=0.1, loss=loss,
                                                        fit_intercept=False)
    want = sklearn_row_by_row(reference, df, False, 0.0)
    np.testing.assert_allclose(preds(df, spec), want, rtol=1e-9, atol=1e-12)


def ftrl_proximal(x, y, w, alpha, beta, l1, l2, logistic):
    """Per-coordinate FTRL-proximal without forgetting, intercept first."""
    rows = np.hstack([np.ones((len(y), 1)), x])
    n = np.zeros(rows.shape[1])
    z = np.zeros(rows.shape[1])
    out = []
    for xi, yi, wi in zip(rows, y, w):
        weights = np.where(np.abs(z) <= l1, 0.0,
                           -(z - np.sign(z) * l1) / ((beta + np.sqrt(n)) / alpha + l2))
        v = xi @ weights
        p = 1 / (1 + np.exp(-v)) if logistic else v
        out.append(p)
        g = (p - (min(max(yi, 0.0), 1.0) if logistic else yi)) * wi * xi
        sigma = (np.sqrt(n + g * g) - np.sqrt(n)) / alpha
        z += g - sigma * weights
        n += g * g
    return np.array(out)


@pytest.mark.parametrize("options", [
    {"loss": "squared", "alpha": 0.5, "beta": 1.0, "l1": 0.0, "l2": 0.0},
    {"loss": "squared", "alpha": 0.2, "beta": 0.5, "l1": 2.0, "l2": 1.0},
    {"loss": "logistic", "alpha": 0.3, "beta": 1.0, "l1": 0.5, "l2": 0.1},
])
def test_ftrl_is_per_coordinate_ftrl_proximal_when_it_does_not_forget(options):
    df = learner_frame(300, binary=options["loss"] == "logistic")
    spec = spec_of({"type": "ftrl", **options}, min_periods=0, weight="w", halflife=None, lam=1)
    want = ftrl_proximal(df.select("a", "b").to_numpy(), df["y"].to_numpy(), df["w"].to_numpy(),
                         options["alpha"], options["beta"], options["l1"], options["l2"],
                         options["loss"] == "logistic")
    np.testing.assert_allclose(preds(df, spec), want, rtol=1e-10, atol=1e-12)


def holt_reference(t, y, w, level_h, trend_h, min_periods, trend=True):
    """Level and slope per target in clock time, from their definitions."""
    def factor(span, h):
        return 1.0 if math.isinf(h) else 2.0 ** (-span / h)
    k = y.shape[1]
    level, slope, since = np.zeros(k), np.zeros(k), np.zeros(k)
    w_level, w_trend, seen = np.zeros(k), np.zeros(k), [False] * k
    w_sum, out = 0.0, np.full(y.shape, np.nan)
    for i in range(len(t)):
        dt = t[i] - t[i - 1] if i else 0.0
        for j in range(k):
            usable = not math.isnan(y[i, j]) and w[i] > 0
            if not seen[j]:
                if usable:
                    level[j], w_level[j], seen[j] = y[i, j], w[i], True
                continue
            span = since[j] + dt
            forecast = slope[j] * span + level[j]
            # The model gives its outputs once its total weight is enough; the
            # bank then withholds a target whose level weighs too little.
            if w_sum >= min_periods and w_level[j] * factor(since[j], level_h) >= min_periods:
                out[i, j] = forecast
            if not usable:
                since[j] = span
                continue
            old = level[j]
            g = factor(span, level_h) * w_level[j]
            level[j] = (y[i, j] * w[i] + forecast * g) / (w[i] + g)
            w_level[j] = w[i] + g
            if span > 0 and trend:
                q = factor(span, trend_h) * w_trend[j]
                slope[j] = ((level[j] - old) / span * w[i] + q * slope[j]) / (w[i] + q)
                w_trend[j] = w[i] + q
            since[j] = 0.0
        w_sum = w[i] + factor(dt, level_h) * w_sum
    return out


@pytest.mark.parametrize("options, level_h, trend_h, trend", [
    ({}, 6.0, 24.0, True),
    ({"trend_halflife": 3}, 6.0, 3.0, True),
    ({"trend": False}, 6.0, 24.0, False),
])
def test_holt_follows_its_level_and_slope_in_clock_time(options, level_h, trend_h, trend):
    rng = np.random.default_rng(11)
    n = 400
    t = np.cumsum(rng.uniform(0.1, 2.0, n))
    y = np.column_stack([np.sin(t / 15) * 3 + 0.05 * t, rng.normal(size=n)])
    y[rng.uniform(size=y.shape) < 0.2] = np.nan  # rows without a label for one target
    w = rng.uniform(0.1, 1.0, n)
    df = pl.DataFrame({"t": t, "y": y[:, 0], "z": y[:, 1], "w": w}).with_columns(
        pl.col("y").fill_nan(None), pl.col("z").fill_nan(None))
    spec = spec_of({"type": "holt", **options}, features=[], targets=["y", "z"], halflife=level_h,
                   clock="t", weight="w", max_dclock=1e9, min_periods=1.5)
    out = run(df, spec)[0].struct
    got = np.column_stack([out.field("pred_y").to_numpy(), out.field("pred_z").to_numpy()])
    want = holt_reference(t, y, w, level_h, trend_h, 1.5, trend)
    assert np.isfinite(want).sum() > 500
    np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-12)


# ---- weights ----------------------------------------------------------------------

LEARNER_SPECS = [
    {"name": "ftrl", "model": {"type": "ftrl", "loss": "squared"}, "features": FEATURES,
     "targets": ["y"], "halflife": 50},
    {"name": "sgd", "model": {"type": "sgd", "schedule": "adagrad"}, "features": FEATURES,
     "targets": ["y"], "halflife": 50},
    {"name": "pa", "model": {"type": "pa"}, "features": FEATURES, "targets": ["y"], "halflife": 50},
    {"name": "holt", "model": {"type": "holt"}, "features": [], "targets": ["y"], "halflife": 50},
]


def test_a_nan_weight_reaches_no_model():
    # A NaN weight would poison a learner's running sums for good; the row is
    # skipped as a null weight is, and the models learn on as before.
    df = heavy_frame(2000)
    bad = np.zeros(len(df), dtype=bool)
    bad[[3, 500, 501, 1200]] = True
    nan_w = df.with_columns(w=pl.when(pl.Series(bad)).then(float("nan")).otherwise(pl.col("w")))
    null_w = df.with_columns(w=pl.when(pl.Series(bad)).then(None).otherwise(pl.col("w")))
    specs = [{**s, "weight": "w"} for s in LEARNER_SPECS]
    got = bank(*specs).fit_predict(nan_w)
    assert output_bits(got) == output_bits(bank(*specs).fit_predict(null_w))
    for out in got:
        pred = out.struct.field("pred_y").tail(500)
        assert pred.is_not_null().sum() > 400 and pred.is_finite().all()


def test_coefficients_fill_the_fields_the_spec_declares():
    df = heavy_frame(300)
    for spec in LEARNER_SPECS:
        fields = json.loads(kr.spec_coef_fields(json.dumps(spec)))
        coef = run(df, spec)[0].struct.field("coef").drop_nulls()
        assert coef.list.len().unique().to_list() == [len(fields)], spec["name"]
