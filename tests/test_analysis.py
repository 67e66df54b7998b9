"""The numpy batch methods against the list queries they must agree with."""

from __future__ import annotations

import math
import random
import time

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS, fatal_error_class

RULES = ["", "-", "+", "*", "++", "+*", "*+", "-+", "+-", "+++", "*++", "+*+", "++++", "+++++"]


def fitted(tokens, n, capacity, smoothing=None):
    m = corvela.PySmoothedTrie(max(n, 1), capacity)
    m.fit(tokens, n, capacity, None, smoothing)
    return m


def expected_rows(m, history, rules, smoothed):
    """The list API's rows in the order of `rules` (NaN rows for rules longer than the history)."""
    v = len(m.get_unsmoothed_probabilities([0] * 64)[0][1]) if m.get_rule_set() else None
    rows = []
    for rule in rules:
        if len(rule) > len(history):
            rows.append(None)
        elif smoothed:
            rows.append(m.get_smoothed_probabilities(history, [rule])[0][1])
        else:
            saved = m.get_rule_set()
            m.set_rule_set([rule])
            rows.append(m.get_unsmoothed_probabilities(history)[0][1])
            m.set_rule_set(saved)
    return rows, v


def random_model(rng: random.Random):
    alphabet = rng.randint(1, 6)
    n = rng.randint(1, 5)
    capacity = alphabet + rng.randint(0, 2)
    tokens = [rng.randrange(alphabet) for _ in range(rng.randint(0, 200))]
    smoothing = rng.choice([None, None, "stupid_backoff"])
    return fitted(tokens, n, capacity, smoothing), tokens, capacity


CASES = [
    # (name, tokens, n, capacity, smoothing)
    ("small", SMALL_TOKENS, 3, 5, None),
    ("small stupid backoff", SMALL_TOKENS, 3, 5, "stupid_backoff"),
    ("small interpolated", SMALL_TOKENS, 3, 5, "interpolated_kneser_ney"),
    ("V = 1", [0] * 30, 3, 1, None),
    ("empty trie", [], 3, 4, None),
    ("n = 1", [0, 1, 2, 1, 0, 1], 1, 3, None),
]


