"""Text to a corvela token file, through a Hugging Face tokenizer.

    from corvela_text.tokenize import tokenize
    summary = tokenize(["docs/", "more.jsonl"], "corpus.u16", "openai-community/gpt2")

The inputs are text files, folders (read recursively in sorted order; hidden entries and files that
hold a NUL byte in their first 8 KiB are skipped), `.jsonl` files (one document per line, its text
in the field `field`), or "-" for standard input (one text document). Each file and each JSON line is
one document; documents are joined by the tokenizer's end-of-text id (found among its special
tokens: `<|endoftext|>`, `</s>`, `[SEP]` ...; `separator=ID` or None overrides it). Documents with no
tokens are left out and not counted.

Memory stays bounded whatever the input size: files are read 64 KiB at a time and a long document is
encoded in pieces of at most 64 Ki characters, cut after a line end between two non-blank
characters where there is one (so that a byte-level BPE such as GPT-2's makes the same tokens as for
the whole document; a piece without such a line end is cut before a space, then anywhere). A JSON
line is held whole while its pieces are encoded. The tokenizer encodes a batch of pieces on its own
threads (it releases the GIL) while the next batch is read.

The token file is raw little-endian uint16, written under a temporary name beside the output and
renamed over it at the end; a failure or Ctrl-C removes the temporary and leaves any previous output
as it was. Beside it `<output>.json` (the sidecar) says what the tokens are: the tokenizer, its
vocabulary size (with the added tokens: the `root_capacity` a model of these tokens needs), the
separator, the documents, the tokens and the sources. `corvela fit` reads it.

A tokenizer of more than 65,536 ids is refused: token files of wide ids are not supported yet.
"""

from __future__ import annotations

import codecs
import json
import os
import stat
import sys
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import IO, Any, Optional, Union

__all__ = ["tokenize", "load_tokenizer", "find_separator", "read_sidecar", "sidecar_path", "INSTALL_HINT"]

INSTALL_HINT = "pip install 'corvela[hf]'"
# Ids a token file of uint16 holds.
TOKEN_IDS = 1 << 16
# Bytes read from a file at a time, and the longest piece of a document encoded in one call
# (characters). Module attributes read at each call, so tests can make them small.
READ_BYTES = 1 << 16
PIECE_CHARS = 1 << 16
# Characters per encode_batch call: enough pieces for the tokenizer's threads; the encodings of a
# batch (some tens of bytes per token) are what the memory bound is made of.
DEFAULT_BATCH_CHARS = 1 << 21
# The bytes looked at to tell a text file in a folder from a binary one.
_SNIFF_BYTES = 8192
# End-of-text tokens, in the order they are looked for among a tokenizer's special tokens.
END_OF_TEXT_TOKENS = ("<|endoftext|>", "<|end_of_text|>", "</s>", "<eos>", "<|eos|>", "<|eot_id|>", "[SEP]")
SIDECAR_FORMAT = "corvela-tokens"

Progress = Callable[[int, int], None]
PathLike = Union[str, "os.PathLike[str]"]


def sidecar_path(tokens_path: PathLike) -> str:
    """The sidecar of a token file: `<tokens>.json` beside it."""
    return os.fspath(tokens_path) + ".json"


def read_sidecar(tokens_path: PathLike) -> Optional[dict[str, Any]]:
    """The sidecar of a token file written by tokenize(), or None when there is none. Raises
    ValueError for a sidecar that is not one (a damaged or foreign `<tokens>.json`)."""
    path = sidecar_path(tokens_path)
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 20)
    except FileNotFoundError:
        return None
    try:
        document = json.loads(data)
    except ValueError as e:
        raise ValueError(f"sidecar {path} is not JSON: {e}") from None
    if not isinstance(document, dict) or document.get("format") != SIDECAR_FORMAT:
        raise ValueError(f"sidecar {path} is not the description of a corvela token file")
    size = document.get("vocabulary_size")
    if not isinstance(size, int) or isinstance(size, bool) or not 1 <= size <= TOKEN_IDS:
        raise ValueError(f"sidecar {path}: vocabulary_size {size!r} is not an id count from 1 to {TOKEN_IDS}")
    return document


# ---- the tokenizer ----------------------------------------------------------------------------

def _import_tokenizers() -> Any:
    try:
        import tokenizers
    except ImportError:
        raise ImportError(f"tokenizing needs the tokenizers package: {INSTALL_HINT}") from None
    return tokenizers


