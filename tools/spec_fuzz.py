#!/usr/bin/env python3
"""Spec fuzzer: mutated spec texts through every spec function.

Every call must return, or raise ValueError (MemoryError for a failed
allocation) with a non-empty message; each call must finish in bounded time.
The fuzzing runs in a child process under an address-space limit, so a spec
that asks for unbounded memory fails there instead of exhausting the machine.

    PYTHONPATH=build/pkg .venv/bin/python tools/spec_fuzz.py --seconds 600
    PYTHONPATH=build/pkg .venv/bin/python tools/spec_fuzz.py --count 200000 --seed 3

tests/python/test_spec_fuzz.py runs a short, seeded run of the same fuzzer.
"""

import argparse
import copy
import json
import os
import random
import resource
import subprocess
import sys
import time

# Valid specs, one or more per kind, that the mutations start from.
SEEDS = [
    {"name": "m", "model": {"type": "ew_ridge", "ridge": [0.1, 1.0], "standardize": True},
     "targets": ["y", {"column": "p1", "relative_to": "p0", "relative": "log_ratio", "name": "lr"}],
     "features": ["a", "b"], "halflife": [10, "inf"], "emit_sigma": True, "conformal": 0.9,
     "resid_quantiles": [0.05, 0.5]},
    {"name": "m", "model": {"type": "ew_ridge", "ridge": [0.1, 1],
                            "feature_sets": [["s", ["a"]], ["t", ["a", "b"]]]},
     "targets": ["y"], "features": ["a", "b"], "halflife": 20, "emit_selected": True},
    {"name": "m", "model": {"type": "lasso", "lasso_path": [0.1, 0.01]}, "targets": ["y"],
     "features": ["a", "b"], "halflife": 10},
    {"name": "m", "model": {"type": "rls", "ridge": 1}, "targets": ["y"], "features": ["a"],
     "lam": 0.99, "coef_every": 10, "emit_metrics": True},
    {"name": "m", "model": {"type": "kalman", "coef_halflife": 20}, "targets": ["y"],
     "features": ["a"], "halflife": 10},
    {"name": "m", "model": {"type": "huber"}, "targets": ["y"], "features": ["a"], "halflife": 10},
    {"name": "m", "model": {"type": "quantile", "quantile": 0.3}, "targets": ["y"],
     "features": ["a"], "halflife": 10},
    {"name": "m", "model": {"type": "holt", "trend": False}, "targets": ["y"], "features": [],
     "halflife": 10},
    {"name": "m", "model": {"type": "ew_cov", "stats": ["mean", "cov", "lagcorr", "mahal"],
                            "lags": [1, 3], "mahal_quantiles": [0.9], "pca": 1,
                            "precision_prior": 1},
     "features": ["a", "b", "c"], "halflife": 10},
    {"name": "m", "model": {"type": "kmeans", "k": 3, "warm_rows": 50, "seed_rule": "kmeanspp"},
     "features": ["a", "b"], "halflife": ["30m", "inf"], "clock": "ts", "max_dclock": "5m"},
    {"name": "m", "model": {"type": "micro", "eps": 0.5, "max_clusters": 10},
     "features": ["a", "b"], "halflife": 10},
    {"name": "m", "model": {"type": "ew_class", "classes": ["up", "down"], "precision_prior": 1},
     "targets": ["c"], "features": ["a", "b"], "halflife": 10},
    {"name": "m", "model": {"type": "marginal", "lags": [1, 5], "bins": 10,
                            "bin_rule": "quantile"},
     "targets": ["y"], "features": ["a", "b"], "halflife": 5000},
    {"name": "m", "model": {"type": "deco", "blocks": [["a", ["x", "y"]], ["b", ["z", "w"]]]},
     "features": ["x", "y", "z", "w"], "halflife": 10},
    {"name": "m", "model": {"type": "rcov", "block_rows": 390}, "features": ["a", "b"],
     "group": "g", "group_close": "monotone"},
    {"name": "m", "model": {"type": "hmm", "k": 2, "precision_prior": 1},
     "features": ["a"], "halflife": 10},
    {"name": "m", "model": {"type": "corrchange", "span_rows": 20}, "features": ["a", "b"]},
    {"name": "m", "model": {"type": "bocpd", "max_run": 500}, "features": ["a"]},
    {"name": "m", "model": {"type": "seqtest"}, "targets": ["y"], "features": []},
]