@pytest.mark.parametrize("name,tokens,n,capacity,smoothing", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("smoothed", [True, False])
def test_batch_methods_agree_with_the_list_queries(name, tokens, n, capacity, smoothing, smoothed):
    m = fitted(tokens, n, capacity, smoothing)
    check_agreement(m, tokens or [0, 0, 0], capacity, smoothed)


def test_random_models_agree_with_the_list_queries():
    rng = random.Random(7)
    for _ in range(40):
        m, tokens, capacity = random_model(rng)
        query = [rng.randrange(capacity) for _ in range(rng.randint(1, 12))]
        for smoothed in (True, False):
            check_agreement(m, query, capacity, smoothed)


# Trees whose contexts start with wildcards once backed off: the all-ruleset of length n - 1 reaches
# every shift (*^s, r) and, backed off from (a, *, b, *, c), shifts of patterns that hold wildcards
# themselves, (*, b, *, c); the rules given with a leading '*' put such patterns at the top of the
# chain. The training text itself as the query puts its first and last windows, where the count of
# a shifted context is corrected, under the histories.
def _random_tokens(seed, size, alphabet):
    rng = random.Random(seed)
    return [rng.randrange(alphabet) for _ in range(size)]


def _skewed_tokens(seed, size, alphabet):
    """Ids drawn with weight 1 / (id + 1): frequent ids have many distinct followers, rare ones few."""
    rng = random.Random(seed)
    return rng.choices(range(alphabet), weights=[1.0 / (i + 1) for i in range(alphabet)], k=size)


LEFT_CASES = [
    # (name, tokens, n, capacity, smoothing)
    ("random n = 6", _random_tokens(1, 80, 4), 6, 5, None),
    ("random n = 6 stupid backoff", _random_tokens(2, 80, 4), 6, 5, "stupid_backoff"),
    # Adjusted counts after leading wildcards: the shifted extension counts of the pattern's nodes.
    ("random n = 6 interpolated", _random_tokens(9, 80, 4), 6, 5, "interpolated_kneser_ney"),
    ("ends alike interpolated", [3, 1, 0, 2, 1, 1, 0, 3, 1, 0, 2, 1, 3, 1, 0], 5, 4, "interpolated_kneser_ney"),
    ("periodic", [0, 1, 2] * 12, 5, 3, None),
    ("ends alike", [3, 1, 0, 2, 1, 1, 0, 3, 1, 0, 2, 1, 3, 1, 0], 5, 4, None),
    ("V = 1", [0] * 20, 5, 1, None),
    ("fewer tokens than n", [1, 0, 1], 5, 2, None),
]


@pytest.mark.parametrize("name,tokens,n,capacity,smoothing", LEFT_CASES, ids=[c[0] for c in LEFT_CASES])
@pytest.mark.parametrize("smoothed", [True, False])
def test_leading_wildcards_at_every_shift_agree_with_the_list_queries(name, tokens, n, capacity, smoothing,
                                                                      smoothed):
    m = fitted(tokens, n, capacity, smoothing)
    m.set_all_ruleset_by_length(n - 1)
    rules = m.get_rule_set() + ["*" * s + "+" for s in range(1, n)] + ["*" * (n - 1), "+" * (n + 1)]
    rules += ["*+*+", "**+*", "*+-*+", "**+**"]
    head, tail = tokens[: n + 2], tokens[-(n + 2):]
    for query in (tokens, tail + head, _random_tokens(len(tokens), 12, capacity)):
        check_agreement(m, query, capacity, smoothed, rules, distances=False)


# Rulesets of '+' rules only are scored streaming along the query; one more rule of another shape
# sends the same rules through the general path, which must give the same values. Queries longer
# than a streamed piece restart it mid-sequence; tokens the training text lacks leave suffixes
# unmatched; the training text as the query reaches its last windows, whose nodes have no children.
SUFFIX_CASES = [
    # (name, tokens, n, capacity, smoothing)
    ("n = 5", _random_tokens(3, 3000, 7), 5, 8, None),
    ("n = 5 uniform base", _random_tokens(4, 3000, 7), 5, 8, "modified_kneser_ney_uniform"),
    ("n = 4 interpolated", _random_tokens(5, 1500, 5), 4, 6, "interpolated_kneser_ney"),
    # Adjusted counts of nodes with many children come through the per-thread table too.
    ("n = 6 interpolated many followers", _skewed_tokens(10, 6000, 60), 6, 64, "interpolated_kneser_ney"),
    ("n = 3 stupid backoff", _random_tokens(6, 600, 5), 3, 6, "stupid_backoff"),
    # Contexts with many followers (more than the few summed again at each position) keep their
    # statistics per thread and find the token by a search in step with other positions'.
    ("n = 5 many followers", _skewed_tokens(8, 6000, 60), 5, 64, None),
    ("V = 1", [0] * 40, 4, 1, None),
    ("n = 1", [0, 1, 2, 1, 0, 1], 1, 3, None),
    ("empty trie", [], 3, 4, None),
]
SUFFIX_RULES = ["", "+", "++", "+++", "++++", "+++++"]


@pytest.mark.parametrize("name,tokens,n,capacity,smoothing", SUFFIX_CASES, ids=[c[0] for c in SUFFIX_CASES])
def test_suffix_rules_streamed_equal_the_general_path_and_the_list_queries(name, tokens, n, capacity, smoothing):
    m = fitted(tokens, n, capacity, smoothing)
    queries = [_random_tokens(len(tokens) + 1, 2500, capacity), tokens[-40:] + tokens[:40] or [0] * 8]
    for query in queries:
        for rules in (["+" * max(n - 1, 0)], SUFFIX_RULES, ["+++", "+"]):
            for smoothed in (True, False):
                streamed = m.score(query, rules, smoothed=smoothed)
                general = m.score(query, rules + ["*"], smoothed=smoothed)[:, :-1]
                np.testing.assert_allclose(streamed, general, rtol=1e-12, atol=1e-300, equal_nan=True)
    check_agreement(m, queries[1][:30], capacity, True, SUFFIX_RULES, distances=False)


# Statistics of contexts with many followers are kept from call to call, for one model and trie
# at a time: calls that alternate between models, and a model fitted again in place, must each get
# their own.
def test_suffix_scores_alternating_models_keep_their_own_statistics():
    a = fitted(_skewed_tokens(10, 6000, 60), 5, 64)
    b = fitted(_skewed_tokens(11, 6000, 60), 5, 64)
    query = _skewed_tokens(12, 3000, 64)
    rules = ["++++", "++"]
    for m in (a, b, a, b):
        np.testing.assert_allclose(m.score(query, rules), m.score(query, rules + ["*"])[:, :-1], rtol=1e-12)
    a.fit(_skewed_tokens(13, 6000, 60), 5, 64)
    np.testing.assert_allclose(a.score(query, rules), a.score(query, rules + ["*"])[:, :-1], rtol=1e-12)


# Levels in compact codes are searched key by key, not in lockstep: the same values.
def test_suffix_scores_of_compact_levels_equal_the_plain_ones(tmp_path):
    m = fitted(_skewed_tokens(14, 6000, 60), 5, 64)
    path = str(tmp_path / "compact.cvm")
    m.save_model(path, encoding="compact")
    compact = corvela.PySmoothedTrie.open(path)
    assert compact.encoding() == "compact"
    query = _skewed_tokens(15, 3000, 64)
    np.testing.assert_array_equal(compact.score(query, SUFFIX_RULES), m.score(query, SUFFIX_RULES))


def check_agreement(m, tokens, capacity, smoothed, rules=RULES, distances=True):
    scores = m.score(tokens, rules, smoothed=smoothed)
    assert scores.shape == (len(tokens), len(rules)) and scores.dtype == np.float64
    ids, probs = m.top_k(tokens, 3, rule_set=rules, smoothed=smoothed)
    assert ids.shape == probs.shape == (len(tokens), len(rules), 3)
    reference = np.full((len(tokens), capacity), 1.0 / capacity)
    tv = m.rule_distances(tokens, np.arange(len(tokens)), reference, rules, smoothed=smoothed) if distances else None
    for t in range(len(tokens)):
        history = tokens[:t]
        rows, _ = expected_rows(m, history, rules, smoothed)
        dist = m.distributions(history, rules, smoothed=smoothed)
        for r, row in enumerate(rows):
            if row is None:
                assert math.isnan(scores[t, r]) and np.isnan(dist[r]).all() and (ids[t, r] == -1).all()
                assert tv is None or math.isnan(tv[t, r])
                continue
            np.testing.assert_array_equal(dist[r], row)
            np.testing.assert_allclose(scores[t, r], row[tokens[t]], rtol=1e-12, atol=1e-300)
            # Most probable first, ties by lower id, NaN (a zero sum) last.
            order = sorted(range(len(row)), key=lambda i: (math.isnan(row[i]), -row[i], i))[:3]
            assert list(ids[t, r][: len(order)]) == order
            assert (ids[t, r][len(order):] == -1).all()
            np.testing.assert_allclose(probs[t, r][: len(order)], [row[i] for i in order], rtol=1e-12)
            if tv is not None:
                np.testing.assert_allclose(tv[t, r], 0.5 * sum(abs(x - 1.0 / capacity) for x in row), rtol=1e-9,
                                           atol=1e-12)


def test_top_k_over_many_followers_keeps_the_dense_ranking():
    # A skewed text over 40 tokens: contexts with dozens of followers, many of them tied at counts
    # 1 and 2, so the bar that a follower must reach to be valued rises within one context.
    rng = random.Random(11)
    weights = [1.0 / (i + 1) for i in range(40)]
    tokens = rng.choices(range(40), weights=weights, k=600)
    for smoothing in (None, "stupid_backoff"):
        m = fitted(tokens, 4, 40, smoothing)
        check_agreement(m, tokens[:60], 40, True, rules=["+", "*+", "++", "+*+", "+++", "*++"], distances=False)


def test_default_ruleset_is_the_models_stored_order(model):
    tokens = SMALL_TOKENS
    assert model.score(tokens).shape == (len(tokens), len(model.get_rule_set()))
    history = [3, 1, 2]
    pairs = model.get_smoothed_probabilities(history)
    dist = model.distributions(history)
    assert [r for r, _ in pairs] == model.get_rule_set()
    for (rule, row), got in zip(pairs, dist):
        np.testing.assert_array_equal(got, row)


def test_perplexity_is_the_mean_log_probability_of_score(model):
    p = model.score(SMALL_TOKENS, ["++"])[:, 0]
    answered = p[~np.isnan(p)]
    assert model.perplexity(SMALL_TOKENS, "++") == pytest.approx(math.exp(-np.log(answered).mean()), rel=1e-12)
    assert math.isnan(model.perplexity([1], "++"))


def test_get_counts_matches_get_count(model):
    patterns = [[], [None], [1, 2], [None, 2, 3], [1, None, None], [4, 4], [None, None, None, None]]
    expected = [model.get_count(p) for p in patterns]
    assert model.get_counts(patterns).tolist() == expected
    square = np.array([[1, 2, -1], [-1, 2, 3], [4, 1, 2]])
    assert model.get_counts(square).tolist() == [model.get_count([1, 2, None]), model.get_count([None, 2, 3]),
                                                 model.get_count([4, 1, 2])]


def test_kl_metric_and_float32_reference(model):
    tokens = [1, 2, 3]
    dist = model.distributions([1, 2], ["+"])[0]
    reference = np.array([[0, 0.25, 0.25, 0.25, 0.25]] * 3, dtype=np.float32)
    kl = model.rule_distances(tokens, [2, 2, 2], reference, ["+"], metric="kl")
    q = reference[0].astype(np.float64)
    expected = sum(q[i] * (math.log(q[i]) - math.log(dist[i])) for i in range(5) if q[i] > 0)
    assert kl[:, 0] == pytest.approx([expected] * 3, rel=1e-12)


@pytest.mark.parametrize("call,error,message", [
    (lambda m: m.score([1, 9]), ValueError, "token id 9 at position 1 has no entry"),
    (lambda m: m.top_k([1, 2], 0), ValueError, "k must be at least 1"),
    (lambda m: m.top_k([1, 2], 1, positions=[3]), ValueError, "position 3 is outside 0 .. 2"),
    (lambda m: m.rule_distances([1, 2], [1], np.zeros((1, 4))), ValueError, r"reference must have shape \(1, 5\)"),
    (lambda m: m.rule_distances([1, 2], [1], np.zeros((1, 5)), metric="l2"), ValueError, "metric must be"),
    (lambda m: m.score([1, 2], "++"), TypeError, "argument 'rule_set'"),
    (lambda m: m.get_counts([[70000]]), OverflowError, "out of range"),
    (lambda m: m.distributions([1], smoothed=None, foo=1), TypeError, "unexpected keyword argument 'foo'"),
])
def test_bad_arguments(model, call, error, message):
    with pytest.raises(error, match=message):
        call(model)


def cache_s_size(m, caplog) -> int:
    caplog.clear()
    m.debug_cache_sizes()
    line, = [r.getMessage() for r in caplog.records if r.getMessage().startswith("CACHE_S size: ")]
    return int(line.split(": ")[1])


def test_rules_longer_than_n_cost_what_n_costs_and_match_their_suffix(caplog):
    m = fitted(SMALL_TOKENS, 3, 5)
    history = SMALL_TOKENS * 400
    long_rule = "+" * len(history)
    (_, short), = m.get_smoothed_probabilities(history, ["++"])
    m.reset_cache()
    (_, long), = m.get_smoothed_probabilities(history, [long_rule])
    assert long == pytest.approx(short, rel=1e-12)
    # Only the contexts of up to n - 1 elements were computed, not one per element of the rule.
    assert cache_s_size(m, caplog) <= 3
    assert m.distributions(history, [long_rule], smoothed=False)[0].tolist() == [0.0] * 5
    sb = fitted(SMALL_TOKENS, 3, 5, "stupid_backoff")
    (_, long_sb), = sb.get_smoothed_probabilities(history, [long_rule])
    assert not any(math.isnan(x) for x in long_sb)


def test_fatal_errors_reach_the_caller_and_the_model_stays_usable():
    m = corvela.PySmoothedTrie(2, 0)
    m.fit([1, 0, 1, 3], 2, 2, None, "stupid_backoff")  # V = 2, but 3 follows 1
    with pytest.raises(fatal_error_class(), match="index out of bounds"):
        m.score([0, 1, 0], ["+"])
    assert m.score([0, 1], ["+"]).shape == (2, 1)


def test_a_result_that_cannot_fit_in_memory_is_refused_before_any_work():
    m = fitted(SMALL_TOKENS, 3, 65536)
    rules = ["+"] * 2_000_000  # 2e6 rules x 65,536 tokens: terabytes
    with pytest.raises(MemoryError, match=r"the result needs \d+ bytes"):
        m.get_smoothed_probabilities([1, 2], rules)
    with pytest.raises(MemoryError, match=r"the result needs \d+ bytes"):
        m.distributions([1, 2], rules)


# ---- batch inputs are read strictly ---------------------------------------------------------------

@pytest.mark.parametrize("positions", [
    [1.9], np.array([1.0, 2.0]), ["1"], "12", [True], np.array([True, False]), [1, 2.0],
], ids=["float", "float array", "str item", "str", "bool", "bool array", "mixed"])
def test_positions_must_be_integers(model, positions):
    with pytest.raises(TypeError, match="positions must be integers"):
        model.top_k([1, 2, 3], 1, positions=positions)
    with pytest.raises(TypeError, match="positions must be integers"):
        model.rule_distances([1, 2, 3], positions, np.full((len(positions), 5), 0.2))


def test_positions_of_any_integer_type_and_strides(model):
    expected = model.top_k([1, 2, 3, 1], 2, positions=[0, 2, 4])
    for positions in ((0, 2, 4), np.array([0, 2, 4], dtype=np.uint8), np.arange(6)[::2], np.arange(5)[::-2][::-1],
                      range(0, 5, 2)):
        got = model.top_k([1, 2, 3, 1], 2, positions=positions)
        assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, expected)), positions


