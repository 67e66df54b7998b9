"""Interpolated Kneser-Ney ("interpolated_kneser_ney"): every distribution against the formulas
computed here from the token sequence alone (raw counts at the top order, adjusted counts below,
discounts per order from the counts of counts of the counts that order uses, the uniform base),
the batch methods against the distributions, and the kind kept by save/load and the model file."""

from __future__ import annotations

import itertools
from collections import Counter

import numpy as np
import pytest

import corvela
from conftest import fit_kind, reference_discounts

KIND = "interpolated_kneser_ney"


def fitted(tokens, n, capacity, smoothing=KIND):
    return fit_kind(tokens, n, capacity, smoothing)


class Reference:
    """The model of the windows of n tokens of `tokens` over V token ids, by brute force."""

    def __init__(self, tokens, n, v):
        self.n, self.v = n, v
        self.windows = [tuple(tokens[i:i + n]) for i in range(max(len(tokens) - n + 1, 0))]
        self.discounts = [self.order_discounts(k) for k in range(n)]
        self.base = self.uniform_base()

    def prefixes(self, d):
        """The distinct d-token prefixes of the windows (the trie's nodes at depth d)."""
        return {w[:d] for w in self.windows}

    def adjusted(self, gram):
        """a(gram) = nodes of non-zero count that (*, gram) matches (None is a wildcard)."""
        return sum(1 for p in self.prefixes(len(gram) + 1) if all(g is None or g == x for g, x in zip(gram, p[1:])))

    def used(self, context, w):
        """u(C, w): the raw count at the top order, the adjusted count below."""
        gram = tuple(context) + (w,)
        if len(context) == self.n - 1:
            return sum(1 for win in self.windows if all(g is None or g == x for g, x in zip(gram, win)))
        return self.adjusted(gram)

    def order_discounts(self, k):
        if k == self.n - 1:
            values = Counter(Counter(w[:k + 1] for w in self.windows).values())
        else:
            values = Counter(Counter(p[1:] for p in self.prefixes(k + 2)).values())
        return reference_discounts([values.get(c, 0) for c in (1, 2, 3, 4)])

    def uniform_base(self):
        v = self.v
        c = np.array([float(self.used((), w)) for w in range(v)]) if v else np.zeros(0)
        s = c.sum()
        if s == 0:
            return np.full(v, 1.0 / v) if v else c
        cc = [int((c == i).sum()) for i in (1, 2, 3, 4)]
        d = [x if 0 < x <= i + 1 else (0.1, 0.2, 0.3)[i] for i, x in enumerate(reference_discounts(cc))]
        discount = np.where(c == 1, d[0], np.where(c == 2, d[1], d[2]))
        gamma0 = (d[0] * (c == 1).sum() + d[1] * (c == 2).sum() + d[2] * (c >= 3).sum()) / s
        base = np.where(c > 0, np.maximum(c - discount, 0) / s, 0.0) + gamma0 / v
        return base / base.sum()

    def raw(self, context):
        if not context:
            return self.base
        lower = self.raw(context[1:])
        u = np.array([float(self.used(context, w)) for w in range(self.v)])
        total = u.sum()
        if total == 0:
            return lower
        d1, d2, d3 = self.discounts[len(context)]
        discount = np.where(u == 1, d1, np.where(u == 2, d2, d3))
        gamma = (d1 * (u == 1).sum() + d2 * (u == 2).sum() + d3 * (u >= 3).sum()) / total
        return np.where(u > 0, np.maximum(u - discount, 0) / total, 0.0) + gamma * lower

    def distribution(self, history, rule):
        h, r = len(history), len(rule)
        context = [history[h - r + i] if c == "+" else None for i, c in enumerate(rule) if c != "-"]
        context = context[max(len(context) - (self.n - 1), 0):] if self.n > 1 else []
        p = self.raw(tuple(context))
        return p / p.sum()


def rules_up_to(length):
    return [""] + ["".join(r) for k in range(1, length + 1) for r in itertools.product("+*-", repeat=k)]


CASES = [
    # (tokens, n, V)
    *[(list(np.random.default_rng(seed).integers(0, v, size)), n, v)
      for seed, (n, v, size) in enumerate([(1, 4, 30), (2, 5, 40), (3, 4, 60), (4, 6, 80), (5, 3, 70),
                                            (3, 8, 25), (4, 2, 50), (5, 7, 120), (6, 5, 150)])],
    ([0] * 12, 3, 1),  # V = 1
    ([0, 1, 0, 1, 0, 1, 0, 1], 4, 2),  # a periodic sequence
    ([], 3, 4),  # the empty trie
    ([2, 0], 4, 3),  # fewer tokens than a window
]


