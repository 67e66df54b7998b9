"""The rule study (corvela_text.study) over references written as corvela_text.reference writes
them: on a small model with hand-made rows here, and on a neural model's rows when the test command
made them (CORVELA_TEST_REFERENCE: distilgpt2's rows over a GPT-2-tokenized text)."""

from __future__ import annotations

import importlib.util
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import corvela
from corvela_text.reference import choose_positions, load_reference
from corvela_text.study import score_at, study

N, V = 4, 40


def save_reference(path, rows, positions, tokens, logprob=None, model="hand-made"):
    arrays = {"reference": rows, "positions": np.asarray(positions, dtype=np.int64),
              "tokens": np.asarray(tokens, dtype=np.uint16), "model": np.array(model)}
    if logprob is not None:
        arrays["logprob"] = np.asarray(logprob, dtype=np.float32)
    np.savez(path, **arrays)
    return path


@pytest.fixture(scope="module")
def fitted():
    """A 4-gram model over a text with structure (a repeated phrase with noise), all 34 rules."""
    rng = np.random.default_rng(7)
    phrase = rng.integers(0, V, 12)
    text = np.concatenate([np.where(rng.random(12) < 0.2, rng.integers(0, V, 12), phrase) for _ in range(400)])
    model = corvela.PySmoothedTrie(N, V)
    model.fit(text.astype(np.uint16), N, V, smoothing_name="modified_kneser_ney_uniform")
    model.set_all_ruleset_by_length(N - 1)
    return model, text.astype(np.uint16)


@pytest.fixture(scope="module")
def hand_made(fitted, tmp_path_factory):
    """Rows at 1..2 (short histories), then held positions: half the rows are a rule's own
    distribution (ties and exact agreement), half Dirichlet draws, all rounded to float16."""
    model, text = fitted
    rng = np.random.default_rng(3)
    positions = np.array([1, 2, 3, *range(50, 4000, 97)])
    rows = rng.dirichlet(np.full(V, 0.3), size=len(positions))
    rules = model.get_rule_set()
    for i in range(0, len(positions), 2):
        usable = [r for r in rules if len(r) <= positions[i]]
        rows[i] = model.distributions(text[: positions[i]], [usable[i % len(usable)]])[0]
    logprob = np.log(rows[np.arange(len(positions)), text[positions]])
    path = save_reference(tmp_path_factory.mktemp("ref") / "ref.npz", rows.astype(np.float16), positions, text, logprob)
    return path, positions, rows


TIE_CASES = [
    # distances per rule, rule lengths, tie-break -> chosen index, ties
    ([0.3, 0.1, 0.2], [1, 2, 3], "first", 1, 1),
    ([0.1, 0.1 + 1e-11, 0.2], [1, 2, 3], "first", 0, 2),         # within 1e-9 relative
    ([0.1, 0.1 + 1e-11, 0.2], [1, 2, 3], "longest", 1, 2),
    ([0.1, 0.1 + 1e-11, 0.1], [3, 2, 1], "shortest", 2, 3),
    ([0.1, 0.1 + 1e-9 * 0.2, 0.2], [1, 2, 3], "longest", 0, 1),   # just beyond the tolerance
    ([0.0, 5e-11, 2e-10], [1, 2, 3], "longest", 1, 2),            # the absolute floor 1e-10 near 0
    ([math.nan, 0.5, 0.5], [1, 2, 2], "longest", 1, 2),           # NaN: the rule does not answer; equal lengths: first
    ([math.nan, math.nan, math.nan], [1, 2, 3], "first", -1, 0),  # nothing answers
]


@pytest.mark.parametrize("distances, lengths, tie_break, index, ties", TIE_CASES)
def test_ties_are_counted_within_the_tolerance_and_broken_as_asked(distances, lengths, tie_break, index, ties):
    rules = ["+" * n for n in lengths]  # only the lengths break ties
    got_index, got_distance, got_ties = corvela.PySmoothedTrie.closest_of(np.array([distances]), rules, tie_break)
    assert (got_index[0], got_ties[0]) == (index, ties)
    assert math.isnan(got_distance[0]) if index < 0 else got_distance[0] == distances[index]


def test_score_at_the_positions_equals_scoring_the_whole_text(fitted):
    model, text = fitted
    positions = np.array([1, 2, 3, 4, 5, 17, 1000, len(text) - 1])
    rules = model.get_rule_set()
    np.testing.assert_array_equal(score_at(model, text, positions, rules), model.score(text, rules)[positions])