def test_patterns_keep_the_wildcard_at_any_strides_and_floats_are_refused(model):
    rows = [[1, 2, -1], [-1, 2, 3], [4, 1, 2], [-1, -1, 1]]
    expected = [model.get_count([None if x < 0 else x for x in r]) for r in rows]
    wide = np.zeros((4, 6), dtype=np.int32)
    wide[:, ::2] = rows
    for patterns in (np.array(rows), np.asfortranarray(rows), wide[:, ::2], np.array(rows[::-1])[::-1]):
        assert not patterns.flags.c_contiguous or patterns is not wide
        assert model.get_counts(patterns).tolist() == expected
        assert model._followers(patterns)[0].tolist() == model._followers(np.array(rows))[0].tolist()
    for bad in (np.array(rows, dtype=np.float64), np.array([[1.9, 2.0, 3.0]]), np.array([[True, False, True]])):
        with pytest.raises(TypeError, match="patterns must be an array of integers"):
            model.get_counts(bad)


@pytest.mark.parametrize("bad, what", [(np.nan, "NaN"), (np.inf, "an infinite value"), (-0.25, "a negative value")])
def test_a_reference_that_is_not_a_distribution_is_refused_naming_the_row(model, bad, what):
    for order in ("C", "F"):
        reference = np.full((4, 5), 0.2, order=order)
        reference[2, 3] = bad
        reference[3, 0] = bad
        with pytest.raises(ValueError, match=f"^reference row 2 holds {what} at column 3: "):
            model.rule_distances([1, 2, 3, 1], [0, 1, 2, 3], reference, metric="kl")


