"""Type stubs for the corvela extension module.

Failures inside the engine (file, JSON and internal errors) raise ``corvela.CorvelaError``, a
direct subclass of ``BaseException`` (so ``except Exception`` does not catch it). The class is not
a module attribute; catch it with ``except BaseException`` and check ``type(e).__name__``.
Argument errors raise ``TypeError`` or ``OverflowError``; a call that re-enters an object in use
(for example from a logging handler) raises ``RuntimeError``.
"""

from collections.abc import Sequence
from typing import Any, Literal, Optional, final, overload

import numpy as np
import numpy.typing as npt

__all__ = ["PySmoothedTrie"]
__version__: str

@final
class PySmoothedTrie:
    """A high-performance n-gram language model implementation using a trie-based data structure.

    Supports various smoothing techniques and efficient storage/retrieval of n-grams.
    """

    def __new__(cls, n_gram_max_length: int, root_capacity: int) -> PySmoothedTrie: ...
    def save(self, filename: str) -> None:
        """Save the model to a file: filename.trie, filename_smoothing.json (or
        filename_stupid_backoff.json) and filename_ruleset.json."""
    def load(self, filename: str) -> None:
        """Load a model saved under the base name `filename`."""
    def reset_cache(self) -> None:
        """Reset internal caches to free memory or if the model is changed."""
    def memory_usage(self) -> dict[str, int]:
        """Bytes the model holds, or the process keeps for it, by part: "trie_levels" (the levels,
        on the heap or mapped from the model file), "key_indexes" (the levels' key indexes, built on
        first use and kept), "left_extensions" (the left-extension aggregate; 0 until built or
        mapped), "node_cache", "count_cache" and "smoothing_cache" (the process-wide caches of node
        lists, count maps and distributions, shared by every model of the process; a batch call
        leaves each at most 64 MiB, reset_cache() empties them), "thread_scratch" (the pool threads'
        kept statistics tables, at most 2 MiB a thread), "heap_free" (memory the allocator holds
        freed but not yet given back to the system) and "total" (their sum)."""
    def fit(
        self,
        tokens: Sequence[int] | npt.NDArray[np.integer[Any]],
        n_gram_max_length: int,
        root_capacity: int,
        max_tokens: Optional[int] = None,
        smoothing_name: Optional[str] = None,
    ) -> None:
        """Fit the trie model with the given tokens (ids 0..65535; a list, tuple, numpy integer
        array, array.array or bytes)."""
    def set_rule_set(self, rule_set: Sequence[str]) -> None:
        """Set custom rules (stored in canonical order)."""
    def set_all_ruleset_by_length(self, rule_length: int) -> None:
        """Set all: +, *, - ruleset by n-gram length."""
    def set_suffix_ruleset_by_length(self, rule_length: int) -> None:
        """Set suffix: + ruleset by n-gram length."""
    def set_subgram_ruleset_by_length(self, rule_length: int) -> None:
        """Set subgram: +, - ruleset by n-gram length."""
    def get_count(self, rule: Sequence[Optional[int]]) -> int:
        """Get count for a specific n-gram pattern; None is a wildcard. Example: [None, 1, 2]"""
    def fit_smoothing(self, smoothing_name: Optional[str] = None) -> None:
        """Fit the smoothing model: "stupid_backoff", "modified_kneser_ney_uniform",
        "interpolated_kneser_ney", or modified Kneser-Ney for any other name."""
    def debug_cache_sizes(self) -> None:
        """Writes cache sizes to the log (Debug level)."""
    def get_smoothed_probabilities(
        self, history: Sequence[int], rule_set: Optional[Sequence[str]] = None
    ) -> list[tuple[str, list[float]]]:
        """Smoothed next-token distributions, one (rule, probabilities) pair per rule not longer
        than the history, in canonical rule order."""
    def get_unsmoothed_probabilities(self, history: Sequence[int]) -> list[tuple[str, list[float]]]:
        """Relative next-token frequencies, one (rule, probabilities) pair per rule of the model's
        ruleset not longer than the history."""
    def count_nodes(self) -> list[int]:
        """Get number of nodes at each level."""
    def get_rule_set(self) -> list[str]:
        """The model's ruleset, in the order the queries use it."""
    def distributions(
        self, history: npt.ArrayLike, rule_set: Optional[Sequence[str]] = None, smoothed: bool = True
    ) -> npt.NDArray[np.float64]:
        """Next-token distributions of every rule for one history: float64 (rules, V), rows in the
        order of `rule_set` (default: the model's ruleset); NaN rows for rules longer than the history."""
    def score(
        self, tokens: npt.ArrayLike, rule_set: Optional[Sequence[str]] = None, smoothed: bool = True
    ) -> npt.NDArray[np.float64]:
        """Probability of tokens[t] after tokens[:t] per rule: float64 (len(tokens), rules); NaN
        where a rule is longer than the history."""
    def perplexity(self, tokens: npt.ArrayLike, rule: str, smoothed: bool = True) -> float:
        """exp of the mean negative log probability of one rule over the positions it answers;
        infinite, with a RuntimeWarning, where the rule gives a token probability 0."""
    def top_k(
        self,
        tokens: npt.ArrayLike,
        k: int,
        positions: Optional[npt.ArrayLike] = None,
        rule_set: Optional[Sequence[str]] = None,
        smoothed: bool = True,
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]:
        """The k most probable next tokens per rule at each position (a history length): ids and
        probabilities of shape (positions, rules, k), ties by lower id, -1 / NaN padding."""
    def rule_distances(
        self,
        tokens: npt.ArrayLike,
        positions: npt.ArrayLike,
        reference: npt.ArrayLike,
        rule_set: Optional[Sequence[str]] = None,
        metric: Literal["tv", "kl"] = "tv",
        smoothed: bool = True,
        renormalize: bool = True,
    ) -> npt.NDArray[np.float64]:
        """Distance of every rule's distribution to reference[i] (float16, float32 or float64,
        (positions, V)) at each position: total variation or KL(reference || rule); shape (positions, rules).
        Each equals the distance computed from distributions() within max(1e-9 relative, 1e-10).
        renormalize: a row whose sum differs from 1 by more than 1e-6 (float16 rows sum to 1 +- 4e-4)
        is compared as the row divided by its sum (a row summing to 0 as given); False compares every
        row as given. closest_of() picks each position's closest rule from the result."""
    @overload
    def closest_rules(
        self,
        tokens: npt.ArrayLike,
        positions: npt.ArrayLike,
        reference: npt.ArrayLike,
        rule_set: Optional[Sequence[str]] = None,
        metric: Literal["tv", "kl"] = "tv",
        smoothed: bool = True,
        tie_break: Literal["first", "longest", "shortest"] = "first",
        return_ties: Literal[False] = False,
        renormalize: bool = True,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.bool_]]: ...
    @overload
    def closest_rules(
        self,
        tokens: npt.ArrayLike,
        positions: npt.ArrayLike,
        reference: npt.ArrayLike,
        rule_set: Optional[Sequence[str]] = None,
        metric: Literal["tv", "kl"] = "tv",
        smoothed: bool = True,
        tie_break: Literal["first", "longest", "shortest"] = "first",
        return_ties: Literal[True] = ...,
        renormalize: bool = True,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.bool_], npt.NDArray[np.int64]]: ...
    @overload
    def closest_rules(
        self,
        tokens: npt.ArrayLike,
        positions: npt.ArrayLike,
        reference: npt.ArrayLike,
        rule_set: Optional[Sequence[str]] = None,
        metric: Literal["tv", "kl"] = "tv",
        smoothed: bool = True,
        tie_break: Literal["first", "longest", "shortest"] = "first",
        return_ties: bool = False,
        renormalize: bool = True,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.bool_]] | tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.bool_], npt.NDArray[np.int64]]:
        """Per position: the index of the rule closest to reference[i] (int64; -1 where none is
        answered), its distance (NaN there), and whether its top-1 token equals the row's argmax (ties
        by lower id). Rules within max(1e-9 relative, 1e-10) of the minimum distance tie; tie_break
        picks the first of them in ruleset order, or the longest (shortest) rule, the first among
        equals. return_ties=True adds a fourth array (int64): how many rules tie (0 where none is
        answered). renormalize as for rule_distances. Returns (index, distance, agrees) or
        (index, distance, agrees, ties)."""
    @classmethod
    def closest_of(
        cls,
        distances: npt.ArrayLike,
        rule_set: Sequence[str],
        tie_break: Literal["first", "longest", "shortest"] = "first",
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.int64]]:
        """From rule_distances' result (positions, rules) and its rules: per position the rule
        closest_rules would pick with this tie_break (int64; -1 where every distance is NaN), its
        distance (NaN there) and how many rules tie within max(1e-9 relative, 1e-10) of the minimum
        (int64; 0 there). The same code and tolerance as closest_rules."""
    def get_counts(self, patterns: npt.ArrayLike | Sequence[Sequence[Optional[int]]]) -> npt.NDArray[np.int64]:
        """Counts of many patterns: a 2-D integer array with -1 as the wildcard, or a list of patterns."""
    def save_model(self, path: str, encoding: str = "plain") -> None:
        """Save the whole model (trie, smoothing, ruleset) to one model file at exactly `path`, its
        levels as plain arrays (the default) or compact codes (about a third of the bytes); another
        name raises ValueError."""
    def encoding(self) -> Literal["plain", "compact"]:
        """How the model's levels are held: "compact" when opened from a compact model file, else "plain"."""
    @classmethod
    def open(cls, path: str, verify: bool = False, identity: tuple[int, int] | None = None) -> PySmoothedTrie:
        """Open a model file written by save_model: mapped read-only and shared between processes,
        not read or copied. Header, table, smoothing and ruleset are checked (with their checksums);
        verify=True also checks every level. With identity (size, checksum), a file that differs is
        refused. The model pickles as its path and identity until it is changed."""
    def set_metadata(self, metadata: Optional[dict[str, str | int]]) -> None:
        """Set what the model's tokens are (tokenizer name, vocabulary size, separator): str keys,
        str or int values, at most 64 KiB as JSON; kept by save_model and open. None or {} clears
        it; fit and load clear it too."""
    def metadata(self) -> dict[str, str | int]:
        """What the model's tokens are, as set_metadata or the model file gave it ({} when unset)."""
    def verify(self) -> None:
        """Check every level section's checksum of the file the model was opened from, and that
        every depth's counts add up to the root count; raises naming the file and the damage."""
    def __reduce__(self) -> tuple[Any, tuple[str, bool, tuple[int, int]]]:
        """A model opened from a model file pickles as its path and the file's identity; others
        raise TypeError."""
    @classmethod
    def fit_to_file(
        cls,
        path: str,
        tokens: Sequence[int] | npt.NDArray[np.integer[Any]],
        n_gram_max_length: int,
        root_capacity: int,
        memory_budget: int,
        max_tokens: Optional[int] = None,
        smoothing_name: Optional[str] = None,
        encoding: str = "plain",
        metadata: Optional[dict[str, str | int]] = None,
    ) -> PySmoothedTrie:
        """Fit straight into a model file within about `memory_budget` bytes of anonymous memory
        beyond the tokens (a uint16 numpy array or numpy.memmap is read in place), then open it.
        Same model as fit() followed by set_metadata(metadata) and save_model(path, encoding). The
        mapped scratch and model files show as resident memory besides (page cache, shared); the
        left extensions stored with the model are built after the levels, in memory, outside the
        budget."""
    @staticmethod
    def smoothing_kinds() -> tuple[str, ...]:
        """The smoothing names that fit, fit_smoothing, fit_to_file and _fit_shard accept, the
        default ("modified_kneser_ney") first, in the registry's order."""
    def _fit_shard(
        self,
        tokens: Sequence[int] | npt.NDArray[np.integer[Any]],
        n_gram_max_length: int,
        first_tokens: Sequence[int] | npt.NDArray[np.integer[Any]],
        root_tokens: Sequence[int] | npt.NDArray[np.integer[Any]],
        max_tokens: Optional[int] = None,
        smoothing_name: Optional[str] = None,
    ) -> None:
        """Fit one shard: only the windows whose first token is in first_tokens; the root holds a
        child for every id in root_tokens (count 0 unless owned)."""
    def _smoothing_statistics(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """Counts of counts (n, 4) and continuation predecessors (V): what the installed kind of
        Kneser-Ney is estimated from (for interpolated Kneser-Ney, of the counts each order reads);
        they add up over shards."""
    def _set_smoothing_statistics(self, counts_of_counts: npt.ArrayLike, predecessors: npt.ArrayLike) -> None:
        """Install the installed kind's model estimated from the given (summed) figures (stupid
        backoff, which does not depend on them, stays as it is)."""
    def smoothing_parameters(self) -> dict[str, Any]:
        """The smoothing model's parameters: 'name', and 'd1', 'd2', 'd3', 'unigram' (float64
        arrays) for modified Kneser-Ney (either base) or 'backoff_factor' for stupid backoff."""
    def _followers(
        self, patterns: npt.ArrayLike | Sequence[Sequence[Optional[int]]]
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint16], npt.NDArray[np.uint32], npt.NDArray[np.uint8]]:
        """The tokens that follow each pattern: offsets (patterns + 1), tokens (ascending per
        pattern), counts and class bits (1 / 2 / 4: follows a matched node with count 1 / 2 / other)."""
    def _adjusted_followers(
        self, patterns: npt.ArrayLike | Sequence[Sequence[Optional[int]]]
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint16], npt.NDArray[np.uint32], npt.NDArray[np.uint8]]:
        """This shard's part of the left-extension counts a(P, w) after each pattern (the nodes
        (x, P, w) of non-zero count), as _followers gives counts; summed over the shards, a(P, w)."""
    def _left_extension_parts(
        self, owners: npt.ArrayLike, shards: int
    ) -> list[list[tuple[npt.NDArray[np.uint16], npt.NDArray[np.uint32]]]]:
        """Per destination shard, depth d = 2 .. n - 1 and shift s = 1 .. n - d: the paths v of this
        shard's nodes (x1 .. xs, v) whose first token the destination owns, and the number of such nodes."""
    def _install_left_extensions(self, parts: Sequence[Sequence[tuple[npt.ArrayLike, npt.ArrayLike]]]) -> None:
        """Sum the parts every shard sent this one into its left-extension counts, kept with the shard."""
    def _follower_summaries(
        self,
        patterns: npt.ArrayLike | Sequence[Sequence[Optional[int]]],
        target_offsets: npt.ArrayLike,
        targets: npt.ArrayLike,
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64], npt.NDArray[np.uint32]]:
        """What a score reads of the followers of contexts this shard holds whole: statistics
        (patterns, 4), the sum of the discounted shares, and the counts of the targets."""
    def _score_levels(self, tokens: npt.ArrayLike, rule_set: Optional[Sequence[str]] = None) -> npt.NDArray[np.float64]:
        """What this shard gives the scores of rules without wildcards: (gamma, kept, share) per
        position and backoff level whose context's first token it counts windows of, (entries, 3)."""
    def _combine_levels(
        self,
        tokens: npt.ArrayLike,
        rule_set: Optional[Sequence[str]],
        owner: npt.ArrayLike,
        parts: Sequence[npt.ArrayLike],
    ) -> npt.NDArray[np.float64]:
        """score(tokens, rule_set) of a model split by first token, chained from every shard's
        _score_levels (owner: the shard of each first token, -1 for none)."""
    def _backoff_contexts(
        self,
        tokens: npt.ArrayLike,
        positions: Optional[npt.ArrayLike] = None,
        rule_set: Optional[Sequence[str]] = None,
        smoothed: bool = True,
        targets: bool = False,
    ) -> tuple[Any, ...]:
        """The distinct contexts (patterns with -1 for a wildcard and past the end, and lengths) whose
        followers the queries of these positions read, shorter contexts included when smoothed;
        with targets, also target offsets and tokens (None, None where summaries cannot serve)."""
    def _from_followers(
        self,
        followers: tuple[
            npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, npt.ArrayLike, npt.ArrayLike
        ],
        operation: str,
        tokens: npt.ArrayLike,
        positions: Optional[npt.ArrayLike] = None,
        rule_set: Optional[Sequence[str]] = None,
        smoothed: bool = True,
        k: Optional[int] = None,
        reference: Optional[npt.ArrayLike] = None,
        metric: Optional[str] = None,
        renormalize: bool = True,
    ) -> Any:
        """Answer 'score', 'perplexity', 'top_k', 'rule_distances' or 'distributions' with the
        followers of the contexts given as (patterns, lengths, offsets, keys, counts, classes)
        instead of read from the trie; returns what that method returns."""
