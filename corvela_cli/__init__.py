"""The `corvela` command: fit, inspect, score and convert model files, and build sharded models,
from the shell.

    corvela fit corpus.u16 model.cvm -n 5            # TOKENS: raw little-endian uint16, or .npy
    corvela info model.cvm [--json] [--verify]
    corvela score model.cvm held_out.u16 --rule ++++ --rule +++ [--json]
    corvela top-k model.cvm --history "17 4 99" -k 5
    corvela convert model model.cvm                  # the three classic files to a model file, and back
    corvela shards build corpus.u16 shards/ -n 5 -S 4 [--address ADDRESS]
    corvela shards info shards/

Exit status: 0 on success; 1 on a failure, with one line on standard error that says what failed
and with which file; 2 on a usage error; 130 when stopped by Ctrl-C.
"""

from __future__ import annotations

import argparse
import inspect
import json
import logging
import math
import os
import stat
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Optional, TextIO, cast

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["main", "Failure"]

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130

SMOOTHING_KINDS = ("modified_kneser_ney", "modified_kneser_ney_uniform", "interpolated_kneser_ney", "stupid_backoff")
DEFAULT_ENCODING = "plain"
ENCODINGS = ("plain", "compact")  # what save_model and fit_to_file take
# A model file starts with these bytes; the three classic files are named after a base name.
_MODEL_MAGIC = b"CORVMODL"
_TOKEN_IDS = 1 << 16
# Positions per score call: bounds the (positions, rules) array held at once and paces the bar.
_SCORE_CHUNK = 1 << 16
_SIZE_UNITS = {"": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40}


class Failure(Exception):
    """A failure reported on one line: what failed and with which file."""


@contextmanager
def _about(what: str) -> Iterator[None]:
    """Reports any failure inside as Failure("<what>: <reason>")."""
    try:
        yield
    except (Failure, KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # noqa: BLE001  (the module's own error derives from BaseException)
        raise Failure(f"{what}: {_reason(e)}") from None


def _reason(e: BaseException) -> str:
    if isinstance(e, MemoryError):
        return "out of memory"
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return " ".join(str(e).split()) or type(e).__name__


class Progress:
    """A one-line progress bar on standard error while it is a terminal; nothing otherwise."""

    def __init__(self, label: str, total: int, stream: Optional[TextIO] = None) -> None:
        self.label = label
        self.total = total
        self.stream = sys.stderr if stream is None else stream
        self.shown = self.stream.isatty()
        self.start = time.monotonic()
        self.drawn = -1.0

    def update(self, done: int, total: Optional[int] = None) -> None:
        if total is not None:
            self.total = total
        if not self.shown:
            return
        now = time.monotonic()
        if done < self.total and now - self.drawn < 0.1:
            return
        self.drawn = now
        share = min(1.0, done / self.total) if self.total else 1.0
        width = 30
        bar = "#" * int(share * width)
        self.stream.write(f"\r{self.label} [{bar:<{width}}] {done}/{self.total} {share:4.0%} "
                          f"{now - self.start:.1f}s\x1b[K")
        self.stream.flush()

    def close(self) -> None:
        if self.shown and self.drawn >= 0:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


# ---- argument types -------------------------------------------------------------------------------

def _integer(low: int, high: Optional[int] = None) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if value < low or (high is not None and value > high):
            bounds = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"{value} is out of range: give {bounds}")
        return value
    return parse


def parse_size(text: str) -> int:
    """Bytes from "512M", "2G", "1.5GiB", "4096" (binary units)."""
    t = text.strip().lower().removesuffix("ib").removesuffix("b")
    unit = t[-1:] if t[-1:] in _SIZE_UNITS and t[-1:] != "" else ""
    number = t[: len(t) - len(unit)]
    try:
        value = float(number)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (say 512M, 2G or a number of bytes)") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive size: {text!r}")
    return int(value * _SIZE_UNITS[unit])


def _rule(text: str) -> str:
    if set(text) - set("+*-"):
        raise argparse.ArgumentTypeError(f"not a rule: {text!r} (a string over '+', '*' and '-')")
    return text


def _history(text: str) -> list[int]:
    out = []
    for word in text.replace(",", " ").split():
        try:
            token = int(word)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a token id: {word!r}") from None
        if not 0 <= token < _TOKEN_IDS:
            raise argparse.ArgumentTypeError(f"token id {token} is outside 0 .. {_TOKEN_IDS - 1}")
        out.append(token)
    return out


