"""What commands print."""

from __future__ import annotations

import json
import math
from typing import Any, Optional


def print_json(document: Any) -> None:
    print(json.dumps(document, allow_nan=False))


def label(rule: str) -> str:
    """A rule as a table shows it: the empty rule by name."""
    return rule or "(empty)"


def finite(x: float) -> Optional[float]:
    """x, or None (JSON null) for an infinite or NaN figure."""
    return x if math.isfinite(x) else None
