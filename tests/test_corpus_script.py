"""scripts/make_corpus.py on small synthetic sources (no Debian package needed)."""

from __future__ import annotations

import collections
import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
MAKE_CORPUS = SCRIPTS / "make_corpus.py"

_spec = importlib.util.spec_from_file_location("corpus_helpers", SCRIPTS / "corpus.py")
corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(corpus)


def run(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(MAKE_CORPUS), *map(str, args)],
        capture_output=True, text=True, check=False,
    )


def build(src: Path, out_dir: Path, *extra) -> tuple[list[int], list[str]]:
    out_dir.mkdir(parents=True, exist_ok=True)
    r = run("--source-dir", src, "--out", out_dir / "c.u16", "--vocab", out_dir / "v.txt", *extra)
    assert r.returncode == 0, r.stderr
    return list(corpus.load_tokens(out_dir / "c.u16")), corpus.load_vocab(out_dir / "v.txt")


@pytest.fixture
def mixed_source(tmp_path: Path) -> Path:
    """reST, HTML and plain text, in files whose sorted order differs from creation order."""
    src = tmp_path / "src"
    (src / "b").mkdir(parents=True)
    (src / "b" / "page.html").write_text(
        "<html><head><title>headword</title></head><body>"
        '<div class="navheader"><a href="x.html">Prev</a></div>'
        "<p>The <code>Table</code> holds rows &amp; columns.</p>"
        "<pre class=\"programlisting\">SELECT htmlcodeonly FROM t;</pre>"
        "</body></html>\n",
        encoding="utf-8",
    )
    (src / "a.rst.txt").write_text(
        "Title\n=====\n\n"
        "The :func:`bisect` module keeps a *list* sorted, don't it? Yes: 42 times.\n\n"
        ".. code-block:: python\n\n   rstcodeonly = 1\n\n"
        "Example::\n\n   literalonly()\n\n"
        ">>> doctestonly()\n42\n\n"
        ".. note::\n   The list is the list.\n",
        encoding="utf-8",
    )
    (src / "c.txt").write_text("Plain \u201cquoted\u201d text\u2019s end.\n", encoding="utf-8")
    return src


def test_outputs_are_deterministic_and_ids_ranked_by_frequency(mixed_source: Path, tmp_path: Path):
    r1 = run("--source-dir", mixed_source, "--out", tmp_path / "1.u16", "--vocab", tmp_path / "1.txt")
    r2 = run("--source-dir", mixed_source, "--out", tmp_path / "2.u16", "--vocab", tmp_path / "2.txt")
    assert r1.returncode == 0 and r2.returncode == 0, r1.stderr + r2.stderr
    assert (tmp_path / "1.u16").read_bytes() == (tmp_path / "2.u16").read_bytes()
    assert (tmp_path / "1.txt").read_bytes() == (tmp_path / "2.txt").read_bytes()

    tokens = list(corpus.load_tokens(tmp_path / "1.u16"))
    vocab = corpus.load_vocab(tmp_path / "1.txt")
    assert (tmp_path / "1.u16").stat().st_size == 2 * len(tokens)
    assert vocab[0] == "<unk>" and len(set(vocab)) == len(vocab)
    assert all(0 < t < len(vocab) <= 65535 for t in tokens)
    counts = collections.Counter(tokens)
    ranked = sorted(range(1, len(vocab)), key=lambda i: (-counts[i], vocab[i]))
    assert ranked == list(range(1, len(vocab)))

    text = " ".join(vocab[t] for t in tokens)
    # Files in sorted path order, markup and code stripped, text lower-cased.
    assert text.startswith("title the bisect module keeps a list sorted , don't it ? yes : 42 times . example :")
    assert "the list is the list ." in text
    assert "the table holds rows & columns ." in text
    assert text.endswith('plain " quoted " text\'s end .')
    for dropped in ("rstcodeonly", "literalonly", "doctestonly", "htmlcodeonly", "headword", "prev", "func", "="):
        assert dropped not in vocab


def test_exact_vocabulary_prefix_and_unk(tmp_path: Path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "2.txt").write_text("c b a\n")
    (src / "1.txt").write_text("b a c b d\n")
    # counts: b=3, a=2, c=2 (tie: a before c), d=1
    tokens, vocab = build(src, tmp_path / "full")
    assert vocab == ["<unk>", "b", "a", "c", "d"]
    assert tokens == [1, 2, 3, 1, 4, 3, 1, 2]

    # A prefix keeps the vocabulary of the whole text.
    head, head_vocab = build(src, tmp_path / "head", "--tokens", 3)
    assert (head, head_vocab) == (tokens[:3], vocab)

    # A capped vocabulary sends the rarest words to <unk> = 0.
    capped, capped_vocab = build(src, tmp_path / "capped", "--max-vocab", 3)
    assert capped_vocab == ["<unk>", "b", "a"]
    assert capped == [1, 2, 0, 1, 0, 0, 1, 2]

    # --use-vocab reproduces the same ids from a given vocabulary.
    reused, _ = build(src, tmp_path / "reused", "--use-vocab", tmp_path / "capped" / "v.txt")
    assert reused == capped


@pytest.mark.parametrize("args, message", [
    (["--tokens", "99"], "only 8 tokens"),
    (["--max-vocab", "65536"], "--max-vocab"),
    ([], "nothing to do"),
])
def test_rejects_bad_requests(tmp_path: Path, args, message):
    src = tmp_path / "src"
    src.mkdir()
    (src / "1.txt").write_text("b a c b d c b a\n")
    out = ["--out", tmp_path / "c.u16"] if args else []
    r = run("--source-dir", src, *out, *args)
    assert r.returncode != 0 and message in r.stderr
