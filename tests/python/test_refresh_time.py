"""RefreshTime: the sampler against a plain reference of the refresh-time rule,
chunk cuts and limits, and the refusals, each of which must leave the sampler
exactly as it was."""

import datetime as dt
import math
import random
from pathlib import Path

import numpy as np
import polars as pl
import pytest
from polars.testing import assert_frame_equal

import kestrune._kestrune as kr

NAMES = ["a", "b", "c", "d"]


# ---- the reference ------------------------------------------------------------------

def reference(rows, names, pairs, group, keep):
    """The points of the whole input, by the rule: a grid's point is taken at
    the first row since its previous point at which every series of the grid
    has ticked; values are the series' latest values, counts their ticks.
    `rows` are dicts with s, t (the Float64 clock), v, and g / keep columns."""
    n = len(names)
    grid_members = ([(a, b) for a in range(n) for b in range(a + 1, n)] if pairs
                    else [tuple(range(n))])
    grids = {}
    points = []
    for i, row in enumerate(rows):
        if row["v"] is None:
            continue
        key = None if group is None else (None if row[group] is None else str(row[group]))
        if key not in grids:
            grids[key] = [{"last": [0.0] * len(m), "ticks": [0] * len(m)} for m in grid_members]
        s = names.index(row["s"])
        for k, members in enumerate(grid_members):
            if s not in members:
                continue
            g = grids[key][k]
            pos = members.index(s)
            g["last"][pos] = row["v"]
            g["ticks"][pos] += 1
            if all(t > 0 for t in g["ticks"]):
                points.append({"row": i, "grid": k, "values": list(g["last"]),
                               "counts": list(g["ticks"])})
                g["ticks"] = [0] * len(members)
    return points, grid_members


def reference_frame(rows, points, grid_members, names, pairs, group, keep, schema):
    width = 2 if pairs else len(names)
    cols = {}
    if group is not None:
        cols[group] = pl.Series(group, [rows[p["row"]][group] for p in points], schema[group])
    if pairs:
        cols["pair"] = pl.Series(
            [f"{names[grid_members[p['grid']][0]]}|{names[grid_members[p['grid']][1]]}"
             for p in points], dtype=pl.String)
    cols["time_refresh"] = pl.Series([float(rows[p["row"]]["t"]) for p in points],
                                     dtype=pl.Float64)
    value_names = ["a_value", "b_value"] if pairs else [f"{n}_value" for n in names]
    count_names = ["n_obs_a", "n_obs_b"] if pairs else [f"n_obs_{n}" for n in names]
    for j, name in enumerate(value_names):
        cols[name] = pl.Series([p["values"][j] for p in points], dtype=pl.Float64)
    for j, name in enumerate(count_names):
        cols[name] = pl.Series([p["counts"][j] for p in points], dtype=pl.Int64)
    cols["retained_fraction"] = pl.Series([width / sum(p["counts"]) for p in points],
                                          dtype=pl.Float64)
    for k in keep:
        cols[k] = pl.Series(k, [rows[p["row"]][k] for p in points], schema[k])
    return pl.DataFrame(cols)


def long_input(seed, n_rows=400, grouped=True, temporal=False):
    """Ticks of NAMES in clock order, with rare series, equal clocks, null and
    NaN values, null groups and a keep column of row ids."""
    rng = random.Random(seed)
    t = 0
    rows = []
    for i in range(n_rows):
        t += rng.choice([0, 0, 1, 2])
        v = rng.choice([None, math.nan] + [round(rng.uniform(-5, 5), 3)] * 8)
        rows.append({"s": rng.choices(NAMES, weights=[6, 4, 2, 1])[0], "t": t, "v": v,
                     "g": rng.choice([1, 2, 2, None]) if grouped else None, "id": i})
    df = pl.DataFrame({
        "s": [r["s"] for r in rows],
        "t": [r["t"] for r in rows],
        "v": pl.Series([r["v"] for r in rows], dtype=pl.Float64),
        "g": pl.Series([r["g"] for r in rows], dtype=pl.Int64),
        "id": [r["id"] for r in rows],
    })
    if temporal:
        # A Datetime clock: the output's time is its stored count, here in µs.
        df = df.with_columns(pl.col("t").cast(pl.Datetime("us")))
    return rows, df


def random_cuts(rng, n):
    cuts = sorted(rng.sample(range(n + 1), rng.randint(1, 8)))
    bounds = [0] + cuts + [n]
    return [(a, b) for a, b in zip(bounds, bounds[1:])]


def feed_all(rt, df, cuts, limit=None):
    return pl.concat([rt.feed(df.slice(a, b - a), limit=limit) for a, b in cuts])


