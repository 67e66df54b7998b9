"""A causal language model's next-token distributions over a token file: the reference a rule study
compares n-gram rules with.

    python -m corvela_text.reference MODEL TOKENS OUTPUT [--every K | --count N | --positions FILE]
                                     [--window 1024] [--stride S] [--min-context 512] [--device cpu]

What a row is. Row i belongs to the history length p = positions[i]: it is the model's softmax over
the next token after tokens[:p], i.e. its prediction of tokens[p]. A window is a slice
tokens[s:s + window] fed to the model from its first position; its output at index j predicts the
token after tokens[s:s + j + 1], so the row for p is output index p - 1 - s of a window with
s <= p - 1 < s + window, and it saw p - s tokens of context. Windows start at multiples of the
stride (default window - min_context) and each row is taken from the window that gives it the most
context: every row has at least min(p, window - stride + 1) tokens of context, so min_context
whenever the corpus has that much history. A window is only run when one of its rows is asked for,
and only up to the last token that row needs.

History length 0 is refused: the model's distribution for an empty history would have to be
conditioned on a start token that the token file does not contain (a corpus whose documents are
joined by the end-of-text token can ask for the position after one instead). Every position is
also below len(tokens), so that each row has its next token and the model's log-probability of it.

The output: an .npz (streamed member by member, no temporary files) or an .npy pair, holding
    reference   float16 (or float32) (P, V): the rows, V = the model's vocabulary (logits' last
                dimension: 50,257 for GPT-2)
    positions   int64 (P,): history lengths, increasing
    tokens      uint16 (positions[-1] + 1,): the text up to the last next token
    next_tokens int64 (P,): tokens[positions]
    logprob     float32 (P,): the model's natural-log probability of each next token (from its
                float32 logits, not from the rounded row)
    context     int32 (P,): context tokens each row saw
    model, window, stride, min_context: what made it
With OUTPUT ending in .npy the rows go to that file (numpy.lib.format.open_memmap, written window by
window) and the rest to OUTPUT with .npy replaced by .meta.npz. `load_reference` opens both forms,
the rows memory-mapped.

Needs torch and transformers only (never the corvela extension): `pip install corvela[reference]`,
or `pip install torch transformers` in an environment of its own.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np

INSTALL_HINT = "the reference needs torch and transformers: pip install corvela[reference]"


class MissingExtra(ImportError):
    """torch or transformers is not installed."""


def _import_torch() -> tuple[Any, Any]:
    try:
        import torch
        import transformers
    except ImportError as e:
        raise MissingExtra(f"{INSTALL_HINT} ({e.name or e} is missing)") from None
    return torch, transformers


def read_tokens(path: str | Path) -> np.ndarray:
    """A token file: raw little-endian uint16 or an .npy of unsigned 16-bit ids (memory-mapped)."""
    path = Path(path)
    if path.suffix == ".npy":
        tokens = np.load(path, mmap_mode="r")
        if tokens.ndim != 1 or tokens.dtype.kind not in "ui" or tokens.dtype.itemsize > 2:
            raise ValueError(f"{path}: expected a 1-D array of 16-bit token ids, got {tokens.dtype} {tokens.shape}")
        return tokens
    if path.stat().st_size % 2:
        raise ValueError(f"{path}: {path.stat().st_size} bytes is not a whole number of uint16 tokens")
    return np.memmap(path, dtype="<u2", mode="r")


def choose_positions(n_tokens: int, *, positions: Sequence[int] | np.ndarray | None = None,
                     every: int | None = None, count: int | None = None, start: int | None = None,
                     min_context: int = 512) -> np.ndarray:
    """The history lengths to write, increasing and distinct.

    positions: exactly these (sorted, duplicates dropped). every=K: start, start + K, ... ;
    count=N: N positions spread evenly from start to the last one (both included); none: every position from
    start. start defaults to min_context (so every row has that much context), lowered to the
    last position when the corpus is shorter. Every position p satisfies 1 <= p < n_tokens."""
    if sum(x is not None for x in (positions, every, count)) > 1:
        raise ValueError("give at most one of positions, every and count")
    last = n_tokens - 1
    if last < 1:
        raise ValueError(f"a token file of {n_tokens} tokens has no position with both history and a next token")
    if positions is not None:
        out = np.unique(np.asarray(positions, dtype=np.int64))
        if out.size == 0:
            raise ValueError("no positions given")
        if out[0] < 1:
            raise ValueError("history length 0 has no reference row: the model would need a start token "
                             "the token file does not hold (ask for the position after an end-of-text token)")
        if out[-1] > last:
            raise ValueError(f"position {int(out[-1])} has no next token: the token file holds {n_tokens} tokens")
        return out
    first = min(max(1, min_context if start is None else start), last)
    if start is not None and start < 1:
        raise ValueError("start must be at least 1 (history length 0 has no reference row)")
    if every is not None:
        if every < 1:
            raise ValueError("every must be at least 1")
        return np.arange(first, last + 1, every, dtype=np.int64)
    if count is not None:
        if count < 1:
            raise ValueError("count must be at least 1")
        span = last - first + 1
        if count >= span:
            return np.arange(first, last + 1, dtype=np.int64)
        if count == 1:
            return np.array([first], dtype=np.int64)
        # Both ends included, the gaps differing by one at most.
        return first + (np.arange(count, dtype=np.int64) * (span - 1)) // (count - 1)
    return np.arange(first, last + 1, dtype=np.int64)


def plan_windows(positions: np.ndarray, window: int, stride: int) -> Iterator[tuple[int, int, np.ndarray]]:
    """(start, end, rows) per window that has rows: the model reads tokens[start:end] and row i of
    the output is its index positions[i] - 1 - start. Windows start at multiples of the stride; a
    row goes to the earliest window that still covers index p - 1 (the most context), and a window
    ends right after the last index one of its rows needs."""
    # Earliest k with k * stride >= p - window (the window then covers index p - 1, as p - s <= window).
    k = np.maximum(0, -((window - positions) // stride))
    boundaries = np.flatnonzero(np.diff(k)) + 1
    for rows in np.split(np.arange(len(positions)), boundaries):
        start = int(k[rows[0]]) * stride
        yield start, int(positions[rows[-1]]), rows


@dataclass
class Reference:
    """A reference file opened: rows memory-mapped where the file allows it."""

    rows: np.ndarray          # (P, V) float16/float32
    positions: np.ndarray     # (P,) int64 history lengths
    tokens: np.ndarray        # the text, uint16, at least positions[-1] + 1 long
    logprob: np.ndarray | None  # (P,) the model's own log-probability of each next token
    model: str
    path: str

    @property
    def vocabulary(self) -> int:
        return int(self.rows.shape[1])

    @property
    def next_tokens(self) -> np.ndarray:
        return np.asarray(self.tokens[self.positions], dtype=np.int64)


def _npz_member_memmap(path: Path, name: str) -> np.ndarray | None:
    """An uncompressed .npy member of an .npz as a read-only memory map, or None when compressed."""
    with zipfile.ZipFile(path) as z:
        try:
            info = z.getinfo(name + ".npy")
        except KeyError:
            return None
        if info.compress_type != zipfile.ZIP_STORED:
            return None
        with open(path, "rb") as f:
            f.seek(info.header_offset)
            local = f.read(30)
            # Local file header: name and extra field lengths at bytes 26..29.
            data_at = info.header_offset + 30 + int.from_bytes(local[26:28], "little") + int.from_bytes(local[28:30], "little")
            f.seek(data_at)
            version = np.lib.format.read_magic(f)
            read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
            shape, fortran, dtype = read_header(f)
            offset = f.tell()
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape, order="F" if fortran else "C")


def load_reference(path: str | Path) -> Reference:
    """Opens what make_reference wrote (or any .npz with 'reference' and 'positions', optionally
    'tokens', 'logprob' and 'model'). The rows are memory-mapped: the file is read as it is used."""
    path = Path(path)
    if path.suffix == ".npy":
        meta_path = path.with_suffix(".meta.npz")
        rows = np.load(path, mmap_mode="r")
    else:
        meta_path = path
        rows = _npz_member_memmap(path, "reference")
    with np.load(meta_path) as meta:
        if rows is None:
            rows = meta["reference"]
        if "positions" not in meta.files:
            raise ValueError(f"{meta_path}: no 'positions' array")
        positions = np.asarray(meta["positions"], dtype=np.int64)
        tokens = np.asarray(meta["tokens"], dtype=np.uint16) if "tokens" in meta.files else np.empty(0, np.uint16)
        logprob = np.asarray(meta["logprob"], dtype=np.float64) if "logprob" in meta.files else None
        model = str(meta["model"]) if "model" in meta.files else ""
    if rows.ndim != 2 or rows.shape[0] != len(positions):
        raise ValueError(f"{path}: {rows.shape[0] if rows.ndim else 0} rows for {len(positions)} positions")
    return Reference(rows=rows, positions=positions, tokens=tokens, logprob=logprob, model=model, path=str(path))


class _RowSink:
    """Writes the rows as they come: into an .npy opened with open_memmap, or into the 'reference'
    member of an .npz streamed through zipfile (its header first, then the bytes of each chunk)."""

    def __init__(self, output: Path, shape: tuple[int, int], dtype: np.dtype) -> None:
        self.output, self.shape, self.dtype, self.written = output, shape, dtype, 0
        self.zip: zipfile.ZipFile | None = None
        if output.suffix == ".npy":
            self.rows = np.lib.format.open_memmap(output, mode="w+", dtype=dtype, shape=shape)
        else:
            self.zip = zipfile.ZipFile(output, "w", compression=zipfile.ZIP_STORED, allowZip64=True)
            self.member = self.zip.open("reference.npy", "w", force_zip64=True)
            np.lib.format.write_array_header_2_0(
                self.member, {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": False, "shape": shape})

    def write(self, rows: np.ndarray) -> None:
        rows = np.ascontiguousarray(rows, dtype=self.dtype)
        if self.zip is None:
            self.rows[self.written: self.written + len(rows)] = rows
        else:
            self.member.write(rows.tobytes())
        self.written += len(rows)

    def finish(self, arrays: dict[str, Any]) -> None:
        assert self.written == self.shape[0], (self.written, self.shape)
        if self.zip is None:
            self.rows.flush()
            del self.rows
            np.savez(self.output.with_suffix(".meta.npz"), **arrays)
            return
        self.member.close()
        for name, value in arrays.items():
            with self.zip.open(name + ".npy", "w", force_zip64=True) as f:
                np.lib.format.write_array(f, np.asanyarray(value), allow_pickle=False)
        self.zip.close()

    def abandon(self) -> None:
        if self.zip is not None:
            try:
                self.member.close()
            finally:
                self.zip.close()
        else:
            del self.rows
        self.output.unlink(missing_ok=True)


class _Progress:
    def __init__(self, total: int, enabled: bool | None) -> None:
        self.total, self.done, self.tokens = total, 0, 0
        self.enabled = sys.stderr.isatty() if enabled is None else enabled
        self.started = self.last = time.perf_counter()

    def update(self, rows: int, tokens: int) -> None:
        self.done += rows
        self.tokens += tokens
        now = time.perf_counter()
        if self.enabled and (now - self.last > 0.5 or self.done == self.total):
            self.last = now
            rate = self.tokens / max(now - self.started, 1e-9)
            end = "\n" if self.done == self.total else ""
            print(f"\rreference rows {self.done:,}/{self.total:,}  {rate:,.0f} tokens/s", end=end,
                  file=sys.stderr, flush=True)


@dataclass
class ReferenceSummary:
    output: str
    rows: int
    vocabulary: int
    windows: int
    tokens_read: int   # tokens fed to the model, all windows together
    seconds: float
    perplexity: float  # the model's own, over the rows' next tokens

    @property
    def tokens_per_second(self) -> float:
        return self.tokens_read / self.seconds if self.seconds else math.nan


def make_reference(model_name: str, tokens: str | Path | np.ndarray, output: str | Path, *,
                   positions: Sequence[int] | np.ndarray | None = None, every: int | None = None,
                   count: int | None = None, start: int | None = None, window: int = 1024,
                   stride: int | None = None, min_context: int = 512, device: str = "cpu",
                   dtype: str = "float16", threads: int | None = None,
                   progress: bool | None = None) -> ReferenceSummary:
    """Writes the model's next-token distribution at each chosen history length (see the module's
    doc string for what a row is and the file's arrays). tokens: a token file path or an array.
    window is lowered to the model's largest context; stride defaults to window - min_context.
    progress: None shows it on a terminal only."""
    torch, transformers = _import_torch()
    out_dtype = np.dtype(dtype)
    if out_dtype not in (np.float16, np.float32):
        raise ValueError(f"dtype must be float16 or float32, not {dtype}")
    text = read_tokens(tokens) if isinstance(tokens, (str, Path)) else np.asarray(tokens)
    chosen = choose_positions(len(text), positions=positions, every=every, count=count, start=start,
                              min_context=min_context)
    if threads:
        torch.set_num_threads(threads)
    model = transformers.AutoModelForCausalLM.from_pretrained(model_name, dtype=torch.float32)
    model.to(device).eval()
    largest = getattr(model.config, "n_positions", None) or getattr(model.config, "max_position_embeddings", None)
    if largest:
        window = min(window, int(largest))
    if not 0 <= min_context < window:
        raise ValueError(f"min_context {min_context} must be below the window ({window} tokens)")
    stride = window - min_context if stride is None else stride
    if not 1 <= stride <= window:
        raise ValueError(f"stride {stride} must be between 1 and the window ({window})")
    largest_id = int(np.max(text[: chosen[-1] + 1]))
    if largest_id >= _vocabulary_of(model):
        raise ValueError(f"the token file holds id {largest_id}, beyond {model_name}'s vocabulary "
                         f"of {_vocabulary_of(model)}")

    output = Path(output)
    vocabulary = _vocabulary_of(model)
    sink = _RowSink(output, (len(chosen), vocabulary), out_dtype)
    logprob = np.empty(len(chosen), dtype=np.float32)
    context = np.empty(len(chosen), dtype=np.int32)
    bar = _Progress(len(chosen), progress)
    started = time.perf_counter()
    windows = tokens_read = 0
    try:
        with torch.inference_mode():
            for w_start, w_end, rows in plan_windows(chosen, window, stride):
                ids = torch.from_numpy(np.asarray(text[w_start:w_end], dtype=np.int64))[None].to(device)
                keep = torch.from_numpy(chosen[rows] - 1 - w_start).to(device)
                logits = _logits_at(model, ids, keep).float()
                logp = torch.log_softmax(logits, dim=-1)
                nxt = torch.from_numpy(np.asarray(text[chosen[rows]], dtype=np.int64)).to(device)
                logprob[rows] = logp.gather(1, nxt[:, None])[:, 0].cpu().numpy()
                context[rows] = chosen[rows] - w_start
                sink.write(logp.exp_().cpu().numpy())
                windows += 1
                tokens_read += w_end - w_start
                bar.update(len(rows), w_end - w_start)
        seconds = time.perf_counter() - started
        sink.finish({
            "positions": chosen, "tokens": np.asarray(text[: chosen[-1] + 1], dtype=np.uint16),
            "next_tokens": np.asarray(text[chosen], dtype=np.int64), "logprob": logprob, "context": context,
            "model": np.array(model_name), "window": np.array(window), "stride": np.array(stride),
            "min_context": np.array(min_context)})
    except BaseException:
        sink.abandon()
        raise
    return ReferenceSummary(output=str(output), rows=len(chosen), vocabulary=vocabulary, windows=windows,
                            tokens_read=tokens_read, seconds=seconds,
                            perplexity=float(np.exp(-logprob.astype(np.float64).mean())))


def _vocabulary_of(model: Any) -> int:
    """The width of the model's output rows (its output embedding's rows, which can exceed the
    tokenizer's vocabulary in padded models)."""
    return int(model.get_output_embeddings().weight.shape[0])