def load_tokenizer(name: PathLike) -> Any:
    """The tokenizer of a Hugging Face model name (downloaded and cached by huggingface_hub), a
    `tokenizer.json` file, or a folder holding one; ready to encode (tokenizers 1.x: compiled).
    Raises ImportError without the `hf` extra, ValueError when it cannot be loaded."""
    tokenizers = _import_tokenizers()
    text = os.fspath(name)
    path = os.path.join(text, "tokenizer.json") if os.path.isdir(text) else text
    try:
        if os.path.exists(path):
            loaded = tokenizers.Tokenizer.from_file(path)
        else:
            loaded = tokenizers.Tokenizer.from_pretrained(text)
        # tokenizers 1.x encodes through a compiled tokenizer; 0.x through the tokenizer itself.
        return loaded if hasattr(loaded, "encode_batch") else loaded.compile()
    except ImportError as e:
        raise ImportError(f"loading tokenizer {text!r} needs {e.name or 'huggingface_hub'}: {INSTALL_HINT}") from None
    except Exception as e:  # noqa: BLE001  (the library raises plain Exception for a missing repo)
        reason = " ".join(str(e).split()) or type(e).__name__
        raise ValueError(f"cannot load tokenizer {text!r}: {reason}") from None


def tokenizer_name(name: PathLike) -> str:
    """How a tokenizer is recorded: a local file or folder by its absolute path (so that it loads
    from elsewhere), a model name as given."""
    text = os.fspath(name)
    return os.path.abspath(text) if os.path.exists(text) else text


def _added_tokens(tok: Any) -> dict[int, Any]:
    added = getattr(tok, "added_tokens", None)
    if isinstance(added, dict):
        return added
    if callable(added):
        return dict(added())
    return dict(tok.get_added_tokens_decoder())


def find_separator(tok: Any) -> Optional[tuple[int, str]]:
    """The tokenizer's end-of-text (id, token): the first of END_OF_TEXT_TOKENS among its special
    tokens, else in its vocabulary; None when it has none."""
    special = {str(t.content): i for i, t in _added_tokens(tok).items() if getattr(t, "special", True)}
    for token in END_OF_TEXT_TOKENS:
        if token in special:
            return special[token], token
    for token in END_OF_TEXT_TOKENS:
        i = tok.token_to_id(token)
        if i is not None:
            return int(i), token
    return None


# ---- the inputs ----------------------------------------------------------------------------------

@dataclass(frozen=True)
class _Source:
    path: str  # "-": standard input
    jsonl: bool
    size: int  # bytes; 0 for standard input


