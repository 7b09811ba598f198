"""The clusterers (kmeans, micro) and the classifier (ew_class) in a bank:
their configuration refusals, word for word, through validate_spec and the
bank alike; and their outputs against numpy references written from the
models' rules, where row i is answered by a reference that has seen rows
0..i-1 only."""

import json
import re
import math

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import run

# ---- configuration refusals ---------------------------------------------------------


def machine_bound(what):
    """The spec check's refusal of a size past this machine's memory (its size varies)."""
    return re.compile(re.escape(f'spec "m": {what} needs more memory than this machine has (')
                      + r"[0-9.]+ GiB\); use smaller sizes")


def assert_refusal(got, want):
    if isinstance(want, re.Pattern):
        assert got is not None and want.fullmatch(got), got
    else:
        assert got == want


def refused(spec):
    """The message validate_spec gives, checked to be the bank's too; None when accepted."""
    text = json.dumps(spec)
    try:
        kr.validate_spec(text)
    except ValueError as e:
        with pytest.raises(ValueError) as bank_refusal:
            kr.ModelBank("[" + text + "]")
        assert str(bank_refusal.value) == str(e)
        return str(e)
    kr.ModelBank("[" + text + "]")
    return None


def kmeans(**options):
    fields = options.pop("spec", {})
    return {"name": "m", "model": {"type": "kmeans", "k": 2, **options}, "features": ["a", "b"],
            "halflife": 20, **fields}


def micro(**options):
    fields = options.pop("spec", {})
    return {"name": "m", "model": {"type": "micro", "eps": 0.5, **options},
            "features": ["a", "b"], "halflife": 20, **fields}


def ew_class(**options):
    fields = options.pop("spec", {})
    return {"name": "m", "model": {"type": "ew_class", "classes": ["p", "q"], "precision_prior": 1.0,
                                   **options},
            "features": ["a", "b"], "targets": ["c"], "halflife": 20, **fields}


STATE = "needs more than 4 GiB of model state"


@pytest.mark.parametrize("spec, message", [
    (kmeans(spec={"features": []}),
     'spec "m": features must be non-empty (kmeans learns from no target, so its targets are '
     'filled from features[0])'),
    (kmeans(k=0), 'spec "m": kmeans k must be >= 1'),
    (kmeans(spec={"min_periods": -1}), 'spec "m": min_periods must be >= 0'),
    (kmeans(spec={"min_periods": "nan"}), 'spec "m": min_periods must be >= 0'),
    (kmeans(update_every=0), 'spec "m": update_every must be >= 1'),
    (kmeans(split_merge_every=0), 'spec "m": split_merge_every must be >= 1'),
    (kmeans(split_merge=-1), 'spec "m": split_merge must be finite and >= 0 (0 disables it)'),
    (kmeans(dead_frac=-0.5), 'spec "m": dead_frac must be finite and >= 0 (0 disables it)'),
    (kmeans(scale_floor=-1),
     'spec "m": scale_floor must be finite and >= 0 (0 is the EW variance alone)'),
    (kmeans(seed_rule="Lloyd"),
     'spec "m": unknown kmeans seed_rule "Lloyd"; expected one of first, farthest, kmeanspp, lloyd'),
    # Sizes whose fixed state cannot fit are refused before anything is allocated.
    # Sizes past the machine's memory are refused by the spec check first.
    (kmeans(k=2**40), machine_bound("kmeans k = 1099511627776")),
    (kmeans(k=2**63), machine_bound("kmeans k = 9223372036854775808")),
    (kmeans(warm_rows=2**40), machine_bound("kmeans warm_rows = 1099511627776")),
    # Limits that pass.
    (kmeans(scale_floor=-0.0, split_merge=0, dead_frac=0, spec={"min_periods": "inf"}), None),
    (kmeans(k=1, seed_rule="first", warm_rows=0), None),
])
def test_kmeans_configuration(spec, message):
    assert_refusal(refused(spec), message)


