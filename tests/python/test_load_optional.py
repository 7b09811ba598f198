"""Exact resume over the optional parts of the state file: every record or
list that is left out (or saved as nil) while its feature is off is saved
at least once with a value and once without, for every kind that has it,
and the bank loaded from either form goes on as the saved one would have.

Each row names what it switches on; `on` lists the records its bytes must
hold with a value at its last cut, `off` those they must hold at no cut, so
that a row whose option stopped reaching the file fails instead of testing
nothing. A path is a
chain of map keys ("EwRidge.slow"); lists in between are looked through."""

import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import FEATURES, bank, refusal, ridge
from test_load import heavy, load, mp_decode, resumed_the_same  # noqa: F401 (heavy: fixture)

F3 = FEATURES[:3]
CLASSES = [f"g{i}" for i in range(23)]


def holds(doc, path):
    """Whether some map along `path`'s keys holds a value (not nil, not empty,
    not a false flag)."""
    keys = path.split(".")

    def at(v, i):
        if isinstance(v, list):
            return any(at(x, i) for x in v)
        if not isinstance(v, dict):
            return False
        k = keys[i]
        if k in v:
            x = v[k]
            if i + 1 == len(keys):
                if x is not False and x not in (None, [], {}):
                    return True
            elif at(x, i + 1):
                return True
        # The chain may start deeper down.
        return i == 0 and any(at(x, 0) for x in v.values())

    return at(doc, 0)


def spec(name, model, **fields):
    out = {"name": name, "model": model, "features": F3}
    out.update(fields)
    return out


# The ridge family's records that are off unless an option asks for them.
RIDGE_OFF = ["EwRidge.slow", "EwRidge.win", "EwRidge.cfg.long_halflife", "EwRidge.cfg.window",
             "EwRidge.cfg.coef_prior", "EwRidge.cfg.session_shrink", "EwRidge.cfg.feature_sets",
             "grams.pending", "ready.systems", "states.resid_win", "states.pending",
             "states.pending_clock", "states.score_pred", "states.last_session", "closed",
             "high_water", "key_integer", "pca_prev", "pca_prev_by_group", "states.conformal",
             "states.resid_q", "states.drift", "states.autocorr", "states.metrics",
             "states.clock.prev_clock", "states.clock.prev_session", "states.summary.clock_min"]
SPEC_OFF = ["specs.average_eta", "specs.conformal_rate", "specs.drift_delta",
            "specs.drift_threshold", "specs.max_error_inflation", "specs.min_settled_frac",
            "specs.clock", "specs.session", "specs.targets.relative_to", "specs.targets.name",
            "specs.group", "specs.weight", "specs.label_delay"]

