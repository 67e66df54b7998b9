#!/usr/bin/env python3
"""Turn English prose shipped in Debian documentation packages into 16-bit token ids.

Sources (read in this order, files within each in sorted order of their path
relative to the source root, compared as Unicode strings):

  1. python-docs  Debian package python3.11-doc (bookworm), the reStructuredText
                  sources of the Python 3.11 documentation under
                  /usr/share/doc/python3.11/html/_sources (*.rst.txt).
                  PSF License Agreement.
  2. postgresql-docs  Debian package postgresql-doc-15 (bookworm), the HTML
                  PostgreSQL 15 manual under /usr/share/doc/postgresql-doc-15/html
                  (*.html).  PostgreSQL Licence.
  3. linux-docs   Debian package linux-doc-6.1 (bookworm), the reStructuredText
                  sources of the Linux kernel documentation under
                  /usr/share/doc/linux-doc-6.1/html/_sources (*.rst.txt),
                  except translations/. GPL-2 (some files GFDL, no invariants).

`--source-dir DIR` (repeatable) replaces the built-in sources: every *.rst.txt,
*.rst, *.txt and *.html file under each DIR, same ordering rules.  This lets tests run
without the Debian packages.

Pipeline, per file:
  * markup is stripped simply.  reStructuredText, line by line (`strip_rst`):
    directives and their options, literal/code blocks, doctest blocks, section
    adornments, table borders, comments and link targets are dropped; inline
    roles, backticks, emphasis and reference suffixes are removed, keeping the
    text.  HTML (`strip_html`): head, scripts, styles, navigation bars and
    <pre> listings are dropped, the other tags removed, entities decoded;
  * the text is lower-cased (str.lower) and typographic quotes are folded to
    ASCII;
  * tokens are, left to right: a run of letters optionally joined by
    apostrophes ("don't", "user's"), a run of digits, or any other single
    non-space character (punctuation marks, "_", symbols).

Vocabulary: id 0 is "<unk>", which stands for every token outside the
vocabulary.  Ids 1.. are the distinct tokens of the *whole* source text (not
just the written prefix) by descending count, ties broken by the token itself
(Unicode code point order).  At most --max-vocab ids (default and upper bound
65535, so ids are 0..65534 and 0xFFFF never occurs).  `--use-vocab` reuses an
existing vocabulary file instead, so a corpus regenerated later keeps the
shipped ids.

Outputs:
  --out PATH    raw little-endian uint16 token ids: the first --tokens N tokens
                (all tokens when --tokens is omitted);
  --vocab PATH  the vocabulary, UTF-8, one token per line, line i = id i.

Identical inputs give byte-identical outputs.  Nothing is installed here: when a
built-in source is missing, the script names the Debian package to install and
exits with status 2.
"""

from __future__ import annotations

import argparse
import hashlib
import html
import os
import re
import sys
from array import array
from dataclasses import dataclass
from pathlib import Path

UNK = "<unk>"
MAX_IDS = 65535  # ids 0..65534; 0xFFFF is left free for callers to use as a sentinel


@dataclass(frozen=True)
class Source:
    name: str
    package: str  # Debian package that ships it
    root: Path
    suffixes: tuple[str, ...]
    exclude_dirs: tuple[str, ...] = ()


BUILTIN_SOURCES = (
    Source(
        name="python-docs",
        package="python3.11-doc",
        root=Path("/usr/share/doc/python3.11/html/_sources"),
        suffixes=(".rst.txt",),
    ),
    Source(
        name="postgresql-docs",
        package="postgresql-doc-15",
        root=Path("/usr/share/doc/postgresql-doc-15/html"),
        suffixes=(".html",),
    ),
    Source(
        name="linux-docs",
        package="linux-doc-6.1",
        root=Path("/usr/share/doc/linux-doc-6.1/html/_sources"),
        suffixes=(".rst.txt",),
        # Non-English translations of the same documents.
        exclude_dirs=("translations",),
    ),
)


# ---------------------------------------------------------------------------
# Markup stripping