@pytest.mark.parametrize("spec, message", [
    (micro(spec={"features": []}),
     'spec "m": features must be non-empty (micro learns from no target, so its targets are '
     'filled from features[0])'),
    (micro(spec={"min_periods": -1}), 'spec "m": min_periods must be >= 0'),
    (micro(eps=0), 'spec "m": micro eps must be finite and > 0'),
    (micro(eps=-0.0), 'spec "m": micro eps must be finite and > 0'),
    (micro(beta_mu=0), 'spec "m": beta_mu must be finite and > 0'),
    (micro(max_clusters=0), 'spec "m": max_clusters must be >= 1'),
    (micro(prune_every=0), 'spec "m": prune_every must be >= 1'),
    (micro(macro_link=-1), 'spec "m": macro_link must be finite and >= 0 (0 links nothing)'),
    (micro(scale_floor=-1),
     'spec "m": scale_floor must be finite and >= 0 (0 is the EW variance alone)'),
    (micro(max_clusters=2**40), machine_bound("micro max_clusters = 1099511627776")),
    (micro(max_clusters=2**63), machine_bound("micro max_clusters = 9223372036854775808")),
    (micro(macro_link=0, max_clusters=1, spec={"min_periods": 0}), None),
])
def test_micro_configuration(spec, message):
    assert_refusal(refused(spec), message)


@pytest.mark.parametrize("spec, message", [
    (ew_class(spec={"features": []}), 'spec "m": features must be non-empty'),
    (ew_class(spec={"targets": ["c", "d"]}),
     'spec "m": ew_class takes exactly one target, the label column (got 2)'),
    (ew_class(classes=["p"]), 'spec "m": ew_class classes must list at least 2 classes (got 1)'),
    (ew_class(classes=["p", "p"]), 'spec "m": ew_class classes lists "p" more than once'),
    (ew_class(classes=["p", ""]), 'spec "m": ew_class classes must not contain an empty name'),
    (ew_class(covariance="Full"),
     'spec "m": unknown ew_class covariance "Full" (expected full, shared or diagonal)'),
    (ew_class(precision_prior=0), 'spec "m": ew_class precision_prior must be finite and > 0'),
    (ew_class(spec={"min_periods": -1}), 'spec "m": min_periods must be >= 0'),
    (ew_class(window_every=2), 'spec "m": window_every needs `window`'),
    (ew_class(window=0), 'spec "m": window must be finite and > 0 (got 0)'),
    (ew_class(window="inf"), 'spec "m": window must be finite and > 0 (got inf)'),
    (ew_class(window=5, window_every=0), 'spec "m": window_every must be >= 1'),
    (ew_class(classes=[f"c{i}" for i in range(300)], spec={"features": [f"f{i}" for i in range(1000)]}),
     f'spec "m": ew_class: classes = 300 {STATE} (three n_features x n_features matrices per '
     "class); reduce classes"),
    (ew_class(spec={"features": [f"f{i}" for i in range(14000)]}),
     f'spec "m": ew_class: features = 14000 {STATE} (three n_features x n_features matrices per '
     "class); reduce features"),
    (ew_class(covariance="diagonal", precision_prior=5e-324, window="2s", window_every=3,
              spec={"halflife": "5s", "clock": "t", "max_dclock": "1m", "min_periods": 0}), None),
])
def test_ew_class_configuration(spec, message):
    assert refused(spec) == message


# ---- references -------------------------------------------------------------------------

def blobs(n, seed, centres, sd):
    """Rows around the centres in turn at random, with positive weights."""
    rng = np.random.default_rng(seed)
    pick = rng.integers(0, len(centres), n)
    x = np.asarray(centres, dtype=float)[pick] + rng.normal(scale=sd, size=(n, 2))
    return x, rng.uniform(0.5, 2.0, n), pick


