"""Kneser-Ney with the uniform base ("modified_kneser_ney_uniform"): the base against its formula
computed here from the tokens, distributions without zeros, finite perplexity and KL where plain
Kneser-Ney gives infinity, and the base kept by save/load and the model file."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

import corvela
from conftest import fit_kind, reference_discounts

UNIFORM = "modified_kneser_ney_uniform"


def fitted(tokens, n, capacity, smoothing=UNIFORM):
    return fit_kind(tokens, n, capacity, smoothing)


def expected_base(tokens, n, v):
    """base(w) = max(c(w) - D(c(w)), 0) / s + gamma0 / V, renormalised; c(w) the distinct tokens
    before w in the windows of n tokens, discounts out of (0, i] replaced by 0.1 / 0.2 / 0.3."""
    c = np.zeros(v)
    if n >= 2:
        windows = len(tokens) - n + 1
        # The depth-2 nodes are the first two tokens of every window.
        pairs = {(tokens[i], tokens[i + 1]) for i in range(max(windows, 0))}
        for _, w in pairs:
            c[w] += 1
    s = c.sum()
    if s == 0:
        return np.full(v, 1.0 / v), None
    counts_of_counts = [int((c == i).sum()) for i in (1, 2, 3, 4)]
    d = [x if 0 < x <= i + 1 else (0.1, 0.2, 0.3)[i] for i, x in enumerate(reference_discounts(counts_of_counts))]
    discount = np.where(c == 1, d[0], np.where(c == 2, d[1], d[2]))
    gamma0 = (d[0] * (c == 1).sum() + d[1] * (c == 2).sum() + d[2] * (c >= 3).sum()) / s
    base = np.where(c > 0, np.maximum(c - discount, 0) / s, 0.0) + gamma0 / v
    return base / base.sum(), reference_discounts(counts_of_counts)


def out_of_range_case():
    """Tokens whose continuation counts give an estimated D2 below 0: ten tokens with one
    predecessor, one with two, many with three and four."""
    tokens: list[int] = []
    nxt = 40
    for w, k in [(1 + i, 1) for i in range(10)] + [(11, 2)] + [(12 + i, 3) for i in range(25)] + [(37, 4), (38, 4)]:
        for _ in range(k):
            tokens += [nxt, w]
            nxt += 1
    return tokens


CASES = [
    # (name, tokens, n, capacity)
    ("V = 1", [0] * 30, 3, 1),
    ("tokens that never continue", [0, 1, 2, 0, 1, 2, 0, 1, 3, 0, 1, 2], 3, 9),
    ("every count class", list(np.random.default_rng(3).integers(0, 40, 3000)), 4, 48),
    ("a discount out of range", out_of_range_case(), 3, 200),
    ("n = 1", [0, 1, 2, 1, 0, 1], 1, 3),
    ("empty trie", [], 3, 4),
]


@pytest.mark.parametrize("name,tokens,n,capacity", CASES, ids=[c[0] for c in CASES])
def test_base_follows_the_formula(name, tokens, n, capacity):
    tokens = [int(t) for t in tokens]
    m = fitted(tokens, n, capacity)
    want, raw = expected_base(tokens, n, capacity)
    got = m.smoothing_parameters()["unigram"]
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=0)
    assert (got > 0).all()
    if name == "a discount out of range":
        assert raw is not None and not 0 < raw[1] <= 2  # the default replaced an estimate
    # The higher levels are plain Kneser-Ney's: only the base differs.
    plain = fitted(tokens, n, capacity, None).smoothing_parameters()
    for key in ("d1", "d2", "d3"):
        assert np.array_equal(m.smoothing_parameters()[key], plain[key])
    assert m.smoothing_parameters()["name"] == UNIFORM


@pytest.mark.parametrize("name,tokens,n,capacity", CASES, ids=[c[0] for c in CASES])
def test_distributions_have_no_zeros(name, tokens, n, capacity):
    tokens = [int(t) for t in tokens]
    m = fitted(tokens, n, capacity)
    rules = [r for r in m.get_rule_set()[:8]] + ["", "*"]
    history = tokens[-6:] if len(tokens) >= 6 else [0] * 6
    rows = m.distributions(history, rules)
    assert (rows > 0).all()
    np.testing.assert_allclose(rows.sum(axis=1), 1.0, rtol=0, atol=1e-12)


def test_perplexity_and_kl_are_finite_where_plain_kneser_ney_is_infinite():
    rng = np.random.default_rng(7)
    train = rng.integers(0, 50, 4000).astype(np.uint16)  # ids 50 .. 99 never occur
    held_out = np.concatenate([rng.integers(0, 50, 300), [60, 70]]).astype(np.uint16)
    plain, uniform = fitted(train, 4, 100, None), fitted(train, 4, 100)
    reference = rng.dirichlet(np.ones(100), size=3)
    positions = np.array([10, 20, 300])
    with pytest.warns(RuntimeWarning, match=r"probability 0 at 2 of the 299 positions.*modified_kneser_ney_uniform"):
        assert plain.perplexity(held_out, "+++") == math.inf
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert math.isfinite(uniform.perplexity(held_out, "+++"))
    assert np.isinf(plain.rule_distances(held_out, positions, reference, ["+++"], "kl")).all()
    assert np.isfinite(uniform.rule_distances(held_out, positions, reference, ["+++"], "kl")).all()


def test_save_load_and_model_file_reproduce_it(tmp_path):
    tokens = list(np.random.default_rng(5).integers(0, 30, 2000))
    m = fitted(tokens, 3, 40)
    history = tokens[-5:]
    want = m.distributions(history)
    m.save(str(tmp_path / "m"))
    for installed in (None, UNIFORM, "stupid_backoff"):  # the file is read whatever was installed
        other = fitted([0, 1, 0], 2, 3, installed)
        other.load(str(tmp_path / "m"))
        np.testing.assert_array_equal(other.distributions(history), want)
    m.save_model(str(tmp_path / "m.corvela"))
    opened = corvela.PySmoothedTrie.open(str(tmp_path / "m.corvela"))
    assert opened.smoothing_parameters()["name"] == UNIFORM  # the model file records the kind
    np.testing.assert_array_equal(opened.distributions(history), want)
    to_file = corvela.PySmoothedTrie.fit_to_file(str(tmp_path / "f.corvela"), np.asarray(tokens, np.uint16), 3, 40,
                                                 1 << 26, smoothing_name=UNIFORM)
    np.testing.assert_array_equal(to_file.distributions(history), want)


def test_unknown_names_keep_kneser_ney():
    tokens = [0, 1, 2, 0, 1, 2, 1]
    for name in ("Modified_Kneser_Ney_Uniform", "uniform", ""):
        with pytest.warns(UserWarning, match="^unknown smoothing_name"):
            assert fitted(tokens, 3, 4, name).smoothing_parameters()["name"] == "modified_kneser_ney"

