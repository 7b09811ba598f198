"""Output layout cost: ModelBank construction and validate_spec for one ew_cov
spec with cov, corr and partial_corr over many features (k(k-1)/2 fields per
statistic), in a fresh process per size so peak memory is that of the case.

Run (after scripts/setup.sh):
    PYTHONPATH=build/pkg .venv/bin/python bench/layout_bench.py [--features 500 1000 2000]
"""
import argparse
import json
import subprocess
import sys

CASE = """
import json, resource, sys, time
import kestrune._kestrune as kr
n = int(sys.argv[1])
spec = {"name": "m", "model": {"type": "ew_cov", "stats": ["cov", "corr", "partial_corr"],
                               "precision_prior": 1},
        "features": [f"f{i}" for i in range(n)], "halflife": 10}
text = json.dumps(spec)
t0 = time.perf_counter(); kr.validate_spec(text)
t1 = time.perf_counter(); bank = kr.ModelBank("[" + text + "]")
t2 = time.perf_counter()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
print(json.dumps({"features": n, "fields": 3 * n * (n - 1) // 2, "validate_s": round(t1 - t0, 3),
                  "model_bank_s": round(t2 - t1, 3), "peak_gib": round(peak, 2)}))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--features", type=int, nargs="+", default=[500, 1000, 2000])
    args = ap.parse_args()
    for n in args.features:
        out = subprocess.run([sys.executable, "-c", CASE, str(n)], capture_output=True, text=True)
        print(out.stdout.strip() or out.stderr.strip()[-2000:])


if __name__ == "__main__":
    main()