def test_kmeans_assigns_rows_to_the_centres_the_earlier_rows_left():
    """With far rows off and raw distances, seeding with `first` on k rows makes
    them the centres; every later row is answered by its nearest centre, then
    moves that centre weight/(its decayed weight + weight) of the way."""
    n, k, h = 250, 3, 20.0
    x, w, _ = blobs(n, 1, [[0, 0], [4, 1], [1, 5]], 0.8)
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "w": w})
    spec = {"name": "km", "features": ["a", "b"], "halflife": h, "weight": "w", "min_periods": 0,
            "model": {"type": "kmeans", "k": k, "warm_rows": k, "seed_rule": "first",
                      "split_merge": 0, "dead_frac": 0, "standardize": False}}
    out = run(df, spec)[0].struct.unnest()
    f = 2.0 ** (-1.0 / h)
    centres, weights = None, None
    for i in range(n):
        row = out.row(i, named=True)
        if centres is None:
            assert row["cluster"] is None and row["dist"] is None
        else:
            d2 = ((centres - x[i]) ** 2).sum(axis=1)
            order = np.argsort(d2, kind="stable")
            assert row["cluster"] == order[0], i
            assert row["dist"] == pytest.approx(math.sqrt(d2[order[0]]), rel=1e-12)
            assert row["dist2"] == pytest.approx(math.sqrt(d2[order[1]]), rel=1e-12)
        # Learn row i.
        if centres is None:
            if i == k - 1:
                centres = x[:k].copy()
                weights = w[:k] * f ** np.arange(k - 1, -1, -1)
            continue
        weights = weights * f
        j = int(np.argmin(((centres - x[i]) ** 2).sum(axis=1)))
        q = w[i] / (weights[j] + w[i])
        centres[j] = centres[j] + q * (x[i] - centres[j])
        weights[j] += w[i]
    # The last row's coefficients are the centres after it, in cluster order.
    assert out["coef"][-1].to_list() == pytest.approx(centres.ravel().tolist(), rel=1e-12)


def micro_reference(x, w, eps, beta_mu, link, h):
    """Per row, (cluster label, distance, micro id, outlier, macro clusters, micro-clusters)
    before the row; no prune pass, no cap, raw distances."""
    f = 2.0 ** (-1.0 / h)
    eps2 = x.shape[1] * eps * eps
    link2 = link * link * eps2
    mc, next_id, n_clusters, rows = [], 0, 0, []

    def nearest(v, potential):
        best = None
        for i, m in enumerate(mc):
            if m["potential"] == potential:
                d = float(((v - m["c"]) ** 2).sum())
                if best is None or d < best[1]:
                    best = (i, d)
        return best

    def prospective(m, d):
        t = m["n"] + 1.0
        return m["r2"] * m["n"] / t + d * m["n"] / (t * t)

    def link_up(m):
        nonlocal n_clusters
        best = None
        for o in mc:
            if o is not m and o["potential"]:
                d = float(((o["c"] - m["c"]) ** 2).sum())
                if best is None or d < best[0]:
                    best = (d, o)
        if best is not None and link2 > 0 and best[0] <= link2:
            m["label"] = best[1]["label"]
        else:
            m["label"] = m["id"]
            n_clusters += 1

    for v, wi in zip(x, w):
        for m in mc:
            m["n"] *= f
        p = nearest(v, True)
        absorb, near = None, None
        if p is not None and eps2 >= prospective(mc[p[0]], p[1]):
            absorb, near, outlier = p[0], p, False
        else:
            q = nearest(v, False)
            if q is not None and eps2 >= prospective(mc[q[0]], q[1]):
                absorb = q[0]
            near, outlier = p, True
        rows.append((None if near is None else mc[near[0]]["label"],
                     None if near is None else math.sqrt(near[1]),
                     next_id if absorb is None else mc[absorb]["id"], outlier, n_clusters, len(mc)))
        if absorb is not None:
            m = mc[absorb]
            total = m["n"] + wi
            d = float(((v - m["c"]) ** 2).sum())
            t = wi / total
            m["c"] = m["c"] + t * (v - m["c"])
            m["r2"] = min((m["n"] / total) * t * d + (m["n"] / total) * m["r2"], eps2)
            m["n"] = total
            if not m["potential"] and m["n"] >= beta_mu:
                m["potential"] = True
                link_up(m)
        else:
            m = {"id": next_id, "c": v.copy(), "n": wi, "r2": 0.0, "label": next_id,
                 "potential": wi >= beta_mu}
            next_id += 1
            mc.append(m)
            if m["potential"]:
                link_up(m)
    return rows


