"""Configuration checks of the detector kinds (bocpd, corrchange, hmm, deco,
rcov, seqtest), one table of (spec changes, exact message after the spec's
name) per kind, through validate_spec; a bank built from the same spec refuses
it with the same text.
Sizes that ask for more memory than a model may hold are refused naming the
option that asks, never allocated."""

import json
import os

import pytest

import kestrune._kestrune as kr
from conftest import refusal

GIB_TEXT = f"{os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 2**30:.1f} GiB"


def spec_of(base, model, fields):
    s = json.loads(json.dumps(base))
    s["model"].update(model)
    for key, value in fields.items():
        if value is None:
            s.pop(key, None)
        else:
            s[key] = value
    return s


def check(base, model, fields, message):
    """Every refusal names the spec first, the spec check's and the model build's alike:
    `message` is the text after that."""
    text = json.dumps(spec_of(base, model, fields))
    want = 'spec "m": ' + message
    assert refusal(lambda: kr.validate_spec(text)) == want
    assert refusal(lambda: kr.ModelBank("[" + text + "]")) == want


def passes(base, model, fields=None):
    text = json.dumps(spec_of(base, model, fields or {}))
    kr.validate_spec(text)
    kr.ModelBank("[" + text + "]")


def case(model=None, message="", **fields):
    return pytest.param(model or {}, fields, message, id=message[:60])


# ---- bocpd ------------------------------------------------------------------------

BOCPD = {"name": "m", "model": {"type": "bocpd"}, "features": ["a", "b"]}
NOT_DENSE = ("bocpd: a matrix prior_scale must be positive definite -- it is the prior's scale "
             "matrix \u03a8\u2080, and the predictive has no density without one")

BOCPD_CASES = [
    case({"emission": "Gaussian"},
         'unknown bocpd emission "Gaussian"; expected "gaussian", "diag" or "robust"'),
    case({"hazard_col": "h"}, 'bocpd reads hazard_col "h" from the targets slot, so '
         'targets must be ["h"], the column itself (got ["y"])', targets=["y"]),
    case({}, 'halflife/lam do not apply to bocpd; the run-length posterior is what '
         "forgets, and `hazard` is how fast", halflife=10),
    case({}, 'features must be non-empty (bocpd learns from no target, so its targets '
         "are filled from features[0])", features=[]),
    case({"hazard": 1}, "bocpd: hazard is the expected rows between changepoints and must be "
         "finite and > 1"),
    case({"prior_kappa": 0}, "bocpd: prior_kappa must be finite and > 0"),
    case({"prior_nu": 1}, "bocpd: prior_nu must be finite and > 1 for this emission (got 1); "
         "below it the predictive has no finite variance"),
    case({"emission": "gaussian", "prior_nu": 3}, "bocpd: prior_nu must be finite and > 3 for "
         "this emission (got 3); below it the predictive has no finite variance"),
    case({"prior_scale": [1, 0, 1]}, "bocpd: prior_scale is a scalar or a 2x2 matrix, got 3 values"),
    case({"prior_scale": [0]}, "bocpd: a scalar prior_scale is the prior scale of the variance "
         "and must be > 0 (got 0)"),
    case({"prior_scale": [1, 2, 2.0000001, 1]}, "bocpd: a matrix prior_scale must be symmetric; "
         "[0][1] is 2 and [1][0] is 2.0000001"),
    case({"prior_scale": [1, 2, 2, 1]}, NOT_DENSE),
    case({"prior_mean": [0]}, "bocpd: prior_mean must be 2 values, got 1"),
    case({"robust_beta": -1}, "bocpd: robust_beta must be finite and >= 0"),
    case({"robust_beta": 0.5}, 'bocpd: robust_beta applies to emission = "robust", not Diag'),
    case({"emission": "gaussian", "robust_beta": 0.5},
         'bocpd: robust_beta applies to emission = "robust", not Gaussian'),
    case({"emission": "robust", "robust_beta": 0},
         'bocpd: emission = "robust" needs robust_beta > 0; at 0 it is "diag"'),
    case({"prune_below": 1}, "bocpd: prune_below must be in [0, 1)"),
    case({"prune_below": -0.5}, "bocpd: prune_below must be in [0, 1)"),
    case({"max_run": 1}, "bocpd: max_run must be >= 2"),
    case({}, 'min_periods must be >= 0', min_periods=-1),
]