# Directive bodies that are code, file lists, index entries or other non-prose:
# the whole indented block is dropped.
SKIP_BODY_DIRECTIVES = frozenset(
    """
    code code-block sourcecode literalinclude include highlight doctest testcode
    testsetup testcleanup testoutput productionlist toctree index image figure
    raw math csv-table tabularcolumns graphviz digraph kernel-doc kernel-abi
    kernel-feat kernel-include kernel-figure kfigure parsed-literal
    audit-event-table opcode2 ditaa
    """.split()
)
# Directives whose argument and first lines are prose (admonitions, version
# notes); for all other directives the header (signature, arguments, options)
# is dropped and only the indented body is kept.
PROSE_HEADER_DIRECTIVES = frozenset(
    """
    note warning seealso tip important caution attention hint danger error
    admonition versionadded versionchanged deprecated deprecated-removed
    impl-detail topic sidebar rubric centered hlist only
    """.split()
)

_DIRECTIVE_RE = re.compile(r"\.\.\s+([\w:.+-]+)::(.*)$")
_FOOTNOTE_RE = re.compile(r"\.\.\s+\[[^\]]*\]\s*(.*)$")
_ADORNMENT_RE = re.compile(r"([!-/:-@\[-`{-~])\1{3,}$")
_TABLE_RULE_RE = re.compile(r"[-=+|: ]*[-=]{3,}[-=+|: ]*$")
_FIELD_RE = re.compile(r":[^:`\s][^:`]*:(?:\s+|$)")
_ROLE_RE = re.compile(r":[A-Za-z][\w.+-]*(?::[\w.+-]+)*:(?=`)")
_TARGET_RE = re.compile(r"\s*<[^<>`\n]*>`")
_FOOTREF_RE = re.compile(r"\[[#*\w-]*\]_")
_INLINE_CHARS = str.maketrans({"`": None, "*": None, "\\": None, "|": " "})


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip(" "))


def strip_inline(text: str) -> str:
    text = _ROLE_RE.sub("", text)  # :func:`x` -> `x`
    text = _TARGET_RE.sub("`", text)  # `text <target>`_ -> `text`_
    text = _FOOTREF_RE.sub("", text)  # [1]_ , [#]_
    text = text.replace("`~", "`").replace("`!", "`")
    text = text.replace("`__", "`").replace("`_", "`")
    return text.translate(_INLINE_CHARS)


def strip_rst(text: str) -> str:
    """Return the prose of a reStructuredText document, markup removed.

    Line based and deliberately simple: it is not a parser and accepts plain
    text unchanged apart from the inline characters it drops.
    """
    out: list[str] = []
    skip_deeper_than: int | None = None  # drop blank lines and lines indented more
    header: str | None = None  # "drop" | "options": directive header until a blank line
    in_doctest = False
    for raw in text.expandtabs(8).splitlines():
        line = raw.rstrip()
        stripped = line.strip()
        indent = _indent(line)

        if skip_deeper_than is not None:
            if not stripped or indent > skip_deeper_than:
                continue
            skip_deeper_than = None
        if in_doctest:
            if stripped:
                continue
            in_doctest = False
        if header is not None:
            if not stripped:
                header = None
            elif header == "drop" or _FIELD_RE.match(stripped):
                continue
        if not stripped:
            out.append("")
            continue

        if stripped == ".." or stripped.startswith(".. "):
            m = _DIRECTIVE_RE.match(stripped)
            if m:
                name = m.group(1).split(":")[-1].lower()
                if name in SKIP_BODY_DIRECTIVES:
                    skip_deeper_than = indent
                elif name in PROSE_HEADER_DIRECTIVES:
                    header = "options"
                    out.append(strip_inline(m.group(2)))
                else:
                    header = "drop"
                continue
            m = _FOOTNOTE_RE.match(stripped)
            if m:
                out.append(strip_inline(m.group(1)))
                continue
            # Comment, hyperlink target or substitution definition.
            skip_deeper_than = indent
            continue
        if stripped.startswith(">>>"):
            in_doctest = True
            continue
        if _ADORNMENT_RE.match(stripped) or _TABLE_RULE_RE.match(stripped):
            continue
        if stripped.endswith("::"):
            # "Paragraph::" introduces a literal block: keep "Paragraph:" and
            # drop the more deeply indented block that follows.
            skip_deeper_than = indent
            stripped = stripped[:-1] if not stripped[:-2].endswith(" ") else stripped[:-2]
        else:
            m = _FIELD_RE.match(stripped)
            if m:
                stripped = stripped[m.end():]
        out.append(strip_inline(stripped))
    return "\n".join(out)


