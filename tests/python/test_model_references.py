"""Predictions of the regression kinds against references written from scratch
in numpy: closed-form weighted ridge solves over the decayed rows, and a
textbook Kalman filter. Every row is predicted from the rows before it, so the
reference for row i only ever looks at rows 0..i-1 (or at the rows the last
solve saw, when solves are spaced out)."""

import itertools
import json
import math

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr

N = 300
FEATURES = ["a", "b", "c"]


def stream(seed=7, n=N):
    """Correlated features, two targets whose coefficients drift, positive
    weights with an occasional weight of 0 (decays without learning)."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(n, 3))
    x = base @ np.array([[1.0, 0.4, 0.0], [0.0, 1.0, 0.5], [0.0, 0.0, 1.0]]) + [0.5, -1.0, 2.0]
    drift = np.linspace(0.0, 1.0, n)
    y = 0.7 + x @ [1.2, -0.7, 0.3] + drift * x[:, 0] + rng.normal(scale=0.5, size=n)
    z = -1.5 + x @ [0.2, 0.9, -0.4] + rng.normal(scale=0.8, size=n)
    w = rng.uniform(0.5, 2.0, n)
    w[5::37] = 0.0
    return pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2], "y": y, "z": z, "w": w})


DF = stream()
X = DF.select(FEATURES).to_numpy()
W = DF["w"].to_numpy()
YS = {"y": DF["y"].to_numpy(), "z": DF["z"].to_numpy()}


def spec_of(model, targets=("y",), **fields):
    spec = {"name": "m", "model": model, "features": FEATURES, "targets": list(targets),
            "weight": "w", "halflife": 12, "min_periods": 6}
    spec.update(fields)
    return {k: v for k, v in spec.items() if v is not None}  # None drops a default


def run(spec):
    """The spec's output struct as a frame of its fields."""
    (out,) = kr.ModelBank(json.dumps([spec])).fit_predict(DF)
    return out.struct.unnest()


def pred_fields(spec):
    return [e["field"] for e in json.loads(kr.spec_output_index(json.dumps(spec)))
            if e["kind"] == "pred"]


def factor(spec):
    """Decay per row: without a clock each row after the first is one unit on."""
    if "lam" in spec:
        return spec["lam"]
    return 2.0 ** (-1.0 / spec["halflife"])


def ages(f, i):
    """Decay of rows 0..i-1 as seen at the last of them; the first row's step is 0."""
    return f ** np.arange(i - 1, -1, -1, dtype=np.float64)


