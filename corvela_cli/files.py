"""Model files and the files a command writes."""

from __future__ import annotations

import os
import stat
import struct
from typing import Any, NamedTuple

from corvela_cli.errors import Failure, about

DEFAULT_ENCODING = "plain"
ENCODINGS = ("plain", "compact")  # what save_model and fit_to_file take
# A model file starts with these bytes; the three classic files are named after a base name.
MODEL_MAGIC = b"CORVMODL"

# The model file's header and section table, as far as the level sizes go. Integers are in the
# writer's byte order, which the header's mark gives; a compact level's blob is little-endian.
_HEADER_BYTES = 64
_BYTE_ORDER_MARK = 0x01020304
_SECTION_KEYS = 1     # plain level: one u16 key per node
_SECTION_COMPACT = 7  # compact level: a blob whose header holds its node count at byte 8


class Levels(NamedTuple):
    """What a model file's header says of its trie: n and the nodes of every depth 1 .. depth
    (count_nodes() leaves out the deepest level and counts the root)."""
    n: int
    nodes_per_depth: list[int]


def open_model(path: str) -> Any:
    import corvela

    with about(f"cannot open model file {path}"):
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise Failure(f"cannot open model file {path}: not a regular file")
        return corvela.PySmoothedTrie.open(path)


def is_model_file(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(len(MODEL_MAGIC)) == MODEL_MAGIC
    except OSError:
        return False


def check_writable(path: str) -> None:
    """Refuses, before hours of work, a target whose folder is missing or read-only."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise Failure(f"cannot write {path}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Failure(f"cannot write {path}: the folder {folder} is not writable")
    if os.path.isdir(path):
        raise Failure(f"cannot write {path}: it is a folder")


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def read_levels(path: str) -> Levels:
    """The levels of a model file that open() has accepted (so its header and table are sound)."""
    with about(f"cannot read the levels of model file {path}"), open(path, "rb") as f:
        head = f.read(_HEADER_BYTES)
        order = "<" if struct.unpack_from("<I", head, 12)[0] == _BYTE_ORDER_MARK else ">"
        version, _, n, depth = struct.unpack_from(order + "4I", head, 8)
        sections = struct.unpack_from(order + "I", head, 40)[0]
        entry = 24 if version == 1 else 32  # version 1 entries have no checksum
        table = f.read(sections * entry)
        nodes = [0] * depth
        for i in range(sections):
            kind, d, offset, size = struct.unpack_from(order + "IIQQ", table, i * entry)
            if kind == _SECTION_KEYS and 1 <= d <= depth:
                nodes[d - 1] = size // 2
            elif kind == _SECTION_COMPACT and 1 <= d <= depth:
                f.seek(offset + 8)
                nodes[d - 1] = struct.unpack("<Q", f.read(8))[0]
        return Levels(n, nodes)
