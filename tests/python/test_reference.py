"""docs/reference.md against the module: it names every kind, option, spec-level
setting and output field the module has, names nothing the module lacks, its
examples run, and the messages it quotes are the ones the module gives; and
every page and section the bank's notices point to exists."""

import json
import re
from pathlib import Path

import numpy as np
import polars as pl
import pytest

import kestrune._kestrune as kr
from conftest import KIND_SPECS, heavy_frame, refusal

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
            for deeper in range(level, 5):
                heads[f"h{deeper}"] = None
            heads[f"h{level}"] = m.group(2).strip()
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
    assert sorted(doc_frame().columns) == sorted(
        name for r in doc_table(first="column") for name in re.findall(r"`([^`]+)`", r[0]))


def run_fields(specs, df):
    """Per spec, its kind and the struct fields a learning run returns."""
    bank = kr.ModelBank(json.dumps(specs))
    out = bank.fit_predict(df)
    assert [list(s.struct.fields) for s in out] == bank.output_fields()
    return [(spec["model"]["type"], spec, list(s.struct.fields)) for spec, s in zip(specs, out)]


def doc_examples():
    return [json.loads(b["text"]) for b in BLOCKS]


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
    for kind in kr.model_kinds():
        listed = doc_names(kind=kind, h4="Options")
        assert len(listed) == len(set(listed)), f"{kind}: an option listed twice"
        module = module_options(kind)
        assert not set(module) - set(listed), f"{kind}: options missing from the page"
        assert not set(listed) - set(module), f"{kind}: the page lists options the kind lacks"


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
    for block in BLOCKS:
        kind = kind_of_heading(block["h3"])
        if kind:
            by_kind.setdefault(kind, []).append(json.loads(block["text"]))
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
    saved_then_loaded_with_other_specs,
    lambda: kr.ModelBank(json.dumps([ridge_spec()])).coef(3),
]


@pytest.mark.parametrize("call", QUOTED_REFUSALS)
def test_the_errors_section_quotes_the_module(call):
    message = refusal(call)
    section = DOC_TEXT.split("## Common errors and their fixes", 1)[1]
    assert message in section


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
    assert support and support[0].startswith('spec "dup" group "": ')
    assert normalised(support[0].removeprefix('spec "dup" group "": ')).startswith(
        quoted_notice("the coefficient of"))
    # Three features on a short halflife never carry their estimation error.
    unreachable = notices_of([ridge_spec(name="gate", features=["x1", "x2", "x3"], halflife=5,
                                         max_error_inflation=1.05)], df)
    assert unreachable and unreachable[0].startswith('spec "gate" group "": ')
    assert normalised(unreachable[0].removeprefix('spec "gate" group "": ')).startswith(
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
