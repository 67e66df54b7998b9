"""from_followers: a model holding only smoothing parameters answers every query from follower
arrays handed in (as the sharded coordinator does) exactly as the model whose trie they come from;
missing contexts and malformed arrays are refused."""

from __future__ import annotations

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS

RULES = ["", "-", "+", "*", "++", "+*", "*+", "-+", "+++", "*++", "++++"]


def fitted(tokens, n, capacity, smoothing=None):
    m = corvela.PySmoothedTrie(max(n, 1), capacity)
    m.fit(tokens, n, capacity, None, smoothing)
    return m


def engine_of(m, n, capacity, smoothing):
    """Parameters only: fitted on no tokens, then given the model's statistics."""
    e = corvela.PySmoothedTrie(max(n, 1), capacity)
    e.fit([], n, capacity, None, smoothing)
    e._set_smoothing_statistics(*m._smoothing_statistics())
    return e


def table(m, tokens, positions, rules, smoothed):
    patterns, lengths = m._backoff_contexts(tokens, positions, rules, smoothed)
    rows = [[None if x < 0 else x for x in p[:n].tolist()] for p, n in zip(patterns, lengths)]
    offsets, keys, counts, classes = m._followers(rows)
    return patterns, lengths, offsets, keys, counts, classes


CASES = [
    ("kneser-ney", list(np.random.default_rng(1).integers(0, 12, 600)), 4, 14, None),
    ("uniform base", list(np.random.default_rng(2).integers(0, 12, 600)), 4, 14, "modified_kneser_ney_uniform"),
    ("stupid backoff", SMALL_TOKENS * 5, 3, 5, "stupid_backoff"),
    ("V = 1", [0] * 30, 3, 1, None),
    ("n = 1", [0, 1, 2, 1, 0, 1], 1, 3, None),
]