# ---- files ----------------------------------------------------------------------------------------

def read_tokens(path: str) -> "npt.NDArray[np.uint16]":
    """The tokens of a raw little-endian uint16 file (mapped, not read) or of a .npy file of
    integer ids."""
    import numpy as np

    with _about(f"cannot read token file {path}"):
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise Failure(f"token file {path} is not a regular file")
        if path.endswith(".npy"):
            array = np.load(path, mmap_mode="r", allow_pickle=False)
            if array.ndim != 1 or array.dtype.kind not in "iu":
                raise Failure(f"token file {path} holds a {array.dtype} array of shape {array.shape}, "
                              "not a 1-D array of integer token ids")
            if array.dtype != np.uint16 and len(array):
                low, high = int(array.min()), int(array.max())
                if low < 0 or high >= _TOKEN_IDS:
                    raise Failure(f"token file {path} holds the id {low if low < 0 else high}, outside "
                                  f"0 .. {_TOKEN_IDS - 1}")
            tokens = np.ascontiguousarray(array, dtype=np.uint16)
        else:
            if info.st_size % 2:
                raise Failure(f"token file {path} has {info.st_size} bytes, not a whole number of uint16 tokens")
            tokens = np.memmap(path, dtype="<u2", mode="r") if info.st_size else np.zeros(0, np.uint16)
            if tokens.dtype != np.uint16:  # a big-endian machine
                tokens = tokens.astype(np.uint16)
    if len(tokens) == 0:
        raise Failure(f"token file {path} holds no tokens")
    return tokens


def open_model(path: str) -> Any:
    import corvela

    with _about(f"cannot open model file {path}"):
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise Failure(f"cannot open model file {path}: not a regular file")
        return corvela.PySmoothedTrie.open(path)


def _encoding_arguments(encoding: str) -> dict[str, str]:
    """Keyword arguments for save_model / fit_to_file: the encoding only when it is not the
    default, so that builds without the argument still take the default."""
    return {} if encoding == DEFAULT_ENCODING else {"encoding": encoding}


def _check_encoding(encoding: str, *methods: Callable[..., Any]) -> None:
    """Refuses, before any work, an encoding that the methods to be called do not take."""
    if encoding == DEFAULT_ENCODING:
        return
    for method in methods:
        try:
            takes = "encoding" in inspect.signature(method).parameters
        except (TypeError, ValueError):
            continue  # no signature to read: the call itself decides
        if not takes:
            raise Failure(f"encoding {encoding!r} is not supported by this corvela (only {DEFAULT_ENCODING!r})")
    # The methods would refuse it too, but only when called: after the fit, for an in-memory one.
    if encoding not in ENCODINGS:
        raise Failure(f"unknown encoding {encoding!r}: the accepted ones are "
                      + " and ".join(repr(e) for e in ENCODINGS))


@contextmanager
def _encoding_supported(encoding: str) -> Iterator[None]:
    try:
        yield
    except TypeError as e:
        if encoding != DEFAULT_ENCODING and "encoding" in str(e):
            raise Failure(f"encoding {encoding!r} is not supported by this corvela (only {DEFAULT_ENCODING!r})") from None
        raise


def _vocabulary(tokens: "npt.NDArray[np.uint16]", given: Optional[int], path: str) -> int:
    largest = int(tokens.max())
    if given is None:
        return largest + 1
    if given <= largest:
        raise Failure(f"token file {path} holds the id {largest}, outside --vocabulary {given}: give at least "
                      f"{largest + 1} (the default)")
    return given


