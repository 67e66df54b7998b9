"""`corvela fit TOKENS MODEL -n N`: fits a model on a token file and writes its model file, in
memory or out of core (--memory-budget)."""

from __future__ import annotations

import argparse
import time
from collections.abc import Sequence
from typing import cast

from corvela_cli.errors import EXIT_OK, Failure, about
from corvela_cli.files import DEFAULT_ENCODING, check_writable, file_size, read_levels
from corvela_cli.options import add_encoding_option, add_model_options, integer, parse_size
from corvela_cli.tokenizer import check_sidecar, model_metadata, read_sidecar
from corvela_cli.tokens import check_window_limit, read_tokens, vocabulary

NAME = "fit"
HELP = "fit a model file on a token file"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file, or .npy")
    p.add_argument("model", metavar="MODEL", help="model file to write")
    p.add_argument("-n", type=integer(1), required=True, metavar="N", help="n-gram length")
    add_model_options(p, "the tokenizer's vocabulary size that the token file's sidecar TOKENS.json gives, "
                         "else the largest id of the tokens + 1")
    p.add_argument("--memory-budget", type=parse_size, metavar="SIZE",
                   help="fit out of core within about SIZE beyond the tokens (512M, 2G, ...)")
    add_encoding_option(p)


def run(args: argparse.Namespace) -> int:
    import corvela

    # Every option is checked before the fit (argparse checks the choices): none fails after it.
    encoding = args.encoding or DEFAULT_ENCODING
    # From the file's size, before the tokens are read (finding the vocabulary reads them all).
    check_window_limit(args.tokens, args.n, args.max_tokens)
    tokens = read_tokens(args.tokens)
    usable = tokens if args.max_tokens is None else tokens[: args.max_tokens]
    if len(usable) == 0:
        raise Failure(f"token file {args.tokens}: --max-tokens 0 leaves no tokens")
    # The sidecar that `corvela tokenize` wrote gives the tokenizer's vocabulary size (ids the
    # corpus never uses included) and what the model file keeps of the tokenizer.
    sidecar = read_sidecar(args.tokens)
    metadata = None
    if sidecar is not None:
        check_sidecar(sidecar, args.tokens, len(tokens), int(tokens.max()))
        metadata = model_metadata(sidecar)
    given = args.vocabulary if args.vocabulary is not None or sidecar is None else sidecar["vocabulary_size"]
    v = vocabulary(usable, given, args.tokens)
    check_writable(args.model)
    n = args.n
    # Read in place, not converted (the stub names Sequence[int]; the module takes uint16 arrays).
    token_ids = cast("Sequence[int]", usable)
    start = time.monotonic()
    with about(f"cannot fit model file {args.model} from {args.tokens}"):
        if args.memory_budget is not None:
            model = corvela.PySmoothedTrie.fit_to_file(args.model, token_ids, n, v, args.memory_budget,
                                                       None, args.smoothing, encoding=encoding,
                                                       metadata=metadata)
        else:
            model = corvela.PySmoothedTrie(n, v)
            model.fit(token_ids, n, v, None, args.smoothing)
            model.set_metadata(metadata)
    if args.memory_budget is None:
        with about(f"cannot write model file {args.model}"):
            model.save_model(args.model, encoding=encoding)
    nodes = sum(read_levels(args.model).nodes_per_depth)
    source = f" (tokenizer {sidecar.get('tokenizer')})" if sidecar is not None and args.vocabulary is None else ""
    print(f"{args.model}: n {n}, vocabulary {v}{source}, {len(usable)} tokens, {nodes} nodes, "
          f"{file_size(args.model)} bytes, {model.smoothing_parameters()['name']}, "
          f"{time.monotonic() - start:.2f} s")
    return EXIT_OK
