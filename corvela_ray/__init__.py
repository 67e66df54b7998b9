"""A corvela model split by first token over several model files, built and served on Ray.

Every window (n-gram) belongs to the shard that owns its first token, so every trie node below the
root lies in exactly one shard. Counts of a pattern with a concrete first element come from one
shard; a wildcard first element or the empty pattern sums every shard (in 64 bits). The Kneser-Ney
discounts and base distribution are estimated once from the summed figures of all shards and
stored in every shard file, so they are those of a single fit of the same tokens.

Interpolated Kneser-Ney reads left-extension counts below the top order (the number of distinct
tokens before a path): the shards exchange their parts of them when they are built, each keeps the
counts of the paths its first tokens own, and wildcard contexts sum every shard's part.

The coordinator only routes contexts to the shards that hold them and sums their followers (in 64
bits); the smoothing recursion, top-k lists, distances and perplexity run in the extension's own
code (PySmoothedTrie._from_followers of a model that holds the smoothing parameters only), the same
code that answers a single model.

    shards = corvela_ray.build_shards("corpus.u16", "model/", n_gram_max_length=4, shards=4,
                                      root_capacity=50257)
    model = corvela_ray.ShardedModel.open("model/", shards_per_actor=2)
    model.get_count([None, 17]); model.score(tokens)
"""

from __future__ import annotations

import hashlib
import heapq
import json
import os
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import corvela

__all__ = ["build_shards", "first_token_counts", "assign_first_tokens", "ShardedModel", "ShardError",
           "read_manifest", "shard_fingerprint", "shard_checksum"]

MANIFEST = "manifest.json"
# Manifests of this format name each shard with its size and checksums and carry a build id.
MANIFEST_FORMAT = 2
_TOKEN_IDS = 1 << 16
# Tokens per task of the first-token count.
_COUNT_SLICE = 1 << 24


class ShardError(ValueError):
    """A set of shard files that cannot be served as one model."""


def _ray() -> Any:
    import ray

    return ray


def _usable(path: str | os.PathLike[str], max_tokens: Optional[int]) -> int:
    """Tokens of the uint16 file `path` that a build reads; refuses (ValueError, naming the file)
    a file that is missing or is not whole uint16 tokens."""
    try:
        size = os.stat(path).st_size
    except OSError as e:
        raise ValueError(f"token file {os.fspath(path)} cannot be read: {e.strerror}") from None
    if not os.path.isfile(path):
        raise ValueError(f"token file {os.fspath(path)} is not a regular file")
    if size % 2:
        raise ValueError(f"token file {os.fspath(path)} has {size} bytes, not a whole number of uint16 tokens")
    tokens = size // 2
    return tokens if max_tokens is None else max(0, min(tokens, max_tokens))


def _count_slice(path: str, start: int, stop: int) -> npt.NDArray[np.int64]:
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    return np.bincount(tokens[start:stop], minlength=_TOKEN_IDS).astype(np.int64)


def first_token_counts(path: str | os.PathLike[str], n_gram_max_length: int,
                       max_tokens: Optional[int] = None) -> npt.NDArray[np.int64]:
    """Windows per first token (int64, 65536 entries) of the uint16 token file `path`, counted
    by Ray tasks over slices of the file and summed."""
    ray = _ray()
    usable = _usable(path, max_tokens)
    windows = max(0, usable - n_gram_max_length + 1)
    task = ray.remote(_count_slice)
    parts = [task.remote(os.fspath(path), s, min(s + _COUNT_SLICE, windows))
             for s in range(0, windows, _COUNT_SLICE)]
    total = np.zeros(_TOKEN_IDS, dtype=np.int64)
    for part in ray.get(parts):
        total += part
    return total


def assign_first_tokens(counts: npt.NDArray[np.int64], shards: int) -> list[npt.NDArray[np.uint16]]:
    """First tokens of each of `shards` shards: the tokens that start a window, largest first,
    each to the shard with the fewest windows so far (ties by lower shard)."""
    if shards < 1:
        raise ValueError("shards must be at least 1")
    order = np.argsort(-counts, kind="stable")
    order = order[counts[order] > 0]
    heap = [(0, s) for s in range(shards)]
    owned: list[list[int]] = [[] for _ in range(shards)]
    for token in order.tolist():
        load, s = heapq.heappop(heap)
        owned[s].append(token)
        heapq.heappush(heap, (load + int(counts[token]), s))
    return [np.array(sorted(o), dtype=np.uint16) for o in owned]


_Statistics = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]


def _fit_shard(path: str, n: int, owned: npt.NDArray[np.uint16], root: npt.NDArray[np.uint16], usable: int,
               smoothing_name: Optional[str], out: str) -> tuple[str, _Statistics]:
    """Fits and saves one shard; returns its smoothing kind and the figures smoothing is estimated from."""
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    model._fit_shard(tokens, n, owned, root, usable, smoothing_name)
    model.save_model(out)
    return str(model.smoothing_parameters()["name"]), model._smoothing_statistics()


# The kind whose counts below the top order are left-extension counts, which the shards exchange
# at build time and the coordinator asks for apart from the raw followers.
_INTERPOLATED = "interpolated_kneser_ney"


def _fit_exchanging_shard(path: str, n: int, owned: npt.NDArray[np.uint16], root: npt.NDArray[np.uint16],
                          usable: int, out: str, owners: npt.NDArray[np.int64], shards: int) -> tuple[Any, ...]:
    """Fits and saves one shard of a kind that reads left-extension counts; returns nothing, then
    what it sends to each shard (PySmoothedTrie._left_extension_parts), one Ray return value per
    shard. The kind is estimated later, once the shard has its counts: until then the shard holds
    Kneser-Ney with the same base as a placeholder."""
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    model._fit_shard(tokens, n, owned, root, usable, "modified_kneser_ney_uniform")
    model.save_model(out)
    return (None, *model._left_extension_parts(owners, shards))