# (row, specs, cuts, on, off). Cuts fall in warm-up, inside a window, in a
# held block, or after groups closed, as the row's state needs.
ROWS = [
    ("ridge_plain", [ridge("plain", features=F3, halflife=50)], (40, 900), ["EwRidge.beta"],
     RIDGE_OFF + SPEC_OFF),
    # Nothing learned yet: the labels of the first rows are still held back.
    ("ridge_before_a_solve", [ridge("unsolved", features=F3, halflife=50, label_delay=3)], (2,),
     [],
     ["EwRidge.beta"]),
    ("ridge_pairwise_targets",
     [ridge("pairwise", features=F3, targets=["y", "y2"], halflife=50,
            model={"type": "ew_ridge", "target_gaps": "pairwise"})],
     (40, 900), [], []),
    ("ridge_relative_targets",
     [ridge("relative", features=F3, halflife=50,
            targets=[{"column": "y", "relative_to": "y2", "relative": "difference"},
                     {"column": "y2", "name": "other"}])],
     (40, 900), ["specs.targets.relative_to", "specs.targets.name"], []),
    ("ridge_window_thinned",
     [ridge("thinned", features=F3, halflife=50, emit_sigma=True,
            model={"type": "ew_ridge", "window": 300, "window_budget": {"thin": 0.002}})],
     (100, 900), ["EwRidge.win", "states.resid_win"], []),
    ("ridge_session_twin",
     [ridge("twin", features=F3, halflife=50, session="s", session_gap=1,
            model={"type": "ew_ridge", "long_halflife": 400, "session_shrink": 0.5})],
     (40, 1200), ["EwRidge.slow", "EwRidge.cfg.long_halflife", "EwRidge.cfg.session_shrink",
                  "states.clock.prev_session", "specs.session"],
     ["EwRidge.win", "EwRidge.cfg.coef_prior"]),
    ("ridge_coef_prior",
     [ridge("prior", features=F3, halflife=50,
            model={"type": "ew_ridge", "coef_prior": [[0.5, 1, 2, 0]]})],
     (40, 900), ["EwRidge.cfg.coef_prior"], ["EwRidge.slow"]),
    ("ridge_feature_sets",
     [ridge("sets", features=FEATURES, halflife=60,
            model={"type": "ew_ridge", "feature_sets": [["lo", ["f0", "f1"]], ["all", FEATURES]]})],
     (40, 900), ["EwRidge.cfg.feature_sets"], []),
    ("ridge_window_sigma",
     [ridge("win_sigma", features=F3, halflife=50, emit_sigma=True,
            model={"type": "ew_ridge", "window": 150, "window_every": 4})],
     (30, 120, 900), ["EwRidge.win", "states.resid_win", "EwRidge.cfg.window"], []),
    ("ridge_window_without_sigma",
     [ridge("win_plain", features=F3, halflife=50, model={"type": "ew_ridge", "window": 150})],
     (120,), ["EwRidge.win"], ["states.resid_win"]),
    ("ridge_gram_blocks",
     [ridge("blocks", features=F3, halflife=50, model={"type": "ew_ridge", "gram_block_rows": 16})],
     (45, 903), ["grams.pending"], []),
    ("ridge_readiness_systems",
     [ridge("systems", features=F3, halflife=50, emit_error_inflation=True,
            max_error_inflation=3.0, min_settled_frac=0.5)],
     (40, 900), ["ready.systems", "specs.max_error_inflation", "specs.min_settled_frac"], []),
    # A notice given once is not given again after a load.
    ("ridge_notified_support",
     [ridge("support", features=["f0", "s"], halflife=50)],
     (300, 900), ["states.notified.support"], ["states.notified.unreachable"]),
    ("ridge_notified_unreachable",
     [ridge("unreachable", features=["f0", "f1"], halflife=50, emit_error_inflation=True,
            max_error_inflation=1.01)],
     (300, 900), ["states.notified.unreachable"], ["states.notified.support"]),
    ("ridge_residual_trackers",
     [ridge("trackers", features=F3, halflife=50, conformal=0.8, conformal_rate=0.02,
            resid_quantiles=[0.25, 0.75], emit_drift=True, drift_delta=0.01, drift_threshold=20,
            emit_autocorr=True, emit_metrics=True, emit_averaged=True, average_eta=0.1)],
     (40, 900), ["states.conformal", "states.resid_q", "states.drift", "states.autocorr",
                 "states.metrics", "specs.conformal_rate",
                 "specs.drift_delta", "specs.drift_threshold", "specs.average_eta"], []),
    ("ridge_label_delay_clocked",
     [ridge("delayed", features=F3, halflife=50, clock="t", max_dclock=3, label_delay=4,
            weight="w")],
     (40, 900), ["states.pending", "states.pending_clock", "states.score_pred",
                 "states.clock.prev_clock.F64", "states.summary.clock_min",
                 "specs.label_delay", "specs.weight"], []),
    ("ridge_temporal_clock",
     [ridge("temporal", features=F3, halflife="30s", clock="ts", max_dclock="3s",
            label_delay="2s")],
     (40, 900), ["states.clock.prev_clock.Ns", "states.pending"], ["states.clock.prev_clock.F64"]),
    ("ridge_groups_closed",
     [ridge("closing", features=F3, halflife=30, group="s", group_close="monotone")],
     (40, 2100), ["closed.gram", "closed.coef", "high_water", "key_integer"],
     ["closed.eig_vals", "closed.pairs", "closed.rcov", "closed.session", "closed.gram.lags",
      "closed.clock_min", "states.last_session"]),
    ("ridge_session_close",
     [ridge("session_closing", features=F3, halflife=30, group="g", session="s",
            group_close="session")],
     (40, 2100), ["closed.session", "states.last_session", "closed.gram"], []),
    ("lasso_window_sigma",
     [spec("lasso_win", {"type": "lasso", "window": 150, "window_every": 3, "select_halflife": 40,
                         "lasso_path": [0.1, 0.01]},
           targets=["y"], halflife=80, emit_sigma=True)],
     (30, 900), ["Lasso.win", "states.resid_win", "Lasso.cfg.select_halflife"], []),
    ("lasso_before_a_solve",
     [spec("lasso_unsolved", {"type": "lasso", "lasso_path": [0.1]}, targets=["y"], halflife=80,
           label_delay=3)],
     (2,), [], ["Lasso.beta"]),
    ("lasso_plain",
     [spec("lasso_plain", {"type": "lasso", "lasso_path": [0.1]}, targets=["y"], halflife=80)],
     (40,), ["Lasso.beta"], ["Lasso.win", "states.resid_win", "Lasso.cfg.select_halflife"]),
    ("huber_before_a_solve",
     [spec("huber_unsolved", {"type": "huber"}, targets=["y"], halflife=80, label_delay=3)],
     (2,), [],
     ["Robust.beta"]),
    ("huber_solved", [spec("huber_solved", {"type": "huber"}, targets=["y"], halflife=80)],
     (40,), ["Robust.beta"], []),
    ("holt_residual_trackers",
     [{"name": "holt_trackers", "model": {"type": "holt"}, "features": [], "targets": ["y"],
       "halflife": 20, "conformal": 0.9, "resid_quantiles": [0.5], "emit_drift": True,
       "emit_autocorr": True, "emit_metrics": True}],
     (40, 900), ["states.conformal", "states.resid_q", "states.drift", "states.autocorr",
                 "states.metrics"], []),
    ("holt_plain",
     [{"name": "holt_plain", "model": {"type": "holt"}, "features": [], "targets": ["y"],
       "halflife": 20}],
     (40,), [], ["states.conformal", "states.resid_q", "states.drift", "states.autocorr",
                 "states.metrics"]),
    ("class_window",
     [spec("class_win", {"type": "ew_class", "classes": CLASSES, "window": 120,
                         "window_every": 2, "precision_prior": 1.0}, targets=["g"], halflife=200)],
     (50, 900), ["EwClass.win", "EwClass.cfg.window"], []),
    ("class_plain",
     [spec("class_plain", {"type": "ew_class", "classes": CLASSES, "precision_prior": 1.0},
           targets=["g"],
           halflife=200)],
     (50,), [], ["EwClass.win", "EwClass.cfg.window"]),
    ("cov_plain", [spec("cov_plain", {"type": "ew_cov"}, halflife=30)], (40,), [],
     ["EwCovModel.mahal_q", "EwCovModel.cfg.mahal_quantiles", "EwCovModel.pca", "EwCovModel.lag",
      "EwCovModel.win",
      "EwCovModel.cfg.precision_prior", "EwCovModel.cfg.window"]),
    ("cov_mahal_quantiles",
     [spec("cov_mahal", {"type": "ew_cov", "mahal_quantiles": [0.5, 0.9], "stats": ["mahal"],
                         "precision_prior": 1.0},
           halflife=30)],
     (40, 900), ["EwCovModel.mahal_q", "EwCovModel.cfg.mahal_quantiles"], []),
    ("cov_window_pca",
     [spec("cov_win", {"type": "ew_cov", "window": 60, "window_every": 2, "pca": 2,
                       "precision_prior": 1.0}, halflife=30)],
     (30, 500), ["EwCovModel.win", "EwCovModel.pca", "EwCovModel.cfg.precision_prior",
                 "EwCovModel.cfg.window"], ["EwCovModel.lag"]),
    ("cov_lag_groups_closed",
     [spec("cov_closing", {"type": "ew_cov", "lags": [1, 2]}, halflife=30, group="s",
           group_close="monotone")],
     (2100,), ["closed.gram.lags", "closed.gram.lag_comoments"], ["closed.coef", "pca_prev"]),
    ("cov_pca_groups_closed",
     [spec("cov_pca_closing", {"type": "ew_cov", "pca": 2}, halflife=40, group="s",
           group_close="monotone")],
     (40, 2100), ["pca_prev", "closed.eig_vals", "closed.eig_vecs"],
     ["pca_prev_by_group", "closed.gram.lags"]),
    ("cov_pca_sessions_closed",
     [spec("cov_pca_session", {"type": "ew_cov", "pca": 2}, halflife=40, group="g", session="s",
           group_close="session")],
     (40, 2100), ["pca_prev_by_group", "closed.session", "closed.eig_vals"], []),
    ("hmm_given_start",
     [spec("hmm_given", {"type": "hmm", "k": 2, "warm_rows": 20, "precision_prior": 1,
                         "transition": [0.9, 0.1, 0.2, 0.8], "means": [-1, 0, 0, 1, 0, 0],
                         "covs": [1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 2, 0, 0, 0, 2]},
           halflife=100)],
     (10, 900), ["Hmm.cfg.transition", "Hmm.cfg.means", "Hmm.cfg.covs"], ["Hmm.cfg.tvtp"]),
    ("hmm_tvtp",
     [spec("hmm_tvtp", {"type": "hmm", "k": 2, "warm_rows": 20, "precision_prior": 1,
                        "exog_tvtp": "y2", "tvtp_coef": [[2, -2, -2, 2], [0.5, 0, 0, -0.5]]},
           halflife=100)],
     (10, 900), ["Hmm.cfg.tvtp"], []),
    ("hmm_warming",
     [spec("hmm_warming", {"type": "hmm", "k": 2, "warm_rows": 20, "precision_prior": 1},
           halflife=100)], (10,), ["Hmm.buffer"], []),
    ("hmm_plain",
     [spec("hmm_plain", {"type": "hmm", "k": 2, "warm_rows": 20, "precision_prior": 1},
           halflife=100)], (900,), [],
     ["Hmm.buffer", "Hmm.cfg.transition", "Hmm.cfg.means", "Hmm.cfg.covs"]),
    ("kalman_q_obs_var",
     [spec("kalman_q", {"type": "kalman", "coef_halflife": 50, "q": [0.01, 0.01, 0.01, 0.01],
                              "obs_var": 1.5},
           targets=["y"], halflife=100)],
     (40, 900), ["Kalman.cfg.q", "Kalman.cfg.obs_var"], []),
    ("kalman_plain",
     [spec("kalman_plain", {"type": "kalman", "coef_halflife": 50}, targets=["y"], halflife=100)],
     (40,), [], ["Kalman.cfg.q", "Kalman.cfg.obs_var"]),
    ("rls_coef_prior",
     [spec("rls_prior", {"type": "rls", "coef_prior": [[0.1, 1, 2, 0]]}, targets=["y"],
           halflife=100)],
     (40, 900), ["Rls.cfg.coef_prior"], []),
    ("rls_plain", [spec("rls_plain", {"type": "rls"}, targets=["y"], halflife=100)], (40,), [],
     ["Rls.cfg.coef_prior"]),
    ("pa_coef_sum",
     [spec("pa_sum", {"type": "pa", "coef_sum": 1, "coef_min": 0}, targets=["y"], halflife=100)],
     (40, 900), ["Pa.cfg.constraint.sum", "Pa.cfg.constraint.lo"], []),
    ("pa_free", [spec("pa_free", {"type": "pa"}, targets=["y"], halflife=100)], (40,), [],
     ["Pa.cfg.constraint"]),
    ("sgd_plain", [spec("sgd_plain", {"type": "sgd"}, targets=["y"], halflife=100)], (40,), [],
     ["Sgd.cfg.constraint", "Sgd.scaler", "Sgd.g2"]),
    ("sgd_scaled_constrained",
     [spec("sgd_scaled", {"type": "sgd", "scale_features": True, "schedule": "adagrad",
                          "coef_max": 3}, targets=["y"], halflife=100)],
     (40, 900), ["Sgd.cfg.constraint", "Sgd.scaler", "Sgd.g2"], ["Sgd.cfg.constraint.sum"]),
    ("rcov_bandwidth",
     [spec("rcov_bw", {"type": "rcov", "bandwidth": 3, "max_bandwidth": 6}, group="s",
           group_close="monotone")],
     (40, 2100), ["Rcov.cfg.bandwidth", "Rcov.cfg.max_bandwidth", "closed.rcov"],
     ["Rcov.cfg.block_rows", "Rcov.cfg.preavg_rows", "closed.clock_min"]),
    ("rcov_preavg",
     [spec("rcov_preavg", {"type": "rcov", "kind": "preavg", "preavg_rows": 5}, group="s",
           group_close="monotone")],
     (40, 2100), ["Rcov.cfg.preavg_rows", "closed.rcov"], ["Rcov.cfg.bandwidth"]),
    ("rcov_blocks_clocked",
     [spec("rcov_blocks", {"type": "rcov", "block_rows": 300}, group="s", group_close="monotone",
           clock="t", max_dclock=3)],
     (40, 2100), ["Rcov.cfg.block_rows", "closed.rcov", "closed.clock_min"],
     ["Rcov.cfg.bandwidth", "Rcov.cfg.max_bandwidth", "closed.gram", "closed.n_kish"]),
    ("bocpd_priors",
     [spec("bocpd_priors", {"type": "bocpd", "emission": "gaussian", "prior_mean": [0, 0, 0],
                            "prior_nu": 6, "prior_scale": [1.5], "max_run": 40})],
     (40, 900), ["Bocpd.cfg.prior_mean", "Bocpd.cfg.prior_nu", "Bocpd.cfg.prior_scale"], []),
    ("bocpd_plain", [spec("bocpd_plain", {"type": "bocpd", "max_run": 40})], (40,), [],
     ["Bocpd.cfg.prior_mean", "Bocpd.cfg.prior_nu", "Bocpd.cfg.prior_scale"]),
    ("corrchange_bandwidth_crit",
     [spec("cc_seq", {"type": "corrchange", "kind": "sequential", "span_rows": 30, "bandwidth": 2,
                      "crit": 2.5, "monitor_rows": 40})],
     (20, 900), ["CorrChange.cfg.bandwidth", "CorrChange.cfg.crit"], ["CorrChange.monitoring"]),
    # A sequential test between its history span and the end of its monitoring span.
    ("corrchange_monitoring",
     [spec("cc_monitoring", {"type": "corrchange", "kind": "sequential", "span_rows": 30,
                             "monitor_rows": 40})],
     (45,), ["CorrChange.monitoring", "CorrChange.monitoring.cross"], []),
    ("corrchange_monitor",
     [spec("cc_monitor", {"type": "corrchange", "span_rows": 20})],
     (30, 900), [],
     ["CorrChange.cfg.bandwidth", "CorrChange.cfg.crit", "CorrChange.perm_crit",
      "CorrChange.monitoring"]),
    ("corrchange_window_permuted",
     [spec("cc_window", {"type": "corrchange", "kind": "window", "span_rows": 16, "n_perm": 20,
                         "permute_every": 25, "perm_block": 2, "seed": 7})],
     (20, 900), ["CorrChange.perm_crit"], ["CorrChange.monitoring"]),
    ("deco_alpha_beta",
     [spec("deco_ab", {"type": "deco", "dynamics": "linear", "alpha": 0.05, "beta": 0.9},
           lam=0.99)],
     (40, 900), ["Deco.cfg.alpha", "Deco.cfg.beta"], []),
    ("deco_plain", [spec("deco_plain", {"type": "deco"}, lam=0.99)], (40,), [],
     ["Deco.cfg.alpha", "Deco.cfg.beta"]),
    ("marginal_plain",
     [spec("marg_plain", {"type": "marginal"}, targets=["y"], halflife=60)], (40,), [],
     ["Marginal.lag", "Marginal.bins", "Marginal.win", "Marginal.cfg.bins",
      "Marginal.cfg.serial_rule", "Marginal.cfg.cross_lags", "Marginal.cfg.window"]),
    ("marginal_bins_warming",
     [spec("marg_bins_warming", {"type": "marginal", "bins": 4, "bin_warm_rows": 50},
           targets=["y"], halflife=60)],
     (30,), ["Marginal.bins.held", "Marginal.cfg.bins"], ["Marginal.lag", "Marginal.bins.hist"]),
    ("marginal_bins_settled",
     [spec("marg_bins_settled", {"type": "marginal", "bins": 4, "bin_warm_rows": 50},
           targets=["y"], halflife=60)],
     (900,), ["Marginal.bins.hist"], ["Marginal.bins.held", "Marginal.cfg.bins.edges"]),
    ("marginal_bin_edges",
     [spec("marg_edges", {"type": "marginal", "bin_edges": [[0], [-1, 1], [0]]},
           targets=["y"], halflife=60)],
     (5, 900), ["Marginal.cfg.bins.edges", "Marginal.bins.hist"], ["Marginal.bins.held"]),
    ("marginal_cross_lags_serial",
     [spec("marg_cross", {"type": "marginal", "lags": [1, 3], "cross_lags": [3],
                          "serial_rule": "bartlett"}, targets=["y", "y2"], halflife=60)],
     (2, 40, 900), ["Marginal.lag.cross_lags", "Marginal.cfg.cross_lags",
                    "Marginal.cfg.serial_rule"], []),
    ("marginal_window_lags",
     [spec("marg_win_lags", {"type": "marginal", "window": 40, "window_every": 3, "lags": [2],
                             "window_lags": True}, targets=["y"], halflife=60)],
     (20, 900), ["Marginal.win", "Marginal.win.snaps.ring.lag", "Marginal.cfg.window"], []),
    ("marginal_window_without_lags",
     [spec("marg_win", {"type": "marginal", "window": 40}, targets=["y"], halflife=60)],
     (20, 900), ["Marginal.win"], ["Marginal.win.snaps.ring.lag"]),
    ("marginal_groups_closed",
     [spec("marg_closing", {"type": "marginal", "lags": [1]}, targets=["y"], halflife=60,
           group="s", group_close="monotone")],
     (2100,), ["closed.pairs", "Marginal.lag"], ["closed.gram"]),
    ("micro_macro_link",
     [spec("micro_link", {"type": "micro", "eps": 1.0, "macro_link": 1.5}, halflife=100)],
     (40, 900), ["Micro.cfg.macro_link"], []),
    ("micro_plain", [spec("micro_plain", {"type": "micro", "eps": 1.0}, halflife=100)], (40,), [],
     ["Micro.cfg.macro_link"]),
]