@pytest.mark.parametrize("model, fields, message", BOCPD_CASES)
def test_bocpd_refusals(model, fields, message):
    check(BOCPD, model, fields, message)


def test_bocpd_accepts_the_edges():
    for model in [{"emission": "robust"}, {"emission": "gaussian", "prior_nu": 3.5},
                  {"prior_scale": [2, 0.5, 0.5, 1]}, {"prior_scale": [0.5], "prior_nu": 1.5},
                  {"prune_below": 0, "max_run": 2, "robust_beta": -0.0}]:
        passes(BOCPD, model)
    passes(BOCPD, {"hazard_col": "h"}, {"targets": ["h"]})
    passes(BOCPD, {"hazard_col": "h"})  # the filler takes the column as the target


# ---- corrchange -------------------------------------------------------------------

CORR = {"name": "m", "model": {"type": "corrchange", "span_rows": 10}, "features": ["a", "b"]}


def applies(option, modes, kind):
    return f'corrchange: {option} applies to kind = {modes}, not "{kind}"'


CORR_CASES = [
    case({"kind": "Monitor"},
         'unknown corrchange kind "Monitor"; expected "monitor", "sequential" or "window"'),
    case({"span_rows": None}, 'corrchange: kind = "monitor" needs `span_rows`, the rows '
         "per comparison block"),
    case({"kind": "window", "span_rows": None}, 'corrchange: kind = "window" needs '
         "`span_rows`, the rows per comparison block"),
    case({"kind": "sequential", "span_rows": None}, 'corrchange: kind = "sequential" '
         "needs `span_rows`, the rows of history each monitoring period is tested against"),
    case({"n_perm": 50, "crit": 3}, applies("n_perm", '"window"', "monitor")),
    case({"kind": "sequential", "permute_every": 5},
         applies("permute_every", '"window"', "sequential")),
    case({"perm_block": 2}, applies("perm_block", '"window"', "monitor")),
    case({"seed": 2}, applies("seed", '"window"', "monitor")),
    case({"norm": "linf"}, applies("norm", '"window"', "monitor")),
    case({"kind": "sequential", "reset": True}, applies(
        "reset", '"window" (a "monitor" span and a "sequential" cycle end at their flag already)',
        "sequential")),
    case({"crit": 3}, applies(
        "crit", '"window" or "sequential" ("monitor"\'s is the Kolmogorov quantile)', "monitor")),
    case({"kind": "window", "bandwidth": 3},
         applies("bandwidth", '"monitor" or "sequential"', "window")),
    case({"monitor_rows": 5}, applies("monitor_rows", '"sequential"', "monitor")),
    case({"kind": "window", "boundary_gamma": 0.1},
         applies("boundary_gamma", '"sequential"', "window")),
    case({"kind": "window", "norm": "l2"},
         'unknown corrchange norm "l2"; expected "l1" or "linf"'),
    case({}, 'halflife/lam apply to corrchange only with scalar = true (they '
         "parametrise the standardiser); neither kind decays anything else", halflife=10),
    case({"kind": "window", "crit": 0}, "corrchange: crit is the critical value the statistic is "
         "compared with and must be finite and > 0 (got 0); leave it out for the tabulated one"),
    case({}, "corrchange: at least two columns are needed; a correlation is between two things",
         features=["a"]),
    case({"alpha": 1}, "corrchange: alpha must be strictly between 0 and 1"),
    case({"alpha": 0}, "corrchange: alpha must be strictly between 0 and 1"),
    case({"alpha_adjust": "holm"},
         'corrchange: unknown alpha_adjust "holm"; expected "bonferroni" or "none"'),
    case({"span_rows": 7}, 'corrchange: kind = "monitor" needs span_rows of at least 8; the '
         "statistic is a maximum over the span"),
    case({"bandwidth": 0}, "corrchange: bandwidth must be >= 1"),
    case({"kind": "window", "span_rows": 2},
         'corrchange: kind = "window" needs span_rows of at least 3'),
    case({"kind": "window", "n_perm": 19},
         "corrchange: a permutation critical value needs n_perm >= 20 draws"),
    case({"kind": "window", "perm_block": 0}, "corrchange: perm_block must be 1..=10 (span_rows)"),
    case({"kind": "window", "perm_block": 11}, "corrchange: perm_block must be 1..=10 (span_rows)"),
    case({"kind": "window", "permute_every": 0}, "corrchange: permute_every must be >= 1"),
    case({"kind": "window", "scalar": True}, 'corrchange: scalar applies to kind = "monitor"; the '
         "window statistic is already one number"),
    case({"kind": "sequential", "span_rows": 7}, 'corrchange: kind = "sequential" needs span_rows '
         "of at least 8; the history's long-run variance is read from them"),
    case({"kind": "sequential", "monitor_rows": 1}, 'corrchange: kind = "sequential" needs '
         "monitor_rows of at least 2; a correlation over the monitored rows needs two"),
    case({"kind": "sequential", "boundary_gamma": 0.5}, "corrchange: boundary_gamma must be in "
         "[0, 0.5) (got 0.5); at 1/2 the boundary is crossed with probability 1 whatever the data"),
    case({"kind": "sequential", "bandwidth": 0}, "corrchange: bandwidth must be >= 1"),
]


