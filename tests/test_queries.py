"""Counts, rulesets, smoothing choice and the probability queries."""

from __future__ import annotations

import json
import math

import contextlib
import pytest

import corvela
from conftest import SMALL_TOKENS, run_python, same_distributions

DEFAULT_RULES = ["-", "+", "+-", "++", "+*"]


def rules_of(result) -> list[str]:
    return [r for r, _ in result]


def model_rules(m) -> list[str]:
    """The model's ruleset in stored order (a history long enough for every rule answers all)."""
    return rules_of(m.get_unsmoothed_probabilities([0] * 64))


def test_fresh_model():
    m = corvela.PySmoothedTrie(3, 5)
    assert m.count_nodes() == [1, 5, 0]
    assert m.get_count([None]) == 0 and m.get_count([]) == 0
    assert model_rules(m) == DEFAULT_RULES
    # Unsmoothed lists of a fresh model are all zeros, one entry per root child.
    assert all(d == [0.0] * 5 for _, d in m.get_unsmoothed_probabilities([1, 2]))
    # n = 2 keeps the generated length-1 order.
    assert model_rules(corvela.PySmoothedTrie(2, 5)) == ["+", "-"]


def test_counts(model):
    # Windows 123 231 312 123 234 341 412.
    assert model.count_nodes() == [1, 5, 5]
    assert model.get_count([]) == 7
    assert model.get_count([1, 2]) == 2
    assert model.get_count([None, 1, 2]) == 2  # 312, 412
    assert model.get_count([None, 2]) == 2
    assert model.get_count([None, None, 4]) == 1
    assert model.get_count([1, 3]) == 0


@pytest.mark.parametrize("n", [0, 1])
def test_n_gram_lengths_below_two_give_an_empty_ruleset(n):
    m = corvela.PySmoothedTrie(n, 3)
    assert m.get_smoothed_probabilities([1, 2]) == []
    m.fit(SMALL_TOKENS, n, 3)
    assert m.get_unsmoothed_probabilities([1, 2]) == []
    assert m.count_nodes() == [1]
    assert m.get_smoothed_probabilities([1, 2], ["+"])[0][0] == "+"


def test_fit_replaces_depth_and_ruleset(model):
    model.fit(SMALL_TOKENS, 4, 5, max_tokens=6)
    assert len(model.count_nodes()) == 4
    assert model.get_count([]) == 3  # windows of the first 6 tokens
    assert len(model_rules(model)) == 13
    model.fit(SMALL_TOKENS, 3, 5)
    assert model_rules(model) == DEFAULT_RULES


@pytest.mark.parametrize("rules,stored", [
    (["+", "*", "+*", "-", "++"], ["-", "+", "*", "++", "+*"]),
    (["++", "+", "++", ""], ["", "+", "++", "++"]),
    ([], []),
    # Length in UTF-8 bytes: "+é" is three bytes long.
    (["a", "+é", "\"", "+\\"], ["a", "\"", "+\\", "+é"]),
])
def test_set_rule_set_stores_canonical_order(model, rules, stored):
    foreign = any(set(r) - set("+*-") for r in rules)  # kept as given, with a warning
    with pytest.warns(UserWarning, match="reads as '\\+'") if foreign else contextlib.nullcontext():
        model.set_rule_set(rules)
    assert model_rules(model) == stored


@pytest.mark.parametrize("command,length,rules", [
    ("set_suffix_ruleset_by_length", 3, ["+", "++", "+++"]),
    ("set_subgram_ruleset_by_length", 2, ["-", "+", "+-", "++"]),
    ("set_all_ruleset_by_length", 2, DEFAULT_RULES),
    ("set_all_ruleset_by_length", 1, ["-", "+"]),  # sorted by set_rule_set
    ("set_all_ruleset_by_length", 0, []),
])
def test_generated_rulesets(model, command, length, rules):
    getattr(model, command)(length)
    assert model_rules(model) == rules


# ---- smoothing choice ---------------------------------------------------------------------------

def is_stupid_backoff(m) -> bool:
    # The empty context of stupid backoff is each token's frequency as a window's first token
    # (1, 2, 3 start two of the seven windows, 4 one); Kneser-Ney's is the continuation unigram.
    (_, dist), = m.get_smoothed_probabilities([1], ["-"])
    return dist == pytest.approx([0, 2 / 7, 2 / 7, 2 / 7, 1 / 7], rel=1e-12)


@pytest.mark.parametrize("name,stupid", [
    ((), False), ((None,), False), (("modified_kneser_ney",), False), (("",), False),
    (("Stupid_Backoff",), False), (("stupid_backoff ",), False), (("stupid_backoff",), True),
])
def test_fit_smoothing_chooses_by_exact_name(model, name, stupid):
    model.fit_smoothing("stupid_backoff")
    unknown = bool(name) and name[0] not in (None, "modified_kneser_ney", "stupid_backoff")
    with pytest.warns(UserWarning, match="^unknown smoothing_name") if unknown else contextlib.nullcontext():
        model.fit_smoothing(*name)
    assert is_stupid_backoff(model) is stupid


