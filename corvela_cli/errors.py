"""How the command fails: exit statuses, and the one-line failure that names what failed and with
which file."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as a shell reports a process that Ctrl-C stopped
EXIT_TERMINATED = 143  # 128 + SIGTERM


class Failure(Exception):
    """A failure reported on one line: what failed and with which file."""

    status = EXIT_FAILURE


class UsageError(Failure):
    """Options that argparse cannot see contradict each other: reported as a failure is, with the
    usage error's status."""

    status = EXIT_USAGE


@contextmanager
def about(what: str) -> Iterator[None]:
    """Reports any failure inside as Failure("<what>: <reason>")."""
    try:
        yield
    except (Failure, KeyboardInterrupt, SystemExit, GeneratorExit):
        raise
    except BaseException as e:  # noqa: BLE001  (the module's own error derives from BaseException)
        raise Failure(f"{what}: {reason(e)}") from None


def reason(e: BaseException) -> str:
    """An exception's message on one line, or its kind when it has none."""
    if isinstance(e, MemoryError):
        return "out of memory"
    if isinstance(e, OSError) and e.strerror:
        return e.strerror
    return " ".join(str(e).split()) or type(e).__name__