def test_a_reference_in_any_order_is_read_in_place():
    import tracemalloc

    rng = np.random.default_rng(3)
    tokens = rng.integers(0, 1000, 20_000).astype(np.uint16)
    m = fitted(tokens, 3, 1000)
    positions = np.arange(1, 2001)
    reference = rng.random((2000, 1000))
    reference /= reference.sum(axis=1, keepdims=True)
    expected = m.rule_distances(tokens, positions, reference, ["+", "++"], metric="kl")
    for layout in (np.asfortranarray(reference), reference[::-1][::-1], np.asfortranarray(reference, np.float32)):
        tracemalloc.start()
        got = m.rule_distances(tokens, positions, layout, ["+", "++"], metric="kl")
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert peak < layout.nbytes / 10, peak  # the 16 MB array is not copied
        assert got == pytest.approx(expected, rel=1e-5 if layout.dtype == np.float32 else 1e-12, nan_ok=True)


@pytest.mark.parametrize("v", [1024, 65536])  # at V = 65,536 with 8 rows a freed list's array crashed
def test_a_reference_given_as_a_list_tuple_or_strided_view_gives_the_arrays_answers(v):
    rng = np.random.default_rng(17)
    tokens = [int(x) for x in rng.integers(0, v, 3000)]
    m = fitted(tokens, 3, v, "modified_kneser_ney_uniform")
    positions = np.arange(10, 18)
    reference = rng.dirichlet(np.full(v, 0.5), size=len(positions))
    rules = ["+", "++", "*+", "+*"]
    for metric in ("tv", "kl"):
        want = m.rule_distances(tokens, positions, reference, rules, metric=metric)
        want_closest = m.closest_rules(tokens, positions, reference, rules, metric)
        wide = np.zeros((len(positions), 2 * v))
        wide[:, ::2] = reference  # a non-contiguous view, read by its strides
        for given in (reference.tolist(), tuple(map(tuple, reference.tolist())), wide[:, ::2]):
            np.testing.assert_array_equal(m.rule_distances(tokens, positions, given, rules, metric=metric), want)
            for got, expected in zip(m.closest_rules(tokens, positions, given, rules, metric), want_closest):
                np.testing.assert_array_equal(got, expected)