def _install_extensions(out: str, *parts: Any) -> _Statistics:
    """Sums the parts every shard sent shard `out` into its left-extension counts, estimates the
    kind from them (provisionally: from this shard's figures) and saves the shard; returns its part
    of the figures the global estimate is made from."""
    model = corvela.PySmoothedTrie.open(out)
    model._install_left_extensions(list(parts))
    model.fit_smoothing(_INTERPOLATED)
    model.save_model(out)
    return model._smoothing_statistics()


def _install_statistics(out: str, counts_of_counts: npt.NDArray[np.int64],
                        predecessors: npt.NDArray[np.int64]) -> None:
    model = corvela.PySmoothedTrie.open(out)
    model._set_smoothing_statistics(counts_of_counts, predecessors)
    model.save_model(out)


# ---- shard identity -----------------------------------------------------------------------------

# The fingerprint reads the first and last block and this many blocks spread evenly between them.
_FINGERPRINT_BLOCK = 1 << 16
_FINGERPRINT_SAMPLES = 64
_CHECKSUM_CHUNK = 1 << 23


def shard_fingerprint(path: str | os.PathLike[str]) -> str:
    """A checksum of a shard file that costs milliseconds whatever the file's size: SHA-256 of the
    size, the first and the last 64 KiB and 64 blocks of 64 KiB spread evenly between them (about
    4 MiB read). The first block holds the model file's header and section table, so the
    fingerprint changes with any file of another build (other sizes, other counts anywhere); a
    local flip of bits in an unsampled block is what `shard_checksum` and the model file's own
    checks are for."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        digest.update(size.to_bytes(8, "little"))
        starts = {0, max(0, size - _FINGERPRINT_BLOCK)}
        starts.update(size * i // (_FINGERPRINT_SAMPLES + 1) for i in range(1, _FINGERPRINT_SAMPLES + 1))
        for start in sorted(starts):
            f.seek(start)
            digest.update(f.read(_FINGERPRINT_BLOCK))
    return "sha256-sampled:" + digest.hexdigest()


def shard_checksum(path: str | os.PathLike[str]) -> str:
    """SHA-256 of the whole file (about 1 GB/s): written at build time, checked on request
    (`corvela shards info --verify`), not at every actor start."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHECKSUM_CHUNK):
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