@pytest.mark.filterwarnings("ignore:perplexity is infinite")
@pytest.mark.parametrize("name,tokens,n,capacity,smoothing", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("smoothed", [True, False])
def test_every_query_equals_the_model_the_followers_come_from(name, tokens, n, capacity, smoothing, smoothed):
    tokens = [int(t) for t in tokens]
    m = fitted(tokens, n, capacity, smoothing)
    e = engine_of(m, n, capacity, smoothing)
    assert e.smoothing_parameters().keys() == m.smoothing_parameters().keys()
    text = np.asarray(tokens[-40:], dtype=np.uint16)
    positions = np.array([0, 1, 5, len(text) - 1])
    rules = [r for r in RULES if len(r) < 6]
    t = table(m, text, None, rules, smoothed)
    np.testing.assert_allclose(e._from_followers(t, "score", text, None, rules, smoothed),
                               m.score(text, rules, smoothed), rtol=0, atol=1e-12)
    t = table(m, text, None, ["+"], smoothed)
    assert e._from_followers(t, "perplexity", text, None, ["+"], smoothed) == pytest.approx(
        m.perplexity(text, "+", smoothed), rel=1e-12, nan_ok=True)
    t = table(m, text, positions, rules, smoothed)
    ids, probs = e._from_followers(t, "top_k", text, positions, rules, smoothed, 3)
    want_ids, want_probs = m.top_k(text, 3, positions, rules, smoothed)
    assert np.array_equal(ids, want_ids)
    np.testing.assert_allclose(probs, want_probs, rtol=0, atol=1e-12)
    reference = np.random.default_rng(0).dirichlet(np.ones(capacity), size=len(positions))
    for metric in ("tv", "kl"):
        np.testing.assert_allclose(
            e._from_followers(t, "rule_distances", text, positions, rules, smoothed, None, reference, metric),
            m.rule_distances(text, positions, reference, rules, metric, smoothed), rtol=1e-12, atol=1e-12)
    t = table(m, text, [len(text)], rules, smoothed)
    np.testing.assert_allclose(e._from_followers(t, "distributions", text, None, rules, smoothed),
                               m.distributions(text, rules, smoothed), rtol=0, atol=1e-12)


def test_backoff_contexts_lists_each_context_and_its_shorter_ones_once():
    m = fitted(SMALL_TOKENS, 3, 5)
    patterns, lengths = m._backoff_contexts([1, 2, 3, 1, 2], None, ["++", "*+"])
    got = sorted(tuple(p[:n].tolist()) for p, n in zip(patterns, lengths))
    assert len(got) == len(set(got))
    # Smoothed contexts keep their last n - 1 = 2 elements; every suffix down to the empty one.
    assert set(got) == {(), (1,), (2,), (3,), (1, 2), (2, 3), (3, 1), (-1, 1), (-1, 2), (-1, 3)}
    patterns, lengths = m._backoff_contexts([1, 2, 3], None, ["+++", "+"], smoothed=False)
    # "+++" needs a history of 3 tokens, which no position of 3 tokens has.
    assert sorted(tuple(p[:n].tolist()) for p, n in zip(patterns, lengths)) == [(1,), (2,)]


def test_missing_contexts_and_malformed_arrays_are_refused():
    m = fitted(SMALL_TOKENS, 3, 5)
    e = engine_of(m, 3, 5, None)
    text = [1, 2, 3, 1]
    t = table(m, text, None, ["++"], True)
    patterns, lengths, offsets, keys, counts, classes = t
    sub = table(m, text, None, ["+"], True)  # lacks the two-element contexts "++" reads
    with pytest.raises(BaseException, match=r"the followers of context \[\d, \d\] were not given") as err:
        e._from_followers(sub, "score", text, None, ["++"], True)
    assert type(err.value).__name__ == "CorvelaError"
    bad = {
        "offsets": (patterns, lengths, offsets[:-1], keys, counts, classes),
        "a key is not a token id": (patterns, lengths, offsets, keys.astype(np.int64) - 10, counts, classes),
        "a count is outside": (patterns, lengths, offsets, keys, counts.astype(np.int64) + (1 << 32), classes),
        "a class": (patterns, lengths, offsets, keys, counts, classes.astype(np.int64) + 8),
        "one length per pattern": (patterns, lengths[:-1], offsets, keys, counts, classes),
    }
    for message, arrays in bad.items():
        with pytest.raises(BaseException, match=message):
            e._from_followers(arrays, "score", text, None, ["++"], True)
    with pytest.raises(ValueError, match="operation must be"):
        e._from_followers(t, "scores", text)
    with pytest.raises(TypeError, match="followers must be a tuple"):
        e._from_followers(list(t), "score", text)


@pytest.mark.parametrize("smoothed", [True, False])
def test_follower_summaries_serve_scores(smoothed):
    """Statistics, the sum of the discounted shares and the scored tokens' counts give the scores
    the whole followers give; such a table is refused for whole distributions."""
    tokens = [int(t) for t in np.random.default_rng(4).integers(0, 12, 800)]
    m = fitted(tokens, 4, 14)
    e = engine_of(m, 4, 14, None)
    text = np.asarray(tokens[-50:], dtype=np.uint16)
    rules = ["+++", "++", "*+", ""]
    patterns, lengths, target_offsets, targets = m._backoff_contexts(text, None, rules, smoothed, True)
    rows = [[None if x < 0 else x for x in p[:n].tolist()] for p, n in zip(patterns, lengths)]
    stats, kept, counts = m._follower_summaries(rows, target_offsets, targets)
    offsets, keys, whole_counts, classes = m._followers(rows)
    assert stats[:, 0].tolist() == [int(whole_counts[a:b].sum()) for a, b in zip(offsets[:-1], offsets[1:])]
    summary = (patterns, lengths, target_offsets, targets, counts, np.full(len(targets), 4, np.uint8), stats, kept)
    want = m.score(text, rules, smoothed)
    np.testing.assert_allclose(e._from_followers(summary, "score", text, None, rules, smoothed), want, rtol=0,
                               atol=1e-12)
    with pytest.raises(BaseException, match="summaries, which serve scores only"):
        e._from_followers(summary, "top_k", text, None, rules, smoothed, 2)
    # A model whose scores read whole distributions gets no targets.
    sb = fitted(tokens, 4, 14, "stupid_backoff")
    assert sb._backoff_contexts(text, None, rules, True, True)[2:] == (None, None)