def test_fit_with_smoothing_name(model):
    model.fit(SMALL_TOKENS, 3, 5, None, "stupid_backoff")
    assert is_stupid_backoff(model)
    model.fit(SMALL_TOKENS, 3, 5)
    assert not is_stupid_backoff(model)


# ---- probability queries ------------------------------------------------------------------------

def test_rule_selection_by_history_length(model):
    assert model.get_smoothed_probabilities([]) == []
    assert model.get_unsmoothed_probabilities([]) == []
    assert rules_of(model.get_smoothed_probabilities([2])) == ["-", "+"]
    assert rules_of(model.get_unsmoothed_probabilities([2])) == ["-", "+"]
    assert rules_of(model.get_smoothed_probabilities([1, 2])) == DEFAULT_RULES
    # The empty rule is answered for any history: the empty context.
    (rule, dist), = model.get_smoothed_probabilities([], [""])
    assert rule == "" and len(dist) == 5


def test_given_ruleset(model):
    assert rules_of(model.get_smoothed_probabilities([1, 2], ["++", "+"])) == ["+", "++"]
    (_, a), (_, b) = model.get_smoothed_probabilities([1, 2], ["+", "+"])
    assert a == b
    assert model.get_smoothed_probabilities([1, 2], []) == []
    # The model's ruleset is untouched.
    assert rules_of(model.get_smoothed_probabilities([1, 2])) == DEFAULT_RULES


def test_smoothed_lists_are_rescaled(model):
    for fit_name in (None, "stupid_backoff"):
        model.fit_smoothing(fit_name)
        # Every rule sums to 1, "-" too: stupid backoff ends at the first-token frequencies.
        for rule, dist in model.get_smoothed_probabilities([3, 1, 2]):
            assert len(dist) == 5
            assert math.isclose(math.fsum(dist), 1.0, rel_tol=1e-12), rule


def test_unsmoothed_relative_frequencies(model):
    # Windows 123 231 312 123 234 341 412; a context matches from the start of a window.
    result = dict(model.get_unsmoothed_probabilities([3, 1, 2]))
    assert result["-"] == [0.0, 2 / 7, 2 / 7, 2 / 7, 1 / 7]  # first tokens
    assert result["+"] == [0.0, 0.0, 0.0, 1.0, 0.0]          # after 2: 3, 3
    assert result["+-"] == [0.0, 0.0, 1.0, 0.0, 0.0]         # after 1: 2, 2
    assert result["+*"] == [0.0, 0.0, 0.0, 1.0, 0.0]         # after 1 and any token: 3, 3
    result = dict(model.get_unsmoothed_probabilities([2, 3]))
    assert result["+"] == [0.0, 0.5, 0.0, 0.0, 0.5]          # after 3: 1, 4
    # A context never seen gives V zeros.
    assert dict(model.get_unsmoothed_probabilities([4, 4]))["++"] == [0.0] * 5


def test_results_are_fresh_objects(model):
    a = model.get_smoothed_probabilities([1, 2])
    a[1][1][0] = 123.0
    assert model.get_smoothed_probabilities([1, 2])[1][1][0] != 123.0
    assert all(isinstance(p, tuple) and isinstance(p[1], list) for p in a)


# ---- several models in one process --------------------------------------------------------------

ALONE = """
import json, corvela
m = corvela.PySmoothedTrie(3, 8)
m.fit({tokens}, 3, 8, None, {name!r})
print(json.dumps([m.get_smoothed_probabilities(h) for h in ([1, 2], [2, 3], [5])]))
"""


@pytest.mark.parametrize("first,second", [(None, None), (None, "stupid_backoff"), ("stupid_backoff", None)])
def test_two_models_give_the_results_each_gives_alone(first, second):
    a_tokens = [1, 2, 3, 1, 2, 4, 2, 3, 1, 5, 2, 3]
    b_tokens = [2, 3, 5, 1, 2, 2, 3, 3, 1, 1, 6, 7, 2, 3]
    histories = ([1, 2], [2, 3], [5])
    a = corvela.PySmoothedTrie(3, 8)
    b = corvela.PySmoothedTrie(3, 8)
    a.fit(a_tokens, 3, 8, None, first)
    b.fit(b_tokens, 3, 8, None, second)
    # Interleaved queries: each model's cached entries must not serve the other.
    got_a, got_b = [], []
    for h in histories:
        got_a.append(a.get_smoothed_probabilities(h))
        got_b.append(b.get_smoothed_probabilities(h))
    for tokens, name, got in ((a_tokens, first, got_a), (b_tokens, second, got_b)):
        r = run_python(ALONE.format(tokens=tokens, name=name))
        assert r.returncode == 0, r.stderr
        alone = [[tuple(p) for p in res] for res in json.loads(r.stdout)]
        for x, y in zip(got, alone):
            assert same_distributions(x, y)
