"""The sharded model: the coordinator that routes contexts to the shards holding them, sums their
followers and has the extension answer from the merged table."""

from __future__ import annotations

import os
from collections.abc import Callable, Sequence
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import corvela

from ._shared import _INTERPOLATED, _TOKEN_IDS, ShardError, _ray
from .actor import _ShardActor
from .manifest import _read_manifest, _shard_files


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
        # The shard whose levels a context with this first token reads, -1 where no shard counts
        # windows of it (nothing follows such a context): the routing of _combine_levels.
        self._level_owner = np.full(_TOKEN_IDS, -1, dtype=np.int64)
        counted = owners.any(axis=0)
        self._level_owner[: self.vocabulary_size][counted] = self._owner[: self.vocabulary_size][counted]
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
        # Smoothed scores of rules without wildcards are chained from the shards' level terms
        # (modified Kneser-Ney with either base: its parameters hold the discounts).
        self._levels = not self._adjusted and "d1" in self.smoothing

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
        levels = self._level_tokens(tokens, smoothed)
        if levels is not None:
            plain = [i for i, r in enumerate(rules) if "*" not in r]
            if len(plain) == len(rules):
                return self._level_scores(levels, rules)
            if plain:
                # The rules without wildcards from level terms, the others from followers; the
                # shards work out the terms while the coordinator lists the others' contexts.
                mixed = np.empty((len(levels), len(rules)), dtype=np.float64)
                rest = [i for i in range(len(rules)) if i not in set(plain)]
                pending = self._submit_levels(levels, [rules[i] for i in plain])
                mixed[:, rest] = self.score(levels, [rules[i] for i in rest], smoothed)
                mixed[:, plain] = self._chain_levels(pending, levels, [rules[i] for i in plain])
                return mixed
        table = self._score_table(tokens, rules, smoothed)
        out: npt.NDArray[np.float64] = self._engine._from_followers(table, "score", tokens, None, rules, smoothed)
        return out

    def _level_tokens(self, tokens: Any, smoothed: bool) -> Optional[npt.NDArray[np.uint16]]:
        """The tokens as uint16 when level terms can serve this score (smoothed, a kind whose
        levels chain, token ids given as a 1-D integer array in range); None otherwise (then the
        follower path gives the result, and the errors, of the single model)."""
        if not (smoothed and self._levels) or not isinstance(tokens, np.ndarray) or tokens.ndim != 1:
            return None
        if tokens.dtype == np.uint16:
            return tokens
        if tokens.dtype.kind not in "iu" or (tokens.size and (tokens.min() < 0 or tokens.max() > 0xFFFF)):
            return None
        return tokens.astype(np.uint16)

    def _level_scores(self, tokens: npt.NDArray[np.uint16], rules: list[str]) -> npt.NDArray[np.float64]:
        """score() of rules without wildcards: every shard gives the terms of the backoff levels it
        holds (one remote call per actor, the tokens sent once), the engine chains them."""
        return self._chain_levels(self._submit_levels(tokens, rules), tokens, rules)

    def _submit_levels(self, tokens: npt.NDArray[np.uint16], rules: list[str]) -> list[Any]:
        refs = [a.score_levels.remote(tokens, rules) for a in self._actors]
        if self._after_submit is not None:
            self._after_submit()
        return refs

    def _chain_levels(self, refs: list[Any], tokens: npt.NDArray[np.uint16],
                      rules: list[str]) -> npt.NDArray[np.float64]:
        by_actor = _get_or_shard_error(refs)
        parts = [by_actor[a][local] for a, local in self._placement]
        out: npt.NDArray[np.float64] = self._engine._combine_levels(tokens, rules, self._level_owner, parts)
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
