"""A bank of a few specs fed generated chunks; prints what it outputs.
Needs the module and Polars only."""
import json
import random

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


def chunk(rng: random.Random, n: int, start: int) -> pl.DataFrame:
    sym = ["A" if i % 2 == 0 else "B" for i in range(start, start + n)]
    x1 = [rng.gauss(0, 1) for _ in range(n)]
    x2 = [0.5 * a + rng.gauss(0, 1) for a in x1]
    slope = {"A": 0.8, "B": -0.3}
    y = [slope[s] * a - 0.2 * b + 0.1 * rng.gauss(0, 1) for s, a, b in zip(sym, x1, x2)]
    return pl.DataFrame({"sym": sym, "x1": x1, "x2": x2, "y": y})


def main() -> None:
    rng = random.Random(7)
    bank = kr.ModelBank(json.dumps(SPECS))
    n = 5_000
    for i in range(4):
        df = chunk(rng, n, i * n)
        outputs = bank.fit_predict(df, row_base=i * n)
        print(f"chunk {i}: {df.height} rows in, one struct column per spec out")
        for spec, s in zip(SPECS, outputs):
            grouped = "group" in spec
            # A grouped spec: the chunk's last two rows, one of each sym. An
            # ungrouped one is a single model of every row: its last row.
            fields = s.struct.unnest()
            last = fields.with_columns(df["sym"]).tail(2) if grouped else fields.tail(1)
            for row in last.iter_rows(named=True):
                cells = [f"{k}={v:.4f}" for k, v in row.items() if isinstance(v, float)]
                where = f"sym={row['sym']}" if grouped else "all rows"
                print(f"  {s.name:<7} {where} " + " ".join(cells))
    scored = bank.predict(chunk(rng, 4, 4 * n), row_base=4 * n)
    print("predict (no learning) on 4 new rows:")
    print("  " + " ".join(f"{v:.4f}" for v in scored[0].struct.field("pred_y")))
    print("truth: y = 0.8*x1 - 0.2*x2 for A, -0.3*x1 - 0.2*x2 for B")


if __name__ == "__main__":
    main()