@pytest.mark.parametrize("pairs", [False, True])
@pytest.mark.parametrize("grouped, temporal", [(True, False), (False, False), (False, True)])
@pytest.mark.parametrize("seed", [1, 2])
def test_matches_reference_over_random_chunks(pairs, grouped, temporal, seed):
    rows, df = long_input(seed, grouped=grouped, temporal=temporal)
    group = "g" if grouped else None
    points, members = reference(rows, NAMES, pairs, group, ["id"])
    expected = reference_frame(rows, points, members, NAMES, pairs, group, ["id"], df.schema)
    assert expected.height > 20
    rng = random.Random(seed * 7 + pairs)
    for _ in range(3):
        rt = kr.RefreshTime(NAMES, "s", "t", "v", group=group, pairs=pairs, keep=["id"])
        assert_frame_equal(feed_all(rt, df, random_cuts(rng, df.height)), expected)


@pytest.mark.parametrize("pairs", [False, True])
def test_limit_stops_after_the_completing_row(pairs):
    rows, df = long_input(3)
    points, members = reference(rows, NAMES, pairs, "g", ["id"])
    expected = reference_frame(rows, points, members, NAMES, pairs, "g", ["id"], df.schema)
    for limit in [1, 5]:
        rt = kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=pairs, keep=["id"])
        got = rt.feed(df, limit=limit)
        # Every point of the row that reached the limit comes out, and nothing after it.
        stop = points[limit - 1]["row"] + 1
        assert got.height == sum(p["row"] < stop for p in points) >= limit
        rest = rt.feed(df.slice(stop))
        assert_frame_equal(pl.concat([got, rest]), expected)
    # Rows after the stop were not read: the next row number is the stop's.
    rt = kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=pairs)
    got = rt.feed(df, limit=1)
    stop = points[0]["row"] + 1
    with pytest.raises(ValueError, match=f"^refresh_time: row {stop} has a null \"s\""):
        rt.feed(pl.DataFrame({"s": [None], "t": [10**6], "v": [1.0], "g": [1]},
                             schema_overrides={"s": pl.String}))
    # limit 0 reads nothing.
    rt = kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=pairs)
    assert rt.feed(df, limit=0).height == 0
    with pytest.raises(ValueError, match="^refresh_time: row 0 has a null"):
        rt.feed(pl.DataFrame({"s": [None], "t": [0], "v": [1.0], "g": [1]},
                             schema_overrides={"s": pl.String}))


def test_small_cases_from_the_rule():
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    got = rt.feed(pl.DataFrame({"s": ["a", "a", "b", "b"], "t": [1, 2, 3, 4],
                                "v": [1.0, 2.0, 5.0, 6.0]}))
    assert got.columns == ["time_refresh", "a_value", "b_value", "n_obs_a", "n_obs_b",
                           "retained_fraction"]
    assert got.rows() == [(3.0, 2.0, 5.0, 2, 1, 2 / 3)]
    # The completing row does not wait for later rows at its clock.
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    got = rt.feed(pl.DataFrame({"s": ["a", "b", "a", "b"], "t": [1, 2, 2, 2],
                                "v": [1.0, 2.0, 3.0, 4.0]}))
    assert got.rows() == [(2.0, 1.0, 2.0, 1, 1, 1.0), (2.0, 3.0, 4.0, 1, 1, 1.0)]
    # Pairs over x, y, z with a group: a row for y ticks (x,y) and (y,z), not (x,z).
    rt = kr.RefreshTime(["x", "y", "z"], "s", "t", "v", group="g", pairs=True)
    got = rt.feed(pl.DataFrame({"s": ["x", "z", "y"], "t": [1, 2, 3], "v": [1.0, 2.0, 3.0],
                                "g": ["k", "k", "k"]}))
    assert got.columns == ["g", "pair", "time_refresh", "a_value", "b_value", "n_obs_a",
                           "n_obs_b", "retained_fraction"]
    assert got.select("pair", "time_refresh").rows() == [("x|z", 2.0), ("x|y", 3.0),
                                                         ("y|z", 3.0)]
    # A chunk that completes nothing still has every column, typed.
    empty = kr.RefreshTime(["a", "b"], "s", "t", "v", group="g", keep=["k"]).feed(
        pl.DataFrame({"s": ["a"], "t": [1], "v": [1.0], "g": [7], "k": ["x"]}))
    assert empty.schema == pl.Schema({
        "g": pl.Int64, "time_refresh": pl.Float64, "a_value": pl.Float64, "b_value": pl.Float64,
        "n_obs_a": pl.Int64, "n_obs_b": pl.Int64, "retained_fraction": pl.Float64,
        "k": pl.String})


# ---- refusals -----------------------------------------------------------------------

def frame(s, t, v, **more):
    return pl.DataFrame({"s": pl.Series(s, dtype=pl.String), "t": t,
                         "v": pl.Series(v, dtype=pl.Float64), **more})