_HTML_DROP_RE = re.compile(
    r"<!--.*?-->|<head[\s>].*?</head>|<script[\s>].*?</script>|<style[\s>].*?</style>"
    r"|<pre[\s>].*?</pre>|<div class=\"nav(?:header|footer)\">.*?</div>",
    re.DOTALL | re.IGNORECASE,
)
_HTML_BLOCK_RE = re.compile(r"</?(?:p|div|br|hr|li|ul|ol|dl|dt|dd|tr|td|th|table|h[1-6]|blockquote)\b[^>]*>", re.IGNORECASE)
_HTML_TAG_RE = re.compile(r"<[^>]*>")
_SPACES_RE = re.compile(r"[ \t\r\f\v]+")


def strip_html(text: str) -> str:
    """Return the visible prose of an HTML page, listings and navigation dropped."""
    text = _HTML_DROP_RE.sub(" ", text)
    text = _HTML_BLOCK_RE.sub("\n", text)
    text = html.unescape(_HTML_TAG_RE.sub("", text))
    lines = (_SPACES_RE.sub(" ", line).strip() for line in text.split("\n"))
    return "\n".join(line for line in lines if line)


def strip_markup(path: Path, text: str) -> str:
    return strip_html(text) if path.name.endswith((".html", ".htm")) else strip_rst(text)


# ---------------------------------------------------------------------------
# Tokenising