def test_a_distance_result_too_large_is_refused_before_the_reference_is_read():
    m = fitted(SMALL_TOKENS, 3, 65536)
    positions = np.broadcast_to(np.int64(0), (2_000_000,))
    # Every row is the same 65,536 entries (stride 0), with a NaN that validating the reference
    # would report: the size is refused first.
    row = np.full(65536, 1 / 65536)
    row[-1] = np.nan
    reference = np.broadcast_to(row, (len(positions), 65536))
    with pytest.raises(MemoryError, match=r"the result needs \d+ bytes"):
        m.rule_distances(SMALL_TOKENS, positions, reference, ["+"] * 2000)


# Rules with wildcards at every place, suffix-only, skips and the empty context.
DISTANCE_RULES = ["", "-", "*", "+", "**", "+*", "*+", "-+", "+-", "+**", "*+*", "**+", "+*+", "++*", "+++", "*++"]

DISTANCE_CASES = [
    # (name, tokens, n, capacity, smoothing, smoothed)
    ("kneser-ney uniform base", "random7", 4, 7, "modified_kneser_ney_uniform", True),
    ("kneser-ney, bases with zeros", "random7", 4, 8, None, True),
    ("interpolated kneser-ney", "random7", 4, 7, "interpolated_kneser_ney", True),
    ("interpolated kneser-ney, unseen ids", "random7", 4, 9, "interpolated_kneser_ney", True),
    ("stupid backoff", "random7", 4, 7, "stupid_backoff", True),
    ("interpolated", "random7", 4, 7, "interpolated_kneser_ney", True),
    ("interpolated n = 5", "random7", 5, 7, "interpolated_kneser_ney", True),
    ("unsmoothed", "random7", 4, 7, None, False),
    ("V = 1", [0] * 300, 4, 1, "modified_kneser_ney_uniform", True),
    ("n = 2", "random7", 2, 7, "modified_kneser_ney_uniform", True),
]


def assert_distances(got, want):
    """Distances equal: within 1e-9 of their size or 1e-10, whichever is larger (infinities exact)."""
    got, want = np.asarray(got, dtype=np.float64), np.asarray(want, dtype=np.float64)
    assert got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite & ~np.isnan(want)], want[~finite & ~np.isnan(want)])
    err = np.abs(got[finite] - want[finite])
    bad = err > np.maximum(1e-9 * np.abs(want[finite]), 1e-10)
    assert not bad.any(), (got[finite][bad], want[finite][bad])


def as_compared(q):
    """The reference row as the distance calls compare it by default: divided by its sum where that
    sum is off 1 by more than 1e-6."""
    q = np.asarray(q, dtype=np.float64)
    total = q.sum()
    return q / total if abs(total - 1.0) > 1e-6 and total > 0 else q


def dense_distance(row, q, metric, renormalize=True):
    if renormalize:
        q = as_compared(q)
    if metric == "tv":
        return 0.5 * np.abs(row - q).sum()
    keep = q > 0
    with np.errstate(divide="ignore"):
        return float((q[keep] * (np.log(q[keep]) - np.log(row[keep]))).sum())