@pytest.mark.parametrize("model, fields, message", CORR_CASES)
def test_corrchange_refusals(model, fields, message):
    check(CORR, model, fields, message)


def test_corrchange_accepts_the_edges():
    for model in [{"span_rows": 8, "norm": "l1", "reset": False, "bandwidth": 1},
                  {"kind": "window", "span_rows": 3, "n_perm": 20, "perm_block": 3, "norm": "linf",
                   "reset": True, "seed": 9},
                  {"kind": "window", "n_perm": 1, "crit": 2.5},
                  {"kind": "sequential", "crit": 3.5, "boundary_gamma": 0.49, "monitor_rows": 2},
                  {"alpha_adjust": "none"}]:
        passes(CORR, model)
    passes(CORR, {"scalar": True}, {"halflife": 10})


# ---- hmm --------------------------------------------------------------------------

HMM = {"name": "m", "model": {"type": "hmm", "k": 2, "precision_prior": 1}, "features": ["a", "b"],
       "halflife": 10}
MEANS = [0, 0, 1, 1]
COVS = [1, 0, 0, 1, 2, 0, 0, 2]

HMM_CASES = [
    case({"tvtp_coef": [[0] * 4, [0] * 4]},
         'hmm tvtp_coef needs exog_tvtp (the column it reads)'),
    case({"exog_tvtp": "z", "tvtp_coef": [[0] * 4, [0] * 4, [0] * 4]}, 'hmm exog_tvtp '
         "needs tvtp_coef = [A, B], each a K x K matrix flattened row-major", targets=["z"]),
    case({"exog_tvtp": "z"}, 'hmm exog_tvtp needs tvtp_coef = [A, B], each a K x K '
         "matrix flattened row-major"),
    case({"exog_tvtp": "z", "tvtp_coef": [[0] * 4, [0] * 4]}, 'hmm reads exog_tvtp "z" '
         'from the targets slot, so targets must be ["z"], the column itself (got ["y"])',
         targets=["y"]),
    case({"covariance": "Full"},
         'unknown ew_class covariance "Full" (expected full, shared or diagonal)'),
    case({"seed_rule": "KMeansPP"}, 'unknown hmm seed_rule "KMeansPP"; expected first, '
         "farthest, kmeanspp or lloyd"),
    case({}, 'features must be non-empty', features=[], targets=["y"]),
    case({"k": 1}, "hmm: k must be >= 2 (one state is not a Markov chain)"),
    case({"precision_prior": 0}, "hmm: precision_prior must be finite and > 0; a state's centred "
         "co-moments start at zero, and a zero matrix has no density"),
    case({"transition_prior": -1}, "hmm: transition_prior must be finite and >= 0"),
    case({"transition": [0.5, 0.5, 1]}, "hmm: transition must be 2x2, got 3"),
    case({"transition": [1, 0, 0.6, 0.5]}, "hmm: transition row 1 is not a distribution"),
    case({"transition": [1.5, -0.5, 0, 1]}, "hmm: transition row 0 is not a distribution"),
    case({"means": MEANS}, "hmm: means and covs go together"),
    case({"covs": COVS}, "hmm: means and covs go together"),
    case({"means": MEANS[:3], "covs": COVS}, "hmm: means must be 2x2, got 3"),
    case({"means": MEANS, "covs": COVS[:7]}, "hmm: covs must be 2 matrices of 2x2, got 7"),
    case({"means": MEANS, "covs": [1, 0, 0, 1, 2, 0.5, 0.25, 2]},
         "hmm: covs[1] must be symmetric; [0][1] is 0.5 and [1][0] is 0.25"),
    case({"means": MEANS, "covs": [1, 2, 2, 1, 2, 0, 0, 2]}, "hmm: covs[0] must be positive "
         "definite; a state with no density takes no responsibility for any row"),
    case({"learn": False}, "hmm: learn = false with no means/covs has nothing to filter with; give "
         "the states, or let it seed them"),
    case({"k": 3, "warm_rows": 2}, "hmm: warm_rows must be at least k (3) to seed that many states"),
    case({"exog_tvtp": "z", "tvtp_coef": [[0] * 4, [0] * 3]},
         "hmm: tvtp_coef A and B must each be 2x2", targets=["z"]),
    case({}, 'min_periods must be >= 0', min_periods=-1),
]