@dataclass(frozen=True)
class _ShardFile:
    """One shard file as its manifest names it; an actor checks the file against it whenever it
    (re)starts, so a file replaced on disk is refused rather than served."""

    path: str
    size: int
    fingerprint: str
    build_id: str

    def check(self) -> None:
        try:
            size = os.path.getsize(self.path)
        except OSError as e:
            raise ShardError(f"shard file {self.path} cannot be read: {e.strerror}") from None
        if size != self.size:
            raise ShardError(f"shard file {self.path} has {size} bytes, the manifest of build {self.build_id} "
                             f"says {self.size}: the file is truncated or is not this build's")
        try:
            fingerprint = shard_fingerprint(self.path)
        except OSError as e:
            raise ShardError(f"shard file {self.path} cannot be read: {e.strerror}") from None
        if fingerprint != self.fingerprint:
            raise ShardError(f"shard file {self.path} is not the file build {self.build_id} wrote (its checksum "
                             "differs from the manifest's): it was replaced or changed")

    def open(self) -> corvela.PySmoothedTrie:
        self.check()
        try:
            model = corvela.PySmoothedTrie.open(self.path)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001  (the module's own error derives from BaseException)
            raise ShardError(f"shard file {self.path} cannot be opened: {e}") from None
        return model


def _describe_file(out: str) -> dict[str, Any]:
    """What the manifest records of a finished shard file."""
    model = corvela.PySmoothedTrie.open(out)
    return {"bytes": os.path.getsize(out), "fingerprint": shard_fingerprint(out), "checksum": shard_checksum(out),
            "smoothing": str(model.smoothing_parameters()["name"])}


def _gather(refs: list[Any], what: str, progress: Optional[Callable[[str, int, int], None]]) -> list[Any]:
    """ray.get of `refs`, calling progress(what, done, total) as they finish."""
    ray = _ray()
    if progress is not None:
        pending = list(refs)
        progress(what, 0, len(refs))
        while pending:
            ready, pending = ray.wait(pending, num_returns=1)
            progress(what, len(refs) - len(pending), len(refs))
    return list(ray.get(refs))


def _largest_token(path: str, counts: np.ndarray, usable: int, n: int) -> int:
    """The largest id among the first `usable` tokens: the largest first token of a window, or one
    of the last n - 1 tokens, which start no window."""
    starts = np.flatnonzero(counts)
    largest = int(starts[-1]) if len(starts) else -1
    tail = np.memmap(path, dtype=np.uint16, mode="r")[max(0, usable - n + 1):usable]
    return max(largest, int(tail.max())) if len(tail) else largest


def _exchange_left_extensions(path: str, n: int, owned: list[npt.NDArray[np.uint16]], root: npt.NDArray[np.uint16],
                              usable: int, outs: list[str],
                              progress: Optional[Callable[[str, int, int], None]]) -> list[_Statistics]:
    """Fits the shards of a kind that reads left-extension counts and lets them exchange what makes
    those counts: every shard's part for shard t goes straight from its fit task to t's install
    task (Ray object references, never gathered here), so no process holds more than one shard's
    share. Returns each shard's figures for the global estimate."""
    ray = _ray()
    shards = len(outs)
    # A token that starts no window routes to shard 0, as the coordinator routes it.
    owners = np.zeros(_TOKEN_IDS, dtype=np.int64)
    for s, tokens in enumerate(owned):
        owners[tokens] = s
    fit = ray.remote(_fit_exchanging_shard).options(num_returns=1 + shards)
    owners_ref = ray.put(owners)
    sent = [fit.remote(path, n, owned[i], root, usable, outs[i], owners_ref, shards) for i in range(shards)]
    _gather([refs[0] for refs in sent], "fitting shards", progress)
    install = ray.remote(_install_extensions)
    statistics: list[_Statistics] = _gather(
        [install.remote(outs[t], *[sent[s][1 + t] for s in range(shards)]) for t in range(shards)],
        "summing left extensions", progress)
    return statistics


def build_shards(path: str | os.PathLike[str], directory: str | os.PathLike[str], n_gram_max_length: int,
                 shards: int, root_capacity: Optional[int] = None, max_tokens: Optional[int] = None,
                 smoothing_name: Optional[str] = None,
                 progress: Optional[Callable[[str, int, int], None]] = None) -> list[str]:
    """Fit the model of the uint16 token file `path` (as PySmoothedTrie.fit with these arguments
    would) as `shards` model files in `directory`, plus a manifest; returns the shard paths.

    One Ray task per shard reads the whole file (it must be readable on every node) and counts
    only the windows whose first token its shard owns. Every shard's root holds the whole
    vocabulary (count 0 for the tokens it does not own): `root_capacity` ids, by default the
    largest id of the tokens + 1. The manifest records a build id and each shard's size and
    checksums; `progress(stage, done, total)` is called as the shards' tasks finish.

    With smoothing_name "interpolated_kneser_ney" the shards also exchange their parts of the
    left-extension counts (task to task, each part once) and keep the counts of the paths they
    answer for in their files, before the kind is estimated from the summed figures."""
    n = n_gram_max_length
    if n < 1:
        raise ValueError("n_gram_max_length must be at least 1")
    if shards < 1:
        raise ValueError("shards must be at least 1")
    path = os.path.abspath(path)
    directory = os.path.abspath(directory)
    usable = _usable(path, max_tokens)
    if usable < n:
        raise ValueError(f"token file {path} has {usable} usable tokens, fewer than one window of "
                         f"n_gram_max_length {n}")
    counts = first_token_counts(path, n, usable)
    largest = _largest_token(path, counts, usable, n)
    if root_capacity is None:
        root_capacity = largest + 1
    elif not 0 <= largest < root_capacity <= _TOKEN_IDS:
        raise ValueError(f"root_capacity {root_capacity} does not hold token id {largest} of {path}: "
                         f"give {largest + 1} to {_TOKEN_IDS} (default: {largest + 1})")
    owned = assign_first_tokens(counts, shards)
    root = np.arange(root_capacity, dtype=np.uint16)
    os.makedirs(directory, exist_ok=True)
    names = [f"shard-{i:04d}-of-{shards:04d}.corvela" for i in range(shards)]
    outs = [os.path.join(directory, name) for name in names]
    ray = _ray()
    statistics: list[_Statistics]
    if smoothing_name == _INTERPOLATED and n >= 2:
        statistics = _exchange_left_extensions(path, n, owned, root, usable, outs, progress)
    else:
        fit = ray.remote(_fit_shard)
        fitted: list[tuple[str, _Statistics]] = _gather(
            [fit.remote(path, n, owned[i], root, usable, smoothing_name, outs[i]) for i in range(shards)],
            "fitting shards", progress)
        statistics = [f[1] for f in fitted]
    # Every shard is refitted with the figures of all shards (a kind that does not depend on them,
    # such as stupid backoff, stays as it is).
    counts_of_counts = np.sum([f[0] for f in statistics], axis=0, dtype=np.int64)
    predecessors = np.sum([f[1] for f in statistics], axis=0, dtype=np.int64)
    install = ray.remote(_install_statistics)
    _gather([install.remote(out, counts_of_counts, predecessors) for out in outs], "installing smoothing", progress)
    files = _gather([ray.remote(_describe_file).remote(out) for out in outs], "checksums", progress)
    manifest = {
        "format": MANIFEST_FORMAT,
        "build_id": uuid.uuid4().hex,
        "n_gram_max_length": n,
        "vocabulary_size": root_capacity,
        "windows": int(counts.sum()),
        "smoothing": files[0]["smoothing"],
        "shards": [{"file": name, "bytes": f["bytes"], "fingerprint": f["fingerprint"], "checksum": f["checksum"]}
                   for name, f in zip(names, files)],
    }
    # Written aside and renamed, so that a reader sees the old manifest or the whole new one.
    target = os.path.join(directory, MANIFEST)
    staging = f"{target}.tmp-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    try:
        with open(staging, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=1)
            f.flush()
            os.fsync(f.fileno())
        os.replace(staging, target)
    finally:
        if os.path.exists(staging):
            os.unlink(staging)
    return outs


_Followers = tuple[npt.NDArray[np.int64], npt.NDArray[np.uint16], npt.NDArray[np.uint32], npt.NDArray[np.uint8]]


class _ShardActor:
    """Holds some shard files, opened (memory-mapped) from their paths; a restarted actor checks
    and opens them again, and refuses a file that is not the one the manifest names."""

    def __init__(self, shards: list[_ShardFile]):
        self.paths = [s.path for s in shards]
        self.models = [s.open() for s in shards]

    def node_ip_address(self) -> str:
        """The address this actor's node registered with the cluster."""
        address: str = _ray().util.get_node_ip_address()
        return address


    def pid(self) -> int:
        return os.getpid()

    def describe(self) -> list[dict[str, Any]]:
        out = []
        for path, m in zip(self.paths, self.models):
            _, keys, counts, classes = m._followers([[]])
            root_children = np.zeros(len(keys), dtype=np.int64)  # the root's keys are 0 .. V - 1
            root_children[keys] = counts
            root_classes = np.zeros(len(keys), dtype=np.uint8)
            root_classes[keys] = classes
            out.append({
                "count_nodes": m.count_nodes(),
                "root_count": m.get_count([]),
                "root_children": root_children,
                "root_classes": root_classes,
                "smoothing": m.smoothing_parameters(),
                "statistics": _statistics(path, m),
                "rule_set": m.get_rule_set(),
            })
        return out

    def get_counts(self, requests: list[tuple[int, list[list[Optional[int]]]]]) -> list[npt.NDArray[np.int64]]:
        return [self.models[s].get_counts(patterns) if patterns else np.zeros(0, np.int64)
                for s, patterns in requests]

    def followers(self, requests: list[tuple[int, list[tuple[bool, npt.NDArray[np.int64]]]]]) -> list[list[_Followers]]:
        """Per request (local shard, groups of contexts: (adjusted, a 2-D array with -1 as the
        wildcard), one group per context length): PySmoothedTrie._followers of each group, or its
        _adjusted_followers where `adjusted`; flat arrays that the coordinator slices (a few arrays
        per call, not a few per context, to move)."""
        return [[self.models[s]._adjusted_followers(group) if adjusted else self.models[s]._followers(group)
                 for adjusted, group in groups] for s, groups in requests]

    def follower_summaries(
            self, requests: list[tuple[int, list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                                      npt.NDArray[np.uint16]]]]]) -> list[list[tuple[Any, ...]]]:
        """Per request (local shard, groups of (contexts, target offsets, targets)):
        PySmoothedTrie._follower_summaries of each group."""
        return [[self.models[s]._follower_summaries(*group) for group in groups] for s, groups in requests]


