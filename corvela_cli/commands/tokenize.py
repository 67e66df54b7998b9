"""`corvela tokenize TEXT... OUT --tokenizer NAME`: text files, folders, .jsonl files or standard
input (-) to a uint16 token file and its sidecar OUT.json (corvela_text.tokenize), which `fit`
reads for the vocabulary size."""

from __future__ import annotations

import argparse
import time
from typing import Union

from corvela_cli.errors import EXIT_OK, Failure, about
from corvela_cli.progress import Progress

NAME = "tokenize"
HELP = "text files, folders, .jsonl or - (stdin) to a token file, through a Hugging Face tokenizer"


def _separator(text: str) -> Union[int, str, None]:
    if text.lower() == "none":
        return None
    if text.lower() == "auto":
        return "auto"
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a token id, auto or none: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{value} is not a token id")
    return value


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("inputs", nargs="+", metavar="TEXT",
                   help="a text file, a folder (recursive, sorted), a .jsonl file, or - for standard input")
    p.add_argument("output", metavar="OUT", help="token file to write (raw little-endian uint16), with OUT.json")
    p.add_argument("--tokenizer", required=True, metavar="NAME",
                   help="a Hugging Face model name (openai-community/gpt2) or a tokenizer.json file or folder")
    p.add_argument("--separator", type=_separator, default="auto", metavar="ID|none",
                   help="the id put between documents (default: the tokenizer's end-of-text token)")
    p.add_argument("--field", default="text", metavar="F", help="the text field of .jsonl records (default: text)")
    p.add_argument("--errors", choices=("strict", "replace"), default="strict",
                   help="bytes that are not UTF-8: refuse the file (default) or read them as U+FFFD")


def run(args: argparse.Namespace) -> int:
    try:
        from corvela_text.tokenize import tokenize
    except ImportError as e:  # pragma: no cover  (corvela_text comes with corvela)
        raise Failure(f"cannot tokenize: {e}") from None
    bar = Progress("tokenizing", 0)
    start = time.monotonic()
    try:
        with about(f"cannot tokenize into {args.output}"):
            try:
                summary = tokenize(args.inputs, args.output, args.tokenizer, separator=args.separator,
                                   field=args.field, progress=lambda done, total: bar.update(done, total),
                                   errors=args.errors)
            except ImportError as e:
                raise Failure(str(e)) from None
    finally:
        bar.close()
    seconds = time.monotonic() - start
    separator = "none" if summary["separator"] is None else summary["separator"]
    print(f"{args.output}: {summary['tokens']} tokens of {summary['documents']} documents, tokenizer "
          f"{summary['tokenizer']} ({summary['vocabulary_size']} ids), separator {separator}, {seconds:.2f} s")
    return EXIT_OK
