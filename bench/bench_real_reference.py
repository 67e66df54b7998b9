"""Benchmark of the distance calls against a real reference: a language model's float16 rows.

Opens a model file (n = 8 in the intended set-up), installs the all-ruleset of length 7 (610 rules),
and for each smoothing kind asked (re-estimated on the file's trie with fit_smoothing) and each
metric times `closest_rules` and `rule_distances` in calls of --call-positions positions, every
call on positions no earlier call of the run used (repeats would hit the caches). Prints one JSON
line per (kind, call, metric): positions per second over the calls, the slowest call, the share of
distances valued again because their rounding bound exceeded the tolerance (from the debug log),
and the resident memory the calls left behind (after each call, against before the first). With
--sigint it also measures how long a call takes to return after SIGINT (a timer's handler raising
KeyboardInterrupt one second into a long call).

The reference is an .npz with `reference` (P, V) float16 and `positions` (P,) (history lengths
into the held-out tokens), as bench/data/real holds it:

    taskset -c 0,1 python bench/bench_real_reference.py bench/data/real/model_n8.corvela \
        bench/data/real/reference_gpt2.npz bench/data/real/heldout.u16 --calls 10 --sigint
"""

from __future__ import annotations

import argparse
import json
import logging
import re
import signal
import time
from pathlib import Path

import numpy as np

import corvela

KINDS = ["modified_kneser_ney_uniform", "modified_kneser_ney", "interpolated_kneser_ney"]


class Rechecks(logging.Handler):
    """Sums the distance calls' debug lines "valued again ...: X of Y"."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.again = 0
        self.cells = 0

    def emit(self, record: logging.LogRecord) -> None:
        m = re.search(r"valued again from their followers: (\d+) of (\d+)", record.getMessage())
        if m:
            self.again += int(m.group(1))
            self.cells += int(m.group(2))


def rss_mib() -> float:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def sigint_seconds(call) -> float | None:
    """Seconds from a SIGALRM (1 s into `call`) whose handler raises KeyboardInterrupt to the
    call's return; None when the call ended first."""

    def stop(*_: object) -> None:
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        try:
            call()
            return None
        except KeyboardInterrupt:
            return time.monotonic() - (start + 1.0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("reference")
    ap.add_argument("heldout", help="raw uint16 held-out tokens the positions index")
    ap.add_argument("--kinds", nargs="+", default=KINDS)
    ap.add_argument("--metrics", nargs="+", default=["tv", "kl"])
    ap.add_argument("--calls", type=int, default=10, help="timed calls per (kind, call, metric)")
    ap.add_argument("--call-positions", type=int, default=50)
    ap.add_argument("--rule-length", type=int, default=7)
    ap.add_argument("--sigint", action="store_true", help="also time SIGINT to return")
    args = ap.parse_args()

    counter = Rechecks()
    log = logging.getLogger("corvela")
    log.setLevel(logging.DEBUG)
    log.addHandler(counter)
    log.propagate = False

    data = np.load(args.reference, mmap_mode="r")
    reference, positions = data["reference"], np.asarray(data["positions"])
    tokens = np.fromfile(args.heldout, dtype=np.uint16)
    at = 0  # the next fresh position, over the whole run

    def fresh(n: int) -> tuple[np.ndarray, np.ndarray]:
        nonlocal at
        if at + n > len(positions):
            at = 0  # wrapped: say so in the output
        part = slice(at, at + n)
        at += n
        return positions[part], np.ascontiguousarray(reference[part])

    for kind in args.kinds:
        model = corvela.PySmoothedTrie.open(args.model)
        fit_start = time.perf_counter()
        model.fit_smoothing(kind)
        fit_seconds = time.perf_counter() - fit_start
        model.set_all_ruleset_by_length(args.rule_length)
        rules = model.get_rule_set()
        for name in ("closest_rules", "rule_distances"):
            for metric in args.metrics:
                call = getattr(model, name)
                counter.again = counter.cells = 0
                seconds, slowest, done = 0.0, 0.0, 0
                before = rss_mib()
                for _ in range(args.calls):
                    p, r = fresh(args.call_positions)
                    start = time.perf_counter()
                    call(tokens, p, r, metric=metric)
                    took = time.perf_counter() - start
                    seconds += took
                    slowest = max(slowest, took)
                    done += len(p)
                usage = model.memory_usage()
                print(json.dumps({
                    "kind": kind, "call": name, "metric": metric, "rules": len(rules),
                    "positions_per_s": round(done / seconds, 1), "slowest_call_s": round(slowest, 3),
                    "call_positions": args.call_positions, "calls": args.calls,
                    "rechecked": counter.again, "distances": counter.cells,
                    "recheck_share": counter.again / max(counter.cells, 1),
                    "rss_kept_mib": round(rss_mib() - before, 1),
                    "memory_usage_mib": {k: round(v / 2**20, 1) for k, v in usage.items()},
                    "smoothing_fit_s": round(fit_seconds, 2),
                }), flush=True)
        if args.sigint:
            for name in ("closest_rules", "rule_distances", "score", "top_k", "distributions",
                         "get_smoothed_probabilities"):
                p, r = fresh(2000)
                calls = {
                    "closest_rules": lambda: model.closest_rules(tokens, p, r, metric="kl"),
                    "rule_distances": lambda: model.rule_distances(tokens, p, r),
                    # Results of at most a few hundred MB: 20,000 positions x 610 rules.
                    "score": lambda: model.score(tokens[:20_000]),
                    "top_k": lambda: model.top_k(tokens, 1, np.arange(8, 20_000)),
                    "distributions": lambda: model.distributions(tokens[100:120], rules),
                    "get_smoothed_probabilities": lambda: model.get_smoothed_probabilities(tokens[100:120],
                                                                                           rules[:100]),
                }
                print(json.dumps({"kind": kind, "call": name, "sigint_to_return_s": sigint_seconds(calls[name])}),
                      flush=True)
        model.reset_cache()


if __name__ == "__main__":
    main()
