"""A corvela model split by first token over several model files, built and served on Ray.

Every window (n-gram) belongs to the shard that owns its first token, so every trie node below the
root lies in exactly one shard. Counts of a pattern with a concrete first element come from one
shard; a wildcard first element or the empty pattern sums every shard (in 64 bits). The Kneser-Ney
discounts and base distribution are estimated once from the summed figures of all shards and
stored in every shard file, so they are those of a single fit of the same tokens.

The coordinator only routes contexts to the shards that hold them and sums their followers (in 64
bits); the smoothing recursion, top-k lists, distances and perplexity run in the extension's own
code (PySmoothedTrie.from_followers of a model that holds the smoothing parameters only), the same
code that answers a single model.

    shards = corvela_ray.build_shards("corpus.u16", "model/", n_gram_max_length=4, shards=4,
                                      root_capacity=50257)
    model = corvela_ray.ShardedModel.open("model/", shards_per_actor=2)
    model.get_count([None, 17]); model.score(tokens)
"""

from __future__ import annotations

import heapq
import json
import os
from collections.abc import Callable, Sequence
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import corvela

__all__ = ["build_shards", "first_token_counts", "assign_first_tokens", "ShardedModel", "ShardError"]

MANIFEST = "manifest.json"
_TOKEN_IDS = 1 << 16
# Tokens per task of the first-token count.
_COUNT_SLICE = 1 << 24


class ShardError(ValueError):
    """A set of shard files that cannot be served as one model."""


def _ray() -> Any:
    import ray

    return ray


def _usable(path: str | os.PathLike[str], max_tokens: Optional[int]) -> int:
    size = os.path.getsize(path) // 2
    return size if max_tokens is None else min(size, max_tokens)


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
    model.fit_shard(tokens, n, owned, root, usable, smoothing_name)
    model.save_model(out)
    return str(model.smoothing_parameters()["name"]), model.smoothing_statistics()


def _install_statistics(out: str, counts_of_counts: npt.NDArray[np.int64],
                        predecessors: npt.NDArray[np.int64]) -> None:
    model = corvela.PySmoothedTrie.open(out)
    model.set_smoothing_statistics(counts_of_counts, predecessors)
    model.save_model(out)


def build_shards(path: str | os.PathLike[str], directory: str | os.PathLike[str], n_gram_max_length: int,
                 shards: int, root_capacity: int = 0, max_tokens: Optional[int] = None,
                 smoothing_name: Optional[str] = None) -> list[str]:
    """Fit the model of the uint16 token file `path` (as PySmoothedTrie.fit with these arguments
    would) as `shards` model files in `directory`, plus a manifest; returns the shard paths.

    One Ray task per shard reads the whole file (it must be readable on every node) and counts
    only the windows whose first token its shard owns. Every shard's root holds the whole
    vocabulary (count 0 for the tokens it does not own)."""
    ray = _ray()
    n = n_gram_max_length
    if n < 1:
        raise ValueError("n_gram_max_length must be at least 1")
    path = os.path.abspath(path)
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    usable = _usable(path, max_tokens)
    counts = first_token_counts(path, n, usable)
    owned = assign_first_tokens(counts, shards)
    root_ids = counts > 0
    root_ids[: min(root_capacity, _TOKEN_IDS)] = True
    root = np.nonzero(root_ids)[0].astype(np.uint16)
    names = [f"shard-{i:04d}-of-{shards:04d}.corvela" for i in range(shards)]
    outs = [os.path.join(directory, name) for name in names]
    fit = ray.remote(_fit_shard)
    fitted: list[tuple[str, _Statistics]] = ray.get(
        [fit.remote(path, n, owned[i], root, usable, smoothing_name, outs[i]) for i in range(shards)])
    # Every shard is refitted with the figures of all shards (a kind that does not depend on them,
    # such as stupid backoff, stays as it is).
    counts_of_counts = np.sum([f[1][0] for f in fitted], axis=0, dtype=np.int64)
    predecessors = np.sum([f[1][1] for f in fitted], axis=0, dtype=np.int64)
    install = ray.remote(_install_statistics)
    ray.get([install.remote(out, counts_of_counts, predecessors) for out in outs])
    manifest = {
        "n_gram_max_length": n,
        "windows": int(counts.sum()),
        "shards": names,
        "smoothing": fitted[0][0],
    }
    with open(os.path.join(directory, MANIFEST), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
    return outs


_Followers = tuple[npt.NDArray[np.int64], npt.NDArray[np.uint16], npt.NDArray[np.uint32], npt.NDArray[np.uint8]]


class _ShardActor:
    """Holds some shard files, opened (memory-mapped) from their paths; a restarted actor opens
    them again."""

    def __init__(self, paths: list[str]):
        self.models = [corvela.PySmoothedTrie.open(p) for p in paths]

    def pid(self) -> int:
        return os.getpid()

    def describe(self) -> list[dict[str, Any]]:
        out = []
        for m in self.models:
            _, keys, counts, classes = m.followers([[]])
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
                "statistics": m.smoothing_statistics(),
                "rule_set": m.get_rule_set(),
            })
        return out

    def get_counts(self, requests: list[tuple[int, list[list[Optional[int]]]]]) -> list[npt.NDArray[np.int64]]:
        return [self.models[s].get_counts(patterns) if patterns else np.zeros(0, np.int64)
                for s, patterns in requests]

    def followers(self, requests: list[tuple[int, list[npt.NDArray[np.int64]]]]) -> list[list[_Followers]]:
        """Per request (local shard, groups of contexts: 2-D arrays with -1 as the wildcard, one
        array per context length): PySmoothedTrie.followers of each group, flat arrays that the
        coordinator slices (a few arrays per call, not a few per context, to move)."""
        return [[self.models[s].followers(group) for group in groups] for s, groups in requests]

    def follower_summaries(
            self, requests: list[tuple[int, list[tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                                      npt.NDArray[np.uint16]]]]]) -> list[list[tuple[Any, ...]]]:
        """Per request (local shard, groups of (contexts, target offsets, targets)):
        PySmoothedTrie.follower_summaries of each group."""
        return [[self.models[s].follower_summaries(*group) for group in groups] for s, groups in requests]