_TOKEN_RE = re.compile(r"[^\W\d_]+(?:'[^\W\d_]+)*|\d+|\S")
_QUOTES = str.maketrans({"\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"'})


def tokenize(text: str) -> list[str]:
    """Lower-cased word, number and single-character punctuation tokens."""
    return _TOKEN_RE.findall(text.lower().translate(_QUOTES))


# ---------------------------------------------------------------------------
# Source discovery


def list_files(root: Path, suffixes: tuple[str, ...], exclude_dirs: tuple[str, ...] = ()) -> list[Path]:
    found: list[tuple[str, Path]] = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in exclude_dirs or Path(dirpath) != root]
        for fn in filenames:
            if fn.endswith(suffixes):
                p = Path(dirpath, fn)
                found.append((p.relative_to(root).as_posix(), p))
    found.sort()
    return [p for _, p in found]


def resolve_sources(source_dirs: list[str] | None) -> list[tuple[str, list[Path]]]:
    if source_dirs:
        result = []
        for d in source_dirs:
            root = Path(d)
            if not root.is_dir():
                sys.exit(f"make_corpus: --source-dir {d}: not a directory")
            result.append((str(root), list_files(root, (".rst.txt", ".rst", ".txt", ".html"))))
        return result
    missing = [s for s in BUILTIN_SOURCES if not s.root.is_dir()]
    if missing:
        pkgs = " ".join(s.package for s in missing)
        print(
            "make_corpus: source text not found:\n"
            + "".join(f"  {s.root}  (Debian package {s.package})\n" for s in missing)
            + f"install it with:  apt-get update && apt-get install -y {pkgs}\n"
            + "or run bench/make_bench_corpus.sh, which does so.",
            file=sys.stderr,
        )
        sys.exit(2)
    return [(s.name, list_files(s.root, s.suffixes, s.exclude_dirs)) for s in BUILTIN_SOURCES]


# ---------------------------------------------------------------------------
# Corpus building


def read_corpus(sources: list[tuple[str, list[Path]]]):
    """Tokenise every file once.

    Returns (provisional ids in text order, provisional id -> token,
    provisional id -> count, per-source token counts, sha256 of the raw input).
    Provisional ids are first-seen order; they never leave this script.
    """
    index: dict[str, int] = {}
    words: list[str] = []
    counts = array("Q")
    stream = array("I")
    per_source: list[tuple[str, int, int]] = []
    digest = hashlib.sha256()
    for name, files in sources:
        before = len(stream)
        for path in files:
            data = path.read_bytes()
            digest.update(len(data).to_bytes(8, "little"))
            digest.update(data)
            for tok in tokenize(strip_markup(path, data.decode("utf-8", errors="replace"))):
                i = index.get(tok)
                if i is None:
                    i = index[tok] = len(words)
                    words.append(tok)
                    counts.append(0)
                counts[i] += 1
                stream.append(i)
        per_source.append((name, len(files), len(stream) - before))
    return stream, words, counts, per_source, digest.hexdigest()


def build_vocab(words: list[str], counts: array, max_ids: int) -> list[str]:
    order = sorted(range(len(words)), key=lambda i: (-counts[i], words[i]))
    return [UNK] + [words[i] for i in order[: max_ids - 1]]


def load_vocab_file(path: str) -> list[str]:
    with open(path, encoding="utf-8", newline="\n") as f:
        vocab = f.read().split("\n")
    if vocab and vocab[-1] == "":
        vocab.pop()
    if not vocab or vocab[0] != UNK or len(vocab) > MAX_IDS or len(set(vocab)) != len(vocab):
        sys.exit(f"make_corpus: {path}: not a vocabulary written by this script")
    return vocab


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", help="write raw little-endian uint16 token ids here")
    ap.add_argument("--vocab", help="write the vocabulary here (one token per line, line i = id i)")
    ap.add_argument("--tokens", type=int, help="write only the first N tokens (default: all)")
    ap.add_argument("--source-dir", action="append", metavar="DIR",
                    help="read *.rst.txt/*.rst/*.txt/*.html under DIR instead of the Debian packages (repeatable, in order)")
    ap.add_argument("--use-vocab", metavar="PATH", help="use this existing vocabulary instead of building one")
    ap.add_argument("--max-vocab", type=int, default=MAX_IDS,
                    help=f"at most this many ids, <unk> included (2..{MAX_IDS}, default {MAX_IDS})")
    args = ap.parse_args(argv)
    if not args.out and not args.vocab:
        ap.error("nothing to do: give --out and/or --vocab")
    if not 2 <= args.max_vocab <= MAX_IDS:
        ap.error(f"--max-vocab must be in 2..{MAX_IDS}")
    if args.tokens is not None and args.tokens < 0:
        ap.error("--tokens must be >= 0")

    sources = resolve_sources(args.source_dir)
    stream, words, counts, per_source, src_sha = read_corpus(sources)

    vocab = load_vocab_file(args.use_vocab) if args.use_vocab else build_vocab(words, counts, args.max_vocab)
    final_id = {w: i for i, w in enumerate(vocab)}
    remap = array("H", (final_id.get(w, 0) for w in words))

    total = len(stream)
    n = total if args.tokens is None else args.tokens
    if n > total:
        sys.exit(f"make_corpus: --tokens {n} asked for, but the source text has only {total} tokens")
    out_ids = array("H", (remap[i] for i in stream[:n]))
    unk = out_ids.count(0)

    if args.out:
        le = array("H", out_ids)
        if sys.byteorder == "big":
            le.byteswap()
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        Path(args.out).write_bytes(le.tobytes())
    if args.vocab:
        Path(args.vocab).parent.mkdir(parents=True, exist_ok=True)
        with open(args.vocab, "w", encoding="utf-8", newline="\n") as f:
            f.write("".join(w + "\n" for w in vocab))

    report = [f"source sha256:     {src_sha}"]
    for name, nfiles, ntok in per_source:
        report.append(f"source {name}: {nfiles} files, {ntok} tokens")
    report += [
        f"total tokens:      {total}",
        f"distinct tokens:   {len(words)}",
        f"vocabulary size:   {len(vocab)} (id 0 = {UNK})",
        f"tokens written:    {n}  ({2 * n} bytes)",
        f"<unk> in output:   {unk} ({100.0 * unk / n if n else 0.0:.3f}%)",
    ]
    if args.out:
        report.append(f"sha256 {args.out}: {hashlib.sha256(Path(args.out).read_bytes()).hexdigest()}")
    if args.vocab:
        report.append(f"sha256 {args.vocab}: {hashlib.sha256(Path(args.vocab).read_bytes()).hexdigest()}")
    print("\n".join(report), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
