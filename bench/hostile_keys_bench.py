"""Group keys and names chosen to collide against random ones: every model
kind learns one chunk of distinct keys (one row each) in a fresh bank, then
scores the same chunk; the grouped refresh-time sampler reads one chunk of
them; and banks and samplers are built and fed over names of one std::hash.
Prints three markdown tables of seconds and the ratio hostile / random.

    PYTHONPATH=build-release/pkg .venv/bin/python bench/hostile_keys_bench.py
        [--kind LABEL ...] [--keys N] [--fnv-pairs K] [--sampler-pairs K] [--name-bits K]
        [--names-only] [--repeat N]

Three key columns. Int64 and String target a table that places a hash by the
top bits of hash * 0x9E3779B97F4A7C15 with no seed (--keys of them, 100,000):
integers k * 0x9E3779B97F4A7C15^-1 mod 2^64 (every product is k, so all
would land in the first slot), and 10-letter texts whose 64-bit FNV-1a hashes
times that constant share their top 10 bits (found by trying random texts).
"String, one FNV-1a" holds 2^K texts (--fnv-pairs, 16: 65,536) whose whole
FNV-1a hashes are equal, which no seed mixed into that hash tells apart: a
2-byte prefix and one of two 8-byte blocks from each of K pairs
(tools/fnv_collisions.py), 130 bytes at K = 16. The random keys are distinct
draws of the same forms and lengths. The sampler (names a and b, grouped by
g) reads one chunk of two rows per key for 2^K keys of one FNV-1a hash
(--sampler-pairs, 14: 16,384) against as many random texts of their length.

Names: 2^K names (--name-bits, 14: 16,384) of one libstdc++ std::hash, each
of K + 1 8-byte blocks of ASCII and 2-byte letters (tools/std_hash_collisions.py;
120 bytes at K = 14), against as many names of as many random blocks of those
letters, so that both take the same work to read but for the hash. "build"
is the bank's or sampler's construction, "feed" its first chunk: ew_class
with the names as its classes (one feature; 1,024 rows, each of a class of
its own, since scoring a row weighs every class); a
refresh-time sampler over the names (one row per name, so one grid point of
two columns a name); ew_ridge with the names as its features and one feature
set of them all, fed a chunk of no rows (a row would make a stream, whose
Gram of 2^K features does not fit). --names-only runs just this table.
One pool thread unless KESTRUNE_MAX_THREADS says otherwise; each figure is
the median of --repeat passes (3).
"""
import argparse
import os
import sys
import time

