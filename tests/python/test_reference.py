"""docs/reference.md against the module: it names every kind, option, spec-level
setting and output field the module has, names nothing the module lacks, its
examples run, and the messages it quotes are the ones the module gives; every
page and section the bank's notices point to exists; and what its tables state
holds by experiment: each literal default gives the bits of leaving the option
out, each range edge is taken and a step past it refused, and each "null when"
of the shared and predicting fields is when the field is null."""

import json
import math
import re
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, heavy_frame, output_bits, refusal

DOC_PATH = Path(__file__).resolve().parents[2] / "docs" / "reference.md"


# ---- reading the page -------------------------------------------------------------

def parse_doc(text):
    """The page's headings, tables and JSON blocks; each table and block with the
    headings it sits under ("h2", "h3", "h4"; None where there is none)."""
    headings, tables, blocks = [], [], []
    heads = {"h2": None, "h3": None, "h4": None}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^(#{2,4}) (.*)$", line)
        if m:
            level = len(m.group(1))
            text = m.group(2).strip()
            # A kind's own headings name the kind ("`ew_ridge` options"), so
            # that each is an anchor of its own; read as "Options".
            kind = heads["h3"]
            if level == 4 and kind and text.startswith(kind + " "):
                text = text[len(kind) + 1:]
                text = text[:1].upper() + text[1:]
            for deeper in range(level, 5):
                heads[f"h{deeper}"] = None
            heads[f"h{level}"] = text
            headings.append(dict(heads))
        elif line.strip().startswith("```json"):
            body = []
            i += 1
            while not lines[i].strip().startswith("```"):
                body.append(lines[i])
                i += 1
            blocks.append({**heads, "text": "\n".join(body)})
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
                i += 1
            tables.append({**heads, "header": rows[0], "rows": rows[2:]})
            continue
        i += 1
    return headings, tables, blocks


def first_cell_name(row):
    """The backquoted name in a table row's first cell."""
    m = re.fullmatch(r"`([^`]+)`", row[0])
    assert m, f"a table row names no `name` in its first cell: {row}"
    return m.group(1)


DOC_TEXT = DOC_PATH.read_text(encoding="utf-8")
HEADINGS, TABLES, BLOCKS = parse_doc(DOC_TEXT)
KIND_HEADING = re.compile(r"`(\w+)`")


def kind_of_heading(h3):
    m = KIND_HEADING.fullmatch(h3 or "")
    return m.group(1) if m else None


def doc_kinds():
    return [k for k in (kind_of_heading(h["h3"]) for h in HEADINGS if h["h4"] is None) if k]


def doc_table(h2=None, kind=None, h4=None, first=None):
    """The rows of every table under the given headings (and first header cell)."""
    rows = []
    for t in TABLES:
        if h2 is not None and t["h2"] != h2:
            continue
        if kind is not None and kind_of_heading(t["h3"]) != kind:
            continue
        if h4 is not None and t["h4"] != h4:
            continue
        if first is not None and t["header"][0] != first:
            continue
        rows.extend(t["rows"])
    return rows


def doc_names(**where):
    return [first_cell_name(r) for r in doc_table(**where)]


def is_spec_level(row):
    """A row of a kind's options table that gives the kind's default of a
    spec-level setting (its type says so)."""
    return row[1].startswith("spec-level")


def own_options(kind):
    """The kind's own options, in its table's order."""
    return [first_cell_name(r) for r in doc_table(kind=kind, h4="Options") if not is_spec_level(r)]


def as_table(spec):
    """A page spec in table form: one written as an array holds the settings,
    and its model the kind's options, in the order of the page's tables."""
    if isinstance(spec, dict):
        return spec
    table = {k: v for k, v in zip(doc_names(h2="Spec-level settings", first="setting"), spec)
             if v is not None}
    if isinstance(table["model"], list):
        kind, *values = table["model"]
        table["model"] = {"type": kind, **{k: v for k, v in zip(own_options(kind), values)
                                           if v is not None}}
    return table


SHARED_FIELDS = "Output fields every kind shares"
PREDICTING_FIELDS = "Output fields of the kinds that predict"


# ---- what the module says -----------------------------------------------------------

def listed_keys(message):
    """The keys an "unknown field" refusal lists after "expected"."""
    return re.findall(r"`([^`]+)`", message.split("expected", 1)[1])


def module_options(kind):
    spec = {"name": "m", "model": {"type": kind, "no_such_option": 1}, "features": ["x1"]}
    return listed_keys(refusal(lambda: kr.validate_spec(json.dumps(spec))))


def module_settings():
    return listed_keys(refusal(lambda: kr.validate_spec(json.dumps({"name": "m", "no_such_key": 1}))))


def predicts(kind):
    """Whether the module gives the kind residual outputs: a spec of the kind
    table asking for one is refused or not."""
    spec = dict(KIND_SPECS[kind][0], emit_sigma=True)
    try:
        kr.validate_spec(json.dumps(spec))
    except ValueError as e:
        return "it has no predictions" not in str(e)
    return True


def doc_frame(n=600, seed=3):
    """The columns the page's examples read, as its first table lists them."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3))
    y = x[:, 0] - 0.5 * x[:, 1] + 0.3 * rng.normal(size=n)
    return pl.DataFrame({
        "x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2],
        "y": y, "y2": rng.normal(size=n),
        "hit": (y > 0).astype(np.float64),
        "label": rng.choice(["up", "down", "flat"], n),
        "sym": rng.choice(["A", "B", "C"], n),
        "t": np.cumsum(rng.uniform(0.1, 1.0, n)),
        "day": np.arange(n) // 200,
        "w": rng.uniform(0.1, 1.0, n),
    })


def test_the_frame_has_the_columns_the_page_lists():
    listed = [t for t in TABLES if t["h2"] is None and t["header"][0] == "column"]
    assert sorted(doc_frame().columns) == sorted(
        name for t in listed for r in t["rows"] for name in re.findall(r"`([^`]+)`", r[0]))


def run_fields(specs, df):
    """Per spec, its kind and the struct fields a learning run returns."""
    bank = kr.ModelBank(json.dumps(specs))
    out = bank.fit_predict(df)
    assert [list(s.struct.fields) for s in out] == bank.output_fields()
    return [(spec["model"]["type"], spec, list(s.struct.fields)) for spec, s in zip(specs, out)]


def doc_examples():
    """Every JSON block of the page, its specs in table form."""
    return [[as_table(spec) for spec in json.loads(b["text"])] for b in BLOCKS]


@pytest.fixture(scope="module")
def produced():
    """(kind, spec, fields) of every page example and every row of the kind table."""
    rows = []
    for specs in doc_examples():
        rows += run_fields(specs, doc_frame())
    df = heavy_frame(400)
    for kind, specs in KIND_SPECS.items():
        if kind != "together":
            rows += run_fields(specs, df)
    return rows


# ---- field names as the tables write them -------------------------------------------

def alternation(names):
    return "(?:" + "|".join(re.escape(n) for n in names) + ")" if names else "(?!)"


def field_regex(pattern, spec):
    """A documented field name (with <placeholders>) as a regex for one spec's fields."""
    model = spec["model"]
    targets = [t if isinstance(t, str) else t.get("name", t["column"]) for t in spec.get("targets", [])]
    blocks = [b[0] for b in model.get("blocks") or []]
    parts = {
        "target": alternation(targets),
        "feature": alternation(spec.get("features", [])),
        "class": alternation(model.get("classes", [])),
        "block": alternation(blocks),
        "grid": "(?:__[^@]+)?",
        "i": r"\d+",
        "lag": r"\d+",
        "q": r"[0-9.eE+-]+",
    }
    out = ""
    for piece in re.split(r"(<\w+>)", pattern):
        m = re.fullmatch(r"<(\w+)>", piece)
        out += parts[m.group(1)] if m else re.escape(piece)
    return re.compile(out)


def documented_fields(kind):
    """The field names the page lists for the kind: its own, the shared ones
    and, when it predicts, the predicting kinds'."""
    own = doc_names(kind=kind, h4="Output fields")
    shared = doc_names(h2=SHARED_FIELDS)
    extra = doc_names(h2=PREDICTING_FIELDS) if predicts(kind) else []
    return own, shared + extra


# ---- the checks ---------------------------------------------------------------------

def test_the_page_has_a_section_for_every_kind_and_no_other():
    assert sorted(doc_kinds()) == sorted(kr.model_kinds())
    assert sorted(doc_kinds()) == sorted(k for k in KIND_SPECS if k != "together")


def test_every_kind_lists_exactly_its_options():
    # In the module's order, which the array form of a model follows.
    settings = module_settings()
    for kind in kr.model_kinds():
        assert own_options(kind) == module_options(kind), f"{kind}: the page's options"
        repeated = [first_cell_name(r) for r in doc_table(kind=kind, h4="Options") if is_spec_level(r)]
        assert set(repeated) <= set(settings), f"{kind}: a spec-level row names no setting"
        # Every kind says its default min_periods but rcov, which reads none.
        assert ("min_periods" in repeated) == (kind != "rcov"), kind


def test_the_array_form_follows_the_tables():
    """An array-form example runs as the table form the page's orders give."""
    arrays = [b for b in BLOCKS if any(isinstance(s, list) for s in json.loads(b["text"]))]
    assert arrays, "the page shows no spec in array form"
    df = doc_frame()
    for block in arrays:
        written = json.loads(block["text"])
        as_written = kr.ModelBank(json.dumps(written)).fit_predict(df)
        tabled = kr.ModelBank(json.dumps([as_table(s) for s in written])).fit_predict(df)
        assert output_bits(as_written) == output_bits(tabled)


def test_the_spec_level_table_lists_exactly_the_spec_keys():
    listed = doc_names(h2="Spec-level settings", first="setting")
    assert listed == module_settings()


def test_the_page_names_the_kinds_that_predict():
    intro = DOC_TEXT.split(f"## {PREDICTING_FIELDS}", 1)[1].split("|", 1)[0]
    named = set(re.findall(r"`(\w+)`", intro))
    assert named == {k for k in kr.model_kinds() if predicts(k)}


def test_every_output_field_is_documented(produced):
    for kind, spec, fields in produced:
        own, shared = documented_fields(kind)
        regexes = [field_regex(p, spec) for p in own + shared]
        for field in fields:
            name = field.split("@")[0]
            assert any(r.fullmatch(name) for r in regexes), \
                f"{kind} spec {spec['name']!r}: field {field!r} is not in the page"


def test_every_documented_field_exists(produced):
    for kind in kr.model_kinds():
        own, _ = documented_fields(kind)
        for pattern in own:
            assert any(field_regex(pattern, spec).fullmatch(f.split("@")[0])
                       for k, spec, fields in produced if k == kind for f in fields), \
                f"{kind}: the page lists {pattern!r}, which no {kind} spec gives"
    for pattern in doc_names(h2=SHARED_FIELDS) + doc_names(h2=PREDICTING_FIELDS):
        assert any(field_regex(pattern, spec).fullmatch(f.split("@")[0])
                   for _, spec, fields in produced for f in fields), \
            f"the page lists {pattern!r}, which no spec gives"


def test_every_kind_has_an_example_that_runs():
    by_kind = {}
    for block, specs in zip(BLOCKS, doc_examples()):
        kind = kind_of_heading(block["h3"])
        if kind:
            by_kind.setdefault(kind, []).append(specs)
    for kind in kr.model_kinds():
        examples = by_kind.get(kind, [])
        assert any(s["model"]["type"] == kind for specs in examples for s in specs), \
            f"{kind}: no example of the kind"
        for specs in examples:
            df = doc_frame()
            out = kr.ModelBank(json.dumps(specs)).fit_predict(df)
            assert [len(s) for s in out] == [df.height] * len(specs)



def test_the_options_marked_required_are_required():
    examples = [spec for specs in doc_examples() for spec in specs]
    for kind in kr.model_kinds():
        required = [first_cell_name(r) for r in doc_table(kind=kind, h4="Options") if r[2] == "required"]
        spec = next(s for s in examples if s["model"]["type"] == kind)
        for option in required:
            model = {k: v for k, v in spec["model"].items() if k != option}
            message = refusal(lambda: kr.ModelBank(json.dumps([dict(spec, model=model)])))
            assert f"`{option}`" in message, f"{kind}: {option} is marked required: {message}"

# ---- quoted messages -----------------------------------------------------------------

def ridge_spec(**fields):
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["x1"], "targets": ["y"],
            "halflife": 50}
    spec.update(fields)
    return spec


