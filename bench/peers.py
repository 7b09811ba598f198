"""The bank against peer libraries, in one process, on the same Polars frames.

Run in the bench venv (bench/README.md) against the release build:
    PYTHONPATH=build-release/pkg .venv-bench/bin/python bench/peers.py [--rows N] [--chunk N]
        [--repeat N] [--threads N] [--only regression|ew_cov]

Frames: bank_bench.py's, 8 features + intercept, half-life 500 rows, chunks of
100,000 rows. Each case feeds every chunk in turn; the bank carries its state
from chunk to chunk, the peers compute each chunk afresh (they keep no state).
Times are the median of --repeat passes; "x" columns are the peer's time over
ours (above 1: we are faster). --threads N sets both the bank's pool and
Polars' (KESTRUNE_MAX_THREADS, POLARS_MAX_THREADS); the default leaves both at
their own default.

Then the numeric agreement where the models coincide, on the first chunk from
a fresh bank (our outputs are made before the row is learned, so our row t
is compared with the peer's row t - 1):
  - rls {ridge r, halflife h} = polars-ols rls(half_life=h,
    initial_state_covariance=2^(-1/h) / r): our prior decays from the first
    row on, polars-ols decays its prior once before the first row. Our
    pred_y at row t is x_t . beta_{t-1} of polars-ols' coefficients.
  - ew_cov {halflife h}: mean, std, cov and corr = pandas ewm(halflife=h,
    adjust=True) mean, std(bias=True), cov(bias=True), corr; Polars
    ewm_mean(half_life=h, adjust=True), ewm_std(..., bias=True).
The peers are bench-only dependencies (bench/requirements.txt).
"""
import argparse
import json
import os
import statistics
import sys
import time
from importlib.metadata import version

# NumPy's BLAS threads, once woken by the data generation, spin for a while
# and take cores from the pool being timed; the generation needs none of them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

bb = None  # bank_bench: imported by main once the thread counts are set (it loads Polars)

K = 8
RIDGE = 0.1


def our_spec(name, kind, group=None, stats=None):
    spec = {"name": name, "features": bb.features(K), "halflife": bb.HALFLIFE}
    if kind == "ew_cov":
        spec["model"] = {"type": "ew_cov", "stats": stats}
    else:
        spec["model"] = {"type": kind, "ridge": RIDGE}
        spec["targets"] = ["y"]
    if group:
        spec["group"] = group
    return spec


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def bank_runner(kr, specs, chunks):
    def run():
        bank = kr.ModelBank(json.dumps(specs))
        row = 0
        for df in chunks:
            bank.fit_predict(df, row_base=row)
            row += df.height
    return run


def per_chunk(fn, chunks):
    def run():
        for df in chunks:
            fn(df)
    return run


def olsrls_expr(pl, x, p0):
    return pl.col("y").least_squares.rls(*[pl.col(c) for c in x], add_intercept=True,
                                         half_life=bb.HALFLIFE, initial_state_covariance=p0,
                                         mode="predictions")


def to_pandas(pd, df, cols):
    # Column by column: no pyarrow needed.
    return pd.DataFrame({c: df[c].to_numpy() for c in cols})


def report(title, rows, ours, peers):
    """ours: (label, seconds); peers: [(label, seconds)]."""
    print(title)
    label, t_ours = ours
    print(f"  {label:48s} {rows / t_ours:12,.0f} rows/s {t_ours * 1e9 / rows:7.0f} ns/row")
    for label, t in peers:
        print(f"  {label:48s} {rows / t:12,.0f} rows/s {t * 1e9 / rows:7.0f} ns/row   "
              f"{t / t_ours:6.2f}x our time")


