"""The backoff recursion of both smoothing models over count maps merged from several shards.

Raw values follow the engine's formulas operation for operation, so a distribution differs from a
single model's only in the order its normalising sum is taken."""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Sequence
from typing import Any, Optional

import numpy as np

Followers = tuple[np.ndarray, np.ndarray, np.ndarray]  # keys (ascending), counts, class bits


def context_of_rule(history: Sequence[int], rule: str, depth: Optional[int]) -> tuple:
    """The context a rule makes of the tail of a history ("*": wildcard, "-": dropped, any other
    character: the token); with `depth`, only its last depth - 1 elements, as the smoothed queries
    use it (nothing follows a longer context)."""
    if not rule.isascii():
        raise ValueError(f"rule {rule!r}: only ASCII rule characters are supported by the sharded model")
    r, h = len(rule), len(history)
    out: list[Optional[int]] = []
    for i, ch in enumerate(rule):
        if ch == "*":
            out.append(None)
        elif ch != "-":
            out.append(int(history[h - r + i]))
    if depth is not None:
        limit = max(depth - 1, 0)
        out = out[len(out) - limit:] if len(out) > limit else out
    return tuple(out)


class BackoffModel:
    """Modified Kneser-Ney or stupid backoff from the smoothing parameters every shard stores and
    the global root counts."""

    def __init__(self, parameters: dict[str, Any], root_children: np.ndarray, root_count: int, depth: int):
        self.kneser_ney = parameters.get("name") == "modified_kneser_ney"
        self.depth = depth
        if self.kneser_ney:
            self.d1, self.d2, self.d3 = parameters["d1"], parameters["d2"], parameters["d3"]
            self.base = np.asarray(parameters["unigram"], dtype=np.float64)
        else:
            self.factor = float(parameters["backoff_factor"])
            # Each token's relative frequency as a window's first token.
            self.base = (root_children / root_count if root_count else np.zeros(len(root_children)))
        self.base_sum = float(np.sum(self.base))
        self._raw: OrderedDict[tuple, np.ndarray] = OrderedDict()

    def needed(self, contexts: list[tuple], smoothed: bool) -> set[tuple]:
        """The contexts whose count maps the queries of `contexts` read."""
        out: set[tuple] = set()
        for c in contexts:
            if smoothed:
                out.update(c[j:] for j in range(len(c)))
            elif len(c) < self.depth:
                out.add(c)
        return out

    # ---- dense ----------------------------------------------------------------------------------

    def raw(self, c: tuple, maps: dict[tuple, Followers]) -> np.ndarray:
        """The unnormalised distribution R of a context (a few recent ones are kept)."""
        if not c:
            return self.base
        hit = self._raw.get(c)
        if hit is not None:
            return hit
        lower = self.raw(c[1:], maps)
        keys, counts, classes = maps[c]
        t = float(counts.sum())
        if self.kneser_ney:
            if t == 0:
                out = lower
            else:
                k = len(c)
                d1, d2, d3 = self.d1[k], self.d2[k], self.d3[k]
                n1 = np.count_nonzero(classes & 1)
                n2 = np.count_nonzero(classes & 2)
                n3 = np.count_nonzero(classes & 4)
                gamma = (d1 * n1 + d2 * n2 + d3 * n3) / t
                out = gamma * lower
                kept = counts - np.where(counts == 1, d1, np.where(counts == 2, d2, d3))
                out[keys] += np.where(kept > 0.0, kept, 0.0) / t
        else:
            out = self.factor * lower
            seen = counts > 0
            out[keys[seen]] = counts[seen] / t
        self._raw[c] = out
        if len(self._raw) > 64:
            self._raw.popitem(last=False)
        return out

    def dense(self, c: tuple, maps: dict[tuple, Followers], smoothed: bool) -> np.ndarray:
        v = len(self.base)
        if not smoothed:
            out = np.zeros(v)
            if len(c) >= self.depth:
                return out
            keys, counts, _ = maps[c]
            t = counts.sum()
            if t:
                out[keys] = counts / float(t)
            return out
        r = self.raw(c, maps)
        with np.errstate(divide="ignore", invalid="ignore"):  # a zero sum gives NaN, as in the engine
            return r / r.sum()

    # ---- one token ------------------------------------------------------------------------------

    def point(self, c: tuple, w: int, maps: dict[tuple, Followers], smoothed: bool, memo: dict) -> float:
        """One entry of dense(); `memo` keeps per-context figures for the length of one call."""
        if not smoothed:
            if len(c) >= self.depth:
                return 0.0
            keys, counts, _ = maps[c]
            t = counts.sum()
            return float(_count_of(keys, counts, w) / float(t)) if t else 0.0
        if not self.kneser_ney:
            return float(self.dense(c, maps, True)[w])
        value = float(self.base[w])
        for j in range(len(c) - 1, -1, -1):
            level = self._kn_level(c[j:], maps, memo)
            if level is not None:
                gamma, keys, a, _ = level
                i = int(np.searchsorted(keys, w))
                value = gamma * value + (float(a[i]) if i < len(keys) and keys[i] == w else 0.0)
        total = self._kn_sum(c, maps, memo)
        if total == 0:  # as the engine's division: NaN, or an infinity
            return math.nan if value == 0 or math.isnan(value) else math.copysign(math.inf, value)
        return value / total

    def _kn_level(self, c: tuple, maps: dict[tuple, Followers], memo: dict):
        """(gamma, follower keys, a at them, sum of a) of a context, None when nothing follows it:
        R = gamma * L + a, so sum(R) = gamma * sum(L) + sum(a)."""
        key = ("level", c)
        if key in memo:
            return memo[key]
        keys, counts, classes = maps[c]
        t = float(counts.sum())
        out = None
        if t != 0:
            k = len(c)
            d1, d2, d3 = self.d1[k], self.d2[k], self.d3[k]
            gamma = (d1 * np.count_nonzero(classes & 1) + d2 * np.count_nonzero(classes & 2)
                     + d3 * np.count_nonzero(classes & 4)) / t
            kept = counts - np.where(counts == 1, d1, np.where(counts == 2, d2, d3))
            a = np.where(kept > 0.0, kept, 0.0) / t
            out = (gamma, keys, a, float(a.sum()))
        memo[key] = out
        return out

    def _kn_sum(self, c: tuple, maps: dict[tuple, Followers], memo: dict) -> float:
        if not c:
            return self.base_sum
        key = ("sum", c)
        if key not in memo:
            lower = self._kn_sum(c[1:], maps, memo)
            level = self._kn_level(c, maps, memo)
            memo[key] = lower if level is None else level[0] * lower + level[3]
        return memo[key]


def _count_of(keys: np.ndarray, counts: np.ndarray, w: int) -> int:
    i = int(np.searchsorted(keys, w))
    return int(counts[i]) if i < len(keys) and keys[i] == w else 0
