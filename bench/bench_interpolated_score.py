"""Batch speed of interpolated Kneser-Ney against the other Kneser-Ney kinds: positions per second.

Fits each kind on all but the last `--held-out` tokens of a uint16 corpus, then, each call on
fresh held-out positions (a slice no earlier call of the run has seen, so no cache answers):
score with the full-context rule and with the default rule set, top_k (k = 10) with the default
rule set, and rule_distances (total variation and KL) of the default rule set against a random
float32 reference row per position. A first call on other positions builds what the kinds build
on first use (the left extensions), so the figures are of a model in use. Prints one JSON line per
(kind, call).

    python bench/bench_interpolated_score.py bench/data/corpus_big.u16 --n 5

With --targets, the figures that every kind is held to instead, each call on fresh positions:
dense rows of the 610 rules of length 7 at one position (n = 8), get_smoothed_probabilities of one
history with the default rules (n = 5) on a model just fitted (its first query: the left extensions
are built by it for the kinds that read them) and once more on another history, top_k (k = 5) and
score with the 610 rules (n = 8), rule_distances (TV and KL) with them, and the full-context score
at n = 5 of interpolated Kneser-Ney against the uniform base on the same positions (best of three).
With --real DIR (the directory of README.txt: tokens.u16, heldout.u16, positions.npy,
reference_gpt2.npz) the corpus is its training tokens, positions are the reference rows' and the
distances are taken against GPT-2's float16 rows.

    taskset -c 0,1 python bench/bench_interpolated_score.py bench/data/corpus_big.u16 --targets
    taskset -c 0,1 python bench/bench_interpolated_score.py --real bench/data/real --targets
"""

from __future__ import annotations

import argparse
import json
import os
import time

import numpy as np

import corvela
from corvela_text.reference import load_reference


def emit(**record) -> None:
    print(json.dumps(record), flush=True)


def targets(args) -> None:
    if args.real:
        train = np.fromfile(os.path.join(args.real, "tokens.u16"), dtype=np.uint16)
        held = np.fromfile(os.path.join(args.real, "heldout.u16"), dtype=np.uint16).astype(np.int64)
        at_all = np.load(os.path.join(args.real, "positions.npy"))
        reference = load_reference(os.path.join(args.real, "reference_gpt2.npz")).rows  # memory-mapped
        v = 50257
        data = "real"
    else:
        tokens = np.fromfile(args.corpus, dtype=np.uint16)
        train, held = tokens[: -args.held_out], tokens[-args.held_out:].astype(np.int64)
        v = int(tokens.max()) + 1
        at_all = np.arange(512, min(held.size, 100_000), 16)
        reference = None
        data = os.path.basename(args.corpus)
    rng = np.random.default_rng(1)
    cursor = [0]

    def fresh(count):
        """The next `count` positions of at_all, never read by an earlier call of the run."""
        at = at_all[cursor[0]: cursor[0] + count]
        rows = np.arange(cursor[0], cursor[0] + at.size)
        cursor[0] += at.size
        return at, rows

    def rows_of(rows):
        if reference is not None:
            return np.ascontiguousarray(reference[rows])
        r = rng.random((rows.size, v), dtype=np.float32) + np.float32(1e-3)
        return r / r.sum(axis=1, keepdims=True)

    # n = 8, the 610 rules of length 7, one model per kind (each fitted anew: no cache of one
    # kind's calls serves another's, so every kind reads the same positions afresh).
    for kind in args.kinds:
        cursor[0] = 0
        block = 100_000  # scores read contiguous blocks from here on, apart from the rows' positions
        t0 = time.perf_counter()
        if args.real:
            # The stored n = 8 model, mapped, with this kind's smoothing estimated on it.
            model = corvela.PySmoothedTrie.open(os.path.join(args.real, "model_n8.corvela"))
            model.fit_smoothing(kind)
        else:
            model = corvela.PySmoothedTrie(8, v)
            model.fit(train, 8, v, None, kind)
        model.set_all_ruleset_by_length(7)
        rules = model.get_rule_set()
        # What a first wildcard call builds (the left extensions), on positions no figure reads.
        model.score(held[:64], rules)
        emit(data=data, n=8, kind=kind, call="fit and first call", seconds=round(time.perf_counter() - t0, 2))
        for _ in range(3):
            at, _ = fresh(1)
            t0 = time.perf_counter()
            model.distributions(held[: at[0]], rules)
            emit(data=data, n=8, kind=kind, call="distributions 610 rules", seconds=round(time.perf_counter() - t0, 3))
        for name, count in (("top_k k=5", args.batch_positions), ("score", args.batch_positions),
                            ("tv", args.distance_positions), ("kl", args.distance_positions)):
            at, rows = fresh(count)
            seq = held[: at[-1] + 1]
            ref = rows_of(rows) if name in ("tv", "kl") else None
            t0 = time.perf_counter()
            if name == "score":
                # A block of `count` positions after 7 tokens of history, read by no other call.
                model.score(held[block: block + count + 7], rules)
                block += count + 7
                count += 7
            elif name.startswith("top_k"):
                model.top_k(seq, 5, at, rules)
            else:
                model.rule_distances(seq, at, ref, rules, name)
            seconds = time.perf_counter() - t0
            emit(data=data, n=8, kind=kind, call=name + " 610 rules", positions=count, seconds=round(seconds, 3),
                 positions_per_s=round(count / seconds, 1))
        del model
    # n = 5: the list query cold, and the full-context score against the uniform base.
    full_rates = {}
    for kind in args.kinds:
        model = corvela.PySmoothedTrie(5, v)
        model.fit(train, 5, v, None, kind)
        for label in ("cold", "warm"):
            at, _ = fresh(1)
            t0 = time.perf_counter()
            model.get_smoothed_probabilities(list(held[at[0] - 4: at[0]]))
            emit(data=data, n=5, kind=kind, call=f"get_smoothed_probabilities default rules ({label})",
                 seconds=round(time.perf_counter() - t0, 4))
        seq = held[: args.full_positions]
        model.score(held[-2000:], ["++++"])
        best = 0.0
        for _ in range(3):
            t0 = time.perf_counter()
            model.score(seq, ["++++"])
            best = max(best, seq.size / (time.perf_counter() - t0))
        full_rates[kind] = best
        emit(data=data, n=5, kind=kind, call="score ++++ (best of 3)", positions=int(seq.size),
             tokens_per_s=round(best))
        del model
    if "interpolated_kneser_ney" in full_rates and "modified_kneser_ney_uniform" in full_rates:
        emit(data=data, n=5, call="score ++++ interpolated / uniform base",
             ratio=round(full_rates["interpolated_kneser_ney"] / full_rates["modified_kneser_ney_uniform"], 3))


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default="bench/data/corpus_big.u16")
    ap.add_argument("--targets", action="store_true")
    ap.add_argument("--real", default=None)
    ap.add_argument("--batch-positions", type=int, default=1_000)
    ap.add_argument("--n", type=int, default=5)
    ap.add_argument("--held-out", type=int, default=200_000)
    ap.add_argument("--full-positions", type=int, default=20_000)
    ap.add_argument("--default-positions", type=int, default=1_000)
    ap.add_argument("--distance-positions", type=int, default=200)
    ap.add_argument("--kinds", nargs="+",
                    default=["modified_kneser_ney", "modified_kneser_ney_uniform", "interpolated_kneser_ney"])
    args = ap.parse_args()
    if args.targets:
        if not args.real:
            args.full_positions = max(args.full_positions, 150_000)
        else:
            args.full_positions = min(max(args.full_positions, 150_000), 290_000)
        targets(args)
        return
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