def _check_writable(path: str) -> None:
    """Refuses, before hours of work, a target whose folder is missing or read-only."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise Failure(f"cannot write {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Failure(f"cannot write {path}: the folder {folder} is not writable")
    if os.path.isdir(path):
        raise Failure(f"cannot write {path}: it is a folder")


def _file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _print_json(document: Any) -> None:
    print(json.dumps(document, allow_nan=False))


def _label(rule: str) -> str:
    return rule or "(empty)"


def _finite(x: float) -> Optional[float]:
    return x if math.isfinite(x) else None


# ---- commands -------------------------------------------------------------------------------------

def cmd_fit(args: argparse.Namespace) -> None:
    import corvela

    tokens = read_tokens(args.tokens)
    usable = tokens if args.max_tokens is None else tokens[: args.max_tokens]
    if len(usable) == 0:
        raise Failure(f"token file {args.tokens}: --max-tokens 0 leaves no tokens")
    vocabulary = _vocabulary(usable, args.vocabulary, args.tokens)
    _check_writable(args.model)
    n = args.n
    extra = _encoding_arguments(args.encoding)
    _check_encoding(args.encoding, corvela.PySmoothedTrie.fit_to_file if args.memory_budget is not None
                    else corvela.PySmoothedTrie.save_model)
    # Read in place, not converted (the stub names Sequence[int]; the module takes uint16 arrays).
    token_ids = cast("Sequence[int]", usable)
    start = time.monotonic()
    with _about(f"cannot fit model file {args.model} from {args.tokens}"), _encoding_supported(args.encoding):
        if args.memory_budget is not None:
            model = corvela.PySmoothedTrie.fit_to_file(args.model, token_ids, n, vocabulary, args.memory_budget,
                                                       None, args.smoothing, **extra)
        else:
            model = corvela.PySmoothedTrie(n, vocabulary)
            model.fit(token_ids, n, vocabulary, None, args.smoothing)
    if args.memory_budget is None:
        with _about(f"cannot write model file {args.model}"), _encoding_supported(args.encoding):
            model.save_model(args.model, **extra)
    nodes = model.count_nodes()
    print(f"{args.model}: n {n}, vocabulary {vocabulary}, {len(usable)} tokens, {sum(nodes)} nodes, "
          f"{_file_size(args.model)} bytes, {model.smoothing_parameters()['name']}, "
          f"{time.monotonic() - start:.2f} s")


def _brief(parameters: dict[str, Any]) -> dict[str, Any]:
    """The smoothing parameters in brief: short vectors as they are, long ones summarised."""
    import numpy as np

    out: dict[str, Any] = {}
    for key, value in parameters.items():
        if isinstance(value, np.ndarray):
            values = value.astype(np.float64).ravel()
            if len(values) <= 8:
                out[key] = [round(float(v), 6) for v in values]
            else:
                out[key] = {"entries": len(values), "zeros": int((values == 0).sum()),
                            "min": float(values.min()), "max": float(values.max())}
        elif isinstance(value, (np.floating, np.integer)):
            out[key] = value.item()
        else:
            out[key] = value
    return out


def cmd_info(args: argparse.Namespace) -> None:
    model = open_model(args.model)
    if args.verify:
        if not hasattr(model, "verify"):
            raise Failure(f"cannot verify model file {args.model}: this corvela has no checksums to check")
        with _about(f"model file {args.model} failed verification"):
            model.verify()
    nodes = model.count_nodes()
    size = _file_size(args.model)
    parameters = model.smoothing_parameters()
    encoding = model.encoding() if callable(getattr(model, "encoding", None)) else DEFAULT_ENCODING
    info = {
        "model": args.model,
        "n_gram_max_length": len(nodes),
        "vocabulary_size": nodes[1] if len(nodes) > 1 else 0,
        "nodes_per_depth": nodes,
        "nodes": sum(nodes),
        "bytes_per_node": round(size / sum(nodes), 2),
        "smoothing": parameters.get("name"),
        "smoothing_parameters": _brief({k: v for k, v in parameters.items() if k != "name"}),
        "ruleset_size": len(model.get_rule_set()),
        "file_bytes": size,
        "encoding": encoding,
    }
    if args.verify:
        info["verified"] = True
    if args.json:
        _print_json(info)
        return
    print(f"model file        {args.model}")
    print(f"n                 {info['n_gram_max_length']}")
    print(f"vocabulary        {info['vocabulary_size']}")
    print(f"nodes per depth   {' '.join(str(x) for x in nodes)} ({sum(nodes)} in all)")
    print(f"bytes per node    {info['bytes_per_node']} (file size / nodes)")
    print(f"smoothing         {info['smoothing']}")
    for key, value in info["smoothing_parameters"].items():
        print(f"  {key:<15} {json.dumps(value)}")
    print(f"ruleset           {info['ruleset_size']} rules")
    print(f"file size         {size} bytes")
    print(f"encoding          {encoding}")
    if args.verify:
        print("checksums         verified")


def cmd_score(args: argparse.Namespace) -> None:
    import numpy as np

    model = open_model(args.model)
    tokens = read_tokens(args.tokens)
    rules: list[str] = list(args.rule) if args.rule else list(model.get_rule_set())
    longest = max(len(r) for r in rules)
    answered = np.zeros(len(rules), dtype=np.int64)
    zeros = np.zeros(len(rules), dtype=np.int64)
    progress = Progress("scoring", len(tokens))
    start = time.monotonic()
    with _about(f"cannot score token file {args.tokens} with model file {args.model}"):
        # Each chunk is scored with the `longest` tokens before it as history, so that every
        # position sees the same context as in one call over the whole sequence.
        for lo in range(0, len(tokens), _SCORE_CHUNK):
            hi = min(len(tokens), lo + _SCORE_CHUNK)
            begin = max(0, lo - longest)
            p = model.score(tokens[begin:hi], rules)[lo - begin:]
            answered += (~np.isnan(p)).sum(axis=0)
            zeros += (p == 0).sum(axis=0)
            progress.update(hi)
        progress.close()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # positions with probability 0 are reported below
            perplexity = [float(model.perplexity(tokens, r)) for r in rules]
    seconds = time.monotonic() - start
    rate = [float(z) / a if a else math.nan for z, a in zip(zeros.tolist(), answered.tolist())]
    if args.json:
        _print_json({
            "model": args.model, "tokens": args.tokens, "positions": len(tokens), "rules": rules,
            # null: no position answered, or some position has probability 0 (the perplexity is infinite)
            "perplexity": {r: _finite(x) for r, x in zip(rules, perplexity)},
            "answered": dict(zip(rules, answered.tolist())),
            "zeros": dict(zip(rules, zeros.tolist())),
            "zero_rate": {r: _finite(x) for r, x in zip(rules, rate)},
            "seconds": round(seconds, 3),
        })
        return
    width = max(4, max(len(_label(r)) for r in rules))
    print(f"{'rule':<{width}}  {'perplexity':>12}  {'positions':>10}  {'zeros':>10}  {'zero rate':>9}")
    for r, x, a, z, q in zip(rules, perplexity, answered.tolist(), zeros.tolist(), rate):
        print(f"{_label(r):<{width}}  {x:>12.4f}  {a:>10}  {z:>10}  {q:>9.4f}")
    print(f"{len(tokens)} positions of {args.tokens} in {seconds:.2f} s")


def cmd_top_k(args: argparse.Namespace) -> None:
    import numpy as np

    model = open_model(args.model)
    rules: list[str] = list(args.rule) if args.rule else list(model.get_rule_set())
    history = np.asarray(args.history, dtype=np.uint16)
    with _about(f"cannot rank the next tokens with model file {args.model}"):
        ids, probs = model.top_k(history, args.k, np.array([len(history)]), rules)
    ranked: dict[str, Optional[list[tuple[int, float]]]] = {}
    for j, rule in enumerate(rules):
        row = [(int(i), float(p)) for i, p in zip(ids[0, j].tolist(), probs[0, j].tolist()) if i >= 0]
        ranked[rule] = row if len(rule) <= len(history) else None
    if args.json:
        _print_json({"model": args.model, "history": args.history, "k": args.k, "top_k": ranked})
        return
    width = max(len(_label(r)) for r in rules)
    for rule, listed in ranked.items():
        text = "(longer than the history)" if listed is None else "  ".join(f"{i}:{p:.6g}" for i, p in listed)
        print(f"{_label(rule):<{width}}  {text}")


def _is_model_file(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(_MODEL_MAGIC)) == _MODEL_MAGIC
    except OSError:
        return False


def cmd_convert(args: argparse.Namespace) -> None:
    import corvela

    target = args.to
    if target is None:
        if os.path.isfile(args.source) and _is_model_file(args.source):
            target = "classic"
        elif os.path.isfile(args.source + ".trie"):
            target = "model"
        else:
            raise Failure(f"cannot convert {args.source}: it is neither a model file nor the base name of a saved "
                          f"model ({args.source}.trie is missing)")
    if target == "model":
        _check_encoding(args.encoding, corvela.PySmoothedTrie.save_model)
        _check_writable(args.target)
        model = corvela.PySmoothedTrie(1, 0)
        with _about(f"cannot load the model saved as {args.source}"):
            model.load(args.source)
        with _about(f"cannot write model file {args.target}"), _encoding_supported(args.encoding):
            model.save_model(args.target, **_encoding_arguments(args.encoding))
        print(f"{args.source} (.trie, smoothing and ruleset files) -> model file {args.target}")
    else:
        model = open_model(args.source)
        _check_writable(args.target)
        with _about(f"cannot save the model as {args.target}"):
            model.save(args.target)
        print(f"model file {args.source} -> {args.target}.trie and its smoothing and ruleset files")


def _start_ray(address: Optional[str]) -> Any:
    if address is None:
        # A Ray instance started here serves this command only: single-machine mode, in which
        # Ray's node address is 127.0.0.1 and its servers listen on it alone (read when ray is
        # imported).
        os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
    try:
        import ray
    except ImportError:
        raise Failure("shards need Ray: pip install 'corvela[ray]'") from None
    with _about("cannot start Ray" if address is None else f"cannot connect to the Ray cluster at {address}"):
        if address is None:
            ray.init(include_dashboard=False, log_to_driver=False, logging_level=logging.WARNING)
        else:
            ray.init(address=address, log_to_driver=False, logging_level=logging.WARNING)
    return ray


def cmd_shards_build(args: argparse.Namespace) -> None:
    if args.tokens.endswith(".npy"):
        raise Failure(f"cannot build shards of {args.tokens}: the shards' tasks map a raw uint16 token file; "
                      "write the array with numpy's tofile")
    ray = _start_ray(args.address)
    import corvela_ray

    bars: dict[str, Progress] = {}

    def progress(stage: str, done: int, total: int) -> None:
        for other, bar in bars.items():
            if other != stage:
                bar.close()
        bars.setdefault(stage, Progress(stage, total)).update(done, total)

    start = time.monotonic()
    try:
        with _about(f"cannot build shards of {args.tokens} in {args.directory}"):
            outs = corvela_ray.build_shards(args.tokens, args.directory, args.n, args.shards,
                                            root_capacity=args.vocabulary, max_tokens=args.max_tokens,
                                            smoothing_name=args.smoothing, progress=progress)
        for bar in bars.values():
            bar.close()
    finally:
        ray.shutdown()
    total = sum(_file_size(o) for o in outs)
    print(f"{len(outs)} shards in {args.directory} ({total} bytes) in {time.monotonic() - start:.2f} s")


def cmd_shards_info(args: argparse.Namespace) -> None:
    import corvela_ray

    with _about(f"cannot read the shard manifest of {args.directory}"):
        directory, manifest = corvela_ray.read_manifest(args.directory)
    rows = []
    faults = []
    progress = Progress("checking", len(manifest["shards"]))
    for i, entry in enumerate(manifest["shards"]):
        path = os.path.join(directory, entry["file"])
        size = _file_size(path) if os.path.isfile(path) else None
        if size is None:
            state = "missing"
        elif size != entry["bytes"]:
            state = f"has {size} bytes"
        elif corvela_ray.shard_fingerprint(path) != entry["fingerprint"]:
            state = "checksum differs"
        elif args.verify and corvela_ray.shard_checksum(path) != entry["checksum"]:
            state = "full checksum differs"
        else:
            state = "verified" if args.verify else "ok"
        if state not in ("ok", "verified"):
            faults.append(f"shard file {path} {state if state != 'missing' else 'is missing'}")
        rows.append({"file": entry["file"], "bytes": entry["bytes"], "state": state})
        progress.update(i + 1)
    progress.close()
    fields = ("build_id", "n_gram_max_length", "vocabulary_size", "windows", "smoothing")
    if args.json:
        _print_json({"directory": directory, **{k: manifest[k] for k in fields}, "shards": rows})
    else:
        print(f"directory         {directory}")
        for key in fields:
            print(f"{key.replace('_', ' '):<17} {manifest[key]}")
        print(f"shards            {len(rows)}, {sum(r['bytes'] for r in rows)} bytes")
        for r in rows:
            print(f"  {r['file']}  {r['bytes']:>12}  {r['state']}")
    if faults:
        more = f" (and {len(faults) - 1} more)" if len(faults) > 1 else ""
        raise Failure(f"{faults[0]}{more}: the shards are not the ones their manifest names")


# ---- parser -----------------------------------------------------------------------------------------

def _add_model_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--vocabulary", "-V", type=_integer(1, _TOKEN_IDS), metavar="V",
                   help="token ids 0 .. V - 1 (default: the largest id of the tokens + 1)")
    p.add_argument("--smoothing", choices=SMOOTHING_KINDS, default=None,
                   help="smoothing kind (default: modified_kneser_ney)")
    p.add_argument("--max-tokens", type=_integer(0), metavar="K", help="use only the first K tokens")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="corvela", description="Fit, inspect, score and convert corvela n-gram models; build sharded models.",
        epilog="Exit status: 0 success, 1 failure (one line on standard error), 2 usage error, 130 interrupted.")
    parser.add_argument("-v", "--verbose", action="store_true", help="log progress and timings (Python logging)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = commands.add_parser("fit", help="fit a model file on a token file")
    p.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file, or .npy")
    p.add_argument("model", metavar="MODEL", help="model file to write")
    p.add_argument("-n", type=_integer(1), required=True, metavar="N", help="n-gram length")
    _add_model_options(p)
    p.add_argument("--memory-budget", type=parse_size, metavar="SIZE",
                   help="fit out of core within about SIZE beyond the tokens (512M, 2G, ...)")
    p.add_argument("--encoding", default=DEFAULT_ENCODING, help=f"level encoding (default: {DEFAULT_ENCODING})")
    p.set_defaults(run=cmd_fit)

    p = commands.add_parser("info", help="describe a model file")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--json", action="store_true", help="one JSON object")
    p.add_argument("--verify", action="store_true", help="check every section's checksum")
    p.set_defaults(run=cmd_info)

    p = commands.add_parser("score", help="perplexity per rule over a token file")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file, or .npy")
    p.add_argument("--rule", action="append", type=_rule, metavar="RULE",
                   help="a rule to score (repeatable; default: the model's ruleset)")
    p.add_argument("--json", action="store_true", help="one JSON object")
    p.set_defaults(run=cmd_score)

    p = commands.add_parser("top-k", help="the most probable next tokens after a history")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--history", type=_history, required=True, metavar='"ID ID ..."', help="token ids, oldest first")
    p.add_argument("-k", type=_integer(1), default=10, metavar="K", help="tokens per rule (default: 10)")
    p.add_argument("--rule", action="append", type=_rule, metavar="RULE",
                   help="a rule (repeatable; default: the model's ruleset)")
    p.add_argument("--json", action="store_true", help="one JSON object")
    p.set_defaults(run=cmd_top_k)

    p = commands.add_parser("convert", help="the three classic files to a model file, or back")
    p.add_argument("source", metavar="SOURCE", help="a model file, or the base name of the three files")
    p.add_argument("target", metavar="TARGET", help="the model file, or the base name, to write")
    p.add_argument("--to", choices=("model", "classic"), help="direction (default: from what SOURCE is)")
    p.add_argument("--encoding", default=DEFAULT_ENCODING, help=f"level encoding (default: {DEFAULT_ENCODING})")
    p.set_defaults(run=cmd_convert)

    shards = commands.add_parser("shards", help="a model sharded by first token, on Ray")
    shard_commands = shards.add_subparsers(dest="shard_command", required=True, metavar="COMMAND")
    p = shard_commands.add_parser("build", help="fit shard files and their manifest on Ray")
    p.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file (readable on every node)")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("-n", type=_integer(1), required=True, metavar="N", help="n-gram length")
    p.add_argument("-S", "--shards", type=_integer(1), required=True, metavar="S", help="number of shards")
    _add_model_options(p)
    p.add_argument("--address", help="a running Ray cluster (default: start Ray on this machine)")
    p.set_defaults(run=cmd_shards_build)
    p = shard_commands.add_parser("info", help="describe a shard directory and check its files")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("--json", action="store_true", help="one JSON object")
    p.add_argument("--verify", action="store_true", help="check each file's full checksum")
    p.set_defaults(run=cmd_shards_info)
    return parser


def _join_rules(argv: list[str]) -> list[str]:
    """`--rule -+` as `--rule=-+`: a rule may start with '-', which argparse takes for an option."""
    out: list[str] = []
    i = 0
    while i < len(argv):
        if argv[i] == "--rule" and i + 1 < len(argv) and argv[i + 1] and not set(argv[i + 1]) - set("+*-"):
            out.append(f"--rule={argv[i + 1]}")
            i += 2
        else:
            out.append(argv[i])
            i += 1
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command; returns its exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(_join_rules(list(sys.argv[1:] if argv is None else argv)))
        if args.verbose:
            logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s")
        args.run(args)
        sys.stdout.flush()
        return 0
    except SystemExit as e:  # argparse: usage errors and --help
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    except Failure as e:
        print(f"corvela: {e}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("corvela: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader of standard output went away (`| head`): nothing left to say.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