# Values a mutation puts in place of another: sizes at the edges of every
# integer kind, odd numbers, and texts and lists of awkward shapes.
EDGE_VALUES = [
    0, 1, 2, -1, 3, 255, 65535, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**53, 2**63 - 1, 2**63,
    2**64 - 1, 2**64, 10**30, 1e308, -1e308, 1e-320, 0.5, -0.0, "inf", "-inf", "nan", "NaN",
    None, True, False, "", " ", "10m", "1y", "5i", "-3s", "9" * 400 + "s", "x" * 1000,
    "\u00e9\u0301", "\x00", [], [[]], {}, [1, 2, 3], ["a", "a"], [2**63], {"thin": 2**62},
]

# Feature counts a mutation sets; the long run adds thousands (layouts of
# millions of fields, still within the size bound).
FEATURE_COUNTS = [1, 50, 300]
# Factors a mutation scales a number by.
SCALES = [2**16, 2**32, 2**62, -1]

FUNCTIONS = ["validate_spec", "spec_output_fields", "spec_output_index", "spec_coef_fields",
             "ModelBank"]


def _random_path(rng, node, path=()):
    """A random path into a JSON value (possibly the root)."""
    while True:
        if isinstance(node, dict) and node and rng.random() < 0.8:
            key = rng.choice(list(node))
            path, node = path + (key,), node[key]
        elif isinstance(node, list) and node and rng.random() < 0.8:
            i = rng.randrange(len(node))
            path, node = path + (i,), node[i]
        else:
            return path


def _set(root, path, value):
    if not path:
        return value
    node = root
    for step in path[:-1]:
        node = node[step]
    node[path[-1]] = value
    return root


def _get(root, path):
    for step in path:
        root = root[step]
    return root


def mutate_structure(rng, spec):
    spec = json.loads(json.dumps(spec))
    for _ in range(rng.randint(1, 3)):
        path = _random_path(rng, spec)
        choice = rng.random()
        target = _get(spec, path)
        if choice < 0.45:
            spec = _set(spec, path, copy.deepcopy(rng.choice(EDGE_VALUES)))
        elif choice < 0.6 and isinstance(target, list):
            # Grow a list: copies of its items or edge values.
            grown = target * rng.choice([2, 10, 100]) if target else [copy.deepcopy(rng.choice(EDGE_VALUES))]
            spec = _set(spec, path, grown[:5000])
        elif choice < 0.7 and isinstance(target, dict) and target:
            del target[rng.choice(list(target))]
        elif choice < 0.8 and isinstance(target, dict):
            target[rng.choice(["k", "lags", "bins", "max_run", "pca", "span_rows", "bandwidth",
                               "max_clusters", "warm_rows", "gram_block_rows", "unknown_key",
                               "resid_autocorr_lag", "stats", "classes"])] = copy.deepcopy(rng.choice(EDGE_VALUES))
        elif choice < 0.9 and isinstance(target, (int, float)) and not isinstance(target, bool):
            spec = _set(spec, path, target * rng.choice(SCALES))
        else:
            # Many features: sizes that multiply.
            if isinstance(spec, dict):
                spec["features"] = [f"f{i}" for i in range(rng.choice(FEATURE_COUNTS))]
        spec = json.loads(json.dumps(spec))  # no value shared between places
    return json.dumps(spec)


def mutate_text(rng, text):
    data = bytearray(text.encode())
    for _ in range(rng.randint(1, 4)):
        if not data:
            break
        op = rng.random()
        i = rng.randrange(len(data))
        if op < 0.3:
            del data[i:i + rng.randint(1, 8)]
        elif op < 0.55:
            data[i:i] = rng.choice([b"{", b"}", b"[", b"]", b",", b":", b'"', b"\\", b"0", b"-",
                                    b"1e999", b"\\u0000", b"\xff", b"\xc3", b" ", b"null",
                                    b"99999999999999999999"])
        elif op < 0.8:
            data[i] = rng.randrange(256)
        else:
            j = rng.randrange(len(data))
            data[i:i] = data[j:j + rng.randint(1, 40)]
    return bytes(data).decode("utf-8", "surrogateescape")