def saved_then_loaded_with_other_specs():
    state = kr.ModelBank(json.dumps([ridge_spec()])).save_bytes()
    kr.ModelBank.load_bytes(state, json.dumps([ridge_spec(halflife=60)]))


def loaded_under_a_nul_output_name():
    # A state an earlier build saved under a target named "y\0z" (the same
    # length, so the name can be patched in place).
    spec = ridge_spec(targets=[{"column": "y", "name": "yQz"}])
    state = kr.ModelBank(json.dumps([spec])).save_bytes().replace(b"yQz", b"y\0z")
    kr.ModelBank.load_bytes(state).save_bytes()


# The refusals the errors section quotes, each made afresh.
QUOTED_REFUSALS = [
    lambda: kr.ModelBank(json.dumps([ridge_spec(model="ew_ridge")])),
    lambda: kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "holt"}, "targets": ["y"],
                                      "halflife": 50}])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(model={"type": "holt"})])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(model={"type": "seqtest"})])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(model={"type": "lasso"})])),
    lambda: kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "ew_cov",
                                                              "stats": ["partial_corr"]},
                                      "features": ["x1", "x2"], "halflife": 50}])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(clock="t")])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(halflife=None)])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(halflife=float("inf"))])),
    lambda: kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "ew_cov"}, "features": ["x1"],
                                      "halflife": 50}])),
    saved_then_loaded_with_other_specs,
    loaded_under_a_nul_output_name,
    lambda: kr.ModelBank(json.dumps([ridge_spec()])).coef(3),
    lambda: kr.ModelBank(json.dumps([["m", ["ew_ridge"], ["y"]]])),
    lambda: kr.ModelBank(json.dumps([ridge_spec(model=["lasso"])])),
    lambda: kr.ModelBank(json.dumps([{"name": "m", "model": {"type": "deco", "blocks": [
        ["lo", ["x1", "x2"]], ["hi", ["x3"]]]}, "features": ["x1", "x2", "x3"], "halflife": 50}])),
]


@pytest.mark.parametrize("call", QUOTED_REFUSALS)
def test_the_errors_section_quotes_the_module(call):
    message = refusal(call)
    section = DOC_TEXT.split("## Common errors and their fixes", 1)[1]
    assert message in section


def test_the_fixes_of_the_array_form_run():
    section = DOC_TEXT.split("## Common errors and their fixes", 1)[1]
    spec = json.loads(re.search(r'`(\["m", \["rls"\][^`]*)`', section)[1])
    model = json.loads(re.search(r'`(\["lasso", [^`]*)`', section)[1])
    kr.ModelBank(json.dumps([spec, ["n", model, ["y"], ["x1"], True, None, 100]])).fit_predict(doc_frame())


def normalised(text):
    """A notice with its numbers as N and its blanks as one space."""
    return re.sub(r"\s+", " ", re.sub(r"\d+(\.\d+)?", "N", text)).strip()


def quoted_notice(opening):
    """The page's quote of a notice, to its "...", numbers as N."""
    m = re.search(r'"(' + re.escape(opening) + r'.*?) \.\.\."', DOC_TEXT, re.S)
    assert m, f"the page quotes no notice opening {opening!r}"
    return normalised(m.group(1))


def notices_of(specs, df):
    bank = kr.ModelBank(json.dumps(specs))
    bank.fit_predict(df)
    return bank.take_notices()


def test_the_notices_section_quotes_the_module():
    df = doc_frame().with_columns(x1_copy=pl.col("x1"))
    support = notices_of([ridge_spec(name="dup", features=["x1", "x1_copy"])], df)
    assert support and support[0].startswith('spec "dup": ')
    assert normalised(support[0].removeprefix('spec "dup": ')).startswith(
        quoted_notice("the coefficient of"))
    # Three features on a short halflife never carry their estimation error.
    unreachable = notices_of([ridge_spec(name="gate", features=["x1", "x2", "x3"], halflife=5,
                                         max_error_inflation=1.05)], df)
    assert unreachable and unreachable[0].startswith('spec "gate": ')
    assert normalised(unreachable[0].removeprefix('spec "gate": ')).startswith(
        quoted_notice("max_error_inflation ="))


REPO = DOC_PATH.parents[1]
PAGE_REFERENCE = re.compile(r"(docs/[\w./-]+\.md)(?: §(\d+(?:\.\d+)*))?")


def numbered_sections(text):
    """A page's numbered headings ("## 2." or "### 2.2 ..."): number -> the
    heading and its text up to the next heading of its level or above."""
    heads = [(m.start(), len(m.group(1)), m.group(2))
             for m in re.finditer(r"^(#+) (\d+(?:\.\d+)*)\.? ", text, re.M)]
    every = [(m.start(), len(m.group(1))) for m in re.finditer(r"^(#+) ", text, re.M)]
    sections = {}
    for start, level, number in heads:
        end = next((s for s, lv in every if s > start and lv <= level), len(text))
        sections[number] = text[start:end]
    return sections


def test_every_page_a_notice_names_exists_with_the_section_it_names():
    df = doc_frame().with_columns(x1_copy=pl.col("x1"))
    notices = (notices_of([ridge_spec(name="dup", features=["x1", "x1_copy"])], df)
               + notices_of([ridge_spec(name="gate", features=["x1", "x2", "x3"], halflife=5,
                                        max_error_inflation=1.05)], df))
    assert len(notices) == 2
    for notice in notices:
        references = PAGE_REFERENCE.findall(notice)
        assert references, f"the notice names no page: {notice}"
        # The page, or the section named, speaks of what the notice names.
        terms = set(re.findall(r"\b[a-z]+(?:_[a-z]+)+\b", notice))
        for path, section in references:
            page = REPO / path
            assert page.is_file(), f"the notice names {path}, which does not exist: {notice}"
            text = page.read_text(encoding="utf-8")
            if section:
                sections = numbered_sections(text)
                assert section in sections, \
                    f"{path} has no heading §{section} (it has {sorted(sections)}): {notice}"
                text = sections[section]
            assert any(f"`{t}`" in text for t in terms), \
                f"{path} §{section} names none of {sorted(terms)}: {notice}"


def test_help_on_the_bank_points_to_the_page():
    # An installed module has no docs/ beside it: help says where the page is.
    assert "docs/reference.md in the kestrune source tree" in kr.ModelBank.__doc__
    assert DOC_PATH.is_file()


# ---- the tables held by experiment -----------------------------------------------
#
# The options tables and the spec-level table are read row by row: each literal
# default, each range edge and each "null when" is tried on a bank. A spec to try
# an option on is one of the page's own examples: the first of the option's kind
# that gives the option (so it stands where the option means something), else the
# first that takes it.

def settings_rows():
    return doc_table(h2="Spec-level settings", first="setting")


def option_rows():
    """(kind or None for a spec-level setting, whether the option sits at the
    spec's level, the row) for every row of the options and settings tables."""
    rows = [(None, True, r) for r in settings_rows()]
    for kind in kr.model_kinds():
        rows += [(kind, is_spec_level(r), r) for r in doc_table(kind=kind, h4="Options")]
    return rows


def tried_frame():
    return doc_frame(300)


def run_all(specs, df):
    """Everything a run of the specs gives: each spec's output bits, then what
    the queries of its kind hold (the pairs of marginal, closed rcov blocks)."""
    bank = kr.ModelBank(json.dumps(specs))
    out = output_bits(bank.fit_predict(df))
    for i, spec in enumerate(specs):
        if spec["model"]["type"] == "marginal":
            out.append(repr(bank.marginal(i).rows()))
    out.append(repr(bank.closed_groups().rows()))
    return out


ABSENT = object()


def with_option(specs, at, kind, spec_level, name, value):
    """The example's specs with option `name` of spec `at` set to `value`, or
    left out when `value` is ABSENT."""
    out = [dict(s) for s in specs]
    target = out[at] if spec_level else dict(out[at]["model"])
    target.pop(name, None)
    if value is not ABSENT:
        target[name] = value
    if not spec_level:
        out[at]["model"] = target
    return out