@pytest.mark.parametrize("model, fields, message", HMM_CASES)
def test_hmm_refusals(model, fields, message):
    check(HMM, model, fields, message)


def test_hmm_accepts_the_edges():
    for model in [{"transition": [1, 0, 0.5, 0.5], "transition_prior": 0},
                  {"means": MEANS, "covs": COVS, "learn": False},
                  {"k": 3, "warm_rows": 3, "seed_rule": "kmeanspp", "covariance": "diagonal"}]:
        passes(HMM, model)
    passes(HMM, {"exog_tvtp": "z", "tvtp_coef": [[0] * 4, [0] * 4]})  # filled from the column


# ---- deco -------------------------------------------------------------------------

DECO = {"name": "m", "model": {"type": "deco"}, "features": ["a", "b", "c", "d"], "halflife": 10}

DECO_CASES = [
    case({"dynamics": "EW"}, 'unknown deco dynamics "EW"; expected "ew" or "linear"'),
    case({"blocks": []}, 'deco blocks is empty; leave it out for the unblocked '
         "equicorrelation, or name at least one block"),
    case({"blocks": [["x", ["a", "b"]], ["y", ["c", "e"]]]},
         'deco block "y" names "e", which is not a feature of this spec'),
    case({"blocks": [["x", ["a", "b"]], ["x", ["c", "d"]]]}, 'deco block "x" is named '
         "twice; block names are the output labels, so they have to be distinct"),
    case({}, "deco: at least two columns are required (got 1); an equicorrelation is an average "
         "over pairs", features=["a"]),
    case({"blocks": [["x", ["a", "b", "c"]], ["y", ["d"]]]}, "deco: block 1 has 1 column(s); a "
         "block has a within-block correlation, which needs at least two"),
    case({"blocks": [["x", ["a", "b"]], ["y", ["c", "b"]]]},
         "deco: column 1 is in more than one block"),
    case({"blocks": [["x", ["a", "b"]], ["y", ["a", "a"]]]},
         "deco: column 0 is in more than one block"),
    case({"blocks": [["x", ["a", "d"]]]},
         "deco: column 1 is in no block; every column must be in exactly one"),
    case({"alpha": 0.1}, 'deco: alpha/beta belong to dynamics = "linear"; the "ew" recursion takes '
         "its weights from the decay"),
    case({"dynamics": "linear", "alpha": 0.1},
         'deco: dynamics = "linear" needs both alpha and beta'),
    case({"dynamics": "linear", "alpha": -0.1, "beta": 0.5}, "deco: alpha and beta must be >= 0"),
    case({"dynamics": "linear", "alpha": 0.6, "beta": 0.4}, "deco: alpha + beta must be < 1 "
         "(got 1); the intercept is (1 - alpha - beta) times the targeted level"),
    case({}, 'min_periods must be >= 0', min_periods=-1),
]


@pytest.mark.parametrize("model, fields, message", DECO_CASES)
def test_deco_refusals(model, fields, message):
    check(DECO, model, fields, message)


def test_deco_accepts_the_edges():
    passes(DECO, {"blocks": [["x", ["d", "a"]], ["y", ["c", "b"]]]})
    passes(DECO, {"dynamics": "linear", "alpha": 0.05, "beta": 0.9})
    passes(DECO, {"dynamics": "linear", "alpha": 0, "beta": 0})


# ---- rcov -------------------------------------------------------------------------

RCOV = {"name": "m", "model": {"type": "rcov", "block_rows": 100}, "features": ["a", "b"],
        "group": "g", "group_close": "monotone"}
NO_RING = ("rcov: an automatic bandwidth needs `block_rows` (the block's expected length): the "
           "ring has to be sized before the first row, and `n` is known only at the close")