# The chunk fed before the refused one, which fixes the clock kind and the
# groups' last clocks; every refused chunk below first has rows that would
# have ticked or completed points.
BEFORE = frame(["a", "b", "a"], [1, 2, 3], [1.0, 2.0, 3.0], g=[1, 1, 2], k=[0, 1, 2])
AFTER = frame(["b", "a", "b"], [4, 5, 6], [4.0, 5.0, 6.0], g=[1, 2, 2], k=[3, 4, 5])
D = dt.datetime

REFUSALS = [
    ("missing series", AFTER.drop("s"), 'not found: column "s"'),
    ("missing clock", AFTER.drop("t"), 'not found: column "t"'),
    ("missing value", AFTER.drop("v"), 'not found: column "v"'),
    ("missing group", AFTER.drop("g"), 'not found: column "g"'),
    ("missing keep", AFTER.drop("k"), 'not found: column "k"'),
    ("null series", frame(["b", "a", None], [4, 5, 6], [1.0, 2.0, 3.0], g=[1, 2, 2], k=[0] * 3),
     'refresh_time: row 5 has a null "s"'),
    ("unknown series", frame(["b", "a", "q\"x"], [4, 5, 6], [1.0] * 3, g=[1, 2, 2], k=[0] * 3),
     'refresh_time: row 5 names series "q\\"x", which is not in `names` (["a", "b"]); a row for '
     "an unknown series is a misspelling, not something to drop"),
    ("null clock", frame(["b", "a", "b"], [4, 5, None], [1.0] * 3, g=[1, 2, 2], k=[0] * 3),
     'refresh_time: row 5 has a null or non-finite "t"'),
    ("nan clock", frame(["b", "a"], [4.0, math.nan], [1.0] * 2, g=[1, 2], k=[0] * 2),
     'refresh_time: row 4 has a null or non-finite "t"'),
    ("infinite clock", frame(["b", "a"], [4.0, math.inf], [1.0] * 2, g=[1, 2], k=[0] * 2),
     'refresh_time: row 4 has a null or non-finite "t"'),
    ("text clock", frame(["b", "a"], ["4", "x"], [1.0] * 2, g=[1, 2], k=[0] * 2),
     'refresh_time: row 4 has a null or non-finite "t"'),
    ("clock kind", frame(["b"], [D(2024, 1, 1)], [1.0], g=[1], k=[0]),
     'refresh_time: clock column "t" is temporal, and the state it resumes is numeric; resume a '
     "state on the kind of clock that wrote it"),
    ("order in chunk", frame(["b", "a", "b"], [4.0, 9.0, 8.5], [1.0] * 3, g=[1, 1, 1], k=[0] * 3),
     'refresh_time: row 5 has "t" = 8.5, below the previous row\'s 9 in the same group; the '
     "input must be in clock order"),
    ("order across feeds", frame(["b", "a"], [4, 2], [1.0, None], g=[1, 2], k=[0] * 2),
     'refresh_time: row 4 has "t" = 2, below the previous row\'s 3 in the same group; the '
     "input must be in clock order"),
    ("time clock", frame(["b"], [dt.time(1)], [1.0], g=[1], k=[0]),
     "a time column cannot be read as a clock"),
    ("clock overflow", frame(["b", "a"], [dt.date(2024, 1, 1), dt.date(2300, 1, 1)], [1.0] * 2,
                             g=[1, 2], k=[0] * 2),
     'clock column "t" has an instant at row 4 that nanoseconds cannot hold (before 1677 or '
     "after 2262)"),
]


