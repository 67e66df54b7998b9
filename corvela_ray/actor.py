"""The Ray actor that serves some shard files: opened from their paths, checked against the
manifest whenever the actor (re)starts, answering the coordinator's batched requests."""

from __future__ import annotations

import os
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

import corvela

from ._shared import _INTERPOLATED, ShardError, _Statistics, _ray
from .manifest import _ShardFile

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

    def score_levels(self, tokens: npt.NDArray[np.uint16], rules: list[str]) -> list[npt.NDArray[np.float64]]:
        """Per local shard, PySmoothedTrie._score_levels of the tokens under these rules (none with
        a wildcard): what each shard's levels give the scores, three doubles per level it holds."""
        return [m._score_levels(tokens, rules) for m in self.models]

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