def _read_manifest(location: str) -> tuple[str, dict[str, Any]]:
    manifest_path = location if os.path.isfile(location) else os.path.join(location, MANIFEST)
    if not os.path.isfile(manifest_path):
        raise ShardError(f"no shard manifest at {manifest_path}")
    with open(manifest_path, encoding="utf-8") as f:
        return os.path.dirname(os.path.abspath(manifest_path)), json.load(f)


# The followers of a query's contexts, as PySmoothedTrie.from_followers takes them: (patterns,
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
    engine.set_smoothing_statistics(counts_of_counts, predecessors)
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
        self._engine = _engine(n_gram_max_length, self.vocabulary_size, info)

    @classmethod
    def open(cls, location: str | os.PathLike[str], shards_per_actor: int = 1, max_restarts: int = -1,
             actor_options: Optional[dict[str, Any]] = None) -> "ShardedModel":
        """Open the shards listed in the manifest at `location` (its directory or the file) on
        ceil(S / shards_per_actor) actors. Refuses (ShardError) a missing shard file and shards
        that disagree on n, the vocabulary, the smoothing parameters or the ruleset."""
        ray = _ray()
        directory, manifest = _read_manifest(os.fspath(location))
        paths = [os.path.join(directory, name) for name in manifest["shards"]]
        for p in paths:
            if not os.path.isfile(p):
                raise ShardError(f"shard file {p} is missing")
        if shards_per_actor < 1:
            raise ValueError("shards_per_actor must be at least 1")
        groups = [paths[i:i + shards_per_actor] for i in range(0, len(paths), shards_per_actor)]
        actor_class = ray.remote(_ShardActor).options(
            max_restarts=max_restarts, max_task_retries=-1, **(actor_options or {}))
        actors = [actor_class.remote(g) for g in groups]
        placement = [(i // shards_per_actor, i % shards_per_actor) for i in range(len(paths))]
        described = ray.get([a.describe.remote() for a in actors])
        info = [described[a][s] for a, s in placement]
        _check_agreement(paths, info, manifest)
        return cls(actors, placement, info, int(manifest["windows"]), int(manifest["n_gram_max_length"]))

    # ---- remote calls ---------------------------------------------------------------------------

    def _call(self, method: str, by_shard: dict[int, Any]) -> dict[int, Any]:
        """One remote call per actor with the requests of its shards; results by shard."""
        ray = _ray()
        per_actor: dict[int, list[tuple[int, Any]]] = {}
        for shard, request in by_shard.items():
            actor, local = self._placement[shard]
            per_actor.setdefault(actor, []).append((shard, (local, request)))
        refs = {a: getattr(self._actors[a], method).remote([r for _, r in reqs]) for a, reqs in per_actor.items()}
        if self._after_submit is not None:
            self._after_submit()
        out: dict[int, Any] = {}
        results = ray.get(list(refs.values()))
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

    def _merged_followers(self, patterns: npt.NDArray[np.int64], lengths: npt.NDArray[np.int64]) -> tuple[
            npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[Any],
            npt.NDArray[Any], npt.NDArray[np.uint8], npt.NDArray[np.int64]]:
        """The followers of every context (row i of `patterns`, its first lengths[i] elements, -1
        for a wildcard): a context with a concrete first element from the shard that owns it, a
        wildcard one summed over every shard (counts in 64 bits, class bits united), the empty one
        from the root counts. Returns the table from_followers takes, plus the row of each entry."""
        m = len(lengths)
        width = patterns.shape[1]
        first = patterns[:, 0] if width else np.full(m, -1, dtype=np.int64)
        nonempty = lengths > 0
        wild = np.flatnonzero(nonempty & (first < 0))
        owned = np.flatnonzero(nonempty & (first >= 0))
        owner = self._owner[first[owned]] if owned.size else np.zeros(0, dtype=np.int64)
        groups: dict[int, list[tuple[npt.NDArray[np.int64], bool]]] = {}
        for s in range(len(self._placement)):
            for idx, is_wild in ((owned[owner == s], False), (wild, True)):
                for length in np.unique(lengths[idx]).tolist():
                    groups.setdefault(s, []).append((idx[lengths[idx] == length], is_wild))
        requests = {s: [patterns[idx, :int(lengths[idx[0]])] for idx, _ in g] for s, g in groups.items()}
        replies = self._call("followers", requests) if requests else {}

        ids: list[npt.NDArray[np.int64]] = []
        starts: list[npt.NDArray[np.int64]] = []
        keys: list[npt.NDArray[Any]] = []
        counts: list[npt.NDArray[Any]] = []
        classes: list[npt.NDArray[np.uint8]] = []
        parts: list[tuple[npt.NDArray[np.int64], npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[np.uint8]]] = []
        at = 0
        for s, g in groups.items():
            for (idx, is_wild), (off, k, c, b) in zip(g, replies[s]):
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
        # by from_followers).
        if all_counts.dtype != np.uint32 and (all_counts.size == 0 or int(all_counts.max()) <= 0xFFFFFFFF):
            all_counts = all_counts.astype(np.uint32)
        return (patterns[order_all], lengths[order_all], offsets,
                np.concatenate(keys) if keys else np.zeros(0, dtype=np.uint16),
                all_counts,
                np.concatenate(classes) if classes else np.zeros(0, dtype=np.uint8),
                order_all)

    def _table(self, tokens: Any, positions: Any, rules: list[str], smoothed: bool) -> _Table:
        """The followers of every context the query of these positions reads."""
        patterns, lengths = self._engine.backoff_contexts(tokens, positions, rules, smoothed)
        p, n, offsets, keys, counts, classes, _ = self._merged_followers(patterns, lengths)
        return p, n, offsets, keys, counts, classes

    def _score_table(self, tokens: Any, rules: list[str], smoothed: bool) -> tuple[Any, ...]:
        """The followers a score reads: for a context one shard holds whole (a concrete first
        token), a summary from that shard (statistics, the sum of the discounted shares and the
        counts of the tokens scored after it); the other contexts' followers whole, merged."""
        patterns, lengths, target_offsets, targets = self._engine.backoff_contexts(tokens, None, rules, smoothed, True)
        if target_offsets is None:  # a model whose scores read whole distributions
            return self._merged_followers(patterns, lengths)[:6]
        m = len(lengths)
        first = patterns[:, 0] if patterns.shape[1] else np.full(m, -1, dtype=np.int64)
        is_held = (lengths > 0) & (first >= 0)
        held, rest = np.flatnonzero(is_held), np.flatnonzero(~is_held)
        whole = self._merged_followers(patterns[rest], lengths[rest])
        owner = self._owner[first[held]] if held.size else np.zeros(0, dtype=np.int64)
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
        out: npt.NDArray[np.float64] = self._engine.from_followers(table, "distributions", h, None, rules, smoothed)
        return out

    def score(self, tokens: Any, rule_set: Optional[Sequence[str]] = None,
              smoothed: bool = True) -> npt.NDArray[np.float64]:
        """Probability of tokens[t] after tokens[:t] per rule: float64 (len(tokens), rules); NaN
        where a rule is longer than the history. What the score reads of the followers of every
        context and of its shorter contexts is fetched in one remote call per actor."""
        rules = self._rules(rule_set)
        table = self._score_table(tokens, rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine.from_followers(table, "score", tokens, None, rules, smoothed)
        return out

    def perplexity(self, tokens: Any, rule: str, smoothed: bool = True) -> float:
        """exp of the mean negative log probability of one rule over the positions it answers;
        infinite, with a RuntimeWarning, where the rule gives a token probability 0."""
        table = self._score_table(tokens, [rule], smoothed)
        return float(self._engine.from_followers(table, "perplexity", tokens, None, [rule], smoothed))

    def top_k(self, tokens: Any, k: int, positions: Any = None, rule_set: Optional[Sequence[str]] = None,
              smoothed: bool = True) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
        """The k most probable next tokens per rule at each position (a history length): ids and
        probabilities of shape (positions, rules, k), ties by lower id, -1 / NaN padding."""
        rules = self._rules(rule_set)
        table = self._table(tokens, positions, rules, smoothed)
        ids, probs = self._engine.from_followers(table, "top_k", tokens, positions, rules, smoothed, k)
        return ids, probs

    def rule_distances(self, tokens: Any, positions: Any, reference: Any, rule_set: Optional[Sequence[str]] = None,
                       metric: str = "tv", smoothed: bool = True) -> npt.NDArray[np.float64]:
        """Distance of every rule's distribution to reference[i] (shape (positions, V)) at each
        position: total variation, or KL(reference || rule) in nats; NaN where a rule is longer
        than the history."""
        rules = self._rules(rule_set)
        table = self._table(tokens, positions, rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine.from_followers(
            table, "rule_distances", tokens, positions, rules, smoothed, None, reference, metric)
        return out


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
    if ref["smoothing"].get("name") != manifest["smoothing"]:
        raise ShardError(f"the shards' smoothing is not the manifest's {manifest['smoothing']}")
