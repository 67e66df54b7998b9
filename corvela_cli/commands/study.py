"""`corvela study MODEL REFERENCE`: which rule is closest to a neural model's rows, and how often
its top-1 token is the neural model's (corvela_text.study); a table as text or JSON, CSV and a
PNG chart (pip install corvela[plot])."""

from __future__ import annotations

import argparse
import math

from corvela_cli.errors import EXIT_OK, Failure, UsageError, about
from corvela_cli.files import open_model
from corvela_cli.options import add_rule_option
from corvela_cli.output import print_json
from corvela_cli.progress import Progress

NAME = "study"
HELP = "closest rules to a neural reference: agreement, wins, ties, perplexities"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", metavar="MODEL")
    p.add_argument("reference", metavar="REFERENCE", help="rows written by `corvela reference` (.npz, or .npy pair)")
    add_rule_option(p, "a rule to compare (repeatable; default: the model's ruleset)")
    p.add_argument("--all-rules", type=int, metavar="K", help="every rule over up to K tokens (K = 7: 610 rules)")
    p.add_argument("--metric", choices=("tv", "kl"), default="tv")
    p.add_argument("--tie-break", choices=("first", "longest", "shortest"), default="first",
                   help="which of the rules at the minimum distance wins (default: first in ruleset order)")
    p.add_argument("--json", action="store_true", help="the whole table as one JSON object on standard output")
    p.add_argument("--write-json", metavar="PATH", help="write the table as JSON")
    p.add_argument("--csv", metavar="PATH", help="write one row per rule as CSV")
    p.add_argument("--chart", metavar="PATH", help="write a PNG chart (needs matplotlib)")


def run(args: argparse.Namespace) -> int:
    import importlib.util

    from corvela_text.reference import load_reference
    from corvela_text.study import study

    if args.rule and args.all_rules:
        raise UsageError("give --rule or --all-rules, not both")
    if args.chart and importlib.util.find_spec("matplotlib") is None:
        raise Failure("the chart needs matplotlib: pip install corvela[plot]")
    model = open_model(args.model)
    with about(f"cannot read reference {args.reference}"):
        reference = load_reference(args.reference)
    rules = list(args.rule) if args.rule else None
    if args.all_rules:
        with about(f"cannot install the rules over up to {args.all_rules} tokens in model file {args.model}"):
            model.set_all_ruleset_by_length(args.all_rules)
    progress = Progress("studying", len(reference.positions))
    with about(f"cannot study reference {args.reference} with model file {args.model}"):
        table = study(model, reference, rules, metric=args.metric, tie_break=args.tie_break, model_name=args.model,
                      progress=progress.update)
    progress.close()
    if args.write_json:
        table.write_json(args.write_json)
    if args.csv:
        table.write_csv(args.csv)
    if args.chart:
        table.plot(args.chart)
    if args.json:
        print_json(table.to_dict())
        return EXIT_OK

    def pct(x: float) -> str:
        return "-" if math.isnan(x) else f"{x:.1%}"

    print(f"{len(table.rules)} rules ({table.kind}) against {table.neural_model or table.reference}: "
          f"{table.positions} positions, {table.metric}, ties broken '{table.tie_break}'")
    print(f"top-1 agreement of the closest rule  {pct(table.agreement)} of {table.answered}")
    print(f"ceiling (some rule agrees)           {pct(table.ceiling)}")
    print(f"positions with tied rules            {pct(table.tie_share)} (up to {table.ties_max} rules)")
    print(f"perplexity: neural {table.neural_perplexity:.3f}, best rule {table.best_rule} "
          f"{table.best_rule_perplexity:.3f}")
    print("\n".join(table.breakdown()))
    return EXIT_OK