def _statistics(path: str, model: corvela.PySmoothedTrie) -> _Statistics:
    """The shard's _smoothing_statistics(); ShardError for a shard of a kind that reads left-extension
    counts when its file holds none (a shard cannot make them alone)."""
    try:
        return model._smoothing_statistics()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:  # noqa: BLE001  (the module's own error derives from BaseException)
        if model.smoothing_parameters()["name"] != _INTERPOLATED:
            raise
        raise ShardError(f"shard file {path} holds no left-extension counts, which {_INTERPOLATED} reads: "
                         "build the shards again") from None


def _read_manifest(location: str) -> tuple[str, dict[str, Any]]:
    """The directory and the checked contents of the manifest at `location` (its directory or the
    file). Refuses (ShardError, naming the file) one that is not JSON, lacks a field, lists no
    shards or has values of the wrong kind."""
    manifest_path = location if os.path.isfile(location) else os.path.join(location, MANIFEST)
    if not os.path.isfile(manifest_path):
        raise ShardError(f"no shard manifest at {manifest_path}")
    try:
        with open(manifest_path, "rb") as f:
            text = f.read(_MANIFEST_LIMIT + 1)
    except OSError as e:
        raise ShardError(f"shard manifest {manifest_path} cannot be read: {e.strerror}") from None
    if len(text) > _MANIFEST_LIMIT:
        raise ShardError(f"shard manifest {manifest_path} is larger than {_MANIFEST_LIMIT} bytes: not a manifest")
    try:
        document = json.loads(text.decode("utf-8"))
    except UnicodeDecodeError:
        raise ShardError(f"shard manifest {manifest_path} is not JSON (not UTF-8 text)") from None
    except json.JSONDecodeError as e:
        raise ShardError(f"shard manifest {manifest_path} is not JSON ({e.msg} at line {e.lineno}, "
                         f"column {e.colno})") from None
    _check_manifest(manifest_path, document)
    return os.path.dirname(os.path.abspath(manifest_path)), document


read_manifest = _read_manifest

# A manifest of a million shards stays below this size.
_MANIFEST_LIMIT = 1 << 28


def _check_manifest(manifest_path: str, document: Any) -> None:
    def fault(what: str) -> ShardError:
        return ShardError(f"shard manifest {manifest_path} {what}")

    def integer(value: Any, low: int) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= low

    if not isinstance(document, dict):
        raise fault(f"is a JSON {type(document).__name__}, not an object")
    if "shards" not in document:
        raise fault("names no shards (no field 'shards')")
    if "format" not in document or "build_id" not in document:
        raise fault("has no build id or shard checksums: it was written by an older corvela_ray; build the "
                    "shards again")
    if document["format"] != MANIFEST_FORMAT:
        raise fault(f"has format {document['format']!r}; this corvela_ray reads format {MANIFEST_FORMAT}")
    fields: dict[str, Callable[[Any], bool]] = {
        "build_id": lambda v: isinstance(v, str) and v != "",
        "n_gram_max_length": lambda v: integer(v, 1),
        "vocabulary_size": lambda v: integer(v, 0),
        "windows": lambda v: integer(v, 0),
        "smoothing": lambda v: isinstance(v, str),
        "shards": lambda v: isinstance(v, list),
    }
    for name, valid in fields.items():
        if name not in document:
            raise fault(f"lacks the field '{name}'")
        if not valid(document[name]):
            raise fault(f"has a bad value for '{name}': {json.dumps(document[name])[:80]}")
    shards = document["shards"]
    if not shards:
        raise fault("lists no shards")
    seen: set[str] = set()
    for i, entry in enumerate(shards):
        if not isinstance(entry, dict):
            raise fault(f"has a bad entry {i} in 'shards': not an object")
        file_name = entry.get("file")
        if not isinstance(file_name, str) or file_name in ("", ".", "..") or os.path.basename(file_name) != file_name:
            raise fault(f"has a bad entry {i} in 'shards': 'file' must name a file in the manifest's folder")
        if file_name in seen:
            raise fault(f"lists the shard file {file_name} twice")
        seen.add(file_name)
        if not integer(entry.get("bytes"), 0):
            raise fault(f"has a bad entry {i} in 'shards': 'bytes' must be a non-negative integer")
        for key in ("fingerprint", "checksum"):
            if not isinstance(entry.get(key), str):
                raise fault(f"has a bad entry {i} in 'shards': no '{key}'")


def _shard_files(directory: str, manifest: dict[str, Any]) -> list[_ShardFile]:
    """The manifest's shard files, each checked against its entry (ShardError)."""
    files = [_ShardFile(os.path.join(directory, e["file"]), e["bytes"], e["fingerprint"], manifest["build_id"])
             for e in manifest["shards"]]
    for f in files:
        if not os.path.isfile(f.path):
            raise ShardError(f"shard file {f.path} is missing")
        f.check()
    return files


def _get_or_shard_error(refs: list[Any]) -> list[Any]:
    """ray.get, except that an actor that could not start because one of its shard files was
    refused raises that ShardError, not Ray's actor error."""
    ray = _ray()
    try:
        return list(ray.get(refs))
    except ray.exceptions.RayActorError as e:
        refused = _refusal(e)
        if refused is None:
            raise
        raise ShardError(refused) from None
    except ray.exceptions.RayTaskError as e:
        cause = getattr(e, "cause", None)
        if isinstance(cause, ShardError):
            raise ShardError(str(cause)) from None
        raise


