"""`corvela score MODEL TOKENS`: each rule's perplexity over a token file, with the positions it
answers and those it gives probability 0."""

from __future__ import annotations

import argparse
import math
import time
import warnings

from corvela_cli.errors import EXIT_OK, about
from corvela_cli.files import open_model
from corvela_cli.options import add_rule_option
from corvela_cli.output import finite, label, print_json
from corvela_cli.progress import Progress
from corvela_cli.tokens import read_tokens

NAME = "score"
HELP = "perplexity per rule over a token file"

# Positions per score call: bounds the (positions, rules) array held at once and paces the bar.
CHUNK = 1 << 16


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", metavar="MODEL")
    p.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file, or .npy")
    add_rule_option(p, "a rule to score (repeatable; default: the model's ruleset)")
    p.add_argument("--json", action="store_true", help="one JSON object")


def run(args: argparse.Namespace) -> int:
    import numpy as np

    model = open_model(args.model)
    tokens = read_tokens(args.tokens)
    rules: list[str] = list(args.rule) if args.rule else list(model.get_rule_set())
    longest = max(len(r) for r in rules)
    answered = np.zeros(len(rules), dtype=np.int64)
    zeros = np.zeros(len(rules), dtype=np.int64)
    progress = Progress("scoring", len(tokens))
    start = time.monotonic()
    with about(f"cannot score token file {args.tokens} with model file {args.model}"):
        # Each chunk is scored with the `longest` tokens before it as history, so that every
        # position sees the same context as in one call over the whole sequence.
        for lo in range(0, len(tokens), CHUNK):
            hi = min(len(tokens), lo + CHUNK)
            begin = max(0, lo - longest)
            p = model.score(tokens[begin:hi], rules)[lo - begin:]
            answered += (~np.isnan(p)).sum(axis=0)
            zeros += (p == 0).sum(axis=0)
            progress.update(hi)
        progress.close()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # positions with probability 0 are reported below
            perplexity = [float(model.perplexity(tokens, r)) for r in rules]
    seconds = time.monotonic() - start
    rate = [float(z) / a if a else math.nan for z, a in zip(zeros.tolist(), answered.tolist())]
    if args.json:
        print_json({
            "model": args.model, "tokens": args.tokens, "positions": len(tokens), "rules": rules,
            # null: no position answered, or some position has probability 0 (the perplexity is infinite)
            "perplexity": {r: finite(x) for r, x in zip(rules, perplexity)},
            "answered": dict(zip(rules, answered.tolist())),
            "zeros": dict(zip(rules, zeros.tolist())),
            "zero_rate": {r: finite(x) for r, x in zip(rules, rate)},
            "seconds": round(seconds, 3),
        })
        return EXIT_OK
    width = max(4, max(len(label(r)) for r in rules))
    print(f"{'rule':<{width}}  {'perplexity':>12}  {'positions':>10}  {'zeros':>10}  {'zero rate':>9}")
    for r, x, a, z, q in zip(rules, perplexity, answered.tolist(), zeros.tolist(), rate):
        print(f"{label(r):<{width}}  {x:>12.4f}  {a:>10}  {z:>10}  {q:>9.4f}")
    print(f"{len(tokens)} positions of {args.tokens} in {seconds:.2f} s")
    return EXIT_OK