def test_micro_absorbs_and_creates_as_the_earlier_rows_decide():
    n, eps, beta_mu, link, h = 300, 0.3, 2.5, 2.0, 40.0
    x, w, _ = blobs(n, 2, [[0, 0], [3, 0], [0, 3], [6, 6]], 0.5)
    w[::17] = 3.0  # some rows start potential micro-clusters at once
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "w": w})
    spec = {"name": "mc", "features": ["a", "b"], "halflife": h, "weight": "w", "min_periods": 0,
            "model": {"type": "micro", "eps": eps, "beta_mu": beta_mu, "macro_link": link,
                      "prune_every": 2**32 - 1, "max_clusters": 10**6, "standardize": False}}
    out = run(df, spec)[0].struct.unnest()
    want = micro_reference(x, w, eps, beta_mu, link, h)
    fields = ["cluster", "dist", "micro", "outlier", "n_clusters", "n_micro"]
    for i, expected in enumerate(want):
        got = [out[c][i] for c in fields]
        assert got[0] == expected[0] and got[2:] == list(expected[2:]), i
        assert got[1] == (None if expected[1] is None else pytest.approx(expected[1], rel=1e-12)), i
    # The run reached every case: absorbed and new rows, outliers, and micro-clusters
    # linked into a macro cluster named by another one.
    assert out["outlier"].sum() > 5 and (~out["outlier"]).sum() > 100
    assert out["n_clusters"].max() >= 3 and out["n_micro"].max() > out["n_clusters"].max()
    assert (out["cluster"] != out["micro"]).filter(~out["outlier"]).any()


def class_posteriors(x, labels, w, i, classes, lam, prior, covariance):
    """The class probabilities of row i from the labelled rows before it."""
    n = x.shape[1]
    stats = []
    for c in range(len(classes)):
        rows = [r for r in range(i) if labels[r] == classes[c]]
        if not rows:
            stats.append(None)
            continue
        omega = np.array([w[r] * lam ** (i - 1 - r) for r in rows])
        W = omega.sum()
        m = omega @ x[rows] / W
        d = x[rows] - m
        cov = (d.T * omega) @ d / W
        # The ridge shrinks with the share of the class's first row in its weight.
        stats.append((W, m, cov, prior * omega[0] / W))
    T = sum(s[0] for s in stats if s is not None)
    if not T > 0:
        return None
    logl = np.full(len(classes), -np.inf)
    if covariance == "shared":
        S = sum((s[0] / T) * (s[2] + s[3] * np.eye(n)) for s in stats if s is not None)
    for c, s in enumerate(stats):
        if s is None:
            continue
        W, m, cov, ridge = s
        d = x[i] - m
        if covariance == "full":
            sigma = cov + ridge * np.eye(n)
        elif covariance == "shared":
            sigma = S
        else:
            sigma = np.diag(np.maximum(np.diag(cov), 0) + ridge)
        logl[c] = math.log(W / T) - 0.5 * np.linalg.slogdet(sigma)[1] - 0.5 * d @ np.linalg.solve(sigma, d)
    best = int(np.argmax(logl))
    e = np.exp(logl - logl[best])
    return classes[best], e / e.sum()