@pytest.mark.parametrize("name,tokens,n,capacity,smoothing,smoothed", DISTANCE_CASES, ids=[c[0] for c in DISTANCE_CASES])
@pytest.mark.parametrize("metric", ["tv", "kl"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])  # a float32 row is read in place
# Rechecked: every assembled distance valued again from its followers in one pass over the row, as
# a distance whose rounding bound exceeds the tolerance is (rare, so forced here).
@pytest.mark.parametrize("rechecked", [False, True], ids=["assembled", "rechecked"])
def test_distances_and_closest_rules_equal_the_dense_rows(name, tokens, n, capacity, smoothing, smoothed, metric, dtype,
                                                          rechecked, monkeypatch):
    if rechecked:
        monkeypatch.setenv("CORVELA_RECHECK_EVERY_DISTANCE", "1")
    rng = np.random.default_rng(7)
    if tokens == "random7":
        tokens = [int(x) for x in rng.integers(0, 7, 300)]
    m = fitted(tokens, n, capacity, smoothing)
    positions = np.array([0, 1, 2, 3, 4, 50, 151, 299])
    reference = rng.dirichlet(np.full(capacity, 0.3), size=len(positions)).astype(dtype)
    reference[3, :] = 0.0
    reference[3, 0] = 1.0  # a row with zeros: KL skips them, TV does not
    got = m.rule_distances(tokens, positions, reference, DISTANCE_RULES, metric=metric, smoothed=smoothed)
    for i, p in enumerate(positions):
        history = tokens[:p]
        rows = m.distributions(history, DISTANCE_RULES, smoothed=smoothed)
        for r, rule in enumerate(DISTANCE_RULES):
            if len(rule) > p:
                assert math.isnan(got[i, r])
                continue
            assert_distances(got[i, r], dense_distance(rows[r], reference[i].astype(np.float64), metric))

    # closest_rules: the argmin over the distances (lowest index among equals, unanswered rules
    # skipped) and top-1 agreement with numpy's argmax of the reference.
    index, distance, agrees = m.closest_rules(tokens, positions, reference, DISTANCE_RULES, metric, smoothed)
    assert index.dtype == np.int64 and distance.dtype == np.float64 and agrees.dtype == np.bool_
    top_ids, _ = m.top_k(tokens, 1, positions, DISTANCE_RULES, smoothed)
    for i in range(len(positions)):
        answered = ~np.isnan(got[i])
        if not answered.any():
            assert index[i] == -1 and math.isnan(distance[i]) and not agrees[i]
            continue
        best = int(np.flatnonzero(answered & (got[i] == np.nanmin(got[i])))[0])
        assert index[i] == best and distance[i] == got[i, best]
        assert agrees[i] == (top_ids[i, best, 0] == int(np.argmax(reference[i])))


# A wide ruleset: many rules share each backoff level and each base, so a level's part and a base's
# sum are taken at many scales at once (more than a handful of them per level and per base), and
# the memoised levels' values are reused from position to position.
@pytest.mark.parametrize("smoothing", ["modified_kneser_ney_uniform", "modified_kneser_ney", "interpolated_kneser_ney",
                                       "stupid_backoff"])
@pytest.mark.parametrize("metric", ["tv", "kl"])
def test_distances_of_a_wide_ruleset_equal_the_dense_rows(smoothing, metric):
    rng = np.random.default_rng(11)
    tokens = [int(x) for x in rng.integers(0, 9, 400)]
    m = fitted(tokens, 6, 9, smoothing)
    m.set_all_ruleset_by_length(5)
    rules = m.get_rule_set() + ["*+*+", "**+*"]
    positions = np.array([5, 6, 7, 120, 121, 399])
    reference = rng.dirichlet(np.full(9, 0.5), size=len(positions))
    got = m.rule_distances(tokens, positions, reference, rules, metric=metric)
    for i, p in enumerate(positions):
        rows = m.distributions(tokens[:p], rules)
        want = [dense_distance(row, reference[i], metric) for row in rows]
        assert_distances(got[i], want)
    index, distance, _ = m.closest_rules(tokens, positions, reference, rules, metric)
    np.testing.assert_array_equal(index, np.argmin(got, axis=1))
    np.testing.assert_array_equal(distance, got.min(axis=1))


# References close to one rule's row: its distance is far below the sums it is assembled from, so
# their rounding must stay within the tolerance of it. (reference dtype, relative noise, metric, the
# target rule's distance: "zero" exactly 0 from the dense row, else small but not 0.) KL is checked
# where the dense value itself is good to 1e-9: below a relative noise near 1e-3 its terms cancel to
# more digits than double rounding of the logs keeps.
CLOSE_CASES = [
    (np.float64, 0.0, "tv", "zero"),
    (np.float64, 0.0, "kl", "zero"),
    (np.float64, 1e-8, "tv", "dense"),
    (np.float32, 0.0, "tv", "dense"),
    (np.float16, 0.0, "tv", "dense"),
    (np.float64, 1e-3, "kl", "dense"),
]


