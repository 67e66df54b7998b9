"""Held-out perplexity of the full-context rule per Kneser-Ney kind, and fit times.

Fits on all but the last `--held-out` tokens of a uint16 corpus, then scores the first `--positions`
positions of the held-out tail (histories of n - 1 tokens) with the rule of n - 1 "+". Prints one
JSON line per (n, kind): fit seconds (trie and smoothing, left extensions included where the kind
reads them), perplexity, scoring seconds.

    python bench/bench_interpolated.py bench/data/corpus_big.u16 --n 3 5 7
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

import corvela

KINDS = ("modified_kneser_ney", "modified_kneser_ney_uniform", "interpolated_kneser_ney")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, nargs="+", default=[3, 5, 7])
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--positions", type=int, default=20_000)
    ap.add_argument("--kinds", nargs="+", default=list(KINDS))
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    v = int(tokens.max()) + 1
    for n in args.n:
        for kind in args.kinds:
            model = corvela.PySmoothedTrie(n, v)
            start = time.perf_counter()
            model.fit(train, n, v, None, kind)
            fit = time.perf_counter() - start
            seq = held[: args.positions + n - 1]
            start = time.perf_counter()
            ppl = model.perplexity(seq, "+" * (n - 1))
            scored = time.perf_counter() - start
            print(json.dumps({"n": n, "kind": kind, "fit_s": round(fit, 2), "perplexity": round(ppl, 3),
                              "positions": int(seq.size - (n - 1)), "score_s": round(scored, 2)}), flush=True)
            del model


if __name__ == "__main__":
    main()