def _is_text(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return b"\0" not in f.read(_SNIFF_BYTES)
    except OSError:
        return False


def _folder(root: str) -> tuple[list[_Source], int]:
    found: list[tuple[tuple[str, ...], str]] = []
    skipped = 0
    for folder, dirs, names in os.walk(root, onerror=_raise):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in names:
            path = os.path.join(folder, name)
            if name.startswith("."):
                continue
            try:
                info = os.stat(path)
            except OSError:
                skipped += 1
                continue
            if not stat.S_ISREG(info.st_mode) or (not name.endswith(".jsonl") and not _is_text(path)):
                skipped += 1
                continue
            found.append((tuple(os.path.relpath(path, root).split(os.sep)), path))
    found.sort()
    return [_Source(p, p.endswith(".jsonl"), os.path.getsize(p)) for _, p in found], skipped


def _raise(error: OSError) -> None:
    raise error


def _expand(inputs: Sequence[PathLike]) -> tuple[list[_Source], int]:
    sources: list[_Source] = []
    skipped = 0
    for given in inputs:
        path = os.fspath(given)
        if path == "-":
            sources.append(_Source("-", False, 0))
        elif os.path.isdir(path):
            found, more = _folder(path)
            sources += found
            skipped += more
        elif os.path.exists(path):
            if not stat.S_ISREG(os.stat(path).st_mode):
                raise ValueError(f"input {path} is neither a file nor a folder")
            sources.append(_Source(path, path.endswith(".jsonl"), os.path.getsize(path)))
        else:
            raise FileNotFoundError(f"input {path} does not exist")
    return sources, skipped


def _cut(text: str, limit: int) -> int:
    """Where to end a piece of `text` (longer than `limit`): after the last line end within the
    second half of the limit that lies between two non-blank characters, else after any line end
    there, else before a space, else at the limit."""
    low = limit // 2
    first = i = text.rfind("\n", low, limit)
    while i > low:
        if not text[i - 1].isspace() and not text[i + 1].isspace():
            return i + 1
        i = text.rfind("\n", low, i)
    if first > low:
        return first + 1
    space = text.rfind(" ", low, limit)
    return space if space > low else limit


def _split(text: str) -> Iterator[str]:
    """A document's text in pieces of at most PIECE_CHARS characters."""
    limit = PIECE_CHARS
    while len(text) > limit:
        cut = _cut(text, limit)
        yield text[:cut]
        text = text[cut:]
    if text:
        yield text


# A piece of text to encode: (whether it starts a document, its text).
_Piece = tuple[bool, str]


def _text_pieces(stream: IO[bytes], errors: str, read: Callable[[int], None]) -> Iterator[_Piece]:
    decoder = codecs.getincrementaldecoder("utf-8")(errors)
    pending = ""
    start = True
    while True:
        block = stream.read(READ_BYTES)
        read(len(block))
        pending += decoder.decode(block, final=not block)
        while len(pending) > PIECE_CHARS:
            cut = _cut(pending, PIECE_CHARS)
            yield start, pending[:cut]
            start = False
            pending = pending[cut:]
        if not block:
            break
    if pending or start:
        yield start, pending


def _jsonl_pieces(stream: IO[bytes], path: str, field: str, errors: str,
                  read: Callable[[int], None]) -> Iterator[_Piece]:
    for number, line in enumerate(stream, 1):
        read(len(line))
        if not line.strip():
            continue
        where = f"{path} line {number}"
        try:
            record = json.loads(line.decode("utf-8", errors))
        except ValueError as e:
            raise ValueError(f"{where} is not JSON: {e}") from None
        if not isinstance(record, dict) or field not in record:
            raise ValueError(f"{where} has no field {field!r}")
        text = record[field]
        if not isinstance(text, str):
            raise ValueError(f"{where}: field {field!r} holds a {type(text).__name__}, not a string")
        start = True
        for piece in _split(text):
            yield start, piece
            start = False
        if start:
            yield True, ""


def _pieces(sources: Sequence[_Source], field: str, errors: str, read: Callable[[int], None]) -> Iterator[_Piece]:
    for source in sources:
        if source.path == "-":
            yield from _text_pieces(sys.stdin.buffer, errors, read)
            continue
        try:
            with open(source.path, "rb") as stream:
                if source.jsonl:
                    yield from _jsonl_pieces(stream, source.path, field, errors, read)
                else:
                    yield from _text_pieces(stream, errors, read)
        except UnicodeDecodeError as e:
            raise ValueError(f"{source.path} is not UTF-8 text ({e.reason} at a byte near {e.start}); "
                             "errors='replace' reads it anyway") from None


def _batches(pieces: Iterator[_Piece], chars: int) -> Iterator[list[_Piece]]:
    batch: list[_Piece] = []
    size = 0
    for piece in pieces:
        batch.append(piece)
        size += len(piece[1])
        if size >= chars:
            yield batch
            batch, size = [], 0
    if batch:
        yield batch


# ---- the output ----------------------------------------------------------------------------------

class _Writer:
    """Tokens of documents into a file, the separator between documents."""

    def __init__(self, stream: IO[bytes], separator: Optional[int]) -> None:
        import numpy as np

        self.np = np
        self.stream = stream
        self.separator = separator
        self.documents = 0
        self.tokens = 0
        self.opened = False  # a document began whose first tokens are not written yet

    def write(self, batch: list[_Piece], encodings: list[Any]) -> None:
        np = self.np
        parts = []
        for (start, _), encoding in zip(batch, encodings):
            if start:
                self.opened = True
            ids = encoding.ids
            if not ids:
                continue
            if self.opened:
                if self.documents and self.separator is not None:
                    parts.append(np.array([self.separator], dtype="<u2"))
                self.documents += 1
                self.opened = False
            parts.append(np.asarray(ids, dtype="<u2"))
        if parts:
            out = np.concatenate(parts)
            self.stream.write(out.tobytes())
            self.tokens += len(out)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _check_output(output: str, sources: Sequence[_Source]) -> None:
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"cannot write {output}: the folder {folder} does not exist")
    if os.path.isdir(output):
        raise IsADirectoryError(f"cannot write {output}: it is a folder")
    target = os.path.realpath(output)
    for s in sources:
        if s.path != "-" and os.path.realpath(s.path) in (target, os.path.realpath(sidecar_path(output))):
            raise ValueError(f"the output {output} is also an input")