def _refusal(error: BaseException) -> Optional[str]:
    """The message of the ShardError that stopped an actor's start-up, found in Ray's error."""
    text = str(error)
    marker = "corvela_ray.ShardError: "
    at = text.rfind(marker)
    if at < 0:
        return None
    return text[at + len(marker):].strip().splitlines()[0]


# The followers of a query's contexts, as PySmoothedTrie._from_followers takes them: (patterns,
# lengths, offsets, keys, counts, classes).
_Table = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[Any],
               npt.NDArray[Any], npt.NDArray[np.uint8]]


def _engine(n: int, vocabulary_size: int, info: list[dict[str, Any]]) -> corvela.PySmoothedTrie:
    """A model of n-grams up to n over V tokens with no windows, holding the smoothing of the
    shards: estimated from their summed figures exactly as build_shards estimated it."""
    parameters = info[0]["smoothing"]
    engine = corvela.PySmoothedTrie(n, 0)
    engine.fit(np.zeros(0, dtype=np.uint16), n, vocabulary_size, None, str(parameters["name"]))
    counts_of_counts = np.sum([i["statistics"][0] for i in info], axis=0, dtype=np.int64)
    predecessors = np.sum([i["statistics"][1] for i in info], axis=0, dtype=np.int64)
    engine._set_smoothing_statistics(counts_of_counts, predecessors)
    if not _same(engine.smoothing_parameters(), parameters):
        raise ShardError("the shards' smoothing parameters are not those of the shards' summed figures: "
                         "the shard files are not one model")
    return engine


