"""What the Python tests share: spec builders, banks and runs, frame makers,
output comparisons, and the table of kind specs that every invariance check
runs over (test files import these by name: `from conftest import ...`)."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_series_equal

import kestrune._kestrune as kr


def pytest_report_header():
    return f"polars {pl.__version__}"


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="I/N",
                     help="run the I-th (from 0) of N shares of the collected tests; the shares of "
                          "N processes together run every test once")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("--shard")
    if shard is None:
        return
    try:
        index, count = (int(part) for part in shard.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard takes I/N, got {shard!r}") from None
    if not 0 <= index < count:
        raise pytest.UsageError(f"--shard {shard}: I must be from 0 to N-1")
    # Every other test rather than whole files: the costly files (the child
    # sweeps) are few, and their tests are spread over the shares.
    kept = [item for i, item in enumerate(items) if i % count == index]
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % count != index])
    items[:] = kept


class PanicException(BaseException):
    """Named as the exception Polars' binding layer raises (it cannot be
    imported): "PyObject pointer is null" is its report of an object the
    interpreter could not make."""


# What the library's and the interpreter's calls raise where memory runs
# out, each made anew (an exception raised again keeps its frames).
OUT_OF_MEMORY_RAISED = {
    "MemoryError": MemoryError,
    "Polars' panic": lambda: PanicException("PyObject pointer is null"),
    "the interpreter's SystemError": lambda: SystemError("error return without exception set"),
}


# ---- specs, banks and runs --------------------------------------------------------

def ridge(name="m", **fields):
    """An ew_ridge spec of x on y; `fields` add to it or replace its own."""
    spec = {"name": name, "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
            "halflife": 8}
    spec.update(fields)
    return spec


def specs_text(*specs):
    return json.dumps(list(specs))


def bank(*specs):
    return kr.ModelBank(specs_text(*specs))


def run(df, *specs, row_base=0):
    """A fresh bank's outputs of learning `df`."""
    return bank(*specs).fit_predict(df, row_base=row_base)


def kind_built(spec):
    """False while this build refuses to construct models of the spec's kind."""
    try:
        bank(spec)
    except ValueError as e:
        return "not available in this build" not in str(e)
    return True


def refusal(call):
    """The text of the ValueError (exactly that class) `call` raises."""
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError
    return str(info.value)


def child_outcome(argv, env, timeout):
    """Runs `argv` in a session of its own, ended with all it started should it
    outlive `timeout` seconds: the JSON of its last output line, or how it
    ended ("hung", a signal's name, "status N"); and its standard error's tail."""
    proc = subprocess.Popen(argv, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        return "hung", stderr[-2000:]
    if proc.returncode < 0:
        return signal.Signals(-proc.returncode).name, stderr[-2000:]
    if proc.returncode != 0:
        return f"status {proc.returncode}", stderr[-2000:]
    return json.loads(stdout.strip().splitlines()[-1]), stderr[-2000:]


def child(code, threads, timeout=600):
    """Runs `code` in a fresh interpreter with the pool sized `threads` and
    these tests' modules importable; gives the JSON of its last output line.
    Running out of memory never ends the process: any other end fails the
    test."""
    paths = [os.path.dirname(os.path.abspath(__file__))] + [os.path.abspath(p) for p in sys.path if p]
    env = dict(os.environ, KESTRUNE_MAX_THREADS=str(threads), PYTHONPATH=os.pathsep.join(paths))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, text=True,
                          capture_output=True, timeout=timeout)
    if proc.returncode == 0:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    raise AssertionError(f"status {proc.returncode}: {proc.stderr[-3000:]}")


# ---- frames -----------------------------------------------------------------------

