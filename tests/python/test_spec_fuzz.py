"""Mutated spec texts through every spec function: each call returns or
raises ValueError (MemoryError for a failed allocation) with a message, in
bounded time, under an address-space limit. A short seeded run of
tools/spec_fuzz.py; run that script for a long one."""

import importlib.util
import json
import pathlib

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "spec_fuzz.py"


def load_fuzzer():
    spec = importlib.util.spec_from_file_location("spec_fuzz", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_seed_specs_are_valid():
    # The mutations start from valid specs of every kind, so they reach the
    # size and option checks rather than stopping at the first key.
    import kestrune._kestrune as kr

    fuzz = load_fuzzer()
    kinds = set()
    for s in fuzz.SEEDS:
        kr.validate_spec(json.dumps(s))
        kinds.add(s["model"]["type"])
    assert set(kr.model_kinds()) - kinds <= {"ftrl", "sgd", "pa"}


def test_mutated_specs_fail_cleanly():
    fuzz = load_fuzzer()
    counts, failures, rc, err = fuzz.run_limited(
        count=100000, seed=12, seconds=4.0, call_seconds=10.0, memory_mb=3072, timeout=120)
    assert counts is not None, f"the fuzzing child ended with {rc}:\n{err}"
    assert failures == []
    assert counts["specs"] >= 20
    assert counts["value_error"] > 0 and counts["ok"] > 0
