"""The manifest of a set of shard files and each file's identity: what build_shards writes beside
the shards and what an actor checks a file against whenever it (re)starts."""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import corvela

from ._shared import ShardError

MANIFEST = "manifest.json"
# Manifests of this format name each shard with its size and checksums and carry a build id.
MANIFEST_FORMAT = 2


# ---- shard identity -----------------------------------------------------------------------------

# The fingerprint reads the first and last block and this many blocks spread evenly between them.
_FINGERPRINT_BLOCK = 1 << 16
_FINGERPRINT_SAMPLES = 64
_CHECKSUM_CHUNK = 1 << 23


def shard_fingerprint(path: str | os.PathLike[str]) -> str:
    """A checksum of a shard file that costs milliseconds whatever the file's size: SHA-256 of the
    size, the first and the last 64 KiB and 64 blocks of 64 KiB spread evenly between them (about
    4 MiB read). The first block holds the model file's header and section table, so the
    fingerprint changes with any file of another build (other sizes, other counts anywhere); a
    local flip of bits in an unsampled block is what `shard_checksum` and the model file's own
    checks are for."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        digest.update(size.to_bytes(8, "little"))
        starts = {0, max(0, size - _FINGERPRINT_BLOCK)}
        starts.update(size * i // (_FINGERPRINT_SAMPLES + 1) for i in range(1, _FINGERPRINT_SAMPLES + 1))
        for start in sorted(starts):
            f.seek(start)
            digest.update(f.read(_FINGERPRINT_BLOCK))
    return "sha256-sampled:" + digest.hexdigest()


def shard_checksum(path: str | os.PathLike[str]) -> str:
    """SHA-256 of the whole file (about 1 GB/s): written at build time, checked on request
    (`corvela shards info --verify`), not at every actor start."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(_CHECKSUM_CHUNK):
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


@dataclass(frozen=True)
class _ShardFile:
    """One shard file as its manifest names it; an actor checks the file against it whenever it
    (re)starts, so a file replaced on disk is refused rather than served."""

    path: str
    size: int
    fingerprint: str
    build_id: str

    def check(self) -> None:
        try:
            size = os.path.getsize(self.path)
        except OSError as e:
            raise ShardError(f"shard file {self.path} cannot be read: {e.strerror}") from None
        if size != self.size:
            raise ShardError(f"shard file {self.path} has {size} bytes, the manifest of build {self.build_id} "
                             f"says {self.size}: the file is truncated or is not this build's")
        try:
            fingerprint = shard_fingerprint(self.path)
        except OSError as e:
            raise ShardError(f"shard file {self.path} cannot be read: {e.strerror}") from None
        if fingerprint != self.fingerprint:
            raise ShardError(f"shard file {self.path} is not the file build {self.build_id} wrote (its checksum "
                             "differs from the manifest's): it was replaced or changed")

    def open(self) -> corvela.PySmoothedTrie:
        self.check()
        try:
            model = corvela.PySmoothedTrie.open(self.path)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # noqa: BLE001  (the module's own error derives from BaseException)
            raise ShardError(f"shard file {self.path} cannot be opened: {e}") from None
        return model


def _read_manifest(location: str) -> tuple[str, dict[str, Any]]:
    """The directory and the checked contents of the manifest at `location` (its directory or the
    file). Refuses (ShardError, naming the file) one that is not JSON, lacks a field, lists no
    shards or has values of the wrong kind."""
    manifest_path = location if os.path.isfile(location) else os.path.join(location, MANIFEST)
    if not os.path.isfile(manifest_path):
        raise ShardError(f"no shard manifest at {manifest_path}")
    try:
        with open(manifest_path, "rb") as f:
            text = f.read(_MANIFEST_LIMIT + 1)
    except OSError as e:
        raise ShardError(f"shard manifest {manifest_path} cannot be read: {e.strerror}") from None
    if len(text) > _MANIFEST_LIMIT:
        raise ShardError(f"shard manifest {manifest_path} is larger than {_MANIFEST_LIMIT} bytes: not a manifest")
    try:
        document = json.loads(text.decode("utf-8"))
    except UnicodeDecodeError:
        raise ShardError(f"shard manifest {manifest_path} is not JSON (not UTF-8 text)") from None
    except json.JSONDecodeError as e:
        raise ShardError(f"shard manifest {manifest_path} is not JSON ({e.msg} at line {e.lineno}, "
                         f"column {e.colno})") from None
    _check_manifest(manifest_path, document)
    return os.path.dirname(os.path.abspath(manifest_path)), document


read_manifest = _read_manifest

# A manifest of a million shards stays below this size.
_MANIFEST_LIMIT = 1 << 28


def _check_manifest(manifest_path: str, document: Any) -> None:
    def fault(what: str) -> ShardError:
        return ShardError(f"shard manifest {manifest_path} {what}")

    def integer(value: Any, low: int) -> bool:
        return isinstance(value, int) and not isinstance(value, bool) and value >= low

    if not isinstance(document, dict):
        raise fault(f"is a JSON {type(document).__name__}, not an object")
    if "shards" not in document:
        raise fault("names no shards (no field 'shards')")
    if "format" not in document or "build_id" not in document:
        raise fault("has no build id or shard checksums: it was written by an older corvela_ray; build the "
                    "shards again")
    if document["format"] != MANIFEST_FORMAT:
        raise fault(f"has format {document['format']!r}; this corvela_ray reads format {MANIFEST_FORMAT}")
    fields: dict[str, Callable[[Any], bool]] = {
        "build_id": lambda v: isinstance(v, str) and v != "",
        "n_gram_max_length": lambda v: integer(v, 1),
        "vocabulary_size": lambda v: integer(v, 0),
        "windows": lambda v: integer(v, 0),
        "smoothing": lambda v: isinstance(v, str),
        "shards": lambda v: isinstance(v, list),
    }
    for name, valid in fields.items():
        if name not in document:
            raise fault(f"lacks the field '{name}'")
        if not valid(document[name]):
            raise fault(f"has a bad value for '{name}': {json.dumps(document[name])[:80]}")
    shards = document["shards"]
    if not shards:
        raise fault("lists no shards")
    seen: set[str] = set()
    for i, entry in enumerate(shards):
        if not isinstance(entry, dict):
            raise fault(f"has a bad entry {i} in 'shards': not an object")
        file_name = entry.get("file")
        if not isinstance(file_name, str) or file_name in ("", ".", "..") or os.path.basename(file_name) != file_name:
            raise fault(f"has a bad entry {i} in 'shards': 'file' must name a file in the manifest's folder")
        if file_name in seen:
            raise fault(f"lists the shard file {file_name} twice")
        seen.add(file_name)
        if not integer(entry.get("bytes"), 0):
            raise fault(f"has a bad entry {i} in 'shards': 'bytes' must be a non-negative integer")
        for key in ("fingerprint", "checksum"):
            if not isinstance(entry.get(key), str):
                raise fault(f"has a bad entry {i} in 'shards': no '{key}'")


def _shard_files(directory: str, manifest: dict[str, Any]) -> list[_ShardFile]:
    """The manifest's shard files, each checked against its entry (ShardError)."""
    files = [_ShardFile(os.path.join(directory, e["file"]), e["bytes"], e["fingerprint"], manifest["build_id"])
             for e in manifest["shards"]]
    for f in files:
        if not os.path.isfile(f.path):
            raise ShardError(f"shard file {f.path} is missing")
        f.check()
    return files