def example_places(kind, name, spec_level):
    """(specs, index) of the page's examples where the option may be tried:
    those of the kind (any kind for a spec-level setting), the ones giving the
    option first."""
    places = []
    for specs in doc_examples():
        for i, spec in enumerate(specs):
            if kind is None or spec["model"]["type"] == kind:
                gives = name in (spec if spec_level else spec["model"])
                places.append((not gives, len(places), specs, i))
    return [(specs, i) for _, _, specs, i in sorted(places, key=lambda p: p[:2])]


def takes(specs, df):
    try:
        run_all(specs, df)
    except ValueError:
        return False
    return True


def contexts(kind, text, needs=""):
    """The settings under which a cell's statement is tried: one entry per word
    of its `with `"word"`` (each setting the option of the kind, or spec-level,
    whose type lists the word), each a list of alternatives: the word alone, then
    with the options a `needs `option`` of `needs` names, at the value of the
    first example giving each. A setting is (name, spec level) -> (value, whether
    it replaces the example's own)."""
    words = re.findall(r'`"(\w+)"`', text.split(" with ", 1)[1]) if " with " in text else []
    variants = []
    for word in words:
        found = [(first_cell_name(r), False) for r in doc_table(kind=kind, h4="Options")
                 if f'`"{word}"`' in r[1]]
        found += [(first_cell_name(r), True) for r in settings_rows() if f'`"{word}"`' in r[1]]
        assert found, f"{kind}: no option takes the word {word!r} of {text!r}"
        variants.append({found[0]: (word, True)})
    variants = variants or [{}]
    needed = {}
    m = re.search(r"(?:^|; )needs ((?:`\w+`(?:,| and)? ?)+)", needs)
    settings = doc_names(h2="Spec-level settings", first="setting")
    for other in re.findall(r"`(\w+)`", m[1]) if m else []:
        if other not in settings and other not in (own_options(kind) if kind else []):
            continue  # a word of another option (`needs `mahal``): the examples show it
        spec_level = other not in own_options(kind) if kind else True
        given = [(s if spec_level else s["model"])[other] for specs in doc_examples() for s in specs
                 if other in (s if spec_level else s["model"])]
        assert given, f"{kind}: no example gives `{other}`, which {needs!r} needs"
        needed[(other, spec_level)] = (given[0], False)
    return [[v, {**v, **needed}] if needed else [v] for v in variants]


def in_context(specs, at, context):
    out = [dict(s) for s in specs]
    for (name, spec_level), (value, replaces) in context.items():
        holder = out[at] if spec_level else dict(out[at]["model"])
        if replaces or name not in holder:
            holder[name] = value
        if not spec_level:
            out[at]["model"] = holder
    return out


def place_taking(kind, name, spec_level, value, alternatives, df):
    """The first example place that takes the option at `value` under one of
    the alternatives' settings, with its specs in those settings; `value` may be
    a function of the spec. None when no place takes it."""
    for context in alternatives:
        for specs, at in example_places(kind, name, spec_level):
            specs = in_context(specs, at, context)
            v = value(specs[at]) if callable(value) else value
            if v is ABSENT:
                continue
            if takes(with_option(specs, at, kind, spec_level, name, v), df):
                return specs, at, v
    return None


# ---- literal defaults -------------------------------------------------------------

def level_halflife(spec):
    return spec["model"].get("level_halflife", spec.get("halflife"))


# Defaults the page states as a rule of the spec rather than a literal.
DEFAULT_RULES = [
    (r"the number of terms\b", lambda s: len(s["features"]) + (1 if s.get("add_intercept", True) else 0)),
    (r"features \+ (\d+)\b", lambda s, k: len(s["features"]) + int(k)),
    (r"(\d+) × the level's\b", lambda s, k: int(k) * level_halflife(s)),
    (r"`sqrt\((\d+)\)`", lambda s, k: math.sqrt(int(k))),
    (r"halflife / (\d+)\b", lambda s, k: s["halflife"] / int(k)
     if isinstance(s.get("halflife"), (int, float)) else ABSENT),
]


def stated_default(cell, spec):
    """The value a default cell states for this spec, or ABSENT where it states
    none to give (none, off, automatic, a rule of the data, ...)."""
    for pattern, rule in DEFAULT_RULES:
        m = re.match(pattern, cell)
        if m:
            return rule(spec, *m.groups())
    m = re.match(r"`([^`]+)`(?=$|[ :,(;])", cell)
    if m:
        try:
            return json.loads(m.group(1))
        except ValueError:
            other = m.group(1)  # another option's name: its value in the spec
            return spec["model"].get(other, spec.get(other, ABSENT))
    m = re.match(r"(-?\d+(?:\.\d+)?(?:e-?\d+)?)(?=$|[ :,(;])", cell)
    if m:
        v = float(m.group(1))
        return int(v) if v.is_integer() and "e" not in m.group(1) else v
    return ABSENT


def test_every_literal_default_is_leaving_the_option_out():
    df = tried_frame()
    tried, faults = 0, []
    for kind, spec_level, row in option_rows():
        name, cell = first_cell_name(row), row[2]
        where = f"{kind or 'spec'}.{name}"
        if all(stated_default(cell, s) is ABSENT for specs in doc_examples() for s in specs):
            continue
        for alternatives in contexts(kind, cell, row[3]):
            place = place_taking(kind, name, spec_level, lambda s: stated_default(cell, s),
                                 alternatives, df)
            if place is None:
                faults.append(f"{where}: no example takes its default {cell!r}")
                continue
            specs, at, value = place
            given = run_all(with_option(specs, at, kind, spec_level, name, value), df)
            left_out = run_all(with_option(specs, at, kind, spec_level, name, ABSENT), df)
            if given != left_out:
                faults.append(f"{where}: giving the default {value!r} is not leaving it out")
            tried += 1
    assert not faults, "\n".join(faults)
    assert tried >= 90


# ---- range edges ------------------------------------------------------------------

NUMBER = r"2\^64 - 1|-?\d+(?:\.\d+)?(?:e-?\d+)?"


def number(text):
    return 2 ** 64 - 1 if text == "2^64 - 1" else float(text)


def edge_clauses(cell):
    """(low, low taken, high, high taken, each, clause) of every clause of a range
    cell that starts with edges: `>= a`, `> a`, `<= b`, `< b`, `[a, b)` and the
    like, `a .. b` (inclusive, b may be a name), `each` for a list's entries."""
    out = []
    for clause in cell.split(";"):
        text = clause.strip()
        each = text.startswith("each ")
        text = re.sub(r"^each (in )?", "", text)
        text = re.sub(r"^finite, ", "", text)
        m = re.match(rf"^([\[(])({NUMBER}), ({NUMBER})([\])])", text)
        if m:
            out.append((number(m[2]), m[1] == "[", number(m[3]), m[4] == "]", each, clause))
            continue
        m = re.match(rf"^({NUMBER}) \.\. (?:({NUMBER})|`\w+`)", text)
        if m:
            high = number(m[2]) if m[2] else None
            out.append((number(m[1]), True, high, True, each, clause))
            continue
        m = re.match(rf"^(>=|>|<=|<) ({NUMBER})(?=$|[ ,(])", text)
        if m:
            op, v = m[1], number(m[2])
            if op.startswith(">"):
                out.append((v, op == ">=", None, None, each, clause))
            else:
                out.append((None, None, v, op == "<=", each, clause))
    return out


def steps(edge, taken, is_int, upward):
    """The value just inside an edge and the one just past it."""
    if is_int:
        inside, past = (edge, edge - 1) if taken else (edge + 1, edge)
        return (inside, past) if upward else (2 * edge - inside, 2 * edge - past)
    toward_in = math.inf if upward else -math.inf
    if taken:
        return edge, math.nextafter(edge, -toward_in)
    return math.nextafter(edge, toward_in), edge


def as_given(value, is_int, each):
    v = int(value) if is_int else float(value)
    return [v] if each else v


# Refusals that name an option by the model's own word for it.
OWN_WORDS = {("rcov", "preavg_rows"): "window"}


def names_option(message, kind, name, spec_level):
    """The refusal names the option, or (for a model option refused by its value
    form, which the reader reports at the model) names the form it expects."""
    word = OWN_WORDS.get((kind, name), name)
    if re.search(rf"(?<![\w]){re.escape(word)}(?![\w])", message):
        return True
    return not spec_level and re.match(r"invalid spec: \[\d+\]\.model: invalid (value|type): ", message)


def refused_with(specs, df):
    try:
        run_all(specs, df)
    except ValueError as e:
        return str(e)
    return None


def test_every_range_edge_is_taken_and_a_step_past_refused():
    df = tried_frame().head(120)
    tried, faults = 0, []
    for kind, spec_level, row in option_rows():
        name, type_cell, cell = first_cell_name(row), row[1], row[3]
        if not re.match(r"(spec-level: )?(number|integer)|list of (numbers|integers)", type_cell):
            continue
        is_int = "integer" in type_cell.split(",")[0] and "number" not in type_cell.split(",")[0]
        for low, low_in, high, high_in, each, clause in edge_clauses(cell):
            for alternatives in contexts(kind, clause, cell):
                for edge, taken, upward in ((low, low_in, True), (high, high_in, False)):
                    if edge is None:
                        continue
                    inside, past = steps(edge, taken, is_int, upward)
                    inside, past = as_given(inside, is_int, each), as_given(past, is_int, each)
                    where = f"{kind or 'spec'}.{name} {clause.strip()!r}"
                    place = place_taking(kind, name, spec_level, inside, alternatives, df)
                    tried += 1
                    if not place:
                        faults.append(f"{where}: {inside!r} is refused in every example")
                        continue
                    specs, at, _ = place
                    message = refused_with(with_option(specs, at, kind, spec_level, name, past), df)
                    if message is None:
                        faults.append(f"{where}: {past!r} is taken")
                    elif not names_option(message, kind, name, spec_level):
                        faults.append(f"{where}: {past!r}: the refusal does not name it: {message}")
    assert not faults, "\n".join(faults)
    assert tried >= 100


# ---- null when ----------------------------------------------------------------------
#
# Each "null when" cell of the shared and predicting fields is a list of clauses
# ("a, or b"; parentheses are remarks). Each clause is a row mask the test computes
# from the input and the other fields; a field is null exactly on the rows of its
# clauses. A clause the test cannot compute (None below) makes the check one-way:
# its field is null at least on the rows of the others.

