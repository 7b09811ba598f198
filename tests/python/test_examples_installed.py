"""Every example under examples/ runs as `pip install .` leaves an environment:
the module and Polars, and dask for the one that says it needs it. numpy,
pandas, pyarrow, scipy and scikit-learn, which the test environment has, are
made absent in the example's process and in every process it starts."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import kestrune._kestrune as kr

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
ABSENT = ("numpy", "pandas", "pyarrow", "scipy", "sklearn")

# Each example's commands, in order ("{run}" is the run id the one before
# printed), and what the last one prints when it did its work.
COMMANDS = {
    "demo.py": ([[]], "truth: y = 0.8*x1"),
    "resume_pipeline.py": ([["--make-data", "data", "--days", "6", "--rows", "100"],
                            ["--data", "data", "--state", "state", "--out", "out", "--every", "4"]],
                           "6 days fed; checkpoints in state"),
    "process_pool.py": ([[]], "what one bank gives"),
    "distributed_banks.py": ([["--checkpoints", "runs"],
                              ["--checkpoints", "runs", "--stop-after", "5"],
                              ["--checkpoints", "runs", "--resume", "{run}"]],
                             "the partitions' banks gave what one bank gives"),
}


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    hook = tmp_path_factory.mktemp("absent")
    # None in sys.modules: importing the name fails as when it is not
    # installed, and Polars' check for it finds nothing.
    (hook / "sitecustomize.py").write_text(f"import sys\nsys.modules.update(dict.fromkeys({ABSENT!r}))\n")
    module = pathlib.Path(kr.__file__).resolve().parents[1]
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(hook), str(module)]))


def python(env, cwd, *args):
    proc = subprocess.run([sys.executable, *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_every_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(COMMANDS)


@pytest.mark.parametrize("name", ABSENT)
def test_the_packages_a_fresh_install_lacks_are_absent(env, tmp_path, name):
    proc = subprocess.run([sys.executable, "-c", f"import {name}"], cwd=tmp_path, env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 1 and "ModuleNotFoundError" in proc.stderr


@pytest.mark.parametrize("example", sorted(COMMANDS))
def test_an_example_runs_with_the_module_and_polars_alone(env, tmp_path, example):
    if example == "distributed_banks.py":
        if os.environ.get("KESTRUNE_SANITIZED"):
            pytest.skip("dask under the sanitizer (see test_distributed_example.py)")
        pytest.importorskip("distributed")
    commands, done = COMMANDS[example]
    out, run = "", None
    for args in commands:
        out = python(env, tmp_path, str(EXAMPLES / example), *(a.format(run=run) for a in args))
        if found := re.search(r"--resume (\S+)", out):
            run = found[1]
    assert done in out


def test_the_demo_prints_an_ungrouped_spec_under_no_group(env, tmp_path):
    # Its cov spec is one model of every row: printed under "sym=A" and
    # "sym=B" it would read as one model per sym.
    out = python(env, tmp_path, str(EXAMPLES / "demo.py"))
    labels = {}
    for name, where in re.findall(r"^  (\w+) +(sym=\S+|all rows) ", out, re.M):
        labels.setdefault(name, set()).add(where)
    assert labels == {"ridge": {"sym=A", "sym=B"}, "kalman": {"sym=A", "sym=B"},
                      "cov": {"all rows"}}


# The spec files' columns by name: clocks are times, groups texts, sessions
# days; every other column a number.
COLUMN_KINDS = {"ts": "time", "t": "time", "symbol": "text", "sym": "text", "day": "day"}


def frame_for(names, rows=240):
    import datetime as dt
    import random

    import polars as pl

    rng = random.Random(5)
    start = dt.datetime(2026, 1, 5, 9)
    made = {}
    for name in sorted(names):
        kind = COLUMN_KINDS.get(name, "number")
        if kind == "time":
            made[name] = [start + dt.timedelta(minutes=i) for i in range(rows)]
        elif kind == "text":
            made[name] = [f"S{i * 3 // rows}" for i in range(rows)]  # sorted: groups may close
        elif kind == "day":
            made[name] = [i // 100 for i in range(rows)]
        else:
            made[name] = [rng.gauss(0, 1) for _ in range(rows)]
    return pl.DataFrame(made)


@pytest.mark.parametrize("path", sorted(EXAMPLES.glob("*.json")), ids=lambda p: p.name)
def test_every_spec_file_builds_a_bank_that_runs(path):
    bank = kr.ModelBank(path.read_text())
    # The columns the bank reads, asked of the bank itself: each refusal of a
    # missing column names one, until the frame has them all.
    names = {"a"}
    for _ in range(64):
        try:
            outputs = bank.fit_predict(frame_for(names))
            break
        except ValueError as e:
            missing = re.search(r'column "([^"]+)"; the input has columns', str(e))
            assert missing, str(e)
            names.add(missing.group(1))
    else:
        pytest.fail("the bank kept asking for columns")
    assert len(outputs) == len(bank.spec_names())
