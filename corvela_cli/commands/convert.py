"""`corvela convert SOURCE TARGET`: the three classic files (a base name) to a model file, or back,
or a model file to one of another encoding.

The direction: --to when given; else a model file when TARGET ends in ".cvm" or an --encoding is
asked for (the classic files have none); else the other form of SOURCE. So classic files are
never written under a name ending in ".cvm" unless --to classic asks for it.
"""

from __future__ import annotations

import argparse
import os
from typing import Any

from corvela_cli.errors import EXIT_OK, Failure, UsageError, about
from corvela_cli.files import DEFAULT_ENCODING, check_writable, is_model_file, open_model
from corvela_cli.options import add_encoding_option

NAME = "convert"
HELP = "the three classic files to a model file, or back, or a model file to another encoding"

MODEL_SUFFIX = ".cvm"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("source", metavar="SOURCE", help="a model file, or the base name of the three files")
    p.add_argument("target", metavar="TARGET", help="the model file, or the base name, to write")
    p.add_argument("--to", choices=("model", "classic"),
                   help=f"what to write (default: a model file when TARGET ends in {MODEL_SUFFIX} or --encoding "
                        "is given, else the other form of SOURCE)")
    add_encoding_option(p, "; asks for a model file")


def direction(args: argparse.Namespace, source_is_model: bool) -> str:
    if args.to is not None:
        return str(args.to)
    if args.target.endswith(MODEL_SUFFIX) or args.encoding is not None:
        return "model"
    return "classic" if source_is_model else "model"


def run(args: argparse.Namespace) -> int:
    import corvela

    # The options first, before any file is looked at.
    if args.to == "classic" and args.encoding is not None:
        raise UsageError(f"--encoding {args.encoding} asks for a model file, --to classic for the three classic "
                         "files, which have no encoding")
    source_is_model = os.path.isfile(args.source) and is_model_file(args.source)
    if not source_is_model and not os.path.isfile(args.source + ".trie"):
        raise Failure(f"cannot convert {args.source}: it is neither a model file nor the base name of a saved "
                      f"model ({args.source}.trie is missing)")
    target = direction(args, source_is_model)
    check_writable(args.target)
    model: Any
    if source_is_model:
        model = open_model(args.source)
        described = f"model file {args.source}"
    else:
        model = corvela.PySmoothedTrie(1, 0)
        with about(f"cannot load the model saved as {args.source}"):
            model.load(args.source)
        described = f"{args.source} (.trie, smoothing and ruleset files)"
    if target == "model":
        encoding = args.encoding or DEFAULT_ENCODING
        with about(f"cannot write model file {args.target}"):
            model.save_model(args.target, encoding=encoding)
        print(f"{described} -> model file {args.target} ({encoding})")
    else:
        with about(f"cannot save the model as {args.target}"):
            model.save(args.target)
        print(f"{described} -> {args.target}.trie and its smoothing and ruleset files")
    return EXIT_OK
