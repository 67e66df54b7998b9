"""Which short-context rule best explains a longer model's predictions?

Fits a 7-gram and a 5-gram model on the bundled corpus (all but a held-out tail), both with the
Kneser-Ney base that gives every token of the vocabulary mass ("modified_kneser_ney_uniform": a
held-out token never seen as a continuation would otherwise have probability 0 and make the
perplexity infinite), then, on the held-out tokens:
  - reports the held-out perplexity of every rule of the 5-gram model;
  - for each position, finds the 5-gram rule whose distribution is closest (total variation) to
    the 7-gram model's full-context distribution, and how often that rule's top-1 token agrees
    with the 7-gram model's top-1 token;
  - writes a bar chart of how often each rule is the closest one.

    python examples/rule_agreement.py --positions 1000 --chart rule_wins.png
"""

from __future__ import annotations

import argparse
import math
from collections import Counter
from pathlib import Path

import numpy as np

import corvela

ROOT = Path(__file__).resolve().parent.parent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT / "data" / "corpus.u16"))
    ap.add_argument("--held-out", type=int, default=50_000, help="tokens kept out of training")
    ap.add_argument("--positions", type=int, default=1000, help="held-out positions to compare")
    ap.add_argument("--chunk", type=int, default=100, help="positions per batch of reference distributions")
    ap.add_argument("--chart", default="rule_wins.png", help="PNG to write")
    args = ap.parse_args()

    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    vocabulary = int(tokens.max()) + 1

    big = corvela.PySmoothedTrie(7, vocabulary)
    big.fit(train, 7, vocabulary, smoothing_name="modified_kneser_ney_uniform")
    small = corvela.PySmoothedTrie(5, vocabulary)
    small.fit(train, 5, vocabulary, smoothing_name="modified_kneser_ney_uniform")
    rules = small.get_rule_set()

    # Positions with a full 6-token history, so the 7-gram model conditions on all of it.
    positions = np.arange(6, 6 + args.positions)
    seq = held[: positions[-1] + 1]

    scores = small.score(seq)[positions]
    print(f"held-out perplexity of the 5-gram rules over {len(positions)} positions:")
    for r, rule in enumerate(rules):
        print(f"  {rule:>5}  {math.exp(-np.log(scores[:, r]).mean()):10.2f}")

    full = "+" * 6
    wins: Counter[str] = Counter()
    agree = 0
    for start in range(0, len(positions), args.chunk):
        chunk = positions[start: start + args.chunk]
        # The 7-gram model's full-context distribution at each position of the chunk.
        reference = np.stack([big.distributions(seq[:p], [full])[0] for p in chunk])
        distances = small.rule_distances(seq, chunk, reference)
        closest = np.argmin(distances, axis=1)
        top_ids, _ = small.top_k(seq, 1, positions=chunk)
        for i, r in enumerate(closest):
            wins[rules[r]] += 1
            agree += int(top_ids[i, r, 0] == int(np.argmax(reference[i])))
    print(f"top-1 agreement of the closest rule with the 7-gram model: {agree / len(positions):.1%}")
    for rule, n in wins.most_common(5):
        print(f"  closest rule {rule!r}: {n} positions")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(10, 4))
    ax.bar(range(len(rules)), [wins[r] for r in rules])
    ax.set_xticks(range(len(rules)), rules, rotation=60, fontsize=8, family="monospace")
    ax.set_ylabel("positions where the rule is closest")
    ax.set_title("5-gram rule closest to the 7-gram model (total variation)")
    fig.tight_layout()
    fig.savefig(args.chart, dpi=120)
    print(f"wrote {args.chart}")


if __name__ == "__main__":
    main()