def test_the_study_agrees_with_the_extension_call_by_call(fitted, hand_made, tmp_path):
    model, text = fitted
    path, positions, rows = hand_made
    rules = model.get_rule_set()
    table = study(model, path, metric="tv", chunk=7)
    assert (table.positions, table.answered, table.rules) == (len(positions), len(positions), rules)
    assert sum(table.wins) == table.answered
    assert sum(v["positions"] for v in table.by_length.values()) == table.answered
    # The closest rule by the extension's own call on the same rows (renormalised there): the chosen
    # rule's distance is the minimum, within the tolerance.
    ref = load_reference(path)
    index, distance, agrees = model.closest_rules(text, positions, ref.rows, metric="tv")
    d = model.rule_distances(text, positions, ref.rows, metric="tv")
    chosen = np.array([d[i, rules.index(r)] for i, r in enumerate(np.array(rules)[index])])
    np.testing.assert_allclose(chosen, distance, rtol=1e-9, atol=1e-10)
    # Half the rows are some rule's own distribution (rounded to float16): ties at those are common.
    assert 0 < table.tie_share <= 1 and table.ties_max >= 2
    assert table.agreement <= table.ceiling <= 1
    # Per-rule perplexity over exactly the reference's positions (NaN-free rules: all histories >= 1).
    full = model.score(text, rules)[positions]
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.exp(-np.nanmean(np.log(full), axis=0))
    np.testing.assert_allclose(table.perplexity, expected, rtol=1e-12)
    assert table.neural_perplexity == pytest.approx(float(np.exp(-np.mean(ref.logprob))), rel=1e-6)
    assert table.best_rule == rules[int(np.argmin(expected))]

    table.write_json(tmp_path / "s.json")
    saved = json.loads((tmp_path / "s.json").read_text())  # strict JSON: NaN written as null
    assert saved["metric"] == "tv" and saved["tie_break"] == "first" and len(saved["wins"]) == len(rules)
    table.write_csv(tmp_path / "s.csv")
    assert len((tmp_path / "s.csv").read_text().splitlines()) == len(rules) + 1
    table.plot(tmp_path / "s.png")
    assert (tmp_path / "s.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_tie_break_moves_wins_between_lengths_only(fitted, hand_made):
    model, _ = fitted
    path, _, _ = hand_made
    tables = {tb: study(model, path, metric="kl", tie_break=tb) for tb in ("first", "longest", "shortest")}
    mean_length = {tb: sum(len(r) * w for r, w in zip(t.rules, t.wins)) / t.answered for tb, t in tables.items()}
    assert mean_length["shortest"] <= mean_length["first"] <= mean_length["longest"]
    assert mean_length["shortest"] < mean_length["longest"]
    assert len({t.tie_share for t in tables.values()}) == 1  # ties do not depend on how they are broken


def test_a_reference_of_another_width_is_refused_naming_both(fitted, tmp_path):
    model, text = fitted
    path = save_reference(tmp_path / "wide.npz", np.full((2, V + 3), 1 / (V + 3), np.float16), [5, 6], text)
    with pytest.raises(ValueError, match=f"{V + 3} entries but the model's vocabulary is {V}"):
        study(model, path)


@pytest.mark.parametrize("kwargs, expected", [
    ({"every": 4, "min_context": 3}, [3, 7]),
    ({"count": 3, "min_context": 1}, [1, 4, 8]),
    ({"count": 50, "min_context": 6}, [6, 7, 8]),
    ({"min_context": 512}, [8]),                       # shorter text: from the last position
    ({"positions": [7, 2, 2]}, [2, 7]),
    ({"every": 2, "start": 1}, [1, 3, 5, 7]),
])
def test_positions_chosen(kwargs, expected):
    np.testing.assert_array_equal(choose_positions(9, **kwargs), expected)


@pytest.mark.parametrize("kwargs, message", [
    ({"positions": [0, 3]}, "history length 0"),
    ({"positions": [9]}, "no next token"),
    ({"every": 2, "count": 3}, "at most one"),
    ({"start": 0, "every": 1}, "at least 1"),
])
def test_positions_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        choose_positions(9, **kwargs)


@pytest.mark.skipif(importlib.util.find_spec("torch") is not None, reason="torch is installed here")
def test_the_reference_without_torch_says_how_to_install_it(tmp_path):
    out = subprocess.run([sys.executable, "-m", "corvela_text.reference", "distilbert/distilgpt2",
                          str(tmp_path / "t.u16"), str(tmp_path / "r.npz")], capture_output=True, text=True)
    assert out.returncode == 1
    assert len(out.stderr.strip().splitlines()) == 1 and "pip install corvela[reference]" in out.stderr


NEURAL = os.environ.get("CORVELA_TEST_REFERENCE")


@pytest.mark.skipif(not NEURAL, reason="CORVELA_TEST_REFERENCE is not set: the test command sets it to the rows it "
                    "made with distilgpt2 in a Python 3.11 environment (skipped there when none exists)")
def test_the_study_of_a_neural_reference(tmp_path):
    ref = load_reference(NEURAL)
    assert ref.model == "distilbert/distilgpt2" and ref.vocabulary == 50257 and ref.rows.dtype == np.float16
    # The stored log-probability is the model's own, up to the rows' float16 rounding (relative
    # 2**-11, and steps of 2**-24 below 2**-14 where float16 is subnormal).
    own = ref.rows[np.arange(len(ref.positions)), ref.next_tokens].astype(np.float64)
    np.testing.assert_allclose(own, np.exp(ref.logprob.astype(np.float64)), rtol=1e-3, atol=2**-24)
    # A model of the text before the first row, with the neural model's vocabulary.
    train = ref.tokens[: int(ref.positions[0])]
    model = corvela.PySmoothedTrie(N, ref.vocabulary)
    model.fit(train, N, ref.vocabulary, smoothing_name="modified_kneser_ney_uniform")
    model.set_all_ruleset_by_length(N - 1)
    table = study(model, ref, metric="kl", tie_break="longest")
    assert table.neural_model == "distilbert/distilgpt2" and table.answered == len(ref.positions)
    assert sum(table.wins) == table.answered and 0 <= table.agreement <= table.ceiling <= 1
    assert math.isfinite(table.neural_perplexity) and table.neural_perplexity > 1
    assert all(math.isfinite(p) for p in table.perplexity)  # the uniform base gives every token mass
    table.plot(tmp_path / "study.png")