def _logits_at(model: Any, ids: Any, keep: Any) -> Any:
    """The model's logits at the window indices `keep` only (the output projection of the other
    indices is never computed where the model takes logits_to_keep)."""
    try:
        logits = model(input_ids=ids, logits_to_keep=keep, use_cache=False).logits[0]
    except TypeError:
        logits = model(input_ids=ids, use_cache=False).logits[0]
    # A model that takes any keyword may ignore logits_to_keep and answer every index.
    return logits if logits.shape[0] == keep.shape[0] and ids.shape[1] != keep.shape[0] else logits[keep]


def add_arguments(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("model", help="a causal language model: Hugging Face name or local folder (distilbert/distilgpt2)")
    ap.add_argument("tokens", help="the token file: raw little-endian uint16 or .npy")
    ap.add_argument("output", help="where to write: .npz, or .npy (rows) with a .meta.npz beside it")
    which = ap.add_mutually_exclusive_group()
    which.add_argument("--every", type=int, metavar="K", help="every K-th history length from --start")
    which.add_argument("--count", type=int, metavar="N", help="N history lengths spread evenly from --start")
    which.add_argument("--positions", metavar="FILE", help="history lengths: .npy or whitespace-separated text")
    ap.add_argument("--start", type=int, help="first history length (default: --min-context)")
    ap.add_argument("--window", type=int, default=1024, help="tokens per model call (at most the model's context)")
    ap.add_argument("--stride", type=int, help="tokens between window starts (default: window - min-context)")
    ap.add_argument("--min-context", type=int, default=512, help="context tokens every row gets where the text has them")
    ap.add_argument("--device", default="cpu", help="torch device (cpu, cuda, mps)")
    ap.add_argument("--dtype", choices=("float16", "float32"), default="float16", help="the rows' type")
    ap.add_argument("--threads", type=int, help="torch CPU threads (default: torch's)")
    ap.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                    help="progress on stderr (default: when it is a terminal)")


def reference_from_args(args: argparse.Namespace) -> ReferenceSummary:
    """make_reference with the options add_arguments defines."""
    positions = None
    if args.positions:
        p = Path(args.positions)
        positions = np.load(p) if p.suffix == ".npy" else np.loadtxt(p, dtype=np.int64, ndmin=1)
    return make_reference(args.model, args.tokens, args.output, positions=positions, every=args.every,
                          count=args.count, start=args.start, window=args.window, stride=args.stride,
                          min_context=args.min_context, device=args.device, dtype=args.dtype,
                          threads=args.threads, progress=args.progress)


def summary_line(summary: ReferenceSummary) -> str:
    """One JSON object: what was written and how fast."""
    return json.dumps({"output": summary.output, "rows": summary.rows, "vocabulary": summary.vocabulary,
                       "windows": summary.windows, "tokens_read": summary.tokens_read,
                       "seconds": round(summary.seconds, 3), "tokens_per_second": round(summary.tokens_per_second, 1),
                       "perplexity": round(summary.perplexity, 4)})


def run(args: argparse.Namespace) -> int:
    try:
        summary = reference_from_args(args)
    except MissingExtra as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except (ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    print(summary_line(summary))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m corvela_text.reference", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    add_arguments(ap)
    return run(ap.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
