"""Which rule over up to 7 tokens of context best explains a model's next-token predictions?

Fits an 8-gram model on the bundled corpus (all but a held-out tail) with the Kneser-Ney base
that gives every token mass ("modified_kneser_ney_uniform": a held-out token never seen as a
continuation would otherwise have probability 0 and make a perplexity infinite), installs every
rule over up to 7 tokens (the all-ruleset of length 7, 610 rules), then, on held-out positions:
  - prints the held-out perplexity of every rule;
  - finds, at each position, the rule whose distribution is closest (total variation, or KL with
    --metric kl) to the reference distribution, and how often that rule's top-1 token is the
    reference's top-1 token;
  - breaks wins and agreement down by rule shape (suffix rules, rules with '-', rules with '*';
    a rule with both '-' and '*' counts in both) and by rule length (history tokens spanned);
  - writes one PNG with two panels: wins per rule shape and length, agreement by rule length.

The reference: --reference PATH.npz from any model, holding
    reference  float16/32/64 array (P, V): row i is the model's next-token distribution after
               the history tokens[:positions[i]] (V = the corpus vocabulary, 56,902 ids for
               the bundled corpus; rows must be finite and non-negative)
    positions  int array (P,): history lengths into `tokens`, each at least 7 for the full ruleset
    tokens     optional uint16 array: the text (default: the held-out tail of --corpus)
e.g. np.savez("ref.npz", reference=softmax_rows, positions=positions, tokens=token_ids).
Without --reference, a 7-gram model fitted on the same training text with the continuation-count
base ("modified_kneser_ney") stands in for the neural model: its full-context distribution at
each position.

    python examples/rule_agreement.py --positions 2000 --chart rule_agreement.png
"""

from __future__ import annotations

import argparse
import math
import time
from pathlib import Path

import numpy as np

import corvela

ROOT = Path(__file__).resolve().parent.parent
N = 8  # model order: rules see up to N - 1 = 7 tokens
SHAPES = ("suffix", "with '-'", "with '*'")


def shapes_of(rule: str) -> list[str]:
    out = []
    if set(rule) == {"+"}:
        out.append("suffix")
    if "-" in rule:
        out.append("with '-'")
    if "*" in rule:
        out.append("with '*'")
    return out


