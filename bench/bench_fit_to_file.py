"""Out-of-core fit straight into a model file: time and memory.

Usage: .venv/bin/python bench/bench_fit_to_file.py TOKENS.u16 BUDGET_MIB [n=5] [DIR] [ENCODING=plain].
Prints one JSON line. Tokens are a numpy.memmap of the file. Peak memory: the high-water mark of the resident size
(VmHWM, reset before the fit; it includes the file-backed pages of the token input and of mapped
levels, which the system can drop) and the largest anonymous resident size, sampled every 5 ms by a watcher process (the fit holds the GIL).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import corvela
from bench_fit_memory import status  # the directory of this script is on sys.path


# Polls the anonymous resident size of process argv[1] until a line arrives on stdin; prints the peak.
WATCHER = """
import select, sys, time
peak = 0
while not select.select([sys.stdin], [], [], 0.005)[0]:
    for line in open(f"/proc/{sys.argv[1]}/status"):
        if line.startswith("RssAnon:"):
            peak = max(peak, int(line.split()[1]) * 1024)
print(peak)
"""


def main() -> None:
    path, budget = sys.argv[1], int(float(sys.argv[2]) * 2**20)
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    out_dir = sys.argv[4] if len(sys.argv) > 4 else tempfile.gettempdir()
    encoding = sys.argv[5] if len(sys.argv) > 5 else "plain"
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    out = os.path.join(out_dir, f"bench_fit_to_file_{os.getpid()}.cvm")
    anon_start = status("RssAnon")
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER, str(os.getpid())], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.perf_counter()
    model = corvela.PySmoothedTrie.fit_to_file(out, tokens, n, 65536, budget, encoding=encoding)
    seconds = time.perf_counter() - start
    peak_anon = [int(watcher.communicate("stop\n")[0])]
    peak = status("VmHWM")
    size = os.path.getsize(out)
    del model
    os.remove(out)
    print(json.dumps({
        "tokens": len(tokens), "n": n, "encoding": encoding, "budget_mib": budget / 2**20, "seconds": seconds,
        "tokens_per_s": len(tokens) / seconds, "model_file_mib": size / 2**20,
        "budget_to_trie": budget / size, "peak_rss_growth_mib": (peak - before) / 2**20,
        "peak_anon_growth_mib": (peak_anon[0] - anon_start) / 2**20,
    }))


if __name__ == "__main__":
    main()