def assert_predictions(got, want, min_ready=N // 2):
    """Same rows withheld, and the others equal to a tight relative tolerance."""
    got = got.cast(pl.Float64).fill_null(float("nan")).to_numpy()
    ready = ~np.isnan(want)
    assert ready.sum() >= min_ready
    np.testing.assert_array_equal(np.isnan(got), ~ready)
    scale = np.abs(want[ready]).max()
    np.testing.assert_allclose(got[ready], want[ready], rtol=1e-9, atol=1e-9 * scale)


# ---- weighted ridge closed forms ---------------------------------------------------

def ridge_solution(xs, ys, d, lam, *, intercept, standardize, prior, prior_scale=None):
    """Coefficients [intercept?, features...] of one ridge fit on rows xs with
    decayed weights d.

    prior_scale None: the penalty is a fixed strength on normalised moments;
    with an intercept the features are centred and the intercept is free,
    without one the moments are taken about zero; standardize divides every
    column by its spread first. prior_scale given: the penalty lam*prior_scale
    sits on the raw decayed Gram (intercept column included), as a prior whose
    weight fades with the data."""
    p = xs.shape[1] + intercept
    prior = np.zeros(p) if prior is None else np.asarray(prior, dtype=np.float64)
    if prior_scale is not None:
        zs = np.column_stack([np.ones(len(xs)), xs]) if intercept else xs
        a = (zs.T * d) @ zs + lam * prior_scale * np.eye(p)
        rhs = (zs.T * d) @ ys + lam * prior_scale * prior
        return np.linalg.solve(a, rhs)
    total = d.sum()
    if intercept:
        mx, my = d @ xs / total, d @ ys / total
        cov = ((xs - mx).T * d) @ (xs - mx) / total
        cxy = ((xs - mx).T * d) @ (ys - my) / total
        feature_prior = prior[1:]
    else:
        cov = (xs.T * d) @ xs / total
        cxy = (xs.T * d) @ ys / total
        feature_prior = prior
    beta = np.zeros(xs.shape[1])
    if standardize:
        keep = np.nonzero(np.diag(cov) > 0)[0]
        s = np.sqrt(np.diag(cov)[keep])
        a = cov[np.ix_(keep, keep)] / np.outer(s, s) + lam * np.eye(len(keep))
        beta[keep] = np.linalg.solve(a, cxy[keep] / s + lam * feature_prior[keep] * s) / s
    else:
        a = cov + lam * np.eye(len(beta))
        beta = np.linalg.solve(a, cxy + lam * feature_prior)
    if intercept:
        return np.concatenate([[my - beta @ mx], beta])
    return beta


def ridge_reference(spec, target="y", lam=None, columns=None, solve_every=0.0, prior=None):
    """Row-by-row predictions of an ew_ridge spec: coefficients from the rows up
    to the last solve, a solve after every row or once solve_every rows of
    clock have passed (the first as soon as the weight reaches min_periods)."""
    model = spec["model"]
    intercept = spec.get("add_intercept", True)
    cols = list(range(len(FEATURES))) if columns is None else columns
    positions = [0] + [1 + k for k in cols] if intercept else cols  # of cols in the prior
    lam = model["ridge"][0] if lam is None else lam
    f, y = factor(spec), YS[target]
    min_periods = spec["min_periods"]
    want = np.full(N, np.nan)
    beta, since = None, 0.0
    for i in range(N):
        d = W[:i] * ages(f, i)
        if beta is not None and d.sum() >= min_periods:
            want[i] = (beta[0] + X[i, cols] @ beta[1:]) if intercept else X[i, cols] @ beta
        # learn row i, then solve when due
        since += 0.0 if i == 0 else 1.0
        d = W[:i + 1] * ages(f, i + 1)
        if solve_every <= 0 or since >= solve_every or (beta is None and d.sum() >= min_periods):
            since = 0.0
            beta = ridge_solution(
                X[:i + 1, cols], y[:i + 1], d, lam, intercept=intercept,
                standardize=model.get("standardize", False),
                prior=None if prior is None else np.asarray(prior)[positions],
                prior_scale=f ** i if model.get("ridge_decay") else None)
    return want


def ridge(**model):
    return {"type": "ew_ridge", "solve_every": 0, **model}


NO_GATE = {"max_error_inflation": "inf"}

RIDGE_CASES = {
    "centred": spec_of(ridge(ridge=[0.5]), **NO_GATE),
    "centred_standardised": spec_of(ridge(ridge=[0.2], standardize=True), **NO_GATE),
    "raw": spec_of(ridge(ridge=[0.3]), add_intercept=False, **NO_GATE),
    "raw_standardised": spec_of(ridge(ridge=[1.0], standardize=True), add_intercept=False,
                                **NO_GATE),
    "centred_prior": spec_of(ridge(ridge=[3.0], coef_prior=[[9.0, 0.5, 0.5, -1.0]]), **NO_GATE),
    "standardised_prior": spec_of(ridge(ridge=[2.0], standardize=True,
                                        coef_prior=[[9.0, 0.5, 0.5, -1.0]]), **NO_GATE),
    "raw_prior": spec_of(ridge(ridge=[4.0], coef_prior=[[1.0, -1.0, 0.5]]),
                         add_intercept=False, **NO_GATE),
    "decaying_prior": spec_of(ridge(ridge=[2.0], ridge_decay=True,
                                    coef_prior=[[0.4, 1.0, -0.5, 0.0]]), **NO_GATE),
    "lam": spec_of(ridge(ridge=[0.5]), lam=0.93, halflife=None, **NO_GATE),
}


@pytest.mark.parametrize("case", RIDGE_CASES)
def test_ew_ridge_matches_the_closed_form_of_each_system(case):
    spec = RIDGE_CASES[case]
    prior = spec["model"].get("coef_prior", [None])[0]
    out = run(spec)
    (field,) = pred_fields(spec)
    assert_predictions(out[field], ridge_reference(spec, prior=prior))
    # the weight the row was predicted on
    f = factor(spec)
    n_eff = np.array([(W[:i] * ages(f, i)).sum() for i in range(N)])
    np.testing.assert_allclose(out["n_eff"].to_numpy(), n_eff, rtol=1e-12)


def test_ew_ridge_grid_of_sets_and_ridges_and_two_targets():
    """Each (target, feature set, ridge) slot is its own fit on the set's columns,
    the intercept free, with standardisation per set."""
    sets = [["ab", ["a", "b"]], ["ca", ["c", "a"]]]
    spec = spec_of(ridge(ridge=[0.05, 2.0], feature_sets=sets, standardize=True),
                   targets=("y", "z"), **NO_GATE)
    out = run(spec)
    fields = pred_fields(spec)
    slots = [(t, [FEATURES.index(c) for c in cols], lam)
             for t in ("y", "z") for _, cols in sets for lam in (0.05, 2.0)]
    assert len(fields) == len(slots) == 8
    for field, (target, cols, lam) in zip(fields, slots):
        assert_predictions(out[field], ridge_reference(spec, target, lam=lam, columns=cols))


def test_ew_ridge_predicts_from_its_last_solve_between_solves():
    """solve_every 5 without a clock: a first solve once the weight reaches
    min_periods, then one every fifth row; rows in between keep the old fit."""
    spec = spec_of(ridge(ridge=[0.5], solve_every=5), **NO_GATE)
    want = ridge_reference(spec, solve_every=5.0)
    assert_predictions(run(spec)["pred_y"], want)
    every_row = ridge_reference(spec)
    assert not np.allclose(want, every_row, equal_nan=True)


# ---- recursive least squares ---------------------------------------------------------

TWO_PRIORS = [[0.5, 1.0, -1.0, 2.0], [0.0, 0.0, 1.0, 0.0]]
RLS_CASES = {
    "intercept": (spec_of({"type": "rls", "ridge": 2.0}), None),
    "prior_two_targets": (spec_of({"type": "rls", "ridge": 5.0, "coef_prior": TWO_PRIORS},
                                  targets=("y", "z")), TWO_PRIORS),
    "no_intercept_lam": (spec_of({"type": "rls"}, add_intercept=False, lam=0.95, halflife=None),
                         None),
}


@pytest.mark.parametrize("case", RLS_CASES)
def test_rls_is_weighted_least_squares_with_a_decaying_ridge(case):
    """The factor holds the decayed Gram of the learned rows plus the ridge prior
    decayed alongside: coefficients of (G + F ridge I) b = Xᵀy + F ridge prior,
    F the product of every decay factor applied so far."""
    spec, priors = RLS_CASES[case]
    lam = spec["model"].get("ridge", 1.0)
    intercept = spec.get("add_intercept", True)
    f = factor(spec)
    out = run(spec)
    for k, target in enumerate(spec["targets"]):
        prior = None if priors is None else priors[k]
        want = np.full(N, np.nan)
        for i in range(1, N):
            d = W[:i] * ages(f, i)
            if d.sum() >= spec["min_periods"]:
                beta = ridge_solution(X[:i], YS[target][:i], d, lam, intercept=intercept,
                                      standardize=False, prior=prior, prior_scale=f ** (i - 1))
                want[i] = (beta[0] + X[i] @ beta[1:]) if intercept else X[i] @ beta
        assert_predictions(out[f"pred_{target}"], want)


def test_rls_and_ew_ridge_with_a_decaying_prior_agree():
    prior = [[0.3, -0.2, 0.8, 0.1]]
    rls = run(spec_of({"type": "rls", "ridge": 1.5, "coef_prior": prior}))["pred_y"]
    ridge_spec = spec_of(ridge(ridge=[1.5], ridge_decay=True, coef_prior=prior), **NO_GATE)
    assert_predictions(rls, run(ridge_spec)["pred_y"].cast(pl.Float64)
                       .fill_null(float("nan")).to_numpy())


# ---- kalman ------------------------------------------------------------------------

def kalman_reference(spec, target="y"):
    """Linear-Gaussian filter: state transition diag(2^(-dt/revert)), process
    noise Q dt, observation variance obs_var / w; the forecast is read after
    the transition and before the measurement."""
    model = spec["model"]
    intercept = spec.get("add_intercept", True)
    zs = np.column_stack([np.ones(N), X]) if intercept else X
    d = zs.shape[1]
    r_obs = model["obs_var"]

    def per_column(v):
        return np.broadcast_to(np.asarray(v, dtype=np.float64), (d,))

    if "q" in model:
        q = per_column(model["q"])
    else:
        q = r_obs * (math.log(2) / per_column(model["coef_halflife"])) ** 2
    revert = per_column(model.get("revert_halflife", math.inf))
    f = factor(spec)
    y = YS[target]
    beta = np.zeros(d)
    cov = model.get("p0", 1.0) * np.eye(d)
    weight = 0.0
    want = np.full(N, np.nan)
    for i in range(N):
        dt = 0.0 if i == 0 else 1.0
        trans = np.diag(2.0 ** (-dt / revert))
        beta = trans @ beta
        cov = trans @ cov @ trans.T + np.diag(q * dt)
        if weight >= spec["min_periods"]:
            want[i] = zs[i] @ beta
        if W[i] > 0:
            h = zs[i]
            s = h @ cov @ h + r_obs / W[i]
            gain = cov @ h / s
            beta = beta + gain * (y[i] - h @ beta)
            cov = (np.eye(d) - np.outer(gain, h)) @ cov
        weight = weight * (f if i > 0 else 1.0) + W[i]
    return want


def kalman(**model):
    return {"type": "kalman", "standardize": False, **model}


KALMAN_CASES = {
    "drift": spec_of(kalman(coef_halflife=30, obs_var=0.25)),
    "pinned_intercept_reverting": spec_of(kalman(coef_halflife=["inf", 20, 40, 25],
                                                 revert_halflife=60, obs_var=0.5, p0=2.0)),
    # q replaces the drift the half-life would give
    "explicit_q_no_intercept": spec_of(kalman(q=[1e-3, 2e-3, 5e-4], coef_halflife=5, obs_var=1.0,
                                              revert_halflife=[80, "inf", 150]),
                                       add_intercept=False),
}


@pytest.mark.parametrize("case", KALMAN_CASES)
def test_kalman_without_standardisation_is_a_textbook_filter(case):
    spec = KALMAN_CASES[case]
    assert_predictions(run(spec)["pred_y"], kalman_reference(spec))


# ---- lasso -------------------------------------------------------------------------

def elastic_net_solution(xs, ys, d, lam, l1_ratio, hint=()):
    """Intercept and coefficients minimising, on centred columns scaled to unit
    spread, 1/2 b'Rb - r'b + lam (l1_ratio |b|_1 + (1 - l1_ratio) |b|^2 / 2),
    found exactly: the one sign pattern (each coefficient -, 0 or +) whose
    linear solve keeps its signs and leaves every zero within the threshold.
    The patterns in hint are tried first (the previous row's is usually it)."""
    total = d.sum()
    mx, my = d @ xs / total, d @ ys / total
    cov = ((xs - mx).T * d) @ (xs - mx) / total
    sd = np.sqrt(np.diag(cov))
    corr = cov / np.outer(sd, sd)
    r = (((xs - mx).T * d) @ (ys - my) / total) / sd
    tau, rho = lam * l1_ratio, lam * (1.0 - l1_ratio)
    for signs in itertools.chain(hint, itertools.product((-1.0, 0.0, 1.0), repeat=len(sd))):
        signs = np.array(signs)
        act = np.nonzero(signs)[0]
        b = np.zeros(len(sd))
        b[act] = np.linalg.solve(corr[np.ix_(act, act)] + rho * np.eye(len(act)),
                                 r[act] - tau * signs[act])
        if np.any(np.sign(b[act]) != signs[act]):
            continue
        slack = np.abs(r - corr @ b)[signs == 0]
        if np.all(slack <= tau * (1 + 1e-12) + 1e-15):
            beta = b / sd
            return np.concatenate([[my - beta @ mx], beta]), signs
    raise AssertionError("no sign pattern satisfies the optimality conditions")


@pytest.mark.parametrize("l1_ratio", [0.0, 0.5, 1.0])
def test_lasso_path_is_the_exact_elastic_net_on_standardised_columns(l1_ratio):
    """Every penalty of the path has its own prediction; a penalty of 0 is
    ordinary weighted least squares, and with l1_ratio 0 the path is ridge."""
    path = [0.6, 0.1, 0.0]
    spec = spec_of({"type": "lasso", "lasso_path": path, "l1_ratio": l1_ratio,
                    "cd_tol": 1e-14, "solve_every": 0})
    out = run(spec)
    fields = pred_fields(spec)
    assert len(fields) == len(path)
    f = factor(spec)
    zeroed, signs = 0, ()
    for field, lam in zip(fields, path):
        want = np.full(N, np.nan)
        for i in range(1, N):
            d = W[:i] * ages(f, i)
            if d.sum() >= spec["min_periods"]:
                beta, signs = elastic_net_solution(X[:i], YS["y"][:i], d, lam, l1_ratio,
                                                   hint=[signs] if len(signs) else ())
                want[i] = beta[0] + X[i] @ beta[1:]
                zeroed += not np.all(signs)
        assert_predictions(out[field], want)
    if l1_ratio > 0:
        assert zeroed > 0  # the threshold was met somewhere
    if l1_ratio == 0:
        ridge_spec = spec_of(ridge(ridge=[0.0], standardize=True))
        assert_predictions(out[fields[0]], ridge_reference(ridge_spec, lam=path[0]))
