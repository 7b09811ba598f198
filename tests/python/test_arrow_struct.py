"""ArrowStruct: a spec's output handed over the Arrow PyCapsule interface, once."""

import gc
import inspect

import polars as pl
import pytest
from polars.testing import assert_series_equal

import kestrune._kestrune as kr
from conftest import bank, frame

SPECS = [
    {"name": "ridge", "model": {"type": "ew_ridge"}, "targets": ["y"], "features": ["a", "b"],
     "halflife": [10, 20]},
    {"name": "cov", "model": {"type": "ew_cov"}, "features": ["a", "b"], "halflife": 5},
]
EXPORTED = ("this ArrowStruct has already been exported: the Arrow PyCapsule interface hands "
            "its buffers to the consumer, so it can be read once")


def test_class():
    assert kr.__all__.index("ArrowStruct") == 1
    assert kr.ArrowStruct.__module__ == "kestrune._kestrune"
    assert kr.ArrowStruct.__name__ == "ArrowStruct"
    with pytest.raises(TypeError):
        kr.ArrowStruct()
    sig = inspect.signature(kr.ArrowStruct.__arrow_c_array__)
    assert [(p.name, p.default) for p in sig.parameters.values()][1:] == [
        ("requested_schema", None)]


def test_arrow_forms_carry_the_series_values():
    series_bank, arrow_bank = bank(*SPECS), bank(*SPECS)
    for chunk, seed in [(0, 0), (1, 1)]:
        df = frame(40, seed)
        expected = series_bank.fit_predict(df, row_base=40 * chunk)
        structs = arrow_bank.fit_predict_arrow(df)
        assert type(structs) is list
        assert all(type(s) is kr.ArrowStruct for s in structs)
        assert [s.name for s in structs] == ["ridge", "cov"]
        for s, want in zip(structs, expected):
            # Polars does not read the field name; the caller names the series.
            got = pl.Series(s).alias(s.name)
            assert_series_equal(got, want)
    later = frame(25, 2)
    scored = arrow_bank.predict_arrow(later)
    for s, want in zip(scored, series_bank.predict(later)):
        assert_series_equal(pl.Series(s).alias(s.name), want)


def test_exports_once():
    (struct, _) = bank(*SPECS).fit_predict_arrow(frame(10))
    assert len(pl.Series(struct)) == 10
    assert struct.name == "ridge"
    for again in (lambda: pl.Series(struct), struct.__arrow_c_array__,
                  lambda: struct.__arrow_c_array__(requested_schema=None)):
        with pytest.raises(ValueError) as info:
            again()
        assert type(info.value) is ValueError
        assert str(info.value) == EXPORTED
    # The name stays readable after the export.
    assert struct.name == "ridge"


@pytest.mark.parametrize("request_args", [(), (None,), (object(),), ({"requested_schema": 1},)])
def test_capsules(request_args):
    (struct, _) = bank(*SPECS).predict_arrow(frame(4))
    if request_args and isinstance(request_args[0], dict):
        pair = struct.__arrow_c_array__(**request_args[0])
    else:
        pair = struct.__arrow_c_array__(*request_args)
    assert type(pair) is tuple and len(pair) == 2
    assert ['"arrow_schema"' in repr(pair[0]), '"arrow_array"' in repr(pair[1])] == [True, True]
    # Dropped unconsumed: the capsules release what they hold.
    del pair
    gc.collect()
    with pytest.raises(ValueError, match="already been exported"):
        struct.__arrow_c_array__()


def test_argument_errors():
    (struct, _) = bank(*SPECS).predict_arrow(frame(4))
    with pytest.raises(TypeError, match="at most 1 positional"):
        struct.__arrow_c_array__(None, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'schema'"):
        struct.__arrow_c_array__(schema=None)
    with pytest.raises(AttributeError):
        struct.name = "other"
    # A refused call consumed nothing.
    assert len(pl.Series(struct)) == 4


def test_unexported_structs_are_freed_with_their_bank_gone():
    owner = bank(*SPECS)
    structs = owner.fit_predict_arrow(frame(1000))
    del owner
    gc.collect()
    # They own their buffers: still readable once the bank is gone.
    assert len(pl.Series(structs[1])) == 1000
    del structs
    gc.collect()