def tokenize(inputs: Union[PathLike, Sequence[PathLike]], output: PathLike, tokenizer: PathLike,
             separator: Union[int, str, None] = "auto", field: str = "text",
             batch_size: int = DEFAULT_BATCH_CHARS, progress: Optional[Progress] = None,
             errors: str = "strict") -> dict[str, Any]:
    """Tokenizes `inputs` into the uint16 token file `output` and its sidecar `<output>.json`;
    returns the sidecar's contents.

    tokenizer: a Hugging Face model name or a local tokenizer.json (or its folder).
    separator: "auto" (the tokenizer's end-of-text id; an error if it has none), an id, or None
        ("none") for documents simply concatenated.
    field: the text field of `.jsonl` records.
    batch_size: characters per batch given to the tokenizer at once.
    progress: called as progress(bytes read, bytes in all) as batches are written (bytes in all
        leaves out standard input).
    errors: how bytes that are not UTF-8 are decoded: "strict" (an error naming the file) or
        "replace" (U+FFFD).

    Raises ImportError without the `tokenizers` package (`pip install 'corvela[hf]'`), ValueError
    for a tokenizer of more than 65,536 ids, an unknown separator or a malformed input, OSError for
    a file that cannot be read or written.
    """
    if batch_size < 1:
        raise ValueError(f"batch_size must be at least 1, not {batch_size}")
    if errors not in ("strict", "replace"):
        raise ValueError(f"errors must be 'strict' or 'replace', not {errors!r}")
    given = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    if not given:
        raise ValueError("no input given")
    out_path = os.fspath(output)
    sources, skipped = _expand(given)
    if not sources:
        raise ValueError("the inputs hold no text file")
    _check_output(out_path, sources)
    if sum(s.path == "-" for s in sources) > 1:
        raise ValueError("standard input (-) can be read only once")

    tok = load_tokenizer(tokenizer)
    name = tokenizer_name(tokenizer)
    vocabulary = int(tok.get_vocab_size(with_added_tokens=True))
    if vocabulary > TOKEN_IDS:
        raise ValueError(f"tokenizer {name} has {vocabulary:,} ids, more than the {TOKEN_IDS:,} of a uint16 token "
                         "file: token files of wide (32-bit) ids are not supported yet")
    separator_id, separator_token = _choose_separator(tok, name, separator, vocabulary)

    total = sum(s.size for s in sources)
    done = 0

    def read(k: int) -> None:
        nonlocal done
        done += k

    temporary = f"{out_path}.tmp-{os.getpid()}"
    sidecar = sidecar_path(out_path)
    sidecar_temporary = f"{sidecar}.tmp-{os.getpid()}"
    summary: dict[str, Any]
    try:
        with open(temporary, "wb") as stream, ThreadPoolExecutor(1, thread_name_prefix="corvela-tokenize") as pool:
            writer = _Writer(stream, separator_id)

            def encode(batch: list[_Piece]) -> list[Any]:
                return list(tok.encode_batch([text for _, text in batch], add_special_tokens=False))

            # One batch encodes while the next is read; at most two are held.
            pending: Optional[tuple[list[_Piece], Future[list[Any]]]] = None
            try:
                for batch in _batches(_pieces(sources, field, errors, read), batch_size):
                    if pending is not None:
                        writer.write(pending[0], pending[1].result())
                        if progress is not None:
                            progress(done, total)
                    pending = (batch, pool.submit(encode, batch))
                if pending is not None:
                    writer.write(pending[0], pending[1].result())
            finally:
                if pending is not None:
                    pending[1].cancel()
            stream.flush()
            os.fsync(stream.fileno())
        if progress is not None:
            progress(done, total)
        summary = {
            "format": SIDECAR_FORMAT,
            "dtype": "uint16",
            "byte_order": "little",
            "tokenizer": name,
            "vocabulary_size": vocabulary,
            "separator": separator_id,
            "separator_token": separator_token,
            "documents": writer.documents,
            "tokens": writer.tokens,
            "sources": ["-" if os.fspath(g) == "-" else os.path.abspath(os.fspath(g)) for g in given],
            "files": sum(s.path != "-" for s in sources),
            "skipped_files": skipped,
        }
        if any(s.jsonl for s in sources):
            summary["field"] = field
        with open(sidecar_temporary, "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=1)
            f.write("\n")
        os.replace(temporary, out_path)
        os.replace(sidecar_temporary, sidecar)
    except BaseException:
        _remove(temporary)
        _remove(sidecar_temporary)
        raise
    return summary


def _choose_separator(tok: Any, name: str, separator: Union[int, str, None],
                      vocabulary: int) -> tuple[Optional[int], Optional[str]]:
    if separator is None or (isinstance(separator, str) and separator.lower() == "none"):
        return None, None
    if isinstance(separator, str) and separator == "auto":
        found = find_separator(tok)
        if found is None:
            raise ValueError(f"tokenizer {name} has no end-of-text token (none of {', '.join(END_OF_TEXT_TOKENS)}): "
                             "give the separator id, or none")
        return found
    try:
        value = int(separator)
    except (TypeError, ValueError):
        raise ValueError(f"separator must be 'auto', an id or None, not {separator!r}") from None
    if isinstance(separator, bool) or not 0 <= value < vocabulary:
        raise ValueError(f"separator {separator!r} is not an id of tokenizer {name} (0 .. {vocabulary - 1})")
    token = tok.id_to_token(value)
    return value, None if token is None else str(token)
