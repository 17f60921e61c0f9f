"""Trees as deep as a fit can grow them: one feature 0..n-1 with a target growing fast enough (2**i, or 1.15**i
over 4000 rows) makes the exact axis search peel one row per level, so the tree is a chain as deep as
max_depth allows. Growth, prediction,
contributions, export and every model file walk such trees without recursing per level (this used to
overflow the stack), and whatever the fit wrote loads back. Each case runs in its own interpreter with a time
limit, so a crash fails one test instead of the suite."""
import textwrap

import pytest

from isolated_run import assert_prints_ok

PRELUDE = """
import os, tempfile
import numpy as np
import zandrel._native as z

def nesting(text):
    # the deepest bracket nesting of JSON text, counted outside strings
    depth = deepest = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest

def chain_data(n, growth):
    return [[float(i)] for i in range(n)], [growth ** i for i in range(n)]

folder = tempfile.mkdtemp()
"""

CASES = {
    "fit, predict and contributions at depth 3999": """
        x, y = chain_data(4000, 1.15)
        m = z.ZandrelRegressor(n_estimators=1, learning_rate=1.0, max_depth=4500, min_samples_leaf=1,
                               splitters=["axis"])
        m.fit(x, y)
        p = np.array(m.predict(x))
        # leaves hold one row each down the chain, so the top rows are fitted exactly
        assert np.allclose(p[-50:], y[-50:], rtol=1e-9)
        rows = np.array(x[-20:])
        contributions = np.asarray(m.predict_feature_contributions_arrays(rows))
        # one feature: its contribution plus the base value is the prediction
        assert np.allclose(contributions.sum(axis=1), p[-20:], rtol=1e-9)
        shap = m.tree_shap_ensemble_json()
        assert shap.count("-1") > 0 and len(shap) > 3000 * 20
        """,
    "save, load and weights files at depth 999": """
        x, y = chain_data(1000, 2.0)
        m = z.ZandrelRegressor(n_estimators=1, learning_rate=1.0, max_depth=1100, min_samples_leaf=1,
                               splitters=["axis"])
        m.fit(x, y)
        before = m.predict(x)
        path = os.path.join(folder, "model.json")
        m.save(path)
        with open(path) as f:
            assert nesting(f.read()) >= 2 * 999  # two levels of nesting per tree level
        assert z.ZandrelRegressor.load(path).predict(x) == before
        m.save_weights(path)
        assert z.ZandrelRegressor.load_weights(path).predict(x) == before
        os.remove(path)
        """,
    "fuzzy routing at depth 1000": """
        x, y = chain_data(1000, 2.0)
        m = z.ZandrelRegressor(n_estimators=1, learning_rate=1.0, max_depth=1000, min_samples_leaf=1,
                               splitters=["axis"], fuzzy=True, fuzzy_bandwidth=0.25)
        m.fit(x, y)
        between = [[i + 0.5] for i in range(800, 999)]  # rows that go both ways at their split
        before = m.predict(between)
        assert all(np.isfinite(before))
        path = os.path.join(folder, "fuzzy.json")
        m.save(path)
        assert z.ZandrelRegressor.load(path).predict(between) == before
        """,
    "classifier and ranker files at depth 800": """
        x = [[float(i)] for i in range(1000)]
        c = z.ZandrelClassifier(n_estimators=1, learning_rate=1.0, max_depth=800, min_samples_leaf=1,
                                splitters=["axis"])
        labels = [1.0 if i % 2 else 0.0 for i in range(1000)]
        c.fit(x, labels)
        path = os.path.join(folder, "classifier.json")
        c.save(path)
        assert z.ZandrelClassifier.load(path).predict_proba(x) == c.predict_proba(x)
        r = z.ZandrelRanker(n_estimators=1, learning_rate=1.0, max_depth=800, min_samples_leaf=1,
                            splitters=["axis"])
        r.fit(x, [float(i % 5) for i in range(1000)], [1000])
        path = os.path.join(folder, "ranker.json")
        r.save(path)
        assert z.ZandrelRanker.load(path).predict(x) == r.predict(x)
        """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_deep_trees(case):
    assert_prints_ok(PRELUDE + textwrap.dedent(CASES[case]) + "\nprint('ok')\n", timeout=300)
