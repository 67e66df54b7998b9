"""Writes k copies of the benchmark corpus into one file, each copy's ids remapped by its own
bijection of the 16-bit ids (id -> (a * id + b) mod 65536 with a odd), so that the copies share
no n-grams and the trie grows with k.

Usage: python bench/make_scaled_corpus.py K [SRC] [OUT]   (default SRC bench/data/corpus_big.u16,
OUT bench/data/corpus_x{K}.u16)
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

here = Path(__file__).resolve().parent
k = int(sys.argv[1])
src = Path(sys.argv[2]) if len(sys.argv) > 2 else here / "data" / "corpus_big.u16"
out = Path(sys.argv[3]) if len(sys.argv) > 3 else here / "data" / f"corpus_x{k}.u16"
tokens = np.fromfile(src, dtype=np.uint16).astype(np.uint32)
with open(out, "wb") as f:
    for c in range(k):
        a, b = 2 * (7919 * c) + 1, 104729 * c
        ((a * tokens + b) % 65536).astype(np.uint16).tofile(f)
print(f"wrote {out}: {k * len(tokens)} tokens")
