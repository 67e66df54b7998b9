"""The commands of `corvela`, one module each.

A command module has `NAME` (the word on the command line), `HELP` (one line for the command
list), `add_arguments(parser)` (its options, on the parser made for it) and `run(args) -> int`
(the exit status; a failure raises corvela_cli.errors.Failure). Adding a command is its module
and one line in COMMANDS, which also gives the order of `corvela --help`.
"""

from __future__ import annotations

import argparse
from typing import Protocol

from corvela_cli.commands import convert, fit, info, reference, score, shards, study, tokenize, top_k


class Command(Protocol):
    NAME: str
    HELP: str

    def add_arguments(self, parser: argparse.ArgumentParser) -> None: ...

    def run(self, args: argparse.Namespace) -> int: ...


COMMANDS: tuple[Command, ...] = (
    tokenize,
    fit,
    info,
    score,
    top_k,
    convert,
    shards,
    reference,
    study,
)