@pytest.mark.parametrize("case, chunk, text", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_leave_the_sampler_as_it_was(case, chunk, text):
    def sampler():
        return kr.RefreshTime(["a", "b"], "s", "t", "v", group="g", keep=["k"])

    rt, twin = sampler(), sampler()
    rt.feed(BEFORE)
    twin.feed(BEFORE)
    with pytest.raises(ValueError) as info:
        rt.feed(chunk)
    assert type(info.value) is ValueError
    assert str(info.value) == text
    assert_frame_equal(rt.feed(AFTER), twin.feed(AFTER))
    # Row numbers went on from where the refused chunk started.
    late = frame(["a"], [0], [1.0], g=[1], k=[0])
    assert str(pytest.raises(ValueError, rt.feed, late).value) == \
        str(pytest.raises(ValueError, twin.feed, late).value)


def test_refusal_after_the_limit_is_not_read():
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    chunk = frame(["a", "b", "a", None], [1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0])
    assert rt.feed(chunk, limit=1).rows() == [(2.0, 1.0, 2.0, 1, 1, 1.0)]
    # Rows 2 and 3 were not read; row 3 is refused once it is.
    with pytest.raises(ValueError, match='^refresh_time: row 3 has a null "s"$'):
        rt.feed(chunk.slice(2))
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    with pytest.raises(ValueError, match='^refresh_time: row 3 has a null "s"$'):
        rt.feed(chunk, limit=2)


@pytest.mark.parametrize("clock, earlier, later, text", [
    (pl.Date, dt.date(2024, 3, 2), dt.date(2024, 3, 1), "2024-03-01, below the previous row's 2024-03-02"),
    (pl.Datetime("ms"), D(2024, 3, 1, 12, 0, 0, 500000), D(2024, 3, 1, 12),
     "2024-03-01 12:00:00, below the previous row's 2024-03-01 12:00:00.500"),
    (pl.Datetime("ns", "Europe/Paris"), D(2024, 7, 1, 12), D(2024, 7, 1, 11, 0, 0, 1),
     "2024-07-01 13:00:00.000001 CEST, below the previous row's 2024-07-01 14:00:00 CEST"),
    (pl.Duration("us"), dt.timedelta(days=1, seconds=2), dt.timedelta(seconds=3, microseconds=5),
     "3s 5000ns, below the previous row's 1d 2s"),
    (pl.Float64, 2.5, -1e-7, "-0.0000001, below the previous row's 2.5"),
])
def test_clock_order_message_writes_instants_as_polars_shows_them(clock, earlier, later, text):
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    df = pl.DataFrame({"s": ["a", "b"], "t": pl.Series([earlier, later]), "v": [1.0, 2.0]})
    if isinstance(clock, pl.Datetime) and clock.time_zone:
        df = df.with_columns(pl.col("t").dt.replace_time_zone("UTC").dt.convert_time_zone(
            clock.time_zone).dt.cast_time_unit("ns"))
    else:
        df = df.with_columns(pl.col("t").cast(clock))
    with pytest.raises(ValueError) as info:
        rt.feed(df)
    assert str(info.value) == f'refresh_time: row 1 has "t" = {text} in the same group; the input must be in clock order'


def test_frame_refusals_are_settled_before_the_rows_apply():
    # Two output columns of one name: refused with Polars' own error, every time.
    clash = kr.RefreshTime(["a", "b"], "s", "t", "v", keep=["time_refresh"])
    df = frame(["a", "b"], [1, 2], [1.0, 2.0], time_refresh=[0, 0])
    for _ in range(2):
        with pytest.raises(ValueError, match="^duplicate: column with name 'time_refresh' has "
                                             "more than one occurrence$"):
            clash.feed(df)
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group="pair", pairs=True)
    with pytest.raises(ValueError, match="^duplicate: column with name 'pair' has more"):
        rt.feed(frame(["a", "b"], [1, 2], [1.0, 2.0], pair=["x", "x"]))
    # Nothing was applied: the next row read is row 0 again.
    with pytest.raises(ValueError, match="^refresh_time: row 0 has a null"):
        rt.feed(frame([None], [0], [1.0], pair=["x"]))


# ---- construction and arguments --------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, exc, text, note", [
    ((["a"], "s", "t", "v"), {}, ValueError,
     "refresh_time: at least two series are needed (got 1); a grid over one series is that "
     "series' own ticks", None),
    (([], "s", "t", "v"), {}, ValueError,
     "refresh_time: at least two series are needed (got 0); a grid over one series is that "
     "series' own ticks", None),
    ((["a", "b\n", "b\n", "a"], "s", "t", "v"), {}, ValueError,
     'refresh_time: names lists "b\\n" more than once', None),
    (("ab", "s", "t", "v"), {}, TypeError, None, "names"),
    ((5, "s", "t", "v"), {}, TypeError, None, "names"),
    ((["a", 1], "s", "t", "v"), {}, TypeError, None, "names"),
    ((["a", "b"], "s", 1, "v"), {}, TypeError, None, "clock"),
    ((["a", "b"], "s", "t", "v"), {"group": 3}, TypeError, None, "group"),
    ((["a", "b"], "s", "t", "v"), {"pairs": 1}, TypeError, None, "pairs"),
    ((["a", "b"], "s", "t", "v"), {"keep": "k"}, TypeError, None, "keep"),
])
def test_construction_refusals(args, kwargs, exc, text, note):
    with pytest.raises(exc) as info:
        kr.RefreshTime(*args, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]