RCOV_CASES = [
    case({}, 'rcov needs `group` and `group_close`; its value is the block it emits when '
         "the group closes, and a stream with no close never emits one", group_close=None),
    case({}, 'rcov needs `group` and `group_close`; its value is the block it emits when '
         "the group closes, and a stream with no close never emits one", group=None,
         group_close=None),
    case({}, 'halflife/lam do not apply to rcov (a realised covariance is a sum over a '
         "block, not a decayed mean); the block boundary is group_close's", lam=0.9),
    case({"kind": "Kernel"},
         'unknown rcov kind "Kernel"; expected "kernel", "preavg" or "plain"'),
    case({}, 'features must be non-empty (rcov learns from no target, so its targets are '
         "filled from features[0])", features=[]),
    case({"kernel": "bartlett"}, "rcov: unknown kernel bartlett; only \"parzen\" is offered -- the "
         "Bartlett kernel is not consistent for this estimator, and Parzen beats the quadratic "
         "spectral on efficiency (VARKO 2011)"),
    case({"jitter": 0}, "rcov: jitter must be >= 1 (1 is no jitter at all)"),
    case({"theta": 0}, "rcov: theta must be finite and > 0"),
    case({"theta": -1}, "rcov: theta must be finite and > 0"),
    case({"noise_stride": 0}, "rcov: noise_stride and iv_stride must be >= 1"),
    case({"iv_stride": 0}, "rcov: noise_stride and iv_stride must be >= 1"),
    case({"kind": "plain", "bandwidth": 3},
         'rcov: bandwidth applies to kind = "kernel", not plain'),
    case({"kind": "preavg", "bandwidth": 3},
         'rcov: bandwidth applies to kind = "kernel", not preavg'),
    case({"preavg_rows": 4}, 'rcov: window applies to kind = "preavg", not kernel'),
    case({"kind": "plain", "preavg_rows": 4}, 'rcov: window applies to kind = "preavg", not plain'),
    case({"block_rows": None}, NO_RING),
    case({"kind": "preavg", "block_rows": None}, "rcov: pre-averaging needs `block_rows` or an "
         "explicit `window`: the window has to be fixed before the first row"),
    case({"kind": "preavg", "preavg_rows": 1}, "rcov: window must be >= 2 (got 1); the "
         "pre-averaged return is a weighted sum over `window \u2212 1` returns, so below 2 there is "
         "nothing to average and no block ever accumulates"),
    case({"kind": "preavg", "block_rows": 0}, "rcov: block_rows is the block's expected length in "
         "returns and must be >= 1; the ring and the window are sized from it"),
    case({"kind": "plain", "block_rows": 0}, "rcov: block_rows is the block's expected length in "
         "returns and must be >= 1; the ring and the window are sized from it"),
    case({"bandwidth": 5, "max_bandwidth": 3}, "rcov: max_bandwidth = 3 caps the ring below "
         "bandwidth = 5, so the lags the bandwidth asks for are not there and it is silently "
         "reduced to 3; raise max_bandwidth or lower the bandwidth"),
]


@pytest.mark.parametrize("model, fields, message", RCOV_CASES)
def test_rcov_refusals(model, fields, message):
    check(RCOV, model, fields, message)


def test_rcov_accepts_the_edges():
    for model in [{"kind": "plain", "block_rows": None},
                  {"kind": "plain", "max_bandwidth": 4},
                  {"kind": "preavg", "preavg_rows": 2, "psd": False},
                  {"bandwidth": 0, "block_rows": None},
                  {"bandwidth": 5, "max_bandwidth": 5, "jitter": 1, "theta": 0.5},
                  {"max_bandwidth": 7}]:
        passes(RCOV, model)
    passes(RCOV, {}, {"group_close": "session", "session": "s"})


# ---- seqtest ----------------------------------------------------------------------

SEQ = {"name": "m", "model": {"type": "seqtest"}, "features": [], "targets": ["y"]}

