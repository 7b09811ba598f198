"""examples/resume_pipeline.py: killed at random moments, or between two of its
steps, and started again each time, the pipeline writes every day's outputs and
its final state bit for bit as a run never killed does; and why it keeps its
position with the state: a bank fed again what its checkpoint learned takes the
last day again silently and refuses a larger overlap."""

import datetime
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import time

import polars as pl
import pytest
from conftest import output_bits

import kestrune._kestrune as kr

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))
import resume_pipeline as example  # noqa: E402

DAYS, EVERY = 36, 5
# The pipeline's interpreter finds the module this one runs.
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(
    [str(pathlib.Path(kr.__file__).resolve().parents[1]), os.environ.get("PYTHONPATH", "")]))


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    directory = tmp_path_factory.mktemp("days")
    example.make_data(directory, days=DAYS, rows=3000, seed=3)
    return directory


def start(data, root):
    return subprocess.Popen(
        [sys.executable, str(EXAMPLES / "resume_pipeline.py"), "--data", str(data),
         "--state", str(root / "state"), "--out", str(root / "out"), "--every", str(EVERY)],
        env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc):
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the pipeline hung")
    assert proc.returncode == 0, stderr
    return stdout


@pytest.fixture(scope="module")
def uninterrupted(data, tmp_path_factory):
    root = tmp_path_factory.mktemp("uninterrupted")
    assert finish(start(data, root)) == f"{DAYS} days fed; checkpoints in {root / 'state'}\n"
    return root


def day_outputs(root):
    """Each day's outputs file: its name and the digests of its columns."""
    files = sorted((root / "out").iterdir())
    return {f.name: output_bits(pl.read_parquet(f).get_columns()) for f in files}


def final_state(root):
    (only,) = (root / "state").iterdir()
    return only.name, only.read_bytes()


def test_the_uninterrupted_pipeline_is_one_bank_fed_every_day(data, uninterrupted):
    bank = kr.ModelBank(json.dumps(example.SPECS))
    want = {}
    for path in sorted(data.iterdir()):
        day = path.name.removeprefix("day-").removesuffix(".parquet")
        want[f"out-{day}.parquet"] = output_bits(bank.fit_predict(pl.read_parquet(path)))
    assert day_outputs(uninterrupted) == want
    # One checkpoint left, named after the last day, holding every day.
    assert final_state(uninterrupted) == (f"bank-{day}.kst", bank.save_bytes())


def written_since(out, started_ns):
    if not out.exists():
        return 0
    return sum(f.stat().st_mtime_ns >= started_ns for f in out.iterdir() if f.name.startswith("out-"))


@pytest.mark.parametrize("seed", [1, 2])
def test_killed_at_random_moments_it_resumes_to_the_uninterrupted_outputs_and_state(
        data, uninterrupted, tmp_path, seed):
    rng = random.Random(seed)
    kills, resumed_from = 0, []
    while True:
        resumed_from.append([day for day, _ in example.checkpoints(tmp_path / "state")]
                            if (tmp_path / "state").exists() else [])
        started_ns = time.time_ns()
        proc = start(data, tmp_path)
        if kills == 6:
            finish(proc)
            break
        # Lands anywhere in a day's run, its outputs' write or a checkpoint's
        # save, a few days after the (re)start.
        days = rng.randint(1, 2 * EVERY)
        while proc.poll() is None and written_since(tmp_path / "out", started_ns) < days:
            time.sleep(0.001)
        time.sleep(rng.uniform(0, 0.015))
        proc.kill()
        proc.communicate()
        if proc.returncode == 0:
            break  # it finished first
        kills += 1
    assert kills >= 4
    # Most restarts went on from a checkpoint: the kills fell mid-stream.
    assert sum(bool(c) for c in resumed_from[1:]) >= 3
    assert day_outputs(tmp_path) == day_outputs(uninterrupted)
    assert final_state(tmp_path) == final_state(uninterrupted)


KILL_BEFORE = """
import os, signal, sys
sys.path.insert(0, {examples!r})
import resume_pipeline as example
real, calls = example.{step}, 0
def step(*args):
    global calls
    calls += 1
    if calls == {call}:
        os.kill(os.getpid(), signal.SIGKILL)
    return real(*args)
example.{step} = step
sys.argv[1:] = {argv!r}
example.main()
"""


@pytest.mark.parametrize("step, call, outputs, left", [
    # Days 1-5 written, killed before their checkpoint: all five fed again.
    ("save_checkpoint", 1, 5, []),
    # Day 8 about to be written: days 6 and 7 are fed again and rewritten.
    ("write_atomically", 8, 7, ["2026-01-09"]),
    # The second checkpoint saved, the first not yet removed: both whole.
    ("checkpoints", 3, 10, ["2026-01-09", "2026-01-14"]),
])
def test_killed_between_two_steps_it_resumes_to_the_uninterrupted_run(
        data, uninterrupted, tmp_path, step, call, outputs, left):
    argv = ["--data", str(data), "--state", str(tmp_path / "state"), "--out", str(tmp_path / "out"),
            "--every", str(EVERY)]
    killed = subprocess.run([sys.executable, "-c", KILL_BEFORE.format(
        examples=str(EXAMPLES), step=step, call=call, argv=argv)], env=ENV, capture_output=True)
    assert killed.returncode == -9, killed.stderr
    assert len(list((tmp_path / "out").glob("out-*"))) == outputs
    assert [day for day, _ in example.checkpoints(tmp_path / "state")] == left
    # What a save killed on its way leaves: removed at the start, never read.
    stray = tmp_path / "state" / ".bank-2026-01-20.kst.tmp00000000deadbeef"
    stray.write_bytes(b"half a state")
    finish(start(data, tmp_path))
    assert not stray.exists()
    assert day_outputs(tmp_path) == day_outputs(uninterrupted)
    assert final_state(tmp_path) == final_state(uninterrupted)


