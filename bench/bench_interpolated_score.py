"""Batch speed of interpolated Kneser-Ney against the other Kneser-Ney kinds: positions per second.

Fits each kind on all but the last `--held-out` tokens of a uint16 corpus, then, each call on
fresh held-out positions (a slice no earlier call of the run has seen, so no cache answers):
score with the full-context rule and with the default rule set, top_k (k = 10) with the default
rule set, and rule_distances (total variation and KL) of the default rule set against a random
float32 reference row per position. A first call on other positions builds what the kinds build
on first use (the left extensions), so the figures are of a model in use. Prints one JSON line per
(kind, call).

    python bench/bench_interpolated_score.py bench/data/corpus_big.u16 --n 5
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np

import corvela


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--full-positions", type=int, default=20_000)
    ap.add_argument("--default-positions", type=int, default=1_000)
    ap.add_argument("--distance-positions", type=int, default=200)
    ap.add_argument("--kinds", nargs="+",
                    default=["modified_kneser_ney", "modified_kneser_ney_uniform", "interpolated_kneser_ney"])
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:].astype(np.int64)
    v = int(tokens.max()) + 1
    n = args.n
    for kind in args.kinds:
        model = corvela.PySmoothedTrie(n, v)
        model.fit(train, n, v, None, kind)
        # Builds what a first wildcard call would (the left extensions, read by the leading-wildcard
        # route of every Kneser-Ney kind) on positions no measurement reads.
        model.score(held[-50:], ["*" + "+" * (n - 2)] if n > 2 else ["*"])
        start = 0
        rng = np.random.default_rng(1)
        for name, rules, positions in (("full", ["+" * (n - 1)], args.full_positions),
                                       ("default", None, args.default_positions),
                                       ("top_k default", None, args.default_positions),
                                       ("tv default", None, args.distance_positions),
                                       ("kl default", None, args.distance_positions)):
            seq = held[start: start + positions + n - 1]
            start += positions + n - 1  # the next measurement reads positions not seen before
            at = np.arange(n - 1, seq.size)
            if name.startswith(("tv", "kl")):
                reference = rng.random((at.size, v), dtype=np.float32) + np.float32(1e-3)
                reference /= reference.sum(axis=1, keepdims=True)
            t0 = time.perf_counter()
            if name.startswith("top_k"):
                model.top_k(seq, 10, at, rules)
            elif name.startswith(("tv", "kl")):
                model.rule_distances(seq, at, reference, rules, name[:2])
            else:
                model.score(seq, rules)
            seconds = time.perf_counter() - t0
            count = int(at.size)
            print(json.dumps({"n": n, "kind": kind, "call": name, "positions": count,
                              "seconds": round(seconds, 3), "positions_per_s": round(count / seconds, 1)}),
                  flush=True)
        del model


if __name__ == "__main__":
    main()
