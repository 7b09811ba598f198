"""A bank of a few specs fed generated chunks; prints what it outputs."""
import json

import numpy as np
import polars as pl

from kestrune import _kestrune as kr

SPECS = [
    {"name": "ridge", "model": {"type": "ew_ridge", "ridge": 0.1}, "targets": ["y"],
     "features": ["x1", "x2"], "halflife": 200, "emit_sigma": True, "group": "sym"},
    {"name": "kalman", "model": {"type": "kalman", "coef_halflife": 500}, "targets": ["y"],
     "features": ["x1", "x2"], "halflife": 200, "group": "sym"},
    {"name": "cov", "model": {"type": "ew_cov", "stats": ["mean", "std", "corr"]},
     "features": ["x1", "x2"], "halflife": 200},
]


def chunk(rng, n, start):
    sym = np.where(np.arange(start, start + n) % 2 == 0, "A", "B")
    x1 = rng.normal(size=n)
    x2 = 0.5 * x1 + rng.normal(size=n)
    slope = np.where(sym == "A", 0.8, -0.3)
    y = slope * x1 - 0.2 * x2 + 0.1 * rng.normal(size=n)
    return pl.DataFrame({"sym": sym, "x1": x1, "x2": x2, "y": y})


def main():
    rng = np.random.default_rng(7)
    bank = kr.ModelBank(json.dumps(SPECS))
    n = 5_000
    for i in range(4):
        df = chunk(rng, n, i * n)
        outputs = bank.fit_predict(df, row_base=i * n)
        print(f"chunk {i}: {df.height} rows in, one struct column per spec out")
        for s in outputs:
            last = s.struct.unnest().with_columns(df["sym"]).tail(2)
            for row in last.iter_rows(named=True):
                cells = [f"{k}={v:.4f}" for k, v in row.items() if isinstance(v, float)]
                print(f"  {s.name:<7} sym={row['sym']} " + " ".join(cells))
    scored = bank.predict(chunk(rng, 4, 4 * n), row_base=4 * n)
    print("predict (no learning) on 4 new rows:")
    print("  " + " ".join(f"{v:.4f}" for v in scored[0].struct.field("pred_y")))
    print("truth: y = 0.8*x1 - 0.2*x2 for A, -0.3*x1 - 0.2*x2 for B")


if __name__ == "__main__":
    main()
