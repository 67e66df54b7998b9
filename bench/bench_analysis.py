"""Benchmark of the batch analysis methods against the list queries, on held-out text.

Fits an n-gram model on all but the last `--held-out` tokens of a uint16 corpus, then times, on
the held-out tokens: score with the full-context rule and with the default ruleset, top_k, warm
distributions, and the list query for comparison; and reports held-out perplexity per rule of the
suffix ruleset for both smoothing kinds. Prints one JSON line.

    python bench/bench_analysis.py bench/data/corpus_big.u16 --n 5

With --study, times instead the calls of a rule-agreement study, each on held-out positions no
other call of the run has seen: n = 8 with the all-ruleset of length 7 (score, top_k k=5), n = 5
with the default ruleset (score, top_k) and n = 5 with the one full-context rule (score), with the
CPU time per position and the peak resident memory each call adds above the process's level
before it.

    python bench/bench_analysis.py bench/data/corpus_big.u16 --study
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import threading
import time

import numpy as np

import corvela


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    result = fn(*args, **kwargs)
    return result, time.perf_counter() - start


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def timed_peak(fn, *args, **kwargs):
    """(result, seconds, peak resident bytes above the level at the start), sampled every 2 ms."""
    base = rss_bytes()
    peak = [base]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        result, seconds = timed(fn, *args, **kwargs)
    finally:
        done.set()
        sampler.join()
    peak[0] = max(peak[0], rss_bytes())
    return result, seconds, peak[0] - base


def study(args, tokens: np.ndarray) -> None:
    """The calls of a rule-agreement study at the sizes it runs them, positions never repeated."""
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    v = int(tokens.max()) + 1
    out: dict[str, object] = {"train_tokens": int(train.size), "held_out": int(held.size), "vocabulary": v}
    offset = 0

    def fresh(count: int) -> np.ndarray:
        # The next `count` held-out tokens, with 8 before them so the first positions have a full
        # history; scored are the last `count` positions only.
        nonlocal offset
        if offset + count + 8 > held.size:
            raise SystemExit("--held-out is too small for the positions asked for")
        seq = held[offset: offset + count + 8]
        offset += count + 8
        return seq

    def run(name: str, model, count: int, call: str, rules, **kw) -> None:
        seq = fresh(count)
        model.reset_cache()
        cpu = time.process_time()
        if call == "score":
            _, s, peak = timed_peak(model.score, seq, rules, **kw)
        else:
            positions = np.arange(8, seq.size, dtype=np.int64)
            _, s, peak = timed_peak(model.top_k, seq, 5, positions, rules, **kw)
        cpu = time.process_time() - cpu
        done = seq.size if call == "score" else count
        # CPU time of all the process's threads (the pool's, the memory sampler's) per position:
        # steadier than the wall rate on a machine that other work shares.
        out[name] = {"positions_per_s": round(done / s), "seconds": round(s, 3),
                     "cpu_ms_per_position": round(1e3 * cpu / done, 4), "peak_mib": round(peak / 2**20, 1)}
        print("step", name, out[name], file=sys.stderr, flush=True)

    for n in (8, 5):
        model = corvela.PySmoothedTrie(n, v)
        _, fit_s = timed(model.fit, train, n, v)
        out[f"n{n}_fit_s"] = round(fit_s, 3)
        out[f"n{n}_nodes"] = int(sum(model.count_nodes()))
        if n == 8:
            model.set_all_ruleset_by_length(7)
        rules = model.get_rule_set()
        # The first batch call builds what the trie keeps for wildcard contexts (the aggregate for
        # leading wildcards, the key indexes that inner wildcards expand through): timed apart, on
        # the last held-out positions, which no timed call reaches.
        _, s, peak = timed_peak(model.score, held[-9:], ["*" + "+" * (n - 2)] + rules)
        out[f"n{n}_first_wildcard_call"] = {"seconds": round(s, 3), "peak_mib": round(peak / 2**20, 1),
                                           "bytes_per_node": round(peak / out[f"n{n}_nodes"], 2)}
        if n == 8:
            out["n8_rules"] = len(rules)
            run("n8_all_rules_score", model, args.study_positions_8, "score", rules)
            run("n8_all_rules_top_k5", model, args.study_positions_8 // 2, "top_k", rules)
        else:
            out["n5_rules"] = len(rules)
            run("n5_default_rules_score", model, args.study_positions_5, "score", rules)
            run("n5_default_rules_top_k5", model, args.study_positions_5 // 4, "top_k", rules)
            run("n5_full_rule_score", model, args.study_positions_full, "score", ["+" * (n - 1)])
        del model
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--score-positions", type=int, default=200_000)
    ap.add_argument("--rules-positions", type=int, default=20_000)
    ap.add_argument("--top-k-positions", type=int, default=4_000)
    ap.add_argument("--list-positions", type=int, default=100)
    ap.add_argument("--study", action="store_true", help="time the calls of a rule-agreement study")
    ap.add_argument("--study-positions-8", type=int, default=2_000)
    ap.add_argument("--study-positions-5", type=int, default=20_000)
    ap.add_argument("--study-positions-full", type=int, default=150_000)
    args = ap.parse_args()

    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    if args.study:
        study(args, tokens)
        return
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
