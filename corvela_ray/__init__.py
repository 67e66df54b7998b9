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

Modules: build (build_shards and the first-token assignment), manifest (the manifest and each
shard file's identity), actor (the Ray actor that serves shard files) and model (ShardedModel, the
coordinator).
"""

from __future__ import annotations

from ._shared import ShardError
from .build import assign_first_tokens, build_shards, first_token_counts
from .manifest import MANIFEST, MANIFEST_FORMAT, read_manifest, shard_checksum, shard_fingerprint
from .model import ShardedModel

__all__ = ["build_shards", "first_token_counts", "assign_first_tokens", "ShardedModel", "ShardError",
           "read_manifest", "shard_fingerprint", "shard_checksum"]
