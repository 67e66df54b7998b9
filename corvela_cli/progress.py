"""The progress bar of long commands."""

from __future__ import annotations

import sys
import time
from typing import Optional, TextIO


class Progress:
    """A one-line progress bar on standard error while it is a terminal; nothing otherwise."""

    def __init__(self, label: str, total: int, stream: Optional[TextIO] = None) -> None:
        self.label = label
        self.total = total
        self.stream = sys.stderr if stream is None else stream
        self.shown = self.stream.isatty()
        self.start = time.monotonic()
        self.drawn = -1.0

    def update(self, done: int, total: Optional[int] = None) -> None:
        if total is not None:
            self.total = total
        if not self.shown:
            return
        now = time.monotonic()
        if done < self.total and now - self.drawn < 0.1:
            return
        self.drawn = now
        share = min(1.0, done / self.total) if self.total else 1.0
        width = 30
        bar = "#" * int(share * width)
        self.stream.write(f"\r{self.label} [{bar:<{width}}] {done}/{self.total} {share:4.0%} "
                          f"{now - self.start:.1f}s\x1b[K")
        self.stream.flush()

    def close(self) -> None:
        if self.shown and self.drawn >= 0:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
