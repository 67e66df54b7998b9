"""Text in: corvela_text.tokenize and `corvela tokenize`, then the model that knows its tokenizer.

GPT-2's tokenizer comes from the Hugging Face cache by name (the HF_HUB_* variables of the
environment pass on to the command's subprocesses); tiny word-level tokenizers built here cover
what needs an exact vocabulary. Everything is skipped, with the reason, without the tokenizers
package (the [hf] extra).
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corvela
import corvela_text.tokenize as tk

tokenizers = pytest.importorskip("tokenizers", reason="tokenize needs the tokenizers package (the [hf] extra)")

GPT2 = "openai-community/gpt2"
END_OF_TEXT = 50256
COMMAND = Path(sys.executable).with_name("corvela")
ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def gpt2():
    try:
        return tk.load_tokenizer(GPT2)
    except ValueError as e:
        pytest.skip(f"GPT-2's tokenizer cannot be downloaded here ({e})")


def ids(tok, text: str) -> list[int]:
    return list(tok.encode_batch([text], add_special_tokens=False)[0].ids)


def joined(tok, documents: list[str], separator: int | None = END_OF_TEXT) -> list[int]:
    out: list[int] = []
    for d in documents:
        if out and separator is not None:
            out.append(separator)
        out += ids(tok, d)
    return out


def tokens_of(path: Path) -> list[int]:
    return np.fromfile(path, dtype="<u2").tolist()


def word_level(tmp_path: Path, words: list[str], special: list[str] = ()) -> str:
    """A tokenizer.json of a word-level tokenizer: [UNK] is 0, the words follow, then `special`."""
    from tokenizers import Tokenizer, models, pre_tokenizers

    vocab = {"[UNK]": 0} | {w: i + 1 for i, w in enumerate(words)}
    t = Tokenizer(models.WordLevel(vocab, unk_token="[UNK]"))
    t.pre_tokenizer = pre_tokenizers.Whitespace()
    if special:
        t.add_special_tokens(list(special))
    path = tmp_path / f"tokenizer-{len(vocab)}-{len(special)}.json"
    t.save(str(path))
    return str(path)


def run(*args: str | os.PathLike[str], stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(COMMAND), *map(str, args)], capture_output=True, text=True, input=stdin,
                          timeout=600, check=False)


def ok(*args: str | os.PathLike[str], stdin: str | None = None) -> str:
    result = run(*args, stdin=stdin)
    assert result.returncode == 0, result.stderr
    return result.stdout


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if ".tmp-" in p.name)


# ---- inputs and documents ------------------------------------------------------------------------

def test_files_folders_jsonl_and_stdin_are_documents_joined_by_the_end_of_text_id(gpt2, tmp_path):
    docs = tmp_path / "docs"
    (docs / "b" / "deeper").mkdir(parents=True)
    (docs / ".hidden").mkdir()
    (docs / "b" / "deeper" / "z.txt").write_text("Deep down.\n")
    (docs / "b" / "a.txt").write_text("Inside b.\n")
    (docs / "a.txt").write_text("First file, first line.\nSecond line.\n")
    (docs / "empty.txt").write_text("")  # no tokens: not a document
    (docs / "picture.bin").write_bytes(b"\x89PNG\0\0\0")  # binary: skipped
    (docs / ".hidden" / "x.txt").write_text("never read")
    (docs / ".dotfile").write_text("never read")
    records = tmp_path / "records.jsonl"
    records.write_text(json.dumps({"body": "A record.", "id": 1}) + "\n\n" + json.dumps({"body": "Zwei – drei ✓"}) + "\n")
    plain = tmp_path / "plain.txt"
    plain.write_text("A plain file.")
    out = tmp_path / "out.u16"

    said = ok("tokenize", docs, records, "-", plain, out, "--tokenizer", GPT2, "--field", "body", stdin="From stdin.\n")

    documents = ["First file, first line.\nSecond line.\n", "Inside b.\n", "Deep down.\n", "A record.",
                 "Zwei – drei ✓", "From stdin.\n", "A plain file."]
    assert tokens_of(out) == joined(gpt2, documents)
    sidecar = json.loads((tmp_path / "out.u16.json").read_text())
    assert sidecar == {
        "format": "corvela-tokens", "dtype": "uint16", "byte_order": "little", "tokenizer": GPT2,
        "vocabulary_size": 50257, "separator": END_OF_TEXT, "separator_token": "<|endoftext|>",
        "documents": 7, "tokens": len(tokens_of(out)),
        "sources": [str(docs), str(records), "-", str(plain)], "files": 6, "skipped_files": 1, "field": "body",
    }
    assert f"{sidecar['tokens']} tokens of 7 documents" in said
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("separator, expected", [("auto", 3), (None, None), ("none", None), (1, 1)])
def test_the_separator_is_the_end_of_text_token_an_id_or_none(tmp_path, separator, expected):
    tokenizer = word_level(tmp_path, ["hello", "world"], special=["</s>"])
    (tmp_path / "a.txt").write_text("hello world")
    (tmp_path / "b.txt").write_text("world hello")
    summary = tk.tokenize([tmp_path / "a.txt", tmp_path / "b.txt"], tmp_path / "o.u16", tokenizer, separator=separator)
    middle = [] if expected is None else [expected]
    assert tokens_of(tmp_path / "o.u16") == [1, 2, *middle, 2, 1]
    assert summary["separator"] == expected and summary["vocabulary_size"] == 4


@pytest.mark.parametrize("case, call, says", [
    ("no end-of-text token", dict(separator="auto"), "has no end-of-text token"),
    ("separator outside the ids", dict(separator=3), "separator 3 is not an id"),
    ("jsonl line without the field", dict(field="body", separator=None), "line 2 has no field 'body'"),
    ("missing input", dict(inputs=["nowhere.txt"]), "does not exist"),
])
def test_what_cannot_be_tokenized_is_refused_before_any_output(tmp_path, case, call, says):
    tokenizer = word_level(tmp_path, ["hello", "world"])
    (tmp_path / "r.jsonl").write_text('{"body": "hello"}\n{"text": "world"}\n')
    inputs = [tmp_path / p for p in call.pop("inputs", ["r.jsonl"])]
    with pytest.raises((ValueError, OSError), match=says):
        tk.tokenize(inputs, tmp_path / "o.u16", tokenizer, **call)
    assert not (tmp_path / "o.u16").exists() and leftovers(tmp_path) == []


def test_a_tokenizer_of_more_than_65536_ids_is_refused(tmp_path):
    tokenizer = word_level(tmp_path, [f"w{i}" for i in range(70_000)])
    (tmp_path / "a.txt").write_text("w1 w2")
    with pytest.raises(ValueError, match=r"has 70,001 ids, more than the 65,536 .*wide \(32-bit\) ids are not supported"):
        tk.tokenize(tmp_path / "a.txt", tmp_path / "o.u16", tokenizer, separator=None)
    assert not (tmp_path / "o.u16").exists()


def test_without_tokenizers_the_package_imports_and_the_call_says_what_to_install(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tokenizers", None)  # import tokenizers raises ImportError
    (tmp_path / "a.txt").write_text("text")
    with pytest.raises(ImportError, match=r"pip install 'corvela\[hf\]'"):
        tk.tokenize(tmp_path / "a.txt", tmp_path / "o.u16", GPT2)
    script = "import sys; sys.modules['tokenizers'] = None; import corvela_text, corvela_text.tokenize"
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


# ---- streaming -------------------------------------------------------------------------------------

def english(lines: int) -> str:
    words = ("the model counts every window of the corpus and answers with a distribution over the next "
             "token, smoothed by its discounts; a rule keeps, drops or masks").split()
    rng = np.random.default_rng(7)
    out = []
    for i in range(lines):
        out.append(" ".join(words[j] for j in rng.integers(0, len(words), int(rng.integers(3, 14)))).capitalize()
                   + (".\n" if i % 5 else ".\n\n"))
    return "".join(out)


def test_a_document_larger_than_the_read_chunk_streams_in_pieces_and_gives_the_whole_document_s_tokens(
        gpt2, tmp_path, monkeypatch):
    monkeypatch.setattr(tk, "READ_BYTES", 300)
    monkeypatch.setattr(tk, "PIECE_CHARS", 500)
    seen = []

    class Recording:
        """GPT-2 with the pieces it is given recorded."""

        def __getattr__(self, name):
            return getattr(gpt2, name)

        def encode_batch(self, texts, add_special_tokens=True):
            seen.extend(len(t) for t in texts)
            return gpt2.encode_batch(texts, add_special_tokens=add_special_tokens)

    monkeypatch.setattr(tk, "load_tokenizer", lambda name: Recording())
    text = english(400)  # about 30 kB, lines of 20 to 90 characters, a blank line every fifth
    one_line = text.replace("\n", " ")  # no line end at all: cut before spaces
    (tmp_path / "lines.txt").write_text(text)
    (tmp_path / "one_line.txt").write_text(one_line)
    (tmp_path / "r.jsonl").write_text(json.dumps({"text": text}) + "\n")

    summary = tk.tokenize([tmp_path / "lines.txt", tmp_path / "one_line.txt", tmp_path / "r.jsonl"],
                          tmp_path / "o.u16", GPT2, batch_size=2000)
    assert len(text) > 30 * 500 and max(seen) <= 500 and len(seen) > 100
    assert tokens_of(tmp_path / "o.u16") == joined(gpt2, [text, one_line, text])
    assert summary["documents"] == 3


@pytest.mark.parametrize("stop", ["failure", "ctrl-c"])
def test_a_failure_or_ctrl_c_midway_leaves_no_partial_output_and_the_old_output_as_it_was(tmp_path, stop):
    tokenizer = word_level(tmp_path, ["hello", "world"], special=["</s>"])
    lines = [json.dumps({"text": "hello world " * 50})] * 200
    if stop == "failure":
        lines.append("{not json")
    (tmp_path / "r.jsonl").write_text("\n".join(lines) + "\n")
    out = tmp_path / "o.u16"
    out.write_bytes(b"old!")
    (tmp_path / "o.u16.json").write_text("{}")
    calls = []

    def progress(done: int, total: int) -> None:
        calls.append(done)
        if stop == "ctrl-c" and len(calls) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt if stop == "ctrl-c" else ValueError,
                       match=None if stop == "ctrl-c" else "line 201 is not JSON"):
        tk.tokenize(tmp_path / "r.jsonl", out, tokenizer, batch_size=5000, progress=progress)
    assert len(calls) >= (3 if stop == "ctrl-c" else 2)  # several batches were written before the stop
    assert out.read_bytes() == b"old!" and (tmp_path / "o.u16.json").read_text() == "{}"
    assert leftovers(tmp_path) == []


# ---- text -> tokens -> model -> top-k, through the command ------------------------------------------

def test_tokenize_fit_and_top_k_speak_the_tokenizer_s_strings(gpt2, tmp_path):
    # The corpus: the project's own documentation (English, a few hundred kB at most).
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    for p in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        (corpus / p.name).write_bytes(p.read_bytes())
    tokens, model = tmp_path / "tokens.u16", tmp_path / "model.cvm"
    ok("tokenize", corpus, tokens, "--tokenizer", GPT2)
    said = ok("fit", tokens, model, "-n", 3)
    # V is the tokenizer's vocabulary, not the largest id the corpus happens to use + 1.
    assert "vocabulary 50257 (tokenizer openai-community/gpt2)" in said
    opened = corvela.PySmoothedTrie.open(str(model))
    assert opened.count_nodes()[1] == 50257
    assert opened.metadata() == {"tokenizer": GPT2, "vocabulary_size": 50257, "separator": END_OF_TEXT}

    history = ids(gpt2, "The model")
    by_text = json.loads(ok("top-k", model, "--text", "The model", "-k", 3, "--rule", "++", "--json"))
    by_ids = json.loads(ok("top-k", model, "--history", " ".join(map(str, history)), "-k", 3, "--rule", "++",
                           "--json"))
    assert by_text == by_ids and by_text["history"] == history
    want_ids, want_p = opened.top_k(np.array(history, np.uint16), 3, np.array([len(history)]), ["++"])
    assert [i for i, _ in by_text["top_k"]["++"]] == want_ids[0, 0].tolist()
    strings = by_text["token_strings"]
    assert all(strings[str(i)] == gpt2.decode([i]) for i, _ in by_text["top_k"]["++"])
    text = ok("top-k", model, "--text", "The model", "-k", 3, "--rule", "++")
    assert 'history  464:"The" 2746:" model"' in text
    assert f'{want_ids[0, 0, 0]}:{json.dumps(gpt2.decode([int(want_ids[0, 0, 0])]))}:' in text

    info = ok("info", model, "--tokens", 3)
    assert "tokenizer         openai-community/gpt2 (50257 ids, separator 50256)" in info
    assert 'tokens            0:"!"  1:"\\""  2:"#"' in info
    assert "tokenizer openai-community/gpt2" in ok("score", model, tokens, "--rule", "++")


def test_fit_refuses_a_sidecar_that_is_not_the_token_file_s(tmp_path):
    tokenizer = word_level(tmp_path, ["hello", "world"], special=["</s>"])
    (tmp_path / "a.txt").write_text("hello world hello")
    tokens = tmp_path / "t.u16"
    tk.tokenize(tmp_path / "a.txt", tokens, tokenizer)
    np.array([1, 2, 1, 2], dtype="<u2").tofile(tokens)  # rewritten after its sidecar
    result = run("fit", tokens, tmp_path / "m.cvm", "-n", 2)
    assert result.returncode == 1 and "describes 3 tokens, the token file holds 4" in result.stderr
    # Without the sidecar the vocabulary is the largest id + 1 again, and the model names no tokenizer.
    (tmp_path / "t.u16.json").unlink()
    ok("fit", tokens, tmp_path / "m.cvm", "-n", 2)
    assert corvela.PySmoothedTrie.open(str(tmp_path / "m.cvm")).metadata() == {}
    assert "(not recorded: token ids only)" in ok("info", tmp_path / "m.cvm")