def cases():
    for name, specs, cuts, on, off in ROWS:
        for cut in cuts:
            yield pytest.param(specs, cut, on if cut == cuts[-1] else [], off, id=f"{name}@{cut}")


def with_instants(frame):
    """heavy_frame with its clock t also as nanosecond instants (ts)."""
    return frame.with_columns(ts=pl.from_epoch((pl.col("t") * 1e9).cast(pl.Int64), time_unit="ns"))


@pytest.fixture(scope="module")
def timed(heavy):
    return with_instants(heavy)


@pytest.mark.parametrize("specs, cut, on, off", list(cases()))
def test_optional_records_resume_exactly(timed, specs, cut, on, off):
    heavy = timed
    saver, never = bank(*specs), bank(*specs)
    first, rest = heavy.slice(0, cut), heavy.slice(cut, 600)
    saver.fit_predict(first)
    never.fit_predict(first)
    never.take_notices()
    data = saver.save_bytes()
    doc = mp_decode(data)
    assert [p for p in on if not holds(doc, p)] == []
    assert [p for p in off if holds(doc, p)] == []
    loaded = kr.ModelBank.load_bytes(data)
    resumed_the_same(saver, loaded, never, rest, cut)
    # Notices given before the save are not given again.
    assert loaded.take_notices() == never.take_notices()


