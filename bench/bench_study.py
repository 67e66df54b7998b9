"""The rule study end to end on real data (bench/make_real_reference.sh builds it): open the n = 8
model file, install the 610 rules over up to 7 tokens, study the 4,000 GPT-2 rows, write JSON, CSV
and the PNG. Prints wall time, peak memory (RSS) and the headline figures per metric.

    taskset -c 0,1 .venv/bin/python bench/bench_study.py [bench/data/real] [--reference reference_gpt2.npz]
"""

from __future__ import annotations

import argparse
import json
import resource
import time
from pathlib import Path

import corvela
from corvela_text.study import study


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("data", nargs="?", default="bench/data/real")
    ap.add_argument("--reference", default="reference_gpt2.npz")
    ap.add_argument("--metric", action="append", choices=("tv", "kl"))
    ap.add_argument("--tie-break", default="first")
    ap.add_argument("--out", default="build/bench-study")
    args = ap.parse_args()
    data, out = Path(args.data), Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    for metric in args.metric or ["tv", "kl"]:
        started = time.perf_counter()
        model = corvela.PySmoothedTrie.open(str(data / "model_n8.corvela"))
        model.set_all_ruleset_by_length(7)
        table = study(model, data / args.reference, metric=metric, tie_break=args.tie_break,
                      model_name=str(data / "model_n8.corvela"))
        stem = out / f"study_{Path(args.reference).stem}_{metric}_{args.tie_break}"
        table.write_json(stem.with_suffix(".json"))
        table.write_csv(stem.with_suffix(".csv"))
        table.plot(stem.with_suffix(".png"))
        wall = time.perf_counter() - started
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({
            "metric": metric, "tie_break": args.tie_break, "reference": table.neural_model,
            "positions": table.positions, "rules": len(table.rules), "kind": table.kind,
            "wall_s": round(wall, 1), "study_s": round(table.seconds, 1), "peak_rss_mib": round(peak),
            "agreement": round(table.agreement, 4), "ceiling": round(table.ceiling, 4),
            "tie_share": round(table.tie_share, 4), "ties_max": table.ties_max,
            "neural_perplexity": round(table.neural_perplexity, 3), "best_rule": table.best_rule,
            "best_rule_perplexity": round(table.best_rule_perplexity, 3),
            "by_shape": {k: [v["positions"], round(v["agreement"], 4)] for k, v in table.by_shape.items()},
            "wins_by_length": {k: v["positions"] for k, v in table.by_length.items()}}))


if __name__ == "__main__":
    main()
