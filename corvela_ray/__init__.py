"""A corvela model split by first token over several model files, built and served on Ray.

Every window (n-gram) belongs to the shard that owns its first token, so every trie node below the
root lies in exactly one shard. Counts of a pattern with a concrete first element come from one
shard; a wildcard first element or the empty pattern sums every shard (in 64 bits). The Kneser-Ney
discounts and continuation unigram are estimated once from the summed figures of all shards and
stored in every shard file, so they are those of a single fit of the same tokens.

    shards = corvela_ray.build_shards("corpus.u16", "model/", n_gram_max_length=4, shards=4,
                                      root_capacity=50257)
    model = corvela_ray.ShardedModel.open("model/", shards_per_actor=2)
    model.get_count([None, 17]); model.score(tokens)
"""

from __future__ import annotations

import heapq
import json
import math
import os
from collections.abc import Callable, Sequence
from typing import Any, Optional

import numpy as np

import corvela

from ._smoothing import BackoffModel, context_of_rule

__all__ = ["build_shards", "first_token_counts", "assign_first_tokens", "ShardedModel", "ShardError"]

MANIFEST = "manifest.json"
_TOKEN_IDS = 1 << 16
# Tokens per task of the first-token count.
_COUNT_SLICE = 1 << 24


class ShardError(ValueError):
    """A set of shard files that cannot be served as one model."""


def _ray():
    import ray

    return ray


def _usable(path: str | os.PathLike[str], max_tokens: Optional[int]) -> int:
    size = os.path.getsize(path) // 2
    return size if max_tokens is None else min(size, max_tokens)


def _count_slice(path: str, start: int, stop: int) -> np.ndarray:
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    return np.bincount(tokens[start:stop], minlength=_TOKEN_IDS).astype(np.int64)


def first_token_counts(path: str | os.PathLike[str], n_gram_max_length: int,
                       max_tokens: Optional[int] = None) -> np.ndarray:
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


def assign_first_tokens(counts: np.ndarray, shards: int) -> list[np.ndarray]:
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


def _fit_shard(path: str, n: int, owned: np.ndarray, root: np.ndarray, usable: int,
               smoothing_name: Optional[str], out: str) -> Optional[tuple[np.ndarray, np.ndarray]]:
    tokens = np.memmap(path, dtype=np.uint16, mode="r")
    model = corvela.PySmoothedTrie(n, 0)
    model.fit_shard(tokens, n, owned, root, usable, smoothing_name)
    model.save_model(out)
    if smoothing_name == "stupid_backoff":
        return None
    return model.smoothing_statistics()