def test_arguments_of_feed_and_construction():
    rt = kr.RefreshTime(("a", "b"), "s", "t", "v", pairs=np.bool_(True), keep=None)
    assert rt.feed(frame(["a", "b"], [1, 2], [1.0, 2.0])).columns[0] == "pair"
    with pytest.raises(OverflowError) as info:
        rt.feed(frame(["a"], [3], [1.0]), limit=-1)
    assert info.value.__notes__ == ["while processing 'limit'"]
    with pytest.raises(TypeError) as info:
        rt.feed({"s": ["a"]})
    assert info.value.__notes__ == ["while processing 'df'"]

    class Sub(kr.RefreshTime):
        pass

    assert type(Sub(["a", "b"], "s", "t", "v")) is Sub
    import inspect
    assert str(inspect.signature(kr.RefreshTime)) == \
        "(names, series, clock, value, group=None, pairs=False, keep=None)"
    assert str(inspect.signature(kr.RefreshTime.feed)) == "(self, /, df, limit=None)"


def test_feed_is_refused_while_the_sampler_is_being_fed():
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v")
    seen = []

    class Reentrant(pl.DataFrame):
        @property
        def columns(self):
            try:
                rt.feed(frame(["a"], [1], [1.0]))
            except RuntimeError as e:
                seen.append(str(e))
            return super().columns

    got = rt.feed(Reentrant({"s": ["a", "b"], "t": [1, 2], "v": [1.0, 2.0]}))
    assert got.height == 1
    assert seen and all(t.startswith("RefreshTime.feed: ") for t in seen)


# ---- resuming from a saved state -----------------------------------------------------

from test_load import mp_decode, mp_encode  # noqa: E402  (the state-editing helpers)


def state_of(rt, tmp_path):
    path = tmp_path / "rt.bin"
    rt.save(str(path))
    return path.read_bytes()


@pytest.mark.parametrize("pairs", [False, True])
@pytest.mark.parametrize("grouped, temporal", [(True, False), (False, False), (False, True)])
def test_a_resumed_sampler_goes_on_as_the_saved_one(tmp_path, pairs, grouped, temporal):
    rows, df = long_input(5, grouped=grouped, temporal=temporal)
    group = "g" if grouped else None
    rng = random.Random(17 + pairs)
    make = lambda: kr.RefreshTime(NAMES, "s", "t", "v", group=group, pairs=pairs, keep=["id"])
    whole = feed_all(make(), df, [(0, df.height)])
    for _ in range(3):
        cuts = random_cuts(rng, df.height)
        rt, parts = make(), []
        for a, b in cuts:
            state = state_of(rt, tmp_path)
            rt = kr.RefreshTime.load_bytes(state, NAMES, "s", "t", "v", group=group, pairs=pairs,
                                           keep=["id"])
            assert state_of(rt, tmp_path) == state
            parts.append(rt.feed(df.slice(a, b - a)))
        assert_frame_equal(pl.concat(parts), whole)


# Group columns of many dtypes: (dtype, the values standing for keys 1 and 2
# of long_input). The keys come out with their values and dtype whatever
# Polars makes of them as text.
NS = 1_700_000_000_000_000_000
GROUP_DTYPES = {
    "Int64": (pl.Int64, [1, 2]),
    "String": (pl.String, ["x", ""]),
    "Boolean": (pl.Boolean, [True, False]),
    "Date": (pl.Date, [dt.date(2024, 1, 1), dt.date(1969, 12, 31)]),
    "Datetime ns": (pl.Datetime("ns"), [NS, NS + 1]),
    "Datetime zoned": (pl.Datetime("us", "Europe/London"),
                       [dt.datetime(2024, 10, 27, 0, 30), dt.datetime(2024, 10, 27, 1, 30)]),
    "Categorical": (pl.Categorical, ["x", "y"]),
}


def group_values(dtype, values):
    """The key values as a Series of `dtype`; zoned instants are given in UTC
    (the two above read 01:30 in London, an hour apart)."""
    if dtype == pl.Datetime("ns"):
        return pl.Series("g", values).cast(dtype)
    if isinstance(dtype, pl.Datetime) and dtype.time_zone:
        return (pl.Series("g", values).dt.replace_time_zone("UTC")
                .dt.convert_time_zone(dtype.time_zone))
    return pl.Series("g", values, dtype=dtype)


@pytest.mark.parametrize("pairs", [False, True])
@pytest.mark.parametrize("name", GROUP_DTYPES)
def test_group_keys_keep_their_values_and_dtype(tmp_path, name, pairs):
    dtype, values = GROUP_DTYPES[name]
    keys = group_values(dtype, values)
    _, base = long_input(11)
    # Keys 1, 2 and null of the Int64 input become the two values and null.
    df = base.with_columns(keys.gather(base["g"] - 1))
    assert df["g"].null_count() == base["g"].null_count() > 0
    make = lambda: kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=pairs, keep=["id"])
    expected = make().feed(base)
    expected = expected.with_columns(keys.gather(expected["g"] - 1))
    assert expected["g"].null_count() > 0 and expected["g"].n_unique() == 3

    whole = make().feed(df)
    assert_frame_equal(whole, expected)
    # Resumed from a state saved midway: the keys of later chunks come out alike.
    first = make()
    head = first.feed(df.head(150))
    rt = kr.RefreshTime.load_bytes(state_of(first, tmp_path), NAMES, "s", "t", "v", group="g",
                                   pairs=pairs, keep=["id"])
    assert_frame_equal(pl.concat([head, rt.feed(df.slice(150))]), expected)
    # The state holds each key as the column's text, as it always has.
    as_text = make()
    as_text.feed(df.with_columns(pl.col("g").cast(pl.String)))
    assert state_of(rt, tmp_path) == state_of(as_text, tmp_path)