def frame(n, seed=0, start=0):
    """A clock t counting from `start`, features a and b, and y = 2a - b + noise."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = rng.normal(size=n)
    return pl.DataFrame({
        "t": np.arange(start, start + n, dtype=np.float64),
        "a": a,
        "b": b,
        "y": 2 * a - b + 0.1 * rng.normal(size=n),
    })


FEATURES = [f"f{i}" for i in range(5)]


def heavy_frame(n):
    """Every column the kind table reads: features with some NaN and infinite
    values, two targets, 23 categorical groups, a clock t and one (t2) that
    starts over halfway, weights, and sessions of 997 rows."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=(n, len(FEATURES)))
    x[rng.uniform(size=x.shape) < 0.01] = np.nan
    x[rng.uniform(size=x.shape) < 0.002] = np.inf
    t = np.cumsum(rng.uniform(0.1, 1, n))
    return pl.DataFrame({f: x[:, i] for i, f in enumerate(FEATURES)}).with_columns(
        y=pl.Series(np.nan_to_num(x, posinf=0.0) @ np.arange(len(FEATURES)) + rng.normal(size=n)),
        y2=pl.Series(rng.normal(size=n)),
        g=pl.Series(rng.choice([f"g{i}" for i in range(23)], n)).cast(pl.Categorical),
        t=pl.Series(t),
        t2=pl.Series(np.where(np.arange(n) < n // 2, t, t - t[n // 2])),  # starts over once
        w=pl.Series(rng.uniform(0, 1, n)),
        s=pl.Series(np.arange(n) // 997),
    )


# ---- comparing outputs --------------------------------------------------------------

def assert_outputs_equal(got, want):
    assert [s.name for s in got] == [s.name for s in want]
    for g, w in zip(got, want):
        assert_series_equal(g, w)


def output_bits(outputs, skip=()):
    """One digest per spec over every field's validity and exact value bits;
    fields named in `skip` (before any "@") are left out."""
    digests = []
    for series in outputs:
        h = hashlib.sha256()
        for name, col in series.struct.unnest().to_dict().items():
            if name.split("@")[0] in skip:
                continue
            if col.dtype == pl.List(pl.Float64):
                h.update(col.list.len().fill_null(-1).to_numpy().tobytes())
                col = col.explode(empty_as_null=False, keep_nulls=False)
            h.update(name.encode())
            h.update(col.is_null().to_numpy().tobytes())
            if col.dtype == pl.Float64:
                h.update(col.fill_null(0.0).to_numpy().view(np.uint64).tobytes())
            else:
                h.update(col.to_physical().fill_null(0).cast(pl.String).str.join("|").item().encode())
        digests.append(h.hexdigest())
    return digests


# ---- the kind table ---------------------------------------------------------------

# One row per model kind: specs over heavy_frame's columns that between them
# reach the kind's options, grids, groups, sessions, clocks and windows. Every
# test that takes the `kind` fixture runs once per row, so a new kind pays one
# row here and a new invariance check is one test taking `kind`. Spec names
# are unique across the table.
KIND_SPECS = {
    "ew_ridge": [
        ridge("ridge", features=FEATURES, targets=["y", "y2"], halflife=[20, 200], group="g",
              emit_sigma=True, emit_metrics=True),
        ridge("clocked", features=FEATURES, halflife=50, clock="t", max_dclock=3, weight="w",
              session="s", session_gap="reset"),
        ridge("options", features=FEATURES, targets=["y", "y2"], halflife=[30, 90], group="g",
              session="s", session_gap="reset", emit_resid_z=True, emit_autocorr=True,
              resid_autocorr_lag=3, conformal=0.9, resid_quantiles=[0.1, 0.9], emit_drift=True,
              emit_averaged=True, label_delay=3, coef_every=50, emit_error_inflation=True,
              emit_selected=True, emit_metrics=True),
        ridge("restarts", features=FEATURES, halflife=50, clock="t2", max_dclock=3,
              on_clock_reset="reset_state", min_backwards_jump=10, emit_drift=True,
              drift_action="reset"),
        {"name": "windowed", "model": {"type": "ew_ridge", "window": 200, "window_every": 3},
         "features": FEATURES, "targets": ["y"], "halflife": 50, "group": "g"},
        {"name": "sets", "model": {"type": "ew_ridge", "ridge": [0.1, 1.0], "standardize": True,
                                   "feature_sets": [["lo", ["f0", "f1"]], ["all", FEATURES]]},
         "features": FEATURES, "targets": ["y", "y2"], "halflife": 40, "group": "g",
         "emit_selected": True},
        # A slow twin the state is pulled toward as each session begins.
        {"name": "shrink", "model": {"type": "ew_ridge", "session_shrink": 0.5, "long_halflife": 400},
         "features": FEATURES, "targets": ["y"], "halflife": 50, "group": "g", "session": "s",
         "session_gap": 2},
    ],
    "ew_cov": [
        {"name": "cov", "model": {"type": "ew_cov", "window": 40}, "features": FEATURES,
         "halflife": 30, "group": "g"},
        {"name": "cov_stats", "model": {"type": "ew_cov", "precision_prior": 1.0, "lags": [1, 2],
                                        "pca": 2, "stats": ["mean", "var", "cov", "corr",
                                                            "partial_corr", "mahal", "lagcorr"]},
         "features": FEATURES, "halflife": 40},
    ],
    "lasso": [
        {"name": "lasso", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]},
         "features": FEATURES, "targets": ["y"], "halflife": 100, "group": "g"},
        {"name": "lasso_window", "model": {"type": "lasso", "lasso_path": [0.05], "window": 150,
                                           "window_every": 3, "window_budget": {"thin": 64}},
         "features": FEATURES, "targets": ["y", "y2"], "halflife": 60, "clock": "t", "max_dclock": 3},
    ],
    "kalman": [
        {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 50}, "features": FEATURES,
         "targets": ["y"], "halflife": 100},
    ],
    "rls": [
        {"name": "rls", "model": {"type": "rls"}, "features": FEATURES, "targets": ["y"],
         "halflife": 100, "group": "g"},
    ],
    "huber": [
        {"name": "huber", "model": {"type": "huber"}, "features": FEATURES, "targets": ["y"],
         "halflife": 100},
    ],
    "quantile": [
        {"name": "quantile", "model": {"type": "quantile", "quantile": 0.3},
         "features": FEATURES, "targets": ["y"], "halflife": 100, "group": "g"},
    ],
    "ftrl": [
        {"name": "ftrl", "model": {"type": "ftrl", "loss": "squared", "l1": 0.5}, "features": FEATURES,
         "targets": ["y", "y2"], "halflife": [30, 300], "group": "g", "weight": "w"},
        {"name": "ftrl_logistic", "model": {"type": "ftrl", "beta": 0.5},
         "features": FEATURES, "targets": ["y2"], "lam": 1, "clock": "t", "max_dclock": 3},
    ],
    "sgd": [
        {"name": "sgd", "model": {"type": "sgd", "scale_features": True, "schedule": "adagrad",
                                  "coef_min": 0, "coef_sum": 1},
         "features": FEATURES, "targets": ["y", "y2"], "halflife": 200, "group": "g"},
        {"name": "sgd_huber", "model": {"type": "sgd", "loss": "huber", "schedule": "inv_scaling",
                                        "l2": 0.01},
         "features": FEATURES, "targets": ["y"], "halflife": 50, "clock": "t", "max_dclock": 3,
         "weight": "w", "session": "s", "session_gap": "reset"},
    ],
    "pa": [
        {"name": "pa", "model": {"type": "pa", "mode": "pa2", "coef_max": 2},
         "features": FEATURES, "targets": ["y", "y2"], "halflife": [40, 400], "group": "g",
         "weight": "w"},
    ],
    "holt": [
        {"name": "holt", "model": {"type": "holt"}, "features": [], "targets": ["y", "y2"],
         "halflife": 20, "group": "g", "clock": "t", "max_dclock": 3, "weight": "w"},
        {"name": "holt_flat", "model": {"type": "holt", "trend": False, "level_halflife": 15},
         "features": [], "targets": ["y2"]},
    ],
    "kmeans": [
        {"name": "kmeans", "model": {"type": "kmeans", "k": 4, "warm_rows": 100, "seed_rule": "kmeanspp",
                                     "seed": 3, "split_merge_every": 50},
         "features": FEATURES, "halflife": 300, "group": "g"},
        {"name": "kmeans_raw", "model": {"type": "kmeans", "k": 3, "standardize": False,
                                         "update_every": 5},
         "features": FEATURES[:3], "halflife": 200, "weight": "w", "clock": "t", "max_dclock": 3},
    ],
    "micro": [
        {"name": "micro", "model": {"type": "micro", "eps": 0.7, "max_clusters": 40,
                                    "prune_every": 60},
         "features": FEATURES[:3], "halflife": 150, "group": "g"},
        {"name": "micro_lam", "model": {"type": "micro", "eps": 1.0, "beta_mu": 2, "macro_link": 1.5,
                                        "standardize": False},
         "features": FEATURES, "lam": 0.99, "weight": "w", "session": "s", "session_gap": "reset"},
    ],
    # The label is the categorical g: its 23 values are the classes.
    "ew_class": [
        {"name": "ew_class", "model": {"type": "ew_class", "classes": [f"g{i}" for i in range(23)],
                                       "precision_prior": 0.5, "window": 300, "window_every": 4},
         "features": FEATURES[:3], "targets": ["g"], "halflife": 500, "clock": "t", "max_dclock": 3},
        {"name": "ew_class_shared", "model": {"type": "ew_class",
                                              "classes": [f"g{i}" for i in range(23)],
                                              "covariance": "shared", "precision_prior": 1.0},
         "features": FEATURES, "targets": ["g"], "halflife": [100, 1000], "weight": "w"},
        {"name": "ew_class_diagonal", "model": {"type": "ew_class",
                                                "classes": [f"g{i}" for i in range(23)],
                                                "covariance": "diagonal", "precision_prior": 0.1},
         "features": FEATURES, "targets": ["g"], "lam": 0.995, "session": "s",
         "session_gap": "reset"},
    ],
    # seqtest_ab compares the residuals of the two ridges beside it.
    "seqtest": [
        {"name": "seqtest", "model": {"type": "seqtest"}, "features": [], "targets": ["y", "y2"],
         "group": "g", "min_periods": [0, 30]},
        {"name": "seq_a", "model": {"type": "ew_ridge"}, "features": FEATURES[:2], "targets": ["y"],
         "halflife": 50, "group": "g"},
        {"name": "seq_b", "model": {"type": "ew_ridge"}, "features": FEATURES, "targets": ["y"],
         "halflife": 50, "group": "g"},
        {"name": "seqtest_ab", "model": {"type": "seqtest", "a": "seq_a", "b": "seq_b"},
         "features": [], "targets": ["y"], "group": "g", "clock": "t", "max_dclock": 3,
         "session": "s", "session_gap": "reset"},
    ],
    # marginal has no per-row values (its n_eff is the window weight); its
    # pairs are read by the queries. The rows shard their flushes.
    "marginal": [
        {"name": "marginal", "model": {"type": "marginal", "lags": [1, 3], "cross_lags": [3],
                                       "serial_rule": "bartlett", "bins": 4, "bin_warm_rows": 50,
                                       "shards": 3},
         "features": FEATURES, "targets": ["y", "y2"], "halflife": 80, "group": "g", "weight": "w"},
        {"name": "marginal_window", "model": {"type": "marginal", "window": 40, "window_every": 3,
                                              "lags": [2], "window_lags": True, "shards": "auto"},
         "features": FEATURES, "targets": ["y"], "halflife": 60, "clock": "t", "max_dclock": 3,
         "session": "s", "session_gap": "reset"},
        {"name": "marginal_shared", "model": {"type": "marginal", "feature_moments": "shared",
                                              "bin_edges": [[0], [-1, 1], [0], [0], [0]], "lags": [1],
                                              "shards": 2},
         "features": FEATURES, "targets": ["y", "y2"], "lam": 0.99, "clock": "t2", "max_dclock": 3,
         "on_clock_reset": "reset_state", "min_backwards_jump": 10},
    ],
    "deco": [
        {"name": "deco", "model": {"type": "deco", "blocks": [["lo", ["f0", "f1"]],
                                                              ["hi", ["f2", "f3", "f4"]]]},
         "features": FEATURES, "halflife": 50, "group": "g"},
        {"name": "deco_flat", "model": {"type": "deco"}, "features": FEATURES[:3], "lam": 0.99,
         "weight": "w", "clock": "t", "max_dclock": 3},
    ],
    # rcov takes weights of 0 or 1 only: heavy_frame's weights are no use to it.
    # Its groups are heavy_frame's sessions, closed as the next one begins.
    "rcov": [
        {"name": "rcov", "model": {"type": "rcov", "block_rows": 300}, "features": FEATURES,
         "group": "s", "group_close": "monotone"},
        {"name": "rcov_preavg", "model": {"type": "rcov", "kind": "preavg", "preavg_rows": 5,
                                          "psd": False},
         "features": FEATURES[:3], "group": "s", "group_close": "monotone", "clock": "t",
         "max_dclock": 0.9},  # a capped step, and so a segment break, every ninth row or so
        {"name": "rcov_plain", "model": {"type": "rcov", "kind": "plain", "noise_stride": 3},
         "features": FEATURES[:2], "group": "s", "group_close": "monotone"},
    ],
    # hmm_tvtp reads y2 as its exogenous value: the score path with the row's targets.
    "hmm": [
        {"name": "hmm", "model": {"type": "hmm", "k": 2, "precision_prior": 1, "warm_rows": 30},
         "features": FEATURES[:2], "halflife": 100, "group": "g"},
        {"name": "hmm_tvtp", "model": {"type": "hmm", "k": 2, "precision_prior": 1, "warm_rows": 20,
                                       "covariance": "diagonal", "exog_tvtp": "y2",
                                       "tvtp_coef": [[2, -2, -2, 2], [0.5, 0, 0, -0.5]]},
         "features": FEATURES[:3], "halflife": 200, "session": "s", "session_gap": "reset"},
        # States given, nothing learned: the forward step keeps its factors across rows.
        {"name": "hmm_fixed", "model": {"type": "hmm", "k": 3, "precision_prior": 0.01, "learn": False,
                                        "transition": [0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.2, 0.2, 0.6],
                                        "means": [0, 0, 0, 1, -1, 0.5, -1, 1, 0],
                                        "covs": [1, 0.3, 0, 0.3, 1, 0.2, 0, 0.2, 1,
                                                 0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5,
                                                 2, -0.5, 0.1, -0.5, 1, 0, 0.1, 0, 1.5]},
         "features": FEATURES[:3], "halflife": 50, "group": "g"},
        # More states than one pass of the side-by-side solve takes, one group:
        # long runs of rows, whose forms are found ahead two rows at a time.
        {"name": "hmm_fixed5", "model": {"type": "hmm", "k": 5, "precision_prior": 0.01, "learn": False,
                                         "means": [0, 0, 1, 1, -1, 1, 1, -1, 2, 0],
                                         "covs": [1, 0.3, 0.3, 1, 0.5, 0, 0, 0.5, 2, -0.5, -0.5, 1,
                                                  1, 0.9, 0.9, 1, 0.2, 0, 0, 3]},
         "features": FEATURES[:2], "halflife": 50},
    ],
    "corrchange": [
        {"name": "corrchange", "model": {"type": "corrchange", "span_rows": 20},
         "features": FEATURES[:3], "group": "g", "clock": "t", "max_dclock": 3, "session": "s",
         "session_gap": 1},
        {"name": "corrchange_window", "model": {"type": "corrchange", "kind": "window",
                                                "span_rows": 16, "n_perm": 20,
                                                "permute_every": 25, "perm_block": 2, "seed": 7},
         "features": FEATURES[:3], "weight": "w"},
        {"name": "corrchange_sequential", "model": {"type": "corrchange", "kind": "sequential",
                                                    "span_rows": 30, "scalar": True},
         "features": FEATURES[:2], "halflife": 50, "session": "s", "session_gap": "reset"},
    ],
    "bocpd": [
        {"name": "bocpd", "model": {"type": "bocpd", "hazard": 50},
         "features": FEATURES[:2], "group": "g"},
        {"name": "bocpd_gaussian", "model": {"type": "bocpd", "emission": "gaussian",
                                             "max_run": 25},
         "features": FEATURES[:2], "weight": "w", "clock": "t", "max_dclock": 3},
    ],
}


# Every kind side by side in one bank: one spec of each row (names are unique
# across rows), so kinds that share a bank cannot disturb each other's bits.
KIND_SPECS["together"] = [specs[0] for specs in KIND_SPECS.values() if kind_built(specs[0])]


def expected_kinds():
    """The spec reader's list of the model kinds, as an "unknown variant" message ends."""
    return "one of " + ", ".join(f"`{k}`" for k in kr.model_kinds())


def all_kind_specs():
    return [spec for kind, specs in KIND_SPECS.items() if kind != "together" for spec in specs]


@pytest.fixture(params=[
    pytest.param(kind, marks=pytest.mark.skipif(not kind_built(specs[0]),
                                                reason=f"{kind} is not built yet"))
    for kind, specs in KIND_SPECS.items()])
def kind(request):
    """A row of the kind table: its kind's name, the key of KIND_SPECS."""
    return request.param