def timings(kr, pl, pd, a):
    x = bb.features(K)
    p0 = 0.5 ** (1.0 / bb.HALFLIFE) / RIDGE
    one = bb.make_chunks(a.rows, a.chunk, 1)
    grouped = bb.make_chunks(a.rows, a.chunk, 1000) if a.only != "ew_cov" else None
    rows = a.rows
    r = a.repeat

    if a.only != "ew_cov":
        ridge1 = timed(bank_runner(kr, [our_spec("m", "ew_ridge")], one), r)
        rls1 = timed(bank_runner(kr, [our_spec("m", "rls")], one), r)
        ols1 = timed(per_chunk(lambda df: df.select(olsrls_expr(pl, x, p0)), one), r)
        report("regression, one group", rows, ("ours ew_ridge", ridge1),
               [("ours rls", rls1), ("polars-ols rls", ols1)])
        print(f"  ours ew_ridge / polars-ols rls: {ols1 / ridge1:.2f}x faster; ours rls: {ols1 / rls1:.2f}x faster")

        ridge_g = timed(bank_runner(kr, [our_spec("m", "ew_ridge", "g")], grouped), r)
        rls_g = timed(bank_runner(kr, [our_spec("m", "rls", "g")], grouped), r)
        ols_g = timed(per_chunk(lambda df: df.select(olsrls_expr(pl, x, p0).over("g")), grouped), r)
        report("regression, 1,000 groups (.over for polars-ols)", rows, ("ours ew_ridge", ridge_g),
               [("ours rls", rls_g), ("polars-ols rls .over(g)", ols_g)])
        print(f"  ours ew_ridge / polars-ols rls: {ols_g / ridge_g:.2f}x faster; ours rls: {ols_g / rls_g:.2f}x faster")

    if a.only != "regression":
        ms = timed(bank_runner(kr, [our_spec("c", "ew_cov", stats=["mean", "std"])], one), r)
        pl_ms = timed(per_chunk(lambda df: df.select(
            [pl.col(c).ewm_mean(half_life=bb.HALFLIFE).name.suffix("_m") for c in x]
            + [pl.col(c).ewm_std(half_life=bb.HALFLIFE).name.suffix("_s") for c in x]), one), r)

        def pd_ms(df):
            e = to_pandas(pd, df, x).ewm(halflife=bb.HALFLIFE)
            e.mean()
            e.std()
        pd_ms_t = timed(per_chunk(pd_ms, one), r)
        report("ew_cov mean + std of 8 columns", rows, ("ours ew_cov stats [mean, std]", ms),
               [("polars ewm_mean + ewm_std", pl_ms), ("pandas ewm mean + std", pd_ms_t)])

        msc = timed(bank_runner(kr, [our_spec("c", "ew_cov", stats=["mean", "std", "corr"])], one), r)

        def pd_msc(df):
            e = to_pandas(pd, df, x).ewm(halflife=bb.HALFLIFE)
            e.mean()
            e.std()
            e.corr()
        pd_msc_t = timed(per_chunk(pd_msc, one), r)
        report("ew_cov mean + std + corr of 8 columns", rows, ("ours ew_cov stats [mean, std, corr]", msc),
               [("pandas ewm mean + std + corr (all pairs)", pd_msc_t)])

def diff(name, ours, ref):
    """Max abs and norm-relative difference where both sides are finite."""
    ref = np.asarray(ref, dtype=float)
    ours = np.asarray(ours, dtype=float)
    ok = np.isfinite(ours) & np.isfinite(ref)
    d = np.abs(ours[ok] - ref[ok])
    scale = np.max(np.abs(ref[ok]))
    print(f"  {name:52s} rows {ok.sum():7d}  max abs {d.max():.3g}  max rel {d.max() / scale:.3g}")