def null_frame():
    """The page's columns over 48 rows of groups A, B, C and a group of one row
    (Z, row 30), with x1 NaN on row 9, x2 null on row 17 and y2 constant."""
    df = doc_frame(48, seed=5)
    x1, x2 = df["x1"].to_list(), df["x2"].to_list()
    x1[9], x2[17] = float("nan"), None
    sym = ["ABC"[i % 3] for i in range(df.height)]
    sym[30] = "Z"
    return df.with_columns(x1=pl.Series(x1), x2=pl.Series(x2, dtype=pl.Float64),
                           y2=pl.lit(0.75), sym=pl.Series(sym))


def finite(values):
    v = np.array([np.nan if x is None else x for x in values], dtype=float)
    return np.isfinite(v) & (np.abs(np.nan_to_num(v)) <= 1e100)


class Slot:
    """One field of one spec's run: its target, grid label and decay label, and
    the rows' facts its clauses read."""

    def __init__(self, spec, df, out, target="", grid="", decay=""):
        self.spec, self.df, self.out = spec, df, out
        self.target, self.grid, self.decay = target, grid, decay
        self.n = df.height
        columns = list(spec.get("features", [])) + ([spec["weight"]] if "weight" in spec else [])
        self.usable = np.ones(self.n, bool)
        for c in columns:
            self.usable &= finite(df[c].to_list())
        self.groups = df[spec["group"]].to_list() if "group" in spec else [0] * self.n

    def column(self, pattern):
        name = (pattern.replace("<target>", self.target).replace("<grid>", self.grid))
        return self.out[name + self.decay] if name + self.decay in self.out.columns else self.out[name]

    def null(self, pattern):
        return self.column(pattern).is_null().to_numpy()

    def values(self, pattern):
        return self.column(pattern).cast(pl.Float64).fill_null(np.nan).to_numpy()

    def target_values(self):
        return self.df[self.target].cast(pl.Float64).fill_null(np.nan).to_numpy()

    def earlier(self, mask):
        """Per row, the rows of its group before it where `mask` holds."""
        seen, out = {}, []
        for r, g in enumerate(self.groups):
            out.append(list(seen.get(g, [])))
            if mask[r]:
                seen.setdefault(g, []).append(r)
        return out

    def earlier_count(self, mask):
        return np.array([len(rows) for rows in self.earlier(mask)])

    def residual_rows(self):
        return ~self.null("resid_<target><grid>")

    def earlier_all_equal(self, values):
        return np.array([len({values[i] for i in rows}) <= 1 for rows in self.earlier(self.residual_rows())])

    def decays(self):
        spec = self.spec
        if "lam" in spec:
            return spec["lam"] != 1
        h = spec.get("halflife", spec["model"].get("level_halflife"))
        if isinstance(h, list):
            h = self.decay.removeprefix("@h")
        return h is not None and str(h) not in ("inf", "+inf", "infinity")

    def last_usable(self):
        last = {}
        for r, g in enumerate(self.groups):
            if self.usable[r]:
                last[g] = r
        mask = np.zeros(self.n, bool)
        mask[list(last.values())] = True
        return mask

    def slots(self, pattern):
        """The target's slots, decay instance by decay instance: the column of each."""
        decays = [c.removeprefix("n_eff") for c in self.out.columns if c.startswith("n_eff")]
        grids = [c.split("@")[0].removeprefix(f"pred_{self.target}") for c in self.out.columns
                 if c.startswith(f"pred_{self.target}") and c.endswith(decays[0])]
        grids = [g for g in grids if g == "" or (g.startswith("__") and g not in ("__selected", "__averaged"))]
        return [Slot(self.spec, self.df, self.out, self.target, g, d).column(pattern)
                for d in decays for g in grids]

    def least_sigma_has_no_prediction(self):
        sigma = np.array([s.cast(pl.Float64).fill_null(np.inf).to_numpy() for s in self.slots("sigma_<target><grid>")])
        pred = np.array([s.is_null().to_numpy() for s in self.slots("pred_<target><grid>")])
        best = np.argmin(sigma, axis=0)
        return pred[best, np.arange(self.n)] & np.isfinite(sigma.min(axis=0))

    def logistic(self):
        model = self.spec["model"]
        return (model["type"] == "ftrl" and model.get("loss", "logistic") == "logistic") or \
            model.get("loss") == "logistic"


NULL_WHEN = [
    (r"never", lambda c: np.zeros(c.n, bool)),
    (r"the row is not usable", lambda c: ~c.usable),
    (r"the instance does not decay", lambda c: np.full(c.n, not c.decays())),
    (r"no gate holds the row back", None),
    (r"the model has none yet", None),
    (r"every row but each group's last usable row of a chunk", lambda c: ~c.last_usable()),
    (r"as `([^`]+)`", lambda c, other: c.null(other)),
    (r"withheld", lambda c: ~c.null("withheld_reason")),
    (r"no prediction", lambda c: c.null("pred_<target><grid>")),
    (r"the target is missing", lambda c: ~finite(c.target_values())),
    (r"no residual", lambda c: c.null("resid_<target><grid>")),
    (r"`sigma` is null or 0", lambda c: c.null("sigma_<target><grid>")
     | (c.values("sigma_<target><grid>") == 0)),
    (r"no earlier row had a residual", lambda c: c.earlier_count(c.residual_rows()) == 0),
    (r"no earlier row had a residual and a positive `sigma`",
     lambda c: c.earlier_count(c.residual_rows() & (c.values("sigma_<target><grid>") > 0)) == 0),
    (r"no earlier row had an interval and a residual",
     lambda c: c.earlier_count(c.residual_rows() & ~c.null("lo_<target><grid>")) == 0),
    (r"no earlier row had a residual and a target off that level",
     lambda c: c.earlier_count(c.residual_rows() & (c.logistic() | (c.target_values() != 0))) == 0),
    (r"fewer than two earlier rows had a residual", lambda c: c.earlier_count(c.residual_rows()) < 2),
    (r"fewer than five earlier rows had a residual", lambda c: c.earlier_count(c.residual_rows()) < 5),
    (r"fewer than `resid_autocorr_lag` \+ 1 earlier rows had a residual",
     lambda c: c.earlier_count(c.residual_rows()) < c.spec.get("resid_autocorr_lag", 1) + 1),
    (r"their predictions or their targets are all equal",
     lambda c: c.earlier_all_equal(c.values("pred_<target><grid>"))
     | c.earlier_all_equal(c.target_values())),
    (r"their targets are all equal", lambda c: c.earlier_all_equal(c.target_values())),
    (r"their residuals are all equal", lambda c: c.earlier_all_equal(c.values("resid_<target><grid>"))),
    (r"no slot has a `sigma`",
     lambda c: np.all([s.is_null().to_numpy() for s in c.slots("sigma_<target><grid>")], axis=0)),
    (r"that slot has no prediction", lambda c: c.least_sigma_has_no_prediction()),
    (r"no slot has both a prediction and a `sigma`",
     lambda c: np.all([p.is_null().to_numpy() | s.is_null().to_numpy() for p, s in
                       zip(c.slots("pred_<target><grid>"), c.slots("sigma_<target><grid>"))], axis=0)),
]


def clauses(cell):
    """A "null when" cell's clauses, its remarks in parentheses left out."""
    text = cell
    while re.search(r"\([^()]*\)", text):
        text = re.sub(r"\s*\([^()]*\)", "", text)
    return [c.strip() for c in re.split(r",\s*(?:or\s+)?", text) if c.strip()]


def clause_rule(clause):
    """The rule of a clause and its arguments; the rule is None where the test
    cannot compute the rows."""
    for pattern, rule in NULL_WHEN:
        m = re.fullmatch(pattern, clause)
        if m:
            return rule, m.groups()
    raise KeyError(clause)


def null_faults(table_rows, slots_of):
    """Each field of the rows against its clauses, in every slot that has it."""
    faults = []
    for row in table_rows:
        cell = row[4]
        try:
            rules = [clause_rule(c) for c in clauses(cell)]
        except KeyError as e:
            faults.append(f"{row[0]}: a null-when clause the test does not know: {e}")
            continue
        for slot, name in slots_of(first_cell_name(row)):
            field = slot.column(name)
            actual = field.is_null().to_numpy()
            masks = [None if rule is None else np.asarray(rule(slot, *args), bool) for rule, args in rules]
            expected = np.zeros(slot.n, bool)
            for m in masks:
                if m is not None:
                    expected = expected | m
            exact = all(m is not None for m in masks)
            wrong = np.flatnonzero(actual != expected) if exact else np.flatnonzero(expected & ~actual)
            if wrong.size:
                faults.append(f"{slot.spec['name']}: {field.name} on rows {wrong.tolist()}: "
                              f"null {actual[wrong].tolist()}, the page says {cell!r}")
    return faults


def field_slots(spec, df, out, pattern):
    """(slot, field pattern with its level) of each field of a pattern in a
    run's output: per target, grid label, decay label and quantile level."""
    targets = [t if isinstance(t, str) else t.get("name", t["column"]) for t in spec.get("targets", [])]
    decays = [c.removeprefix("n_eff") for c in out.columns if c.startswith("n_eff")] or [""]
    found = []
    for t in targets or [""]:
        grids = [""]
        if "<grid>" in pattern:
            grids = sorted({c.split("@")[0].removeprefix(f"pred_{t}") for c in out.columns
                            if c.startswith(f"pred_{t}")})
            grids = [g for g in grids if g == "" or (g.startswith("__") and g not in ("__selected", "__averaged"))]
        for d in decays:
            for g in grids:
                for q in [str(v) for v in spec.get("resid_quantiles", [])] or [""]:
                    name = pattern.replace("<q>", q)
                    full = name.replace("<target>", t).replace("<grid>", g)
                    if full + d in out.columns or (full in out.columns and d == decays[0]):
                        found.append((Slot(spec, df, out, t, g, d), name))
    return found


def test_the_shared_fields_are_null_when_the_page_says():
    df = null_frame()
    rows = doc_table(h2=SHARED_FIELDS)
    faults = []
    for specs in doc_examples():
        specs = [dict({k: v for k, v in s.items() if k != "coef_every"},
                      **({} if "group" in s else {"group": "sym"})) for s in specs]
        outs = kr.ModelBank(json.dumps(specs)).fit_predict(df)
        for spec, series in zip(specs, outs):
            out = series.struct.unnest()
            faults += null_faults(rows, lambda p, spec=spec, out=out: field_slots(spec, df, out, p))
    assert not faults, "\n".join(faults)