@pytest.mark.parametrize("smoothing", ["modified_kneser_ney", "interpolated_kneser_ney"])
@pytest.mark.parametrize("dtype,noise,metric,target_is", CLOSE_CASES)
@pytest.mark.parametrize("rechecked", [False, True], ids=["assembled", "rechecked"])
def test_distances_to_a_reference_close_to_a_rule_equal_the_dense_rows(dtype, noise, metric, target_is, smoothing,
                                                                       rechecked, monkeypatch):
    if rechecked:
        monkeypatch.setenv("CORVELA_RECHECK_EVERY_DISTANCE", "1")
    rng = np.random.default_rng(5)
    v = 2000
    tokens = [int(x) % v for x in rng.zipf(1.3, 20000)]
    m = fitted(tokens, 4, v, smoothing)
    m.set_all_ruleset_by_length(3)
    rules = m.get_rule_set()
    target = rules.index("+*+")
    positions = np.array([100, 2000, 5000, 12345])
    reference = np.empty((len(positions), v), dtype=dtype)
    for i, p in enumerate(positions):
        row = np.asarray(m.distributions(tokens[:p], [rules[target]])[0])
        noisy = row * (1.0 + noise * rng.standard_normal(v))
        reference[i] = noisy / noisy.sum() if noise else row
    got = m.rule_distances(tokens, positions, reference, rules, metric=metric)
    index, distance, _ = m.closest_rules(tokens, positions, reference, rules, metric)
    q = reference.astype(np.float64)
    for i, p in enumerate(positions):
        want = np.array([dense_distance(row, q[i], metric) for row in m.distributions(tokens[:p], rules)])
        if target_is == "zero":
            assert want[target] == 0.0
        else:
            assert 0.0 < want[target] < 1e-3
        assert_distances(got[i], want)
        assert index[i] == np.argmin(got[i]) and distance[i] == got[i].min()


def test_total_variation_of_sparse_single_references_over_whole_and_partial_words_equals_the_dense_rows():
    # V = 300: the float32 rows are marked 64 entries at a time with a partial last word, levels
    # with many followers are matched to them through their index, and the rows hold zeros and
    # subnormal entries next to the largest ones.
    rng = np.random.default_rng(11)
    v = 300
    tokens = [int(x) % v for x in rng.zipf(1.2, 30000)]
    m = fitted(tokens, 4, v, "modified_kneser_ney_uniform")
    m.set_all_ruleset_by_length(3)
    rules = m.get_rule_set()
    positions = np.array([3, 500, 9000, 20001, 29999])
    reference = rng.dirichlet(np.full(v, 0.005), size=len(positions)).astype(np.float32)
    reference[1, ::7] = np.float32(1e-42)
    assert (reference == 0).any() and ((reference > 0) & (reference < np.finfo(np.float32).tiny)).any()
    got = m.rule_distances(tokens, positions, reference, rules, metric="tv")
    for i, p in enumerate(positions):
        q = reference[i].astype(np.float64)
        want = [dense_distance(row, q, "tv") for row in m.distributions(tokens[:p], rules)]
        assert_distances(got[i], want)


def test_closest_rules_reads_half_single_and_double_references_in_any_layout():
    rng = np.random.default_rng(3)
    tokens = [int(x) for x in rng.integers(0, 6, 200)]
    m = fitted(tokens, 3, 6, "modified_kneser_ney_uniform")
    positions = np.arange(2, 40)
    reference = rng.dirichlet(np.ones(6), size=len(positions))
    for dtype in (np.float16, np.float32, np.float64):
        ref = reference.astype(dtype)
        as_double = ref.astype(np.float64)
        want = m.rule_distances(tokens, positions, as_double)
        for layout in (ref, np.asfortranarray(ref), ref[::-1][::-1]):
            np.testing.assert_array_equal(m.rule_distances(tokens, positions, layout), want)
            index, distance, _ = m.closest_rules(tokens, positions, layout)
            np.testing.assert_array_equal(index, np.argmin(want, axis=1))
            np.testing.assert_array_equal(distance, want.min(axis=1))
    bad = reference.astype(np.float16)
    bad[5, 2] = np.inf
    with pytest.raises(ValueError, match="reference row 5 holds an infinite value at column 2"):
        m.closest_rules(tokens, positions, bad)
    with pytest.raises(ValueError, match=r"reference must have shape"):
        m.closest_rules(tokens, positions, reference[:, :5])


# ---- ties and the reference as given --------------------------------------------------------------

