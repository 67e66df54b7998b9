"""`corvela info MODEL`: what a model file holds (n, vocabulary, nodes, smoothing, sizes)."""

from __future__ import annotations

import argparse
import json
from typing import Any

from corvela_cli.errors import EXIT_OK, about
from corvela_cli.files import file_size, open_model, read_levels
from corvela_cli.output import print_json

NAME = "info"
HELP = "describe a model file"


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--json", action="store_true", help="one JSON object")
    p.add_argument("--verify", action="store_true", help="check every section's checksum")


def brief(parameters: dict[str, Any]) -> dict[str, Any]:
    """The smoothing parameters in brief: short vectors as they are, long ones summarised."""
    import numpy as np

    out: dict[str, Any] = {}
    for key, value in parameters.items():
        if isinstance(value, np.ndarray):
            values = value.astype(np.float64).ravel()
            if len(values) <= 8:
                out[key] = [round(float(v), 6) for v in values]
            else:
                out[key] = {"entries": len(values), "zeros": int((values == 0).sum()),
                            "min": float(values.min()), "max": float(values.max())}
        elif isinstance(value, (np.floating, np.integer)):
            out[key] = value.item()
        else:
            out[key] = value
    return out


def run(args: argparse.Namespace) -> int:
    model = open_model(args.model)
    if args.verify:
        with about(f"model file {args.model} failed verification"):
            model.verify()
    # Every depth 1 .. n from the file's table: count_nodes() counts the root and leaves out the
    # deepest level (mostly the largest); bytes per node is over all of them.
    levels = read_levels(args.model)
    nodes = levels.nodes_per_depth
    size = file_size(args.model)
    parameters = model.smoothing_parameters()
    encoding = model.encoding()
    info = {
        "model": args.model,
        "n_gram_max_length": levels.n,
        "vocabulary_size": nodes[0] if nodes else 0,
        "nodes_per_depth": nodes,
        "nodes": sum(nodes),
        "bytes_per_node": round(size / sum(nodes), 2) if sum(nodes) else None,
        "smoothing": parameters.get("name"),
        "smoothing_parameters": brief({k: v for k, v in parameters.items() if k != "name"}),
        "ruleset_size": len(model.get_rule_set()),
        "file_bytes": size,
        "encoding": encoding,
    }
    if args.verify:
        info["verified"] = True
    if args.json:
        print_json(info)
        return EXIT_OK
    print(f"model file        {args.model}")
    print(f"n                 {info['n_gram_max_length']}")
    print(f"vocabulary        {info['vocabulary_size']}")
    print(f"nodes per depth   {' '.join(str(x) for x in nodes)} (depths 1 .. {len(nodes)}, {sum(nodes)} in all)")
    print(f"bytes per node    {info['bytes_per_node']} (file size / all nodes)")
    print(f"smoothing         {info['smoothing']}")
    for key, value in info["smoothing_parameters"].items():
        print(f"  {key:<15} {json.dumps(value)}")
    print(f"ruleset           {info['ruleset_size']} rules")
    print(f"file size         {size} bytes")
    print(f"encoding          {encoding}")
    if args.verify:
        print("checksums         verified")
    return EXIT_OK