def make_case(rng):
    seed = rng.choice(SEEDS)
    r = rng.random()
    if r < 0.6:
        text = mutate_structure(rng, seed)
    elif r < 0.9:
        text = mutate_text(rng, json.dumps(seed))
    else:
        text = mutate_text(rng, mutate_structure(rng, seed))
    return text


def run_cases(count, seed, seconds, call_seconds, big=False):
    """In this process: fuzz and return the counts and the failures found."""
    import kestrune._kestrune as kr

    if big:
        FEATURE_COUNTS.append(3000)
    if os.environ.get("KESTRUNE_SANITIZED"):
        # No address-space cap under the sanitizer, and its operator new stops
        # the process rather than throw: keep to specs that fit or are refused.
        FEATURE_COUNTS[:] = [1, 50]
        SCALES.remove(2**16)
    rng = random.Random(seed)
    counts = {"specs": 0, "calls": 0, "ok": 0, "value_error": 0, "memory_error": 0}
    failures = []
    slowest = 0.0
    start = time.monotonic()
    while counts["specs"] < count and time.monotonic() - start < seconds:
        text = make_case(rng)
        counts["specs"] += 1
        for name in FUNCTIONS:
            fn = getattr(kr, name)
            arg = text if name != "ModelBank" else "[" + text + "]"
            t0 = time.monotonic()
            try:
                fn(arg)
                counts["ok"] += 1
            except ValueError as e:
                counts["value_error"] += 1
                if not str(e):
                    failures.append((name, text[:2000], "ValueError without a message"))
            except MemoryError as e:
                counts["memory_error"] += 1
                if not str(e):
                    failures.append((name, text[:2000], "MemoryError without a message"))
            except Exception as e:  # noqa: BLE001 - every other kind is a finding
                failures.append((name, text[:2000], f"{type(e).__name__}: {e}"[:500]))
            took = time.monotonic() - t0
            slowest = max(slowest, took)
            counts["calls"] += 1
            if took > call_seconds:
                failures.append((name, text[:2000], f"took {took:.1f} s"))
    counts["slowest_call_s"] = round(slowest, 3)
    counts["seconds"] = round(time.monotonic() - start, 1)
    return counts, failures


def run_limited(count, seed, seconds, call_seconds, memory_mb, timeout, big=False):
    """Fuzzes in a child process whose address space is capped at memory_mb
    (not under AddressSanitizer, which reserves far more address space than
    it uses). Returns (counts, failures, child return code, child stderr)."""
    code = (
        "import json, sys; sys.path.insert(0, %r); import spec_fuzz as f; "
        "c, fl = f.run_cases(%d, %d, %f, %f, %r); print(json.dumps([c, fl]))"
        % (os.path.dirname(os.path.abspath(__file__)), count, seed, seconds, call_seconds, big)
    )

    def limit():
        if memory_mb and not os.environ.get("KESTRUNE_SANITIZED"):
            cap = memory_mb * 1024 * 1024
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))

    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=limit)
    if proc.returncode != 0 or not proc.stdout.strip():
        return None, None, proc.returncode, proc.stderr[-4000:]
    counts, failures = json.loads(proc.stdout.strip().splitlines()[-1])
    return counts, failures, 0, proc.stderr[-4000:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=10**9, help="mutated specs to try")
    ap.add_argument("--seconds", type=float, default=300.0, help="time budget")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--memory-mb", type=int, default=3072, help="address-space cap of the child")
    ap.add_argument("--call-seconds", type=float, default=30.0, help="longest allowed call")
    ap.add_argument("--big", action="store_true", help="also specs of thousands of features")
    args = ap.parse_args()
    counts, failures, rc, err = run_limited(args.count, args.seed, args.seconds, args.call_seconds,
                                            args.memory_mb, args.seconds * 2 + 60, args.big)
    if counts is None:
        print(f"fuzzing child ended with {rc}:\n{err}", file=sys.stderr)
        return 1
    print(json.dumps(counts))
    for name, text, what in failures[:50]:
        print(f"{name}: {what}\n  spec: {text[:300]!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
