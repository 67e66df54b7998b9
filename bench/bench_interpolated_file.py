"""The left extensions in the model file of interpolated Kneser-Ney: their bytes per node, the
time of fit_to_file with them against a kind that stores none, and what the first query after an
open costs with the stored aggregate and without it (a file written before it was stored, which
builds it on first use).

    python bench/bench_interpolated_file.py bench/data/corpus_big.u16 --n 3 5 7 [--dir DIR]

Prints one JSON line per n. Times are whole calls with the files in the page cache; "first query"
is one score of the full-context rule over 1,000 positions right after the open.
"""

from __future__ import annotations

import argparse
import json
import struct
import tempfile
import time
from pathlib import Path

import numpy as np

import corvela

HEADER, ENTRY = 64, 32
LEFT_EXTENSIONS = 6


def table(data: bytes) -> list[tuple[int, int, int, int]]:
    count = struct.unpack_from("<I", data, 40)[0]
    return [struct.unpack_from("<IIQQ", data, HEADER + ENTRY * i) for i in range(count)]


def without_left_extensions(data: bytes) -> bytes:
    """The same model as a file of the first version (no checksums, 24-byte table entries), which
    holds no left extensions: sections stay where they are, the table shrinks in place."""
    entries = table(data)
    assert entries[-1][0] == LEFT_EXTENSIONS
    entries = entries[:-1]
    _, _, rules_off, rules_size = entries[-1]
    b = bytearray(data[: rules_off + rules_size])
    b[HEADER: entries[0][2]] = bytes(entries[0][2] - HEADER)
    struct.pack_into("<I", b, 8, 1)
    struct.pack_into("<I", b, 40, len(entries))
    struct.pack_into("<Q", b, 48, len(b))
    struct.pack_into("<Q", b, 56, 0)
    for i, entry in enumerate(entries):
        struct.pack_into("<IIQQ", b, HEADER + 24 * i, *entry)
    return bytes(b)


def timed(call):
    start = time.perf_counter()
    out = call()
    return out, time.perf_counter() - start


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--n", type=int, nargs="+", default=[3, 5, 7])
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    v = int(tokens.max()) + 1
    probe = tokens[-1_000 - 10:]
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for n in args.n:
            row = {"n": n}
            for kind in ("modified_kneser_ney_uniform", "interpolated_kneser_ney"):
                path = str(Path(tmp) / f"{kind}.cvm")
                model, row[f"fit_to_file_s[{kind}]"] = timed(
                    lambda: corvela.PySmoothedTrie.fit_to_file(path, tokens, n, v, 4 << 30, smoothing_name=kind))
                del model
            path = Path(tmp) / "interpolated_kneser_ney.cvm"
            data = path.read_bytes()
            entries = table(data)
            nodes = sum(size // 2 for kind, depth, off, size in entries if kind == 1)
            row["nodes"] = nodes
            row["stored_bytes"] = entries[-1][3]
            row["stored_bytes_per_node"] = round(entries[-1][3] / nodes, 3)
            row["file_bytes"] = len(data)
            old = Path(tmp) / "old.cvm"
            old.write_bytes(without_left_extensions(data))
            rule = "+" * (n - 1)
            for name, p in (("stored", path), ("rebuilt", old)):
                m, row[f"open_s[{name}]"] = timed(lambda: corvela.PySmoothedTrie.open(str(p)))
                _, row[f"first_query_s[{name}]"] = timed(lambda: m.score(probe, [rule]))
                del m
            old.unlink()
            print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
