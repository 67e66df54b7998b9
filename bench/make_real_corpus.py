"""English text from this machine's documentation, tokenized with GPT-2's tokenizer: the corpus the
real-reference benchmarks use (bench/make_real_reference.sh runs this first).

Documents are the compressed files under /usr/share/doc (changelogs, READMEs, NEWS) and the English
manual pages under /usr/share/man/man[1-9] with their roff requests stripped (one in ten of the cloud SDK's generated pages), in an order that mixes
the two (sorted by a hash of the path). Each document is cut
to --max-chars characters so a few huge changelogs do not dominate, and documents are joined by
GPT-2's end-of-text id (50256). A document goes to the held-out file when a hash of its path says so
(about one in --held-out-every), so held-out text is never training text; both files are filled in
a fixed order until they reach their token budgets.

Needs the `tokenizers` package (GPT-2's tokenizer comes from the Hugging Face hub by name).

    python bench/make_real_corpus.py bench/data/real --train-tokens 10000000 --held-out-tokens 300000
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import json
import re
from pathlib import Path

import numpy as np

EOT = 50256
ROFF_REQUEST = re.compile(r"^[.'](?!\s)")
ROFF_FONT = re.compile(r"\\f[BIRPC0-9]|\\f\(..|\\f\[[^]]*\]|\\s[+-]?\d|\\\(..|\\\*\(..|\\\*.|\\[&|^%e:]")


def documents():
    """(path, text) in a fixed order that mixes the sources: paths sorted by a hash of their name."""
    paths = [p for p in Path("/usr/share/doc").rglob("*.gz") if not p.name.endswith((".tar.gz", ".tgz"))]
    pages = {p for section in Path("/usr/share/man").glob("man[1-9]") for p in section.glob("*.gz")}
    # The cloud SDK's sixteen thousand generated pages would be most of the text: one in ten kept.
    pages = {p for p in pages if not p.name.startswith("gcloud") or path_hash(p) % 10 == 0}
    for path in sorted([*paths, *pages], key=lambda p: (path_hash(p), str(p))):
        if not path.is_file():
            continue
        text = read_gz(path)
        yield path, strip_roff(text) if path in pages and text else text


def path_hash(path: Path) -> int:
    return int.from_bytes(hashlib.sha256(str(path).encode()).digest()[:8], "little")


def read_gz(path: Path) -> str:
    try:
        raw = gzip.open(path).read(4 << 20)
    except (OSError, EOFError):
        return ""
    if b"\0" in raw[:4096]:
        return ""  # binary
    return raw.decode("utf-8", errors="replace")


def strip_roff(text: str) -> str:
    """Manual page source to plain text, roughly: requests dropped (the text after .SH/.B kept),
    font and size escapes removed."""
    out = []
    for line in text.splitlines():
        if line.startswith(('.\\"', "'\\\"")):
            continue
        if ROFF_REQUEST.match(line):
            pieces = line.split(None, 1)
            if pieces[0] in (".SH", ".SS", ".B", ".I", ".BR", ".IR", ".BI", ".RB", ".IB", ".RI") and len(pieces) > 1:
                line = pieces[1].replace('"', "")
            else:
                continue
        out.append(ROFF_FONT.sub("", line).replace("\\-", "-").replace("\\ ", " "))
    return "\n".join(out)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", type=Path)
    ap.add_argument("--train-tokens", type=int, default=10_000_000)
    ap.add_argument("--held-out-tokens", type=int, default=300_000)
    ap.add_argument("--held-out-every", type=int, default=25)
    ap.add_argument("--max-chars", type=int, default=30_000)
    ap.add_argument("--tokenizer", default="openai-community/gpt2")
    args = ap.parse_args()
    from tokenizers import Tokenizer

    tokenizer = Tokenizer.from_pretrained(args.tokenizer)
    args.out.mkdir(parents=True, exist_ok=True)
    budgets = {"train": args.train_tokens, "heldout": args.held_out_tokens}
    pieces: dict[str, list[np.ndarray]] = {"train": [], "heldout": []}
    counts = {"train": 0, "heldout": 0}
    docs = {"train": 0, "heldout": 0}
    batch: list[tuple[str, str]] = []

    def flush() -> None:
        encoded = tokenizer.encode_batch([text for _, text in batch])
        for (which, _), enc in zip(batch, encoded):
            if counts[which] >= budgets[which]:
                continue
            ids = np.asarray(enc.ids + [EOT], dtype=np.uint16)
            ids = ids[: budgets[which] - counts[which]]
            pieces[which].append(ids)
            counts[which] += len(ids)
            docs[which] += 1
        batch.clear()

    for path, text in documents():
        text = text.strip()
        if len(text) < 200:
            continue
        which = "heldout" if (path_hash(path) >> 32) % args.held_out_every == 0 else "train"
        if counts[which] >= budgets[which]:
            if all(counts[w] >= budgets[w] for w in budgets):
                break
            continue
        batch.append((which, text[: args.max_chars]))
        if len(batch) == 256:
            flush()
    flush()
    names = {"train": "tokens.u16", "heldout": "heldout.u16"}
    for which, name in names.items():
        np.concatenate(pieces[which]).tofile(args.out / name)
        print(f"{name}: {counts[which]:,} tokens from {docs[which]:,} documents")
    (args.out / "corpus.json").write_text(json.dumps(
        {"tokenizer": args.tokenizer, "vocabulary": tokenizer.get_vocab_size(), "separator": EOT,
         "train": {"file": "tokens.u16", "tokens": counts["train"], "documents": docs["train"]},
         "heldout": {"file": "heldout.u16", "tokens": counts["heldout"], "documents": docs["heldout"]}},
        indent=2) + "\n")


if __name__ == "__main__":
    main()
