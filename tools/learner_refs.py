"""Reference outputs for the incremental learners' C++ tests.

Prints, per learner, the input rows and the expected test-then-train outputs
as C++ initialisers; the tests under tests/cpp/core/ embed them. Each output
row i comes from a reference fitted on rows 0..i-1 only.

    python tools/learner_refs.py ftrl|pa|sgd|holt

ftrl and holt follow their textbook formulas in numpy; pa and sgd use
scikit-learn's partial_fit row by row (install numpy and scikit-learn into a
separate venv, e.g. .venv-ref).
"""
import math
import sys

import numpy as np


def cpp(v):
    if v is None:
        return "std::nullopt"
    if isinstance(v, float) and math.isnan(v):
        return "kNaN"
    if isinstance(v, float) and math.isinf(v):
        return "kInf" if v > 0 else "-kInf"
    return repr(float(v))


def emit_rows(name, X, Y, dts, ws):
    print(f"const std::vector<Row> {name} = {{")
    for x, y, dt, w in zip(X, Y, dts, ws):
        xs = ", ".join(cpp(float(v)) for v in x)
        ys = ", ".join(cpp(None if v is None else float(v)) for v in y)
        print(f"    {{{{{xs}}}, {{{ys}}}, {cpp(float(dt))}, {cpp(float(w))}}},")
    print("};")


def emit_table(name, table):
    print(f"const std::vector<std::vector<double>> {name} = {{")
    for row in table:
        print("    {" + ", ".join(cpp(float(v)) for v in row) + "},")
    print("};")


# --- ftrl --------------------------------------------------------------------

def ftrl_rows(n, seed, logistic):
    rng = np.random.RandomState(seed)
    X, Y, dts, ws = [], [], [], []
    for i in range(n):
        x = np.round(rng.normal(size=2) * 2, 3)
        if logistic:
            y0 = float(x[0] - 0.5 * x[1] + rng.normal() > 0)
            y1 = float(x[1] > 0.3)
        else:
            y0 = round(1.5 * x[0] - x[1] + 0.5 + 0.1 * rng.normal(), 3)
            y1 = round(-0.5 * x[1] + 0.1 * rng.normal(), 3)
        y = [y0, None if i % 4 == 3 else y1]
        X.append(x)
        Y.append(y)
        dts.append([1.0, 0.5, 2.0][i % 3])
        ws.append([1.0, 0.5, 2.0, 0.0][i % 4] if i % 7 else 1.5)
    return X, Y, dts, ws


def ftrl_plain(X, Y, ws, alpha, beta, l1, l2, logistic):
    """McMahan et al.'s per-coordinate FTRL-proximal, weighted gradients."""
    p = 3
    T = 2
    z = np.zeros((T, p))
    nn = np.zeros((T, p))
    out = []
    for x, y, w in zip(X, Y, ws):
        h = np.concatenate([[1.0], x])
        row = []
        for k in range(T):
            wk = np.where(np.abs(z[k]) <= l1, 0.0,
                          -(z[k] - np.sign(z[k]) * l1) / ((beta + np.sqrt(nn[k])) / alpha + l2))
            v = float(h @ wk)
            pred = 1.0 / (1.0 + math.exp(-v)) if logistic else v
            row.append(pred)
            if y[k] is None or not w > 0:
                continue
            g = (pred - y[k]) * w * h
            sigma = (np.sqrt(nn[k] + g * g) - np.sqrt(nn[k])) / alpha
            z[k] += g - sigma * wk
            nn[k] += g * g
        out.append(row)
    return out


