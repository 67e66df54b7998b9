"""Benchmark of rule_distances and closest_rules on held-out text, with a float32 reference.

Fits an n-gram model ("modified_kneser_ney_uniform") on all but the last `--held-out` tokens of a
uint16 corpus, installs a ruleset (the all-ruleset of length n - 1 with --all-rules, else the
model's default), then times each call on held-out positions not used by any earlier call of the
run (repeats would hit the caches). The reference rows are Dirichlet samples, float32, (P, V).
Reports positions per second, the CPU time per position (all threads) and the peak resident
memory of each call above what the process held before it (Linux: the peak is reset through
/proc/self/clear_refs). Prints one JSON line.

    python bench/bench_distances.py bench/data/corpus_big.u16 --n 8 --all-rules --positions 400
    python bench/bench_distances.py bench/data/corpus_big.u16 --n 5 --positions 4000
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np

import corvela


def rss_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def measured(fn, *args, **kwargs):
    """(result, seconds, CPU seconds of the process, peak MiB above the resident memory at the start)."""
    try:
        Path("/proc/self/clear_refs").write_text("5")  # resets VmHWM to the current RSS
    except OSError:
        pass
    before = rss_kib("VmRSS")
    start, cpu_start = time.perf_counter(), time.process_time()
    result = fn(*args, **kwargs)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    return result, seconds, cpu, max(0, rss_kib("VmHWM") - before) / 1024


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, default=8)
    ap.add_argument("--all-rules", action="store_true", help="the all-ruleset of length n - 1")
    ap.add_argument("--without-wildcards", action="store_true", help="only the rules without '*'")
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--positions", type=int, default=400, help="positions per timed call")
    args = ap.parse_args()

    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    v = int(tokens.max()) + 1
    model = corvela.PySmoothedTrie(args.n, v)
    start = time.perf_counter()
    model.fit(train, args.n, v, smoothing_name="modified_kneser_ney_uniform")
    fit_s = time.perf_counter() - start
    if args.all_rules:
        model.set_all_ruleset_by_length(args.n - 1)
    rules = model.get_rule_set()
    if args.without_wildcards:
        rules = [r for r in rules if "*" not in r]
        model.set_rule_set(rules)
    out: dict[str, object] = {"n": args.n, "v": v, "rules": len(rules), "train_tokens": int(train.size),
                              "fit_s": round(fit_s, 1), "positions_per_call": args.positions}
    rng = np.random.default_rng(0)
    reference = rng.dirichlet(np.full(v, 0.01), size=args.positions).astype(np.float32)
    next_start = 1000  # fresh positions for every call, spaced so no context repeats by position

    def fresh() -> np.ndarray:
        nonlocal next_start
        positions = np.arange(next_start, next_start + args.positions)
        next_start += args.positions + 1000
        return positions

    # Warm-up on positions of their own: the per-call bases and the wildcard contexts' followers.
    model.rule_distances(held, fresh()[:50], reference[:50], metric="tv")
    for name, call in [
        ("rule_distances_tv", lambda p: model.rule_distances(held, p, reference, metric="tv")),
        ("rule_distances_kl", lambda p: model.rule_distances(held, p, reference, metric="kl")),
        ("closest_rules_tv", lambda p: model.closest_rules(held, p, reference, metric="tv")),
    ]:
        _, seconds, cpu, peak = measured(call, fresh())
        out[name + "_positions_per_s"] = round(args.positions / seconds, 1)
        out[name + "_cpu_ms_per_position"] = round(1000 * cpu / args.positions, 3)
        out[name + "_peak_mib"] = round(peak, 1)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