def _install_statistics(out: str, counts_of_counts: np.ndarray, predecessors: np.ndarray) -> None:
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
    stats = ray.get([fit.remote(path, n, owned[i], root, usable, smoothing_name, outs[i]) for i in range(shards)])
    if smoothing_name != "stupid_backoff":
        counts_of_counts = sum(s[0] for s in stats)
        predecessors = sum(s[1] for s in stats)
        install = ray.remote(_install_statistics)
        ray.get([install.remote(out, counts_of_counts, predecessors) for out in outs])
    manifest = {
        "n_gram_max_length": n,
        "windows": int(counts.sum()),
        "shards": names,
        "smoothing": "stupid_backoff" if smoothing_name == "stupid_backoff" else "modified_kneser_ney",
    }
    with open(os.path.join(directory, MANIFEST), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
    return outs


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
            _, keys, counts, _ = m.followers([[]])
            root_children = np.zeros(len(keys), dtype=np.int64)  # the root's keys are 0 .. V - 1
            root_children[keys] = counts
            out.append({
                "count_nodes": m.count_nodes(),
                "root_count": m.get_count([]),
                "root_children": root_children,
                "smoothing": m.smoothing_parameters(),
                "rule_set": m.get_rule_set(),
            })
        return out

    def get_counts(self, requests: list[tuple[int, list[list[Optional[int]]]]]) -> list[np.ndarray]:
        return [self.models[s].get_counts(patterns) if patterns else np.zeros(0, np.int64)
                for s, patterns in requests]

    def followers(self, requests: list[tuple[int, list[tuple[Optional[int], ...]]]]) -> list[tuple]:
        """Per request (local shard, contexts): PySmoothedTrie.followers of the contexts, flat
        arrays that the coordinator slices (one array each, not one per context, to move)."""
        return [self.models[s].followers([list(c) for c in contexts]) for s, contexts in requests]


def _read_manifest(location: str) -> tuple[str, dict[str, Any]]:
    manifest_path = location if os.path.isfile(location) else os.path.join(location, MANIFEST)
    if not os.path.isfile(manifest_path):
        raise ShardError(f"no shard manifest at {manifest_path}")
    with open(manifest_path, encoding="utf-8") as f:
        return os.path.dirname(os.path.abspath(manifest_path)), json.load(f)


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
        # Every shard has the root and all V root children; deeper nodes lie in one shard each.
        self._count_nodes = [int(x) for x in np.sum([i["count_nodes"] for i in info], axis=0)]
        self._count_nodes[0] = 1
        if len(self._count_nodes) > 1:
            self._count_nodes[1] = self.vocabulary_size
        self.smoothing = first["smoothing"]
        self._model = BackoffModel(self.smoothing, self._root_children, self.root_count, self.depth)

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

    def get_counts(self, patterns: Any) -> np.ndarray:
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

    def count_maps(self, patterns: Any) -> tuple[np.ndarray, np.ndarray]:
        """Next-token counts (int64, (patterns, V)) and classes (uint8: bit 1 / 2 / 4 when a
        token follows some matched node with count 1 / 2 / other) of many patterns."""
        rows = [tuple(p) for p in _patterns(patterns)]
        maps = self._followers(set(rows))
        v = self.vocabulary_size
        counts = np.zeros((len(rows), v), dtype=np.int64)
        classes = np.zeros((len(rows), v), dtype=np.uint8)
        for i, r in enumerate(rows):
            keys, c, k = maps[r]
            counts[i, keys] = c
            classes[i, keys] = k
        return counts, classes

    def _followers(self, contexts: set[tuple]) -> dict[tuple, tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """Sparse followers of every context, merged over the shards that hold its matches."""
        out: dict[tuple, tuple[np.ndarray, np.ndarray, np.ndarray]] = {}
        by_shard: dict[int, list[tuple]] = {}
        for c in contexts:
            if not c:
                keys = np.arange(self.vocabulary_size)
                counts = self._root_children.astype(np.int64)
                classes = np.where(counts == 1, 1, np.where(counts == 2, 2, 4)).astype(np.uint8)
                out[c] = (keys, counts, classes)
                continue
            for s in self._route(c[0]):
                by_shard.setdefault(s, []).append(c)
        parts: dict[tuple, list[tuple]] = {}
        for s, (offsets, keys, counts, classes) in self._call("followers", by_shard).items():
            keys = keys.astype(np.int64)
            counts = counts.astype(np.int64)
            bounds = offsets.tolist()
            for i, c in enumerate(by_shard[s]):
                a, b = bounds[i], bounds[i + 1]
                parts.setdefault(c, []).append((keys[a:b], counts[a:b], classes[a:b]))
        for c, p in parts.items():
            if len(p) == 1:
                out[c] = p[0]
                continue
            keys = np.concatenate([x[0] for x in p])
            uniq, inverse = np.unique(keys, return_inverse=True)
            counts = np.zeros(len(uniq), dtype=np.int64)
            classes = np.zeros(len(uniq), dtype=np.uint8)
            np.add.at(counts, inverse, np.concatenate([x[1] for x in p]))
            np.bitwise_or.at(classes, inverse, np.concatenate([x[2] for x in p]))
            out[c] = (uniq, counts, classes)
        return out

    # ---- distributions --------------------------------------------------------------------------

    def _contexts(self, history: Sequence[int], rules: Sequence[str], smoothed: bool) -> list[Optional[tuple]]:
        return [context_of_rule(history, r, self.depth if smoothed else None) if len(r) <= len(history) else None
                for r in rules]

    def distributions(self, history: Any, rule_set: Optional[Sequence[str]] = None,
                      smoothed: bool = True) -> np.ndarray:
        """Next-token distributions of every rule for one history: float64 (rules, V); NaN rows
        for rules longer than the history."""
        rules = list(self.rule_set if rule_set is None else rule_set)
        h = [int(t) for t in np.asarray(history).ravel()]
        contexts = self._contexts(h, rules, smoothed)
        maps = self._followers(self._model.needed([c for c in contexts if c is not None], smoothed))
        out = np.full((len(rules), self.vocabulary_size), np.nan)
        for i, c in enumerate(contexts):
            if c is not None:
                out[i] = self._model.dense(c, maps, smoothed)
        return out

    def score(self, tokens: Any, rule_set: Optional[Sequence[str]] = None, smoothed: bool = True) -> np.ndarray:
        """Probability of tokens[t] after tokens[:t] per rule: float64 (len(tokens), rules); NaN
        where a rule is longer than the history. The count maps of every context and of its
        shorter contexts are fetched in one remote call per actor."""
        rules = list(self.rule_set if rule_set is None else rule_set)
        t = [int(x) for x in np.asarray(tokens).ravel()]
        contexts = [self._contexts(t[:i], rules, smoothed) for i in range(len(t))]
        needed = self._model.needed([c for row in contexts for c in row if c is not None], smoothed)
        maps = self._followers(needed)
        out = np.full((len(t), len(rules)), np.nan)
        memo: dict = {}
        for i, row in enumerate(contexts):
            for j, c in enumerate(row):
                if c is not None:
                    out[i, j] = self._model.point(c, t[i], maps, smoothed, memo)
        return out


    def perplexity(self, tokens: Any, rule: str, smoothed: bool = True) -> float:
        """exp of the mean negative log probability of one rule over the positions it answers."""
        total, answered = 0.0, 0
        for p in self.score(tokens, [rule], smoothed)[:, 0].tolist():
            if math.isnan(p):
                continue
            total -= math.log(p) if p > 0 else -math.inf
            answered += 1
        return math.exp(total / answered) if answered else math.nan

    def top_k(self, tokens: Any, k: int, positions: Any = None, rule_set: Optional[Sequence[str]] = None,
              smoothed: bool = True) -> tuple[np.ndarray, np.ndarray]:
        """The k most probable next tokens per rule at each position (a history length): ids and
        probabilities of shape (positions, rules, k), ties by lower id, -1 / NaN padding. Ranks
        whole distributions, so it suits a few hundred positions at a time."""
        rules = list(self.rule_set if rule_set is None else rule_set)
        t = [int(x) for x in np.asarray(tokens).ravel()]
        at = list(range(len(t))) if positions is None else [int(x) for x in np.asarray(positions).ravel()]
        if any(p < 0 or p > len(t) for p in at):
            raise IndexError("a position is outside the token sequence")
        contexts = [self._contexts(t[:p], rules, smoothed) for p in at]
        maps = self._followers(self._model.needed([c for row in contexts for c in row if c is not None], smoothed))
        ids = np.full((len(at), len(rules), k), -1, dtype=np.int32)
        probs = np.full((len(at), len(rules), k), np.nan)
        ranked: dict[tuple, tuple[np.ndarray, np.ndarray]] = {}
        for i, row in enumerate(contexts):
            for j, c in enumerate(row):
                if c is None:
                    continue
                if c not in ranked:
                    d = self._model.dense(c, maps, smoothed)
                    order = np.lexsort((np.arange(len(d)), -d))[:k]  # most probable, ties by lower id
                    ranked[c] = (order, d[order])
                order, p = ranked[c]
                ids[i, j, :len(order)] = order
                probs[i, j, :len(order)] = p
        return ids, probs

    def rule_distances(self, tokens: Any, positions: Any, reference: Any, rule_set: Optional[Sequence[str]] = None,
                       metric: str = "tv", smoothed: bool = True) -> np.ndarray:
        """Distance of every rule's distribution to reference[i] (shape (positions, V)) at each
        position: total variation, or KL(reference || rule) in nats; NaN where a rule is longer
        than the history. Uses whole distributions, fetched in one remote call per actor."""
        if metric not in ("tv", "kl"):
            raise ValueError(f"metric must be 'tv' or 'kl', not {metric!r}")
        rules = list(self.rule_set if rule_set is None else rule_set)
        t = [int(x) for x in np.asarray(tokens).ravel()]
        at = [int(x) for x in np.asarray(positions).ravel()]
        if any(p < 0 or p > len(t) for p in at):
            raise ValueError("a position is outside the token sequence")
        ref = np.asarray(reference, dtype=np.float64)
        if ref.shape != (len(at), self.vocabulary_size):
            raise ValueError(f"reference must have shape ({len(at)}, {self.vocabulary_size}): one distribution "
                             "per position")
        contexts = [self._contexts(t[:p], rules, smoothed) for p in at]
        maps = self._followers(self._model.needed([c for row in contexts for c in row if c is not None], smoothed))
        out = np.full((len(at), len(rules)), np.nan)
        dense: dict[tuple, np.ndarray] = {}
        for i, row in enumerate(contexts):
            q = ref[i]
            for j, c in enumerate(row):
                if c is None:
                    continue
                if c not in dense:
                    dense[c] = self._model.dense(c, maps, smoothed)
                p = dense[c]
                if metric == "tv":
                    out[i, j] = 0.5 * float(np.abs(p - q).sum())
                else:
                    seen = q > 0
                    with np.errstate(divide="ignore"):
                        out[i, j] = float((q[seen] * (np.log(q[seen]) - np.log(p[seen]))).sum())
        return out


def _patterns(patterns: Any) -> list[list[Optional[int]]]:
    if isinstance(patterns, np.ndarray) and patterns.ndim == 2:
        return [[None if x < 0 else int(x) for x in row] for row in patterns.tolist()]
    return [[None if x is None else int(x) for x in p] for p in patterns]


def _check_agreement(paths: list[str], info: list[dict[str, Any]], manifest: dict[str, Any]) -> None:
    def same(a: Any, b: Any) -> bool:
        if isinstance(a, dict):
            return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
        if isinstance(a, np.ndarray):
            return isinstance(b, np.ndarray) and a.shape == b.shape and bool((a == b).all())
        return bool(a == b)

    ref = info[0]
    for p, i in zip(paths, info):
        if len(i["count_nodes"]) != len(ref["count_nodes"]):
            raise ShardError(f"shard {p} has another n_gram_max_length than {paths[0]}")
        if len(i["root_children"]) != len(ref["root_children"]):
            raise ShardError(f"shard {p} has another vocabulary size than {paths[0]}")
        if not same(i["smoothing"], ref["smoothing"]):
            raise ShardError(f"shard {p} has other smoothing parameters than {paths[0]}")
        if i["rule_set"] != ref["rule_set"]:
            raise ShardError(f"shard {p} has another ruleset than {paths[0]}")
    if ref["smoothing"].get("name") != manifest["smoothing"]:
        raise ShardError(f"the shards' smoothing is not the manifest's {manifest['smoothing']}")
