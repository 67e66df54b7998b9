"""A tour of corvela on the bundled corpus: fit, counts, distributions, whole-sequence scoring, save
and load.

Run with `bash scripts/demo.sh` (installs the module first) or, with corvela installed,
`python scripts/demo.py`. Progress bars and corvela's log lines appear on standard error.
"""

from __future__ import annotations

import logging
import math
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from corpus import CORPUS, VOCAB, load_tokens, load_vocab

import corvela

N = 5           # longest n-gram counted; the default ruleset has the 34 rules of length 4
TOP = 5         # tokens shown per distribution
HISTORY = "the value of the"
HELD_OUT = 20_000  # tokens scored by the suffix rules


def main() -> None:
    logging.basicConfig(level=logging.INFO, stream=sys.stderr, format="%(levelname)-5s %(name)s: %(message)s")

    tokens = load_tokens(CORPUS)
    vocab = load_vocab(VOCAB)
    ids = {word: i for i, word in enumerate(vocab)}
    print(f"corpus: {len(tokens):,} tokens, vocabulary of {len(vocab):,} words")

    # The last HELD_OUT tokens are kept out of training for the scoring section.
    train, held_out = tokens[:-HELD_OUT], tokens[-HELD_OUT:]
    model = corvela.PySmoothedTrie(N, len(vocab))
    start = time.perf_counter()
    model.fit(train, N, len(vocab))
    print(f"fit in {time.perf_counter() - start:.2f}s")

    section("Nodes per depth")
    for depth, count in enumerate(model.count_nodes()):
        print(f"  depth {depth}: {count:,}")

    section("Pattern counts (* is a wildcard)")
    for words in (["the"], ["of", "the"], ["the", None, "of"], [None, "python"], ["in", None, None, "."]):
        pattern = [None if w is None else ids[w] for w in words]
        shown = " ".join("*" if w is None else w for w in words)
        print(f"  {shown!r:24} {model.get_count(pattern):>9,}")

    history = [ids.get(w, 0) for w in HISTORY.split()]
    section(f"Next token after {HISTORY!r}: smoothed (modified Kneser-Ney)")
    smoothed = model.get_smoothed_probabilities(history)
    show(smoothed, vocab, limit=8)
    section(f"Next token after {HISTORY!r}: unsmoothed")
    show(model.get_unsmoothed_probabilities(history), vocab, limit=8)
    section("A given ruleset, in canonical order")
    show(model.get_smoothed_probabilities(history, ["+++", "+", "++*"]), vocab)

    section(f"Held-out perplexity of the suffix rules over {HELD_OUT:,} tokens (numpy batch scoring)")
    suffix = ["+" * k for k in range(N)]
    start = time.perf_counter()
    p = model.score(held_out, suffix)[N - 1:]  # positions with a full history
    seconds = time.perf_counter() - start
    scored = (p > 0).all(axis=1)  # a token never seen in training has no probability
    for i, rule in enumerate(suffix):
        print(f"  {rule or '(empty)':7} {math.exp(-np.log(p[scored, i]).mean()):10.1f}")
    print(f"  {len(p):,} positions x {len(suffix)} rules in {seconds * 1e3:.0f} ms; "
          f"{int((~scored).sum())} positions with an unseen token left out")

    section("Save and load")
    with tempfile.TemporaryDirectory() as tmp:
        base = str(Path(tmp) / "demo")
        model.save(base)
        for f in sorted(Path(tmp).iterdir()):
            print(f"  {f.name}: {f.stat().st_size:,} bytes")
        loaded = corvela.PySmoothedTrie(N, len(vocab))
        loaded.load(base)
    same = loaded.count_nodes() == model.count_nodes() and \
        loaded.get_smoothed_probabilities(history) == smoothed
    print(f"  loaded model gives the same counts and distributions: {same}")


def section(title: str) -> None:
    print(f"\n{title}")


def show(result: list[tuple[str, list[float]]], vocab: list[str], limit: int | None = None) -> None:
    for rule, probs in result[:limit]:
        if not probs or all(math.isnan(p) for p in probs):
            print(f"  {rule!r:7} (no distribution)")
            continue
        best = sorted(range(len(probs)), key=lambda i: -probs[i])[:TOP]
        words = ", ".join(f"{vocab[i]} {probs[i]:.3f}" for i in best if probs[i] > 0)
        print(f"  {rule!r:7} {words or '(context never seen)'}")
    if limit is not None and len(result) > limit:
        print(f"  ... {len(result) - limit} more rules")


if __name__ == "__main__":
    main()
