"""`corvela shards build|info`: a model sharded by first token, fitted on Ray, and the check of a
shard directory against its manifest."""

from __future__ import annotations

import argparse
import logging
import os
import time
from typing import Any, Optional

from corvela_cli.errors import EXIT_OK, Failure, about
from corvela_cli.files import file_size
from corvela_cli.options import add_model_options, integer
from corvela_cli.output import print_json
from corvela_cli.progress import Progress

NAME = "shards"
HELP = "a model sharded by first token, on Ray"


def add_arguments(p: argparse.ArgumentParser) -> None:
    commands = p.add_subparsers(dest="shard_command", required=True, metavar="COMMAND")
    b = commands.add_parser("build", help="fit shard files and their manifest on Ray")
    b.add_argument("tokens", metavar="TOKENS", help="raw little-endian uint16 token file (readable on every node)")
    b.add_argument("directory", metavar="DIR")
    b.add_argument("-n", type=integer(1), required=True, metavar="N", help="n-gram length")
    b.add_argument("-S", "--shards", type=integer(1), required=True, metavar="S", help="number of shards")
    add_model_options(b)
    b.add_argument("--address", help="a running Ray cluster (default: start Ray on this machine)")
    i = commands.add_parser("info", help="describe a shard directory and check its files")
    i.add_argument("directory", metavar="DIR")
    i.add_argument("--json", action="store_true", help="one JSON object")
    i.add_argument("--verify", action="store_true", help="check each file's full checksum")


def run(args: argparse.Namespace) -> int:
    if args.shard_command == "build":
        build(args)
    else:
        info(args)
    return EXIT_OK


def start_ray(address: Optional[str]) -> Any:
    if address is None:
        # A Ray instance started here serves this command only: single-machine mode, in which
        # Ray's node address is 127.0.0.1 and its servers listen on it alone (read when ray is
        # imported).
        os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
    try:
        import ray
    except ImportError:
        raise Failure("shards need Ray: pip install 'corvela[ray]'") from None
    with about("cannot start Ray" if address is None else f"cannot connect to the Ray cluster at {address}"):
        if address is None:
            ray.init(include_dashboard=False, log_to_driver=False, logging_level=logging.WARNING)
        else:
            ray.init(address=address, log_to_driver=False, logging_level=logging.WARNING)
    return ray


def build(args: argparse.Namespace) -> None:
    if args.tokens.endswith(".npy"):
        raise Failure(f"cannot build shards of {args.tokens}: the shards' tasks map a raw uint16 token file; "
                      "write the array with numpy's tofile")
    ray = start_ray(args.address)
    import corvela_ray

    bars: dict[str, Progress] = {}

    def progress(stage: str, done: int, total: int) -> None:
        for other, bar in bars.items():
            if other != stage:
                bar.close()
        bars.setdefault(stage, Progress(stage, total)).update(done, total)

    start = time.monotonic()
    try:
        with about(f"cannot build shards of {args.tokens} in {args.directory}"):
            outs = corvela_ray.build_shards(args.tokens, args.directory, args.n, args.shards,
                                            root_capacity=args.vocabulary, max_tokens=args.max_tokens,
                                            smoothing_name=args.smoothing, progress=progress)
        for bar in bars.values():
            bar.close()
    finally:
        ray.shutdown()
    total = sum(file_size(o) for o in outs)
    print(f"{len(outs)} shards in {args.directory} ({total} bytes) in {time.monotonic() - start:.2f} s")


def info(args: argparse.Namespace) -> None:
    import corvela_ray

    with about(f"cannot read the shard manifest of {args.directory}"):
        directory, manifest = corvela_ray.read_manifest(args.directory)
    rows = []
    faults = []
    progress = Progress("checking", len(manifest["shards"]))
    for i, entry in enumerate(manifest["shards"]):
        path = os.path.join(directory, entry["file"])
        size = file_size(path) if os.path.isfile(path) else None
        if size is None:
            state = "missing"
        elif size != entry["bytes"]:
            state = f"has {size} bytes"
        elif corvela_ray.shard_fingerprint(path) != entry["fingerprint"]:
            state = "checksum differs"
        elif args.verify and corvela_ray.shard_checksum(path) != entry["checksum"]:
            state = "full checksum differs"
        else:
            state = "verified" if args.verify else "ok"
        if state not in ("ok", "verified"):
            faults.append(f"shard file {path} {state if state != 'missing' else 'is missing'}")
        rows.append({"file": entry["file"], "bytes": entry["bytes"], "state": state})
        progress.update(i + 1)
    progress.close()
    fields = ("build_id", "n_gram_max_length", "vocabulary_size", "windows", "smoothing")
    if args.json:
        print_json({"directory": directory, **{k: manifest[k] for k in fields}, "shards": rows})
    else:
        print(f"directory         {directory}")
        for key in fields:
            print(f"{key.replace('_', ' '):<17} {manifest[key]}")
        print(f"shards            {len(rows)}, {sum(r['bytes'] for r in rows)} bytes")
        for r in rows:
            print(f"  {r['file']}  {r['bytes']:>12}  {r['state']}")
    if faults:
        more = f" (and {len(faults) - 1} more)" if len(faults) > 1 else ""
        raise Failure(f"{faults[0]}{more}: the shards are not the ones their manifest names")