def test_closest_rules_breaks_ties_as_asked_and_counts_them_as_closest_of_does():
    rng = np.random.default_rng(23)
    v = 50
    tokens = [int(x) for x in rng.integers(0, v, 2000)]
    m = fitted(tokens, 4, v, "modified_kneser_ney_uniform")
    # "", "-" and "--" all back off to the empty context: the same row, so an exact tie when the
    # reference is that row; "+" and "+*" differ.
    rules = ["+", "", "-", "+*", "--"]
    positions = np.array([3, 40, 41, 900])
    reference = np.stack([m.distributions(tokens[:p], [""])[0] for p in positions])
    reference[1] = rng.dirichlet(np.ones(v))  # a row closest to no particular rule
    d = m.rule_distances(tokens, positions, reference, rules)
    for tie_break, tied_pick in (("first", 1), ("longest", 4), ("shortest", 1)):
        index, distance, agrees, ties = m.closest_rules(tokens, positions, reference, rules, tie_break=tie_break,
                                                        return_ties=True)
        assert ties.dtype == np.int64
        for i in (0, 2, 3):
            assert index[i] == tied_pick and ties[i] == 3, (tie_break, i, index, ties)
        assert ties[1] >= 1
        np.testing.assert_array_equal(distance, d[np.arange(len(positions)), index])
        # The same from rule_distances' result through the helper, with the same tolerance.
        of_index, of_distance, of_ties = corvela.PySmoothedTrie.closest_of(d, rules, tie_break)
        np.testing.assert_array_equal(of_index, index)
        np.testing.assert_array_equal(of_distance, distance)
        np.testing.assert_array_equal(of_ties, ties)
    assert len(m.closest_rules(tokens, positions, reference, rules)) == 3
    # Within the tolerance (1e-9 relative or 1e-10), not only equal; no rule answered: -1, NaN, 0.
    table = np.array([[0.5, 0.5 + 4e-10, 0.5 + 1e-8, np.nan],
                      [1e-12, 9e-11, 2e-10, np.inf],
                      [np.nan] * 4,
                      [np.inf, np.nan, np.inf, np.inf]])
    index, distance, ties = corvela.PySmoothedTrie.closest_of(table, ["+", "++", "+++", "-"], tie_break="longest")
    np.testing.assert_array_equal(index, [1, 1, -1, 2])
    np.testing.assert_array_equal(ties, [2, 2, 0, 3])
    assert distance[0] == 0.5 + 4e-10 and math.isnan(distance[2]) and distance[3] == np.inf
    with pytest.raises(ValueError, match="tie_break must be 'first', 'longest' or 'shortest'"):
        m.closest_rules(tokens, positions, reference, rules, tie_break="last")
    with pytest.raises(ValueError, match=r"distances must have shape \(positions, 3\)"):
        corvela.PySmoothedTrie.closest_of(table, ["+", "++", "+++"])


@pytest.mark.parametrize("metric", ["tv", "kl"])
def test_float16_rows_are_renormalised_unless_asked_to_compare_them_as_given(metric):
    rng = np.random.default_rng(29)
    v = 3000
    tokens = [int(x) % v for x in rng.zipf(1.3, 20000)]
    m = fitted(tokens, 4, v, "modified_kneser_ney_uniform")
    rules = ["+", "++", "+*+", "*+", ""]
    positions = np.array([10, 500, 7000])
    reference = rng.dirichlet(np.full(v, 0.1), size=len(positions)).astype(np.float16)
    sums = reference.astype(np.float64).sum(axis=1)
    assert (np.abs(sums - 1) > 1e-6).all()  # float16 rounding: sums 1 +- 1e-4 or so
    default = m.rule_distances(tokens, positions, reference, rules, metric=metric)
    given = m.rule_distances(tokens, positions, reference, rules, metric=metric, renormalize=False)
    for i, p in enumerate(positions):
        rows = m.distributions(tokens[:p], rules)
        q = reference[i].astype(np.float64)
        assert_distances(default[i], [dense_distance(row, q, metric) for row in rows])
        assert_distances(given[i], [dense_distance(row, q, metric, renormalize=False) for row in rows])
    assert not np.allclose(default, given, rtol=1e-6, atol=0)
    index, distance, _ = m.closest_rules(tokens, positions, reference, rules, metric, renormalize=False)
    np.testing.assert_array_equal(distance, given[np.arange(len(positions)), index])


# ---- what the model holds ---------------------------------------------------------------------

MEMORY_PARTS = {"trie_levels", "key_indexes", "left_extensions", "node_cache", "count_cache", "smoothing_cache",
                "thread_scratch", "heap_free", "total"}


def test_memory_usage_names_its_parts_and_a_batch_call_trims_the_caches_it_leaves():
    rng = np.random.default_rng(31)
    v = 65536
    tokens = [int(x) % v for x in rng.zipf(1.2, 60000)]
    m = fitted(tokens, 4, v, "interpolated_kneser_ney")
    usage = m.memory_usage()
    assert set(usage) == MEMORY_PARTS and all(isinstance(x, int) and x >= 0 for x in usage.values())
    assert usage["total"] == sum(x for k, x in usage.items() if k != "total")
    assert usage["trie_levels"] > 0
    # The list queries fill the distribution cache (512 KiB a row here) beyond what a batch call keeps.
    for h in range(200):
        m.get_smoothed_probabilities(tokens[h:h + 3], ["+++"])
    filled = m.memory_usage()
    assert filled["smoothing_cache"] > 64 << 20, filled
    assert filled["left_extensions"] > 0  # this kind reads them; built with the fit
    # A batch call that runs a while (more than 0.1 s) leaves each cache at most 64 MiB.
    positions = np.arange(3, 3000)
    # (Positions grow until the call's work passes 0.1 s on this machine: 12 M position-rules at most.)
    for copies in (1, 4, 16, 64, 256, 1024):
        start = time.monotonic()
        m.top_k(tokens, 1, np.tile(positions, copies), ["+", "*+", "+*+", "**"])
        if time.monotonic() - start > 0.3:  # the trim follows work of 0.1 s; conversions are a part too
            break
    kept = m.memory_usage()
    for cache in ("node_cache", "count_cache", "smoothing_cache"):
        assert kept[cache] <= 64 << 20, (cache, kept)
    m.reset_cache()
    emptied = m.memory_usage()
    assert emptied["smoothing_cache"] < kept["smoothing_cache"] or kept["smoothing_cache"] == 0
    assert emptied["smoothing_cache"] + emptied["count_cache"] + emptied["node_cache"] < filled["smoothing_cache"]
