"""Fit from a uint16 numpy array: tokens/s and the peak memory beyond the caller's array.

Usage: .venv/bin/python bench/bench_fit_memory.py TOKENS.u16 [n=5]. Prints one JSON line.
The peak is the process's high-water mark (VmHWM, reset just before the fit) minus the resident
size before it; the trie's size is that of its model file (levels plus a few small sections).
"""

from __future__ import annotations

import json
import os
import sys
import tempfile
import time

import numpy as np

import corvela


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def main() -> None:
    path = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tokens = np.fromfile(path, dtype=np.uint16)
    model = corvela.PySmoothedTrie(n, 65536)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    start = time.perf_counter()
    model.fit(tokens, n, 65536)
    seconds = time.perf_counter() - start
    peak = status("VmHWM")
    with tempfile.TemporaryDirectory() as d:
        model.save_model(os.path.join(d, "m.cvm"))
        trie = os.path.getsize(os.path.join(d, "m.cvm"))
    t = len(tokens)
    print(json.dumps({
        "tokens": t, "n": n, "fit_s": seconds, "tokens_per_s": t / seconds,
        "peak_above_start_mib": (peak - before) / 2**20, "trie_mib": trie / 2**20,
        "peak_beyond_trie_bytes_per_token": (peak - before - trie) / t,
    }))


if __name__ == "__main__":
    main()