def stand_in_reference(train: np.ndarray, held: np.ndarray, positions: np.ndarray, vocabulary: int) -> np.ndarray:
    """A 7-gram model's full-context distribution at each position, float32 (P, V). It uses the
    continuation-count base ("modified_kneser_ney"): with the uniform base it would equal the
    8-gram model's rule "++++++" exactly, and that rule would win everywhere."""
    seven = corvela.PySmoothedTrie(7, vocabulary)
    seven.fit(train, 7, vocabulary, smoothing_name="modified_kneser_ney")
    full = "+" * 6
    reference = np.empty((len(positions), vocabulary), dtype=np.float32)
    for i, p in enumerate(positions):
        reference[i] = seven.distributions(held[:p], [full])[0]
    return reference


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT / "data" / "corpus.u16"), help="uint16 token ids")
    ap.add_argument("--reference", help="an .npz with 'reference' (P, V), 'positions' (P,) and optionally 'tokens'")
    ap.add_argument("--held-out", type=int, default=50_000, help="tokens kept out of training")
    ap.add_argument("--train", type=int, default=0, help="train on the last this many tokens before the held-out "
                    "tail (default 0: all of them)")
    ap.add_argument("--positions", type=int, default=2000, help="held-out positions to compare (no --reference)")
    ap.add_argument("--metric", choices=("tv", "kl"), default="tv")
    ap.add_argument("--chunk", type=int, default=500, help="positions per call (progress between calls)")
    ap.add_argument("--chart", default="rule_agreement.png", help="PNG to write")
    args = ap.parse_args()
    started = time.perf_counter()

    corpus = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = corpus[: -args.held_out], corpus[-args.held_out:]
    if args.train:
        train = train[-args.train:]
    vocabulary = int(corpus.max()) + 1

    model = corvela.PySmoothedTrie(N, vocabulary)
    model.fit(train, N, vocabulary, smoothing_name="modified_kneser_ney_uniform")
    model.set_all_ruleset_by_length(N - 1)
    rules = model.get_rule_set()

    if args.reference:
        saved = np.load(args.reference)
        reference = saved["reference"]
        positions = np.asarray(saved["positions"], dtype=np.int64)
        text = np.asarray(saved["tokens"], dtype=np.uint16) if "tokens" in saved.files else held
        vocabulary = max(vocabulary, int(text.max()) + 1)
        if reference.shape != (len(positions), vocabulary):
            raise SystemExit(f"reference has shape {reference.shape}; expected ({len(positions)}, {vocabulary})")
        source = args.reference
    else:
        # Positions with a full 7-token history, so every rule answers everywhere.
        positions = np.arange(N - 1, N - 1 + args.positions)
        text = held
        reference = stand_in_reference(train, held, positions, vocabulary)
        source = "the 7-gram stand-in"
    print(f"{len(rules)} rules of an {N}-gram model against {source}, {len(positions)} positions "
          f"(models and reference ready in {time.perf_counter() - started:.1f} s)")

    # Perplexity of every rule on the tokens at those positions (those inside the text).
    scored = positions[positions < len(text)]
    probs = model.score(text[: scored.max() + 1])[scored] if len(scored) else np.empty((0, len(rules)))
    perplexity = np.exp(-np.nanmean(np.log(probs), axis=0)) if len(scored) else np.full(len(rules), np.nan)
    print(f"held-out perplexity of every rule over {len(scored)} positions (lowest first):")
    for r in np.argsort(perplexity, kind="stable"):
        print(f"  {rules[r]:>8}  {perplexity[r]:10.2f}")

    ready = time.perf_counter()
    index = np.empty(len(positions), dtype=np.int64)
    agrees = np.empty(len(positions), dtype=bool)
    for start in range(0, len(positions), args.chunk):
        part = slice(start, start + args.chunk)
        index[part], _, agrees[part] = model.closest_rules(text, positions[part], reference[part], metric=args.metric)
    answered = index >= 0
    print(f"closest rules of {len(positions)} positions in {time.perf_counter() - ready:.1f} s")
    print(f"top-1 agreement of the closest rule with the reference: {agrees[answered].mean():.1%} "
          f"({args.metric}, {answered.sum()} positions)")

    lengths = range(1, N)
    wins = {(s, n): 0 for s in SHAPES for n in lengths}
    by_length = {n: [0, 0] for n in lengths}  # positions won, agreeing
    by_shape = {s: [0, 0] for s in SHAPES}
    for r, ok in zip(index[answered], agrees[answered]):
        rule = rules[r]
        by_length[len(rule)][0] += 1
        by_length[len(rule)][1] += int(ok)
        for s in shapes_of(rule):
            wins[(s, len(rule))] += 1
            by_shape[s][0] += 1
            by_shape[s][1] += int(ok)
    print("closest rule by shape: positions won, top-1 agreement there")
    for s, (won, ok) in by_shape.items():
        print(f"  {s:>10}  {won:6d}  {ok / won if won else math.nan:7.1%}")
    print("closest rule by length (history tokens spanned): positions won, top-1 agreement there")
    for n, (won, ok) in by_length.items():
        print(f"  {n:>10}  {won:6d}  {ok / won if won else math.nan:7.1%}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    width = 0.27
    for k, s in enumerate(SHAPES):
        left.bar([n + (k - 1) * width for n in lengths], [wins[(s, n)] for n in lengths], width, label=s)
    left.set_xticks(list(lengths))
    left.set_xlabel("rule length (history tokens spanned)")
    left.set_ylabel("positions where a rule of this kind is closest")
    left.set_title("wins per rule shape and length")
    left.legend()
    rates = [by_length[n][1] / by_length[n][0] if by_length[n][0] else 0.0 for n in lengths]
    right.bar(list(lengths), rates, color="tab:gray")
    right.set_xticks(list(lengths))
    right.set_ylim(0, 1)
    right.set_xlabel("length of the closest rule")
    right.set_ylabel("top-1 agreement with the reference")
    right.set_title("agreement by context length")
    fig.suptitle(f"{N}-gram rules closest to {source} ({args.metric})")
    fig.tight_layout()
    fig.savefig(args.chart, dpi=120)
    print(f"wrote {args.chart} in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
