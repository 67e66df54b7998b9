"""What every module of the package shares: the package's error, Ray (imported on first use), the
token id space and the one smoothing kind whose build and queries take another path."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

_TOKEN_IDS = 1 << 16

# The kind whose counts below the top order are left-extension counts, which the shards exchange
# at build time and the coordinator asks for apart from the raw followers.
_INTERPOLATED = "interpolated_kneser_ney"

# The figures a kind of Kneser-Ney is estimated from (counts of counts, predecessors); they add up
# over shards.
_Statistics = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]


class ShardError(ValueError):
    """A set of shard files that cannot be served as one model."""


# Public as corvela_ray.ShardError, the name tracebacks show: the coordinator finds an actor's
# refusal of a shard file by that name in Ray's error text (model._refusal).
ShardError.__module__ = "corvela_ray"


def _ray() -> Any:
    import ray

    return ray
