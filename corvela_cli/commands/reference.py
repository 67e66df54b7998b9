"""`corvela reference MODEL TOKENS OUTPUT`: a causal language model's next-token rows at chosen
history lengths of a token file (corvela_text.reference; needs torch and transformers:
pip install corvela[reference])."""

from __future__ import annotations

import argparse

from corvela_cli.errors import EXIT_OK, Failure, about

NAME = "reference"
HELP = "a neural model's next-token distributions over a token file (needs corvela[reference])"


def add_arguments(p: argparse.ArgumentParser) -> None:
    from corvela_text.reference import add_arguments as reference_arguments

    reference_arguments(p)


def run(args: argparse.Namespace) -> int:
    from corvela_text.reference import MissingExtra, reference_from_args, summary_line

    with about(f"cannot write reference {args.output} from token file {args.tokens}"):
        try:
            summary = reference_from_args(args)
        except MissingExtra as e:
            raise Failure(str(e)) from None  # the install hint alone is the line
    print(summary_line(summary))
    return EXIT_OK
