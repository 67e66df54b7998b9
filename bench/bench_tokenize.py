"""Tokenizing text: tokens/s and peak memory of corvela_text.tokenize, on 2 CPUs.

Usage:
    .venv/bin/python bench/bench_tokenize.py [--tokenizer openai-community/gpt2] [--megabytes 40]
        [--repeat 4] [--cpus 0,1]

Makes (once) bench/data/tokenize/docs/: about --megabytes of English text from the Debian
documentation of this machine (the .gz files under /usr/share/doc, decompressed, and its plain text
files; anything with a NUL byte or not UTF-8 is left out), in files of about 1 MB, each file whole
(changelogs, READMEs, copyright notices), and docs.txt: the same text as one file. Then tokenizes,
each in a fresh process pinned to --cpus (taskset): the folder, the one file, and the one file given
--repeat times (a larger input, to show that the peak does not grow with it). Prints one JSON line
per run: seconds, tokens, tokens/s, input bytes, the peak resident size of the process (VmHWM) and
its resident size once the tokenizer was loaded, before the first byte was read (so peak - base is
what tokenizing holds). bench/data is not in git.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data" / "tokenize"

CHILD = r"""
import json, os, sys, time
import corvela_text.tokenize as tk

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0

inputs, output, tokenizer = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
tok = tk.load_tokenizer(tokenizer)
tk.load_tokenizer = lambda name: tok  # loaded (and downloaded) before the clock starts
base = status("VmRSS")
start = time.monotonic()
summary = tk.tokenize(inputs, output, tokenizer)
seconds = time.monotonic() - start
print(json.dumps({"seconds": round(seconds, 3), "tokens": summary["tokens"], "documents": summary["documents"],
                  "tokens_per_second": round(summary["tokens"] / seconds), "base_rss_mib": round(base / 2**20, 1),
                  "peak_rss_mib": round(status("VmHWM") / 2**20, 1),
                  "cpus": len(os.sched_getaffinity(0))}))
"""


def text_of(path: Path) -> str | None:
    try:
        data = gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if b"\0" in data:
        return None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def make_corpus(megabytes: int) -> tuple[Path, Path]:
    docs, whole = DATA / "docs", DATA / "docs.txt"
    marker = DATA / f"made-{megabytes}MB"
    if marker.exists():
        return docs, whole
    docs.mkdir(parents=True, exist_ok=True)
    for old in docs.iterdir():
        old.unlink()
    target = megabytes * 10**6
    written = part = 0
    buffer: list[str] = []
    size = 0
    with open(whole, "w", encoding="utf-8") as out:
        for path in sorted(Path("/usr/share/doc").rglob("*")):
            if written >= target:
                break
            if not path.is_file() or path.is_symlink():
                continue
            text = text_of(path)
            if not text or not text.strip():
                continue
            out.write(text)
            buffer.append(text)
            size += len(text.encode("utf-8"))
            written += len(text.encode("utf-8"))
            if size >= 10**6:
                (docs / f"part-{part:04d}.txt").write_text("".join(buffer), encoding="utf-8")
                part += 1
                buffer, size = [], 0
        if buffer:
            (docs / f"part-{part:04d}.txt").write_text("".join(buffer), encoding="utf-8")
    marker.write_text(str(written))
    return docs, whole


def run(inputs: list[str], tokenizer: str, cpus: str) -> dict[str, object]:
    output = str(DATA / "out.u16")
    command = ["taskset", "-c", cpus, sys.executable, "-c", CHILD, json.dumps(inputs), output, tokenizer]
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    figures: dict[str, object] = json.loads(result.stdout.strip().splitlines()[-1])
    figures["input_bytes"] = sum(os.path.getsize(p) if os.path.isfile(p)
                                 else sum(f.stat().st_size for f in Path(p).iterdir()) for p in inputs)
    os.unlink(output)
    os.unlink(output + ".json")
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tokenizer", default="openai-community/gpt2")
    parser.add_argument("--megabytes", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=4)
    parser.add_argument("--cpus", default="0,1")
    args = parser.parse_args()
    docs, whole = make_corpus(args.megabytes)
    for label, inputs in (("folder", [str(docs)]), ("one file", [str(whole)]),
                          (f"one file x{args.repeat}", [str(whole)] * args.repeat)):
        figures = run(inputs, args.tokenizer, args.cpus)
        print(json.dumps({"input": label, "tokenizer": args.tokenizer, **figures}), flush=True)


if __name__ == "__main__":
    main()