@pytest.mark.parametrize("covariance", ["full", "shared", "diagonal"])
def test_ew_class_posteriors_from_the_labelled_rows_before(covariance):
    """Labels arrive as text (some null: scored, not learned); each row's class
    probabilities come from decayed weighted class means and covariances."""
    n, h, prior = 160, 30.0, 0.3
    classes = ["p", "q", "r"]
    x, w, pick = blobs(n, 3, [[0, 0], [1.5, 0.5], [0, 2]], 0.7)
    labels = [classes[c] for c in pick]
    for r in range(7, n, 11):
        labels[r] = None
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "w": w, "label": labels})
    spec = {"name": "ec", "features": ["a", "b"], "targets": ["label"], "halflife": h, "weight": "w",
            "min_periods": 0,
            "model": {"type": "ew_class", "classes": classes, "covariance": covariance,
                      "precision_prior": prior}}
    out = run(df, spec)[0].struct.unnest()
    lam = 2.0 ** (-1.0 / h)
    for i in range(n):
        want = class_posteriors(x, labels, w, i, classes, lam, prior, covariance)
        row = out.row(i, named=True)
        # Unlabelled rows count in the weight too.
        assert row["n_eff"] == pytest.approx(sum(w[r] * lam ** (i - 1 - r) for r in range(i)),
                                             rel=1e-12, abs=1e-300)
        if want is None:
            assert row["class"] is None and row["p_p"] is None
            continue
        assert row["class"] == want[0], i
        got = [row["p_" + c] for c in classes]
        assert got == pytest.approx(want[1].tolist(), rel=1e-9, abs=1e-12), i


def test_ew_class_reads_labels_of_every_text_dtype_as_class_indexes():
    """The class of a label is its place in `classes`, whatever the column's dtype;
    a value outside the classes is refused with its row."""
    x, w, pick = blobs(60, 4, [[0, 0], [2, 2]], 0.5)
    codes = pl.Series(pick.tolist())
    spec = {"name": "ec", "features": ["a", "b"], "targets": ["label"], "halflife": 20,
            "min_periods": 0,
            "model": {"type": "ew_class", "classes": ["1", "0"], "precision_prior": 0.5}}
    frames = [codes.cast(pl.String), codes.cast(pl.String).cast(pl.Categorical),
              codes.cast(pl.String).cast(pl.Enum(["0", "1"])), codes, codes.cast(pl.UInt8)]
    outs = [run(pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "label": lab}), spec)[0].struct.unnest()
            for lab in frames]
    for out in outs[1:]:
        assert out.equals(outs[0])
    # Class "1" is listed first, so it is class 0 of the model and of the output.
    assert outs[0]["class"].drop_nulls().n_unique() == 2
    omega = 2.0 ** (-(59 - np.arange(60)) / 20)
    first = [(omega * (pick == c)) @ x / (omega * (pick == c)).sum() for c in (1, 0)]
    assert outs[0]["coef"][-1].to_list() == pytest.approx(np.ravel(first).tolist(), rel=1e-12)

    bad = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "label": codes.cast(pl.String)})
    bad = bad.with_columns(pl.when(pl.int_range(pl.len()) == 9).then(pl.lit("2"))
                           .otherwise(pl.col("label")).alias("label"))
    with pytest.raises(ValueError) as info:
        run(bad, spec)
    assert str(info.value) == (
        'spec "ec": label column "label" has the value "2" at row 9, which is not one of the '
        'classes ["1", "0"]; list every class the column can hold, or null the rows that should '
        "only be scored")


def test_ew_class_window_budget_refuses_or_thins():
    x, _, pick = blobs(400, 5, [[0, 0], [2, 2]], 0.5)
    df = pl.DataFrame({"a": x[:, 0], "b": x[:, 1], "label": pl.Series(pick.tolist()).cast(pl.String)})
    spec = {"name": "ec", "features": ["a", "b"], "targets": ["label"], "halflife": 50,
            "model": {"type": "ew_class", "classes": ["0", "1"], "precision_prior": 0.5,
                      "window": 300, "window_budget": {"refuse": 0.01}}}
    with pytest.raises(ValueError) as info:
        run(df, spec)
    assert str(info.value).startswith(
        'spec "ec": the window\'s snapshots hold 0.010002 MiB, past window_budget = '
        '{"refuse": 0.01}.')
    spec["model"]["window_budget"] = {"thin": 0.01}
    thinned = run(df, spec)[0].struct.unnest()
    spec["model"]["window_budget"] = {"refuse": "inf"}
    whole = run(df, spec)[0].struct.unnest()
    # Thinning keeps fewer snapshots, so the window starts elsewhere late in the run.
    assert thinned.head(100).equals(whole.head(100))
    assert not thinned["p_0"].equals(whole["p_0"])
