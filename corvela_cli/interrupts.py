"""SIGTERM handled as Ctrl-C is: the running work stops, its temporaries are removed, the old
target stays as it was.

The extension stops a long call when a Python signal handler raises (it polls the interpreter's
handlers while it works), and removes the temporaries and scratch folders it made as the
exception unwinds. Python raises KeyboardInterrupt for SIGINT; for SIGTERM the default action
kills the process with nothing removed, so a handler raises Terminated instead.
"""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType
from typing import Optional


class Terminated(KeyboardInterrupt):
    """Raised by the SIGTERM handler. A KeyboardInterrupt, so that every path that lets Ctrl-C
    through (and cleans up for it: here, in corvela_ray, in the extension) does the same for it."""


def _raise_terminated(signum: int, frame: Optional[FrameType]) -> None:
    # Once: a second SIGTERM while the first one's exception unwinds would cut the cleanup short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Terminated()


@contextmanager
def terminate_as_interrupt() -> Iterator[None]:
    """While inside, SIGTERM raises Terminated in the main thread (elsewhere: no handler can be set)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
