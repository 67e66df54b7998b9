"""Model file benchmark: open time, verify time (every level's checksum), first cold query after
open against a freshly fitted model, and the summed proportional set size (PSS) of four processes
that open the same model file.

Usage: .venv/bin/python bench/bench_model_file.py [--corpus PATH] [--dir DIR]. Prints one JSON line.
Open times are whole-call (Python to Python) with the file in the page cache.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from corpus import BIG_CORPUS  # noqa: E402

import corvela  # noqa: E402

N = 5


def histories(tokens: np.ndarray, count: int) -> list[list[int]]:
    step = max(1, (len(tokens) - N) // count)
    return [tokens[i * step: i * step + N - 1].tolist() for i in range(count)]


def pss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def worker(path: str, hist: list[list[int]], ready, done) -> None:
    model = corvela.PySmoothedTrie.open(path)
    for h in hist:
        model.get_smoothed_probabilities(h)
        model.get_count(h)
    ready.set()
    done.wait()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default=str(BIG_CORPUS))
    ap.add_argument("--dir", default=tempfile.gettempdir())
    args = ap.parse_args()
    tokens = np.fromfile(args.corpus, dtype=np.uint16)
    vocab = int(tokens.max()) + 1
    path = os.path.join(args.dir, f"bench_model_{os.getpid()}.cvm")
    out = {"tokens": int(len(tokens))}

    model = corvela.PySmoothedTrie(N, vocab)
    model.fit(tokens, N, vocab)
    hist = histories(tokens, 20)
    model.reset_cache()
    start = time.perf_counter()
    rules = len(model.get_smoothed_probabilities(hist[0]))
    out["fresh_first_cold_query_s"] = time.perf_counter() - start
    out["rules"] = rules
    model.save_model(path)
    out["model_file_bytes"] = os.path.getsize(path)
    del model

    opens, firsts = [], []
    for _ in range(7):
        start = time.perf_counter()
        opened = corvela.PySmoothedTrie.open(path)
        opens.append(time.perf_counter() - start)
        start = time.perf_counter()
        opened.get_smoothed_probabilities(hist[0])
        firsts.append(time.perf_counter() - start)
        del opened
    out["open_s_median"] = statistics.median(opens)
    out["open_s_max"] = max(opens)
    verifies = []
    opened = corvela.PySmoothedTrie.open(path)
    for _ in range(3):
        start = time.perf_counter()
        opened.verify()
        verifies.append(time.perf_counter() - start)
    del opened
    out["verify_s_median"] = statistics.median(verifies)
    out["opened_first_cold_query_s_median"] = statistics.median(firsts)

    ctx = multiprocessing.get_context("spawn")
    done = ctx.Event()
    procs, readies = [], []
    for _ in range(4):
        ready = ctx.Event()
        p = ctx.Process(target=worker, args=(path, hist, ready, done))
        p.start()
        procs.append(p)
        readies.append(ready)
    for r in readies:
        r.wait()
    # PSS of the mapping alone is what sharing divides; the whole-process PSS also holds each
    # interpreter, numpy and the caches, which are private.
    mapped = 0
    for p in procs:
        with open(f"/proc/{p.pid}/smaps") as f:
            inside = False
            for line in f:
                if "-" in line.split()[0] and len(line.split()) >= 5:
                    inside = line.rstrip().endswith(os.path.basename(path))
                elif inside and line.startswith("Pss:"):
                    mapped += int(line.split()[1])
    out["four_processes_pss_total_kib"] = sum(pss_kib(p.pid) for p in procs)
    out["four_processes_pss_of_mapping_kib"] = mapped
    out["four_processes_mapping_pss_over_file_size"] = mapped * 1024 / out["model_file_bytes"]
    done.set()
    for p in procs:
        p.join()
    os.remove(path)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