SEQ_CASES = [
    case({}, 'seqtest takes no features (got 2); it tests the sign of each target. Put '
         "the columns whose sign is tested in targets.", features=["a", "b"]),
    case({"a_suffix": "_1"},
         'seqtest a_suffix/b_suffix pick a side\'s grid instance; they need a and b'),
    case({"b": "r"}, 'seqtest a and b go together (got b only); name both specs to '
         "compare them, or neither to test the sign of the targets"),
    case({"a": "r"}, 'seqtest a and b go together (got a only); name both specs to '
         "compare them, or neither to test the sign of the targets"),
    case({"a": "r", "b": "r"}, 'seqtest a and b are both "r" with the same suffix; a spec '
         "against itself is a tie on every row (a_suffix/b_suffix compare two instances of its "
         "grid)"),
    case({"a": "r", "b": "m"}, 'seqtest a/b name the spec itself; it has no residuals'),
    case({}, 'weight does not apply to seqtest (every learned row is one trial; null the '
         "target to skip a row)", weight="w"),
    case({}, 'halflife/lam do not apply to seqtest (an e-process does not forget; use '
         'session or on_clock_reset = "reset_state" to restart it)', halflife=10),
    case({}, 'a relative target (relative_to) does not apply: this model tests the signs '
         "of its targets", targets=[{"column": "y", "relative_to": "z"}]),
    case({}, 'min_periods must be >= 0', min_periods=-1),
]


@pytest.mark.parametrize("model, fields, message", SEQ_CASES)
def test_seqtest_refusals(model, fields, message):
    check(SEQ, model, fields, message)


def test_seqtest_accepts_two_instances_of_one_spec():
    text = json.dumps(spec_of(SEQ, {"a": "r", "b": "r", "a_suffix": "_1", "b_suffix": "_2"}, {}))
    kr.validate_spec(text)
    passes(SEQ, {}, {"targets": ["y", "z"], "min_periods": [2, 0]})


# ---- sizes ------------------------------------------------------------------------

def machine(what):
    return f'{what} needs more memory than this machine has ({GIB_TEXT}); use smaller sizes'


def model_state(kind, option, value, what):
    return (f"{kind}: {option} = {value} needs more than 4 GiB of model state ({what}); "
            f"reduce {option}")


HUGE = 2**64 - 1
LAGS = "a k x k lag sum per lag and a ring of that many returns"
PHASES = "three sums of k values per phase"

SIZE_CASES = [
    (RCOV, {"bandwidth": HUGE}, machine(f"rcov bandwidth = {HUGE}")),
    (RCOV, {"max_bandwidth": 2**40}, machine(f"rcov max_bandwidth = {2**40}")),
    (RCOV, {"jitter": HUGE}, machine(f"rcov jitter = {HUGE}")),
    (RCOV, {"kind": "preavg", "preavg_rows": 2**63}, machine(f"rcov preavg_rows = {2**63}")),
    (RCOV, {"noise_stride": HUGE}, machine(f"rcov noise_stride = {HUGE}")),
    (RCOV, {"iv_stride": 2**40}, machine(f"rcov iv_stride = {2**40}")),
    (RCOV, {"block_rows": HUGE}, machine(f"rcov block_rows = {HUGE}")),
    # Past what one model may hold, though the machine might hold it.
    (RCOV, {"bandwidth": 200_000_000, "block_rows": None},
     model_state("rcov", "bandwidth", 200_000_000, LAGS)),
    (RCOV, {"max_bandwidth": 200_000_000}, model_state("rcov", "max_bandwidth", 200_000_000, LAGS)),
    (RCOV, {"jitter": 200_000_000},
     model_state("rcov", "jitter", 200_000_000, "two rings of jitter returns of k values")),
    (RCOV, {"noise_stride": 200_000_000}, model_state("rcov", "noise_stride", 200_000_000, PHASES)),
    (RCOV, {"iv_stride": 200_000_000}, model_state("rcov", "iv_stride", 200_000_000, PHASES)),
    (CORR, {"span_rows": HUGE}, machine(f"corrchange span_rows = {HUGE}")),
    (CORR, {"kind": "window", "n_perm": HUGE}, machine(f"corrchange n_perm = {HUGE}")),
    (CORR, {"kind": "sequential", "monitor_rows": 2**40},
     machine(f"corrchange monitor_rows = {2**40}")),
    (HMM, {"k": HUGE}, machine(f"hmm k = {HUGE}")),
    (HMM, {"k": 2**32}, machine(f"hmm k = {2**32}")),
    (BOCPD, {"max_run": 2**40}, machine(f"bocpd max_run = {2**40}")),
]


@pytest.mark.parametrize("base, model, message", SIZE_CASES,
                         ids=[f"{b['model']['type']}-{sorted(m)}" for b, m, _ in SIZE_CASES])
def test_sizes_past_memory_are_refused_naming_the_option(base, model, message):
    check(base, model, {}, message)
