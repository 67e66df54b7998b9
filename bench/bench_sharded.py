"""The sharded model on a local Ray cluster next to the single model: build time, peak memory of
each shard's fit against the single fit's, and scoring throughput. Prints one JSON line.

    .venv/bin/python bench/bench_sharded.py bench/data/corpus_x16.u16 --shards 4 --n 5
    .venv/bin/python bench/bench_sharded.py bench/data/corpus_big.u16 --smoothing interpolated_kneser_ney

Scoring is measured on positions neither model has seen in the run, for the full-context rule and
for the whole default ruleset, after a warm-up on other positions; results must agree to 1e-12.

Peak memory is the growth of the fitting process's peak resident set (VmHWM, reset before the
fit) over its resident set before the fit, so the Python and Ray baseline is not counted."""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np
import ray

import corvela
import corvela_ray


def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def measured(fit) -> tuple[float, int]:
    """(seconds, peak bytes beyond the resident set before) of fit()."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    before = _status("VmRSS")
    start = time.perf_counter()
    fit()
    return time.perf_counter() - start, _status("VmHWM") - before


def single_fit(path: str, n: int, v: int, tokens: int, smoothing: str | None) -> tuple[float, int]:
    data = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    return measured(lambda: model.fit(data, n, v, tokens, smoothing))


def shard_fit(path: str, n: int, owned: np.ndarray, root: np.ndarray, tokens: int,
              smoothing: str | None) -> tuple[float, int]:
    data = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    # Interpolated Kneser-Ney is estimated only after the shards' exchange: the fit itself is this.
    kind = "modified_kneser_ney_uniform" if smoothing == "interpolated_kneser_ney" else smoothing
    return measured(lambda: model._fit_shard(data, n, owned, root, tokens, kind))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--tokens", type=int, default=None, help="use only the first TOKENS tokens")
    ap.add_argument("--positions", type=int, default=20000, help="positions scored with the full-context rule")
    ap.add_argument("--rule-set-positions", type=int, default=2000, help="positions scored with the whole ruleset")
    ap.add_argument("--cpus", type=int, default=2)
    ap.add_argument("--shards-per-actor", type=int, default=None, help="default: shards spread over --cpus actors")
    ap.add_argument("--smoothing", default=None, help="smoothing kind (default: modified Kneser-Ney)")
    args = ap.parse_args()
    path = os.path.abspath(args.corpus)
    data = np.memmap(path, dtype=np.uint16, mode="r")
    tokens = len(data) if args.tokens is None else min(args.tokens, len(data))
    v = int(data[:tokens].max()) + 1
    ray.init(num_cpus=args.cpus, include_dashboard=False, log_to_driver=False, _node_ip_address="127.0.0.1")
    fresh = {"max_calls": 1}  # every fit in a fresh worker process

    single_s, single_peak = ray.get(ray.remote(**fresh)(single_fit).remote(path, args.n, v, tokens, args.smoothing))
    counts = corvela_ray.first_token_counts(path, args.n, tokens)
    owned = corvela_ray.assign_first_tokens(counts, args.shards)
    root = np.nonzero((counts > 0) | (np.arange(1 << 16) < v))[0].astype(np.uint16)
    task = ray.remote(**fresh)(shard_fit)
    shards = ray.get([task.remote(path, args.n, o, root, tokens, args.smoothing) for o in owned])

    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as d:
        start = time.perf_counter()
        corvela_ray.build_shards(path, d, args.n, args.shards, root_capacity=v, max_tokens=tokens,
                                 smoothing_name=args.smoothing)
        build_s = time.perf_counter() - start
        per_actor = args.shards_per_actor or -(-args.shards // args.cpus)
        model = corvela_ray.ShardedModel.open(d, shards_per_actor=per_actor)
        single = corvela.PySmoothedTrie(args.n, 0)
        single.fit(data, args.n, v, tokens, args.smoothing)
        full = ["+" * (args.n - 1)]
        # Disjoint slices from the end of the fitted tokens, each scored once by each model (each
        # model's caches are its own): a warm-up, the full-context rule, the whole ruleset.
        end = tokens
        slices = []
        for size in (500, args.positions, args.rule_set_positions):
            start = max(0, end - size)
            slices.append(np.asarray(data[start:end]))
            end = start
        warm, text, text_rules = slices
        rates: dict[str, dict[str, int]] = {}
        for name, rules, sample in (("warm_up", full, warm), ("full_context_rule", full, text),
                                    ("rule_set", single.get_rule_set(), text_rules)):
            start = time.perf_counter()
            sharded_p = model.score(sample, rules)
            sharded_s = time.perf_counter() - start
            start = time.perf_counter()
            single_p = single.score(sample, rules)
            single_score_s = time.perf_counter() - start
            assert np.allclose(sharded_p, single_p, rtol=0, atol=1e-12, equal_nan=True)
            rates[name] = {"sharded": round(len(sample) / sharded_s), "single": round(len(sample) / single_score_s)}
        del rates["warm_up"]
        for r in rates.values():
            r["ratio"] = round(r["sharded"] / r["single"], 3)

    print(json.dumps({
        "tokens": tokens, "n": args.n, "shards": args.shards, "cpus": args.cpus,
        "smoothing": str(single.smoothing_parameters()["name"]),
        "single_fit_s": round(single_s, 3), "single_fit_peak_mib": round(single_peak / 2**20, 1),
        "shard_fit_s": [round(s, 3) for s, _ in shards],
        "shard_fit_peak_mib": [round(p / 2**20, 1) for _, p in shards],
        "shard_windows": [int(counts[o].sum()) for o in owned],
        "build_shards_s": round(build_s, 3),
        "shards_per_actor": per_actor,
        "score_positions_per_s": rates,
    }))
    ray.shutdown()


if __name__ == "__main__":
    sys.exit(main())