class ShardedModel:
    """A model whose shard files are served by Ray actors; answers like PySmoothedTrie.

    Remote calls are batched: one call per actor per query batch. A call whose actor dies is
    retried on the restarted actor; any failure that remains raises, never a partial sum."""

    def __init__(self, actors: list[Any], placement: list[tuple[int, int]], info: list[dict[str, Any]],
                 windows: int, n_gram_max_length: int):
        self.n_gram_max_length = n_gram_max_length
        # Levels below the root: nothing follows a context of this many elements.
        self.depth = n_gram_max_length
        self._actors = actors
        self._placement = placement  # shard -> (actor, local index)
        self._after_submit: Optional[Callable[[], None]] = None
        first = info[0]
        self.vocabulary_size = len(first["root_children"])
        self.rule_set: list[str] = list(first["rule_set"])
        root_children = np.stack([i["root_children"] for i in info])
        owners = root_children > 0
        if (owners.sum(axis=0) > 1).any():
            raise ShardError("two shards count windows of the same first token; the shard files are not one model")
        self.root_count = int(sum(i["root_count"] for i in info))
        if self.root_count != windows:
            raise ShardError(f"the shards count {self.root_count} windows, the manifest {windows}: "
                             "a shard file is missing or from another model")
        self._owner = np.zeros(_TOKEN_IDS, dtype=np.int64)
        self._owner[: self.vocabulary_size] = np.argmax(owners, axis=0)
        self._root_children = root_children.sum(axis=0)
        # A root child's class is its owner's (the other shards hold it with count 0).
        v = np.arange(self.vocabulary_size)
        self._root_classes = np.stack([i["root_classes"] for i in info])[self._owner[v], v]
        # Every shard has the root and all V root children; deeper nodes lie in one shard each.
        self._count_nodes = [int(x) for x in np.sum([i["count_nodes"] for i in info], axis=0)]
        self._count_nodes[0] = 1
        if len(self._count_nodes) > 1:
            self._count_nodes[1] = self.vocabulary_size
        self.smoothing: dict[str, Any] = first["smoothing"]
        # Smoothed, this kind reads left-extension counts below the top order.
        self._adjusted = self.smoothing.get("name") == _INTERPOLATED
        self._engine = _engine(n_gram_max_length, self.vocabulary_size, info)

    @classmethod
    def open(cls, location: str | os.PathLike[str], shards_per_actor: int = 1, max_restarts: int = -1,
             actor_options: Optional[dict[str, Any]] = None) -> "ShardedModel":
        """Open the shards listed in the manifest at `location` (its directory or the file) on
        ceil(S / shards_per_actor) actors. Refuses (ShardError) a manifest that cannot be read, a
        missing shard file, one whose size or checksum is not the manifest's (an actor checks again
        whenever it restarts), shards that disagree on n, the vocabulary, the smoothing parameters
        or the ruleset, and a manifest whose n, vocabulary, smoothing or window count the shard
        files do not have."""
        ray = _ray()
        directory, manifest = _read_manifest(os.fspath(location))
        if shards_per_actor < 1:
            raise ValueError("shards_per_actor must be at least 1")
        files = _shard_files(directory, manifest)
        paths = [f.path for f in files]
        groups = [files[i:i + shards_per_actor] for i in range(0, len(files), shards_per_actor)]
        actor_class = ray.remote(_ShardActor).options(
            max_restarts=max_restarts, max_task_retries=-1, **(actor_options or {}))
        actors = [actor_class.remote(g) for g in groups]
        placement = [(i // shards_per_actor, i % shards_per_actor) for i in range(len(paths))]
        described = _get_or_shard_error([a.describe.remote() for a in actors])
        info = [described[a][s] for a, s in placement]
        _check_agreement(paths, info, manifest)
        return cls(actors, placement, info, int(manifest["windows"]), int(manifest["n_gram_max_length"]))

    # ---- remote calls ---------------------------------------------------------------------------

    def _call(self, method: str, by_shard: dict[int, Any]) -> dict[int, Any]:
        """One remote call per actor with the requests of its shards; results by shard. An actor
        that restarts and finds a shard file changed raises ShardError."""
        per_actor: dict[int, list[tuple[int, Any]]] = {}
        for shard, request in by_shard.items():
            actor, local = self._placement[shard]
            per_actor.setdefault(actor, []).append((shard, (local, request)))
        refs = {a: getattr(self._actors[a], method).remote([r for _, r in reqs]) for a, reqs in per_actor.items()}
        if self._after_submit is not None:
            self._after_submit()
        out: dict[int, Any] = {}
        results = _get_or_shard_error(list(refs.values()))
        for (a, reqs), res in zip(((a, per_actor[a]) for a in refs), results):
            for (shard, _), r in zip(reqs, res):
                out[shard] = r
        return out

    def _route(self, first: Optional[int]) -> list[int]:
        if first is None:
            return list(range(len(self._placement)))
        return [int(self._owner[first])]

    # ---- counts ---------------------------------------------------------------------------------

    def get_count(self, rule: Sequence[Optional[int]]) -> int:
        """Count of one pattern; None is a wildcard."""
        return int(self.get_counts([list(rule)])[0])

    def get_counts(self, patterns: Any) -> npt.NDArray[np.int64]:
        """Counts of many patterns (a 2-D integer array with -1 as the wildcard, or a list of
        patterns), int64, summed in 64 bits across shards."""
        rows = _patterns(patterns)
        out = np.zeros(len(rows), dtype=np.int64)
        by_shard: dict[int, list[list[Optional[int]]]] = {}
        where: dict[int, list[int]] = {}
        for i, p in enumerate(rows):
            if not p:
                out[i] = self.root_count
                continue
            for s in self._route(p[0]):
                by_shard.setdefault(s, []).append(p)
                where.setdefault(s, []).append(i)
        for s, counts in self._call("get_counts", by_shard).items():
            np.add.at(out, where[s], counts)
        return out

    def count_nodes(self) -> list[int]:
        """1, then the number of nodes at depths 1 .. n - 1 of the whole model."""
        return list(self._count_nodes)

    def count_maps(self, patterns: Any) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8]]:
        """Next-token counts (int64, (patterns, V)) and classes (uint8: bit 1 / 2 / 4 when a
        token follows some matched node with count 1 / 2 / other) of many patterns."""
        rows = [tuple(r) for r in _patterns(patterns)]
        distinct = list(dict.fromkeys(rows))
        width = max((len(r) for r in distinct), default=0)
        matrix = np.full((len(distinct), width), -1, dtype=np.int64)
        for i, r in enumerate(distinct):
            matrix[i, :len(r)] = [-1 if x is None else x for x in r]
        lengths = np.array([len(r) for r in distinct], dtype=np.int64)
        _, _, offsets, keys, counts, classes, order = self._merged_followers(matrix, lengths)
        slot_of = {int(i): slot for slot, i in enumerate(order.tolist())}
        index_of = {r: i for i, r in enumerate(distinct)}
        v = self.vocabulary_size
        out_counts = np.zeros((len(rows), v), dtype=np.int64)
        out_classes = np.zeros((len(rows), v), dtype=np.uint8)
        for i, r in enumerate(rows):
            slot = slot_of[index_of[r]]
            a, b = int(offsets[slot]), int(offsets[slot + 1])
            out_counts[i, keys[a:b]] = counts[a:b]
            out_classes[i, keys[a:b]] = classes[a:b]
        return out_counts, out_classes

    # ---- followers ------------------------------------------------------------------------------

    @staticmethod
    def _held(patterns: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64],
              below_top: npt.NDArray[np.bool_]) -> tuple[npt.NDArray[np.bool_], npt.NDArray[np.int64]]:
        """Which contexts one shard answers whole, and the token that routes each: a context with a
        concrete first element, by it; one read as left-extension counts (`below_top`), when it is
        leading wildcards and then tokens only, by its first token."""
        m = len(lengths)
        width = patterns.shape[1]
        if width == 0:
            return np.zeros(m, dtype=bool), np.zeros(m, dtype=np.int64)
        columns = np.arange(width)[None, :]
        inside = columns < lengths[:, None]
        concrete = (patterns >= 0) & inside
        lead = np.argmax(concrete, axis=1)  # the first token's column (0 where there is none)
        inner_wild = ((patterns < 0) & inside & (columns > lead[:, None])).any(axis=1)
        first = patterns[:, 0]
        held = np.where(below_top, concrete.any(axis=1) & ~inner_wild, (lengths > 0) & (first >= 0))
        route = np.where(below_top, patterns[np.arange(m), lead], first)
        return held, np.maximum(route, 0)

    def _merged_followers(self, patterns: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64],
                          adjusted: bool = False) -> tuple[
            npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[Any],
            npt.NDArray[Any], npt.NDArray[np.uint8], npt.NDArray[np.int64]]:
        """The followers of every context (row i of `patterns`, its first lengths[i] elements, -1
        for a wildcard): a context with a concrete first element from the shard that owns it, a
        wildcard one summed over every shard (counts in 64 bits, class bits united), the empty one
        from the root counts. With `adjusted` (interpolated Kneser-Ney, smoothed), a context below
        the top order gets its left-extension counts instead: leading wildcards and then tokens
        from the shard the first token routes to, any other summed over every shard; and every
        follower is classed by its count, as that kind classes them. Returns the table
        _from_followers takes, plus the row of each entry."""
        m = len(lengths)
        nonempty = lengths > 0
        below_top = nonempty & (lengths < self.n_gram_max_length - 1) if adjusted else np.zeros(m, dtype=bool)
        held, route = self._held(patterns, lengths, below_top)
        wild = np.flatnonzero(nonempty & ~held)
        owned = np.flatnonzero(held)
        owner = self._owner[route[owned]] if owned.size else np.zeros(0, dtype=np.int64)
        groups: dict[int, list[tuple[npt.NDArray[np.int64], bool, bool]]] = {}
        for s in range(len(self._placement)):
            for idx, is_wild in ((owned[owner == s], False), (wild, True)):
                for is_adjusted in (False, True):
                    part = idx[below_top[idx] == is_adjusted]
                    for length in np.unique(lengths[part]).tolist():
                        groups.setdefault(s, []).append((part[lengths[part] == length], is_wild, is_adjusted))
        requests = {s: [(a, patterns[idx, :int(lengths[idx[0]])]) for idx, _, a in g] for s, g in groups.items()}
        replies = self._call("followers", requests) if requests else {}

        ids: list[npt.NDArray[np.int64]] = []
        starts: list[npt.NDArray[np.int64]] = []
        keys: list[npt.NDArray[Any]] = []
        counts: list[npt.NDArray[Any]] = []
        classes: list[npt.NDArray[np.uint8]] = []
        parts: list[tuple[npt.NDArray[np.int64], npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[np.uint8]]] = []
        at = 0
        for s, g in groups.items():
            for (idx, is_wild, _), (off, k, c, b) in zip(g, replies[s]):
                if is_wild:
                    parts.append((np.repeat(idx, np.diff(off)), k, c, b))
                    continue
                ids.append(idx)
                starts.append(off[:-1] + at)
                keys.append(k)
                counts.append(c)
                classes.append(b)
                at += len(k)
        if wild.size:
            ctx = np.concatenate([p[0] for p in parts])
            k_all = np.concatenate([p[1] for p in parts])
            c_all = np.concatenate([p[2] for p in parts]).astype(np.int64)  # summed in 64 bits
            b_all = np.concatenate([p[3] for p in parts])
            order = np.lexsort((k_all, ctx))
            ctx, k_all, c_all, b_all = ctx[order], k_all[order], c_all[order], b_all[order]
            head = np.ones(len(ctx), dtype=bool)
            head[1:] = (ctx[1:] != ctx[:-1]) | (k_all[1:] != k_all[:-1])
            heads = np.flatnonzero(head)
            merged_ctx = ctx[heads]
            keys.append(k_all[heads])
            counts.append(np.add.reduceat(c_all, heads) if heads.size else c_all[:0])
            classes.append(np.bitwise_or.reduceat(b_all, heads) if heads.size else b_all[:0])
            ids.append(wild)  # ascending, as the merged entries are
            starts.append(np.searchsorted(merged_ctx, wild) + at)
            at += len(heads)
        empty = np.flatnonzero(~nonempty)
        if empty.size:
            root = self._root_children.astype(np.int64)
            ids.append(empty[:1])
            starts.append(np.array([at], dtype=np.int64))
            keys.append(np.arange(self.vocabulary_size, dtype=np.uint16))
            counts.append(root)
            classes.append(self._root_classes)
            at += self.vocabulary_size
        order_all = np.concatenate(ids) if ids else np.zeros(0, dtype=np.int64)
        offsets = np.concatenate(starts + [np.array([at], dtype=np.int64)]).astype(np.int64)
        all_counts = np.concatenate(counts) if counts else np.zeros(0, dtype=np.uint32)
        # The model's counts are 32-bit: sums that fit are handed over as such (others are refused
        # by _from_followers).
        if all_counts.dtype != np.uint32 and (all_counts.size == 0 or int(all_counts.max()) <= 0xFFFFFFFF):
            all_counts = all_counts.astype(np.uint32)
        all_classes = np.concatenate(classes) if classes else np.zeros(0, dtype=np.uint8)
        if adjusted:
            all_classes = np.where(all_counts > 0, _count_classes(all_counts), all_classes).astype(np.uint8)
        return (patterns[order_all], lengths[order_all], offsets,
                np.concatenate(keys) if keys else np.zeros(0, dtype=np.uint16),
                all_counts, all_classes, order_all)

    def _table(self, tokens: Any, positions: Any, rules: list[str], smoothed: bool) -> _Table:
        """The followers of every context the query of these positions reads."""
        patterns, lengths = self._engine._backoff_contexts(tokens, positions, rules, smoothed)
        p, n, offsets, keys, counts, classes, _ = self._merged_followers(patterns, lengths, smoothed and self._adjusted)
        return p, n, offsets, keys, counts, classes

    def _score_table(self, tokens: Any, rules: list[str], smoothed: bool) -> tuple[Any, ...]:
        """The followers a score reads: for a context one shard holds whole (a concrete first
        token), a summary from that shard (statistics, the sum of the discounted shares and the
        counts of the tokens scored after it); the other contexts' followers whole, merged."""
        patterns, lengths, target_offsets, targets = self._engine._backoff_contexts(tokens, None, rules, smoothed, True)
        adjusted = smoothed and self._adjusted
        # A model whose scores read whole distributions; or relative frequencies of a kind whose
        # shards summarise the counts its orders read, not the raw ones.
        if target_offsets is None or (self._adjusted and not smoothed):
            return self._merged_followers(patterns, lengths, adjusted)[:6]
        m = len(lengths)
        below_top = (lengths > 0) & (lengths < self.n_gram_max_length - 1) if adjusted else np.zeros(m, dtype=bool)
        is_held, route = self._held(patterns, lengths, below_top)
        held, rest = np.flatnonzero(is_held), np.flatnonzero(~is_held)
        whole = self._merged_followers(patterns[rest], lengths[rest], adjusted)
        owner = self._owner[route[held]] if held.size else np.zeros(0, dtype=np.int64)
        groups: dict[int, list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.uint16]]]] = {}
        rows: dict[int, list[npt.NDArray[np.int64]]] = {}
        for s in range(len(self._placement)):
            idx = held[owner == s]
            for length in np.unique(lengths[idx]).tolist():
                sel = idx[lengths[idx] == length]
                starts = target_offsets[sel]
                sizes = target_offsets[sel + 1] - starts
                local = np.zeros(len(sel) + 1, dtype=np.int64)
                local[1:] = np.cumsum(sizes)
                flat = np.repeat(starts - local[:-1], sizes) + np.arange(local[-1])
                groups.setdefault(s, []).append((patterns[sel, :length], local, targets[flat]))
                rows.setdefault(s, []).append(sel)
        replies = self._call("follower_summaries", groups) if groups else {}
        w_patterns, w_lengths, w_offsets, w_keys, w_counts, w_classes, _ = whole
        parts_rows = [w_patterns]
        parts_lengths = [w_lengths]
        starts_list = [w_offsets[:-1]]
        keys_list: list[npt.NDArray[Any]] = [w_keys]
        counts_list: list[npt.NDArray[Any]] = [w_counts]
        stats_list = [np.full((len(w_lengths), 4), -1, dtype=np.int64)]
        kept_list = [np.zeros(len(w_lengths))]
        at = int(w_offsets[-1])
        for s, g in groups.items():
            for sel, (_, local, tgt), (stats, kept, counts) in zip(rows[s], g, replies[s]):
                parts_rows.append(patterns[sel])
                parts_lengths.append(lengths[sel])
                starts_list.append(local[:-1] + at)
                keys_list.append(tgt)
                counts_list.append(counts)
                stats_list.append(stats)
                kept_list.append(kept)
                at += len(tgt)
        keys = np.concatenate(keys_list)
        counts_all = np.concatenate(counts_list)
        classes = np.concatenate([w_classes, np.full(len(keys) - len(w_classes), 4, dtype=np.uint8)])
        offsets = np.concatenate(starts_list + [np.array([at], dtype=np.int64)]).astype(np.int64)
        return (np.concatenate(parts_rows), np.concatenate(parts_lengths), offsets, keys, counts_all, classes,
                np.concatenate(stats_list), np.concatenate(kept_list))

    def _rules(self, rule_set: Optional[Sequence[str]]) -> list[str]:
        return list(self.rule_set if rule_set is None else rule_set)

    # ---- queries: answered by the extension from the merged followers ---------------------------

    def distributions(self, history: Any, rule_set: Optional[Sequence[str]] = None,
                      smoothed: bool = True) -> npt.NDArray[np.float64]:
        """Next-token distributions of every rule for one history: float64 (rules, V); NaN rows
        for rules longer than the history."""
        rules = self._rules(rule_set)
        h = np.asarray(history).ravel()
        table = self._table(h, [len(h)], rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine._from_followers(table, "distributions", h, None, rules, smoothed)
        return out

    def score(self, tokens: Any, rule_set: Optional[Sequence[str]] = None,
              smoothed: bool = True) -> npt.NDArray[np.float64]:
        """Probability of tokens[t] after tokens[:t] per rule: float64 (len(tokens), rules); NaN
        where a rule is longer than the history. What the score reads of the followers of every
        context and of its shorter contexts is fetched in one remote call per actor."""
        rules = self._rules(rule_set)
        table = self._score_table(tokens, rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine._from_followers(table, "score", tokens, None, rules, smoothed)
        return out

    def perplexity(self, tokens: Any, rule: str, smoothed: bool = True) -> float:
        """exp of the mean negative log probability of one rule over the positions it answers;
        infinite, with a RuntimeWarning, where the rule gives a token probability 0."""
        table = self._score_table(tokens, [rule], smoothed)
        return float(self._engine._from_followers(table, "perplexity", tokens, None, [rule], smoothed))

    def top_k(self, tokens: Any, k: int, positions: Any = None, rule_set: Optional[Sequence[str]] = None,
              smoothed: bool = True) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
        """The k most probable next tokens per rule at each position (a history length): ids and
        probabilities of shape (positions, rules, k), ties by lower id, -1 / NaN padding."""
        rules = self._rules(rule_set)
        table = self._table(tokens, positions, rules, smoothed)
        ids, probs = self._engine._from_followers(table, "top_k", tokens, positions, rules, smoothed, k)
        return ids, probs

    def rule_distances(self, tokens: Any, positions: Any, reference: Any, rule_set: Optional[Sequence[str]] = None,
                       metric: str = "tv", smoothed: bool = True) -> npt.NDArray[np.float64]:
        """Distance of every rule's distribution to reference[i] (shape (positions, V)) at each
        position: total variation, or KL(reference || rule) in nats; NaN where a rule is longer
        than the history."""
        rules = self._rules(rule_set)
        table = self._table(tokens, positions, rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine._from_followers(
            table, "rule_distances", tokens, positions, rules, smoothed, None, reference, metric)
        return out


def _count_classes(counts: npt.NDArray[Any]) -> npt.NDArray[np.uint8]:
    """The class bit of each count: 1 for 1, 2 for 2, 4 for more, 0 for 0."""
    c = counts.astype(np.int64)
    return np.where(c >= 3, 4, c).astype(np.uint8)


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.shape == b.shape and bool((a == b).all())
    return bool(a == b)


def _patterns(patterns: Any) -> list[list[Optional[int]]]:
    if isinstance(patterns, np.ndarray) and patterns.ndim == 2:
        return [[None if x < 0 else int(x) for x in row] for row in patterns.tolist()]
    return [[None if x is None else int(x) for x in p] for p in patterns]


def _check_agreement(paths: list[str], info: list[dict[str, Any]], manifest: dict[str, Any]) -> None:
    ref = info[0]
    for p, i in zip(paths, info):
        if len(i["count_nodes"]) != len(ref["count_nodes"]):
            raise ShardError(f"shard {p} has another n_gram_max_length than {paths[0]}")
        if len(i["root_children"]) != len(ref["root_children"]):
            raise ShardError(f"shard {p} has another vocabulary size than {paths[0]}")
        if not _same(i["smoothing"], ref["smoothing"]):
            raise ShardError(f"shard {p} has other smoothing parameters than {paths[0]}")
        if i["rule_set"] != ref["rule_set"]:
            raise ShardError(f"shard {p} has another ruleset than {paths[0]}")
    # The manifest is a claim about the files; the files decide. (The window count is compared
    # with the shards' root counts when the model is made.)
    where = f"the shard files in {os.path.dirname(paths[0])}"
    if len(ref["count_nodes"]) != manifest["n_gram_max_length"]:
        raise ShardError(f"{where} have n_gram_max_length {len(ref['count_nodes'])}, the manifest says "
                         f"{manifest['n_gram_max_length']}")
    if len(ref["root_children"]) != manifest["vocabulary_size"]:
        raise ShardError(f"{where} have vocabulary size {len(ref['root_children'])}, the manifest says "
                         f"{manifest['vocabulary_size']}")
    if ref["smoothing"].get("name") != manifest["smoothing"]:
        raise ShardError(f"the shards' smoothing is not the manifest's {manifest['smoothing']}")
