"""Benchmark of the batch analysis methods against the list queries, on held-out text.

Fits an n-gram model on all but the last `--held-out` tokens of a uint16 corpus, then times, on
the held-out tokens: score with the full-context rule and with the default ruleset, top_k, warm
distributions, and the list query for comparison; and reports held-out perplexity per rule of the
suffix ruleset for both smoothing kinds. Prints one JSON line.

    python bench/bench_analysis.py bench/data/corpus_big.u16 --n 5
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time

import numpy as np

import corvela


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--score-positions", type=int, default=200_000)
    ap.add_argument("--rules-positions", type=int, default=20_000)
    ap.add_argument("--top-k-positions", type=int, default=4_000)
    ap.add_argument("--list-positions", type=int, default=100)
    args = ap.parse_args()

    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    v = int(tokens.max()) + 1  # root capacity: the corpus's vocabulary
    model = corvela.PySmoothedTrie(args.n, v)
    _, fit_s = timed(model.fit, train, args.n, v)
    full = "+" * (args.n - 1)
    rules = model.get_rule_set()
    out: dict[str, object] = {"n": args.n, "train_tokens": int(train.size), "held_out": int(held.size),
                              "rules": len(rules), "fit_s": round(fit_s, 3)}

    # Sanity first: batch values agree with the list query at a few positions.
    for t in (args.n, 1000, 5000):
        pairs = model.get_smoothed_probabilities(held[:t], [full])
        got = model.score(held[: t + 1], [full])[t, 0]
        assert math.isclose(got, pairs[0][1][held[t]], rel_tol=1e-12), (t, got)

    seq = held[: args.score_positions]
    model.reset_cache()
    _, s = timed(model.score, seq, [full])
    print("step", "score_full_rule_positions_per_s", file=sys.stderr, flush=True)
    out["score_full_rule_positions_per_s"] = round(seq.size / s)

    seq = held[: args.rules_positions]
    model.reset_cache()
    _, s = timed(model.score, seq)
    print("step", "score_all_rules_positions_per_s", file=sys.stderr, flush=True)
    out["score_all_rules_positions_per_s"] = round(seq.size / s)

    seq = held[: args.top_k_positions]
    model.reset_cache()
    _, s = timed(model.top_k, seq, 5)
    print("step", "top_k5_all_rules_positions_per_s", file=sys.stderr, flush=True)
    out["top_k5_all_rules_positions_per_s"] = round(seq.size / s)

    # Warm distributions of every rule for one history, against the warm list query.
    history = held[:64]
    model.distributions(history)
    _, s = min((timed(model.distributions, history) for _ in range(20)), key=lambda x: x[1])
    print("step", "distributions_warm_ms", file=sys.stderr, flush=True)
    out["distributions_warm_ms"] = round(s * 1e3, 3)
    model.get_smoothed_probabilities(history)
    _, s = min((timed(model.get_smoothed_probabilities, history) for _ in range(5)), key=lambda x: x[1])
    print("step", "list_query_warm_ms", file=sys.stderr, flush=True)
    out["list_query_warm_ms"] = round(s * 1e3, 3)

    # The list API's rate on the same task as score with the full-context rule.
    model.reset_cache()
    start = time.perf_counter()
    for t in range(args.n, args.n + args.list_positions):
        model.get_smoothed_probabilities(held[:t], [full])
    print("step", "list_full_rule_positions_per_s", file=sys.stderr, flush=True)
    out["list_full_rule_positions_per_s"] = round(args.list_positions / (time.perf_counter() - start))

    # Held-out perplexity per suffix rule, both smoothing kinds, over the positions with a full
    # history where every rule of both kinds gives the token a non-zero probability (a token never
    # seen in training can have none); how many positions that leaves is reported too.
    seq = held[: args.score_positions]
    suffix = ["+" * k for k in range(args.n)]
    scores = {}
    for name in ("modified_kneser_ney", "stupid_backoff"):
        model.fit_smoothing(name)
        scores[name] = model.score(seq, suffix)[args.n - 1:]
    keep = np.all([(p > 0).all(axis=1) for p in scores.values()], axis=0)
    out["perplexity_positions"] = {"scored": int(keep.sum()), "left_out": int((~keep).sum())}
    for name, p in scores.items():
        out[f"perplexity_{name}"] = {r or "(empty)": round(float(math.exp(-np.log(p[keep, i]).mean())), 2)
                                    for i, r in enumerate(suffix)}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
