"""How often corrchange flags a stream whose correlation never changes: the
share of tests that flag, against the `alpha` they were run at, for each
`kind`, correlation and `span_rows`. Prints one markdown table.

    PYTHONPATH=build/pkg .venv/bin/python bench/corrchange_size.py
        [--rho 0,0.5,0.9] [--span 50,100,250] [--alpha 0.05] [--units 2000] [--seed 1]

Two features, each row drawn afresh from a bivariate normal of correlation
rho (no change anywhere), in 20 groups of equal length fed together. A test is
what `alpha` is the size of: a span's test (`monitor`: its last row), a row's
(`window`), a cycle's (`sequential`: a history and its monitored rows; a cycle
ends at its first flag, and one the stream ends inside is not counted). Each
cell is the share of its tests that flagged, out of about --units tests
(`window`: the rows of --units spans), with the count beside it. The rows of a
cell come from a generator seeded by (--seed, rho, span_rows), so a run
repeats its figures exactly, and the three kinds of one cell read the same
rows. The default table, with --crit, takes about three minutes on one core.

With --crit, each `sequential` row also gives the critical value that makes
`alpha` the cycle's size on those rows: the 1 - alpha quantile of the cycles'
largest statistic, from a run whose `crit` no statistic reaches.
"""
import argparse
import json
import math

import numpy as np
import polars as pl

from kestrune import _kestrune as kr

GROUPS = 20
CHUNK_ROWS = 100_000
NEVER = 1e300  # a crit no statistic reaches: every cycle runs its full length


def rows_of(rho, span, units, seed):
    """`units` spans' worth of rows over GROUPS groups, each group's rows in
    order: a frame of g, x1, x2."""
    per_group = -(-units * span // GROUPS)
    rng = np.random.default_rng([seed, round(rho * 1000), span])
    z = rng.standard_normal((2, GROUPS, per_group))
    x1 = z[0]
    x2 = rho * z[0] + math.sqrt(1.0 - rho * rho) * z[1]
    return per_group, x1, x2


def run(kind, span, alpha, per_group, x1, x2, crit=None):
    """The `flag` and `stat` of every row, one (rows,) array per group."""
    model = {"type": "corrchange", "kind": kind, "span_rows": span, "alpha": alpha}
    if crit is not None:
        model["crit"] = crit
    bank = kr.ModelBank(json.dumps([{"name": "c", "model": model, "features": ["x1", "x2"],
                                     "group": "g"}]))
    step = max(1, CHUNK_ROWS // GROUPS)
    flags, stats = [[] for _ in range(GROUPS)], [[] for _ in range(GROUPS)]
    for start in range(0, per_group, step):
        end = min(start + step, per_group)
        n = end - start
        df = pl.DataFrame({"g": np.repeat(np.arange(GROUPS), n),
                           "x1": x1[:, start:end].ravel(), "x2": x2[:, start:end].ravel()})
        out = bank.fit_predict(df)[0].struct.unnest()
        # Rows that evaluate no statistic are NaN here.
        flag = out["flag"].cast(pl.Float64).to_numpy().reshape(GROUPS, n)
        stat = out["stat"].to_numpy().reshape(GROUPS, n)
        for i in range(GROUPS):
            flags[i].append(flag[i])
            stats[i].append(stat[i])
    return [np.concatenate(f) for f in flags], [np.concatenate(s) for s in stats]


def flagged_rows(flags):
    """(flagged, tested): rows whose statistic flagged, rows that evaluated one."""
    tested = np.concatenate([f[~np.isnan(f)] for f in flags])
    return int(tested.sum()), tested.size


def cycles(flags, stats, monitor_rows):
    """Each whole `sequential` cycle of every group as (flagged, largest
    statistic). A cycle's monitored rows that evaluate a statistic (all but its
    first) are one run of rows with a flag, the history before it has none; a
    cycle is whole when it flagged or evaluated monitor_rows - 1 rows."""
    out = []
    for flag, stat in zip(flags, stats):
        tested = ~np.isnan(flag)
        edges = np.diff(np.concatenate([[0], tested.astype(np.int8), [0]]))
        for a, b in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)):
            hit = bool(flag[a:b].sum() > 0)
            if hit or b - a == monitor_rows - 1:
                out.append((hit, float(np.nanmax(stat[a:b]))))
    return out


def share(flagged, tested):
    return f"{100.0 * flagged / tested:.1f}% ({flagged}/{tested})" if tested else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rho", default="0,0.5,0.9", help="correlations (comma-separated)")
    parser.add_argument("--span", default="50,100,250", help="span_rows values (comma-separated)")
    parser.add_argument("--alpha", type=float, default=0.05)
    parser.add_argument("--units", type=int, default=2000, help="tests per cell, about")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--crit", action="store_true",
                        help="also the sequential crit that makes alpha the cycle's size")
    args = parser.parse_args()
    rhos = [float(v) for v in args.rho.split(",")]
    spans = [int(v) for v in args.span.split(",")]

    head = ["correlation", "span_rows", "monitor: spans flagged", "window: rows flagged",
            "sequential: cycles flagged"]
    if args.crit:
        head.append(f"sequential crit for {args.alpha:g}")
    print(f"alpha {args.alpha:g}, 2 features, {GROUPS} groups, seed {args.seed}\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for rho in rhos:
        for span in spans:
            # A cycle is a history of span_rows rows and at most as many
            # monitored ones: twice the rows give about --units cycles.
            per_group, x1, x2 = rows_of(rho, span, 2 * args.units, args.seed)
            cells = [f"{rho:g}", str(span)]
            half = per_group // 2
            flags, _ = run("monitor", span, args.alpha, half, x1, x2)
            cells.append(share(*flagged_rows(flags)))
            flags, _ = run("window", span, args.alpha, half, x1, x2)
            cells.append(share(*flagged_rows(flags)))
            flags, stats = run("sequential", span, args.alpha, per_group, x1, x2)
            seen = cycles(flags, stats, span)
            cells.append(share(sum(hit for hit, _ in seen), len(seen)))
            if args.crit:
                flags, stats = run("sequential", span, args.alpha, per_group, x1, x2, crit=NEVER)
                top = [m for _, m in cycles(flags, stats, span)]
                cells.append(f"{np.quantile(top, 1.0 - args.alpha):.2f}")
            print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