os.environ.setdefault("KESTRUNE_MAX_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import polars as pl

from kinds_bench import KINDS, K, X, Y8, CLASSES, spec_of

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import fnv_collisions  # noqa: E402
import std_hash_collisions  # noqa: E402

GOLDEN = 0x9E3779B97F4A7C15
FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
TEXT_LEN = 10


def hostile_ints(n):
    inv = pow(GOLDEN, -1, 1 << 64)
    k = np.arange(1, n + 1, dtype=np.uint64)
    return (k * np.uint64(inv)).view(np.int64)


def random_ints(n, rng):
    return np.unique(rng.integers(-(1 << 63), (1 << 63) - 1, size=2 * n, dtype=np.int64))[:n]


def fnv1a(letters):
    h = np.full(letters.shape[0], FNV_OFFSET, dtype=np.uint64)
    for j in range(letters.shape[1]):
        h ^= letters[:, j]
        h *= np.uint64(FNV_PRIME)
    return h


def texts_of(letters):
    return letters.astype(np.uint8).view(f"S{TEXT_LEN}").ravel().astype(str)


def hostile_texts(n, rng, bits=10):
    found = []
    total = 0
    while total < n:
        letters = rng.integers(97, 123, size=(1 << 22, TEXT_LEN), dtype=np.uint64)
        top = (fnv1a(letters) * np.uint64(GOLDEN)) >> np.uint64(64 - bits)
        keep = letters[top == 0]
        found.append(keep)
        total += keep.shape[0]
    return np.unique(texts_of(np.concatenate(found)))[:n]


def random_texts(n, rng):
    return np.unique(texts_of(rng.integers(97, 123, size=(2 * n, TEXT_LEN), dtype=np.uint64)))[:n]


ALNUM = np.frombuffer(bytes(fnv_collisions.ALNUM), dtype=np.uint8)


def fnv_texts(pairs):
    """2^pairs texts of one FNV-1a hash, and as many random ones of their length."""
    prefix = b"k:"
    found = fnv_collisions.find_pairs(prefix, pairs)
    texts = np.array([t.decode() for t in fnv_collisions.texts(prefix, found)])
    return texts, len(prefix) + 8 * pairs


def random_alnum(n, length, rng):
    letters = ALNUM[rng.integers(0, len(ALNUM), size=(2 * n, length))]
    return np.unique(letters.view(f"S{length}").ravel().astype(str))[:n]


def std_hash_names(bits):
    """2^bits names of one std::hash, and their length in bytes."""
    pairs = std_hash_collisions.find_pairs(bits + 1)
    names = [t.decode() for t in std_hash_collisions.texts(b"", pairs)]
    return names, len(names[0].encode())


def random_names(n, blocks, seed=11):
    """`n` distinct names of as many blocks, drawn as the blocks of the names of
    one std::hash are (the same letters, ASCII and 2-byte): the same bytes and
    the same work to read, but for the hash."""
    import random

    rng = random.Random(seed)
    out = set()
    while len(out) < n:
        out.add(b"".join(std_hash_collisions.random_block(rng) for _ in range(blocks)).decode())
    return sorted(out)


def median_of(repeat, build, feed):
    """Median seconds of `build()` and of `feed(built)` over `repeat` passes."""
    built_s, fed_s = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        made = build()
        t1 = time.perf_counter()
        feed(made)
        t2 = time.perf_counter()
        built_s.append(t1 - t0)
        fed_s.append(t2 - t1)
    return float(np.median(built_s)), float(np.median(fed_s))


def time_names(kr, case, names, repeat):
    """(build s, feed s) of one names case."""
    import json

    n = len(names)
    rng = np.random.default_rng(3)
    if case == "ew_class classes":
        spec = {"name": "m", "model": {"type": "ew_class", "classes": list(names), "precision_prior": 1.0},
                "features": ["x"], "targets": ["c"], "halflife": 500}
        # Scoring a row weighs every class, so the rows are kept few.
        rows = min(n, 1024)
        df = pl.DataFrame({"x": rng.normal(size=rows), "c": [names[i] for i in rng.permutation(n)[:rows]]})
        text = json.dumps([spec])
        return median_of(repeat, lambda: kr.ModelBank(text), lambda bank: bank.fit_predict(df, row_base=0))
    if case == "refresh_time names":
        df = pl.DataFrame({"s": [names[i] for i in rng.permutation(n)],
                           "t": np.arange(n, dtype=np.float64), "v": np.ones(n)})

        def feed(rt):
            assert rt.feed(df).height == 1
        return median_of(repeat, lambda: kr.RefreshTime(list(names), "s", "t", "v"), feed)
    if case == "ew_ridge feature set":
        spec = {"name": "m", "model": {"type": "ew_ridge", "feature_sets": [["s", list(names)]]},
                "features": list(names), "targets": ["y"], "halflife": 500}
        df = pl.DataFrame({**{c: pl.Series(c, [], dtype=pl.Float64) for c in names},
                           "y": pl.Series("y", [], dtype=pl.Float64)})
        text = json.dumps([spec])
        return median_of(repeat, lambda: kr.ModelBank(text), lambda bank: bank.fit_predict(df, row_base=0))
    raise ValueError(case)


NAME_CASES = ["ew_class classes", "refresh_time names", "ew_ridge feature set"]


def names_table(kr, bits, repeat):
    t0 = time.perf_counter()
    hostile, length = std_hash_names(bits)
    random = random_names(len(hostile), bits + 1)
    print(f"{len(hostile):,} names of one std::hash ({length} bytes; made in {time.perf_counter() - t0:.1f} s)")
    print()
    print("| case | names | build one std::hash s | build random s | ratio | feed one std::hash s | feed random s | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for case in NAME_CASES:
        bb, fb = time_names(kr, case, hostile, repeat)
        bg, fg = time_names(kr, case, random, repeat)
        print(f"| {case} | {len(hostile):,} | {bb:.3f} | {bg:.3f} | {bb / bg:.2f} | {fb:.3f} | {fg:.3f} | {fb / fg:.2f} |",
              flush=True)
    print()


def frame(keys, form, rng):
    n = len(keys)
    x = rng.normal(size=(n, K))
    cols = {"g": keys, **{f: x[:, i] for i, f in enumerate(X)}}
    cols["y"] = x.sum(axis=1) + 0.1 * rng.normal(size=n)
    for t in Y8:
        cols[t] = rng.normal(size=n)
    if form == "class":
        cols["c"] = np.array(CLASSES)[np.digitize(cols["y"], [-0.5, 0.5])]
    return pl.DataFrame(cols)


def grouped_spec(label, model, feats, targets, extra):
    spec = spec_of(label, model, feats, targets, extra)
    spec["group"] = "g"
    return spec


def time_kind(kr, spec, df, repeat):
    import json

    learn, score = [], []
    for _ in range(repeat):
        bank = kr.ModelBank(json.dumps([spec]))
        t0 = time.perf_counter()
        bank.fit_predict(df, row_base=0)
        t1 = time.perf_counter()
        bank.predict(df, row_base=0)
        t2 = time.perf_counter()
        learn.append(t1 - t0)
        score.append(t2 - t1)
    return float(np.median(learn)), float(np.median(score))


def time_sampler(kr, keys, repeat):
    """Seconds for a fresh grouped sampler to read two rows (a, b) per key."""
    n = len(keys)
    df = pl.DataFrame({"s": np.tile(["a", "b"], n), "t": np.arange(2 * n, dtype=np.float64),
                       "v": np.ones(2 * n), "g": np.repeat(keys, 2)})
    times = []
    for _ in range(repeat):
        rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group="g")
        t0 = time.perf_counter()
        out = rt.feed(df)
        times.append(time.perf_counter() - t0)
        assert out.height == n
    return float(np.median(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kind", action="append", help="only this label of kinds_bench.py (repeatable)")
    ap.add_argument("--keys", type=int, default=100_000, help="distinct keys in the chunk")
    ap.add_argument("--fnv-pairs", type=int, default=16, help="2^K texts of one FNV-1a hash per chunk")
    ap.add_argument("--sampler-pairs", type=int, default=14, help="2^K sampler groups of one FNV-1a hash")
    ap.add_argument("--name-bits", type=int, default=14, help="2^K names of one std::hash")
    ap.add_argument("--names-only", action="store_true", help="only the table of names")
    ap.add_argument("--repeat", type=int, default=3, help="passes per case; the median is shown")
    a = ap.parse_args()
    kinds = [k for k in KINDS if not a.kind or k[0] in a.kind]
    if a.kind and len(kinds) != len(a.kind):
        sys.exit(f"unknown kind among {a.kind}; labels: {[k[0] for k in KINDS]}")
    from kestrune import _kestrune as kr

    print(f"module: {kr.__file__}")
    print(f"pool threads: {kr.thread_pool_size()}; load average: {os.getloadavg()}")
    names_table(kr, a.name_bits, a.repeat)
    if a.names_only:
        return

    rng = np.random.default_rng(7)
    t0 = time.perf_counter()
    one_fnv, fnv_len = fnv_texts(a.fnv_pairs)
    keys = {
        "Int64": (hostile_ints(a.keys), random_ints(a.keys, rng)),
        "String": (hostile_texts(a.keys, rng), random_texts(a.keys, rng)),
        "String, one FNV-1a": (one_fnv, random_alnum(len(one_fnv), fnv_len, rng)),
    }
    print(f"{a.keys:,} keys per chunk, {len(one_fnv):,} of one FNV-1a hash ({fnv_len} bytes) "
          f"(made in {time.perf_counter() - t0:.1f} s)")
    print()
    sampler_fnv, sampler_len = fnv_texts(a.sampler_pairs)
    sampler_random = random_alnum(len(sampler_fnv), sampler_len, rng)
    sb, sg = time_sampler(kr, sampler_fnv, a.repeat), time_sampler(kr, sampler_random, a.repeat)
    print("| sampler | groups | one FNV-1a s | random s | ratio |")
    print("|---|---:|---:|---:|---:|")
    print(f"| refresh_time, grouped | {len(sampler_fnv):,} | {sb:.3f} | {sg:.3f} | {sb / sg:.2f} |")
    print()
    print("| kind | key column | learn hostile s | learn random s | ratio | score hostile s | score random s | ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for label, model, feats, targets, _rows, form, extra in kinds:
        spec = grouped_spec(label, model, feats, targets, extra)
        for dtype, (bad, good) in keys.items():
            if "group_close" in spec:
                # Groups that close when a larger key comes: the keys in order.
                bad, good = np.sort(bad), np.sort(good)
            lb, sb = time_kind(kr, spec, frame(bad, form, np.random.default_rng(1)), a.repeat)
            lg, sg = time_kind(kr, spec, frame(good, form, np.random.default_rng(1)), a.repeat)
            print(f"| {label} | {dtype} | {lb:.3f} | {lg:.3f} | {lb / lg:.2f} | {sb:.3f} | {sg:.3f} | {sb / sg:.2f} |",
                  flush=True)


if __name__ == "__main__":
    main()