def test_load_bytes_surface(tmp_path):
    assert kr.RefreshTime.load_bytes.__text_signature__ == (
        "(state, names, series, clock, value, group=None, pairs=False, keep=None)")
    methods = [k for k in vars(kr.RefreshTime) if not k.startswith("__")]
    assert methods[:3] == ["load_bytes", "save", "feed"]
    state = state_of(kr.RefreshTime(["a", "b"], "s", "t", "v"), tmp_path)

    class Sub(kr.RefreshTime):
        pass

    assert type(Sub.load_bytes(state, ["a", "b"], "s", "t", "v")) is kr.RefreshTime
    with pytest.raises(TypeError) as info:
        kr.RefreshTime.load_bytes(bytearray(state), ["a", "b"], "s", "t", "v")
    assert "while processing 'state'" in info.value.__notes__
    with pytest.raises(TypeError):
        kr.RefreshTime.load_bytes(state, "ab", "s", "t", "v")
    # Never fed: resumes and is fed.
    rt = kr.RefreshTime.load_bytes(state, ["a", "b"], "s", "t", "v")
    assert rt.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0]})).height == 1


def edited_state(tmp_path, **changes):
    rt = kr.RefreshTime(["a", "b", "c"], "s", "t", "v", group="g", pairs=True)
    rt.feed(pl.DataFrame({"s": ["a", "b", "c", "a"], "t": [1.0, 2, 3, 4], "v": [1.0, 2, 3, 4],
                          "g": ["x", "x", None, "x"]}))
    doc = mp_decode(state_of(rt, tmp_path))
    for k, v in changes.items():
        if v is KeyError:
            del doc[k]
        elif callable(v):
            v(doc[k])
        else:
            doc[k] = v
    return mp_encode(doc)


NOT_STATE = "not a refresh_time state"
NAMES_MSG = ("refresh_time: the state was saved with names = {} and pairs = {}, not {} and {}; "
             "a state resumes only the grid it holds")
GROUP_MSG = ("refresh_time: the state was saved {} a group column and is resumed {} one; a grouped "
             "state holds a grid per key, an ungrouped one a single grid")
ABC = '["a", "b", "c"]'


def shrink_grids(states):
    states[0][1].pop()


def drop_series(states):
    states[0][1][0]["series"].pop()


def bad_pending(states):
    states[0][1][0]["pending"] = 1


# The checks run in this order: decoding, magic, version, names and pairs,
# the group column, the sampler's own construction, the grids' shapes.
LOAD_CASES = [
    ("empty", lambda p: b"", {}, NOT_STATE + " (IO error while reading marker: failed to fill whole buffer)"),
    ("no states", lambda p: edited_state(p, states=KeyError), {},
     NOT_STATE + " (missing field `states`)"),
    ("magic", lambda p: edited_state(p, magic="kestrune refresh_time ", version=2), {}, NOT_STATE),
    ("version", lambda p: edited_state(p, version=2, names=["b"]), {},
     "refresh_time state version 2 not supported (this build reads 1)"),
    ("names", lambda p: edited_state(p), {"names": ["b", "a", "c"], "group": None},
     NAMES_MSG.format(ABC, "true", '["b", "a", "c"]', "true")),
    ("pairs", lambda p: edited_state(p), {"pairs": False},
     NAMES_MSG.format(ABC, "true", ABC, "false")),
    ("group", lambda p: edited_state(p), {"group": None}, GROUP_MSG.format("with", "without")),
    ("one name", lambda p: edited_state(p, names=["a"], states=shrink_grids), {"names": ["a"]},
     "refresh_time: at least two series are needed (got 1); a grid over one series is that "
     "series' own ticks"),
    ("grid count", lambda p: edited_state(p, states=shrink_grids), {},
     NOT_STATE + " (group null holds 2 grids, not 3)"),
    ("series count", lambda p: edited_state(p, states=drop_series), {},
     NOT_STATE + " (group null, grid 0 holds 1 series, not 2)"),
    ("pending", lambda p: edited_state(p, states=bad_pending), {},
     NOT_STATE + " (group null, grid 0: pending 1 but 2 series not seen)"),
]


