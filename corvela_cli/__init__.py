"""The `corvela` command: fit, inspect, score and convert model files, and build sharded models,
from the shell.

    corvela tokenize docs/ corpus.u16 --tokenizer openai-community/gpt2   # text to tokens (the [hf] extra)
    corvela fit corpus.u16 model.cvm -n 5            # TOKENS: raw little-endian uint16, or .npy
    corvela info model.cvm [--json] [--verify]
    corvela score model.cvm held_out.u16 --rule ++++ --rule +++ [--json]
    corvela top-k model.cvm --history "17 4 99" -k 5
    corvela convert model model.cvm                  # the three classic files to a model file, and back
    corvela shards build corpus.u16 shards/ -n 5 -S 4 [--address ADDRESS]
    corvela shards info shards/
    corvela reference distilbert/distilgpt2 held_out.u16 ref.npz --count 4000   # needs corvela[reference]
    corvela study model.cvm ref.npz --all-rules 7 --chart study.png

Exit status: 0 on success; 1 on a failure, with one line on standard error that says what failed
and with which file; 2 on a usage error; 130 when stopped by Ctrl-C (SIGINT), 143 by SIGTERM.
A stopped command leaves no temporary file or scratch folder behind, and the old target as it was.

Each command is a module of corvela_cli.commands; the modules beside this one hold what several
share (token files, model files, options, progress, errors).
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
from collections.abc import Sequence
from typing import Optional

from corvela_cli.commands import COMMANDS
from corvela_cli.errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_TERMINATED, EXIT_USAGE, Failure
from corvela_cli.interrupts import Terminated, terminate_as_interrupt
from corvela_cli.options import join_rules
from corvela_cli.progress import Progress

__all__ = ["main", "build_parser", "Failure", "Progress"]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="corvela", description="Fit, inspect, score and convert corvela n-gram models; build sharded models.",
        epilog="Exit status: 0 success, 1 failure (one line on standard error), 2 usage error, 130 interrupted "
               "(Ctrl-C), 143 terminated (SIGTERM).")
    parser.add_argument("-v", "--verbose", action="store_true", help="log progress and timings (Python logging)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        p = commands.add_parser(command.NAME, help=command.HELP, description=command.HELP)
        command.add_arguments(p)
        p.set_defaults(run=command.run)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns its exit status."""
    with terminate_as_interrupt():
        return _run(argv)


def _run(argv: Optional[Sequence[str]]) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(join_rules(list(sys.argv[1:] if argv is None else argv)))
        if args.verbose:
            logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
        status: int = args.run(args)
        sys.stdout.flush()
        return status
    except SystemExit as e:  # argparse: usage errors and --help
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    except Failure as e:
        print(f"corvela: {e}", file=sys.stderr)
        return e.status
    except Terminated:
        print("corvela: terminated", file=sys.stderr)
        return EXIT_TERMINATED
    except KeyboardInterrupt:
        print("corvela: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`| head`): nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
