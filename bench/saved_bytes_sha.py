"""Saved bytes compared between builds: the sha256 of every kind's state, bit for bit.

    .venv/bin/python bench/saved_bytes_sha.py --pkg BASE/build-release/pkg --pkg build-release/pkg

Each --pkg (a directory holding kestrune/) runs in a child process of its own. For every row
of the tests' kind table (tests/python/conftest.py's KIND_SPECS, the row of all kinds together
included) a bank learns 4,000 rows of the tests' heavy frame in two chunks; the child checks
that save() to a file and a pickle's round trip give save_bytes's bytes, then prints the size
and sha256 of save_bytes and of pickle.dumps. The parent prints a row per kind and whether
every build's digests are the first's; it exits 1 when any differs.
"""
import argparse
import hashlib
import json
import os
import pickle
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def child():
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import conftest as c

    df = c.heavy_frame(4000)
    out = {}
    with tempfile.TemporaryDirectory() as d:
        for kind, specs in c.KIND_SPECS.items():
            if not c.kind_built(specs[0]):
                continue
            b = c.bank(*specs)
            b.fit_predict(df.slice(0, 2500))
            b.fit_predict(df.slice(2500), row_base=2500)
            data = b.save_bytes()
            path = os.path.join(d, kind)
            b.save(path)
            with open(path, "rb") as f:
                assert f.read() == data, f"{kind}: save() wrote other bytes than save_bytes"
            blob = pickle.dumps(b)
            assert pickle.loads(blob).save_bytes() == data, f"{kind}: the pickle resumes otherwise"
            out[kind] = [len(data), hashlib.sha256(data).hexdigest(), hashlib.sha256(blob).hexdigest()]
    print(json.dumps(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pkg", action="append", required=True)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child()
        return
    runs = []
    for pkg in args.pkg:
        env = dict(os.environ, PYTHONPATH=os.path.abspath(pkg))
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--pkg", pkg], env=env,
                              text=True, capture_output=True)
        if proc.returncode != 0:
            sys.exit(f"{pkg}: {proc.stderr[-2000:]}")
        runs.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    first = runs[0]
    same_all = True
    print(f"{'kind':<12} {'bytes':>10}  save_bytes sha256   pickle sha256       builds")
    for kind, (size, sha, psha) in first.items():
        same = all(r.get(kind) == first[kind] for r in runs[1:])
        same_all &= same
        print(f"{kind:<12} {size:>10}  {sha[:16]}... {psha[:16]}... {'same' if same else 'DIFFER'}")
    same_all &= all(set(r) == set(first) for r in runs[1:])
    print(f"{len(first)} rows, {len(runs)} builds: {'identical' if same_all else 'NOT identical'}")
    sys.exit(0 if same_all else 1)


if __name__ == "__main__":
    main()
