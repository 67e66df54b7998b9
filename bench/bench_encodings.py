"""Plain against compact model files, same run: file bytes per node, open time, and the rate of the
batch calls on an opened model of each encoding.

Fits n = 5 (and, unless --skip-8, n = 8) on all but the last --held-out tokens, saves the model in
both encodings and opens both. Every timed call runs on held-out positions that no earlier call of
the run has seen; the two encodings get the same positions (their caches are apart, keyed by the
trie), and the order in which they run alternates from call to call; each timed call follows an
untimed one on other fresh positions. Prints one JSON line; each `ratio` is the compact rate over
the plain one.

    python bench/bench_encodings.py bench/data/corpus_big.u16
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import corvela

T = corvela.PySmoothedTrie


def timed(fn, *args, **kwargs) -> float:
    start = time.perf_counter()
    fn(*args, **kwargs)
    return time.perf_counter() - start


class Fresh:
    """Hands out held-out stretches that no earlier call has seen, with 8 tokens of history before each."""

    def __init__(self, held: np.ndarray) -> None:
        self.held, self.at = held, 0

    def take(self, count: int) -> np.ndarray:
        if self.at + count + 8 > self.held.size:
            raise SystemExit("--held-out is too small for the positions asked for")
        seq = self.held[self.at: self.at + count + 8]
        self.at += count + 8
        return seq


def compare(out: dict, name: str, models: dict, call, count: int, fresh: Fresh, flip: bool) -> None:
    """Rate (positions a second) of call(model, seq) on each encoding and their ratio."""
    order = ["compact", "plain"] if flip else ["plain", "compact"]
    # An untimed call first, on positions of its own: what a model builds once on first use (the
    # key index of a level, per-context tables) is not what this compares.
    warm = fresh.take(max(count // 20, 50))
    for enc in order:
        call(models[enc], warm)
    seq = fresh.take(count)
    rates = {enc: count / timed(call, models[enc], seq) for enc in order}
    out[name] = {"plain_per_s": round(rates["plain"]), "compact_per_s": round(rates["compact"]),
                 "ratio": round(rates["compact"] / rates["plain"], 3)}


def files(out: dict, key: str, model, directory: str) -> dict:
    paths = {}
    for enc in ("plain", "compact"):
        path = os.path.join(directory, f"bench_encodings_{os.getpid()}_{key}_{enc}.cvm")
        start = time.perf_counter()
        model.save_model(path, encoding=enc)
        out[f"{key}_{enc}_save_s"] = round(time.perf_counter() - start, 3)
        paths[enc] = path
    return paths


def section_sizes(path: str) -> list[tuple[int, int, int]]:
    with open(path, "rb") as f:
        head = f.read(64)
        count = int.from_bytes(head[40:44], "little")
        table = f.read(32 * count)
    return [(int.from_bytes(table[32 * i: 32 * i + 4], "little"), int.from_bytes(table[32 * i + 4: 32 * i + 8], "little"),
             int.from_bytes(table[32 * i + 16: 32 * i + 24], "little")) for i in range(count)]


def compact_parts(path: str) -> dict:
    """Bytes of the key, count and pointer parts of every compact level section (and their
    headers), from each level's header and the layout in trie/trienode/compact_level.hpp."""
    parts = {"header": 0, "keys": 0, "counts": 0, "pointers": 0}
    words = lambda bits: (bits + 63) // 64  # noqa: E731
    with open(path, "rb") as f:
        data = f.read()
    for kind, _, size, offset in ((k, d, b, o) for (k, d, b), o in zip(section_sizes(path), section_offsets(path))):
        if kind != 7:
            continue
        head = data[offset: offset + 64]
        flags, n, _, p, e = (int.from_bytes(head[4:8], "little"), *(int.from_bytes(head[8 * i: 8 * i + 8], "little")
                                                                     for i in (1, 2, 3, 4)))
        w = int.from_bytes(head[40:44], "little")
        blocks = (n + 255) // 256
        counts = 8 * ((1 + 2**w + 1) // 2 + words(n) + (blocks + 1) // 2 + words(e * w))
        pointers = 0
        if flags & 1:
            m = n + 1
            low = (p // m).bit_length() - 1 if p >= m else 0
            pointers = 8 * (words(m * low) + words(m + (p >> low) + 1) + (m + 63) // 64)
        parts["header"] += 64
        parts["counts"] += counts
        parts["pointers"] += pointers
        parts["keys"] += size - 64 - counts - pointers
    return parts


def section_offsets(path: str) -> list[int]:
    with open(path, "rb") as f:
        head = f.read(64)
        count = int.from_bytes(head[40:44], "little")
        table = f.read(32 * count)
    return [int.from_bytes(table[32 * i + 8: 32 * i + 16], "little") for i in range(count)]


def sizes(out: dict, key: str, paths: dict) -> None:
    """Bytes per node of each file, and of each array of the plain file (its key sections give the nodes)."""
    plain = section_sizes(paths["plain"])
    nodes = sum(b // 2 for kind, _, b in plain if kind == 1)
    out[f"{key}_nodes"] = nodes
    for enc, path in paths.items():
        out[f"{key}_{enc}_file_bytes"] = os.path.getsize(path)
        out[f"{key}_{enc}_bytes_per_node"] = round(os.path.getsize(path) / nodes, 3)
    out[f"{key}_plain_keys_per_node"] = round(sum(b for k, _, b in plain if k == 1) / nodes, 3)
    out[f"{key}_plain_counts_per_node"] = round(sum(b for k, _, b in plain if k == 2) / nodes, 3)
    out[f"{key}_plain_pointers_per_node"] = round(sum(b for k, _, b in plain if k == 3) / nodes, 3)
    for part, b in compact_parts(paths["compact"]).items():
        out[f"{key}_compact_{part}_per_node"] = round(b / nodes, 3)


def opened_pair(out: dict, key: str, paths: dict) -> dict:
    for enc in ("plain", "compact"):
        times = []
        for _ in range(7):
            gc.collect()
            start = time.perf_counter()
            m = T.open(paths[enc])
            times.append(time.perf_counter() - start)
            del m
        out[f"{key}_{enc}_open_ms_median"] = round(1000 * statistics.median(times), 2)
        out[f"{key}_{enc}_open_ms_max"] = round(1000 * max(times), 2)
    start = time.perf_counter()
    T.open(paths["compact"]).verify()
    out[f"{key}_compact_verify_s"] = round(time.perf_counter() - start, 3)
    return {enc: T.open(paths[enc]) for enc in ("plain", "compact")}


def patterns_of(seq: np.ndarray, n: int) -> np.ndarray:
    # Windows of the stretch with a wildcard in a rotating place: the shapes of a rule's patterns.
    windows = np.lib.stride_tricks.sliding_window_view(seq.astype(np.int64), n)[: seq.size - 8].copy()
    windows[np.arange(len(windows)), np.arange(len(windows)) % n] = -1
    return windows


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus")
    ap.add_argument("--held-out", type=int, default=300_000)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--skip-8", action="store_true")
    ap.add_argument("--score-positions", type=int, default=50_000)
    ap.add_argument("--rules-positions", type=int, default=10_000)
    ap.add_argument("--count-patterns", type=int, default=50_000)
    ap.add_argument("--positions-8", type=int, default=1_000)
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    train, held = tokens[: -args.held_out], tokens[-args.held_out:]
    v = int(tokens.max()) + 1
    out: dict[str, object] = {"train_tokens": int(train.size), "vocabulary": v}
    fresh = Fresh(held)
    cleanup = []

    model = T(5, v)
    model.fit(train, 5, v)
    paths = files(out, "n5", model, args.dir)
    cleanup += paths.values()
    sizes(out, "n5", paths)
    del model
    gc.collect()
    models = opened_pair(out, "n5", paths)
    out["n5_default_rules"] = len(models["plain"].get_rule_set())
    flip = False
    for rep in range(2):
        compare(out, f"n5_score_full_rule_{rep}", models, lambda m, s: m.score(s, ["++++"]), args.score_positions,
                fresh, flip := not flip)
        compare(out, f"n5_score_default_rules_{rep}", models, lambda m, s: m.score(s), args.rules_positions, fresh,
                flip := not flip)
        compare(out, f"n5_get_counts_{rep}", models, lambda m, s: m.get_counts(patterns_of(s, 5)),
                args.count_patterns, fresh, flip := not flip)
    del models
    gc.collect()
    print(json.dumps(out), file=sys.stderr)  # the n = 5 figures, in case the n = 8 part fails

    if not args.skip_8:
        model = T(8, v)
        model.fit(train, 8, v)
        paths = files(out, "n8", model, args.dir)
        cleanup += paths.values()
        sizes(out, "n8", paths)
        del model
        gc.collect()
        models = opened_pair(out, "n8", paths)
        for m in models.values():
            m.set_all_ruleset_by_length(7)
        rules = models["plain"].get_rule_set()
        out["n8_rules"] = len(rules)
        for rep in range(2):
            compare(out, f"n8_all_rules_score_{rep}", models, lambda m, s: m.score(s, rules), args.positions_8, fresh,
                    flip := not flip)
            compare(out, f"n8_all_rules_top_k5_{rep}", models,
                    lambda m, s: m.top_k(s, 5, np.arange(8, s.size, dtype=np.int64), rules), args.positions_8 // 2,
                    fresh, flip := not flip)
        del models
    for p in cleanup:
        os.remove(p)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
