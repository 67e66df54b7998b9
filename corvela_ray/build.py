"""Building the shard files of a token file: first tokens counted and assigned to shards, one Ray
task per shard, the smoothing estimated from the summed figures of all shards, then the manifest."""

from __future__ import annotations

import heapq
import json
import os
import uuid
from collections.abc import Callable
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import corvela

from ._shared import _INTERPOLATED, _TOKEN_IDS, _Statistics, _ray
from .manifest import MANIFEST, MANIFEST_FORMAT, shard_checksum, shard_fingerprint

# Tokens per task of the first-token count.
_COUNT_SLICE = 1 << 24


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


def _fit_shard(path: str, n: int, owned: npt.NDArray[np.uint16], root: npt.NDArray[np.uint16], usable: int,
               smoothing_name: Optional[str], out: str) -> tuple[str, _Statistics]:
    """Fits and saves one shard; returns its smoothing kind and the figures smoothing is estimated from."""
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    model._fit_shard(tokens, n, owned, root, usable, smoothing_name)
    model.save_model(out)
    return str(model.smoothing_parameters()["name"]), model._smoothing_statistics()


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
