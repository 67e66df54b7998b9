"""Argument types and the options that several commands share."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable
from typing import Optional

from corvela_cli.files import DEFAULT_ENCODING, ENCODINGS
from corvela_cli.tokens import TOKEN_IDS

# The kind a fit gets when none is named. Not the extension's default (modified Kneser-Ney, kept for
# its callers): interpolated Kneser-Ney gives every token of the vocabulary mass, so its held-out
# perplexity is finite where modified Kneser-Ney's is mostly infinite, and lower where both are.
DEFAULT_SMOOTHING = "interpolated_kneser_ney"
RULE_CHARACTERS = frozenset("+*-")
_SIZE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


def integer(low: int, high: Optional[int] = None) -> Callable[[str], int]:
    """An argument type: an integer from low to high (no upper bound when high is None)."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if value < low or (high is not None and value > high):
            bounds = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"{value} is out of range: give {bounds}")
        return value
    return parse


def parse_size(text: str) -> int:
    """Bytes from "512M", "2G", "1.5GiB", "4096" (binary units)."""
    t = text.strip().lower().removesuffix("ib").removesuffix("b")
    unit = t[-1:] if t[-1:] in _SIZE_UNITS and t[-1:] != "" else ""
    number = t[: len(t) - len(unit)]
    try:
        value = float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (say 512M, 2G or a number of bytes)") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive size: {text!r}")
    return int(value * _SIZE_UNITS[unit])


def rule(text: str) -> str:
    if set(text) - RULE_CHARACTERS:
        raise argparse.ArgumentTypeError(f"not a rule: {text!r} (a string over '+', '*' and '-')")
    return text


def history(text: str) -> list[int]:
    out = []
    for word in text.replace(",", " ").split():
        try:
            token = int(word)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a token id: {word!r}") from None
        if not 0 <= token < TOKEN_IDS:
            raise argparse.ArgumentTypeError(f"token id {token} is outside 0 .. {TOKEN_IDS - 1}")
        out.append(token)
    return out


def smoothing_kinds() -> tuple[str, ...]:
    """The names the extension accepts, in its registry's order."""
    import corvela

    return corvela.PySmoothedTrie.smoothing_kinds()


def add_model_options(p: argparse.ArgumentParser) -> None:
    """The options of a fit: vocabulary, smoothing kind, tokens used."""
    p.add_argument("--vocabulary", "-V", type=integer(1, TOKEN_IDS), metavar="V",
                   help="token ids 0 .. V - 1 (default: the largest id of the tokens + 1)")
    p.add_argument("--smoothing", choices=smoothing_kinds(), default=DEFAULT_SMOOTHING,
                   help=f"smoothing kind (default: {DEFAULT_SMOOTHING})")
    p.add_argument("--max-tokens", type=integer(0), metavar="K", help="use only the first K tokens")


def add_encoding_option(p: argparse.ArgumentParser, help: str = "") -> None:
    """--encoding, None when not given: convert tells an encoding asked for (which asks for a
    model file) from the default."""
    p.add_argument("--encoding", choices=ENCODINGS, default=None,
                   help=f"level encoding of the model file (default: {DEFAULT_ENCODING}){help}")


def add_rule_option(p: argparse.ArgumentParser, help: str) -> None:
    p.add_argument("--rule", action="append", type=rule, metavar="RULE", help=help)


def join_rules(argv: list[str]) -> list[str]:
    """`--rule -+` as `--rule=-+`: a rule may start with '-', which argparse takes for an option."""
    out: list[str] = []
    i = 0
    while i < len(argv):
        if argv[i] == "--rule" and i + 1 < len(argv) and argv[i + 1] and not set(argv[i + 1]) - RULE_CHARACTERS:
            out.append(f"--rule={argv[i + 1]}")
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out
