"""Score speed of interpolated Kneser-Ney against modified Kneser-Ney: positions per second.

Fits each kind on all but the last `--held-out` tokens of a uint16 corpus, then scores fresh
held-out positions (a slice no earlier call of the run has seen, so no cache answers) with the
full-context rule and with the default rule set. Prints one JSON line per (kind, rule set).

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
    ap.add_argument("--kinds", nargs="+", default=["modified_kneser_ney", "interpolated_kneser_ney"])
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:].astype(np.int64)
    v = int(tokens.max()) + 1
    n = args.n
    for kind in args.kinds:
        model = corvela.PySmoothedTrie(n, v)
        model.fit(train, n, v, None, kind)
        start = 0
        for name, rules, positions in (("full", ["+" * (n - 1)], args.full_positions),
                                       ("default", None, args.default_positions)):
            seq = held[start: start + positions + n - 1]
            start += positions + n - 1  # the next measurement reads positions not seen before
            t0 = time.perf_counter()
            model.score(seq, rules)
            seconds = time.perf_counter() - t0
            count = int(seq.size - (n - 1))
            print(json.dumps({"n": n, "kind": kind, "rules": name, "positions": count,
                              "seconds": round(seconds, 3), "positions_per_s": round(count / seconds, 1)}),
                  flush=True)
        del model


if __name__ == "__main__":
    main()
