import importlib


def test_module_imports():
    mod = importlib.import_module("kestrune._kestrune")
    assert mod.__name__ == "kestrune._kestrune"