def predicting_spec(kind):
    """A spec of the first example model of a predicting kind that runs with
    every residual output on, over targets y (hit for a logistic loss) and the
    constant y2, in the groups of sym, with two decay slots per target."""
    for example in (s for specs in doc_examples() for s in specs if s["model"]["type"] == kind):
        h = example.get("halflife", example["model"].get("level_halflife"))
        first = example["targets"][0]
        spec = {"name": kind, "features": example["features"],
                "model": {k: v for k, v in example["model"].items() if k != "level_halflife"},
                "targets": [first if isinstance(first, str) else first["column"], "y2"],
                "halflife": h if isinstance(h, list) else [h, 4 * h], "group": "sym",
                "emit_sigma": True, "emit_resid_z": True, "emit_metrics": True, "conformal": 0.8,
                "resid_quantiles": [0.5], "emit_autocorr": True, "emit_drift": True,
                "emit_averaged": True, "emit_selected": True,
                "emit_error_inflation": kind == "ew_ridge"}
        try:
            kr.validate_spec(json.dumps(spec))
        except ValueError:
            continue
        return spec
    raise AssertionError(f"{kind}: no example runs with every residual output on")


def test_the_predicting_fields_are_null_when_the_page_says():
    df = null_frame()
    specs = [predicting_spec(k) for k in kr.model_kinds() if predicts(k)]
    rows = doc_table(h2=SHARED_FIELDS) + doc_table(h2=PREDICTING_FIELDS)
    faults = []
    for spec, series in zip(specs, kr.ModelBank(json.dumps(specs)).fit_predict(df)):
        out = series.struct.unnest()
        faults += null_faults(rows, lambda p, spec=spec, out=out: field_slots(spec, df, out, p))
    assert not faults, "\n".join(faults)


def test_the_marginal_query_has_the_columns_the_page_lists():
    listed = doc_names(kind="marginal", h4="The `marginal()` query")
    df = doc_frame()
    seen = []
    for specs in doc_examples():
        if any(s["model"]["type"] == "marginal" for s in specs):
            bank = kr.ModelBank(json.dumps(specs))
            bank.fit_predict(df)
            seen += [bank.marginal(i).columns for i, s in enumerate(specs)
                     if s["model"]["type"] == "marginal"]
    # Each query's columns in the table's order; the examples between them have
    # lags and bins, so every column of the table shows.
    assert all([c for c in listed if c in cols] == cols for cols in seen)
    assert {c for cols in seen for c in cols} == set(listed)


def closed_columns():
    """The closed-groups table: per row, its columns, whether the frame always
    has them, and the kinds' names its "in the frame" cell gives."""
    rows = []
    for row in doc_table(h2="Closed groups", first="columns"):
        names = re.findall(r"`(\w+)`", row[0])
        if "pair_" in names:  # pair_feature, pair_target, then pair_ and each query column
            query = listed_pairs()
            names = names[:2] + ["pair_" + c for c in query[query.index("n_eff"):]]
        rows.append((names, row[1] == "always"))
    return rows


def closing_example(kind):
    """The first page example of the kind that closes groups by day."""
    return next(dict({k: v for k, v in s.items() if k != "coef_every"}, group="day",
                     group_close="monotone")
                for specs in doc_examples() for s in specs
                if s["model"]["type"] == kind and "label_delay" not in s and not s["model"].get("a"))


def filled_by_kind():
    """Per kind, the columns the kind table says it fills beyond the shared ones."""
    table = doc_table(h2="Closed groups", first="kind")
    filled = {}
    for row in table:
        named = re.findall(r"`(\w+)`", row[1])
        if row[1].startswith("as `"):
            named = next(re.findall(r"`(\w+)`", r[1]) for r in table if f"`{named[0]}`" in r[0])
        if row[1] == "the pair columns":
            named = [c for names, _ in closed_columns() for c in names if c.startswith("pair_")]
        columns = [c for names, _ in closed_columns() for c in names]
        for kind in re.findall(r"`(\w+)`", row[0]):
            filled[kind] = [c for c in named if c in columns]  # not the options named
    return filled


def test_closed_groups_have_the_columns_the_page_lists():
    """The frame's columns come in the page's order, depend on the bank's specs
    alone, and each kind fills exactly what the kind table gives it."""
    order = [c for names, _ in closed_columns() for c in names]
    always = [c for names, on in closed_columns() if on for c in names]
    filled = filled_by_kind()
    assert sorted(filled) == sorted(kr.model_kinds())
    shared = re.findall(r"`(\w+)`", DOC_TEXT.split("So each kind fills, besides", 1)[1].split(":", 1)[0])
    df = doc_frame()
    for kind in kr.model_kinds():
        spec = closing_example(kind)
        bank = kr.ModelBank(json.dumps([spec]))
        out = bank.fit_predict(df)[0].struct.unnest()
        closed = bank.closed_groups()
        assert closed.height > 0, kind
        # The example gives every option its kind's columns depend on (lags, pca, bins).
        assert closed.columns == [c for c in order if c in always or c in filled[kind]], kind
        assert bank.closed_groups().columns == closed.columns, f"{kind}: an empty queue's columns"
        kept = {c for c in closed.columns if closed[c].null_count() < closed.height}
        expected = set(shared) - {"session"} - ({"clock_min", "clock_max"} if "clock" not in spec else set())
        assert kept == expected | set(filled[kind]), kind
        # `coef` is the coef field of the group's last usable row.
        for row in closed.iter_rows(named=True) if "coef" in filled[kind] else []:
            field = out["coef" + row["instance"]].filter(
                (df["day"] == int(row["group"])) & out["coef" + row["instance"]].is_not_null())
            assert row["coef"] == field[-1].to_list(), kind
    # One bank of every kind has every column, in the page's order.
    bank = kr.ModelBank(json.dumps([dict(closing_example(k), name=k) for k in kr.model_kinds()]))
    bank.fit_predict(df)
    assert bank.closed_groups().columns == order
    # Closing at session changes, a row carries its session.
    spec = dict(closing_example("ew_ridge"), group="sym", session="day", group_close="session")
    bank = kr.ModelBank(json.dumps([spec]))
    bank.fit_predict(df)
    closed = bank.closed_groups()
    assert closed.height > 0 and closed["session"].null_count() == 0


def listed_pairs():
    return doc_names(kind="marginal", h4="The `marginal()` query")


def test_a_row_not_usable_is_null_throughout_and_nothing_is_nan():
    """The page's reading rules: every field of a row that is not usable is null
    (its `n_eff` and every statistic of every kind), and no output is NaN."""
    df = null_frame()
    for specs in doc_examples():
        specs = [dict(s, **({} if "group" in s else {"group": "sym"})) for s in specs]
        for spec, series in zip(specs, kr.ModelBank(json.dumps(specs)).fit_predict(df)):
            out = series.struct.unnest()
            unusable = ~Slot(spec, df, out).usable
            for name in out.columns:
                col = out[name]
                assert col.filter(pl.Series(unusable)).null_count() == unusable.sum(), \
                    f"{spec['name']}: {name} has a value on a row that is not usable"
                values = (col.explode(empty_as_null=False, keep_nulls=False)
                          if col.dtype == pl.List(pl.Float64) else col)
                if values.dtype == pl.Float64:
                    assert not values.is_nan().any(), f"{spec['name']}: {name} holds NaN"


# ---- the kinds' own statements, by experiment ----------------------------------------
#
# What the page says a kind computes is tried against an independent computation of
# the rule it writes out, on data where the rule shows.

def kind_fields_named(pattern, spec, columns):
    return [c for c in columns if field_regex(pattern, spec).fullmatch(c.split("@")[0])]


def test_the_kinds_fields_said_null_as_another_are_null_on_its_rows():
    df = null_frame()
    same_as = {kind: [(first_cell_name(r), m[1]) for r in doc_table(kind=kind, h4="Output fields")
                      if (m := re.fullmatch(r"as `([^`]+)`", r[4]))]
               for kind in kr.model_kinds()}
    checked = 0
    for specs in doc_examples():
        if not any(same_as[s["model"]["type"]] for s in specs):
            continue
        for spec, series in zip(specs, kr.ModelBank(json.dumps(specs)).fit_predict(df)):
            out = series.struct.unnest()
            for pattern, other in same_as[spec["model"]["type"]]:
                (other,) = kind_fields_named(other, spec, out.columns)
                for name in kind_fields_named(pattern, spec, out.columns):
                    assert (out[name].is_null() == out[other].is_null()).all(), \
                        f"{spec['name']}: {name} is not null as {other}"
                    checked += 1
    assert checked >= 4


def test_micro_names_the_nearest_cluster_on_outlier_rows():
    """`cluster` is given on outlier rows, and `micro` names a new micro-cluster
    by the next id."""
    spec = next(s for specs in doc_examples() for s in specs if s["model"]["type"] == "micro")
    out = kr.ModelBank(json.dumps([dict(spec, min_periods=0)])).fit_predict(doc_frame(1500))[0]
    out = out.struct.unnest()
    outliers = out.filter(pl.col("outlier"))
    assert outliers["cluster"].is_not_null().sum() > outliers.height / 2
    first_seen = list(dict.fromkeys(out["micro"].drop_nulls().to_list()))
    assert first_seen == list(range(len(first_seen)))


def test_micro_takes_a_row_while_the_radius_stays_within_eps_times_root_features():
    """The rule the page writes out: the nearest potential micro-cluster, of
    weight n and radius r, takes a row at distance d when r^2 n / (n + 1) +
    d^2 n / (n + 1)^2 <= features x eps^2, whatever d alone is. Raw distances
    (no standardize) and no decay, so the state `coef` gives after a row is the
    state the next row meets."""
    rng = np.random.default_rng(4)
    centres = np.array([[0.0, 0.0], [4.0, 1.0], [-3.0, 3.0]])
    x = centres[rng.integers(0, 3, 2000)] + rng.normal(scale=0.6, size=(2000, 2))
    x[rng.random(2000) < 0.05] *= 3  # rows far out
    eps = 0.5
    spec = {"name": "m", "model": {"type": "micro", "eps": eps, "standardize": False},
            "features": ["x1", "x2"], "halflife": "inf", "coef_every": 1, "min_periods": 0}
    out = kr.ModelBank(json.dumps([spec])).fit_predict(pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1]}))
    out = out[0].struct.unnest()
    coef, outlier = out["coef"].to_list(), out["outlier"].to_list()
    bound = 2 * eps ** 2
    taken = far_taken = 0
    for t in range(1, len(x)):
        if not coef[t - 1]:
            continue
        # per potential micro-cluster: its id, label, weight, radius, centre
        mc = np.array(coef[t - 1]).reshape(-1, 6)
        d2 = ((x[t] - mc[:, 4:]) ** 2).sum(axis=1)
        near = d2.argmin()
        n, r = mc[near, 2], mc[near, 3]
        grown = r * r * n / (n + 1) + d2[near] * n / (n + 1) ** 2
        if abs(grown - bound) < 1e-9:
            continue  # too near the bound for the radius's printed digits
        assert outlier[t] == (grown > bound), (t, grown, bound)
        taken += not outlier[t]
        far_taken += not outlier[t] and d2[near] > bound
    # Both sides met, and rows beyond eps x sqrt(features) taken.
    assert taken > 1000 and outlier[1:].count(True) > 50 and far_taken > 100