@pytest.mark.parametrize("tokens, n, v", CASES)
def test_distributions_follow_the_formulas(tokens, n, v):
    tokens = [int(t) for t in tokens]
    m, ref = fitted(tokens, n, v), Reference(tokens, n, v)
    history = tokens[-4:] if len(tokens) >= 4 else [0] * 4
    rules = rules_up_to(min(4, max(n, 2)))
    rows = m.distributions(np.asarray(history, np.int64), rules)
    for rule, row in zip(rules, rows):
        np.testing.assert_allclose(row, ref.distribution(history, rule), rtol=0, atol=1e-12, err_msg=rule)
    np.testing.assert_allclose(rows.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert (rows > 0).all()
    listed = dict(m.get_smoothed_probabilities(history, rules))
    for rule, row in zip(rules, rows):
        np.testing.assert_array_equal(listed[rule], row)


def test_batch_methods_answer_the_distributions():
    tokens = [int(t) for t in np.random.default_rng(11).integers(0, 9, 400)]
    m = fitted(tokens, 4, 9)
    rules = ["+++", "*++", "+-+", "++", "+", ""]
    held = np.asarray([int(t) for t in np.random.default_rng(12).integers(0, 9, 40)], np.int64)
    scores = m.score(held, rules)
    ids, probs = m.top_k(held, 3, np.array([5, 17, 40]), rules)
    reference = np.random.default_rng(13).dirichlet(np.ones(9), size=3)
    tv = m.rule_distances(held, np.array([5, 17, 40]), reference, rules)
    for t in range(3, len(held)):
        rows = m.distributions(held[:t], rules)
        np.testing.assert_allclose(scores[t], rows[:, held[t]], rtol=0, atol=1e-12)
    for i, t in enumerate((5, 17, 40)):
        rows = m.distributions(held[:t], rules)
        np.testing.assert_allclose(probs[i], np.sort(rows, axis=1)[:, ::-1][:, :3], rtol=0, atol=1e-12)
        np.testing.assert_allclose(tv[i], 0.5 * np.abs(rows - reference[i]).sum(axis=1), rtol=0, atol=1e-12)


@pytest.mark.parametrize("n", [2, 3, 5])
def test_follower_route_matches_the_dense_rows(n):
    # Wildcard-free rules take the follower-only route (adjusted followers below the top order);
    # held-out text that repeats the training text's end reaches contexts seen only in its last
    # tokens. Every value must be the dense row's, every top-k list the dense ranking.
    v = 12
    tokens = [int(t) for t in np.random.default_rng(20 + n).integers(0, v, 600)]
    m = fitted(tokens, n, v)
    rules = ["+" * k for k in range(n)] + (["-" + "+" * (n - 2)] if n > 2 else [])
    held = np.asarray(tokens[-30:] + [int(t) for t in np.random.default_rng(40 + n).integers(0, v, 50)], np.int64)
    scores = m.score(held, rules)
    # Rules of '+' only are streamed along the sequence (adjusted counts read per trie node;
    # positions whose contexts meet the sequence's last tokens take the general path).
    plain = [r for r in rules if set(r) <= {"+"}]
    streamed = m.score(held, plain)
    at = np.arange(n - 1, len(held))
    ids, probs = m.top_k(held, v, at, rules)
    np.testing.assert_allclose(streamed[n - 1:], scores[n - 1:, [rules.index(r) for r in plain]], rtol=0, atol=1e-12)
    for i, t in enumerate(at):
        rows = m.distributions(held[:t], rules)
        np.testing.assert_allclose(scores[t], rows[:, held[t]], rtol=0, atol=1e-12)
        for r in range(len(rules)):
            order = np.lexsort((np.arange(v), -rows[r]))  # most probable first, ties by lower id
            np.testing.assert_array_equal(ids[i, r], order)
            np.testing.assert_allclose(probs[i, r], rows[r][order], rtol=0, atol=1e-12)
    full = "+" * (n - 1)
    logs = [np.log(m.distributions(held[:t], [full])[0, held[t]]) for t in at]
    assert m.perplexity(held, full) == pytest.approx(np.exp(-np.mean(logs)), rel=1e-12)


WILDCARD_CASES = [
    # (n, V, tokens): wildcards at every place of every rule up to n - 1 elements
    (2, 7, 300),
    (3, 9, 400),
    (4, 6, 500),
    (5, 5, 500),
    (4, 1, 40),  # V = 1: a single token, every adjusted count is 1
    (5, 40, 120),  # sparse: most wildcard contexts match few nodes, many nothing
]


@pytest.mark.parametrize("n, v, size", WILDCARD_CASES)
def test_wildcard_rules_and_distances_match_the_dense_rows(n, v, size):
    # Contexts with wildcards are gathered by followers (summed adjusted counts below the top
    # order, summed raw counts at it, each follower classed by its sum); positions from 0 give
    # histories shorter than many rules. Scores, top-k lists and both distances must be the dense
    # rows'.
    rng = np.random.default_rng(100 * n + v)
    tokens = [int(t) for t in rng.integers(0, v, size)]
    m = fitted(tokens, n, v)
    rules = rules_up_to(n - 1)
    held = np.asarray(tokens[-10:] + [int(t) for t in rng.integers(0, v, 25)], np.int64)
    scores = m.score(held, rules)
    at = np.arange(0, len(held), 3)
    ids, probs = m.top_k(held, min(v, 4), at, rules)
    reference = rng.dirichlet(np.ones(v), size=len(at))
    tv = m.rule_distances(held, at, reference, rules, "tv")
    kl = m.rule_distances(held, at, reference, rules, "kl")
    lengths = np.array([len(r) for r in rules])
    for t in range(len(held)):
        rows = m.distributions(held[:t], rules)
        assert (np.isnan(scores[t]) == (lengths > t)).all()
        ok = lengths <= t
        np.testing.assert_allclose(scores[t][ok], rows[ok, held[t]], rtol=0, atol=1e-12)
    for i, t in enumerate(at):
        rows = m.distributions(held[:t], rules)
        ok = lengths <= t
        for r in np.flatnonzero(ok):
            order = np.lexsort((np.arange(v), -rows[r]))[: min(v, 4)]
            np.testing.assert_array_equal(ids[i, r], order, err_msg=rules[r])
            np.testing.assert_allclose(probs[i, r], rows[r][order], rtol=0, atol=1e-12)
        np.testing.assert_allclose(tv[i][ok], 0.5 * np.abs(rows[ok] - reference[i]).sum(axis=1), rtol=0, atol=1e-12)
        want_kl = (reference[i] * (np.log(reference[i]) - np.log(rows[ok]))).sum(axis=1)
        np.testing.assert_allclose(kl[i][ok], want_kl, rtol=0, atol=1e-12)
        assert np.isnan(tv[i][~ok]).all() and np.isnan(kl[i][~ok]).all()


def test_save_load_and_model_file_keep_the_kind(tmp_path):
    tokens = [int(t) for t in np.random.default_rng(5).integers(0, 30, 2000)]
    m = fitted(tokens, 3, 30)
    history = tokens[-5:]
    want = m.distributions(history)
    m.save(str(tmp_path / "m"))
    assert (tmp_path / "m_interpolated_kneser_ney.json").exists()
    for installed in (None, "modified_kneser_ney_uniform", "stupid_backoff", KIND):
        other = fitted([0, 1, 0], 2, 3, installed)
        other.load(str(tmp_path / "m"))
        assert other.smoothing_parameters()["name"] == KIND
        np.testing.assert_array_equal(other.distributions(history), want)
    m.save_model(str(tmp_path / "m.corvela"))
    opened = corvela.PySmoothedTrie.open(str(tmp_path / "m.corvela"))
    assert opened.smoothing_parameters()["name"] == KIND
    np.testing.assert_array_equal(opened.distributions(history), want)
    refit = fitted(tokens, 3, 30, None)
    refit.fit_smoothing(KIND)
    np.testing.assert_array_equal(refit.distributions(history), want)


def test_a_shard_refuses_the_kind():
    """A shard's trie holds no left extensions to read the adjusted counts from."""
    tokens = np.random.default_rng(5).integers(0, 30, 2000).astype(np.uint16)
    shard = corvela.PySmoothedTrie(3, 30)
    with pytest.raises(BaseException, match="left extensions") as err:
        shard._fit_shard(tokens, 3, np.array([0, 1, 2], np.uint16), np.arange(30, dtype=np.uint16), None, KIND)
    assert type(err.value).__name__ == "CorvelaError"


def test_followers_handed_in_serve_the_kind_with_the_counts_of_each_order():
    """A follower table that holds the left-extension counts below the top order (adjusted_followers)
    and the raw counts at it, each follower classed by its count, answers as the model itself does;
    the raw counts alone do not."""
    tokens = [int(t) for t in np.random.default_rng(6).integers(0, 9, 300)]
    m = fitted(tokens, 3, 9)
    text = np.asarray(tokens[-20:], np.uint16)
    rules = ["++", "*+", "+*", "-+", "+", "*"]
    patterns, lengths = m._backoff_contexts(text, None, rules, True)
    rows = [[None if x < 0 else x for x in p[:n].tolist()] for p, n in zip(patterns, lengths)]
    raw, adjusted = m._followers(rows), m._adjusted_followers(rows)
    offsets, keys, counts = [0], [], []
    for i, row in enumerate(rows):
        off, k, c, _ = adjusted if 0 < len(row) < 2 else raw
        keys += k[off[i]:off[i + 1]].tolist()
        counts += c[off[i]:off[i + 1]].tolist()
        offsets.append(len(keys))
    counts = np.array(counts, np.uint32)
    classes = np.where((counts >= 3) | (counts == 0), 4, counts).astype(np.uint8)  # the root's unseen ids: 4
    table = (patterns, lengths, np.array(offsets), np.array(keys, np.uint16), counts, classes)
    np.testing.assert_allclose(m._from_followers(table, "score", text, None, rules, True),
                               m.score(text, rules), rtol=0, atol=1e-12)
    np.testing.assert_allclose(m._from_followers(table, "distributions", text[:10], None, rules, True),
                               m.distributions(text[:10], rules), rtol=0, atol=1e-12)
    assert not np.allclose(m._from_followers((patterns, lengths, *raw), "score", text, None, rules, True)[2:],
                           m.score(text, rules)[2:], rtol=0, atol=1e-6)