def agreement(kr, pl, pd, a):
    x = bb.features(K)
    df = bb.make_chunks(a.chunk, a.chunk, 1)[0]
    xs = np.column_stack([np.ones(df.height)] + [df[c].to_numpy() for c in x])

    print(f"numeric agreement on the first chunk ({df.height:,} rows, fresh bank, half-life {bb.HALFLIFE})")
    bank = kr.ModelBank(json.dumps([our_spec("m", "rls")]))
    ours = bank.fit_predict(df)[0].struct.unnest()
    for label, p0 in ((f"2^(-1/h)/ridge", 0.5 ** (1.0 / bb.HALFLIFE) / RIDGE), ("1/ridge", 1.0 / RIDGE)):
        coef = df.select(pl.col("y").least_squares.rls(
            *[pl.col(c) for c in x], add_intercept=True, half_life=bb.HALFLIFE,
            initial_state_covariance=p0, mode="coefficients")).to_series().struct.unnest()
        # polars-ols puts the intercept ("const") last; ours leads.
        b = coef.select(["const"] + x).to_numpy()
        pred = np.concatenate([[np.nan], (xs[1:] * b[:-1]).sum(1)])  # x_t . beta_{t-1}
        diff(f"rls pred_y, initial_state_covariance={label}", ours["pred_y"], pred)
        last = np.array(ours["coef"][-1])
        print(f"  {'  final coefficients':52s} max abs {np.max(np.abs(last - b[-1])):.3g}")

    stats = ["mean", "std", "cov", "corr"]
    bank = kr.ModelBank(json.dumps([our_spec("c", "ew_cov", stats=stats)]))
    ours = bank.fit_predict(df)[0].struct.unnest()
    e = to_pandas(pd, df, x).ewm(halflife=bb.HALFLIFE, adjust=True)
    mean, std, cov, corr = e.mean(), e.std(bias=True), e.cov(bias=True), e.corr()
    worst = {}
    for i, ci in enumerate(x):
        worst.setdefault("mean", []).append((ours[f"mean_{ci}"], mean[ci]))
        worst.setdefault("std (bias=True)", []).append((ours[f"std_{ci}"], std[ci]))
        for cj in x[i + 1:]:
            worst.setdefault("cov (bias=True)", []).append((ours[f"cov_{ci}_{cj}"], cov.xs(cj, level=1)[ci]))
            worst.setdefault("corr", []).append((ours[f"corr_{ci}_{cj}"], corr.xs(cj, level=1)[ci]))
    for name, pairs in worst.items():
        o = np.concatenate([np.asarray(p[0], dtype=float) for p in pairs])
        # Shift each column's reference by itself, then join.
        r = np.concatenate([np.concatenate([[np.nan], np.asarray(p[1], dtype=float)[:-1]]) for p in pairs])
        ok = np.isfinite(o) & np.isfinite(r)
        d = np.abs(o[ok] - r[ok])
        print(f"  ew_cov {name:30s} vs pandas: values {ok.sum():8d}  max abs {d.max():.3g}  "
              f"max rel {d.max() / np.max(np.abs(r[ok])):.3g}")
    pm = df.select([pl.col(c).ewm_mean(half_life=bb.HALFLIFE, adjust=True) for c in x])
    ps = df.select([pl.col(c).ewm_std(half_life=bb.HALFLIFE, adjust=True, bias=True) for c in x])
    for name, ref, key in (("mean", pm, "mean"), ("std (bias=True)", ps, "std")):
        o = np.concatenate([ours[f"{key}_{c}"].to_numpy() for c in x])
        r = np.concatenate([np.concatenate([[np.nan], ref[c].to_numpy()[:-1]]) for c in x])
        ok = np.isfinite(o) & np.isfinite(r)
        d = np.abs(o[ok] - r[ok])
        print(f"  ew_cov {name:30s} vs Polars: values {ok.sum():8d}  max abs {d.max():.3g}  "
              f"max rel {d.max() / np.max(np.abs(r[ok])):.3g}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--chunk", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--threads", type=int, help="bank and Polars thread count")
    ap.add_argument("--no-timing", action="store_true", help="agreement only")
    ap.add_argument("--only", choices=["regression", "ew_cov"], help="time only these cases")
    a = ap.parse_args()
    if a.threads is not None:
        # Both are read once, before the first use.
        os.environ["KESTRUNE_MAX_THREADS"] = str(a.threads)
        os.environ["POLARS_MAX_THREADS"] = str(a.threads)
    global bb
    import bank_bench as bb
    import pandas as pd
    import polars as pl
    import polars_ols  # noqa: F401  (registers the least_squares namespace)
    from kestrune import _kestrune as kr

    print(f"module: {kr.__file__}")
    print(f"python {sys.version.split()[0]}, polars {pl.__version__}, polars-ols {version('polars-ols')}, "
          f"pandas {pd.__version__}, numpy {np.__version__}")
    print(f"threads: bank {kr.thread_pool_size()}, polars {pl.thread_pool_size()}; "
          f"load average {os.getloadavg()}")
    if not a.no_timing:
        timings(kr, pl, pd, a)
    agreement(kr, pl, pd, a)


if __name__ == "__main__":
    main()
