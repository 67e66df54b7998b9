"""Fit at scale and the first wildcard query after it: the figures of a fit within a budget and of a
fresh process that opens the file.

Usage: .venv/bin/python bench/bench_scale.py TOKENS.u16 BUDGET_MIB [n=5] [DIR=bench/data] [ENCODING=compact]
                                             [SMOOTHING=modified_kneser_ney] [POSITIONS=1000]
Run it pinned (taskset -c 0,1). Prints JSON lines:
- "fit": fit_to_file's time, the peak anonymous resident size of the process (RssAnon, sampled every
  5 ms by a watcher process) against the budget, and the peak scratch disk (every file in DIR made
  by the fit: the scratch directory and the temporary model file, sampled alike); the ratio is
  that peak less the file, over the file;
- "query" (one per file: with the stored left extensions, and the same file without them, as
  written before they were stored): in a fresh process, open, then the first `score` of POSITIONS
  positions under the default ruleset, its time, the process's peak RssAnon, and what a second
  process that opens the same file and makes the same call adds (RssAnon, and the file pages it
  maps, RssFile, which the page cache shares between processes).
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import time

import numpy as np

import corvela

# Polls the anonymous resident size of process argv[1] and the bytes of new files under argv[2]
# (those not in argv[3:]) until a line arrives on stdin; prints both peaks.
WATCHER = """
import os, select, sys, time
pid, top, old = sys.argv[1], sys.argv[2], set(sys.argv[3:])
anon = disk = 0
def used():
    total = 0
    for root, dirs, files in os.walk(top):
        for f in files:
            p = os.path.join(root, f)
            if p in old:
                continue
            try:
                total += os.stat(p).st_blocks * 512
            except OSError:
                pass
    return total
while not select.select([sys.stdin], [], [], 0.005)[0]:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("RssAnon:"):
            anon = max(anon, int(line.split()[1]) * 1024)
    disk = max(disk, used())
print(anon, disk)
"""

# A fresh process: open, then the first score call; prints its figures as JSON.
QUERY = """
import json, sys, threading, time, numpy as np, corvela
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
# The calls release the interpreter lock: a thread samples the anonymous resident size meanwhile.
peak = [0]
def sample():
    while True:
        peak[0] = max(peak[0], status("RssAnon"))
        time.sleep(0.005)
threading.Thread(target=sample, daemon=True).start()
path, tokens_path, positions = sys.argv[1], sys.argv[2], int(sys.argv[3])
tokens = np.memmap(tokens_path, dtype=np.uint16, mode="r")
start = time.perf_counter()
m = corvela.PySmoothedTrie.open(path)
opened = time.perf_counter() - start
query = np.array(tokens[-positions:])
rules = m.get_rule_set()
start = time.perf_counter()
m.score(query, rules)
first = time.perf_counter() - start
start = time.perf_counter()
m.score(query, rules)
second = time.perf_counter() - start
print(json.dumps({"open_s": opened, "first_score_s": first, "second_score_s": second, "rules": len(rules),
                  "peak_anon_mib": max(peak[0], status("RssAnon")) / 2**20, "anon_after_mib": status("RssAnon") / 2**20,
                  "rss_file_mib": status("RssFile") / 2**20,
                  "hwm_mib": status("VmHWM") / 2**20}), flush=True)
sys.stdin.readline()  # stays alive (its pages mapped) until told
"""


def status(key: str) -> int:
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(key)


def without_left_extensions(path: str, out: str) -> None:
    """`path` without its last section (the left extensions), as a file of before they were stored."""
    with open(path, "rb") as f:
        head = bytearray(f.read(64))
        count = struct.unpack_from("<I", head, 40)[0]
        table = bytearray(f.read(32 * count))
    kind, _, offset, _ = struct.unpack_from("<IIQQ", table, 32 * (count - 1))
    assert kind == 6, kind
    _, _, rules_offset, rules_bytes = struct.unpack_from("<IIQQ", table, 32 * (count - 2))
    end = rules_offset + rules_bytes
    struct.pack_into("<I", head, 40, count - 1)
    struct.pack_into("<Q", head, 48, end)
    table[32 * (count - 1):] = bytes(32)  # zeros: padding before the first section now
    subprocess.run(["cp", "--reflink=auto", "--sparse=always", path, out], check=True)
    with open(out, "r+b") as f:
        f.truncate(end)
        f.seek(0)
        f.write(head)
        f.write(table)
    # The head checksum (header bytes 0..56, then the table) made again for the shorter table.
    reseal(out, count - 1)


def reseal(path: str, count: int) -> None:
    with open(path, "r+b") as f:
        head = f.read(64 + 32 * count)
        digest = checksum(head[:56] + head[64:])
        f.seek(56)
        f.write(struct.pack("<Q", digest))


def checksum(data: bytes) -> int:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    from test_model_file import checksum as xxh  # the tests' own XXH64

    return xxh(data)


def query(path: str, tokens: str, positions: int, cpus: str) -> dict:
    """The first call in a fresh process, then the same in a second one while the first still runs."""
    cmd = ["taskset", "-c", cpus, sys.executable, "-c", QUERY, path, tokens, str(positions)]
    first = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    a = json.loads(first.stdout.readline())
    second = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    b = json.loads(second.stdout.readline())
    for p in (first, second):
        p.communicate("done\n")
    return {"first_process": a, "second_process": b}


def main() -> None:
    path, budget = sys.argv[1], int(float(sys.argv[2]) * 2**20)
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    out_dir = os.path.abspath(sys.argv[4] if len(sys.argv) > 4 else os.path.join(os.path.dirname(__file__), "data"))
    encoding = sys.argv[5] if len(sys.argv) > 5 else "compact"
    smoothing = sys.argv[6] if len(sys.argv) > 6 else "modified_kneser_ney"
    positions = int(sys.argv[7]) if len(sys.argv) > 7 else 1000
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    out = os.path.join(out_dir, f"bench_scale_{os.getpid()}.cvm")
    old = []
    for root, _, files in os.walk(out_dir):
        old += [os.path.join(root, f) for f in files]
    anon_start = status("RssAnon")
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER, str(os.getpid()), out_dir, *old],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    start = time.perf_counter()
    model = corvela.PySmoothedTrie.fit_to_file(out, tokens, n, 65536, budget, smoothing_name=smoothing,
                                               encoding=encoding)
    seconds = time.perf_counter() - start
    peak_anon, peak_disk = map(int, watcher.communicate("stop\n")[0].split())
    size = os.path.getsize(out)
    del model
    print(json.dumps({
        "fit": {"tokens": len(tokens), "n": n, "encoding": encoding, "smoothing": smoothing, "cpus": cpus,
                "budget_mib": budget / 2**20, "seconds": seconds, "model_file_mib": size / 2**20,
                "peak_anon_growth_mib": (peak_anon - anon_start) / 2**20, "peak_scratch_mib": peak_disk / 2**20,
                "scratch_besides_file_to_file": (peak_disk - size) / size}}), flush=True)
    old_file = out + ".without"
    without_left_extensions(out, old_file)
    try:
        for label, p in (("stored", out), ("without", old_file)):
            print(json.dumps({"query": label, "file_mib": os.path.getsize(p) / 2**20,
                              **query(p, path, positions, cpus)}), flush=True)
    finally:
        os.remove(out)
        os.remove(old_file)


if __name__ == "__main__":
    main()