def test_every_switched_record_is_also_saved_without():
    """What one row switches on, another row of the table leaves off."""
    on = {p for _, _, _, paths, _ in ROWS for p in paths}
    off = {p for _, _, _, _, paths in ROWS for p in paths}
    # A record left out whole leaves out its fields too.
    assert [p for p in sorted(on) if not any(p == q or p.startswith(q + ".") for q in off)] == []


# Saved values no run could reach are refused at load, never met later by a
# row or an allocation: rows a model or stream holds back are learned on release without
# another look at their values, and a model decays as its spec says.
NAN, INF = float("nan"), float("inf")
PENDING = "saved state's pending rows hold values no learned row can have"
WARM = "invalid state: hmm: a held warm-up row is not finite"
# A spec of one model names it by its type word.
DECAY = 'saved state\'s model "{}" is not this spec\'s shape'.format


def pending(field, value):
    def edit(stream):
        row = stream["pending"][-1]
        if isinstance(value, tuple):
            row[field][value[0]] = value[1]
        else:
            row[field] = value
    return edit


def warm(at, value):
    def edit(stream):
        row = stream["models"][0]["model"]["Hmm"]["buffer"][0]
        if at is None:
            row[1] = value
        else:
            row[0][at] = value
    return edit


def model_field(kind, path, value):
    def edit(stream):
        at = stream["models"][0]["model"][kind]
        for k in path[:-1]:
            at = at[k]
        at[path[-1]] = value
    return edit


