"""`corvela top-k MODEL --history "ID ID .."`: the most probable next tokens, per rule."""

from __future__ import annotations

import argparse
from typing import Optional

from corvela_cli.errors import EXIT_OK, about
from corvela_cli.files import open_model
from corvela_cli.options import add_rule_option, history, integer
from corvela_cli.output import label, print_json

NAME = "top-k"
HELP = "the most probable next tokens after a history"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--history", type=history, required=True, metavar='"ID ID ..."', help="token ids, oldest first")
    p.add_argument("-k", type=integer(1), default=10, metavar="K", help="tokens per rule (default: 10)")
    add_rule_option(p, "a rule (repeatable; default: the model's ruleset)")
    p.add_argument("--json", action="store_true", help="one JSON object")


def run(args: argparse.Namespace) -> int:
    import numpy as np

    model = open_model(args.model)
    rules: list[str] = list(args.rule) if args.rule else list(model.get_rule_set())
    h = np.asarray(args.history, dtype=np.uint16)
    with about(f"cannot rank the next tokens with model file {args.model}"):
        ids, probs = model.top_k(h, args.k, np.array([len(h)]), rules)
    ranked: dict[str, Optional[list[tuple[int, float]]]] = {}
    for j, rule in enumerate(rules):
        row = [(int(i), float(p)) for i, p in zip(ids[0, j].tolist(), probs[0, j].tolist()) if i >= 0]
        ranked[rule] = row if len(rule) <= len(h) else None
    if args.json:
        print_json({"model": args.model, "history": args.history, "k": args.k, "top_k": ranked})
        return EXIT_OK
    width = max(len(label(r)) for r in rules)
    for rule, listed in ranked.items():
        text = "(longer than the history)" if listed is None else "  ".join(f"{i}:{p:.6g}" for i, p in listed)
        print(f"{label(rule):<{width}}  {text}")
    return EXIT_OK
