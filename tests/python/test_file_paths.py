"""Model file paths as a careless or hostile caller gives them: embedded NUL bytes are refused like Python's
open refuses them (never cut short, never a hang), names near the file-name limit save, and the search for a
free temporary name is bounded."""
import os

import pytest

from isolated_run import assert_prints_ok, run_isolated
from zandrel import _native as z

X = [[1.0], [2.0], [3.0], [4.0]]
Y = [0.0, 1.0, 0.0, 1.0]


def regressor():
    m = z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1)
    m.fit(X, Y)
    return m


def classifier():
    m = z.ZandrelClassifier(n_estimators=2, min_samples_leaf=1)
    m.fit(X, Y)
    return m


def ranker():
    m = z.ZandrelRanker(n_estimators=2, min_samples_leaf=1)
    m.fit(X, Y, [2, 2])
    return m


MODELS = {"regressor": regressor, "classifier": classifier, "ranker": ranker}
CLASSES = {"regressor": z.ZandrelRegressor, "classifier": z.ZandrelClassifier, "ranker": z.ZandrelRanker}


class Nul(os.PathLike):
    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def nul_paths(folder):
    base = str(folder / "a")
    return [base + "\x00b", Nul(base + "\x00zzz"), "\x00"]


@pytest.mark.parametrize("kind", sorted(MODELS))
@pytest.mark.parametrize("method", ["save", "save_weights"])
def test_saving_to_a_path_with_a_nul_writes_nothing(tmp_path, kind, method):
    model = MODELS[kind]()
    for path in nul_paths(tmp_path):
        with pytest.raises(ValueError) as info:
            getattr(model, method)(path)
        assert info.value.args == ("embedded null byte",)
    assert list(tmp_path.iterdir()) == []  # neither the cut-short name nor a temporary file


@pytest.mark.parametrize("kind", sorted(MODELS))
@pytest.mark.parametrize("method", ["load", "load_weights"])
def test_loading_from_a_path_with_a_nul_reads_nothing(tmp_path, kind, method):
    MODELS[kind]().save(str(tmp_path / "a"))  # the file a cut-short name would open
    for path in nul_paths(tmp_path):
        with pytest.raises(ValueError) as info:
            getattr(CLASSES[kind], method)(path)
        assert info.value.args == ("embedded null byte",)


def test_a_bytes_path_with_a_nul_is_refused_where_bytes_paths_are_taken(tmp_path):
    model = ranker()
    model.save(os.fsencode(tmp_path / "r.json"))
    assert z.ZandrelRanker.load(os.fsencode(tmp_path / "r.json")).predict(X) == model.predict(X)
    with pytest.raises(ValueError) as info:
        model.save(os.fsencode(tmp_path / "r") + b"\x00.json")
    assert info.value.args == ("embedded null byte",)
    with pytest.raises(ValueError) as info:
        z.ZandrelRanker.load(os.fsencode(tmp_path / "r.json") + b"\x00")
    assert info.value.args == ("embedded null byte",)


def test_saving_to_a_lone_nul_returns_at_once():
    # This used to spin forever on the temporary name; a fresh interpreter with a time limit keeps a
    # regression from stalling the suite.
    code = f"""
import zandrel._native as z
m = z.ZandrelRegressor(n_estimators=1, min_samples_leaf=1)
m.fit({X!r}, {Y!r})
for method in (m.save, m.save_weights):
    try:
        method("\\x00")
    except ValueError as e:
        assert e.args == ("embedded null byte",), e.args
    else:
        raise SystemExit("no error")
print("ok")
"""
    assert_prints_ok(code, timeout=60)


@pytest.mark.parametrize("length", [200, 240, 250, 255])
@pytest.mark.parametrize("kind", sorted(MODELS))
def test_names_up_to_the_file_name_limit_save_and_load(tmp_path, kind, length):
    model = MODELS[kind]()
    path = tmp_path / ("m" * length)
    model.save(str(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]  # no temporary left behind
    assert CLASSES[kind].load(str(path)).predict(X) == model.predict(X)
    model.save(str(path))  # replacing an existing file of that name too
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_a_name_beyond_the_limit_is_the_os_error():
    model = regressor()
    with pytest.raises(OSError) as info:
        model.save("/tmp/" + "m" * 256)
    assert info.value.args == ("model IO error: File name too long (os error 36)",)


def test_the_search_for_a_free_temporary_name_gives_up_with_the_last_error(tmp_path):
    # Every temporary name this process would try first is taken: the save ends with the "exists" error
    # instead of trying forever, and the target and the foreign files are untouched.
    code = f"""
import os, pathlib
import zandrel._native as z
folder = pathlib.Path({str(tmp_path)!r})
taken = [n for n in range(150)]
for n in taken:
    (folder / f".tmp-{{os.getpid()}}-{{n}}").write_text("someone else's")
(folder / "model.json").write_text("previous")
m = z.ZandrelRegressor(n_estimators=1, min_samples_leaf=1)
m.fit({X!r}, {Y!r})
try:
    m.save(str(folder / "model.json"))
except OSError as e:
    print(e.args[0])
else:
    raise SystemExit("no error")
assert (folder / "model.json").read_text() == "previous"
assert len(list(folder.iterdir())) == 151
m.save(str(folder / "model.json"))  # the next names are free again
assert z.ZandrelRegressor.load(str(folder / "model.json")).predict([[2.0]]) == m.predict([[2.0]])
print(len(list(folder.iterdir())))
"""
    result = run_isolated(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["model IO error: File exists (os error 17)", "151"]