def day_frame(day):
    return pl.DataFrame({"date": [datetime.date(2026, 1, day)] * 2, "sym": ["A", "B"],
                         "x": [1.0, -2.0], "y": [0.5, -1.5]})


@pytest.mark.parametrize("replayed, refused", [(1, False), (2, True)])
def test_a_checkpoints_days_fed_again_are_learned_again_or_refused(replayed, refused):
    """Why the pipeline keeps its position with the checkpoint: a date clock
    sees the last day fed again as no step back and learns it a second time,
    saying nothing; more than that is refused, and the bank is left as it was."""
    bank = kr.ModelBank(json.dumps(example.SPECS))
    for day in (2, 3):
        bank.fit_predict(day_frame(day), row_base=bank.rows_seen())
    checkpoint = bank.save_bytes()
    resumed = kr.ModelBank.load_bytes(checkpoint)
    assert resumed.rows_seen() == 4
    again = pl.concat([day_frame(day) for day in (2, 3)[-replayed:]])
    if refused:
        with pytest.raises(ValueError, match=re.escape(
                'clock column "date" goes backwards by 1d at row 4 (on_clock_reset = "error", the '
                "default); the bank was not updated. Sort each group by the clock; to resume a saved "
                "state on input that overlaps it, feed ModelBank.skip_learned(frame)")):
            resumed.fit_predict(again, row_base=resumed.rows_seen())
        assert resumed.save_bytes() == checkpoint
    else:
        resumed.fit_predict(again, row_base=resumed.rows_seen())
        assert resumed.rows_seen() == 6
        assert resumed.save_bytes() != checkpoint


@pytest.mark.parametrize("held, late", [
    # Day 3 held back: checkpoints of later days are saved without it.
    (3, True),
    # The last day held back: no checkpoint has passed it, so it is learned.
    (8, False),
])
def test_a_day_file_that_comes_after_a_later_checkpoint_is_named_not_learned(tmp_path, held, late):
    data = tmp_path / "data"
    example.make_data(data, days=8, rows=200, seed=5)
    name = f"day-2026-01-{4 + held:02d}.parquet"
    (data / name).rename(tmp_path / name)
    assert finish(start(data, tmp_path)) == f"7 days fed; checkpoints in {tmp_path / 'state'}\n"
    (tmp_path / name).rename(data / name)
    before = final_state(tmp_path)
    lines = finish(start(data, tmp_path)).splitlines()
    if late:
        assert lines[0].startswith(f"{name}: not learned; it came after the checkpoint of 2026-01-12")
        assert lines[1:] == [f"0 days fed; checkpoints in {tmp_path / 'state'}"]
        assert final_state(tmp_path) == before
        assert not (tmp_path / "out" / name.replace("day-", "out-")).exists()
        # What the message advises: an empty state learns every day in date order.
        shutil.rmtree(tmp_path / "state")
        lines = finish(start(data, tmp_path)).splitlines()
        assert lines == [f"8 days fed; checkpoints in {tmp_path / 'state'}"]
    else:
        assert lines == [f"1 days fed; checkpoints in {tmp_path / 'state'}"]
    bank = kr.ModelBank(json.dumps(example.SPECS))
    want = {f"out-{p.name[4:-8]}.parquet": output_bits(bank.fit_predict(pl.read_parquet(p)))
            for p in sorted(data.iterdir())}
    assert day_outputs(tmp_path) == want
    assert final_state(tmp_path) == ("bank-2026-01-12.kst", bank.save_bytes())


@pytest.mark.parametrize("damage, message", [
    ("truncated", "not a kestrune bank state file ("),
    ("another pipeline's", "saved specs do not match the bank's specs; refusing to load"),
])
def test_a_checkpoint_that_does_not_load_is_named_and_left_as_it_is(tmp_path, damage, message):
    data = tmp_path / "data"
    example.make_data(data, days=3, rows=50, seed=7)
    finish(start(data, tmp_path))
    (checkpoint,) = (tmp_path / "state").iterdir()
    if damage == "truncated":
        checkpoint.write_bytes(checkpoint.read_bytes()[:200])
    else:
        specs = [dict(s, halflife="9d") for s in example.SPECS]
        checkpoint.write_bytes(kr.ModelBank(json.dumps(specs)).save_bytes())
    damaged, before = checkpoint.read_bytes(), day_outputs(tmp_path)
    proc = start(data, tmp_path)
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 1
    assert stderr.splitlines()[-1].startswith(f"ValueError: {checkpoint}: {message}")
    assert checkpoint.read_bytes() == damaged and day_outputs(tmp_path) == before