@pytest.mark.parametrize("make, args, text", [c[1:] for c in LOAD_CASES], ids=[c[0] for c in LOAD_CASES])
def test_load_refusals_in_order(tmp_path, make, args, text):
    call = {"names": ["a", "b", "c"], "group": "g", "pairs": True, **args}
    with pytest.raises(ValueError) as info:
        kr.RefreshTime.load_bytes(make(tmp_path), call["names"], "s", "t", "v", group=call["group"],
                                  pairs=call["pairs"])
    assert str(info.value) == text


FIXTURES = Path(__file__).parent / "fixtures"
EMPTY_CHUNK = pl.DataFrame({"s": [], "t": [], "v": [], "g": []},
                           schema={"s": pl.String, "t": pl.Float64, "v": pl.Float64, "g": pl.Int64})


def fed_nothing(tmp_path, group):
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group=group)
    rt.feed(EMPTY_CHUNK if group else EMPTY_CHUNK.drop("g"))
    return state_of(rt, tmp_path)


# States that have taken no rows, by who saved them. Earlier builds saved a sampler made with
# a group column as ungrouped until its first feed (never_fed), and as grouped after a feed of
# no rows (fed_nothing_grouped): fixtures/README.md.
EMPTY_STATES = {
    "grouped": lambda p: state_of(kr.RefreshTime(["a", "b"], "s", "t", "v", group="g"), p),
    "ungrouped": lambda p: state_of(kr.RefreshTime(["a", "b"], "s", "t", "v"), p),
    "fed nothing, grouped": lambda p: fed_nothing(p, "g"),
    "fed nothing, ungrouped": lambda p: fed_nothing(p, None),
    "earlier build, never fed": lambda p: (FIXTURES / "refresh_never_fed.state").read_bytes(),
    "earlier build, fed nothing grouped": lambda p: (FIXTURES / "refresh_fed_nothing_grouped.state").read_bytes(),
}


@pytest.mark.parametrize("group", ["g", None])
@pytest.mark.parametrize("saved", list(EMPTY_STATES))
def test_a_state_that_has_taken_no_rows_resumes_either_way(tmp_path, saved, group):
    """It holds nothing a grid could mix up: resumed with or without a group column, it goes
    on as a sampler of that setting fed throughout, and says so when saved again."""
    state = EMPTY_STATES[saved](tmp_path)
    assert mp_decode(state)["states"] == []
    _, df = long_input(7)
    if group is None:
        df = df.drop("g")
    make = lambda: kr.RefreshTime(["a", "b"], "s", "t", "v", group=group, keep=["id"])
    two = df.filter(pl.col("s").is_in(["a", "b"]))
    throughout = make()
    whole = throughout.feed(two)
    back = kr.RefreshTime.load_bytes(state, ["a", "b"], "s", "t", "v", group=group, keep=["id"])
    assert mp_decode(state_of(back, tmp_path))["grouped"] == (group is not None)
    assert_frame_equal(pl.concat([back.feed(two.head(90)), back.feed(two.slice(90))]), whole)
    assert state_of(back, tmp_path) == state_of(throughout, tmp_path)


def test_a_state_that_has_taken_rows_keeps_its_group_setting(tmp_path):
    """One row is enough: the grids and clocks it holds are keyed by group or not."""
    for group, other in [("g", None), (None, "g")]:
        rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group=group)
        one = pl.DataFrame({"s": ["a"], "t": [1.0], "v": [None], "g": [1]}, schema_overrides={"v": pl.Float64})
        rt.feed(one if group else one.drop("g"))
        with pytest.raises(ValueError) as info:
            kr.RefreshTime.load_bytes(state_of(rt, tmp_path), ["a", "b"], "s", "t", "v", group=other)
        assert str(info.value) == GROUP_MSG.format(*(("with", "without") if group else ("without", "with")))


def test_damaged_states_are_refused_cleanly(tmp_path):
    rows, df = long_input(3, grouped=True)
    rt = kr.RefreshTime(NAMES, "s", "t", "v", group="g", pairs=True)
    rt.feed(df.head(250))
    state = state_of(rt, tmp_path)
    rng = random.Random(4)
    cases = [state[:k] for k in range(len(state))]
    for _ in range(1500):
        bad = bytearray(state)
        for _ in range(rng.randint(1, 3)):
            bad[rng.randrange(len(bad))] = rng.randrange(256)
        cases.append(bytes(bad))
    for bad in cases:
        try:
            back = kr.RefreshTime.load_bytes(bad, NAMES, "s", "t", "v", group="g", pairs=True)
        except ValueError:
            continue
        # Whatever loads can be fed.
        try:
            back.feed(df.slice(250, 60))
        except ValueError:
            pass


