"""`corvela convert SOURCE TARGET`: the three classic files (a base name) to a model file, or back."""

from __future__ import annotations

import argparse
import os

from corvela_cli.errors import EXIT_OK, Failure, about
from corvela_cli.files import DEFAULT_ENCODING, check_encoding, check_writable, is_model_file, open_model

NAME = "convert"
HELP = "the three classic files to a model file, or back"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("source", metavar="SOURCE", help="a model file, or the base name of the three files")
    p.add_argument("target", metavar="TARGET", help="the model file, or the base name, to write")
    p.add_argument("--to", choices=("model", "classic"), help="direction (default: from what SOURCE is)")
    p.add_argument("--encoding", default=DEFAULT_ENCODING, help=f"level encoding (default: {DEFAULT_ENCODING})")


def run(args: argparse.Namespace) -> int:
    import corvela

    target = args.to
    if target is None:
        if os.path.isfile(args.source) and is_model_file(args.source):
            target = "classic"
        elif os.path.isfile(args.source + ".trie"):
            target = "model"
        else:
            raise Failure(f"cannot convert {args.source}: it is neither a model file nor the base name of a saved "
                          f"model ({args.source}.trie is missing)")
    if target == "model":
        check_encoding(args.encoding)
        check_writable(args.target)
        model = corvela.PySmoothedTrie(1, 0)
        with about(f"cannot load the model saved as {args.source}"):
            model.load(args.source)
        with about(f"cannot write model file {args.target}"):
            model.save_model(args.target, encoding=args.encoding)
        print(f"{args.source} (.trie, smoothing and ruleset files) -> model file {args.target}")
    else:
        model = open_model(args.source)
        check_writable(args.target)
        with about(f"cannot save the model as {args.target}"):
            model.save(args.target)
        print(f"model file {args.source} -> {args.target}.trie and its smoothing and ruleset files")
    return EXIT_OK
