"""Token files: raw little-endian uint16 (mapped, not read) or .npy arrays of integer ids."""

from __future__ import annotations

import os
import stat
from typing import TYPE_CHECKING, Optional

from corvela_cli.errors import Failure, about

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# Token ids are 16-bit: 0 .. TOKEN_IDS - 1.
TOKEN_IDS = 1 << 16


# Largest number of windows a model counts (its counts are 32-bit).
MAX_WINDOWS = (1 << 32) - 1


def token_count(path: str) -> int:
    """The number of tokens a token file holds, from its size (raw) or its header (.npy), without
    reading the tokens: what a command checks before it reads a file of billions of them."""
    import numpy as np

    with about(f"cannot read token file {path}"):
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise Failure(f"token file {path} is not a regular file")
        if not path.endswith(".npy"):
            return info.st_size // 2
        with open(path, "rb") as f:
            version = np.lib.format.read_magic(f)
            if version == (1, 0):
                shape, _, _ = np.lib.format.read_array_header_1_0(f)
            else:
                shape, _, _ = np.lib.format.read_array_header_2_0(f)
        count = 1
        for k in shape:
            count *= int(k)
        return count


def check_window_limit(path: str, n: int, max_tokens: Optional[int]) -> None:
    """Refuses, before any token is read, a fit of more than MAX_WINDOWS windows of n tokens."""
    usable = token_count(path)
    if max_tokens is not None:
        usable = min(usable, max_tokens)
    windows = usable - n + 1 if n >= 1 else usable + 1
    if windows > MAX_WINDOWS:
        raise Failure(f"token file {path}: {usable} tokens make {windows} windows of {n} tokens, more than "
                      f"{MAX_WINDOWS} (the counts are 32-bit): give --max-tokens {MAX_WINDOWS + n - 1} or fewer")


def read_tokens(path: str) -> "npt.NDArray[np.uint16]":
    """The tokens of a raw little-endian uint16 file (mapped, not read) or of a .npy file of
    integer ids."""
    import numpy as np

    with about(f"cannot read token file {path}"):
        info = os.stat(path)
        if not stat.S_ISREG(info.st_mode):
            raise Failure(f"token file {path} is not a regular file")
        if path.endswith(".npy"):
            array = np.load(path, mmap_mode="r", allow_pickle=False)
            if array.ndim != 1 or array.dtype.kind not in "iu":
                raise Failure(f"token file {path} holds a {array.dtype} array of shape {array.shape}, "
                              "not a 1-D array of integer token ids")
            if array.dtype != np.uint16 and len(array):
                low, high = int(array.min()), int(array.max())
                if low < 0 or high >= TOKEN_IDS:
                    raise Failure(f"token file {path} holds the id {low if low < 0 else high}, outside "
                                  f"0 .. {TOKEN_IDS - 1}")
            tokens = np.ascontiguousarray(array, dtype=np.uint16)
        else:
            if info.st_size % 2:
                raise Failure(f"token file {path} has {info.st_size} bytes, not a whole number of uint16 tokens")
            tokens = np.memmap(path, dtype="<u2", mode="r") if info.st_size else np.zeros(0, np.uint16)
            if tokens.dtype != np.uint16:  # a big-endian machine
                tokens = tokens.astype(np.uint16)
    if len(tokens) == 0:
        raise Failure(f"token file {path} holds no tokens")
    return tokens


def vocabulary(tokens: "npt.NDArray[np.uint16]", given: Optional[int], path: str) -> int:
    """The vocabulary size to fit with: `given` when it covers every id of the tokens, else the
    largest id + 1 when none is given."""
    largest = int(tokens.max())
    if given is None:
        return largest + 1
    if given <= largest:
        raise Failure(f"token file {path} holds the id {largest}, outside --vocabulary {given}: give at least "
                      f"{largest + 1} (the default)")
    return given