def ftrl_forgetting(X, Y, dts, ws, halflife, alpha, beta, l1, l2):
    """The forgetting regime decayed eagerly: every accumulator of every target
    at every row (the learner defers this per target)."""
    p, T = 3, 2
    z = np.zeros((T, p))
    nn = np.zeros((T, p))
    prox = np.zeros((T, p))
    w_target = np.zeros(T)
    w_taught = np.zeros(T)
    scale = np.ones(T)
    out = []
    for x, y, dt, w in zip(X, Y, dts, ws):
        e = 2.0 ** (-dt / halflife)
        h = np.concatenate([[1.0], x])
        row = []
        for k in range(T):
            s = scale[k]
            wk = np.zeros(p)
            for j in range(p):
                if abs(z[k, j]) > l1 * s:
                    d = prox[k, j] + beta / alpha * s + l2 * s
                    wk[j] = (np.sign(z[k, j]) * l1 * s - z[k, j]) / d
            v = float(h @ wk)
            row.append(v)
            z[k] *= e
            nn[k] *= e
            prox[k] *= e
            if y[k] is None or not w > 0:
                continue
            w_taught[k] = w_taught[k] * e + w
            scale[k] = (w_target[k] * e + w) / w_taught[k]
            g = (v - y[k]) * w * h
            sigma = (np.sqrt(nn[k] + g * g) - np.sqrt(nn[k])) / alpha
            z[k] += g - sigma * wk
            nn[k] += g * g
            prox[k] += sigma
        for k in range(T):
            w_target[k] = w_target[k] * e + (w if y[k] is not None else 0.0)
        out.append(row)
    return out


def main_ftrl():
    print("// ftrl: alpha 0.5, beta 1, l1 0.1, l2 0.5, intercept, min_periods 0")
    X, Y, dts, ws = ftrl_rows(40, 7, logistic=True)
    emit_rows("kLogisticRows", X, Y, dts, ws)
    emit_table("kLogisticPlain", ftrl_plain(X, Y, ws, 0.5, 1.0, 0.1, 0.5, True))
    X, Y, dts, ws = ftrl_rows(40, 11, logistic=False)
    emit_rows("kSquaredRows", X, Y, dts, ws)
    emit_table("kSquaredPlain", ftrl_plain(X, Y, ws, 0.5, 1.0, 0.1, 0.5, False))
    # Every row teaches every target here, so deferring the decay changes nothing.
    X, Y, dts, ws = ftrl_rows(40, 13, logistic=False)
    Y = [[y[0], y[0] - 1.0 if y[1] is None else y[1]] for y in Y]
    ws = [w if w > 0 else 0.75 for w in ws]
    emit_rows("kForgetRows", X, Y, dts, ws)
    emit_table("kForgetHalflife8", ftrl_forgetting(X, Y, dts, ws, 8.0, 0.5, 1.0, 0.1, 0.5))


# --- pa ----------------------------------------------------------------------

def pa_rows(n, seed):
    rng = np.random.RandomState(seed)
    X, Y, dts, ws = [], [], [], []
    for i in range(n):
        x = np.round(rng.normal(size=3) * [1.0, 2.0, 0.5], 3)
        y0 = round(2.0 * x[0] - x[1] + 0.5 * x[2] + 1.0 + 0.3 * rng.normal(), 3)
        y1 = round(-x[0] + 0.25 * x[1] - 2.0 + 0.3 * rng.normal(), 3)
        X.append(x)
        Y.append([y0, None if i % 5 == 2 else y1])
        dts.append(1.0)
        ws.append([1.0, 0.5, 0.25, 0.0, 1.0, 0.75][i % 6])
    return X, Y, dts, ws


def pa_reference(X, Y, ws, mode, c, eps):
    """scikit-learn's passive-aggressive updates (SGDRegressor with the pa1 or
    pa2 rate: PassiveAggressiveRegressor takes no sample weights), one target
    at a time, with the intercept as an explicit constant column (it then
    counts in the row norm, as it does in the learner). Plain pa is pa1
    without a cap."""
    from sklearn.linear_model import SGDRegressor

    out = [[0.0, 0.0] for _ in X]
    for k in range(2):
        reg = SGDRegressor(loss="epsilon_insensitive", learning_rate="pa2" if mode == "pa2" else "pa1",
                           eta0=1e300 if mode == "pa" else c, epsilon=eps, penalty=None,
                           fit_intercept=False)
        fitted = False
        for i, (x, y, w) in enumerate(zip(X, Y, ws)):
            h = np.concatenate([[1.0], x])[None, :]
            out[i][k] = float(reg.predict(h)[0]) if fitted else 0.0
            if y[k] is None or w == 0:  # a zero weight moves nothing
                continue
            reg.partial_fit(h, [y[k]], sample_weight=[w])
            fitted = True
    return out