def hmm_frame(n=400, seed=1):
    """Two features from a two-state chain, with the states' means, covariances
    and transition matrix."""
    rng = np.random.default_rng(seed)
    means = np.array([[0.0, 0.0], [2.0, 1.0]])
    covs = np.array([[[1.0, 0.3], [0.3, 1.0]], [[0.5, 0.0], [0.0, 2.0]]])
    trans = np.array([[0.95, 0.05], [0.1, 0.9]])
    state, rows = 0, []
    for _ in range(n):
        rows.append(rng.multivariate_normal(means[state], covs[state]))
        state = rng.choice(2, p=trans[state])
    x = np.array(rows)
    return pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1]}), means, covs, trans


def gaussian_logpdf(x, mean, cov):
    chol = np.linalg.cholesky(cov)
    z = np.linalg.solve(chol, x - mean)
    return -0.5 * len(x) * math.log(2 * math.pi) - np.log(np.diag(chol)).sum() - 0.5 * z @ z


def forward_filter(x, means, covs, trans, halflife=None, prior=0.0, transition_prior=1.0):
    """Each row's log predictive density. Without `halflife` the states and
    transitions stay as given; with it they learn, the given states counting
    as one row each, their prior fading like it."""
    k, d = means.shape
    means, covs = means.copy(), covs.copy()
    weight, scale, counts = np.ones(k), np.ones(k), np.zeros((k, k))
    p, out = np.full(k, 1 / k), []
    for t, row in enumerate(x):
        if halflife is not None:
            r = counts + transition_prior
            trans = r / r.sum(axis=1, keepdims=True)
        ll = np.array([gaussian_logpdf(row, means[j], covs[j] + prior * scale[j] * np.eye(d))
                       for j in range(k)])
        h = np.log(p @ trans) + ll
        top = h.max()
        out.append(top + math.log(np.exp(h - top).sum()))
        post = np.exp(h - top) / np.exp(h - top).sum()
        if halflife is not None:
            lam = 1.0 if t == 0 else 2 ** (-1 / halflife)
            xi = p[:, None] * trans * np.exp(ll - ll.max())[None, :]
            counts = lam * counts + xi / xi.sum()
            for j in range(k):
                old = lam * weight[j]
                weight[j] = old + post[j]
                share, keep = post[j] / weight[j], old / weight[j]
                dev = row - means[j]
                covs[j] = keep * covs[j] + keep * share * np.outer(dev, dev)
                means[j] = means[j] + share * dev
                scale[j] *= keep
        p = post
    return np.array(out)


def test_hmm_with_given_states_filters_on_covs_plus_the_prior():
    df, means, covs, trans = hmm_frame()
    x = df.to_numpy()
    uniform = np.full((2, 2), 0.5)

    def logl(**model):
        spec = {"name": "h", "model": {"type": "hmm", "k": 2, "means": means.ravel().tolist(),
                                       "covs": covs.ravel().tolist(), **model},
                "features": ["x1", "x2"], "halflife": 50, "min_periods": 0}
        return kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.field("logl").to_numpy()

    cases = [  # (the model's options, the filter the page says it runs)
        ({"precision_prior": 1.0, "learn": False, "transition": trans.ravel().tolist()},
         forward_filter(x, means, covs + np.eye(2), trans)),
        ({"precision_prior": 0.5, "learn": False}, forward_filter(x, means, covs + 0.5 * np.eye(2), uniform)),
        ({"precision_prior": 1.0, "learn": False, "transition": trans.ravel().tolist(),
          "transition_prior": 0}, forward_filter(x, means, covs + np.eye(2), uniform)),
        ({"precision_prior": 1.0}, forward_filter(x, means, covs, None, halflife=50, prior=1.0)),
    ]
    for model, expected in cases:
        np.testing.assert_allclose(logl(**model), expected, rtol=0, atol=1e-12, err_msg=str(model))
    # The prior does not fade with `learn` off: the filter on the given covs alone differs.
    assert np.abs(logl(precision_prior=1.0, learn=False, transition=trans.ravel().tolist())
                  - forward_filter(x, means, covs, trans)).max() > 1