def decay(kind, form, value):
    def edit(stream):
        stream["models"][0]["model"][kind]["cfg"]["decay"] = {form: value}
    return edit


HELD_EDITS = [
    ("ridge_label_delay_clocked", 40, pending("xs", (1, NAN)), PENDING),
    ("ridge_label_delay_clocked", 40, pending("xs", (0, INF)), PENDING),
    ("ridge_label_delay_clocked", 40, pending("ys", (0, NAN)), PENDING),
    ("ridge_label_delay_clocked", 40, pending("w", NAN), PENDING),
    ("ridge_label_delay_clocked", 40, pending("w", -1.0), PENDING),
    ("ridge_label_delay_clocked", 40, pending("d_clock", NAN), PENDING),
    ("hmm_warming", 10, warm(0, NAN), WARM),
    ("hmm_warming", 10, warm(2, -INF), WARM),
    ("hmm_warming", 10, warm(None, NAN), WARM),
    ("ridge_plain", 40, decay("EwRidge", "Halflife", NAN), DECAY("ew_ridge")),
    ("ridge_plain", 40, decay("EwRidge", "Halflife", 49.0), DECAY("ew_ridge")),
    ("kalman_plain", 40, decay("Kalman", "Halflife", -100.0), DECAY("kalman")),
    ("hmm_plain", 900, decay("Hmm", "Halflife", INF), DECAY("hmm")),
    # Counts that would size a list are checked against the lists read first.
    ("holt_plain", 40, model_field("Holt", ["cfg", "n_targets"], 2**40),
     "invalid state: holt: the state has the wrong shape"),
    ("deco_plain", 40, model_field("Deco", ["blocks"], [[0]] * 100_000),
     "invalid state: deco: the state has the wrong shape"),
]


@pytest.mark.parametrize("row, cut, edit, text", HELD_EDITS)
def test_states_no_run_could_reach_are_refused(heavy, row, cut, edit, text):
    _, specs, _, _, _ = next(r for r in ROWS if r[0] == row)
    b = bank(*specs)
    b.fit_predict(heavy.slice(0, cut))
    doc = mp_decode(b.save_bytes())
    load(doc)
    edit(doc["states"][0][0][1])
    assert refusal(lambda: load(doc)) == text