def main_pa():
    print("// pa: intercept, eps 0.2, weights at most 1, min_periods 0")
    X, Y, dts, ws = pa_rows(40, 5)
    emit_rows("kRows", X, Y, dts, ws)
    emit_table("kPa", pa_reference(X, Y, ws, "pa", None, 0.2))
    emit_table("kPa1", pa_reference(X, Y, ws, "pa1", 0.1, 0.2))
    emit_table("kPa2", pa_reference(X, Y, ws, "pa2", 0.5, 0.2))


# --- holt --------------------------------------------------------------------

def holt_rows(n, seed):
    rng = np.random.RandomState(seed)
    X, Y, dts, ws = [], [], [], []
    t = 0.0
    for i in range(n):
        dt = [1.0, 0.5, 0.0, 3.0, 1.5][i % 5]
        t += dt
        y0 = round(2.0 + 0.3 * t + 0.2 * rng.normal(), 3)
        y1 = round(-1.0 - 0.1 * t + 0.2 * rng.normal(), 3)
        Y.append([None if i % 4 == 1 else y0, None if i < 3 or i % 3 == 0 else y1])
        X.append([])
        dts.append(dt)
        ws.append([1.0, 2.0, 0.5, 0.0][i % 4] if i % 9 != 8 else 1.0)
    return X, Y, dts, ws


def holt_reference(Y, dts, ws, level_hl, trend_hl, min_periods):
    """Weighted Holt smoothing over continuous time: at each label the
    forecast for that moment is blended with the label by their weights, and
    the observed slope since the previous label with the old slope."""
    T = 2
    half = lambda s, h: 1.0 if math.isinf(h) else 2.0 ** (-s / h)
    level = [0.0] * T
    trend = [0.0] * T
    w_level = [0.0] * T
    w_trend = [0.0] * T
    last = [None] * T  # clock time of the last label
    t = 0.0
    w_sum = 0.0
    out = []
    for y, dt, w in zip(Y, dts, ws):
        t += dt
        row = [math.nan] * T
        for i in range(T):
            usable = y[i] is not None and w > 0
            if last[i] is None:
                if usable:
                    level[i], w_level[i], last[i] = y[i], w, t
                continue
            span = t - last[i]
            f = level[i] + trend[i] * span
            if w_sum >= min_periods:
                row[i] = f
            if not usable:
                continue
            g = half(span, level_hl) * w_level[i]
            new = (y[i] * w + f * g) / (w + g)
            w_level[i] = w + g
            if span > 0:
                q = half(span, trend_hl) * w_trend[i]
                trend[i] = ((new - level[i]) / span * w + q * trend[i]) / (w + q)
                w_trend[i] = w + q
            level[i] = new
            last[i] = t
        w_sum = w + half(dt, level_hl) * w_sum
        out.append(row)
    return out


def main_holt():
    print("// holt: level half-life 4, trend half-life 16, min_periods 2")
    X, Y, dts, ws = holt_rows(40, 3)
    emit_rows("kRows", X, Y, dts, ws)
    emit_table("kHoltHl4", holt_reference(Y, dts, ws, 4.0, 16.0, 2.0))


# --- sgd ---------------------------------------------------------------------