def correlation_frame(n, jump=None, seed=7):
    """Two features whose correlation jumps from 0 to 0.9 at row `jump`."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(n, 2))
    rho = np.where(np.arange(n) < (n if jump is None else jump), 0.0, 0.9)
    return pl.DataFrame({"x1": z[:, 0], "x2": rho * z[:, 0] + np.sqrt(1 - rho ** 2) * z[:, 1]})


def corrchange(df, **model):
    spec = {"name": "c", "model": {"type": "corrchange", **model}, "features": ["x1", "x2"]}
    return kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()


def stated_statistic_rows(model, flags):
    """The rows the page says evaluate a statistic, given the rows that flag,
    and the rows among them without `crit`."""
    n, span = len(flags), model["span_rows"]
    evaluated, no_crit = np.zeros(n, bool), np.zeros(n, bool)
    kind = model.get("kind", "monitor")
    if kind == "monitor":
        evaluated[span - 1::span] = True
    elif kind == "window":
        filled, since_draw = 0, None
        for r in range(n):
            filled += 1
            if filled >= 2 * span:
                evaluated[r] = True
                no_crit[r] = since_draw is None
                since_draw = 0 if since_draw is None or since_draw >= model.get("permute_every", 50) \
                    else since_draw + 1
            if flags[r] and model.get("reset"):
                filled, since_draw = 0, None
    else:
        r, monitor = 0, model.get("monitor_rows", span)
        while r < n:
            r += span  # the history
            for m in range(monitor):
                if r >= n:
                    break
                evaluated[r] = m >= 1
                r += 1
                if flags[r - 1]:
                    break
    return evaluated, no_crit


def test_corrchange_evaluates_the_rows_the_page_says():
    df = correlation_frame(1500, jump=600)
    for model in ({"span_rows": 40}, {"kind": "window", "span_rows": 30, "n_perm": 50, "seed": 1},
                  {"kind": "window", "span_rows": 30, "n_perm": 50, "seed": 1, "reset": True},
                  {"kind": "sequential", "span_rows": 200, "monitor_rows": 100},
                  {"kind": "sequential", "span_rows": 40, "monitor_rows": 10}):
        out = corrchange(df, **model)
        flags = out["flag"].fill_null(False).to_numpy()
        evaluated, no_crit = stated_statistic_rows(model, flags)
        for name in ("flag", "since_flag"):
            assert (out[name].is_not_null().to_numpy() == evaluated).all(), f"{model}: {name}"
        assert (out["crit"].is_null().to_numpy() == (~evaluated | no_crit)).all(), f"{model}: crit"
        assert flags.any(), model
    # Each window is a test of its own: one change raises a run of flags.
    flags = corrchange(df, kind="window", span_rows=30, n_perm=50, seed=1)["flag"].fill_null(False)
    assert flags[600:700].sum() >= 10


def test_corrchange_sequential_misses_a_change_early_in_a_history():
    # With span_rows 200 and monitor_rows 100 (and no flag before row 900 on this
    # stream), rows 600 to 799 are a history and 800 to 899 are monitored.
    model = {"kind": "sequential", "span_rows": 200, "monitor_rows": 100}
    assert not corrchange(correlation_frame(1000, seed=2), **model)["flag"].fill_null(False)[:900].any()
    flagged = {jump: corrchange(correlation_frame(1000, jump, seed=2), **model)["flag"].fill_null(False)
               for jump in (520, 650, 700)}
    assert flagged[520][500:600].any()  # in a monitored stretch
    assert not flagged[650][600:900].any()  # 50 rows into a history
    assert flagged[700][800:900].any()  # 100 rows into it: in the next monitored stretch


def bocpd_outputs(x, hazard=250.0, kappa=1.0, nu=None, scale=1.0, mean=0.0):
    """Per row (p_change, run_mode, run_mean, pred_ of each feature, logscore) of
    change-point detection over every run length with the page's segment model
    under `"diag"`: a Student t per feature."""
    d = x.shape[1]
    nu = d + 2 if nu is None else nu
    lgamma = np.vectorize(math.lgamma)
    # Per run, newest first: its length (= its rows), mean and sum of squares.
    n, m, ss = np.zeros(1), np.zeros((1, d)), np.zeros((1, d))
    logjoint, out = np.array([0.0]), []
    for row in x:
        post = np.exp(logjoint - np.logaddexp.reduce(logjoint))
        kn, nn = kappa + n[:, None], nu + n[:, None]
        centre = (kappa * mean + n[:, None] * m) / kn
        s2 = (scale + ss + n[:, None] * kappa * (m - mean) ** 2 / kn) * (kn + 1) / (kn * nn)
        dens = (lgamma((nn + 1) / 2) - lgamma(nn / 2) - 0.5 * np.log(s2 * nn * math.pi)
                - (nn + 1) / 2 * np.log1p((row - centre) ** 2 / s2 / nn)).sum(axis=1)
        grow = dens + logjoint
        joint = np.concatenate([[np.logaddexp.reduce(grow) - math.log(hazard)], grow + math.log1p(-1 / hazard)])
        p_change = math.exp(np.logaddexp(joint[0], joint[1]) - np.logaddexp.reduce(joint))
        out.append([p_change, n[np.argmax(post)], post @ n, *(post @ centre),
                    np.logaddexp.reduce(np.log(post) + dens)])
        dev = row - m
        ss = np.vstack([np.zeros(d), ss + (n / (n + 1))[:, None] * dev ** 2])
        m = np.vstack([np.zeros(d), m + dev / (n + 1)[:, None]])
        n = np.concatenate([[0.0], n + 1])
        logjoint = joint
    return np.array(out)


def test_bocpd_runs_the_segment_model_the_page_gives():
    """Returns of variance 1e-4 whose mean shifts by 3 standard deviations at row 150."""
    rng = np.random.default_rng(3)
    x = np.vstack([rng.normal(0, 0.01, (150, 2)), rng.normal(0.03, 0.01, (150, 2))])
    df = pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1]})
    fields = ["p_change", "run_mode", "run_mean", "pred_x1", "pred_x2", "logscore"]
    runs = {}
    for prior in (None, [4e-4]):
        model = {"type": "bocpd", "prune_below": 0, **({"prior_scale": prior} if prior else {})}
        spec = {"name": "b", "model": model, "features": ["x1", "x2"], "min_periods": 0}
        got = kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()
        got = got.select(fields).to_numpy().astype(float)
        expected = bocpd_outputs(x, scale=prior[0] if prior else 1.0)
        np.testing.assert_allclose(got, expected, rtol=1e-11, atol=1e-14, err_msg=str(prior))
        runs[str(prior)] = got[:, 1]
    # The default prior does not see the shift; one scaled to the data does, a few rows on.
    assert (np.diff(runs["None"]) == 1).all()
    assert runs["[0.0004]"][155] < 10


def test_ew_class_prior_fades_from_each_class_first_row():
    """Two of three classes are first seen at row 80: their prior starts then."""
    rng = np.random.default_rng(11)
    n, classes, halflife, prior = 600, ["up", "down", "flat"], 50, 5.0
    label = rng.choice(3, n, p=[0.5, 0.3, 0.2])
    label[:80] = 0
    x = rng.normal(size=(n, 2)) + np.array([[0, 0], [1, 0], [0, 1]])[label]
    df = pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "label": [classes[c] for c in label]})
    spec = {"name": "e", "model": {"type": "ew_class", "classes": classes, "precision_prior": prior},
            "features": ["x1", "x2"], "targets": ["label"], "halflife": halflife, "min_periods": 0}
    out = kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()
    got = out.select([f"p_{c}" for c in classes]).to_numpy().astype(float)

    def probabilities(clock_from_class):
        weight, mean, cov = np.zeros(3), np.zeros((3, 2)), np.zeros((3, 2, 2))
        first, rows = np.zeros(3), []
        for t, (row, c) in enumerate(zip(x, label)):
            score = np.full(3, -np.inf)
            for j in np.flatnonzero(weight > 0):
                # precision_prior x w1 2^(-T/h) / W, T from the class's (or the group's) first
                # row to the last row learned
                ridge = prior * 2 ** (-(t - 1 - (first[j] if clock_from_class else 0)) / halflife) / weight[j]
                chol = np.linalg.cholesky(cov[j] + ridge * np.eye(2))
                z = np.linalg.solve(chol, row - mean[j])
                score[j] = math.log(weight[j] / weight.sum()) - np.log(np.diag(chol)).sum() - 0.5 * z @ z
            e = np.exp(score - score.max()) if weight.any() else np.full(3, np.nan)
            rows.append(e / e.sum())
            weight *= 1.0 if t == 0 else 2 ** (-1 / halflife)
            if weight[c] == 0:
                first[c] = t
            old = weight[c]
            weight[c] += 1
            dev = row - mean[c]
            cov[c] = old / weight[c] * (cov[c] + np.outer(dev, dev) / weight[c])
            mean[c] += dev / weight[c]
        return np.array(rows)

    ready = ~np.isnan(got[:, 0])
    np.testing.assert_allclose(got[ready], probabilities(True)[ready], rtol=0, atol=1e-12)
    assert np.abs(got[ready] - probabilities(False)[ready]).max() > 0.01


def test_rcov_bandwidth_0_is_the_realised_covariance_of_the_jittered_returns():
    rng = np.random.default_rng(2)
    returns = rng.normal(size=(400, 2)) * np.array([1.0, 2.0])
    df = pl.DataFrame({"x1": returns[:, 0], "x2": returns[:, 1], "day": np.arange(400) // 200})
    block = returns[:200]  # day 0 closes when day 1 starts

    def closed(model):
        spec = {"name": "r", "model": {"type": "rcov", **model}, "features": ["x1", "x2"],
                "group": "day", "group_close": "monotone"}
        bank = kr.ModelBank(json.dumps([spec]))
        bank.fit_predict(df)
        return bank.closed_groups().row(0, named=True)

    upper = np.triu_indices(2)
    plain = block.T @ block
    np.testing.assert_allclose(closed({"kind": "plain"})["rcov"], plain[upper], rtol=1e-13)
    for m in (1, 2, 3):
        first = sum(p / m * block[p - 1] for p in range(1, m + 1))
        last = sum((m - c) / m * block[len(block) - m + c] for c in range(m))
        jittered = np.vstack([first, block[m:-m], last])
        row = closed({"bandwidth": 0, "jitter": m})
        np.testing.assert_allclose(row["rcov"], (jittered.T @ jittered)[upper], rtol=1e-13)
        assert row["rcov_n"] == len(block) - 2 * (m - 1)
        assert (np.abs(np.array(row["rcov"]) - plain[upper]).max() > 1) == (m > 1)


def ar1(n, phi, seed):
    rng = np.random.default_rng(seed)
    x = np.zeros(n)
    for t in range(1, n):
        x[t] = phi * x[t - 1] + rng.normal()
    return x


def test_marginal_lag_columns_are_centred_at_each_rows_running_mean():
    n = 2000
    x = ar1(n, 0.6, 4)
    y = 0.5 * np.concatenate([[0.0], x[:-1]]) + np.random.default_rng(5).normal(size=n)
    df = pl.DataFrame({"x": x, "y": y})
    for halflife in ("inf", 200):
        spec = {"name": "m", "model": {"type": "marginal", "lags": [1, 3]}, "features": ["x"],
                "targets": ["y"], "halflife": halflife}
        bank = kr.ModelBank(json.dumps([spec]))
        bank.fit_predict(df)
        got = bank.marginal(0).row(0, named=True)
        for at, lag in enumerate([1, 3]):
            weight = mx = my = vx = vy = cxx = cyy = cxy = cyx = 0.0
            for t in range(n):
                lam = 1.0 if t == 0 or halflife == "inf" else 2 ** (-1 / halflife)
                keep, gain = lam * weight / (lam * weight + 1), 1 / (lam * weight + 1)
                dx, dy = x[t] - mx, y[t] - my
                px, py = (x[t - lag] - mx, y[t - lag] - my) if t >= lag else (0.0, 0.0)
                cxx, cyy = keep * cxx + keep * gain * dx * px, keep * cyy + keep * gain * dy * py
                cxy, cyx = keep * cxy + keep * gain * dx * py, keep * cyx + keep * gain * dy * px
                vx, vy = keep * vx + keep * gain * dx * dx, keep * vy + keep * gain * dy * dy
                mx, my, weight = mx + gain * dx, my + gain * dy, lam * weight + 1
            expected = [cxx / vx, cyy / vy, cxy / math.sqrt(vx * vy), cyx / math.sqrt(vx * vy)]
            found = [got[c][at] for c in ("lagcorr_xx", "lagcorr_yy", "lagcorr_xy", "lagcorr_yx")]
            np.testing.assert_allclose(found, expected, rtol=1e-12, err_msg=f"{halflife} lag {lag}")
    # Not the sample autocorrelation, which differs in the third digit here.
    assert abs(got["lagcorr_xx"][0] - np.corrcoef(x[1:], x[:-1])[0, 1]) > 1e-3


def test_marginal_bins_count_the_rows_held_before_the_edges():
    rng = np.random.default_rng(2)
    df = pl.DataFrame({"x": rng.normal(size=300), "y": rng.normal(size=300)})
    for halflife in ("inf", 50):
        spec = {"name": "m", "model": {"type": "marginal", "bins": 4, "bin_warm_rows": 100},
                "features": ["x"], "targets": ["y"], "halflife": halflife}
        for rows in (99, 100, 300):
            bank = kr.ModelBank(json.dumps([spec]))
            bank.fit_predict(df.head(rows))
            got = bank.marginal(0).row(0, named=True)
            if rows < 100:
                assert got["bin_n"] == [] and got["bin_edges"] == []
            else:
                assert math.isclose(sum(got["bin_n"]), got["n_eff"], rel_tol=1e-12)
                if halflife == "inf" and rows == 100:
                    assert got["bin_n"] == [25.0] * 4  # the held rows, cut at their quartiles


def test_residual_autocorr_runs_over_the_residuals_as_the_page_says():
    """Residuals of AR(1) noise, a target missing on some rows and weights that the
    statistic does not read."""
    rng = np.random.default_rng(5)
    n = 1500
    x = rng.normal(size=n)
    y = x + ar1(n, 0.5, 6)
    y[rng.uniform(size=n) < 0.05] = np.nan
    df = pl.DataFrame({"x": x, "y": y, "w": rng.uniform(0.2, 2, n)}).with_columns(pl.col("y").fill_nan(None))
    for halflife, lag in ((100, 1), (100, 2), ("inf", 1)):
        spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
                "halflife": halflife, "weight": "w", "emit_autocorr": True, "resid_autocorr_lag": lag}
        out = kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()
        resid = out["resid_y"].cast(pl.Float64).fill_null(np.nan).to_numpy()
        got = out["autocorr_y"].cast(pl.Float64).fill_null(np.nan).to_numpy()
        m = v = c = count = 0.0
        back, expected = [], []
        for t in range(n):
            expected.append(np.clip(c / v, -1, 1) if len(back) > lag and v > 0 else np.nan)
            if np.isnan(resid[t]):
                continue  # no residual: the sums do not age
            b = (1.0 if t == 0 or halflife == "inf" else 2 ** (-1 / halflife)) * count
            e = resid[t]
            back = (back + [e])[-(lag + 1):]
            c = (b * c + b * (e - m) * (back[0] - m) / (1 + b)) / (1 + b) if len(back) > lag else b * c / (1 + b)
            v = (b * v + b * (e - m) ** 2 / (1 + b)) / (1 + b)
            m, count = m + (e - m) / (1 + b), 1 + b
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-15, err_msg=f"{halflife} lag {lag}")


def conformal_run(rate, seed=0, n=1500):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    df = pl.DataFrame({"x": x, "y": x + rng.normal(size=n), "w": rng.uniform(0.5, 1.5, n)})
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
            "halflife": 200, "weight": "w", "conformal": 0.9, "conformal_rate": rate, "emit_sigma": True}
    return df, kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()


def test_the_conformal_radius_moves_as_the_page_says():
    z = 1.6448536269514722  # the normal quantile of 0.95
    for rate in (0.05, 0.001):
        df, out = conformal_run(rate)
        pred, resid, sigma, lo = (out[c].cast(pl.Float64).fill_null(np.nan).to_numpy()
                                  for c in ("pred_y", "resid_y", "sigma_y", "lo_y"))
        radius, expected = np.nan, []
        for t in range(df.height):
            expected.append(radius)
            if np.isnan(resid[t]):
                continue
            if np.isnan(radius):
                radius = sigma[t] * z if sigma[t] > 0 else np.nan
                continue
            miss = abs(resid[t]) > radius
            step = 0.9 if miss else -(1 - 0.9)
            radius = max(0.0, radius + rate * sigma[t] * df["w"][t] * step)
        np.testing.assert_allclose(pred - lo, expected, rtol=1e-8, err_msg=str(rate))
    # A start far off, worked off at 0.001 over thousands of rows, at 0.05 within hundreds.
    df, slow = conformal_run(0.001)
    _, fast = conformal_run(0.05)
    held = [((df["y"] >= o["lo_y"]) & (df["y"] <= o["hi_y"])).drop_nulls().mean() for o in (slow, fast)]
    assert held[0] < 0.7 and abs(held[1] - 0.9) < 0.03, held


def test_huber_scales_by_the_spread_sigma_gives():
    """One row in ten is shifted by noise 20 times the others': solved on every
    row, huber is least squares reweighted by the decayed spread of every earlier
    residual, outliers' included."""
    rng = np.random.default_rng(9)
    n, halflife, delta, ridge = 800, 100, 1.5, 1e-6
    x = rng.normal(size=(n, 2))
    y = x @ np.array([1.0, -0.5]) + rng.normal(size=n)
    shifted = rng.uniform(size=n) < 0.1
    y[shifted] += rng.normal(0, 20, shifted.sum())
    df = pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "y": y})
    spec = {"name": "h", "model": {"type": "huber", "huber_delta": delta, "solve_every": 0},
            "features": ["x1", "x2"], "targets": ["y"], "halflife": halflife, "emit_sigma": True}
    out = kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.unnest()
    got_pred, got_sigma = (out[c].cast(pl.Float64).fill_null(np.nan).to_numpy() for c in ("pred_y", "sigma_y"))

    weight = sq = sq_weight = learned = cross_y = 0.0
    mean, cov, cross = np.zeros(2), np.zeros((2, 2)), np.zeros(2)
    beta, preds, spreads = None, [], []
    for t in range(n):
        lam = 1.0 if t == 0 else 2 ** (-1 / halflife)
        pred = beta[0] + x[t] @ beta[1:] if beta is not None and learned >= 3 else np.nan
        sq_weight *= lam
        preds.append(pred)
        spreads.append(math.sqrt(sq) if sq_weight > 0 else np.nan)
        spread = math.sqrt(sq) if sq > 0 else 1.0
        r = y[t] - pred
        w = 1.0 if np.isnan(pred) or abs(r) <= delta * spread else delta * spread / abs(r)
        old = lam * weight
        weight = old + w
        keep, gain = old / weight, w / weight
        dev = x[t] - mean
        cross = keep * cross + keep * gain * (y[t] - cross_y) * dev
        cov = keep * cov + keep * gain * np.outer(dev, dev)
        mean, cross_y = mean + gain * dev, cross_y + gain * (y[t] - cross_y)
        if not np.isnan(pred):
            sq = ((y[t] - pred) ** 2 + sq_weight * sq) / (1 + sq_weight)
            sq_weight += 1
        learned = lam * learned + 1
        slope = np.linalg.solve(cov + ridge * np.eye(2), cross)
        beta = np.concatenate([[cross_y - mean @ slope], slope])
    np.testing.assert_allclose(got_pred, preds, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(got_sigma, spreads, rtol=1e-12)
    assert 5 < got_sigma[-1] < 9  # near the sqrt(0.9 + 0.1 x 20^2) = 6.4 the page gives


def test_seqtest_bets_as_the_page_says():
    rng = np.random.default_rng(1)
    y = rng.normal(0.1, 1, 500)
    y[rng.uniform(size=500) < 0.05] = 0
    spec = {"name": "s", "model": {"type": "seqtest"}, "features": [], "targets": ["y"]}
    got = kr.ModelBank(json.dumps([spec])).fit_predict(pl.DataFrame({"y": y}))[0].struct.unnest()
    pos = neg = 0
    log_pos = log_neg = 0.0
    expected = []
    for value in y:
        expected.append((log_pos, log_neg, pos, neg))
        if value == 0:
            continue
        sign = 1 if value > 0 else -1
        stake_pos, stake_neg = max((pos - neg) / (pos + neg + 1), 0), max((neg - pos) / (pos + neg + 1), 0)
        log_pos += math.log1p(sign * stake_pos)
        log_neg += math.log1p(-sign * stake_neg)
        pos, neg = pos + (sign > 0), neg + (sign < 0)
    np.testing.assert_allclose(got.select("log_e_pos_y", "log_e_neg_y", "n_pos_y", "n_neg_y").to_numpy(),
                               expected, rtol=1e-12, atol=1e-15)


def standardizing_variances(x, halflife, floor):
    """Per row, after it: each feature's v, the larger of its decayed variance and
    `floor` x its long-run variance (8 times the halflife, each value held to 10
    long-run standard deviations, started at the squared median absolute deviation
    of the first five values)."""
    n, p = x.shape
    weight, mean, var = 0.0, np.zeros(p), np.zeros(p)
    long_w, long_mean, long_var = np.zeros(p), np.zeros(p), np.zeros(p)
    start, out = [[] for _ in range(p)], []
    for t, row in enumerate(x):
        weight *= 1.0 if t == 0 else 2 ** (-1 / halflife)
        long_w *= 1.0 if t == 0 else 2 ** (-1 / (8 * halflife))
        dev = row - mean
        var = (weight * var + weight * dev ** 2 / (weight + 1)) / (weight + 1)
        mean, weight = mean + dev / (weight + 1), weight + 1
        for j in range(p):
            if len(start[j]) == 5:
                d = row[j] - long_mean[j]
                held = math.copysign(math.sqrt(100 * long_var[j]), d) if 0 < 100 * long_var[j] < d * d else d
                share = min(1.0, long_w[j]) / (min(1.0, long_w[j]) + long_w[j])
                long_var[j] = (1 - share) * long_var[j] + (1 - share) * share * held ** 2
                long_mean[j] += share * held
                long_w[j] += min(1.0, long_w[j])
            else:
                start[j].append(row[j])
                if len(start[j]) == 5:
                    long_mean[j] = np.median(start[j])
                    long_var[j] = np.median((np.array(start[j]) - long_mean[j]) ** 2)
                    long_w[j] = 5.0
        out.append(np.maximum(floor * long_var, var))
    return np.array(out)


@pytest.mark.parametrize("kind", ["kmeans", "micro"])
def test_standardize_measures_in_the_spread_the_page_gives(kind):
    """A feature that goes quiet at row 600, until the floor holds its variance.
    `dist` is the distance to the nearest centre the row before gave."""
    rng = np.random.default_rng(2)
    x = rng.normal(size=(1500, 2)) * np.array([1.0, 5.0])
    x[300:] += np.array([3.0, 0.0])
    x[600:, 1] *= 0.05
    model = {"kmeans": {"type": "kmeans", "k": 3, "warm_rows": 100},
             "micro": {"type": "micro", "eps": 0.8}}[kind]
    spec = {"name": "k", "model": {**model, "scale_floor": 0.1}, "features": ["x1", "x2"],
            "halflife": 100, "coef_every": 1}
    out = kr.ModelBank(json.dumps([spec])).fit_predict(pl.DataFrame({"x1": x[:, 0], "x2": x[:, 1]}))
    out = out[0].struct.unnest()
    v = standardizing_variances(x, 100, 0.1)
    coef, dist = out["coef"].to_list(), out["dist"].cast(pl.Float64).fill_null(np.nan).to_numpy()
    checked = 0
    for t in range(1, len(x)):
        if coef[t - 1] is None or np.isnan(dist[t]):
            continue
        # kmeans: the centres; micro: per potential micro-cluster its id, label, weight, radius, centre
        centres = np.array(coef[t - 1]).reshape(-1, 2 if kind == "kmeans" else 6)[:, -2:]
        expected = np.sqrt(((x[t] - centres) ** 2 / v[t - 1]).sum(axis=1)).min()
        assert math.isclose(dist[t], expected, rel_tol=1e-12), (t, dist[t], expected)
        checked += 1
    assert checked > 1000
    # By the end the floor holds the quiet feature's variance, well above its own.
    assert v[-1, 1] > 5 * standardizing_variances(x, 100, 0.0)[-1, 1]


def test_the_solve_weight_is_the_plain_sum_of_the_row_weights():
    """With coefficients on every row, a solve shows as a change of `coef`."""
    rng = np.random.default_rng(3)
    n, halflife = 3000, 300
    x, w = rng.normal(size=n), rng.uniform(0.05, 2, n)
    df = pl.DataFrame({"x": x, "y": x + rng.normal(size=n), "w": w})
    spec = {"name": "m", "model": {"type": "ew_ridge"}, "features": ["x"], "targets": ["y"],
            "halflife": halflife, "weight": "w", "coef_every": 1}
    coef = kr.ModelBank(json.dumps([spec])).fit_predict(df)[0].struct.field("coef").to_list()
    solved = np.array([True] + [coef[t] != coef[t - 1] for t in range(1, n)])

    def stated(decayed):
        n_eff = since = 0.0
        out = []
        for t in range(n):
            lam = 1.0 if t == 0 else 2 ** (-1 / halflife)
            n_eff, since = lam * n_eff + w[t], (lam * since if decayed else since) + w[t]
            out.append(t == 0 or since >= math.log(2) / 50 * n_eff)
            since = 0.0 if out[-1] else since
        return np.array(out)

    assert (solved == stated(decayed=False)).all()
    assert (solved != stated(decayed=True)).any()
