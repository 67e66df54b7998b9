"""Model files and the files a command writes."""

from __future__ import annotations

import os
import stat
from typing import Any

from corvela_cli.errors import Failure, about

DEFAULT_ENCODING = "plain"
ENCODINGS = ("plain", "compact")  # what save_model and fit_to_file take
# A model file starts with these bytes; the three classic files are named after a base name.
MODEL_MAGIC = b"CORVMODL"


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


def check_encoding(encoding: str) -> None:
    """Refuses, before any work, an encoding that save_model and fit_to_file would refuse only
    when called: after the fit, for an in-memory one."""
    if encoding not in ENCODINGS:
        raise Failure(f"unknown encoding {encoding!r}: the accepted ones are "
                      + " and ".join(repr(e) for e in ENCODINGS))


def file_size(path: str) -> int:
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