def sgd_rows(n, seed, binary, unit_weights):
    rng = np.random.RandomState(seed)
    X, Y, dts, ws = [], [], [], []
    for i in range(n):
        x = np.round(rng.normal(size=3) * [1.0, 0.5, 2.0], 3)
        if binary:
            y0 = float(x[0] - x[2] + 0.5 * rng.normal() > 0)
            y1 = float(x[1] + 0.3 * rng.normal() > 0.2)
        else:
            y0 = round(1.5 * x[0] - 2.0 * x[1] + 0.25 * x[2] + 0.5 + 0.2 * rng.normal(), 3)
            y1 = round(-x[0] + 3.0 + 0.2 * rng.normal(), 3)
        missing = not unit_weights and i % 5 == 3
        X.append(x)
        Y.append([y0, None if missing else y1])
        dts.append(1.0)
        ws.append(1.0 if unit_weights else [1.0, 0.5, 2.0, 0.0, 1.5][i % 5])
    return X, Y, dts, ws


def sgd_reference(X, Y, ws, loss, lr, l2, schedule="constant", power=0.5, param=None):
    """scikit-learn's SGD, one estimator per target, partial_fit row by row."""
    from sklearn.linear_model import SGDClassifier, SGDRegressor

    out = [[0.0, 0.0] for _ in X]
    for k in range(2):
        common = dict(penalty="l2" if l2 > 0 else None, alpha=l2, eta0=lr, power_t=power,
                      learning_rate=schedule, fit_intercept=True, shuffle=False)
        if loss == "logistic":
            est = SGDClassifier(loss="log_loss", **common)
        elif loss == "huber":
            est = SGDRegressor(loss="huber", epsilon=param, **common)
        elif loss == "epsilon_insensitive":
            est = SGDRegressor(loss="epsilon_insensitive", epsilon=param, **common)
        else:
            est = SGDRegressor(loss="squared_error", **common)
        fitted = False
        for i, (x, y, w) in enumerate(zip(X, Y, ws)):
            if fitted:
                out[i][k] = float(est.predict_proba([x])[0, 1] if loss == "logistic"
                                  else est.predict([x])[0])
            else:
                out[i][k] = 0.5 if loss == "logistic" else 0.0
            if y[k] is None or w == 0:  # a zero weight moves nothing
                continue
            if loss == "logistic":
                est.partial_fit([x], [y[k]], classes=[0.0, 1.0], sample_weight=[w])
            else:
                est.partial_fit([x], [y[k]], sample_weight=[w])
            fitted = True
    return out


def main_sgd():
    print("// sgd: intercept, no scaling, min_periods 0, learning_rate 0.05")
    X, Y, dts, ws = sgd_rows(40, 21, binary=False, unit_weights=False)
    emit_rows("kRows", X, Y, dts, ws)
    emit_table("kSquared", sgd_reference(X, Y, ws, "squared", 0.05, 0.0))
    emit_table("kSquaredL2", sgd_reference(X, Y, ws, "squared", 0.05, 0.01))
    emit_table("kHuber", sgd_reference(X, Y, ws, "huber", 0.05, 0.01, param=0.5))
    emit_table("kEpsInsensitive", sgd_reference(X, Y, ws, "epsilon_insensitive", 0.05, 0.0, param=0.2))
    X, Y, dts, ws = sgd_rows(40, 22, binary=True, unit_weights=False)
    emit_rows("kBinaryRows", X, Y, dts, ws)
    emit_table("kLogistic", sgd_reference(X, Y, ws, "logistic", 0.05, 0.01))
    # The step count behind the inverse-scaling rate is the unit weight sum.
    X, Y, dts, ws = sgd_rows(40, 23, binary=False, unit_weights=True)
    emit_rows("kUnitRows", X, Y, dts, ws)
    emit_table("kInvScaling", sgd_reference(X, Y, ws, "squared", 0.05, 0.0, "invscaling", 0.25))


if __name__ == "__main__":
    {"ftrl": main_ftrl, "pa": main_pa, "holt": main_holt, "sgd": main_sgd}[sys.argv[1]]()
