"""Which rule over up to 7 tokens of context best explains a neural model's next-token predictions?

Fits an 8-gram model on a token corpus (all but a held-out tail), installs the rules (by default
every rule over up to 7 tokens: 610), and runs the study (corvela_text.study) on the reference's
positions only: each rule's perplexity there, the rule closest to the reference (total variation,
or KL with --metric kl) at each position and whether its top-1 token is the reference's, by rule
shape and context length with counts, ties and how they were broken, the agreement ceiling, and a
PNG (needs matplotlib: pip install corvela[plot]).

The reference: --reference PATH written by `python -m corvela_text.reference MODEL TOKENS PATH`
(rows of the neural model's vocabulary, e.g. 50,257 for GPT-2: fit on a corpus of the same
tokenizer, with --vocabulary that size), or any .npz with 'reference' (P, V) float rows,
'positions' (P,) history lengths and optionally 'tokens' (the text, default: the held-out tail).
Without --reference, a stand-in: a 7-gram model of the same training text with the continuation-
count base, whose full-context distributions the suffix rules match closely (a smoke run, not a
finding).

    python examples/rule_agreement.py --reference ref.npz --vocabulary 50257 --corpus train.u16
    python examples/rule_agreement.py --positions 2000 --chart rule_agreement.png
"""

from __future__ import annotations

import argparse
import importlib.util
import time
from pathlib import Path

import numpy as np

import corvela
from corvela_text.reference import Reference, load_reference
from corvela_text.study import study

ROOT = Path(__file__).resolve().parent.parent
N = 8  # model order: rules see up to N - 1 = 7 tokens


def stand_in(train: np.ndarray, held: np.ndarray, count: int, vocabulary: int) -> Reference:
    """A 7-gram model's full-context distributions at the first `count` held-out positions with a
    full history."""
    seven = corvela.PySmoothedTrie(7, vocabulary)
    seven.fit(train, 7, vocabulary, smoothing_name="modified_kneser_ney")
    positions = np.arange(N - 1, N - 1 + count)
    rows = np.empty((count, vocabulary), dtype=np.float32)
    for i, p in enumerate(positions):
        rows[i] = seven.distributions(held[:p], ["+" * 6])[0]
    return Reference(rows=rows, positions=positions, tokens=held, logprob=None, model="the 7-gram stand-in",
                     path="the 7-gram stand-in")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT / "data" / "corpus.u16"), help="uint16 token ids to fit on")
    ap.add_argument("--reference", help="a reference file (corvela_text.reference)")
    ap.add_argument("--vocabulary", type=int, help="the model's vocabulary (default: the reference's row "
                    "width, else the corpus's largest id + 1)")
    ap.add_argument("--held-out", type=int, default=50_000, help="tokens at the corpus's end kept out of training")
    ap.add_argument("--train", type=int, default=0, help="train on the last this many tokens before the held-out "
                    "tail (default 0: all of them)")
    ap.add_argument("--smoothing", default="modified_kneser_ney_uniform", help="the n-gram model's smoothing kind")
    ap.add_argument("--rules", help="comma-separated rules (default: all 610 over up to 7 tokens)")
    ap.add_argument("--positions", type=int, default=2000, help="positions of the stand-in (no --reference)")
    ap.add_argument("--metric", choices=("tv", "kl"), default="tv")
    ap.add_argument("--tie-break", choices=("first", "longest", "shortest"), default="first")
    ap.add_argument("--chunk", type=int, default=250, help="positions per call")
    ap.add_argument("--chart", default="rule_agreement.png", help="PNG to write ('' for none)")
    ap.add_argument("--json", help="also write the table as JSON here")
    args = ap.parse_args()
    started = time.perf_counter()

    # Everything that can be refused is, before any work.
    if args.held_out <= 0:
        ap.error("--held-out must be positive: the study runs on held-out text, and 0 would leave none")
    if args.chart and importlib.util.find_spec("matplotlib") is None:
        ap.error("the chart needs matplotlib: pip install corvela[plot] (or --chart '')")
    corpus = np.fromfile(args.corpus, dtype=np.uint16)
    if args.held_out >= len(corpus):
        ap.error(f"--held-out {args.held_out} leaves nothing of the {len(corpus)} corpus tokens to train on")
    reference = load_reference(args.reference) if args.reference else None
    vocabulary = args.vocabulary or (reference.vocabulary if reference else int(corpus.max()) + 1)
    if reference is not None and reference.vocabulary != vocabulary:
        ap.error(f"the reference's rows have {reference.vocabulary} entries but --vocabulary is {vocabulary}: "
                 f"the model's vocabulary must be the neural model's")
    if int(corpus.max()) >= vocabulary:
        ap.error(f"the corpus holds id {int(corpus.max())}, outside the vocabulary of {vocabulary}")

    train, held = corpus[: -args.held_out], corpus[-args.held_out:]
    if args.train:
        train = train[-args.train:]
    model = corvela.PySmoothedTrie(N, vocabulary)
    model.fit(train, N, vocabulary, smoothing_name=args.smoothing)
    if args.rules:
        model.set_rule_set([r.strip() for r in args.rules.split(",") if r.strip()])
    else:
        model.set_all_ruleset_by_length(N - 1)
    if reference is None:
        reference = stand_in(train, held, args.positions, vocabulary)
    tokens = None if len(reference.tokens) else held
    print(f"{len(model.get_rule_set())} rules of an {N}-gram model ({args.smoothing}) against {reference.path}, "
          f"{len(reference.positions)} positions (ready in {time.perf_counter() - started:.1f} s)")

    table = study(model, reference, metric=args.metric, tie_break=args.tie_break, tokens=tokens, chunk=args.chunk)
    print(f"held-out perplexity of every rule over {table.positions} positions (lowest first):")
    for r in np.argsort(table.perplexity, kind="stable"):
        print(f"  {table.rules[r]:>8}  {table.perplexity[r]:10.2f}")
    if table.neural_perplexity == table.neural_perplexity:
        print(f"the neural model's own perplexity there: {table.neural_perplexity:.2f}")
    print(f"top-1 agreement of the closest rule with the reference: {table.agreement:.1%} "
          f"({args.metric}, {table.answered} positions; ceiling {table.ceiling:.1%}: some rule's top-1 agrees)")
    print(f"ties: {table.tie_share:.1%} of positions have two or more rules at the minimum distance "
          f"(up to {table.ties_max}), broken by '{table.tie_break}'")
    print("\n".join(table.breakdown()))
    if args.json:
        table.write_json(args.json)
    if args.chart:
        table.plot(args.chart)
        print(f"wrote {args.chart}")
    print(f"done in {time.perf_counter() - started:.1f} s (the study {table.seconds:.1f} s)")


if __name__ == "__main__":
    main()
