"""Load the token corpora written by scripts/make_corpus.py (standard library only).

Token files are raw little-endian uint16 ids; vocabulary files are UTF-8 with
one token per line, line i (0-based) holding the token of id i, id 0 = "<unk>".
"""

from __future__ import annotations

import sys
from array import array
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO / "data" / "corpus.u16"
VOCAB = REPO / "data" / "corpus_vocab.txt"
BIG_CORPUS = REPO / "bench" / "data" / "corpus_big.u16"


def load_tokens(path: str | Path = CORPUS) -> array:
    """Return the token ids of a .u16 file as array('H'), in native byte order."""
    data = Path(path).read_bytes()
    if len(data) % 2:
        raise ValueError(f"{path}: odd size {len(data)}, not a uint16 token file")
    tokens = array("H")
    tokens.frombytes(data)
    if sys.byteorder == "big":
        tokens.byteswap()
    return tokens


def load_vocab(path: str | Path = VOCAB) -> list[str]:
    """Return the vocabulary: index i is the token with id i."""
    text = Path(path).read_text(encoding="utf-8")
    # Split on "\n" only, the separator the writer uses; str.splitlines() also
    # breaks on other characters (U+0085, U+2028, ...) and could shift ids.
    words = text.split("\n")
    if words and words[-1] == "":
        words.pop()
    return words