def test_hand_edited_states_that_load(tmp_path):
    rt = kr.RefreshTime(["a", "b"], "s", "t", "v", group="g")
    rt.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0], "g": ["x", "y"]}))
    doc = mp_decode(state_of(rt, tmp_path))
    x, y = doc["states"]
    # Of two pairs under one key the later stays; an unknown key is skipped.
    doc["states"] = [[x[0], y[1]], x]
    doc["extra"] = [1, 2]
    back = kr.RefreshTime.load_bytes(mp_encode(doc), ["a", "b"], "s", "t", "v", group="g")
    del doc["extra"]
    doc["states"] = [x]
    assert state_of(back, tmp_path) == mp_encode(doc)
    # Without `kind` the clock kind is unset.
    del doc["kind"]
    back = kr.RefreshTime.load_bytes(mp_encode(doc), ["a", "b"], "s", "t", "v", group="g")
    assert mp_decode(state_of(back, tmp_path))["kind"] is None


# An ungrouped sampler writes its one group under the empty text; a state may
# hold it under null. Each form of the hand-made state: how to key `states` and
# `last_time` (None: null; "": the empty text; "both": null and the empty text).
UNGROUPED_KEYS = {
    "as written": ("", ""),
    "null": (None, None),
    "null states": (None, ""),
    "null last_time": ("", None),
}


@pytest.mark.parametrize("pairs", [False, True])
@pytest.mark.parametrize("form", UNGROUPED_KEYS)
def test_an_ungrouped_state_under_a_null_key_loses_no_tick(tmp_path, pairs, form):
    names = ["a", "b", "c"]
    make = lambda: kr.RefreshTime(names, "s", "t", "v", pairs=pairs)
    head = pl.DataFrame({"s": ["a", "b", "a"], "t": [1.0, 2.0, 3.0], "v": [1.0, 2.0, 3.0]})
    tail = pl.DataFrame({"s": ["c", "b"], "t": [4.0, 5.0], "v": [4.0, 5.0]})
    unsaved = make()
    unsaved.feed(head)
    want = unsaved.feed(tail)
    # The series c, missing from the saved points, completes them.
    assert want.height == (3 if pairs else 1)

    rt = make()
    rt.feed(head)
    saved = state_of(rt, tmp_path)
    doc = mp_decode(saved)
    assert [k for k, _ in doc["states"]] == [""] and [k for k, _ in doc["last_time"]] == [""]
    states_key, clock_key = UNGROUPED_KEYS[form]
    doc["states"][0][0] = states_key
    doc["last_time"][0][0] = clock_key
    state = mp_encode(doc)
    assert (state == saved) == (form == "as written")
    back = kr.RefreshTime.load_bytes(state, names, "s", "t", "v", pairs=pairs)
    assert_frame_equal(back.feed(tail), want)
    # Saved again, the group is under the empty text as the sampler writes it,
    # and its clock holds: a row before it is refused.
    back = kr.RefreshTime.load_bytes(state, names, "s", "t", "v", pairs=pairs)
    assert state_of(back, tmp_path) == saved
    with pytest.raises(ValueError, match="below the previous row's 3 in the same group"):
        back.feed(pl.DataFrame({"s": ["c"], "t": [2.5], "v": [1.0]}))


def test_a_state_under_both_null_and_the_empty_text(tmp_path):
    """Ungrouped, the two keys would be one group and one of them lost: refused. Grouped,
    they are the null group and the group of the empty text, kept apart."""
    names = ["a", "b"]
    rt = kr.RefreshTime(names, "s", "t", "v")
    rt.feed(pl.DataFrame({"s": ["a"], "t": [1.0], "v": [1.0]}))
    saved = state_of(rt, tmp_path)
    for field in ["states", "last_time"]:
        doc = mp_decode(saved)
        (key, value), = doc[field]
        doc[field] = [[None, value], [key, value]]
        with pytest.raises(ValueError) as info:
            kr.RefreshTime.load_bytes(mp_encode(doc), names, "s", "t", "v")
        assert str(info.value) == (
            f"not a refresh_time state ({field} holds both a null key and the empty text, and an "
            "ungrouped state has one group)")

    grouped = kr.RefreshTime(names, "s", "t", "v", group="g")
    grouped.feed(pl.DataFrame({"s": ["a", "b"], "t": [1.0, 2.0], "v": [1.0, 2.0],
                               "g": [None, ""]}))
    doc = mp_decode(state_of(grouped, tmp_path))
    assert [k for k, _ in doc["states"]] == [None, ""]
    back = kr.RefreshTime.load_bytes(mp_encode(doc), names, "s", "t", "v", group="g")
    # Each group completes its own point: b for the null group, a for "".
    out = back.feed(pl.DataFrame({"s": ["b", "a"], "t": [3.0, 4.0], "v": [3.0, 4.0],
                                  "g": [None, ""]}))
    assert out["g"].to_list() == [None, ""]
