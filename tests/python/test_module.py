import importlib

import zandrel
from zandrel import _native


def test_native_module_imports_under_package():
    assert _native.__name__ == "zandrel._native"
    assert importlib.import_module("zandrel._native") is _native


def test_package_reexports_the_native_public_names():
    assert list(zandrel.__all__) == list(_native.__all__)
    for name in _native.__all__:
        assert getattr(zandrel, name) is getattr(_native, name)
